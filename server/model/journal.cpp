#include "server/model/journal.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_set>

#include <fmt/core.h>

#include "lib/crypto/crypto.hpp"
#include "lib/fs/fs.hpp"
#include "lib/log/log.hpp"
#include "lib/text/text.hpp"
#include "server/ipfs/ipfs.hpp"
#include "server/model/index.hpp"
#include "server/model/paste_id.hpp"
#include "server/model/spool.hpp"

namespace quillory::handlers::journal {

namespace {

const qy::log::Logger& logger() {
  static const qy::log::Logger log{"quillory::handlers"};
  return log;
}

constexpr int kSlots = 8;
// Records start after one header block, so rewriting the header never tears
// a record.
constexpr std::uint64_t kFirst = 4096;
constexpr std::uint64_t kFileCap = 256ull << 20;
// A checkpoint starts when the file being filled holds this much, or a
// second after the last one. Each one flushes the whole file system, whose
// writes the journal's own flushes then queue behind: under a steady stream
// of posts the second is what starts it, not a few MiB of records.
constexpr std::uint64_t kCheckpointAt = 128ull << 20;
constexpr auto kCheckpointEvery = std::chrono::milliseconds(1000);
constexpr std::uint64_t kFirstGrowth = 256 * 1024;
constexpr std::uint64_t kMaxGrowth = 16ull << 20;
// The size an emptied journal file is cut back to (its zero fill and
// header): a burst of posts may grow it to kFileCap meanwhile.
constexpr std::uint64_t kKeptFill = kMaxGrowth;
constexpr std::uint32_t kRecordMagic = 0x4a52594bu;
constexpr std::string_view kHeaderMagic = "QYJRNL01";
constexpr std::size_t kRecordHead = 40;
constexpr std::uint32_t kCancelled = 1;
// Checkpoints tried before a post whose record could not be marked
// cancelled is answered.
constexpr int kCancelAttempts = 5;

std::atomic<Seam*> the_seam{nullptr};

// Starts f on a detached thread; false when the system (or the seam)
// refused the start: the caller puts back whatever it set for that thread.
template <typename F>
bool start_detached(std::string_view what, F&& f) noexcept {
  if (Seam* seam = the_seam.load(); seam && !seam->thread_starts(what)) return false;
  try {
    std::thread(std::forward<F>(f)).detach();
    return true;
  } catch (...) {
    return false;
  }
}

void put32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}
void put64(std::string& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}
std::uint32_t get32(const char* p) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}
std::uint64_t get64(const char* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}

// The first 8 bytes of the SHA-256 of the parts.
std::string check_of(std::string_view a, std::string_view b = {}) {
  qy::crypto::Sha256 ctx;
  ctx.update(a);
  ctx.update(b);
  auto d = ctx.finish();
  return std::string(reinterpret_cast<const char*>(d.data()), 8);
}

std::string encode(const Record& r) {
  std::size_t size = 4;
  for (const auto& i : r.items) size += 13 + i.name.size() + i.bytes.size();
  std::string out;
  out.reserve(size);
  put32(out, static_cast<std::uint32_t>(r.items.size()));
  for (const auto& i : r.items) {
    out += static_cast<char>(i.kind);
    put32(out, static_cast<std::uint32_t>(i.name.size()));
    out += i.name;
    put64(out, i.bytes.size());
    out += i.bytes;
  }
  return out;
}

std::optional<Record> decode(std::string_view p) {
  Record r;
  if (p.size() < 4) return std::nullopt;
  std::uint32_t n = get32(p.data());
  std::size_t at = 4;
  for (std::uint32_t k = 0; k < n; ++k) {
    if (p.size() - at < 5) return std::nullopt;
    Item item;
    auto kind = static_cast<std::uint8_t>(p[at]);
    if (kind < 1 || kind > 3) return std::nullopt;
    item.kind = static_cast<Kind>(kind);
    std::uint32_t name_len = get32(p.data() + at + 1);
    at += 5;
    if (p.size() - at < name_len + 8ull) return std::nullopt;
    item.name = p.substr(at, name_len);
    at += name_len;
    std::uint64_t len = get64(p.data() + at);
    at += 8;
    if (p.size() - at < len) return std::nullopt;
    item.bytes = p.substr(at, len);
    at += len;
    r.items.push_back(std::move(item));
  }
  if (at != p.size()) return std::nullopt;
  return r;
}

std::string record_bytes(std::uint64_t epoch, std::uint64_t seq, std::string_view payload) {
  std::string fixed;
  put64(fixed, epoch);
  put64(fixed, seq);
  put64(fixed, payload.size());
  std::string out;
  out.reserve(kRecordHead + payload.size());
  put32(out, kRecordMagic);
  put32(out, 0);
  out += fixed;
  out += check_of(fixed, payload);
  out += payload;
  return out;
}

std::string header_bytes(std::uint64_t epoch) {
  std::string out(kHeaderMagic);
  put64(out, epoch);
  out += check_of(out);
  return out;
}

std::string os_text(int e) { return qy::text::os_error_text(e); }

bool pwrite_all(int fd, std::string_view bytes, std::uint64_t at) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(at + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

bool pread_exact(int fd, std::string& out, std::size_t len, std::uint64_t at) {
  out.resize(len);
  std::size_t got = 0;
  while (got < len) {
    ssize_t n = ::pread(fd, out.data() + got, len - got, static_cast<off_t>(at + got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return false;
    got += static_cast<std::size_t>(n);
  }
  return true;
}

std::optional<std::uint64_t> read_header(int fd) {
  std::string h;
  if (!pread_exact(fd, h, kHeaderMagic.size() + 16, 0)) return std::nullopt;
  if (!h.starts_with(kHeaderMagic)) return std::nullopt;
  if (h.substr(16) != check_of(std::string_view(h).substr(0, 16))) return std::nullopt;
  return get64(h.data() + 8);
}

std::expected<void, std::string> write_header(int fd, std::uint64_t epoch) {
  if (!pwrite_all(fd, header_bytes(epoch), 0) || ::fdatasync(fd) != 0) return std::unexpected(os_text(errno));
  return {};
}

std::string journal_path(const std::string& spool, int slot, int half) {
  return fmt::format("{}/.journal.{}.{}", spool, slot, half);
}

// The records of one journal file that still count, in file order: those of
// the header's epoch up to the first that does not read whole.
std::vector<Record> read_records(int fd, std::uint64_t* ignored = nullptr) {
  std::vector<Record> out;
  auto epoch = read_header(fd);
  struct stat st {};
  if (!epoch || ::fstat(fd, &st) != 0) return out;
  const auto size = static_cast<std::uint64_t>(st.st_size);
  std::uint64_t at = kFirst;
  std::string head, payload;
  while (at + kRecordHead <= size && pread_exact(fd, head, kRecordHead, at)) {
    if (get32(head.data()) != kRecordMagic || get64(head.data() + 8) != *epoch) break;
    const std::uint64_t len = get64(head.data() + 24);
    if (len > size - at - kRecordHead) break;
    if (!pread_exact(fd, payload, len, at + kRecordHead)) break;
    if (check_of(std::string_view(head).substr(8, 24), payload) != head.substr(32)) break;
    auto rec = decode(payload);
    if (!rec) break;
    if (!(get32(head.data() + 4) & kCancelled)) out.push_back(std::move(*rec));
    at += kRecordHead + len;
  }
  // What follows the last whole record is zero fill or records of earlier
  // epochs (an emptied file is reused, not cleared). A record of this epoch
  // that does not read whole was cut by a crash, or damaged: its bytes are
  // ignored, and counted.
  if (ignored && at + kRecordHead <= size && pread_exact(fd, head, kRecordHead, at) &&
      get32(head.data()) == kRecordMagic && get64(head.data() + 8) == *epoch)
    *ignored += std::min<std::uint64_t>(kRecordHead + get64(head.data() + 24), size - at);
  return out;
}

// Flushes the file systems that hold the spool and the block store.
std::expected<void, std::string> sync_file_systems(int spool_fd) {
  if (::syncfs(spool_fd) != 0) return std::unexpected("syncfs of the spool: " + os_text(errno));
  auto repo = ipfs::repo_root();
  if (!repo) return {};
  struct stat a {}, b {};
  if (::fstat(spool_fd, &a) != 0 || ::stat(repo->c_str(), &b) != 0 || a.st_dev == b.st_dev) return {};
  int fd = ::open(repo->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected("cannot open the block store: " + os_text(errno));
  int r = ::syncfs(fd);
  int e = errno;
  ::close(fd);
  if (r != 0) return std::unexpected("syncfs of the block store: " + os_text(e));
  return {};
}

bool plain_paste_name(std::string_view name) {
  return name.ends_with(".txt") && name.find('/') == std::string_view::npos &&
         model::valid_paste_id(name.substr(0, name.size() - 4));
}

// Applies records to the spool: every file made equal to the recorded
// bytes, every missing index line appended (a cut copy of it removed first).
class Applier {
 public:
  Applier(std::string spool, Replay& out) : spool_(std::move(spool)), out_(out) {}

  void apply(const Record& r) {
    ++out_.records;
    for (const auto& item : r.items) {
      switch (item.kind) {
        case Kind::paste_file: paste_file(item); break;
        case Kind::block: block(item); break;
        case Kind::index_line: index_line(item); break;
      }
    }
  }
  bool wrote() const { return wrote_; }
  // The paste files of the records applied (written or found equal).
  const std::vector<std::string>& files() const { return files_; }

 private:
  void refuse(const Item& item, std::string why) {
    logger().error("spool repair: could not restore {}: {}", item.name, why);
    out_.refused.push_back(item.name + ": " + why);
  }

  void paste_file(const Item& item) {
    if (!plain_paste_name(item.name)) return refuse(item, "not a paste file name");
    const std::string path = spool_ + "/" + item.name;
    files_.push_back(path);
    auto have = qy::fs::read_file(path, item.bytes.size() + 1);
    if (have && *have == item.bytes) return;
    qy::fs::AtomicOptions opts;
    opts.mode = 0666;
    opts.durable = false;  // the replay ends with one flush of everything
    if (auto w = qy::fs::write_atomic(path, item.bytes, opts); !w) return refuse(item, w.error());
    wrote_ = true;
    logger().warn("spool repair: recreated {}", item.name);
    out_.recreated.push_back(item.name);
  }

  void block(const Item& item) {
    auto repo = ipfs::repo_root();
    if (!repo) return refuse(item, "no block store");
    auto path = ipfs::block_path_in(*repo, item.name);
    if (!path) return refuse(item, "not a CID");
    auto have = qy::fs::read_file(*path, item.bytes.size() + 1);
    if (have && *have == item.bytes) return;
    auto bytes = std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(item.bytes.data()),
                                               item.bytes.size());
    if (auto w = ipfs::put_verified(item.name, bytes); !w) return refuse(item, w.error());
    wrote_ = true;
    logger().warn("spool repair: recreated block {}", item.name);
    out_.recreated.push_back("block " + item.name);
  }

  void index_line(const Item& item) {
    if (!item.bytes.ends_with('\n') || item.bytes.find('\n') != item.bytes.size() - 1)
      return refuse(item, "not one index line");
    std::string_view line = std::string_view(item.bytes).substr(0, item.bytes.size() - 1);
    load_index();
    if (!held_->held_across_processes() && !warned_) {
      warned_ = true;
      logger().warn("spool repair: the index lock of {} holds in this process only", spool_);
    }
    if (lines_.contains(std::string(line))) return;
    // A crash may have cut this very line: what is left of it goes.
    const std::string path = index_path(spool_);
    const std::string_view line_bytes = item.bytes;
    if (!tail_.empty() && line.starts_with(tail_)) {
      if (::truncate(path.c_str(), static_cast<off_t>(size_ - tail_.size())) != 0)
        return refuse(item, "cannot cut the index: " + os_text(errno));
      logger().warn("spool repair: removed the cut index line of {}", item.name);
      out_.cut_lines_removed.push_back(item.name);
      size_ -= tail_.size();
      tail_.clear();
    }
    auto n = append_index_texts_held(*held_, spool_, std::span<const std::string_view>(&line_bytes, 1));
    if (!n || *n != 1) return refuse(item, n ? std::string("short write") : n.error());
    wrote_ = true;
    size_ += item.bytes.size() + (tail_.empty() ? 0 : 1);
    tail_.clear();
    lines_.insert(std::string(line));
    logger().warn("spool repair: restored the index line of {}", item.name);
    out_.index_restored.push_back(item.name);
  }

  // The index is read, cut and appended under the lock every appender
  // takes, held until the replay ends: appends made meanwhile by posts (or
  // another process) are neither cut nor missed.
  void load_index() {
    if (loaded_) return;
    loaded_ = true;
    held_.emplace(spool_);
    auto text = qy::fs::read_file(index_path(spool_));
    if (!text) return;
    size_ = text->size();
    std::string_view t = *text;
    std::size_t start = 0;
    while (start < t.size()) {
      std::size_t lf = t.find('\n', start);
      if (lf == std::string_view::npos) {
        tail_ = std::string(t.substr(start));
        break;
      }
      std::string_view l = t.substr(start, lf - start);
      if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
      lines_.insert(std::string(l));
      start = lf + 1;
    }
  }

  std::string spool_;
  Replay& out_;
  bool wrote_ = false;
  bool loaded_ = false;
  bool warned_ = false;
  std::optional<IndexWriteLock> held_;
  std::vector<std::string> files_;
  std::unordered_set<std::string> lines_;
  std::string tail_;  // bytes after the last line feed
  std::uint64_t size_ = 0;
};

// Replays the two files of one slot (held by this process now), makes the
// result durable and gives both files a fresh epoch. The epochs handed out
// are returned through `epoch` (the larger one).
std::expected<void, std::string> replay_slot(const std::string& spool, int spool_fd, int fd0, int fd1,
                                             Replay& out, std::uint64_t& epoch) {
  struct Part {
    std::uint64_t epoch;
    int fd;
  };
  std::vector<Part> parts;
  for (int fd : {fd0, fd1}) parts.push_back({read_header(fd).value_or(0), fd});
  std::sort(parts.begin(), parts.end(), [](const Part& a, const Part& b) { return a.epoch < b.epoch; });
  Applier apply(spool, out);
  bool any = false;
  std::size_t n = 0;
  for (const auto& p : parts)
    for (const auto& r : read_records(p.fd, &out.ignored_bytes)) {
      any = true;
      if (Seam* seam = the_seam.load()) seam->replaying(spool, n++);
      apply.apply(r);
    }
  // Also when every file was found equal: after a kill its bytes may still
  // be in the page cache only, and the journal is emptied next.
  if (any) {
    if (auto s = sync_file_systems(spool_fd); !s) return s;
    for (const auto& f : apply.files()) tell_synced(f);
    tell_synced(spool);
    tell_synced(index_path(spool));
  }
  epoch = std::max(parts[0].epoch, parts[1].epoch);
  if (!any && epoch > 0) return {};
  for (int fd : {fd0, fd1})
    if (auto h = write_header(fd, ++epoch); !h) return h;
  return {};
}

}  // namespace

// ---------------------------------------------------------------------------

struct Half {
  int fd = -1;
  std::uint64_t epoch = 0;
  std::uint64_t end = kFirst;
  std::uint64_t prepared = 0;  // bytes of the file already written (zeros or records)
  std::size_t inflight = 0;    // records appended and not yet finished
  bool sealed = false;         // no more appends: waits for its checkpoint
  // A write of records failed: what lies past them is unknown, so no record
  // after them may count. Sealed too; cleared when its checkpoint empties it.
  bool broken = false;
  bool empty() const { return end == kFirst && !sealed; }
};

// A post waiting for the flush that covers its record. It is woken by
// itself, not through the journal's lock: waking a whole batch through one
// lock lined every post of it up behind the others.
struct Waiter {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::string error;  // of that flush, empty when it worked
  std::string_view index_line;  // appended by the flusher after the flush, when not empty
  std::string index_error;      // why it was not
  // The record, written by the flusher at the place reserved for it once
  // `ready` is set.
  int half = 0;
  std::uint64_t offset = 0;
  std::string bytes;
  std::atomic<bool> ready{false};

  void wait() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return done; });
  }
  void answer(const std::expected<void, std::string>& r) {
    std::lock_guard lock(mu);  // held through the notify: the waiter may go at once
    done = true;
    if (!r) error = r.error();
    cv.notify_one();
  }
};

struct State : std::enable_shared_from_this<State> {
  explicit State(std::string s) : spool(std::move(s)) {}

  std::string spool;
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  int dir_fd = -1;
  Half half[2];
  int active = 0;
  std::uint64_t seq = 0;
  std::uint64_t epoch = 0;
  int pauses = 0;
  bool checkpointing = false;
  bool preparing = false;  // a background zero-fill runs (it owns the bytes past `prepared`)
  bool urgent = false;
  bool emptying = false;  // a checkpoint flushes and empties a file
  std::uint64_t failures = 0;
  std::chrono::steady_clock::time_point last_checkpoint = std::chrono::steady_clock::now();
  // Group commit: posts whose records are written wait here for the
  // flusher, which flushes back to back while any wait, so no flush waits
  // for a post to wake up and start it.
  std::vector<Waiter*> waiting;
  std::condition_variable flush_cv;
  bool flusher = false;

  // Called under mu with the record's place reserved; makes the record's
  // bytes with mu let go (their check hashes all of them; the flusher waits
  // until they are ready) and waits until the flusher has written them and
  // a flush that began after that has ended. The error is that write's or
  // flush's.
  std::string await_flush(std::unique_lock<std::mutex>& lock, int k, std::uint64_t offset, std::uint64_t epoch,
                          std::uint64_t seq, std::string_view payload, std::string_view index_line,
                          std::string& index_error) {
    Waiter w;
    w.index_line = index_line;
    w.half = k;
    w.offset = offset;
    waiting.push_back(&w);
    if (!flusher) {
      flusher = true;
      if (!start_detached("flusher", [self = shared_from_this()] { self->run_flusher(); })) {
        flusher = false;
        // No waiter stays listed past its frame.
        waiting.erase(std::remove(waiting.begin(), waiting.end(), &w), waiting.end());
        for (Waiter* other : waiting) other->answer(std::unexpected(std::string("no flusher thread")));
        waiting.clear();
        // The place reserved for this record stays zeros, where a replay
        // stops: no later record of this file may count, so new ones go to
        // the other file (still under the lock that reserved the place).
        half[k].sealed = true;
        (void)start_checkpoints(true);
        logger().error("[journal] cannot start the flusher thread of {}", spool);
        return "cannot start the journal's flusher thread";
      }
    }
    flush_cv.notify_one();
    lock.unlock();
    try {
      w.bytes = record_bytes(epoch, seq, payload);
    } catch (...) {
      w.bytes.clear();  // the flusher fails this record's file for its group
    }
    w.ready.store(true, std::memory_order_release);
    w.ready.notify_one();
    w.wait();
    index_error = std::move(w.index_error);
    return std::move(w.error);
  }

  // The index lines of a flushed group, in one write.
  void append_index_lines(const std::vector<Waiter*>& batch) {
    std::vector<std::string_view> lines;
    std::vector<Waiter*> owners;
    for (Waiter* w : batch)
      if (!w->index_line.empty()) {
        lines.push_back(w->index_line);
        owners.push_back(w);
      }
    if (lines.empty()) return;
    auto n = append_index_texts(spool, lines);
    const std::size_t whole = n ? *n : 0;
    for (std::size_t k = whole; k < owners.size(); ++k) owners[k]->index_error = n ? "short write" : n.error();
  }

  // Writes the records of a group (in the order their places were reserved,
  // so each file's run of them is contiguous) with one call per run.
  // Returns, per file, why a write failed (empty: all written).
  std::array<std::string, 2> write_records(const std::vector<Waiter*>& batch, const int (&fds)[2],
                                           const bool (&broken)[2]) {
    std::array<std::string, 2> failed;
    for (int k = 0; k < 2; ++k)
      if (broken[k]) failed[k] = "an earlier write or flush of this journal file failed";
    std::vector<iovec> iov;
    std::size_t i = 0;
    while (i < batch.size()) {
      const int k = batch[i]->half;
      std::size_t j = i;
      std::uint64_t end = batch[i]->offset;
      iov.clear();
      while (j < batch.size() && batch[j]->half == k && batch[j]->offset == end && iov.size() < IOV_MAX) {
        batch[j]->ready.wait(false, std::memory_order_acquire);
        if (batch[j]->bytes.empty()) failed[k] = "cannot make a creation journal record";
        iov.push_back({batch[j]->bytes.data(), batch[j]->bytes.size()});
        end += batch[j]->bytes.size();
        ++j;
      }
      if (failed[k].empty()) {
        Seam* seam = the_seam.load();
        if (auto w = seam ? seam->writing(spool) : std::expected<void, std::string>{}; !w)
          failed[k] = "cannot write the creation journal: " + w.error();
        else if (!pwritev_all(fds[k], iov, batch[i]->offset))
          failed[k] = "cannot write the creation journal: " + os_text(errno);
      }
      i = j;
    }
    return failed;
  }

  static bool pwritev_all(int fd, std::vector<iovec>& iov, std::uint64_t at) {
    std::size_t first = 0;
    while (first < iov.size()) {
      const int count = static_cast<int>(iov.size() - first);
      ssize_t n = ::pwritev(fd, iov.data() + first, count, static_cast<off_t>(at));
      if (n < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      at += static_cast<std::uint64_t>(n);
      auto left = static_cast<std::size_t>(n);
      while (first < iov.size() && left >= iov[first].iov_len) left -= iov[first++].iov_len;
      if (left > 0) {
        iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + left;
        iov[first].iov_len -= left;
      }
    }
    return true;
  }

  // The flusher: takes every waiting post, writes their records, flushes
  // the journal files, answers them, and starts again; idle for a while, it
  // ends. The posts only reserve their records' places: writing them here,
  // in one call per file, keeps the journal's lock short.
  void run_flusher() {
    std::unique_lock lock(mu);
    for (;;) {
      if (!flush_cv.wait_for(lock, kCheckpointEvery, [&] { return !waiting.empty(); })) break;
      std::vector<Waiter*> batch;
      batch.swap(waiting);
      const int fds[2] = {half[0].fd, half[1].fd};
      const bool broken[2] = {half[0].broken, half[1].broken};
      const std::uint64_t upto = seq;
      lock.unlock();
      auto failed = write_records(batch, fds, broken);
      Seam* seam = the_seam.load();
      std::expected<void, std::string> injected;
      if (seam) injected = seam->flushing(spool, upto);
      bool used[2] = {false, false};
      for (Waiter* w : batch) used[w->half] = true;
      // A failed flush leaves the file's bytes as unknown as a failed write
      // does (and a later fdatasync may report nothing of it).
      for (int k = 0; k < 2; ++k) {
        if (!used[k] || !failed[k].empty()) continue;
        if (!injected) failed[k] = "cannot flush the creation journal: " + injected.error();
        else if (::fdatasync(fds[k]) != 0) failed[k] = "cannot flush the creation journal: " + os_text(errno);
      }
      if (!failed[0].empty() || !failed[1].empty()) {
        lock.lock();
        for (int k = 0; k < 2; ++k)
          if (!failed[k].empty() && half[k].fd == fds[k] && !half[k].broken) {
            half[k].broken = true;
            half[k].sealed = true;  // new records go to the other file
            start_checkpoints(true);
          }
        lock.unlock();
      }
      if (seam) seam->flushed(spool, upto, (!used[0] || failed[0].empty()) && (!used[1] || failed[1].empty()));
      std::vector<Waiter*> written;
      for (Waiter* w : batch)
        if (failed[w->half].empty()) written.push_back(w);
      append_index_lines(written);
      for (Waiter* w : batch) {
        if (!failed[w->half].empty()) w->answer(std::unexpected(failed[w->half]));
        else w->answer({});
      }
      lock.lock();
    }
    flusher = false;
  }

  // Opens a free slot (under mu): a slot a dead process left is replayed
  // first; both files get a fresh epoch.
  std::expected<void, std::string> open_locked() {
    if (dir_fd < 0) {
      dir_fd = ::open(spool.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (dir_fd < 0) return std::unexpected(fmt::format("cannot open the spool {}: {}", spool, os_text(errno)));
    }
    for (int slot = 0; slot < kSlots; ++slot) {
      int fd0 = ::open(journal_path(spool, slot, 0).c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
      if (fd0 < 0) return std::unexpected(fmt::format("cannot open the creation journal: {}", os_text(errno)));
      if (::flock(fd0, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd0);
        continue;
      }
      int fd1 = ::open(journal_path(spool, slot, 1).c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
      if (fd1 < 0) {
        int e = errno;
        ::close(fd0);
        return std::unexpected(fmt::format("cannot open the creation journal: {}", os_text(e)));
      }
      Replay replayed;
      std::uint64_t e = 0;
      auto r = replay_slot(spool, dir_fd, fd0, fd1, replayed, e);
      // Fresh epochs even for an empty slot, so no old record can count.
      if (r) r = write_header(fd0, e + 1);
      if (r) r = write_header(fd1, e + 2);
      if (r && ::fsync(dir_fd) != 0) r = std::unexpected(os_text(errno));
      if (!r) {
        ::close(fd0);
        ::close(fd1);
        return std::unexpected("creation journal: " + r.error());
      }
      epoch = e + 2;
      for (int k = 0; k < 2; ++k) {
        Half& h = half[k];
        h = Half{};
        h.fd = k == 0 ? fd0 : fd1;
        h.epoch = e + 1 + k;
        struct stat st {};
        h.prepared = ::fstat(h.fd, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
        // Replayed and given a fresh epoch: what an earlier run grew goes.
        if (h.prepared > kKeptFill && ::ftruncate(h.fd, static_cast<off_t>(kKeptFill)) == 0) h.prepared = kKeptFill;
      }
      active = 0;
      open = true;
      last_checkpoint = std::chrono::steady_clock::now();
      return {};
    }
    return std::unexpected(fmt::format("every creation journal slot of {} is held by a live process", spool));
  }

  void close_locked() {
    for (auto& h : half) {
      if (h.fd >= 0) ::close(h.fd);  // closing the first file ends the lock
      h = Half{};
    }
    open = false;
  }

  // Never freed: a detached zero-fill may still be writing it while the
  // process runs its exit handlers.
  static std::string_view zero_block() {
    static const char* block = new char[1 << 20]();
    return {block, std::size_t{1} << 20};
  }

  // Zero-fills the file ahead of the records, so that a flush after an
  // append writes data only (no size or block allocation to commit).
  std::expected<void, std::string> prepare(Half& h, std::uint64_t need) {
    const std::string_view zeros = zero_block();
    std::uint64_t target = h.prepared + std::clamp(h.prepared, kFirstGrowth, kMaxGrowth);
    target = std::min(std::max(target, need), kFileCap);
    for (std::uint64_t at = h.prepared; at < target;) {
      std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(zeros.size(), target - at));
      if (!pwrite_all(h.fd, zeros.substr(0, n), at))
        return std::unexpected("cannot grow the creation journal: " + os_text(errno));
      at += n;
    }
    if (::fdatasync(h.fd) != 0) return std::unexpected("cannot grow the creation journal: " + os_text(errno));
    h.prepared = target;
    return {};
  }

  // Grows the file being filled ahead of its records on a thread of its
  // own (under mu): a zero-fill in the posts' path held every post back.
  void prepare_ahead(int k) {
    Half& h = half[k];
    if (preparing || h.fd < 0 || h.prepared >= kFileCap || h.prepared - h.end >= kMaxGrowth / 2) return;
    preparing = true;
    const bool started = start_detached("zero-fill", [self = shared_from_this(), k] {
      std::unique_lock lock(self->mu);
      Half& h = self->half[k];
      const int fd = h.fd;
      const std::uint64_t from = h.prepared;
      const std::uint64_t target = std::min(from + std::clamp(from, kFirstGrowth, kMaxGrowth), kFileCap);
      lock.unlock();
      const std::string_view zeros = zero_block();
      bool ok = true;
      for (std::uint64_t at = from; ok && at < target;) {
        std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(zeros.size(), target - at));
        ok = pwrite_all(fd, zeros.substr(0, n), at);
        at += n;
      }
      ok = ok && ::fdatasync(fd) == 0;
      lock.lock();
      if (ok && h.fd == fd && h.prepared == from) h.prepared = target;
      self->preparing = false;
      self->cv.notify_all();
    });
    // Without it the posts grow the file themselves (prepare()).
    if (!started) preparing = false;
  }

  // False when no checkpoint thread runs (its start failed); a later call
  // tries again.
  bool start_checkpoints(bool now) {
    if (now) urgent = true;
    bool running = true;
    if (!checkpointing) {
      checkpointing = true;
      if (!start_detached("checkpoint", [self = shared_from_this()] { self->run_checkpoints(); })) {
        checkpointing = false;
        running = false;
        logger().error("[journal] cannot start the checkpoint thread of {}", spool);
      }
    }
    cv.notify_all();
    return running;
  }

  // A pause's checkpoint when its thread cannot start: every file holding
  // records is sealed and emptied here (under mu). False when one failed.
  bool checkpoint_here(std::unique_lock<std::mutex>& lock) {
    for (int round = 0; round < 2; ++round) {
      int s = -1;
      for (int k = 0; k < 2; ++k)
        if (half[k].sealed || half[k].end > kFirst) s = k;
      if (s < 0) return true;
      half[s].sealed = true;
      if (s == active && half[1 - s].empty()) active = 1 - s;
      if (!empty_half(lock, s)) return false;
    }
    return true;
  }

  // The background checkpoint: while records wait in the journal, every
  // second (or at once when a file is full or a pause asks) the file being
  // filled is sealed, new records go to the other, and once the sealed
  // file's records are all finished the file systems are flushed and the
  // file emptied. With nothing left the journal is closed (its slot freed).
  void run_checkpoints() {
    std::unique_lock lock(mu);
    for (;;) {
      cv.wait_for(lock, kCheckpointEvery, [&] { return urgent || pauses > 0; });
      urgent = false;
      // While a pause waits, the wait above returns at once: each way round
      // the loop that finds nothing to do waits here instead, letting go of
      // the lock, or the posts and the zero-fill that the pause waits for
      // could never take it.
      auto idle = [&] {
        if (pauses > 0) cv.wait_for(lock, kCheckpointEvery);
      };
      if (Seam* seam = the_seam.load(); seam && seam->hold_checkpoints()) {
        idle();
        continue;
      }
      if (!open) break;
      int s = -1;
      for (int k = 0; k < 2; ++k)
        if (half[k].sealed) s = k;
      if (s < 0 && half[active].end > kFirst && half[1 - active].empty()) {
        s = active;
        half[s].sealed = true;
        active = 1 - active;
        cv.notify_all();
      }
      if (s < 0) {
        if (half[0].empty() && half[1].empty() && half[0].inflight == 0 && half[1].inflight == 0 && !preparing) {
          close_locked();
          break;
        }
        idle();
        continue;
      }
      (void)empty_half(lock, s);
    }
    checkpointing = false;
    cv.notify_all();
  }

  // Empties sealed file s once every record of it has ended: the file
  // systems are flushed (the files of its records and the removals of the
  // cancelled ones with them), then the file gets a new epoch. Under mu, let
  // go meanwhile. One runs at a time; a caller that finds the file emptied
  // by another meanwhile is done. False when it failed.
  bool empty_half(std::unique_lock<std::mutex>& lock, int s) {
    const std::uint64_t was = half[s].epoch;
    const int fd = half[s].fd;
    cv.wait(lock, [&] { return half[s].epoch != was || half[s].fd != fd || (half[s].inflight == 0 && !emptying); });
    if (half[s].epoch != was || half[s].fd != fd) return true;
    emptying = true;
    const std::uint64_t next = ++epoch;
    lock.unlock();
    std::expected<void, std::string> r;
    if (Seam* seam = the_seam.load()) r = seam->emptying(spool);
    if (r) r = sync_file_systems(dir_fd);
    if (r) r = write_header(fd, next);
    lock.lock();
    emptying = false;
    last_checkpoint = std::chrono::steady_clock::now();
    if (r) {
      half[s].epoch = next;
      half[s].end = kFirst;
      half[s].sealed = false;
      half[s].broken = false;
      // A burst grew it; emptied, it goes back to the zero fill it is kept at.
      if (half[s].prepared > kKeptFill && !preparing && ::ftruncate(fd, static_cast<off_t>(kKeptFill)) == 0)
        half[s].prepared = kKeptFill;
    } else {
      ++failures;
      logger().error("[journal] checkpoint of {} failed: {}", spool, r.error());
    }
    cv.notify_all();
    return r.has_value();
  }

  // A record of h is finished or cancelled (under mu). Only a checkpoint
  // of a sealed file and a pause wait for records to end: waking the
  // checkpoint thread for every post cost a switch per paste.
  void finished_one(Half& h) {
    if (--h.inflight == 0 && (h.sealed || pauses > 0)) cv.notify_all();
  }

  bool settled() const {
    return !open || (half[0].empty() && half[1].empty() && half[0].inflight == 0 && half[1].inflight == 0);
  }
};

namespace {

std::shared_ptr<State> state_for(const std::string& spool) {
  static std::mutex mu;
  static auto* all = new std::map<std::string, std::shared_ptr<State>>();  // lives to the end
  std::lock_guard lock(mu);
  auto& slot = (*all)[spool];
  if (!slot) slot = std::make_shared<State>(spool);
  return slot;
}

// A record too large for a journal file: its files are flushed one by one.
std::expected<void, std::string> flush_directly(const std::string& spool, const Record& record) {
  std::vector<std::string> dirs;
  for (const auto& item : record.items) {
    std::optional<std::string> path;
    if (item.kind == Kind::paste_file) path = spool + "/" + item.name;
    if (item.kind == Kind::block)
      if (auto repo = ipfs::repo_root())
        if (auto p = ipfs::block_path_in(*repo, item.name)) path = p->string();
    if (!path) continue;
    if (auto s = qy::fs::sync_file(*path); !s) return std::unexpected(*path + ": " + s.error());
    tell_synced(*path);
    dirs.push_back(qy::fs::Path(*path).parent_path().string());
  }
  std::sort(dirs.begin(), dirs.end());
  dirs.erase(std::unique(dirs.begin(), dirs.end()), dirs.end());
  for (const auto& d : dirs) {
    if (auto s = qy::fs::sync_dir(d); !s) return std::unexpected(d + ": " + s.error());
    tell_synced(d);
  }
  return {};
}

// Removes the paste files of a record that is not kept, and flushes the
// removal: a paste answered as not stored must not be found later, by id or
// as the duplicate of a post. A file that cannot be removed is emptied (an
// empty paste file is no stored paste; the start-up repair moves it aside).
// False when the removal may not be durable.
bool discard_files(const std::string& spool, const Record& record) {
  bool removed = false, durable = true;
  for (const auto& item : record.items) {
    if (item.kind != Kind::paste_file || !plain_paste_name(item.name)) continue;
    const std::string path = spool + "/" + item.name;
    if (::unlink(path.c_str()) == 0) {
      removed = true;
      continue;
    }
    if (errno == ENOENT) continue;
    logger().error("[journal] cannot remove {}: {}", path, os_text(errno));
    durable = false;
    int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) continue;
    if (::ftruncate(fd, 0) != 0 || ::fdatasync(fd) != 0)
      logger().error("[journal] cannot empty {}: {}", path, os_text(errno));
    ::close(fd);
  }
  if (removed)
    if (auto s = qy::fs::sync_dir(spool); !s) {
      logger().error("[journal] cannot flush the removal of a paste from {}: {}", spool, s.error());
      durable = false;
    }
  return durable;
}

// What an error adds when the record could not be made not to count.
std::string may_return(bool gone) {
  return gone ? std::string() : "; the paste may come back after a crash until the journal's checkpoint works";
}

}  // namespace

Commit::Commit(Commit&& o) noexcept { *this = std::move(o); }

Commit& Commit::operator=(Commit&& o) noexcept {
  if (this != &o) {
    cancel();
    slot_ = std::move(o.slot_);
    spool_ = std::move(o.spool_);
    half_ = o.half_;
    offset_ = o.offset_;
    direct_ = o.direct_;
    open_ = o.open_;
    o.open_ = false;
  }
  return *this;
}

Commit::~Commit() { cancel(); }

std::expected<void, std::string> Commit::finish() {
  if (!open_) return {};
  open_ = false;
  if (direct_) return {};
  std::lock_guard lock(slot_->mu);
  slot_->finished_one(slot_->half[half_]);
  return {};
}

void Commit::cancel() { (void)drop(false); }

bool Commit::drop(bool checkpoint) {
  if (!open_) return true;
  open_ = false;
  if (direct_) return true;
  std::unique_lock lock(slot_->mu);
  Half& h = slot_->half[half_];
  // The mark lies outside the record's check: the record stays readable and
  // the ones after it still count.
  std::string mark;
  put32(mark, kCancelled);
  std::expected<void, std::string> marked;
  if (Seam* seam = the_seam.load()) marked = seam->marking(spool_);
  if (marked && (!pwrite_all(h.fd, mark, offset_ + 4) || ::fdatasync(h.fd) != 0))
    marked = std::unexpected(os_text(errno));
  if (!marked) {
    logger().error("[journal] cannot mark a record of {} cancelled: {}", spool_, marked.error());
    checkpoint = true;
  }
  // The record would count in a replay, or its paste file could come back:
  // the file is emptied instead (new records go to the other one).
  if (checkpoint) h.sealed = true;
  slot_->finished_one(h);
  if (!checkpoint) return true;
  // The answer waits until the record can no longer count: a failed
  // checkpoint is tried again, a second apart, a few times.
  for (int attempt = 0; attempt < kCancelAttempts; ++attempt) {
    if (attempt > 0) slot_->cv.wait_for(lock, kCheckpointEvery);
    if (slot_->empty_half(lock, half_)) return true;
  }
  logger().error("[journal] a paste of {} not stored may come back after a crash until its journal file is emptied",
                 spool_);
  return false;
}

std::expected<Commit, CommitError> commit(const std::string& spool, const Record& record) {
  std::uint64_t encoded = 4;
  for (const auto& i : record.items) encoded += 13 + i.name.size() + i.bytes.size();
  const std::uint64_t size = kRecordHead + encoded;
  Commit c;
  c.spool_ = spool;
  std::string_view index_line;
  if (record.append_index)
    for (const auto& i : record.items)
      if (i.kind == Kind::index_line) index_line = i.bytes;
  auto fail = [&](CommitError e) {
    (void)discard_files(spool, record);
    return std::unexpected(std::move(e));
  };
  if (record.direct || size > kFileCap - kFirst) {
    // The files and their directory entries first, then the index line with
    // its own flush: a line on disk always names a durable file. A line
    // whose flush failed is taken out again under the same hold of the
    // index lock, so it is still the last one.
    if (auto d = flush_directly(spool, record); !d) return fail(CommitError{d.error()});
    if (!index_line.empty())
      if (auto a = append_index_line_durably(spool, index_line); !a) return fail(CommitError{a.error(), true});
    c.direct_ = true;
    c.open_ = true;
    return c;
  }
  const std::string payload = encode(record);
  auto st = state_for(spool);
  std::string flushed, index_error;
  {
    std::unique_lock lock(st->mu);
    const std::uint64_t failures = st->failures;
    for (;;) {
      // Both files full and the checkpoint failing: no room (the paste is
      // not stored; a retry may find room).
      if (st->failures != failures) {
        lock.unlock();
        return fail(CommitError{"creation journal full: its checkpoint failed"});
      }
      if (st->pauses == 0) {
        if (!st->open)
          if (auto o = st->open_locked(); !o) {
            lock.unlock();
            return fail(CommitError{o.error()});
          }
        Half& h = st->half[st->active];
        if (!h.sealed && h.end + size <= kFileCap) {
          // A background fill owns the bytes past `prepared`: a record that
          // needs them waits for it.
          if (h.prepared >= h.end + size || !st->preparing) break;
          st->cv.wait(lock);
          continue;
        }
        Half& other = st->half[1 - st->active];
        if (other.empty()) {
          h.sealed = true;
          st->active = 1 - st->active;
          (void)st->start_checkpoints(true);
          continue;
        }
        // Both files wait for a checkpoint: without its thread none comes.
        if (!st->start_checkpoints(true)) {
          lock.unlock();
          return fail(CommitError{"creation journal full: its checkpoint thread cannot start"});
        }
      }
      st->cv.wait(lock);
    }
    Half& h = st->half[st->active];
    if (h.prepared < h.end + size)
      if (auto p = st->prepare(h, h.end + size); !p) {
        lock.unlock();
        return fail(CommitError{p.error()});
      }
    const std::uint64_t seq = ++st->seq;
    c.slot_ = st;
    c.half_ = st->active;
    c.offset_ = h.end;
    c.open_ = true;
    h.end += size;
    ++h.inflight;
    st->prepare_ahead(st->active);
    if (Seam* seam = the_seam.load()) seam->appended(spool, seq, record);
    const bool full = h.end - kFirst >= kCheckpointAt;
    if (full || std::chrono::steady_clock::now() - st->last_checkpoint >= kCheckpointEvery || !st->checkpointing)
      (void)st->start_checkpoints(full);
    flushed = st->await_flush(lock, c.half_, c.offset_, h.epoch, seq, payload, index_line, index_error);
  }
  if (!flushed.empty()) {
    // What the failed flush left on disk is unknown: new records go to a
    // fresh file once the checkpoint has emptied the other one.
    {
      std::lock_guard lock(st->mu);
      st->half[c.half_].sealed = true;
      (void)st->start_checkpoints(true);
    }
    const bool gone = c.drop(!discard_files(spool, record));
    return std::unexpected(CommitError{"flush of the creation journal failed: " + flushed + may_return(gone)});
  }
  if (!index_error.empty()) {
    // Not kept after all: no replay may bring it back.
    const bool gone = c.drop(!discard_files(spool, record));
    return std::unexpected(CommitError{index_error + may_return(gone), true});
  }
  return c;
}

Pause::Pause(const std::string& spool) {
  (void)replay_spool_journals(spool);
  slot_ = state_for(spool);
  std::unique_lock lock(slot_->mu);
  ++slot_->pauses;
  const std::uint64_t failures = slot_->failures;
  if (!slot_->settled()) {
    if (!slot_->start_checkpoints(true)) (void)slot_->checkpoint_here(lock);
    slot_->cv.wait(lock, [&] { return slot_->settled() || slot_->failures != failures; });
  }
}

Pause::~Pause() {
  std::lock_guard lock(slot_->mu);
  --slot_->pauses;
  slot_->cv.notify_all();
}

Replay replay_spool_journals(const std::string& spool) {
  Replay out;
  int dir_fd = ::open(spool.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) return out;
  for (int slot = 0; slot < kSlots; ++slot) {
    int fd0 = ::open(journal_path(spool, slot, 0).c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (fd0 < 0) continue;
    // A live process holds its slot's first file locked.
    if (::flock(fd0, LOCK_EX | LOCK_NB) != 0) {
      ::close(fd0);
      continue;
    }
    int fd1 = ::open(journal_path(spool, slot, 1).c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd1 >= 0) {
      std::uint64_t epoch = 0;
      if (auto r = replay_slot(spool, dir_fd, fd0, fd1, out, epoch); !r)
        logger().error("spool repair: creation journal {} not replayed: {}", journal_path(spool, slot, 0), r.error());
      ::close(fd1);
    }
    ::close(fd0);
  }
  ::close(dir_fd);
  return out;
}

void set_seam(Seam* seam) { the_seam.store(seam); }

void tell_synced(const std::string& path) {
  if (Seam* seam = the_seam.load()) seam->synced(path);
}

}  // namespace quillory::handlers::journal
