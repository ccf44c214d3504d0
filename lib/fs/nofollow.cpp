/*
 * Opens and writes files and folders so that a symbolic link at a guarded name is refused instead
 * of followed. The folder is opened first and the name then opened relative to that descriptor, so
 * a folder renamed or swapped in between cannot redirect the step. The two path-based writers take
 * over the descriptor open_write_nofollow answers; append_file_at works from a folder descriptor
 * such as open_folders_below answers. Descriptors sit in an Fd on the way, so an early error
 * return closes them, and a successful one releases them.
 */
#include "lib/fs/nofollow.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>
#include <vector>

#include "lib/text/text.hpp"

namespace qy::fs {

namespace {

std::unexpected<std::string> os_err(int e) { return std::unexpected(qy::text::os_error_text(e)); }

// Sole owner of one descriptor. A negative number means none, so the result of a failed open can
// be wrapped before it is checked.
struct Fd {
  int fd;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int release() { return std::exchange(fd, -1); }
};

// lstat looks at the name itself, not its target. A failing lstat also answers false, and the
// caller then reports the error of the open.
bool is_link(const std::filesystem::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

}  // namespace

std::expected<int, std::string> open_write_nofollow(const std::filesystem::path& path, WriteMode mode,
                                                    NoFollowOptions opts) {
  // A bare name such as "log" has no parent path, so the current folder is opened for it.
  const std::filesystem::path parent = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  const int dir_flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (opts.folder_too ? O_NOFOLLOW : 0);
  Fd dir(::open(parent.c_str(), dir_flags));
  if (dir.fd < 0) {
    // Saved at once, since the lstat in is_link may overwrite errno.
    const int e = errno;
    // A link opened with O_DIRECTORY | O_NOFOLLOW gives ENOTDIR, not ELOOP.
    if (opts.folder_too && (e == ENOTDIR || e == ELOOP) && is_link(parent))
      return std::unexpected(std::string(kLinkRefused));
    return os_err(e);
  }
  // No O_TRUNC before the type is known: a device is not cut or written.
  const int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | (opts.other_kinds ? 0 : O_NONBLOCK) |
                    (mode == WriteMode::append ? O_APPEND : 0);
  // With O_NONBLOCK a FIFO that has no reader fails here with ENXIO instead of waiting; one with a
  // reader gets through and is turned away by the type check.
  Fd file(::openat(dir.fd, path.filename().c_str(), flags, opts.mode));
  if (file.fd < 0) return errno == ELOOP ? std::unexpected(std::string(kLinkRefused)) : os_err(errno);
  struct stat st {};
  // Asks the descriptor, not the path, so the answer is about the file really opened.
  if (::fstat(file.fd, &st) != 0) return os_err(errno);
  if (!S_ISREG(st.st_mode)) {
    if (!opts.other_kinds) return std::unexpected(std::string("not a regular file"));
    return file.release();
  }
  if (mode == WriteMode::truncate && ::ftruncate(file.fd, 0) != 0) return os_err(errno);
  // Regular files never block; the caller gets an ordinary descriptor.
  if (int fl = ::fcntl(file.fd, F_GETFL); fl >= 0) (void)::fcntl(file.fd, F_SETFL, fl & ~O_NONBLOCK);
  return file.release();
}

std::expected<void, std::string> write_file_nofollow(const std::filesystem::path& path, std::string_view bytes,
                                                     NoFollowOptions opts) {
  auto opened = open_write_nofollow(path, WriteMode::truncate, opts);
  if (!opened) return std::unexpected(opened.error());
  Fd file(*opened);
  std::size_t done = 0;
  // A write may take fewer bytes than asked: of 10 bytes with 4 taken, the next round writes 6
  // from offset 4. Empty bytes skip the loop and leave an emptied file.
  while (done < bytes.size()) {
    ssize_t n = ::write(file.fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return os_err(errno);
    if (n == 0) return std::unexpected(std::string("short write"));
    done += static_cast<std::size_t>(n);
  }
  // Some file systems report a failed write only at close. Releasing first keeps the destructor
  // from closing the same number again.
  if (::close(file.release()) != 0) return os_err(errno);
  return {};
}

std::expected<void, std::string> append_file_nofollow(const std::filesystem::path& path, std::string_view bytes,
                                                      NoFollowOptions opts) {
  auto opened = open_write_nofollow(path, WriteMode::append, opts);
  if (!opened) return std::unexpected(opened.error());
  Fd file(*opened);
  ssize_t n;
  // No loop over the rest here, since a second write could land behind another writer's line.
  // EINTR means nothing was written, so repeating cannot double the bytes.
  do {
    n = ::write(file.fd, bytes.data(), bytes.size());
  } while (n < 0 && errno == EINTR);
  if (n < 0) return os_err(errno);
  if (static_cast<std::size_t>(n) != bytes.size()) {
    // A full disk or a size limit cut the write: the part written goes
    // again while nothing stands after it, else it is ended with a line
    // feed so that the next line starts whole.
    const off_t end = ::lseek(file.fd, 0, SEEK_CUR);
    struct stat st {};
    // The offset after an append is the end of this write. With 100 bytes before and 30 of 50
    // written, end is 130; a size of 130 means nothing follows and the cut goes back to 100, while
    // 150 means another writer came after.
    if (n > 0 && end >= n && ::fstat(file.fd, &st) == 0 && st.st_size == end) {
      if (::ftruncate(file.fd, end - n) != 0 && bytes.ends_with('\n')) (void)!::write(file.fd, "\n", 1);
    } else if (n > 0 && bytes.ends_with('\n')) {
      (void)!::write(file.fd, "\n", 1);
    }
    return std::unexpected(std::string("short write"));
  }
  if (::close(file.release()) != 0) return os_err(errno);
  return {};
}

std::expected<int, std::string> open_folders_below(const std::filesystem::path& base,
                                                   const std::filesystem::path& below, FolderOptions opts) {
  const int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  Fd dir(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.fd < 0) return std::unexpected(base.string() + ": " + qy::text::os_error_text(errno));
  std::filesystem::path at = base;
  std::vector<std::string> names;
  for (const auto& part : below) names.push_back(part.string());
  if (below.is_absolute() || names.empty())
    return std::unexpected(below.string() + ": not a relative folder name");
  for (std::size_t i = 0; i < names.size(); ++i) {
    const std::string& name = names[i];
    at /= name;
    if (name.empty() || name == "." || name == "..")
      return std::unexpected(below.string() + ": not a relative folder name");
    const bool last = i + 1 == names.size();
    // An existing name passes here unless it is the last and fresh is asked; whether it is a real
    // folder is decided by the openat below.
    if (opts.make && ::mkdirat(dir.fd, name.c_str(), opts.mode) != 0 && (errno != EEXIST || (last && opts.fresh)))
      return std::unexpected(at.string() + ": " + qy::text::os_error_text(errno));
    if (!opts.make && last && opts.fresh) return std::unexpected(at.string() + ": " + qy::text::os_error_text(EEXIST));
    Fd next(::openat(dir.fd, name.c_str(), flags));
    if (next.fd < 0) {
      const int e = errno;
      struct stat st {};
      // A link opened with O_DIRECTORY | O_NOFOLLOW gives ENOTDIR, not ELOOP.
      if ((e == ENOTDIR || e == ELOOP) && ::fstatat(dir.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISLNK(st.st_mode))
        return std::unexpected(at.string() + ": " + std::string(kLinkRefused));
      return std::unexpected(at.string() + ": " + qy::text::os_error_text(e));
    }
    // dir moves one level down, and next closes the upper folder at the end of the round.
    std::swap(dir.fd, next.fd);
  }
  return dir.release();
}

std::expected<void, std::string> append_file_at(int dirfd, const std::string& name, std::string_view bytes,
                                                mode_t mode) {
  Fd file(::openat(dirfd, name.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode));
  if (file.fd < 0) return errno == ELOOP ? std::unexpected(std::string(kLinkRefused)) : os_err(errno);
  struct stat st {};
  if (::fstat(file.fd, &st) != 0) return os_err(errno);
  if (!S_ISREG(st.st_mode)) return std::unexpected(std::string("not a regular file"));
  ssize_t n;
  do {
    n = ::write(file.fd, bytes.data(), bytes.size());
  } while (n < 0 && errno == EINTR);
  if (n < 0) return os_err(errno);
  // The part written stays in the file; taking it back is done by append_file_nofollow alone.
  if (static_cast<std::size_t>(n) != bytes.size()) return std::unexpected(std::string("short write"));
  if (::close(file.release()) != 0) return os_err(errno);
  return {};
}

}  // namespace qy::fs
