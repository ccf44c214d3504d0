/*
 * Builds one spool's priority queue in memory by joining scan rows with decisions, runs and task
 * slugs, and keeps it until a source file changes. Callers reach it through queue(), which
 * compares file stamps and either hands out the shared immutable Queue or rebuilds it under a
 * lock. Decisions go the other way: decide() appends a line to decisions.jsonl, and the next
 * queue() call picks it up through the changed stamp. The state of an item is not stored; it is
 * worked out in each build from the latest decision and the last run.
 */
#include "server/work/priority_queue.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "lib/fs/fs.hpp"
#include "lib/json/value.hpp"
#include "lib/text/text.hpp"
#include "server/work/priority_scan.hpp"
#include "server/work/xref_posts.hpp"

namespace quillory::priority {

namespace {

namespace fs = std::filesystem;

// None for a missing file.
using Stamp = std::optional<qy::fs::FileStamp>;
Stamp stamp_of(const std::string& path) { return qy::fs::file_stamp(path); }

// The index lies in the spool itself; the other four files lie in the state directory. The index
// has no place in Stamps because a queue depends on it only when a row lacks a filename.
struct Paths {
  std::string scan, decisions, runs, xref, index;
  explicit Paths(const std::string& spool) {
    const fs::path dir = state_dir(spool);
    scan = (dir / "scan.jsonl").string();
    decisions = (dir / "decisions.jsonl").string();
    runs = (dir / "runs.jsonl").string();
    xref = (dir / "xref-posts.json").string();
    index = (fs::path(spool) / "index.jsonl").string();
  }
};

using Stamps = std::array<Stamp, 4>;  // scan, decisions, runs, xref

Stamps stamps_of(const Paths& p) {
  return {stamp_of(p.scan), stamp_of(p.decisions), stamp_of(p.runs), stamp_of(p.xref)};
}

// xref-posts.json: an object of text members, else nothing.
std::unordered_map<std::string, std::string> task_slugs(const std::string& path) {
  // Each failure returns an empty map, so a missing or unreadable post map leaves the items
  // without a task and does not stop the build.
  std::unordered_map<std::string, std::string> out;
  auto text = qy::fs::read_file(path);
  if (!text) return out;
  auto map = xref::read_post_map(*text);
  if (!map) return out;
  for (auto& [k, slug] : *map) out.emplace(k, std::move(slug));
  return out;
}

struct Built {
  std::shared_ptr<const Queue> queue;
  bool used_index = false;
};

struct Runs {
  std::uint64_t finished = 0;
  RunRecord last;
};

// What runs.jsonl holds, kept between builds: the build worker only
// appends, so a change reads the lines after the last one read; a file
// replaced or cut is read again from its start. A last line without its
// line feed may still be being written: it counts for this build only.
class RunsLog {
 public:
  void update(const std::string& path) {
    // The unfinished line of the previous update is dropped first. offset_ still points at its
    // start, so it is read again below and never counted twice.
    tail_.reset();
    // O_NONBLOCK keeps the open from hanging if the path is a FIFO; the regular-file check below
    // then turns it away.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
      *this = RunsLog();
      return;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      ::close(fd);
      *this = RunsLog();
      return;
    }
    // The size is fixed here, so lines appended during the read wait for the next update.
    const auto size = static_cast<std::uint64_t>(st.st_size);
    // Another device or inode means the file was replaced, and a size below offset_ means it was
    // cut. Either way the counts belong to lines that are gone, so they are cleared together with
    // the offset.
    if (!known_ || dev_ != st.st_dev || ino_ != st.st_ino || size < offset_) {
      runs_.clear();
      offset_ = 0;
      dev_ = st.st_dev;
      ino_ = st.st_ino;
      known_ = true;
    }
    std::string carry;
    std::vector<char> buf(1u << 20);
    for (std::uint64_t pos = offset_; pos < size;) {
      const ssize_t n = ::pread(fd, buf.data(), std::min<std::uint64_t>(buf.size(), size - pos), static_cast<off_t>(pos));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      pos += static_cast<std::uint64_t>(n);
      carry.append(buf.data(), static_cast<std::size_t>(n));
      std::size_t start = 0;
      // Takes the complete lines out of carry and leaves the rest for the next chunk. With offset_
      // 100 and carry "a\nb\nc", start ends at 4, offset_ becomes 104 and carry keeps "c". A line
      // split across two chunks is joined this way.
      for (std::size_t nl = carry.find('\n'); nl != std::string::npos; nl = carry.find('\n', start)) {
        if (auto r = record_of(std::string_view(carry).substr(start, nl - start))) count(std::move(*r));
        start = nl + 1;
      }
      offset_ += start;
      carry.erase(0, start);
    }
    ::close(fd);
    if (!carry.empty()) tail_ = record_of(carry);
  }
  // The item's runs: the count of finished ones and the last one.
  std::pair<std::uint64_t, const RunRecord*> of(const std::string& id) const {
    std::uint64_t finished = 0;
    const RunRecord* last = nullptr;
    if (auto f = runs_.find(id); f != runs_.end()) {
      finished = f->second.finished;
      last = &f->second.last;
    }
    // The unfinished line is the newest, so it replaces the last run and adds to the count without
    // touching runs_. With two finished runs stored and a tail in state "passed", the answer is 3.
    // The returned pointer holds only until the next update.
    if (tail_ && tail_->id == id) {
      if (tail_->state != "running") ++finished;
      last = &*tail_;
    }
    return {finished, last};
  }

 private:
  // One line as read_lines gives it (CR dropped, blank and non-UTF-8 lines
  // left out), as a run with an id.
  static std::optional<RunRecord> record_of(std::string_view line) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!qy::text::is_valid_utf8(line) || qy::text::trim(line).empty()) return std::nullopt;
    auto r = read_run_record(line);
    if (!r || r->id.empty()) return std::nullopt;
    return std::move(*r);
  }
  // Must be called in file order, as the last call for an id decides its last run. A run in state
  // "running" becomes the last one but does not raise the count.
  void count(RunRecord r) {
    Runs& slot = runs_[r.id];
    if (r.state != "running") ++slot.finished;
    slot.last = std::move(r);
  }
  bool known_ = false;
  std::uint64_t dev_ = 0, ino_ = 0, offset_ = 0;
  std::unordered_map<std::string, Runs> runs_;
  std::optional<RunRecord> tail_;
};

// Joins the files by item id. The caller must hold the build lock, because runs is read by
// reference and its records are pointed to during the loop.
Built build(const std::string& spool, const Paths& p, const RunsLog& runs) {
  std::unordered_map<std::string, Decision> decisions;
  for (const auto& line : read_lines(p.decisions)) {
    auto d = read_decision(line);
    // The file is append-only history: a later line for the same id replaces the earlier one, so a
    // changed mind needs no edit.
    if (d && !d->id.empty()) decisions.insert_or_assign(d->id, std::move(*d));
  }
  const auto slugs = task_slugs(p.xref);

  auto q = std::make_shared<Queue>();
  for (const auto& line : read_lines(p.scan))
    if (auto it = read_item(line)) q->items.push_back(std::move(*it));

  Built out;
  std::optional<std::map<std::string, IndexLine>> index;
  for (Item& it : q->items) {
    const Decision* d = nullptr;
    if (auto f = decisions.find(it.id); f != decisions.end()) d = &f->second;
    const auto [finished, r] = runs.of(it.id);
    it.runs = finished;
    it.state = state_of(d, r);
    // Reviewer, note and time come from the decision even when the run sets the state, so a passed
    // item still shows who approved it.
    it.reviewer = d ? d->reviewer : std::nullopt;
    it.note = d ? d->note : std::nullopt;
    it.decided_at = d ? d->at : std::nullopt;
    it.last_run = r ? std::optional<RunRecord>(*r) : std::nullopt;
    auto s = slugs.find(it.id);
    it.task = s == slugs.end() ? std::string() : s->second;
    if (it.filename.empty()) {
      // Only rows written with an empty name need the index.
      if (!index) index = index_of(spool);
      out.used_index = true;
      if (auto f = index->find(it.id); f != index->end())
        it.filename = f->second.filename ? *f->second.filename : it.id + ".txt";
    }
  }
  // Highest priority first, then the greater timestamp, then the smaller id, which makes the order
  // the same in each build.
  std::stable_sort(q->items.begin(), q->items.end(), [](const Item& a, const Item& b) {
    if (a.priority != b.priority) return a.priority > b.priority;
    if (a.timestamp != b.timestamp) return a.timestamp > b.timestamp;
    return a.id < b.id;
  });
  // Done after the sort, since the map holds positions in the sorted vector. try_emplace keeps the
  // first position, so a duplicate id resolves to its highest-ranked row.
  for (std::size_t i = 0; i < q->items.size(); ++i) q->first.try_emplace(q->items[i].id, i);
  out.queue = std::move(q);
  return out;
}

struct Cached {
  Stamps stamps;
  bool used_index = false;
  Stamp index;
  std::shared_ptr<const Queue> queue;
};

struct Cache {
  // When both locks are needed, build is taken before mu; the reverse order could deadlock with
  // queue().
  std::mutex mu;     // guards the entries
  std::mutex build;  // one rebuild at a time; guards the logs
  std::unordered_map<std::string, Cached> entries;
  std::unordered_map<std::string, RunsLog> logs;
};

Cache& cache() {
  // Allocated once and never freed, so threads still running at exit do not meet a destroyed
  // cache.
  static auto& c = *new Cache();
  return c;
}

// Missing files compare equal as empty stamps, so an absent file does not force a rebuild each
// time. The index stamp counts only if the build used the index.
bool current(const Cached& c, const Stamps& s, const Paths& p) {
  return c.queue && c.stamps == s && (!c.used_index || c.index == stamp_of(p.index));
}

std::string quoted(std::string_view s) { return qy::text::debug_quoted(s); }

}  // namespace

const Item* Queue::find(std::string_view id) const {
  auto it = first.find(id);
  return it == first.end() ? nullptr : &items[it->second];
}

std::shared_ptr<const Queue> queue(const std::string& spool) {
  const Paths p(spool);
  // The scan path is part of the key, so the same spool with a different state directory gets its
  // own entry and its own run log.
  const std::string key = spool + '\n' + p.scan;
  Cache& c = cache();
  Stamps s = stamps_of(p);
  {
    std::lock_guard lock(c.mu);
    if (auto it = c.entries.find(key); it != c.entries.end() && current(it->second, s, p)) return it->second.queue;
  }
  std::lock_guard building(c.build);
  {
    // Another reader may have rebuilt it meanwhile.
    std::lock_guard lock(c.mu);
    if (auto it = c.entries.find(key); it != c.entries.end() && current(it->second, s, p)) return it->second.queue;
  }
  // Stamps taken before the reads: a change during the build shows at the
  // next call as a different stamp.
  s = stamps_of(p);
  // Taken before the build for the same reason as the other stamps, though it matters only if the
  // build turns out to use the index.
  const Stamp index_before = stamp_of(p.index);
  RunsLog& runs = c.logs[key];
  runs.update(p.runs);
  Built b = build(spool, p, runs);
  // mu is taken only for the store, so readers with a current entry are not held up while files
  // are read. Callers holding the replaced queue keep it alive through their shared pointer.
  std::lock_guard lock(c.mu);
  c.entries[key] = Cached{s, b.used_index, index_before, b.queue};
  return b.queue;
}

std::vector<Item> items(const std::string& spool) { return queue(spool)->items; }

// Returns a copy, because the queue it was found in may be released once q goes out of scope.
std::optional<Item> item(const std::string& spool, std::string_view id) {
  auto q = queue(spool);
  if (const Item* it = q->find(id)) return *it;
  return std::nullopt;
}

std::optional<Item> item_fresh(const std::string& spool, std::string_view id) {
  if (auto it = item(spool, id)) return it;
  // A fresh queue already holds every candidate, so only a stale one is
  // worth a scan, and only for a paste the spool knows.
  if (!scan_is_stale(spool) || !indexed(spool, id)) return std::nullopt;
  if (!scan(spool)) return std::nullopt;
  return item(spool, id);
}

// The later event wins, by comparing times as text, which needs both in one sortable format. A
// decision at 10:00 beats a run started at 09:00; against a run started at 11:00, or at exactly
// 10:00, the run's state shows. A decision without a time loses to a run that has a start time.
std::string state_of(const Decision* d, const RunRecord* r) {
  if (d) {
    const std::string at = d->at.value_or("");
    if (!r || r->started_at.empty() || at > r->started_at) {
      if (d->decision == "reject") return "rejected";
      if (d->decision == "approve") return "approved";
      return "pending";
    }
  }
  if (r) {
    // Only these words pass through; an unknown run state shows as "pending".
    for (std::string_view s : {"error", "passed", "failed", "running", "unsupported"})
      if (r->state == s) return r->state;
    return "pending";
  }
  return "pending";
}

// The id becomes part of a log file name, so it must stay a single path component. Any ".." is
// refused, even inside a name such as "a..b".
bool queue_id(std::string_view id) {
  if (id.empty() || id.find('/') != std::string_view::npos || id.find("..") != std::string_view::npos) return false;
  for (char c : id)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
  return true;
}

// Checks the word and the id before touching the disk, scans only if the item is absent and the
// scan is stale, then appends the decision and returns the item as rebuilt.
std::expected<Item, std::string> decide(const std::string& spool, std::string_view id, std::string_view decision,
                                        std::string_view reviewer, std::string_view note) {
  std::string word;
  if (decision == "approve" || decision == "approved") word = "approve";
  else if (decision == "reject" || decision == "rejected" || decision == "deny" || decision == "denied") word = "reject";
  else return std::unexpected("decision must be approve or reject, not " + quoted(decision));
  if (!queue_id(id)) return std::unexpected(std::string("not a paste id"));

  if (!queue(spool)->find(id)) {
    if (!indexed(spool, id)) return std::unexpected(fmt::format("{} is not in the spool", id));
    if (scan_is_stale(spool))
      if (auto s = scan(spool); !s) return std::unexpected(s.error());
    if (!queue(spool)->find(id))
      return std::unexpected(fmt::format(
          "{} has nothing to build: its only links are block content (a paste body), not a repository or a tree", id));
  }

  const std::string dir = state_dir(spool);
  if (auto made = qy::fs::make_dirs(dir); !made) return std::unexpected(fmt::format("cannot create {}: {}", dir, made.error()));
  nlohmann::json line{{"id", id},
                      {"decision", word},
                      {"reviewer", reviewer},
                      {"note", note},
                      {"at", qy::text::rfc3339_utc_now()}};
  // The replace handler puts a substitute character in place of invalid UTF-8, where the default
  // handler would throw. Line feeds in a note are escaped by JSON, so a decision stays on one
  // line.
  const std::string text = line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  const std::string path = (fs::path(dir) / "decisions.jsonl").string();
  // O_APPEND places each write at the current end of the file, so writers do not overwrite each
  // other. O_NOFOLLOW makes the open fail if the last path component is a symbolic link.
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(fmt::format("cannot open {}: {}", path, qy::text::last_os_error()));
  ssize_t n;
  do n = ::write(fd, text.data(), text.size());
  while (n < 0 && errno == EINTR);
  // Saved before close, which may change errno.
  const int err = n < 0 ? errno : 0;
  ::close(fd);
  if (n < 0) return std::unexpected(fmt::format("cannot append to {}: {}", path, qy::text::os_error_text(err)));
  if (static_cast<std::size_t>(n) != text.size())
    return std::unexpected(fmt::format("cannot append to {}: short write", path));

  if (auto it = item(spool, id)) return *it;
  return std::unexpected(fmt::format("{} is not in the priority queue", id));
}

std::optional<std::string> log_tail(const std::string& spool, std::string_view id, std::size_t max_bytes) {
  if (!queue_id(id)) return std::nullopt;
  const std::string path = (fs::path(state_dir(spool)) / "logs" / (std::string(id) + ".log")).string();
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  std::optional<std::string> out;
  struct stat st{};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    // Only the tail is read: a long log costs no more than its last part.
    const auto size = static_cast<std::uint64_t>(st.st_size);
    // With size 5000 and max_bytes 2000, reading starts at 3000; a log of 1500 bytes is read from
    // 0. The start may fall inside a line or a multi-byte character, which is why the bytes go
    // through utf8_lossy.
    const std::uint64_t from = size > max_bytes ? size - max_bytes : 0;
    std::string bytes(static_cast<std::size_t>(size - from), '\0');
    std::size_t got = 0;
    bool ok = true;
    while (got < bytes.size()) {
      const ssize_t n = ::pread(fd, bytes.data() + got, bytes.size() - got, static_cast<off_t>(from + got));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) ok = false;
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    // If the file shrank after fstat, the read ends early, and the unread zero bytes are cut off
    // here.
    bytes.resize(got);
    if (ok) out = qy::text::utf8_lossy(bytes);
  }
  ::close(fd);
  return out;
}

}  // namespace quillory::priority
