/*
 * Copies the files under one root CID to local disk in background jobs that share one byte budget.
 * start() resolves the root, reserves the declared sizes and launches a detached thread; that
 * thread goes through run_job(), then download_one() for one entry after another, then
 * finish_job(). Threads hold a job id and an entry index, not pointers, and look the entry up
 * again under the registry mutex for each change. A second mutex covers budget decisions; where
 * both are needed it is taken first, and reversing that order could deadlock.
 */
#include "server/ipfs/ipfs_download.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <fmt/core.h>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "lib/fs/fs.hpp"
#include "lib/http/client.hpp"
#include "lib/log/log.hpp"
#include "lib/text/text.hpp"
#include "server/ipfs/ipfs_get.hpp"

namespace quillory::ipfs_download {

namespace {

using Clock = std::chrono::steady_clock;

const qy::log::Logger& logger() {
  static const qy::log::Logger log{"quillory::ipfs_download"};
  return log;
}

const qy::http::Client& client() {
  static const qy::http::Client c{"quillory-ipfs-download/0.1"};
  return c;
}

constexpr std::string_view kDefaultRoot = "/home/jolv/projects/dazu/ipfs-downloads";

// Milliseconds, so 180'000 is 180 s. download_one() reads it once per entry: a change reaches the
// next entry, not a transfer under way.
std::atomic<std::int64_t> chunk_wait_ms{180'000};

// The job table and the count of job threads still running.
struct Registry {
  std::mutex mu;
  std::vector<DownloadJob> jobs;
  // Raised in start() under `mu` before the thread exists and lowered as the thread's last act, so
  // wait_idle() cannot miss a job that is registered but has not begun to run.
  std::size_t running_threads = 0;
  std::condition_variable idle;
  // How many times each root was registered: a start that sees another
  // registration of its root while it fetched answers that job, even when
  // the job has finished meanwhile.
  std::map<std::string, std::uint64_t, std::less<>> registered;
};
Registry& registry() {
  static Registry* r = new Registry;  // outlives detached job threads at exit
  return *r;
}

// The pointer leads into the `jobs` vector, so it holds only while the registry lock does: a later
// start() may erase or append and move the elements. Null when the id is unknown.
DownloadJob* find_locked(Registry& r, std::string_view id) {
  for (auto& j : r.jobs)
    if (j.id == id) return &j;
  return nullptr;
}

// Runs `change` with the registry lock held, so the callback must be short and must not call
// anything that takes that lock again. An unknown job or an index past the end is silently
// ignored.
void update_entry(std::string_view id, std::size_t index, const std::function<void(DownloadEntry&)>& change) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  if (auto* j = find_locked(r, id); j && index < j->entries.size()) change(j->entries[index]);
}

// Derives the final state from the entry states: three done and one failed give
// "done_with_errors", none done and two failed give "error". A job-level error rules out "done"
// even when no entry failed.
void finish_job(std::string_view id, const std::optional<std::string>& error) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  auto* j = find_locked(r, id);
  if (!j) return;
  std::size_t ok = 0, bad = 0;
  for (const auto& e : j->entries) {
    if (e.state == "done") ++ok;
    if (e.state == "error") ++bad;
  }
  if (error) j->error = error;
  if (bad == 0 && !j->error)
    j->state = "done";
  else if (ok == 0)
    j->state = "error";
  else
    j->state = "done_with_errors";
  j->finished_at = qy::text::rfc3339_seconds_now();
}

// Tests before adding, because a wrapped sum would look small and slip through a budget check.
// With b = 10, every a above UINT64_MAX - 10 yields UINT64_MAX.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

// Held while a start or a growing entry weighs the budget against the disk,
// so that two of them never both take the last bytes.
std::mutex& budget_mu() {
  static std::mutex* m = new std::mutex;  // outlives detached job threads at exit
  return *m;
}

// Bytes of the files in the job folders of the download root (what earlier
// jobs and earlier runs saved, and the partial files of running ones); the
// folder named `skip` is left out.
std::uint64_t bytes_on_disk(const std::filesystem::path& root, std::string_view skip) {
  std::uint64_t total = 0;
  auto dirs = qy::fs::list_dir(root);
  // A root that cannot be listed, for example because no job has created it yet, counts as zero
  // bytes in use.
  if (!dirs) return 0;
  for (const auto& d : *dirs) {
    // Looks exactly one level down: files lying directly in the root and folders nested inside a
    // job folder are not counted.
    if (d.type != qy::fs::EntryType::directory || d.name == skip) continue;
    const std::filesystem::path dir = root / d.name;
    auto files = qy::fs::list_dir(dir);
    if (!files) continue;
    for (const auto& f : *files) {
      if (f.type != qy::fs::EntryType::file) continue;
      struct stat st{};
      if (::stat((dir / f.name).c_str(), &st) == 0) total = saturating_add(total, static_cast<std::uint64_t>(st.st_size));
    }
  }
  return total;
}

// Bytes that running jobs have declared but not yet written, leaving out
// one entry (job id, index). Call with the registry lock held.
std::uint64_t outstanding_locked(const Registry& r, std::string_view skip_job = {}, std::size_t skip_entry = SIZE_MAX) {
  std::uint64_t total = 0;
  for (const auto& j : r.jobs) {
    if (j.state != "running") continue;
    for (std::size_t i = 0; i < j.entries.size(); ++i) {
      const auto& e = j.entries[i];
      if (j.id == skip_job && i == skip_entry) continue;
      // The larger figure counts, since `reserved` runs ahead of `size` while a file of undeclared
      // length grows. An entry holding 100 MiB with 30 MiB written adds 70 MiB here; the other 30
      // are already in the partial file that bytes_on_disk() sees.
      const std::uint64_t held = std::max(e.size, e.reserved);
      if ((e.state == "pending" || e.state == "downloading") && held > e.downloaded)
        total = saturating_add(total, held - e.downloaded);
    }
  }
  return total;
}

std::string budget_text(std::uint64_t budget, std::uint64_t used, std::uint64_t need) {
  return fmt::format("download budget of {} used up: {} in use, {} more needed", human(budget), human(used), human(need));
}

// An entry whose file turns out larger than the job reserved for it takes
// the difference from the budget, or fails: it is to hold `size` bytes in
// all, `written` of which are on disk already.
std::optional<std::string> grow_reservation(const std::string& id, std::size_t index, std::uint64_t size,
                                            std::uint64_t written) {
  // Stays locked from the measuring to the recording of the new reservation, so a start() or
  // another growing entry cannot decide on the same figures in between.
  std::lock_guard budget_lock(budget_mu());
  const std::uint64_t budget = download_budget();
  const std::uint64_t disk = bytes_on_disk(download_root(), {});
  auto& r = registry();
  std::lock_guard lock(r.mu);
  // This entry is left out of the outstanding sum because its need is weighed separately as
  // `more`. Growing to 96 MiB with 32 MiB written asks for 64 MiB; the written part is already in
  // `disk`.
  const std::uint64_t used = saturating_add(disk, outstanding_locked(r, id, index));
  const std::uint64_t more = size > written ? size - written : 0;
  if (saturating_add(used, more) > budget) return budget_text(budget, used, more);
  // Stores the new total, not the increase, because outstanding_locked() subtracts the downloaded
  // bytes itself.
  if (auto* j = find_locked(r, id); j && index < j->entries.size()) j->entries[index].reserved = size;
  return std::nullopt;
}

// A file that declares no size reserves this much more each time it
// passes what it holds.
constexpr std::uint64_t kReserveStep = 64ull << 20;

// Loops because write() may accept only part of the bytes. On false, errno holds the cause for the
// caller's message; a write of zero bytes sets no errno, so EIO is put in its place.
bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Fetches one entry and returns either success, with the entry marked "done", or the error text,
// which run_job() records. The order is: learn kind and size from the first block, secure budget
// and disk space, stream into the partial file, check the length, rename.
std::expected<void, std::string> download_one(const std::string& id, std::size_t i, const std::filesystem::path& d,
                                              const std::string& name, const std::string& cid) {
  update_entry(id, i, [](DownloadEntry& e) {
    e.state = "downloading";
    e.error.reset();
    e.downloaded = 0;
  });
  auto parsed = qy::mf::parse_cid(cid);
  if (!parsed) return std::unexpected(std::string("not a CID"));
  const std::string canon = parsed->to_string();
  auto first = ipfs_get::block(canon);
  if (!first) return std::unexpected(first.error());
  auto info = ipfs_get::describe(canon, first->bytes);
  if (info.kind == ipfs_get::NodeInfo::directory || info.kind == ipfs_get::NodeInfo::hamt)
    return std::unexpected(std::string("is a directory; nested directories are not downloaded"));
  // Zero here means that the length is not known in advance, which is why the length checks below
  // apply only when S != 0. A block that is not a UnixFS file counts with its raw byte length.
  const std::uint64_t S = info.kind == ipfs_get::NodeInfo::file ? info.size : first->bytes.size();
  // What the job reserved for this entry; a file larger than that takes
  // more from the budget first.
  std::uint64_t reserved = 0;
  // Reads the figure under the lock. It came from the size in the directory link, which can differ
  // from the size that the file's own block declares.
  update_entry(id, i, [&](DownloadEntry& e) { reserved = e.reserved; });
  if (S > reserved) {
    if (auto refused = grow_reservation(id, i, S, 0)) return std::unexpected(*refused);
    reserved = S;
  }
  update_entry(id, i, [S](DownloadEntry& e) { e.size = S; });

  // Keeps kFreeMargin (64 MiB) free beyond the file: 1 GiB needs 1088 MiB available. When the free
  // space cannot be determined, the download goes ahead.
  if (auto F = free_bytes(d); F && *F < saturating_add(S, kFreeMargin))
    return std::unexpected(fmt::format("not enough free space for {} on {}: {} free", human(S), d.string(), human(*F)));

  const std::filesystem::path final_path = d / name;
  const std::filesystem::path part = d / (name + ".part");
  const auto wait = std::chrono::milliseconds(chunk_wait_ms.load());

  qy::http::ClientRequest req;
  req.url = fmt::format("{}/api/v0/cat?arg={}", ipfs_get::jolv_api(), canon);
  req.connect_timeout = std::chrono::seconds(15);
  req.timeout = std::chrono::milliseconds(0);
  // The same `wait` appears in the "no data for" message, so the text agrees with the limit used
  // even if set_chunk_wait() is called meanwhile.
  req.stall_timeout = wait;

  // Also tells the chunk receiver what a body is: a descriptor means file content to save, -1
  // means error text to collect, unless `overlong` is set.
  int fd = -1;
  bool head_seen = false;
  int status = 0;
  std::string error_body;
  std::uint64_t written = 0;
  Clock::time_point started{};
  std::optional<std::string> failure;  // set by the receivers; ends the transfer
  bool overlong = false;               // past the declared size: counted, not written

  auto on_head = [&](const qy::http::ClientResponse& head) {
    head_seen = true;
    status = head.status;
    if (status < 200 || status > 299) return true;  // the body is the error text
    // Opened only after a 2xx head, so a refused request leaves no file behind. O_TRUNC discards
    // what an interrupted earlier attempt left under the same name.
    fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
      failure = fmt::format("create {}: {}", part.string(), qy::text::last_os_error());
      return false;
    }
    // The clock starts with the response head, so the reported rate leaves out connecting and
    // waiting for the peer.
    started = Clock::now();
    return true;
  };
  auto on_chunk = [&](std::string_view chunk) {
    if (overlong) {
      written += chunk.size();
      return true;
    }
    if (fd < 0) {
      // Keeps at most 4096 bytes of error text: with 4000 held, a chunk of 200 contributes 96. The
      // rest is read and dropped.
      if (error_body.size() < 4096) error_body.append(chunk.substr(0, 4096 - error_body.size()));
      return true;
    }
    // More than the file declares can only end in failure: the partial file
    // goes at once rather than fill the disk, and the rest is only counted
    // so that the message gives the length the file had.
    if (S == 0 && written + chunk.size() > reserved) {
      // Asks for 64 MiB beyond what this chunk needs, so that the disk scan in grow_reservation()
      // runs once per step and not for each chunk. From a reservation of 0, a first chunk of 16
      // KiB reserves 64 MiB + 16 KiB.
      const std::uint64_t want = saturating_add(written + chunk.size(), kReserveStep);
      if (auto refused = grow_reservation(id, i, want, written)) {
        failure = *refused;
        return false;
      }
      reserved = want;
    }
    if (S != 0 && written + chunk.size() > S) {
      // With S = 100 and 90 bytes written, a chunk of 20 ends up here: the file is removed and
      // `written` becomes 110, which the final message sets against 100.
      overlong = true;
      ::close(fd);
      fd = -1;
      ::unlink(part.c_str());
      written += chunk.size();
      return true;
    }
    if (!write_all(fd, chunk)) {
      failure = fmt::format("write {}: {}", part.string(), qy::text::last_os_error());
      return false;
    }
    written += chunk.size();
    // Published after the write, so the outstanding part of the reservation shrinks as the partial
    // file grows and the two together do not count the same bytes twice for long.
    update_entry(id, i, [written](DownloadEntry& e) { e.downloaded = written; });
    return true;
  };
  auto r = client().stream(req, on_chunk, on_head);

  // For the paths where the transfer broke off. The status test limits the unlink to requests
  // whose head could have created the partial file.
  auto drop_part = [&] {
    if (fd >= 0) ::close(fd);
    fd = -1;
    if (head_seen && status >= 200 && status <= 299) ::unlink(part.c_str());
  };
  // Comes first because a receiver that returned false ended the transfer itself: its own message
  // names the real cause, whatever `r` holds. If the open failed there is no descriptor and
  // nothing to remove.
  if (failure) {
    bool created = fd >= 0;
    if (created) drop_part();
    return std::unexpected(*failure);
  }
  // Has to precede the status test: without a head `status` is still 0 and would be reported as an
  // HTTP status.
  if (!r && !head_seen) return std::unexpected(fmt::format("jolv-ipfs unreachable: {}", r.error().message));
  if (status < 200 || status > 299) {
    std::string text = r ? error_body : std::string();
    text = qy::text::utf8_lossy(text);
    // Cuts the text to 300 code points, not bytes. `pos` stops on a code point boundary, so the
    // substring never splits a character.
    std::size_t pos = 0, count = 0;
    while (pos < text.size() && count < 300) {
      qy::text::next_code_point(text, pos);
      ++count;
    }
    return std::unexpected(
        fmt::format("jolv-ipfs HTTP {}: {}", status, qy::text::trim(std::string_view(text).substr(0, pos))));
  }
  if (!r) {
    drop_part();
    // Whole seconds by integer division: 180000 ms prints as 180, and a wait under one second
    // prints as 0.
    if (r.error().kind == qy::http::ClientErrorKind::stalled)
      return std::unexpected(fmt::format("no data for {}s after {} bytes", wait.count() / 1000, written));
    return std::unexpected(fmt::format("stream: {}", r.error().message));
  }
  // Must return before the next test: an overlong file has its descriptor closed and set to -1,
  // which would otherwise be taken for an empty body and create a new file.
  if (overlong) return std::unexpected(fmt::format("short file: got {} bytes, expected {}", written, S));
  if (fd < 0) {  // a 2xx whose body never started: the file is empty
    fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return std::unexpected(fmt::format("create {}: {}", part.string(), qy::text::last_os_error()));
    started = Clock::now();
  }
  // The result counts because some file systems report a failed delayed write only at close;
  // ignoring it could rename a damaged file into place.
  if (::close(fd) != 0) {
    fd = -1;
    std::string e = qy::text::last_os_error();
    ::unlink(part.c_str());
    return std::unexpected(fmt::format("flush {}: {}", part.string(), e));
  }
  fd = -1;
  if (S != 0 && written != S) {
    ::unlink(part.c_str());
    return std::unexpected(fmt::format("short file: got {} bytes, expected {}", written, S));
  }
  // Both names are in the same folder, so the rename replaces an earlier copy in one step and the
  // final name never shows a half-written file.
  if (::rename(part.c_str(), final_path.c_str()) != 0)
    return std::unexpected(fmt::format("rename to {}: {}", final_path.string(), qy::text::last_os_error()));
  double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  std::string shown = final_path.string();
  update_entry(id, i, [&](DownloadEntry& e) {
    // Replaces the declared size with the actual length, which matters for a file that declared
    // none.
    e.size = written;
    e.downloaded = written;
    e.state = "done";
    e.path = shown;
    e.seconds = seconds;
    if (seconds > 0)
      e.rate_bps = static_cast<double>(written) / seconds;
    else
      e.rate_bps.reset();
  });
  return {};
}

// Body of the job thread. It copies what it needs under the lock and releases it before any disk
// or network work, so that status queries are not held up by a transfer.
void run_job(const std::string& id) {
  std::string dir;
  std::size_t n = 0;
  {
    auto& r = registry();
    std::lock_guard lock(r.mu);
    auto* j = find_locked(r, id);
    if (!j) return;
    dir = j->dir;
    n = j->entries.size();
  }
  // Without the folder no entry can succeed, so each pending one gets the same message, and the
  // job carries it too.
  if (auto made = qy::fs::make_dirs(dir); !made) {
    std::string m = fmt::format("cannot create {}: {}", dir, made.error());
    {
      auto& r = registry();
      std::lock_guard lock(r.mu);
      if (auto* j = find_locked(r, id))
        for (auto& e : j->entries)
          if (e.state == "pending") {
            e.state = "error";
            e.error = m;
          }
    }
    finish_job(id, m);
    return;
  }
  for (std::size_t i = 0; i < n; ++i) {
    std::string name, cid;
    {
      auto& r = registry();
      std::lock_guard lock(r.mu);
      auto* j = find_locked(r, id);
      if (!j || i >= j->entries.size()) break;
      name = j->entries[i].name;
      cid = j->entries[i].cid;
    }
    // A failed entry does not stop the ones after it. Its "error" state also releases its
    // reservation, since outstanding_locked() counts just pending and downloading entries.
    if (auto done = download_one(id, i, dir, name, cid); !done) {
      logger().warn("ipfs download {} {}: {}", id, name, done.error());
      update_entry(id, i, [&](DownloadEntry& e) {
        e.state = "error";
        e.error = done.error();
        e.downloaded = 0;
      });
    }
  }
  finish_job(id, std::nullopt);
}

// An absent value becomes JSON null, so the member is present in the output either way.
nlohmann::json opt(const std::optional<std::string>& v) { return v ? nlohmann::json(*v) : nlohmann::json(); }
nlohmann::json opt(const std::optional<double>& v) { return v ? nlohmann::json(*v) : nlohmann::json(); }

// The template parameter decides the member order: nlohmann::json sorts by name, ordered_json
// keeps the order of the assignments below. Reordering these lines therefore changes what
// job_json() returns.
template <class J>
J entry_json(const DownloadEntry& e) {
  J j;
  j["name"] = e.name;
  j["cid"] = e.cid;
  j["size"] = e.size;
  j["downloaded"] = e.downloaded;
  j["state"] = e.state;
  j["error"] = opt(e.error);
  j["path"] = opt(e.path);
  j["seconds"] = opt(e.seconds);
  j["rate_bps"] = opt(e.rate_bps);
  return j;
}

template <class J>
J to_json(const DownloadJob& job) {
  J j;
  j["id"] = job.id;
  j["root"] = job.root;
  j["dir"] = job.dir;
  j["state"] = job.state;
  // Set to an array up front, because a member that is never pushed to would otherwise be missing
  // from the output.
  j["entries"] = J::array();
  for (const auto& e : job.entries) j["entries"].push_back(entry_json<J>(e));
  j["created_at"] = job.created_at;
  j["finished_at"] = opt(job.finished_at);
  j["error"] = opt(job.error);
  return j;
}

}  // namespace

std::filesystem::path download_root() {
  const char* env = std::getenv("IPFS_DOWNLOAD_DIR");
  if (env && qy::text::is_valid_utf8(env) && !qy::text::trim(env).empty()) return env;
  return std::string(kDefaultRoot);
}

// Uses f_bavail, the blocks open to unprivileged processes, times the fragment size they are
// counted in. The path must exist, otherwise the result is empty; a product too large for 64 bits
// is capped.
std::optional<std::uint64_t> free_bytes(const std::filesystem::path& path) {
  struct statvfs st{};
  if (::statvfs(path.c_str(), &st) != 0) return std::nullopt;
  std::uint64_t blocks = st.f_bavail, size = st.f_frsize;
  if (size != 0 && blocks > UINT64_MAX / size) return UINT64_MAX;
  return blocks * size;
}

// Makes one path component out of a link name, since the result is appended to the job folder:
// "../x" becomes ".._x", while "..", "." and blank names give the fallback.
std::string safe_name(std::string_view name, std::string_view fallback) {
  std::string out;
  std::size_t pos = 0;
  while (pos < name.size()) {
    std::size_t start = pos;
    // The decoder's U+FFFD can stand for malformed bytes or for a genuine U+FFFD in the name. The
    // validity check below tells them apart, and malformed bytes are written out as a proper
    // U+FFFD.
    char32_t cp = qy::text::next_code_point(name, pos);
    if (cp == '/' || cp == '\\' || cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F))
      out += '_';
    else if (cp == 0xFFFD && !qy::text::is_valid_utf8(name.substr(start, pos - start)))
      qy::text::append_utf8(out, cp);
    else
      out.append(name.substr(start, pos - start));
  }
  std::string_view t = qy::text::trim(out);
  if (t.empty() || t == "." || t == "..") return std::string(fallback);
  return std::string(t);
}

// Binary units: 1023 gives "1023 B", 1536 gives "1.5 KiB" and 17179869184 gives "16.00 GiB".
std::string human(std::uint64_t n) {
  double v = static_cast<double>(n);
  if (n >= 1073741824) return fmt::format("{:.2f} GiB", v / 1073741824.0);
  if (n >= 1048576) return fmt::format("{:.1f} MiB", v / 1048576.0);
  if (n < 1024) return fmt::format("{} B", n);
  return fmt::format("{:.1f} KiB", v / 1024.0);
}

// "0" is a valid number and means a budget of zero, not the default; text that does not parse
// falls back to kDefaultBudget.
std::uint64_t download_budget() {
  const char* env = std::getenv("IPFS_DOWNLOAD_BUDGET");
  if (env)
    if (auto n = qy::text::parse_unsigned<std::uint64_t>(qy::text::trim(env)); n) return *n;
  return kDefaultBudget;
}

// Returns a snapshot of the job, not a live view; progress is read through find_job(). Asking for
// a root that is already running returns that job and is not an error.
std::expected<DownloadJob, StartError> start(std::string_view cid) {
  auto failed = [](std::string m) { return std::unexpected(StartError{std::move(m)}); };
  std::string c(qy::text::trim(cid));
  auto parsed = qy::mf::parse_cid(c);
  if (!parsed) return failed(fmt::format("not a CID: {}", qy::text::debug_quoted(c)));
  // Job directories, saved paths and URLs are built from the canonical text
  // only: the text given may carry a path ("/ipfs/…", "../") around the CID.
  c = parsed->to_string();
  auto& r = registry();
  std::uint64_t seen = 0;
  {
    std::lock_guard lock(r.mu);
    if (auto* j = find_locked(r, c); j && j->state == "running") return *j;
    // Remembered before the unlocked fetch and compared again afterwards. If it moved from 0 to 1
    // meanwhile, another caller registered this root and that job is the answer.
    seen = r.registered[c];
  }
  auto root = ipfs_get::block(c);
  if (!root) return failed(root.error());
  auto info = ipfs_get::describe(c, root->bytes);
  DownloadJob job;
  bool is_dir = info.kind == ipfs_get::NodeInfo::directory || info.kind == ipfs_get::NodeInfo::hamt;
  if (is_dir && !info.links.empty()) {
    for (const auto& l : info.links) {
      DownloadEntry e;
      e.name = safe_name(l.name, l.cid);
      e.cid = l.cid;
      e.size = l.size;
      job.entries.push_back(std::move(e));
    }
  } else if (info.kind == ipfs_get::NodeInfo::directory) {
    return failed(fmt::format("{} is an empty directory", c));
  } else {
    DownloadEntry e;
    e.name = c;
    e.cid = c;
    e.size = info.kind == ipfs_get::NodeInfo::file ? info.size : root->bytes.size();
    job.entries.push_back(std::move(e));
  }
  job.id = c;
  job.root = c;
  job.dir = (download_root() / c).string();
  job.created_at = qy::text::rfc3339_seconds_now();
  std::uint64_t need = 0;
  for (auto& e : job.entries) {
    // From here on the declared sizes count as reserved: entries of 3 GiB and 2 GiB make a need of
    // 5 GiB before a byte is written.
    e.reserved = e.size;
    need = saturating_add(need, e.size);
  }
  {
    // The job's own folder is left out: its files are written anew.
    std::lock_guard budget_lock(budget_mu());
    const std::uint64_t budget = download_budget();
    // Scanned before the registry lock is taken, so that reading folders does not block progress
    // updates and status queries.
    const std::uint64_t disk = bytes_on_disk(download_root(), c);
    std::lock_guard lock(r.mu);
    // Another start of this root may have registered while the root was
    // fetched: two tasks would write the same partial files.
    if (auto* j = find_locked(r, c); j && (j->state == "running" || r.registered[c] != seen)) return *j;
    // With a budget of 16 GiB and 10 GiB in use, a need of 7 GiB is refused and one of exactly 6
    // GiB is accepted.
    const std::uint64_t used = saturating_add(disk, outstanding_locked(r));
    if (saturating_add(used, need) > budget)
      return std::unexpected(StartError{budget_text(budget, used, need), true});
    // Removes the finished job of the same root, so an id occurs once in the table. The new one
    // goes to the end, which jobs_json() relies on for its newest-first order.
    std::erase_if(r.jobs, [&](const DownloadJob& j) { return j.id == c; });
    r.jobs.push_back(job);
    ++r.registered[c];
    ++r.running_threads;
  }
  // Captures the id by value, because the thread outlives this call and its locals.
  std::thread([c] {
    run_job(c);
    auto& r = registry();
    std::lock_guard lock(r.mu);
    --r.running_threads;
    r.idle.notify_all();
  }).detach();
  return job;
}

std::optional<DownloadJob> find_job(std::string_view id) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  if (auto* j = find_locked(r, id)) return *j;
  return std::nullopt;
}

std::string jobs_json() {
  std::vector<DownloadJob> copy;
  {
    auto& r = registry();
    std::lock_guard lock(r.mu);
    // Copied under the lock and serialised after it, so that building the text does not delay
    // running jobs.
    copy = r.jobs;
  }
  nlohmann::json list = nlohmann::json::array();
  for (auto it = copy.rbegin(); it != copy.rend(); ++it) list.push_back(to_json<nlohmann::json>(*it));
  return nlohmann::json{{"jobs", list}}.dump();
}

std::string job_json(const DownloadJob& job) { return to_json<nlohmann::ordered_json>(job).dump(); }

void set_chunk_wait(std::chrono::milliseconds wait) { chunk_wait_ms = wait.count(); }

// Waits for the thread count and not for job states, so a thread is past finish_job() when it
// stops counting. A job started during the wait prolongs it.
void wait_idle() {
  auto& r = registry();
  std::unique_lock lock(r.mu);
  r.idle.wait(lock, [&] { return r.running_threads == 0; });
}

}  // namespace quillory::ipfs_download
