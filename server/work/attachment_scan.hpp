// Posts of the spool attached to agent tasks: a catalogue entry names a
// task when its title or the first 16 KiB of its paste file holds
// "tasks/{slug}" as a whole word (slug bytes: ASCII letters, digits, "_",
// "-"), or, for a slug that begins with a date ("2025-01-15-…"), the bare
// slug. One pass over every task and record gives a Scan, kept in memory
// and in "task-posts.json" of the priority state directory, and handed out
// by view(), which rescans in the background at most once a minute and only
// when the task roots, the catalogue or a task root changed.
//
// The cache file's modification time is set to the newest input time seen
// when the scan began, so a paste added while a scan runs still makes the
// next check rescan. Paste files are found only through names that stay
// directly in the spool and ids that pass the paste-id check.
//
// scan() and store() share nothing; a Cache serialises its own callers and
// runs at most one background rescan; view() uses the process-wide Cache.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "server/work/record_readers.hpp"

namespace qy::json {
template <class T>
class Record;
}  // namespace qy::json

namespace quillory::task_attachments {

struct Scan {
  std::string scanned_at;
  std::string spool;
  std::string tasks_dir;
  std::uint64_t records = 0;
  std::uint64_t tasks = 0;
  std::uint64_t posts = 0;
  std::vector<TaskPosts> matched;
};

// What the scan reads of a catalogue line.
struct IndexLine {
  std::string id;
  std::optional<std::string> title;
  std::optional<std::string> cid;
  std::optional<std::string> filename;
};

inline constexpr std::size_t kHeadBytes = 16384;
inline constexpr std::size_t kMaxPostsPerTask = 100;

const qy::json::Record<Scan>& scan_record();
const qy::json::Record<IndexLine>& index_line_record();
// task-posts.json: one compact Scan; every member required.
std::expected<Scan, std::string> read_scan(std::string_view text);
std::string write_scan(const Scan& s);

// "task-posts.json" in the priority state directory of the spool.
std::filesystem::path cache_path();
// True when path's modification time is strictly later than t.
bool newer_than(const std::filesystem::path& path, std::filesystem::file_time_type t);
// The task roots joined with ", ".
std::string tasks_dir_list();

// Whether a slug byte: ASCII letter, digit, "_" or "-".
bool slug_byte(char c);
// At least 12 bytes, beginning "DDDD-DD-DD-".
bool dated_slug(std::string_view slug);

// The inputs' newest modification time when a scan begins; the epoch when
// no input exists yet (so any input made later is newer).
std::filesystem::file_time_type inputs_stamp();

Scan scan();
// Writes the cache file (failures ignored) and gives the scan back. With a
// stamp, the file's modification time is set to it.
Scan store(Scan s, std::optional<std::filesystem::file_time_type> stamp = std::nullopt);

// The cached view with its refresh rules. Tests make their own with a
// clock; everything else uses view().
class Cache {
 public:
  using Now = std::function<std::chrono::steady_clock::time_point()>;
  explicit Cache(Now now = [] { return std::chrono::steady_clock::now(); });
  ~Cache();
  Cache(const Cache&) = delete;
  Cache& operator=(const Cache&) = delete;

  Scan view();
  // Waits for the background rescan, if one runs (tests, shutdown).
  void join();
  bool refreshing() const { return refreshing_.load(); }
  // Scans run so far, foreground and background.
  std::uint64_t scans() const { return scans_.load(); }

  // For tests: makes starting the background thread fail.
  void fail_thread_start_for_test(bool fail) { fail_start_ = fail; }

 private:
  struct Cached {
    Scan scan;
    std::chrono::steady_clock::time_point loaded_at;
  };
  bool inputs_changed(const Scan& cached) const;
  void start_refresh();

  Now now_;
  std::mutex mu_;
  std::optional<Cached> cached_;
  std::atomic<bool> refreshing_{false};
  std::atomic<std::uint64_t> scans_{0};
  std::mutex thread_mu_;
  std::thread thread_;
  bool fail_start_ = false;
};

Cache& process_cache();
// A copy of the current Scan (see Cache::view); never fails.
Scan view();

}  // namespace quillory::task_attachments
