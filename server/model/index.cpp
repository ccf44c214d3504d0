/*
 * Keeps the spool's index, a file with one JSON record per line, and a parsed copy of it in
 * memory. Writers take the index lock, repair a last line that lacks its line feed, append, and
 * cut the file back when a write falls short, so that the next append starts on a clean line.
 * Rewrites go through one atomic write of the whole text. Readers take a snapshot that is brought
 * up to date from the file's status on each call: unchanged files cost a stat, grown ones a parse
 * of the new bytes, others a full read.
 */
#include "server/model/index.hpp"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "lib/fs/fs.hpp"
#include "lib/log/log.hpp"
#include "lib/text/text.hpp"
#include "server/model/lines.hpp"
#include "server/model/ngrams.hpp"

namespace quillory::handlers {

namespace {

const qy::log::Logger& logger() {
  static const qy::log::Logger log{"quillory::handlers"};
  return log;
}

// Calls f(line, ended) for each line; returns the offset just past the
// last line feed.
template <typename F>
std::size_t split_lines(std::string_view text, F&& f) {
  // For "a\nb" the callback gets "a" as ended and "b" as not ended, and the result is 2, the
  // offset where "b" begins. The cached view resumes parsing from that offset.
  std::size_t consumed = 0;
  model::for_each_line(text, [&](std::string_view line, std::size_t next, bool ended) {
    f(line, ended);
    if (ended) consumed = next;
    return true;
  });
  return consumed;
}

std::optional<model::PasteIndex> parse_line(std::string_view line) {
  // The reader refuses invalid UTF-8 itself, so a bad byte costs only its
  // own line.
  if (line.empty()) return std::nullopt;
  auto r = model::read_paste_index(line);
  if (!r) return std::nullopt;
  return std::move(*r);
}

// Closes the descriptor on every way out of a function. Code that closes by hand to see the error
// sets fd to -1 first, or the number would be closed twice.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Whether the file's last byte is other than a line feed: a line cut by a
// crash mid-append, which the next record must not be glued to.
bool ends_mid_line(int fd) {
  struct stat st{};
  // An empty file has no line to end, so the next append starts without an extra line feed; a
  // failed fstat is answered the same way.
  if (::fstat(fd, &st) != 0 || st.st_size <= 0) return false;
  char last = 0;
  return ::pread(fd, &last, 1, st.st_size - 1) == 1 && last != '\n';
}

// False on an error or when the file ends early. After an early end, out holds just the bytes that
// were there.
bool pread_all(int fd, std::string& out, std::size_t len, off_t at) {
  out.resize(len);
  std::size_t got = 0;
  while (got < len) {
    ssize_t n = ::pread(fd, out.data() + got, len - got, at + static_cast<off_t>(got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  out.resize(got);
  return got == len;
}

std::expected<void, std::string> write_whole_index(const std::string& spool, std::string_view text) {
  qy::fs::AtomicOptions opts;
  opts.mode = 0666;
  return qy::fs::write_atomic(index_path(spool), text, opts);
}

std::string serialise(const std::vector<model::PasteIndex>& records) {
  std::string out;
  out.reserve(records.size() * 512);
  for (const auto& r : records) {
    model::write_paste_index(r, out);
    out += '\n';
  }
  return out;
}

}  // namespace

std::mutex& index_lock() {
  static std::mutex m;
  return m;
}

// Two levels of exclusion: the mutex orders the threads of this process, the flock on the lock
// file orders processes. The mutex is not recursive, so code that holds this lock must call the
// _held forms; the plain ones would wait for themselves.
IndexWriteLock::IndexWriteLock(const std::string& spool) : mutex_(index_lock()) {
  std::string path = spool + "/.index.lock";
  // c_str() would end at the NUL, and open would create a file under a shortened name.
  if (path.find('\0') != std::string::npos) return;
  fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd_ < 0) return;
  while (::flock(fd_, LOCK_EX) != 0) {
    if (errno != EINTR) {
      ::close(fd_);
      fd_ = -1;
      return;
    }
  }
}

IndexWriteLock::~IndexWriteLock() {
  if (fd_ >= 0) ::close(fd_);  // closing releases the flock
}

std::expected<void, std::string> append_index_lines(const std::string& spool, std::string_view lines) {
  if (spool.find('\0') != std::string::npos) return std::unexpected(std::string("path holds a NUL byte"));
  IndexWriteLock lock(spool);
  return append_index_lines_held(lock, spool, lines);
}

// The lock parameter is not read; it makes the caller show that it holds one. The end of the file
// must not move between the fstat and a possible truncate, since the cut is reckoned from the size
// seen here.
std::expected<void, std::string> append_index_lines_held(const IndexWriteLock&, const std::string& spool,
                                                         std::string_view lines) {
  std::string path = index_path(spool);
  if (path.find('\0') != std::string::npos) return std::unexpected(std::string("path holds a NUL byte"));
  Fd f{::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666)};
  if (f.fd < 0) return std::unexpected(qy::text::os_error_text(errno));
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) return std::unexpected(qy::text::os_error_text(errno));
  std::string buf;
  // The extra line feed closes the cut line, so it spoils at most itself and not the first new
  // record.
  if (ends_mid_line(f.fd)) buf += '\n';
  buf.append(lines);
  std::size_t done = 0;
  while (done < buf.size()) {
    ssize_t n = ::write(f.fd, buf.data() + done, buf.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int e = n < 0 ? errno : EIO;
      // The part of a line written goes again (the lock keeps other writers out).
      const std::size_t lf = std::string_view(buf).substr(0, done).rfind('\n');
      // With "aaa\nbbb\n" to write and 6 bytes done, the last line feed is at 3, so 4 bytes stay
      // and "bb" is cut off. Lines already whole stay in the file although the call reports an
      // error.
      const std::size_t keep = lf == std::string_view::npos ? 0 : lf + 1;
      if (keep < done && ::ftruncate(f.fd, st.st_size + static_cast<off_t>(keep)) != 0)
        logger().error("[index] cannot cut the short append of {} back: {}", path, qy::text::os_error_text(errno));
      return std::unexpected(qy::text::os_error_text(e));
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(f.fd) != 0) return std::unexpected(qy::text::os_error_text(errno));
  // Closed by hand because close can report a write error that the destructor would drop.
  int fd = f.fd;
  f.fd = -1;
  if (::close(fd) != 0) return std::unexpected(qy::text::os_error_text(errno));
  return {};
}

std::string index_path(std::string_view spool) {
  std::string p(spool);
  p += "/index.jsonl";
  return p;
}

// Lines that do not parse are left out without notice. A last line without a line feed still
// counts if it parses.
std::vector<model::PasteIndex> parse_index_text(std::string_view text) {
  std::vector<model::PasteIndex> out;
  split_lines(text, [&](std::string_view line, bool) {
    if (auto r = parse_line(line)) out.push_back(std::move(*r));
  });
  return out;
}

std::vector<model::PasteIndex> read_index_entries(const std::string& spool) {
  auto text = qy::fs::read_file(index_path(spool));
  if (!text) return {};
  return parse_index_text(*text);
}

// The same reading, with a count of the lines that hold text but do not parse. Blank lines are not
// counted, and a file that cannot be read gives no records and a count of 0.
std::vector<model::PasteIndex> read_index_entries(const std::string& spool, std::size_t& unreadable) {
  unreadable = 0;
  auto text = qy::fs::read_file(index_path(spool));
  if (!text) return {};
  std::vector<model::PasteIndex> out;
  split_lines(*text, [&](std::string_view line, bool) {
    if (auto r = parse_line(line)) out.push_back(std::move(*r));
    else if (!qy::text::trim(line).empty()) ++unreadable;
  });
  return out;
}

std::expected<std::size_t, std::string> append_index_texts(const std::string& spool,
                                                          std::span<const std::string_view> lines) {
  if (lines.empty()) return 0;
  IndexWriteLock lock(spool);
  return append_index_texts_held(lock, spool, lines);
}

// The result is how many of the lines are whole in the file, counted from the first, so a short
// write is a smaller number and not an error. A caller must compare it with what it passed.
// Nothing is flushed to disk here, unlike in append_index_line_durably.
std::expected<std::size_t, std::string> append_index_texts_held(const IndexWriteLock&, const std::string& spool,
                                                               std::span<const std::string_view> lines) {
  std::string path = index_path(spool);
  auto fail = [&](std::string why) -> std::expected<std::size_t, std::string> {
    logger().error("[index] failed to append {}: {}", path, why);
    return std::unexpected(std::move(why));
  };
  if (path.find('\0') != std::string::npos) return fail("path holds a NUL byte");
  if (lines.empty()) return 0;
  // Non-blocking, regular files only: a FIFO at the path must not hold us.
  Fd f{::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC, 0666)};
  if (f.fd < 0) return fail(qy::text::os_error_text(errno));
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) return fail(qy::text::os_error_text(errno));
  if (!S_ISREG(st.st_mode)) return fail("not a regular file");
  std::string buf;
  // A cut last line (a crash mid-append) must not swallow these records.
  char last = 0;
  // The descriptor is open for reading as well as appending just for this look at the last byte.
  if (st.st_size > 0 && ::pread(f.fd, &last, 1, st.st_size - 1) == 1 && last != '\n') buf += '\n';
  const std::size_t lead = buf.size();
  // Each line ends in a line feed, added where the caller left it out.
  auto ended = [](std::string_view l) { return !l.empty() && l.back() == '\n'; };
  for (auto l : lines) {
    buf.append(l);
    if (!ended(l)) buf += '\n';
  }
  std::size_t done = 0;
  int error = 0;
  while (done < buf.size()) {
    ssize_t n = ::write(f.fd, buf.data() + done, buf.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error = n < 0 ? errno : EIO;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  // Not one byte went out, so there is nothing to cut back and the plain error can be returned.
  if (done == 0 && error != 0) return fail(qy::text::os_error_text(error));
  // A short write (a full disk, a file-size limit) keeps the lines it holds
  // whole; the bytes of the line it cut go, so no later reader or append
  // meets them. The file ended at st_size when the write began: the lock
  // keeps every other writer out.
  std::size_t whole = 0, end = lead, keep = std::min(done, lead);
  // Take lines "ab\n" and "cde" with no lead and 5 bytes done. The first ends at 3 and is whole;
  // the second would end at 7, so the loop stops with whole 1 and keep 3, and two bytes are cut.
  // If just the leading line feed was written, keep is 1 and it stays, as it repairs the older
  // line.
  for (auto l : lines) {
    end += l.size() + (ended(l) ? 0 : 1);
    if (end > done) break;
    ++whole;
    keep = end;
  }
  if (keep < done && ::ftruncate(f.fd, st.st_size + static_cast<off_t>(keep)) != 0)
    logger().error("[index] cannot cut the short append of {} back: {}", path, qy::text::os_error_text(errno));
  int fd = f.fd;
  f.fd = -1;
  if (::close(fd) != 0) return fail(qy::text::os_error_text(errno));
  if (whole < lines.size())
    logger().error("[index] failed to append {}: short write ({} of {} bytes{}{})", path, done, buf.size(),
                   error ? ": " : "", error ? qy::text::os_error_text(error) : "");
  return whole;
}

// Returns success only after the line's data is flushed, and for a new file the directory too. It
// holds the index lock throughout, so it must not be called by code that already has it.
std::expected<void, std::string> append_index_line_durably(const std::string& spool, std::string_view line) {
  std::string path = index_path(spool);
  if (path.find('\0') != std::string::npos) return std::unexpected(std::string("path holds a NUL byte"));
  IndexWriteLock lock(spool);
  bool created = false;
  // Tried first without O_CREAT so that the code knows whether it made the file itself. O_EXCL in
  // the second open makes sure of that, and a new file needs the directory flushed below.
  Fd f{::open(path.c_str(), O_RDWR | O_APPEND | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC)};
  if (f.fd < 0 && errno == ENOENT) {
    f.fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_EXCL | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC, 0666);
    created = f.fd >= 0;
  }
  if (f.fd < 0) return std::unexpected(qy::text::os_error_text(errno));
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) return std::unexpected(qy::text::os_error_text(errno));
  if (!S_ISREG(st.st_mode)) return std::unexpected(std::string("not a regular file"));
  std::string buf;
  if (ends_mid_line(f.fd)) buf += '\n';
  buf.append(line);
  if (!buf.ends_with('\n')) buf += '\n';
  // Whatever goes wrong, the file is cut back to where it ended: the lock
  // keeps every other writer out, so nothing appended since is lost.
  auto undo = [&](std::string why) -> std::expected<void, std::string> {
    if (::ftruncate(f.fd, st.st_size) != 0 || ::fdatasync(f.fd) != 0)
      logger().error("[index] cannot take a line back from {}: {}", path, qy::text::os_error_text(errno));
    logger().error("[index] failed to append {}: {}", path, why);
    return std::unexpected(std::move(why));
  };
  std::size_t done = 0;
  while (done < buf.size()) {
    ssize_t n = ::write(f.fd, buf.data() + done, buf.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return undo(qy::text::os_error_text(n < 0 ? errno : EIO));
    done += static_cast<std::size_t>(n);
  }
  if (::fdatasync(f.fd) != 0) return undo(qy::text::os_error_text(errno));
  if (created) {
    // Flushing a file does not put its name on disk; without this a crash could lose a newly
    // created index together with the line just reported as stored.
    if (auto d = qy::fs::sync_dir(spool); !d) return undo(d.error());
    journal::tell_synced(spool);
  }
  // Told only after the flush has succeeded, as are the other tell_synced calls here.
  journal::tell_synced(path);
  return {};
}

// Flushes the spool directory before the index line is written, so that names created there
// earlier are on disk before a line refers to them. A record whose id is already in the index is
// not appended a second time.
std::expected<void, std::string> index_durable_file(const std::string& spool, const model::PasteIndex& record) {
  if (auto d = qy::fs::sync_dir(spool); !d) return std::unexpected(d.error());
  journal::tell_synced(spool);
  if (auto snap = shared_index(spool); snap->find(record.id)) {
    // Its line is there already (an equal post): flushed as it may not be yet.
    const std::string path = index_path(spool);
    if (auto f = qy::fs::sync_file(path); !f) return std::unexpected(f.error());
    journal::tell_synced(path);
    return {};
  }
  std::string line;
  model::write_paste_index(record, line);
  line += '\n';
  return append_index_line_durably(spool, line);
}

// Takes back a line just appended, given as its exact bytes with the line feed. It works by
// comparing the end of the file with the line, so it refuses once another writer has added
// something after it.
std::expected<void, std::string> remove_last_index_text(const std::string& spool, std::string_view line) {
  std::string path = index_path(spool);
  if (path.find('\0') != std::string::npos || line.empty()) return std::unexpected(std::string("nothing to remove"));
  IndexWriteLock lock(spool);
  Fd f{::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW)};
  if (f.fd < 0) return std::unexpected(qy::text::os_error_text(errno));
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) return std::unexpected(qy::text::os_error_text(errno));
  if (!S_ISREG(st.st_mode)) return std::unexpected(std::string("not a regular file"));
  const off_t at = st.st_size - static_cast<off_t>(line.size());
  std::string tail;
  // A file of 100 bytes and a line of 20 compare bytes 80 to 99. The test for a negative offset
  // comes first, so a file shorter than the line is never read.
  if (at < 0 || !pread_all(f.fd, tail, line.size(), at) || tail != line) {
    logger().error("[index] cannot take a line back from {}: it is no longer the last", path);
    return std::unexpected(std::string("the line is no longer the last"));
  }
  if (::ftruncate(f.fd, at) != 0 || ::fdatasync(f.fd) != 0) {
    logger().error("[index] cannot take a line back from {}: {}", path, qy::text::os_error_text(errno));
    return std::unexpected(qy::text::os_error_text(errno));
  }
  return {};
}

std::expected<void, std::string> append_index_text(const std::string& spool, std::string_view text) {
  // The whole text counts as one line here, even if it holds several, so any count but 1 means
  // that it was not written in full.
  auto n = append_index_texts(spool, std::span<const std::string_view>(&text, 1));
  if (!n) return std::unexpected(n.error());
  if (*n != 1) return std::unexpected(std::string("short write"));
  return {};
}

std::expected<void, std::string> append_index_record(const std::string& spool,
                                                     const model::PasteIndex& record) {
  std::string line;
  model::write_paste_index(record, line);
  line += '\n';
  return append_index_text(spool, line);
}

std::expected<void, std::string> write_index_entry(const std::string& spool, const std::string& id, const std::string& title,
                       std::optional<std::string> description, std::vector<std::string> keywords,
                       const std::string& cid, const std::string& witness,
                       const std::string& filename, std::uint64_t size,
                       std::optional<std::string> ipfs_cid, std::optional<std::string> reply_to,
                       std::optional<std::string> root, std::string author) {
  // Built here because keywords is moved into the record below and would be empty afterwards.
  // Title "Red fox" with keywords "a" and "b" gives "Red fox a b".
  const std::string source = title + " " + qy::text::join(keywords, " ");
  model::PasteIndex r;
  r.id = id;
  r.title = title;
  r.author = std::move(author);
  r.description = std::move(description);
  r.keywords = std::move(keywords);
  r.cid = cid;
  r.witness = witness;
  r.timestamp = qy::text::utc_stamp_now();
  r.filename = filename;
  r.ngrams = tagging::extract_ngrams(source, 3, 10);
  r.ipfs_cid = std::move(ipfs_cid);
  r.reply_to = std::move(reply_to);
  r.size = size;
  r.uucp_path = spool + "/" + filename;
  r.root = std::move(root);
  auto w = index_durable_file(spool, r);
  if (!w) logger().error("[index] failed to append {}: {}", index_path(spool), w.error());
  return w;
}

// The given records become the whole index: lines appended since the caller read it are lost. To
// change what is there, use update_index, which reads under the lock.
std::expected<void, std::string> replace_index(const std::string& spool,
                                               const std::vector<model::PasteIndex>& records) {
  std::string text = serialise(records);
  IndexRewriteLock lock(spool);
  return write_whole_index(spool, text);
}

std::expected<void, std::string> update_index(
    const std::string& spool,
    const std::function<std::expected<void, std::string>(std::vector<model::PasteIndex>&)>& edit) {
  // Taken before the read and held until the write, so no append made under the index lock falls
  // between them and gets lost.
  IndexRewriteLock lock(spool);
  auto records = read_index_entries(spool);
  // An error from edit leaves the file as it was. On success the text is built from the parsed
  // records, so lines that did not parse are not carried over.
  if (auto e = edit(records); !e) return e;
  return write_whole_index(spool, serialise(records));
}

// ---- cached view ----------------------------------------------------------

IndexSnapshot::Segment::Segment(std::vector<model::PasteIndex> r) : records(std::move(r)) {
  by_id.reserve(records.size());
  for (std::uint32_t i = 0; i < records.size(); ++i) {
    // try_emplace keeps the first position when an id or a CID repeats, so the earlier record wins
    // within a segment.
    by_id.try_emplace(records[i].id, i);
    if (records[i].ipfs_cid) by_ipfs.try_emplace(*records[i].ipfs_cid, i);
  }
}

// Segments are walked oldest first and the unfinished last line comes at the end, so the earliest
// record with the id wins. The pointer leads into the snapshot, which the caller must keep alive
// while using it.
const model::PasteIndex* IndexSnapshot::find(std::string_view id) const {
  for (const auto& seg : segments_)
    if (auto it = seg->by_id.find(id); it != seg->by_id.end()) return &seg->records[it->second];
  if (tail_ && tail_->id == id) return tail_.get();
  return nullptr;
}

const model::PasteIndex* IndexSnapshot::find_ipfs(std::string_view cid) const {
  for (const auto& seg : segments_)
    if (auto it = seg->by_ipfs.find(cid); it != seg->by_ipfs.end()) return &seg->records[it->second];
  // A record without an ipfs_cid compares unequal to every cid, even to an empty one.
  if (tail_ && tail_->ipfs_cid == cid) return tail_.get();
  return nullptr;
}

std::vector<model::PasteIndex> IndexSnapshot::entries() const {
  std::vector<model::PasteIndex> out;
  out.reserve(count_);
  for_each([&](const model::PasteIndex& r) { out.push_back(r); });
  return out;
}

// Builds the snapshots and keeps the newest one for each index path. A snapshot is filled in
// before it is handed out and not touched afterwards; an update makes a new one that shares the
// old segments, so readers go on with theirs undisturbed.
struct IndexCacheAccess {
  static constexpr std::size_t segment_target = 4096;
  static constexpr std::size_t check_len = 64;

  struct Entry {
    // Guards all the fields below and is held while the file is read, so callers that arrive
    // during a parse wait for it and use its result.
    std::mutex mu;
    std::shared_ptr<const IndexSnapshot> snap = std::make_shared<IndexSnapshot>();
    bool have = false;
    dev_t dev = 0;
    ino_t ino = 0;
    // The size seen, including an unfinished last line, while consumed stops after the last line
    // feed. For "a\nb" they are 3 and 2.
    off_t size = 0;
    timespec mtime{};
    off_t consumed = 0;    // bytes up to and including the last line feed
    std::string head;      // first bytes of the file, to notice in-place rewrites
    std::string before;    // bytes just before `consumed`
  };

  // The map's lock is held just for the lookup, so a long parse of one index does not hold up
  // another. Entries are not removed, which keeps the returned reference good after the lock is
  // gone.
  static Entry& entry_for(const std::string& path) {
    static std::mutex mu;
    static std::map<std::string, std::unique_ptr<Entry>> entries;
    std::lock_guard lock(mu);
    auto& e = entries[path];
    if (!e) e = std::make_unique<Entry>();
    return *e;
  }

  // Appended records go into small segments (copying at most a few records
  // per append); once there are many small ones they are merged into full
  // segments, so both the copy per append and the segment count stay small.
  static constexpr std::size_t small_segment = 64;
  static constexpr std::size_t max_segments = 256;

  static void add_records(IndexSnapshot& s, std::vector<model::PasteIndex>&& fresh) {
    if (fresh.empty()) return;
    s.count_ += fresh.size();
    // A last segment of 60 records takes 4 more, making 64; with 5 more it would be 65, so they
    // get a segment of their own.
    if (!s.segments_.empty() && s.segments_.back()->records.size() + fresh.size() <= small_segment) {
      std::vector<model::PasteIndex> merged;
      merged.reserve(s.segments_.back()->records.size() + fresh.size());
      // Copied and not extended in place, because older snapshots may share this segment.
      merged = s.segments_.back()->records;
      for (auto& r : fresh) merged.push_back(std::move(r));
      s.segments_.back() = std::make_shared<const IndexSnapshot::Segment>(std::move(merged));
    } else {
      s.segments_.push_back(std::make_shared<const IndexSnapshot::Segment>(std::move(fresh)));
    }
    if (s.segments_.size() > max_segments) compact(s);
  }

  // Joins neighbouring segments into ones of at least 4096 records, keeping the order of the
  // records. With 257 segments of 64 records, each run of 64 segments makes 4096, which leaves
  // four large segments and one of 64.
  static void compact(IndexSnapshot& s) {
    std::vector<std::shared_ptr<const IndexSnapshot::Segment>> out;
    std::vector<model::PasteIndex> run;
    for (auto& seg : s.segments_) {
      // A large segment is reused as it is only when no smaller ones wait in run; otherwise it
      // would overtake them and change which duplicate is found first.
      if (seg->records.size() >= segment_target && run.empty()) {
        out.push_back(seg);
        continue;
      }
      run.insert(run.end(), seg->records.begin(), seg->records.end());
      if (run.size() >= segment_target) {
        out.push_back(std::make_shared<const IndexSnapshot::Segment>(std::move(run)));
        // A moved-from vector is only sure to be valid, not empty; clear() makes it ready for the
        // next run.
        run.clear();
      }
    }
    if (!run.empty()) out.push_back(std::make_shared<const IndexSnapshot::Segment>(std::move(run)));
    s.segments_ = std::move(out);
  }

  // Parses text (starting at a line boundary) into a new snapshot built on
  // base; returns bytes consumed up to the last line feed.
  static std::size_t parse_into(IndexSnapshot& s, std::string_view text) {
    std::vector<model::PasteIndex> fresh;
    std::optional<model::PasteIndex> tail;
    std::size_t consumed = split_lines(text, [&](std::string_view line, bool ended) {
      auto r = parse_line(line);
      if (!r) return;
      if (ended) {
        fresh.push_back(std::move(*r));
        if (fresh.size() >= segment_target) {
          add_records(s, std::move(fresh));
          fresh.clear();
        }
      } else {
        // A line without its line feed may still be in the making, so it is kept apart from the
        // segments. It is not counted as consumed, and the next update parses it again from its
        // start.
        tail = std::move(*r);
      }
    });
    add_records(s, std::move(fresh));
    if (tail) {
      s.tail_ = std::make_shared<const model::PasteIndex>(std::move(*tail));
      ++s.count_;
    }
    return consumed;
  }

  // Picks the cheapest way to a current snapshot: the old one if the status is the same, a parse
  // of the new bytes if the file has only grown, a full read otherwise. If the file cannot be
  // opened or is not a regular one, the result is an empty snapshot and the next call starts
  // afresh.
  static std::shared_ptr<const IndexSnapshot> get(const std::string& spool) {
    std::string path = index_path(spool);
    Entry& e = entry_for(path);
    std::lock_guard lock(e.mu);
    // O_NONBLOCK keeps a FIFO at the path from blocking the open while the entry's lock is held.
    Fd f{::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)};
    struct stat st{};
    if (f.fd < 0 || ::fstat(f.fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      e.have = false;
      e.snap = std::make_shared<IndexSnapshot>();
      return e.snap;
    }
    bool same_file = e.have && st.st_dev == e.dev && st.st_ino == e.ino;
    if (same_file && st.st_size == e.size && st.st_mtim.tv_sec == e.mtime.tv_sec &&
        st.st_mtim.tv_nsec == e.mtime.tv_nsec)
      return e.snap;

    // Growth alone does not prove an append. A file that shrank, or kept its size with a new time,
    // was changed in some other way and is read in full.
    bool tail_only = same_file && st.st_size > e.size;
    if (tail_only) {
      // The bytes already parsed must still be there, unchanged.
      std::string head, before;
      // With 1000 bytes consumed and 64 kept, the comparison covers bytes 936 to 999, just before
      // the point where parsing resumes.
      off_t bstart = e.consumed - static_cast<off_t>(e.before.size());
      tail_only = pread_all(f.fd, head, e.head.size(), 0) && head == e.head &&
                  pread_all(f.fd, before, e.before.size(), bstart) && before == e.before;
    }
    if (tail_only) {
      std::string tail;
      std::size_t len = static_cast<std::size_t>(st.st_size - e.consumed);
      if (!pread_all(f.fd, tail, len, e.consumed)) return full(e, f.fd, st);
      auto next = std::make_shared<IndexSnapshot>();
      // The lineage is carried on because the finished records stay in the same order with new
      // ones after them. A full read gives a new number, as nothing ties its positions to the
      // older ones.
      next->lineage_ = e.snap->lineage_;
      next->segments_ = e.snap->segments_;
      // The unfinished line is about to be parsed again. With 10 finished records and a tail the
      // count is 11; it starts at 10 here and becomes 11 when the line is read once more.
      next->count_ = e.snap->count_ - (e.snap->tail_ ? 1 : 0);
      std::size_t used = parse_into(*next, tail);
      e.consumed += static_cast<off_t>(used);
      std::size_t keep = std::min<std::size_t>(check_len, static_cast<std::size_t>(e.consumed));
      // If 200 new bytes were consumed, their last 64 are at hand in tail. If only 20 were, the 64
      // bytes before the new offset reach back into older text and are read from the file.
      if (used >= keep) {
        e.before = tail.substr(used - keep, keep);
      } else {
        pread_all(f.fd, e.before, keep, e.consumed - static_cast<off_t>(keep));
      }
      // A file first seen with fewer than 64 bytes has a short head; it is taken again as the file
      // grows, which makes the check stronger.
      if (e.head.size() < check_len) pread_all(f.fd, e.head, std::min<std::size_t>(check_len, static_cast<std::size_t>(st.st_size)), 0);
      // Matches what was parsed, since the tail was read up to st_size and no further.
      remember(e, st);
      e.snap = std::move(next);
      return e.snap;
    }
    return full(e, f.fd, st);
  }

  static void remember(Entry& e, const struct stat& st) {
    e.have = true;
    e.dev = st.st_dev;
    e.ino = st.st_ino;
    e.size = st.st_size;
    e.mtime = st.st_mtim;
  }

  static std::shared_ptr<const IndexSnapshot> full(Entry& e, int fd, const struct stat& st) {
    // Read to the end as it is now, which may differ from st when a writer
    // is busy; the size remembered is what was read.
    std::string text;
    text.reserve(static_cast<std::size_t>(st.st_size));
    char buf[1 << 16];
    off_t at = 0;
    for (;;) {
      ssize_t n = ::pread(fd, buf, sizeof buf, at);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      text.append(buf, static_cast<std::size_t>(n));
      at += n;
    }
    auto next = std::make_shared<IndexSnapshot>();
    static std::atomic<std::uint64_t> lineages{0};
    next->lineage_ = ++lineages;
    std::size_t used = parse_into(*next, text);
    e.consumed = static_cast<off_t>(used);
    std::size_t keep = std::min(check_len, used);
    e.before = text.substr(used - keep, keep);
    e.head = text.substr(0, std::min(check_len, text.size()));
    struct stat now = st;
    now.st_size = static_cast<off_t>(text.size());
    remember(e, now);
    // The time in st belongs to another size. With it cleared, the next call does not take the
    // file for unchanged, even if the size is then the same.
    if (now.st_size != st.st_size) e.mtime = {};  // force a fresh look next time
    e.snap = std::move(next);
    return e.snap;
  }
};

// The snapshot returned stays as it is while the index changes; call again to see newer records.
std::shared_ptr<const IndexSnapshot> shared_index(const std::string& spool) {
  return IndexCacheAccess::get(spool);
}

}  // namespace quillory::handlers
