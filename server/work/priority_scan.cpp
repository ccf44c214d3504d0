/*
 * Turns the spool index into scan.jsonl and tells whether that file still matches the index.
 * scan() lets one caller per spool and state directory do the work in scan_now(), while callers
 * that come meanwhile wait on the Flight they share. scan_now() reads the index, takes each
 * paste's links from the Flight's cache or from the file, swaps the result in with a rename, and
 * then records the identities that scan_is_stale() compares. The Flight's mutex guards its
 * counters, result and identities; the link cache has no lock and relies on there being one
 * running scan.
 */
#include "server/work/priority_scan.hpp"

#include <cerrno>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <mutex>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>

#include <fmt/format.h>

#include "lib/fs/fs.hpp"
#include "lib/text/text.hpp"
#include "server/model/index.hpp"
#include "server/model/paste_id.hpp"
#include "server/work/queue_records.hpp"

namespace quillory::priority {

namespace {

constexpr std::uint64_t kMaxPasteFile = 4u << 20;
constexpr std::size_t kReadCap = 512u << 10;

using Stamp = qy::fs::FileStamp;
using qy::fs::stamp_of;

std::optional<struct stat> stat_of(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return st;
}

// One state directory's scans: who is running, what the last one saw, and
// the links of every file it read.
struct Flight {
  std::mutex mu;
  std::condition_variable done;
  bool running = false;
  // started numbers the scans as they begin; finished_seq is the number of the last one that
  // returned, with a result or an error. A scan that throws takes a number but leaves finished_seq
  // alone.
  std::uint64_t started = 0;
  std::uint64_t finished_seq = 0;
  std::expected<ScanSummary, std::string> finished = std::unexpected(std::string());
  // The scan.jsonl this process wrote last and the index it was made from.
  std::optional<Stamp> written, from_index;
  struct Known {
    Stamp stamp;
    Links links;
  };
  std::unordered_map<std::string, Known> files;  // touched by the running scan only
};

Flight& flight(const std::string& spool, const std::string& dir) {
  static std::mutex mu;
  // The map is not destroyed at exit and no entry is removed, so the reference stays valid after
  // the lock is gone. The directory is part of the key because PRIORITY_DIR may change between
  // calls.
  static auto& all = *new std::unordered_map<std::string, std::unique_ptr<Flight>>();
  std::lock_guard lock(mu);
  auto& f = all[spool + '\n' + dir];
  if (!f) f = std::make_unique<Flight>();
  return *f;
}

bool readable_extension(std::string_view name) {
  static constexpr std::string_view kExt[] = {"c",   "h",    "md",  "rs",  "py",  "js",   "ts",
                                              "sh",  "go",   "txt", "htm", "yml", "nix",  "csv",
                                              "log", "html", "json", "toml", "yaml", "lean", "jsonl"};
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return true;
  // Only the last suffix counts, in any case: "NOTES.MD" passes as md, "a.txt.gz" fails as gz, and
  // a name that ends in a dot fails with an empty suffix.
  const std::string ext = qy::text::ascii_lower(name.substr(dot + 1));
  for (auto e : kExt)
    if (ext == e) return true;
  return false;
}

// Splits text into lines as the queue files are read: newline ends a line,
// a carriage return before it goes; lines that are not UTF-8 or are blank
// are left out.
template <class F>
void for_each_line(std::string_view text, F&& f) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) nl = text.size();
    std::string_view line = text.substr(pos, nl - pos);
    pos = nl + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!qy::text::is_valid_utf8(line) || qy::text::trim(line).empty()) continue;
    f(line);
  }
}

struct Read {
  std::string bytes;
  Stamp stamp;
};

std::expected<Read, std::string> read_with_stamp(const std::string& path) {
  // O_NONBLOCK lets the open of a FIFO return at once instead of waiting for a writer; the fstat
  // below then refuses it as EINVAL.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::unexpected(qy::text::last_os_error());
  Read out;
  struct stat st{};
  int err = 0;
  if (::fstat(fd, &st) != 0) err = errno;
  else if (!S_ISREG(st.st_mode)) err = EINVAL;
  else {
    // Taken before the first read, so an index that grows meanwhile is remembered with its older
    // identity and shows as stale.
    out.stamp = stamp_of(st);
    out.bytes.reserve(static_cast<std::size_t>(st.st_size));
    char buf[1 << 16];
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        err = errno;
        break;
      }
      if (n == 0) break;
      out.bytes.append(buf, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  if (err) return std::unexpected(qy::text::os_error_text(err));
  return out;
}

// The first 512 KiB of a regular file; "" when it cannot be read.
std::string read_head(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return {};
  std::string out(kReadCap, '\0');
  std::size_t got = 0;
  while (got < kReadCap) {
    const ssize_t n = ::read(fd, out.data() + got, kReadCap - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      got = 0;
      break;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  out.resize(got);
  return out;
}

Links links_of_file(const std::string& spool, std::string_view name, Flight& f,
                    std::unordered_map<std::string, Flight::Known>& seen) {
  if (!model::direct_spool_name(name)) return {};
  const std::string path = (std::filesystem::path(spool) / name).string();
  auto st = stat_of(path);
  // Only regular files: a FIFO or device in the spool must not hold the scan.
  if (!st || !S_ISREG(st->st_mode) || static_cast<std::uint64_t>(st->st_size) > kMaxPasteFile) return {};
  if (!readable_extension(name)) return {};
  const Stamp stamp = stamp_of(*st);
  const std::string key(name);
  if (auto it = seen.find(key); it != seen.end() && it->second.stamp == stamp) return it->second.links;
  if (auto it = f.files.find(key); it != f.files.end() && it->second.stamp == stamp) {
    // Entries move from the old cache to seen, so what stays behind belongs to files this scan did
    // not use and goes away with the old map. seen is asked first because two index lines may name
    // one file.
    auto& known = seen[key] = std::move(it->second);
    f.files.erase(it);
    return known.links;
  }
  // The stamp was taken before this read: a file changed in between is kept under its old identity
  // and read again by the next scan that names it.
  const std::string head = read_head(path);
  Links links = extract(qy::text::utf8_lossy(body_of(head)));
  seen[key] = Flight::Known{stamp, links};
  return links;
}

// A lone IPFS reference of kind "block" gives false; a second one of another kind gives true.
bool qualifies(const Links& l) {
  if (!l.github.empty() || !l.tiles.empty()) return true;
  for (const auto& i : l.ipfs)
    if (i.kind != "block") return true;
  return false;
}

// Runs without f.mu, which it takes just to publish the identities at the end. Every error is
// returned before the rename has taken effect, so the old scan.jsonl stays.
std::expected<ScanSummary, std::string> scan_now(const std::string& spool, const std::string& dir, Flight& f) {
  const std::string index = handlers::index_path(spool);
  auto text = read_with_stamp(index);
  if (!text) return std::unexpected(fmt::format("cannot read {}: {}", index, text.error()));

  std::unordered_map<std::string, Flight::Known> seen;
  std::string out;
  ScanSummary sum;
  for_each_line(text->bytes, [&](std::string_view line) {
    auto rec = read_index_line(line);
    if (!rec || rec->id.empty()) return;
    const std::string name = rec->filename ? *rec->filename : rec->id + ".txt";
    Links links = links_of_file(spool, name, f, seen);
    // Counts index lines that have an id, even when the file was refused or the id came up before;
    // candidates counts the lines written.
    ++sum.scanned;
    if (!qualifies(links)) return;
    Item item;
    item.id = rec->id;
    item.title = rec->title && !qy::text::trim(*rec->title).empty() ? *rec->title : rec->id;
    item.filename = name;
    item.cid = rec->cid;
    item.timestamp = rec->timestamp.value_or("");
    // Has to come before links is moved into the item.
    item.priority = links.priority();
    item.links = std::move(links);
    item.state = "pending";
    out += write_item(item);
    out += '\n';
    ++sum.candidates;
  });
  // Done ahead of the writing, so a scan that fails to write still spares the next one the
  // unchanged files.
  f.files = std::move(seen);

  if (auto made = qy::fs::make_dirs(dir); !made) return std::unexpected(fmt::format("cannot create {}: {}", dir, made.error()));

  // A temporary of this scan's own, stamped with the index's time, then
  // renamed into place.
  static std::atomic<std::uint64_t> counter{0};
  const std::string target = (std::filesystem::path(dir) / "scan.jsonl").string();
  const std::string tmp = fmt::format("{}.tmp.{}.{}", target, static_cast<long>(::getpid()), counter++);
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(fmt::format("cannot write {}: {}", tmp, qy::text::last_os_error()));
  int err = 0;
  // write may take fewer bytes than asked, so the loop goes on from done. With no candidates it is
  // skipped and an empty file replaces the old one.
  for (std::size_t done = 0; done < out.size() && !err;) {
    const ssize_t n = ::write(fd, out.data() + done, out.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) err = errno;
    else done += static_cast<std::size_t>(n);
  }
  // Set after the last write, since a write would move the time to now. UTIME_OMIT leaves the
  // access time as it is.
  const struct timespec times[2] = {{0, UTIME_OMIT}, {text->stamp.mtime_sec, text->stamp.mtime_nsec}};
  if (!err && ::futimens(fd, times) != 0) err = errno;
  // The data goes to disk before the rename, so that a crash does not leave the final name on a
  // file with missing content.
  if (!err && ::fdatasync(fd) != 0) err = errno;
  if (::close(fd) != 0 && !err) err = errno;
  if (err) {
    ::unlink(tmp.c_str());
    return std::unexpected(fmt::format("cannot write {}: {}", tmp, qy::text::os_error_text(err)));
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    const int e = errno;
    ::unlink(tmp.c_str());
    return std::unexpected(fmt::format("cannot rename {}: {}", target, qy::text::os_error_text(e)));
  }
  {
    std::lock_guard lock(f.mu);
    if (auto st = stat_of(target)) f.written = stamp_of(*st);
    f.from_index = text->stamp;
  }
  sum.scanned_at = qy::text::rfc3339_utc_now();
  sum.spool = spool;
  return sum;
}

}  // namespace

std::string state_dir(const std::string& spool) {
  if (const char* v = std::getenv("PRIORITY_DIR")) {
    const std::string_view s(v);
    if (qy::text::is_valid_utf8(s) && !qy::text::trim(s).empty()) return std::string(s);
  }
  return (std::filesystem::path(spool) / ".priority").string();
}

std::expected<ScanSummary, std::string> scan(const std::string& spool) {
  const std::string dir = state_dir(spool);
  Flight& f = flight(spool, dir);
  std::unique_lock lock(f.mu);
  // The caller needs a scan that starts after this point.
  const std::uint64_t wanted = f.started + 1;
  // With scan 3 running, started is 3 and wanted is 4. When 3 ends, finished_seq 3 is too low, so
  // one waiter runs scan 4; the others that wanted 4 then take its result, error or not.
  for (;;) {
    if (f.finished_seq >= wanted) return f.finished;
    if (!f.running) break;
    f.done.wait(lock);
  }
  f.running = true;
  const std::uint64_t seq = ++f.started;
  lock.unlock();
  std::expected<ScanSummary, std::string> r = std::unexpected(std::string());
  try {
    r = scan_now(spool, dir, f);
  } catch (...) {
    lock.lock();
    // Without this reset the waiters would sleep for good; finished_seq stays as it was, so one of
    // them scans in its turn.
    f.running = false;
    f.done.notify_all();
    throw;
  }
  lock.lock();
  f.running = false;
  f.finished_seq = seq;
  f.finished = r;
  f.done.notify_all();
  return r;
}

bool scan_is_stale(const std::string& spool) {
  const std::string dir = state_dir(spool);
  auto scan_st = stat_of((std::filesystem::path(dir) / "scan.jsonl").string());
  if (!scan_st) return true;
  auto index_st = stat_of(handlers::index_path(spool));
  if (!index_st) return false;
  Flight& f = flight(spool, dir);
  {
    std::lock_guard lock(f.mu);
    // When scan.jsonl is the one this process wrote, whole identities are compared, which also
    // catches an index replaced by one with the same or an older time. For a file from another
    // process or an earlier run only the times are left: index 105 against scan 100 is stale, 100
    // against 100 is not.
    if (f.written && *f.written == stamp_of(*scan_st) && f.from_index) return !(*f.from_index == stamp_of(*index_st));
  }
  const auto& a = index_st->st_mtim;
  const auto& b = scan_st->st_mtim;
  return a.tv_sec > b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec > b.tv_nsec);
}

std::map<std::string, IndexLine> index_of(const std::string& spool) {
  std::map<std::string, IndexLine> out;
  for (const auto& line : read_lines(handlers::index_path(spool))) {
    auto rec = read_index_line(line);
    if (!rec) continue;
    // Copied so that the record moved into the map keeps its own id.
    std::string id = rec->id;
    out.insert_or_assign(std::move(id), std::move(*rec));
  }
  return out;
}

bool indexed(const std::string& spool, std::string_view id) {
  auto text = qy::fs::read_file(handlers::index_path(spool));
  if (!text) return false;
  bool found = false;
  for_each_line(*text, [&](std::string_view line) {
    // for_each_line cannot be stopped, so the lines after a match are passed over unparsed.
    if (found) return;
    auto rec = read_index_line(line);
    found = rec && rec->id == id;
  });
  return found;
}

std::vector<std::string> read_lines(const std::string& file) {
  std::vector<std::string> out;
  auto text = qy::fs::read_file(file);
  if (!text) return out;
  for_each_line(*text, [&](std::string_view line) { out.emplace_back(line); });
  return out;
}

}  // namespace quillory::priority
