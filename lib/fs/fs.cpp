/*
 * File operations with defined results when things fail midway: replacing or creating files whole,
 * bounded reads, opening outside names without leaving a base directory, locks, a shared rotating
 * log and temporary directories. write_atomic and create_exclusive_whole fill a file that is not
 * yet at its final name, then rename or link it there. The names tmp_name_for makes must stay in
 * the form is_temporary_name accepts, since the two cleanup functions delete by it. Outside names
 * pass contained_relative before the kernel's walk or a realpath check. Errors of system calls
 * become text through os_err, which has to run while errno is still intact.
 */
#include "lib/fs/fs.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <utility>
#include <cstdlib>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <linux/openat2.h>
#include <sys/file.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/core.h>

#include "lib/fs/nofollow.hpp"
#include "lib/text/text.hpp"

namespace qy::fs {

// Returns 0 or an errno. On failure part of the bytes may already be in the file, so undoing that
// is up to the caller.
int write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // A write that takes nothing and reports no error would otherwise loop forever.
    if (n == 0) return EIO;
    // After a short write the view holds only the rest: 4096 taken of 10000 leaves 5904 for the
    // next round.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

// Returns a descriptor the caller must close, or -1 with errno set. The file has no name, so its
// space is freed when the last descriptor closes.
int open_unnamed_temp(const Path& dir) {
  const Path at = dir.empty() ? Path(".") : dir;
  if (int fd = ::open(at.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600); fd >= 0) return fd;
  // These errors are how kernels and file systems say they lack O_TMPFILE. Others, such as a
  // missing permission, are returned at once.
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return -1;
  std::string name = (at / ".unnamed.XXXXXX").string();
  // mkostemp overwrites the X's in place, hence the writable string.
  int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return -1;
  ::unlink(name.c_str());
  return fd;
}

namespace {

// The default argument reads errno at the place of the call, before the caller's destructors can
// change it.
std::unexpected<std::string> os_err(int e = errno) {
  return std::unexpected(qy::text::os_error_text(e));
}

// Sole owner of a descriptor. Closing early is allowed, because close does nothing the second time
// and the destructor goes through it too.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { close(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Returns the errno of a failed close, or 0.
  int close() {
    if (fd_ < 0) return 0;
    int r = ::close(fd_);
    // Cleared even if close failed: Linux has released the number by then, and closing it again
    // could hit a file another thread has just opened.
    fd_ = -1;
    return r == 0 ? 0 : errno;
  }

 private:
  int fd_;
};

// Only needs to hand out distinct numbers, so relaxed ordering is enough.
std::atomic<std::uint64_t> tmp_counter{0};

std::string tmp_name_for(const std::string& base_name, unsigned attempt) {
  // pid + per-process counter make the name unique among live writers; the
  // random part guards against names left behind by an earlier process.
  static const std::uint64_t salt = [] {
    std::uint64_t s = 0;
    // Without kernel randomness the clock still makes names differ between runs.
    if (getentropy(&s, sizeof s) != 0) s = static_cast<std::uint64_t>(::time(nullptr));
    return s;
  }();
  std::uint64_t n = tmp_counter.fetch_add(1, std::memory_order_relaxed);
  // Keep the temporary name within NAME_MAX for long target names.
  std::string_view stem = std::string_view(base_name).substr(0, 160);
  // For "a.txt" in process 42 the first name is ".a.txt.tmp.42.0." followed by the salt in hex.
  // is_temporary_name and remove_temporaries_of_ended parse this form, so they must change along
  // with it.
  return fmt::format(".{}.tmp.{}.{}.{:x}", stem, static_cast<long>(::getpid()), n,
                     (salt ^ (n * 0x9E3779B97F4A7C15ULL)) + attempt);
}

// Compares whole components, so "/srv/data2" is not inside "/srv/data". A path counts as inside
// itself.
bool is_within(const Path& inner, const Path& outer) {
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (o->empty()) continue;  // trailing slash
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

}  // namespace

// Readers see either the old content or the new. The target gets a new inode with opts.mode under
// the umask, and a symlink at the target is replaced, not followed.
Result<void> write_atomic(const Path& target, std::string_view bytes, AtomicOptions opts) {
  Path dir = target.parent_path();
  std::string name = target.filename().string();
  // The first case covers paths ending in a slash, whose file name is empty.
  if (name.empty() || name == "." || name == "..") return std::unexpected("not a file path");

  Path tmp;
  int fd = -1;
  for (unsigned attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    // The temporary sits in the target's own directory because rename cannot cross file systems.
    // O_EXCL refuses a name already in use, and each attempt draws a new one.
    tmp = dir / tmp_name_for(name, attempt);
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, opts.mode);
    if (fd < 0 && errno != EEXIST) return os_err();
  }
  if (fd < 0) return os_err(EEXIST);
  Fd file(fd);

  // Takes the error as a value, since the close and the unlink here may overwrite errno.
  auto fail = [&](int e) -> Result<void> {
    file.close();
    ::unlink(tmp.c_str());
    return os_err(e);
  };
  if (int e = write_all(file.get(), bytes)) return fail(e);
  // Must come before the rename; otherwise a crash could leave the target's name on data that
  // never reached the disk.
  if (opts.durable && ::fsync(file.get()) != 0) return fail(errno);
  // Some network file systems report a failed write only at close, so the old file is not replaced
  // until this has succeeded.
  if (int e = file.close()) return fail(e);
  if (::rename(tmp.c_str(), target.c_str()) != 0) return fail(errno);
  if (opts.durable) {
    // The rename is a change to the directory, and syncing the directory is what makes it survive
    // a power loss.
    int dfd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
      ::fsync(dfd);  // best effort: the rename already happened
      ::close(dfd);
    }
  }
  return {};
}

// Writes in place, so others can see the file while it is still being filled. Use
// create_exclusive_whole where that matters.
Result<CreateOutcome> create_exclusive(const Path& path, std::string_view bytes, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) {
    // A taken name is an ordinary outcome, not an error.
    if (errno == EEXIST) return CreateOutcome::already_exists;
    return os_err();
  }
  Fd file(fd);
  int e = write_all(file.get(), bytes);
  if (e == 0) e = file.close();
  // O_EXCL guarantees that the file was made by this call, so removing it cannot delete someone
  // else's.
  if (e != 0) {
    file.close();
    ::unlink(path.c_str());
    return os_err(e);
  }
  return CreateOutcome::created;
}

Result<CreateOutcome> create_exclusive_whole(const Path& path, std::string_view bytes, mode_t mode,
                                             bool sync_data) {
  // The span points at the parameter itself, which is fine because the work is done before this
  // returns.
  return create_exclusive_whole(path, std::span<const std::string_view>(&bytes, 1), mode, sync_data);
}

Result<CreateOutcome> create_exclusive_whole(const Path& path, std::span<const std::string_view> pieces,
                                             mode_t mode, bool sync_data) {
  return create_exclusive_whole(
      path,
      [pieces](int fd) {
        for (std::string_view piece : pieces)
          if (int e = write_all(fd, piece)) return e;
        return 0;
      },
      mode, sync_data);
}

// fill gets a write-only descriptor and returns 0 or an errno. It may run twice: if the unnamed
// file cannot be linked, it is called again for a named temporary, so it must be able to produce
// the same content anew.
Result<CreateOutcome> create_exclusive_whole(const Path& path, const std::function<int(int fd)>& fill, mode_t mode,
                                             bool sync_data) {
  Path dir = path.parent_path();
  std::string name = path.filename().string();
  if (name.empty() || name == "." || name == "..") return std::unexpected("not a file path");
  // An unnamed file linked into place changes the directory once, where a
  // named temporary changes it three times (create, link, unlink), each
  // under the directory's lock that every writer of the spool waits on.
  if (int fd = ::open(dir.empty() ? "." : dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, mode); fd >= 0) {
    Fd file(fd);
    // No cleanup is needed on the early returns here: a file without a name vanishes when closed.
    if (int e = fill(file.get())) return os_err(e);
    // Covers the file's data only. A caller who needs the new name to survive a crash as well
    // calls sync_dir on the directory.
    if (sync_data && ::fdatasync(file.get()) != 0) return os_err();
    const std::string self = fmt::format("/proc/self/fd/{}", file.get());
    // The /proc entry is a link to the open file, and AT_SYMLINK_FOLLOW makes linkat name that
    // file instead of the link. An existing path is not replaced.
    if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0) {
      if (int e = file.close()) return os_err(e);
      return CreateOutcome::created;
    }
    if (errno == EEXIST) return CreateOutcome::already_exists;
    // No /proc to name the file by: the named temporary below.
    if (errno != ENOENT && errno != EPERM && errno != EACCES) return os_err();
  }

  Path tmp;
  int fd = -1;
  for (unsigned attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    tmp = dir / tmp_name_for(name, attempt);
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0 && errno != EEXIST) return os_err();
  }
  if (fd < 0) return os_err(EEXIST);
  Fd file(fd);
  auto fail = [&](int e) -> Result<CreateOutcome> {
    file.close();
    ::unlink(tmp.c_str());
    return os_err(e);
  };
  if (int e = fill(file.get())) return fail(e);
  if (sync_data && ::fdatasync(file.get()) != 0) return fail(errno);
  if (int e = file.close()) return fail(e);
  // link fails with EEXIST where a plain rename would replace the file. On success the file has
  // two names until the unlink below drops the temporary one.
  int linked = ::link(tmp.c_str(), path.c_str());
  int e = linked == 0 ? 0 : errno;
  if (e == EPERM || e == ENOTSUP || e == EOPNOTSUPP || e == ENOSYS) {
    // Filesystems without hard links: a rename that refuses to replace.
    e = ::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0 ? 0 : errno;
    // The rename has used up the temporary name, so there is nothing left to unlink.
    if (e == 0) return CreateOutcome::created;
  }
  ::unlink(tmp.c_str());
  if (e == EEXIST) return CreateOutcome::already_exists;
  if (e != 0) return os_err(e);
  return CreateOutcome::created;
}

std::optional<std::string> pread_whole(int fd, std::uint64_t size) { return pread_at(fd, 0, size); }

// All or nothing: an error and a file that ends before offset + size both give nullopt. pread
// leaves the descriptor's own position alone, so threads can share fd.
std::optional<std::string> pread_at(int fd, std::uint64_t offset, std::uint64_t size) {
  std::string bytes(size, '\0');
  std::uint64_t off = 0;
  while (off < size) {
    ssize_t n = ::pread(fd, bytes.data() + off, size - off, static_cast<off_t>(offset + off));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    off += static_cast<std::uint64_t>(n);
  }
  return bytes;
}

bool is_temporary_name(std::string_view name) {
  // ".{stem}.tmp.{pid}.{counter}.{hex}"
  if (!name.starts_with('.')) return false;
  // Searches from the end because the target's own name may contain ".tmp." as well. A match at 0
  // means an empty stem and is refused.
  auto at = name.rfind(".tmp.");
  if (at == std::string_view::npos || at == 0) return false;
  std::string_view rest = name.substr(at + 5);
  int parts = 0;
  std::size_t i = 0;
  // The bound includes the end so that a trailing dot yields an empty part and is refused.
  while (i <= rest.size()) {
    std::size_t dot = rest.find('.', i);
    std::string_view part = rest.substr(i, dot == std::string_view::npos ? std::string_view::npos : dot - i);
    if (part.empty()) return false;
    for (char c : part) {
      bool digit = c >= '0' && c <= '9';
      bool hex = digit || (c >= 'a' && c <= 'f');
      // The first two parts are decimal and the third is hex. For ".a.txt.tmp.42.0.9f" the parts
      // are 42, 0 and 9f, which makes three; a fourth part fails the count at the end.
      if (parts < 2 ? !digit : !hex) return false;
    }
    ++parts;
    if (dot == std::string_view::npos) break;
    i = dot + 1;
  }
  return parts == 3;
}

// Deletes temporaries whose writing process has ended, whatever their age. This process's own are
// kept, as they may be in use. A directory that cannot be listed gives an empty result.
std::vector<std::string> remove_temporaries_of_ended(const Path& dir) {
  auto entries = list_dir(dir);
  std::vector<std::string> removed;
  if (!entries) return removed;
  for (const auto& e : *entries) {
    if (e.type != EntryType::file || !is_temporary_name(e.name)) continue;
    const std::string_view rest = std::string_view(e.name).substr(e.name.rfind(".tmp.") + 5);
    long pid = 0;
    for (char c : rest.substr(0, rest.find('.'))) {
      // The digits can run to any length; stopping here keeps the number from overflowing, and the
      // check after the loop skips the entry.
      if (pid > 4'194'304) break;  // past any pid
      pid = pid * 10 + (c - '0');
    }
    if (pid <= 0 || pid > 4'194'304 || pid == static_cast<long>(::getpid())) continue;
    // Alive, or someone else's to ask about: kept.
    if (::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
    Path p = dir / e.name;
    struct stat st {};
    // Looks again without following links, because the entry may have changed since the listing.
    if (::lstat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (::unlink(p.c_str()) == 0) removed.push_back(e.name);
  }
  return removed;
}

namespace {
// "Now" as the file system under dir stamps files: the change time of an
// unnamed file made there (the system clock when none can be made). File
// times come from the kernel's or a server's clock, which time() can trail
// by a tick: read against time(), a file just written looks newer than now.
struct timespec file_system_now(const Path& dir) {
  struct timespec now {};
  int fd = ::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  // The probe never appears in the directory and is gone once closed.
  if (fd >= 0) {
    struct stat st {};
    bool ok = ::fstat(fd, &st) == 0;
    ::close(fd);
    if (ok) return st.st_ctim;
  }
  ::clock_gettime(CLOCK_REALTIME, &now);
  return now;
}

// A single number makes times subtract directly, with no borrowing between seconds and
// nanoseconds.
long long nanos_of(const struct timespec& t) {
  return static_cast<long long>(t.tv_sec) * 1'000'000'000LL + t.tv_nsec;
}
}  // namespace

// Goes by age alone and does not ask whether the writer still runs, so the limit should exceed the
// longest pause between two writes to a temporary.
std::vector<std::string> remove_stale_temporaries(const Path& dir, long max_age_seconds) {
  auto entries = list_dir(dir);
  std::vector<std::string> removed;
  if (!entries) return removed;
  // Ages count by the file system's clock; 0 takes every temporary,
  // whatever its time says.
  const bool every = max_age_seconds <= 0;
  const long long now = every ? 0 : nanos_of(file_system_now(dir));
  for (const auto& e : *entries) {
    if (e.type != EntryType::file || !is_temporary_name(e.name)) continue;
    Path p = dir / e.name;
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    // The division drops the fraction: with a limit of 60, a file 59.9 seconds old counts as 59
    // and stays.
    if (!every && (now - nanos_of(st.st_mtim)) / 1'000'000'000LL < max_age_seconds) continue;
    if (::unlink(p.c_str()) == 0) removed.push_back(e.name);
  }
  return removed;
}

namespace {
// A sync flushes what any process wrote to the file, so a descriptor opened just for reading is
// enough.
Result<void> sync_path(const Path& path, int flags, bool data_only) {
  int fd = ::open(path.empty() ? "." : path.c_str(), flags | O_CLOEXEC);
  if (fd < 0) return os_err();
  Fd f(fd);
  if ((data_only ? ::fdatasync(f.get()) : ::fsync(f.get())) != 0) return os_err();
  return {};
}
}  // namespace

// Skips metadata that is not needed to read the data back, such as timestamps.
Result<void> sync_file(const Path& path) { return sync_path(path, O_RDONLY, true); }
// Makes names created, renamed or removed in the directory durable; the contents of the files need
// their own sync.
Result<void> sync_dir(const Path& dir) { return sync_path(dir, O_RDONLY | O_DIRECTORY, false); }

// Every field is read and written under mu. At most one flush runs at a time, marked by running.
struct GroupSync::State {
  std::mutex mu;
  std::condition_variable cv;
  std::uint64_t arrived = 0;   // tickets handed out
  std::uint64_t covered = 0;   // every ticket up to this one is on disk (or failed)
  bool running = false;
  std::string last_error;      // of the flush that set `covered`, empty when it worked
};

GroupSync::GroupSync(Flush flush, const void* ctx)
    : flush_(flush), ctx_(ctx), state_(std::make_unique<State>()) {}
GroupSync::~GroupSync() = default;

// Merges concurrent calls into few flushes. If A takes ticket 1 and flushes, and B and C take 2
// and 3 meanwhile, A finishes with covered at 1; then one of the other two flushes once with
// covers at 3, and both return.
Result<void> GroupSync::sync() {
  State& s = *state_;
  std::unique_lock lock(s.mu);
  const std::uint64_t mine = ++s.arrived;
  for (;;) {
    if (s.covered >= mine) {
      if (!s.last_error.empty()) return std::unexpected(s.last_error);
      return {};
    }
    if (!s.running) {
      s.running = true;
      // Fixed before the flush starts. Later arrivals may have written data this flush misses, so
      // their higher tickets make them wait for the next one.
      const std::uint64_t covers = s.arrived;
      // Released during the slow part so that others can take tickets and queue up.
      lock.unlock();
      auto r = flush_(ctx_);
      lock.lock();
      s.running = false;
      s.covered = covers;
      s.last_error = r ? std::string() : r.error();
      // Wakes everyone: those now covered can return, and one of the rest must start the next
      // flush.
      s.cv.notify_all();
      continue;
    }
    // The loop tests both conditions again after each wake-up, so a spurious one does no harm.
    s.cv.wait(lock);
  }
}

// The line and its newline go out in one append write, which keeps lines of concurrent writers
// from mixing. An empty line is written as a bare newline.
Result<void> append_line(const Path& path, std::string_view line) {
  std::string buf;
  std::string_view out = line;
  if (line.empty() || line.back() != '\n') {
    buf.reserve(line.size() + 1);
    buf.append(line);
    buf.push_back('\n');
    out = buf;
  }
  // Non-blocking, regular files only: a FIFO at the path must not hold us.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NONBLOCK | O_CLOEXEC, 0644);
  if (fd < 0) return os_err();
  Fd file(fd);
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return os_err();
  // Checked on the open descriptor, so the answer concerns the very file written below.
  if (!S_ISREG(st.st_mode)) return std::unexpected(std::string("not a regular file"));
  ssize_t n;
  do {
    n = ::write(file.get(), out.data(), out.size());
  } while (n < 0 && errno == EINTR);
  if (n < 0) return os_err();
  // Not continued, because the rest could land behind another writer's line. The part already
  // written stays in the file.
  if (static_cast<std::size_t>(n) != out.size())
    return std::unexpected(fmt::format("short write ({} of {} bytes)", n, out.size()));
  if (int e = file.close()) return os_err(e);
  return {};
}

namespace {

// A name from outside input after lexical "." and ".." resolution, as a
// name relative to the base ("" for the base itself), into out; refuses
// what join_contained refuses. The caller may keep out between calls, so a
// hot path allocates nothing.
Result<void> contained_relative(std::string_view name, std::string& out) {
  out.clear();
  // C calls would end the name at the NUL and open something other than what was checked.
  if (name.find('\0') != std::string_view::npos)
    return std::unexpected("path contains a NUL byte");
  if (!name.empty() && name.front() == '/') return std::unexpected("absolute path refused");
  std::size_t i = 0;
  // Parts are added and removed as they come: "a/./b/../c" goes through "a", "a/b" and "a" to
  // "a/c". Empty parts from doubled or trailing slashes are dropped.
  while (i <= name.size()) {
    std::size_t j = name.find('/', i);
    if (j == std::string_view::npos) j = name.size();
    std::string_view part = name.substr(i, j - i);
    if (part == "..") {
      // Refused at the moment it would climb above the base, even if later parts would lead back
      // in.
      if (out.empty()) return std::unexpected("path leaves its base directory");
      auto slash = out.rfind('/');
      out.resize(slash == std::string::npos ? 0 : slash);
    } else if (!part.empty() && part != ".") {
      if (!out.empty()) out += '/';
      out += part;
    }
    i = j + 1;
  }
  return {};
}

}  // namespace

// Works on the text alone: nothing has to exist, and symlinks are not looked at.
Result<Path> join_contained(const Path& base, std::string_view name) {
  std::string rel;
  if (auto ok = contained_relative(name, rel); !ok) return std::unexpected(ok.error());
  Path out = base;
  // Appending an empty path would add a trailing slash to the base.
  if (!rel.empty()) out /= Path(std::move(rel));
  return out;
}

// Both base and target must exist, since realpath fails otherwise. The base is resolved too,
// because it may itself be reached through a link.
Result<Path> join_contained_real(const Path& base, std::string_view name) {
  auto joined = join_contained(base, name);
  if (!joined) return joined;
  char buf[PATH_MAX];
  if (!::realpath(base.c_str(), buf)) return os_err();
  // Copied out before the second realpath reuses the buffer.
  Path real_base = buf;
  if (!::realpath(joined->c_str(), buf)) return os_err();
  Path real = buf;
  if (!is_within(real, real_base)) return std::unexpected("path leaves its base directory");
  return real;
}

namespace {

// An absolute link, or a link that leaves and comes back, is refused by the
// kernel's walk but may still end inside: those take the path check. So do
// kernels and sandboxes without openat2.
bool walk_refused(int e) { return e == EXDEV || e == ENOSYS || e == EPERM || e == EINVAL || e == EAGAIN; }

Result<int> open_real_contained(const Path& base, std::string_view name, int flags) {
  auto real = join_contained_real(base, name);
  if (!real) return std::unexpected(real.error());
  int fd;
  do fd = ::open(real->c_str(), flags);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) return os_err();
  return fd;
}

// The kernel walks the name and refuses any step out of the directory, so
// a name that opens here is inside without resolving each part in user
// space. -1 with errno set otherwise.
int open_beneath(int dir_fd, const std::string& rel, int flags) {
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags);
  // Steps and links leaving dir_fd fail with EXDEV. Links in the style of /proc's descriptor
  // entries, which jump straight to an open file, are refused as well.
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  long fd;
  do fd = ::syscall(SYS_openat2, dir_fd, rel.c_str(), &how, sizeof how);
  while (fd < 0 && errno == EINTR);
  return static_cast<int>(fd);
}

}  // namespace

// Tries the kernel's confined walk first and resolves paths in user space only when that walk
// refuses for one of the reasons in walk_refused. The caller closes the returned descriptor.
Result<int> open_contained(const Path& base, std::string_view name, int flags) {
  std::string rel;
  if (auto ok = contained_relative(name, rel); !ok) return std::unexpected(ok.error());
  flags |= O_CLOEXEC;
  // The name came down to the base itself, as "." or "a/.." do, and openat2 does not take an empty
  // path.
  if (rel.empty()) return open_real_contained(base, name, flags);
  // O_PATH is enough to start a walk from and does not need read permission on the directory.
  Fd dir(::open(base.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return os_err();
  int fd = open_beneath(dir.get(), rel, flags);
  if (fd >= 0) return fd;
  // A missing file or a denied permission is a final answer and gets no second attempt.
  if (!walk_refused(errno)) return os_err();
  return open_real_contained(base, name, flags);
}

// As open_contained, but with a base directory the caller keeps open. base must name the same
// directory as base_fd, because the fallback goes by the path.
Result<int> open_contained_at(int base_fd, const Path& base, std::string_view name, int flags) {
  // Kept per thread: static files open through here on every request.
  thread_local std::string rel;
  if (auto ok = contained_relative(name, rel); !ok) return std::unexpected(ok.error());
  flags |= O_CLOEXEC;
  if (rel.empty()) return open_real_contained(base, name, flags);
  int fd = open_beneath(base_fd, rel, flags);
  if (fd >= 0) return fd;
  if (!walk_refused(errno)) return os_err();
  return open_real_contained(base, name, flags);
}

// Refuses symlinks in every part of the path, including those inside base. A result of -1 covers
// refused names, links, missing files and a kernel without openat2 alike, so it does not prove the
// file absent.
int open_contained_unlinked(const Path& base, std::string_view name, int flags) {
  // Per thread: static files try this on every request.
  thread_local std::string rel, whole;
  // An empty base would make the name absolute.
  if (base.empty() || !contained_relative(name, rel) || rel.empty()) return -1;
  // Assigning into the kept string reuses its memory from earlier calls.
  whole.assign(base.native());
  whole += '/';
  whole += rel;
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
  how.resolve = RESOLVE_NO_SYMLINKS;
  long fd;
  do fd = ::syscall(SYS_openat2, AT_FDCWD, whole.c_str(), &how, sizeof how);
  while (fd < 0 && errno == EINTR);
  return fd < 0 ? -1 : static_cast<int>(fd);
}

namespace {

Result<std::string> read_whole_file(const Path& path, std::optional<std::size_t> max_bytes, bool regular_only) {
  // Non-blocking, so that a FIFO or a device planted where a file is
  // expected cannot hold the reading thread in open() or read().
  int fd = ::open(path.c_str(), O_RDONLY | (regular_only ? O_NONBLOCK : 0) | O_CLOEXEC);
  if (fd < 0) return os_err();
  Fd file(fd);
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return os_err();
  // A directory opens for reading without complaint and would fail only at the first read.
  if (S_ISDIR(st.st_mode)) return os_err(EISDIR);
  if (regular_only && !S_ISREG(st.st_mode)) return std::unexpected(std::string("not a regular file"));
  auto too_large = [&] {
    return std::unexpected(fmt::format("file is larger than {} bytes", *max_bytes));
  };
  // Turns away an oversized file before reading any of it. A file of exactly max_bytes passes.
  if (max_bytes && static_cast<std::uint64_t>(st.st_size) > *max_bytes) return too_large();
  std::string out;
  // Only a hint: files under /proc, for instance, report size 0 and still have content, so the
  // loop reads until the end.
  if (st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
  char chunk[65536];
  for (;;) {
    ssize_t n = ::read(file.get(), chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_err();
    }
    if (n == 0) break;
    // The file may grow after fstat; the cap holds for what we read.
    if (max_bytes && out.size() + static_cast<std::size_t>(n) > *max_bytes) return too_large();
    out.append(chunk, static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace

Result<std::string> read_file(const Path& path, std::optional<std::size_t> max_bytes) {
  return read_whole_file(path, max_bytes, true);
}

// Also accepts pipes and devices and may block on them. Their reported size says little, so
// max_bytes is enforced as the data arrives.
Result<std::string> read_input_file(const Path& path, std::optional<std::size_t> max_bytes) {
  return read_whole_file(path, max_bytes, false);
}

// A file longer than limit is cut there without an error. O_NOFOLLOW covers the last component of
// name; links earlier in the path are followed.
Result<std::string> read_regular_prefix_at(int dirfd, const char* name, std::size_t limit) {
  int fd = ::openat(dirfd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return os_err();
  Fd file(fd);
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return os_err();
  if (!S_ISREG(st.st_mode)) return std::unexpected(std::string("not a regular file"));
  std::string out;
  // Grow with the file, not with the limit: limits are often far larger.
  out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(limit, static_cast<std::uint64_t>(st.st_size))));
  char chunk[65536];
  while (out.size() < limit) {
    // Trims the last read to the limit: for 100000 the reads are at most 65536 and then 34464
    // bytes.
    const std::size_t want = std::min(sizeof chunk, limit - out.size());
    ssize_t n = ::read(file.get(), chunk, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_err();
    }
    if (n == 0) break;
    out.append(chunk, static_cast<std::size_t>(n));
  }
  return out;
}

Result<std::string> read_regular_prefix(const Path& path, std::size_t limit) {
  return read_regular_prefix_at(AT_FDCWD, path.c_str(), limit);
}

Result<std::vector<DirEntry>> list_dir(const Path& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return os_err();
  std::vector<DirEntry> out;
  // readdir returns null both at the end and on error, and only errno tells them apart.
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    EntryType t = EntryType::other;
    unsigned char dt = e->d_type;
    // Some file systems do not report types in the listing. If the stat fails too, the entry is
    // listed as other.
    if (dt == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISREG(st.st_mode)) dt = DT_REG;
        else if (S_ISDIR(st.st_mode)) dt = DT_DIR;
        else if (S_ISLNK(st.st_mode)) dt = DT_LNK;
      }
    }
    if (dt == DT_REG) t = EntryType::file;
    else if (dt == DT_DIR) t = EntryType::directory;
    else if (dt == DT_LNK) t = EntryType::symlink;
    out.push_back({std::string(n), t});
    // The fstatat above may have left an error behind that would be taken for one of readdir's.
    errno = 0;
  }
  int e = errno;
  ::closedir(d);
  if (e != 0) return os_err(e);
  // readdir gives no useful order; sorting makes results repeatable.
  std::sort(out.begin(), out.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return out;
}

Result<void> make_dirs(const Path& dir, mode_t mode) {
  if (dir.empty()) return {};
  std::string s = dir.string();
  // Walk every prefix ending before a "/" and then the whole path.
  for (std::size_t i = 1; i <= s.size(); ++i) {
    if (i != s.size() && s[i] != '/') continue;
    // Skips doubled and trailing slashes: "/a//b/" makes "/a" and then "/a//b".
    if (s[i - 1] == '/') continue;
    std::string prefix = s.substr(0, i);
    if (::mkdir(prefix.c_str(), mode) != 0) {
      int e = errno;
      if (e == EEXIST) {
        struct stat st {};
        // stat follows links, so a link to a directory will do. A directory that another process
        // makes at the same moment is accepted as well.
        if (::stat(prefix.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
        return os_err(i == s.size() ? EEXIST : ENOTDIR);
      }
      return os_err(e);
    }
  }
  return {};
}

// Device and inode catch a file replaced by rename; size and modification time catch one changed
// in place.
FileStamp stamp_of(const struct stat& st) {
  return FileStamp{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                   static_cast<std::int64_t>(st.st_size), static_cast<std::int64_t>(st.st_mtim.tv_sec),
                   static_cast<std::int64_t>(st.st_mtim.tv_nsec)};
}

std::optional<FileStamp> file_stamp(const Path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return stamp_of(st);
}

// ---- locks and shared logs -------------------------------------------------

Result<FileLock> FileLock::exclusive(const Path& path, mode_t mode) {
  // A link planted at the lock's name would have it create a file there.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, mode);
  // With O_NOFOLLOW, a symlink as the last component shows up as ELOOP.
  if (fd < 0) return errno == ELOOP ? std::unexpected(std::string(kLinkRefused)) : os_err();
  // Waits without a time limit. The lock belongs to this one open, so a second call in the same
  // process waits as well, even on the same thread.
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) {
      int e = errno;
      ::close(fd);
      return os_err(e);
    }
  }
  return FileLock(fd);
}

// The source is left with -1, so only one object closes the descriptor.
FileLock::FileLock(FileLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    // Gives up the lock held so far before taking over the other.
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

FileLock::~FileLock() {
  if (fd_ >= 0) ::close(fd_);  // closing releases the flock
}

namespace {

// Built on first use, which makes it ready even for calls during static initialisation.
std::mutex& shared_log_mutex() {
  static std::mutex m;
  return m;
}

}  // namespace

Result<std::size_t> append_lines_locked(const Path& log, const std::vector<std::string>& lines,
                                        const RotationRule& rule) {
  if (lines.empty()) return 0;
  // Threads of this process queue here first, then processes queue on the file lock. Both are held
  // until the function returns.
  std::lock_guard guard(shared_log_mutex());
  // The lock is a file of its own because rotation replaces the log, and a lock on the old log
  // would not stop a writer that opens the new one.
  auto lock = FileLock::exclusive(log.string() + ".lock", rule.mode);
  if (!lock) return std::unexpected(lock.error());

  // Neither the append nor the rotation's read follows a link planted at
  // the log's name.
  auto opened = open_write_nofollow(log, WriteMode::append, {.mode = rule.mode});
  if (!opened) return std::unexpected(opened.error());
  Fd first(*opened);
  std::optional<Fd> fresh;
  int out = first.get();
  struct stat st{};
  if (::fstat(out, &st) != 0) return os_err();
  // Checked before appending, so the log can exceed the limit by one batch until the next call.
  if (static_cast<std::uint64_t>(st.st_size) > rule.rotate_above) {
    auto text = read_regular_prefix(log, SIZE_MAX);
    if (!text) return std::unexpected(text.error());
    auto all = qy::text::split_lines(*text);
    // Capped at the number of lines, which keeps the subtraction below from wrapping. Without a
    // rule half is kept: 500 of 1001.
    std::size_t keep = rule.keep ? std::min(rule.keep(all.size()), all.size()) : all.size() / 2;
    std::string kept;
    // The newest lines are at the end: of 10 lines with keep at 4, those from index 6 on survive.
    for (std::size_t k = all.size() - keep; k < all.size(); ++k) {
      kept += all[k];
      kept += '\n';
    }
    // A reader never sees a half-written log, and a line appended by a
    // writer that skipped the lock is the only one that can be lost.
    if (auto w = write_atomic(log, kept, {.mode = rule.mode, .durable = false}); !w)
      return std::unexpected(w.error());
    // This descriptor still refers to the replaced file, where appended lines would be lost.
    first.close();
    auto reopened = open_write_nofollow(log, WriteMode::append, {.mode = rule.mode});
    if (!reopened) return std::unexpected(reopened.error());
    out = fresh.emplace(*reopened).get();
  }

  std::size_t written = 0;
  std::string line;
  for (const std::string& l : lines) {
    line.assign(l);
    line += '\n';
    // Lines written before an error stay in the log, though the caller receives only the error.
    if (int e = write_all(out, line)) return os_err(e);
    ++written;
  }
  return written;
}

// ---- private temporary directories ----------------------------------------

Result<PrivateDir> PrivateDir::create(std::string_view prefix, std::optional<Path> parent) {
  // A slash would move the directory away from parent.
  if (prefix.empty() || prefix.find('/') != std::string_view::npos || prefix.find('\0') != std::string_view::npos)
    return std::unexpected(fmt::format("invalid prefix `{}`", prefix));
  if (!parent) {
    // The error code form reports a missing temporary directory without throwing.
    std::error_code ec;
    Path tmp = std::filesystem::temp_directory_path(ec);
    if (ec) return std::unexpected("no temporary directory: " + ec.message());
    parent = std::move(tmp);
  }
  std::string tmpl = (*parent / (std::string(prefix) + ".XXXXXX")).string();
  // The prefix was checked above, so this catches a NUL that came in with parent.
  if (tmpl.find('\0') != std::string::npos) return std::unexpected(fmt::format("invalid prefix `{}`", prefix));
  std::string name = tmpl;  // mkdtemp fills in the X's even when it fails
  if (!::mkdtemp(name.data())) {
    // Taken before building the message, since that allocates and could change errno.
    std::string why = qy::text::last_os_error();
    return std::unexpected("mkdtemp " + tmpl + ": " + why);
  }
  return PrivateDir(Path(std::move(name)));
}

// An empty path means nothing is owned, so the source's destructor deletes nothing.
PrivateDir::PrivateDir(PrivateDir&& other) noexcept : path_(std::exchange(other.path_, Path())) {}

PrivateDir& PrivateDir::operator=(PrivateDir&& other) noexcept {
  if (this != &other) {
    (void)remove();
    path_ = std::exchange(other.path_, Path());
  }
  return *this;
}

PrivateDir::~PrivateDir() { (void)remove(); }

// May be called again: once removed, the path is empty and the call does nothing. After a failure
// the path is kept, so a later call or the destructor tries once more.
Result<void> PrivateDir::remove() {
  if (path_.empty()) return {};
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
  if (ec) return std::unexpected(fmt::format("remove {}: {}", path_.string(), ec.message()));
  path_.clear();
  return {};
}

// Hands the directory to the caller, who must delete it; this object no longer will.
Path PrivateDir::release() { return std::exchange(path_, Path()); }

}  // namespace qy::fs
