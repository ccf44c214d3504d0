// Download jobs: copy the files named by one root CID (the files directly
// inside a directory, or the one file) onto the server's disk. start()
// fetches and lists the root, registers the job and returns; a detached
// thread then streams each file from the peer node's "cat" into
// "{name}.part" and renames it when complete. Jobs live in a process-wide
// table (one mutex, copies out, never held across a wait); what they saved
// stays on disk under download_root().
//
// Also the download pages and routes: the job page, the form and JSON
// starts (an identified agent only, else 401 login_required; 507 past the
// download budget), the job list and the saved-file route.
// Thread-safety: every function may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/http/request.hpp"
#include "lib/http/response.hpp"

namespace quillory::ipfs_download {

inline constexpr std::uint64_t kFreeMargin = 67'108'864;

struct DownloadEntry {
  std::string name;
  std::string cid;
  std::uint64_t size = 0;
  std::uint64_t downloaded = 0;
  std::string state = "pending";  // "pending", "downloading", "done", "error"
  std::optional<std::string> error;
  std::optional<std::string> path;
  std::optional<double> seconds;
  std::optional<double> rate_bps;
  // Bytes the download budget holds for it while it runs (not shown).
  std::uint64_t reserved = 0;
};

struct DownloadJob {
  std::string id;
  std::string root;
  std::string dir;
  std::string state = "running";  // then "done", "error", "done_with_errors"
  std::vector<DownloadEntry> entries;
  std::string created_at;
  std::optional<std::string> finished_at;
  std::optional<std::string> error;
};

// IPFS_DOWNLOAD_DIR when set, UTF-8 and not blank (untrimmed), else the
// built-in default; read on every call.
std::filesystem::path download_root();

// IPFS_DOWNLOAD_BUDGET (bytes) when it is a number, else kDefaultBudget;
// read on every call. A job starts only when the files already saved under
// download_root(), the bytes running jobs still expect and the sizes its
// entries declare fit in it together; an entry whose file proves larger
// than declared takes the difference then, or fails.
inline constexpr std::uint64_t kDefaultBudget = 17'179'869'184;  // 16 GiB
std::uint64_t download_budget();

struct StartError {
  std::string message;
  bool over_budget = false;  // answered 507
};
std::expected<DownloadJob, StartError> start(std::string_view cid);
std::optional<DownloadJob> find_job(std::string_view id);
// {"jobs": [...]}, newest first, members sorted by name.
std::string jobs_json();
// Members in declaration order.
std::string job_json(const DownloadJob& job);

std::optional<std::uint64_t> free_bytes(const std::filesystem::path& path);
std::string safe_name(std::string_view name, std::string_view fallback);
std::string human(std::uint64_t n);

std::string cid_from_body(std::string_view body);
std::string cid_from_query(std::string_view query);
std::string render_page(std::string_view base, std::string_view cid,
                        const std::optional<std::string>& error);
std::optional<std::filesystem::path> saved_path(std::string_view root, std::string_view name);

// The wait for the next body chunk (180 s); tests shorten it.
void set_chunk_wait(std::chrono::milliseconds wait);
// Blocks until no job is running (for tests and an orderly stop).
void wait_idle();

}  // namespace quillory::ipfs_download

namespace quillory::handlers {

qy::http::Response ipfs_download_page(qy::http::Request& req);         // GET "/ipfs/download"
qy::http::Response ipfs_download_start_form(qy::http::Request& req);   // POST "/ipfs/download"
qy::http::Response ipfs_downloaded_file(qy::http::Request& req);       // GET "/ipfs-downloaded/{root}/{name}"
qy::http::Response api_ipfs_download_list(qy::http::Request& req);     // GET "/api/ipfs/download"
qy::http::Response api_ipfs_download_start(qy::http::Request& req);    // POST "/api/ipfs/download"

}  // namespace quillory::handlers
