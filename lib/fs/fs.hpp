// File primitives shared by every program: atomic replace, exclusive
// create, whole-line append, a log appended under a lock with rotation,
// contained path joins, capped whole-file reads, directory listing,
// mkdir -p and private temporary directories.
// Errors are the operating-system error text ("No such file or directory
// (os error 2)") or a short plain message; callers add their own context
// (which file, which step). All functions are safe to call from any thread;
// writes to the same file from several threads are as safe as the
// filesystem makes them (atomic replace: last rename wins; append: each line
// lands whole).
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <cstdint>
#include <string_view>
#include <sys/types.h>
#include <vector>

struct stat;

namespace qy::fs {

using Path = std::filesystem::path;
template <typename T>
using Result = std::expected<T, std::string>;

struct AtomicOptions {
  mode_t mode = 0644;
  // fsync the data before the rename and the directory after it.
  bool durable = true;
};

// Writes bytes to a fresh temporary name in the target's directory (unique
// per call, across threads and processes) and renames it over target. On any
// failure the temporary file is removed and target is left as it was.
Result<void> write_atomic(const Path& target, std::string_view bytes, AtomicOptions opts = {});

// Writes everything to fd, retrying on EINTR and partial writes; errno or 0.
int write_all(int fd, std::string_view bytes);

// A file for bytes that are only passing through: opened read-write in dir
// with no name (a crash leaves nothing), or where the file system makes no
// unnamed files, under a private name unlinked at once. The descriptor (the
// caller's to close), or -1 with errno set.
int open_unnamed_temp(const Path& dir);

enum class CreateOutcome { created, already_exists };

// Creates path with O_EXCL (mode 0644 before umask) and writes all bytes.
// An existing file is left untouched and reported as already_exists. A
// failed or short write removes the new file again and gives the error.
Result<CreateOutcome> create_exclusive(const Path& path, std::string_view bytes,
                                       mode_t mode = 0644);

// Exclusive creation that never shows a partial file: the bytes go to an
// unnamed file in the same directory (flushed with fdatasync when
// sync_data), which is then linked to path; where the system makes no
// unnamed files (or has no /proc to link one by), a temporary name stands
// in. Two writers of one path still race on the link, and the loser gets
// already_exists with nothing of its own left behind. The directory entry
// itself is not flushed: see GroupSync below. A crash leaves at most a
// temporary (a dot file named by temporary_name) that
// remove_stale_temporaries cleans up later.
Result<CreateOutcome> create_exclusive_whole(const Path& path, std::string_view bytes,
                                             mode_t mode = 0644, bool sync_data = true);
// The same for a file written from pieces in order (a header, a large body
// held elsewhere, a trailer), so that no one string holds them all.
Result<CreateOutcome> create_exclusive_whole(const Path& path, std::span<const std::string_view> pieces,
                                             mode_t mode = 0644, bool sync_data = true);
// The same for a file whose bytes fill() writes to the descriptor it is
// given (copied from another file, say); fill answers 0 or an errno value.
Result<CreateOutcome> create_exclusive_whole(const Path& path, const std::function<int(int fd)>& fill,
                                             mode_t mode = 0644, bool sync_data = true);

// True for names this unit gives its temporaries.
bool is_temporary_name(std::string_view name);

// Removes the temporaries directly in dir whose modification time is older
// than max_age_seconds; returns the names of those that went.
std::vector<std::string> remove_stale_temporaries(const Path& dir, long max_age_seconds);
// Removes the temporaries directly in dir whose writer has ended, whatever
// their age: the process their name names no longer runs (this process's
// own, and those of processes it may not ask about, stay); returns their
// names. For a start-up, where a killed run left them.
std::vector<std::string> remove_temporaries_of_ended(const Path& dir);

// Flushes one file (fdatasync) or a directory's entries (fsync), by path.
Result<void> sync_file(const Path& path);
Result<void> sync_dir(const Path& dir);

// Group commit: callers that have written and now need their writes on disk
// call sync(); one caller runs the flush while the others wait, and a flush
// that began after a caller's call serves that caller. So N concurrent
// writers cost about one flush, not N. Thread-safe.
class GroupSync {
 public:
  using Flush = Result<void> (*)(const void* ctx);
  GroupSync(Flush flush, const void* ctx);
  ~GroupSync();
  GroupSync(const GroupSync&) = delete;
  GroupSync& operator=(const GroupSync&) = delete;
  Result<void> sync();

 private:
  struct State;
  Flush flush_;
  const void* ctx_;
  std::unique_ptr<State> state_;
};

// Appends one line with a single O_APPEND write, creating the file (0644)
// when missing. A newline is added unless line already ends with one. A
// short write is an error.
Result<void> append_line(const Path& path, std::string_view line);

// Joins a name from outside input to base, refusing names that are empty of
// meaning for a path or that leave base: NUL bytes, absolute names, and ".."
// that climbs above base. "." and inner ".." that stay inside are resolved
// lexically; symlinks are not looked at.
Result<Path> join_contained(const Path& base, std::string_view name);

// Like join_contained, then resolves symlinks of the existing result and
// refuses it when its real path is outside base's real path. For serving
// files: the result is the resolved path.
Result<Path> join_contained_real(const Path& base, std::string_view name);

// Opens a name from outside input under base with the open(2) flags given
// (O_CLOEXEC is added): what join_contained_real refuses is refused, and
// what it accepts opens, without resolving each part of the path in user
// space. Answers the descriptor, which the caller owns.
Result<int> open_contained(const Path& base, std::string_view name, int flags);
// The same with base already open as base_fd (O_PATH is enough), for
// callers that keep it open between calls.
Result<int> open_contained_at(int base_fd, const Path& base, std::string_view name, int flags);
// The common case of both in one kernel walk of base and name joined (after
// join_contained's lexical rule): it opens only when no step of the whole
// path, base included, is a symlink, so nothing can have led out. -1 when
// the walk refused or failed for any reason; the full check then decides.
int open_contained_unlinked(const Path& base, std::string_view name, int flags);

// Reads a whole regular file (links followed). It opens non-blocking and
// refuses anything else ("not a regular file"; a directory gives the OS
// text), so a FIFO or a device at a configured path never holds the caller.
// With max_bytes, a larger file is refused with "file is larger than N
// bytes" (nothing beyond the cap is read).
Result<std::string> read_file(const Path& path, std::optional<std::size_t> max_bytes = {});
// The same for an input the operator names on a command line, which may be
// a pipe or a device (/dev/stdin): opened blocking, any kind but a directory.
Result<std::string> read_input_file(const Path& path, std::optional<std::size_t> max_bytes = {});

// The first `size` bytes of an open file (pread from offset 0, so the file
// offset is left alone): none when the file ends early or a read fails.
std::optional<std::string> pread_whole(int fd, std::uint64_t size);
// The same for the bytes [offset, offset + size).
std::optional<std::string> pread_at(int fd, std::uint64_t offset, std::uint64_t size);

// At most `limit` bytes from the start of a regular file, for readers of
// files others may plant: links are not followed and the file is opened
// non-blocking, so neither a link nor a FIFO can redirect or hold the read.
// `read_regular_prefix_at` opens `name` relative to the directory `dirfd`.
// Errors: the OS text, or "not a regular file".
Result<std::string> read_regular_prefix(const Path& path, std::size_t limit);
Result<std::string> read_regular_prefix_at(int dirfd, const char* name, std::size_t limit);

enum class EntryType { file, directory, symlink, other };
struct DirEntry {
  std::string name;
  EntryType type;
};

// The entries of a directory ("." and ".." left out), sorted by name. The
// type is that of the entry itself (a symlink is reported as symlink).
Result<std::vector<DirEntry>> list_dir(const Path& dir);

// Device, inode, size and modification time: what caches compare to see
// whether a file was replaced or written since they read it.
struct FileStamp {
  std::uint64_t dev = 0, ino = 0;
  std::int64_t size = -1, mtime_sec = 0, mtime_nsec = 0;
  bool operator==(const FileStamp&) const = default;
};
FileStamp stamp_of(const struct stat& st);
// The stamp of path (links followed); none when it cannot be stat'ed.
std::optional<FileStamp> file_stamp(const Path& path);

// mkdir -p: creates dir and its missing parents (mode before umask);
// an existing directory is success.
Result<void> make_dirs(const Path& dir, mode_t mode = 0777);

// ---- locks and shared logs -------------------------------------------------

// An exclusive flock on a lock file (created with mode, before the umask,
// when missing; a symbolic link at its name is refused with kLinkRefused of
// nofollow.hpp), held until the FileLock is destroyed or moved from.
// flock locks belong to the open file: a second FileLock on the same path,
// in this process or another, waits for the first.
class FileLock {
 public:
  static Result<FileLock> exclusive(const Path& path, mode_t mode = 0666);
  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// When a shared log is rotated and what a rotation keeps.
struct RotationRule {
  // An append that finds the log larger than this many bytes rotates it
  // first (a log of exactly this size is left alone).
  std::uint64_t rotate_above = 524288;
  // How many of the newest of its n lines a rotation keeps; unset keeps
  // n / 2 (rounded down). Answers above n keep all n.
  std::function<std::size_t(std::size_t n)> keep;
  // Of the log, its lock file and a rotated log, before the umask.
  mode_t mode = 0666;
};

// Appends lines to a log that other threads and programs append to as well,
// by the lock rule of docs/qr-telemetry.md: a process mutex and an flock on
// "{log}.lock"; a log over the rule's size is first cut to its newest lines
// through a unique temporary and a rename (never rewritten in place); then
// each line, with one line feed added, goes in one O_APPEND write. Lines are
// split at line feeds, one carriage return before a line feed dropped, for
// the rotation. A symbolic link at the log's or the lock's name is refused
// (nofollow.hpp), as is a log that is no regular file. Returns how many
// lines were written; on an error, the lines before it stay written. The
// log's directory must exist.
Result<std::size_t> append_lines_locked(const Path& log, const std::vector<std::string>& lines,
                                        const RotationRule& rule = {});

// ---- private temporary directories ----------------------------------------

// A directory only this user can enter (mkdtemp: mode 0700, a name nobody
// could have guessed and planted), for staging files, browser profiles and
// anything that holds a token. The owner removes it with everything in it
// when destroyed, unless released. Movable, not copyable; one owner uses it
// from one thread at a time.
class PrivateDir {
 public:
  // "{parent}/{prefix}.XXXXXX"; parent defaults to the system's temporary
  // directory (TMPDIR, else /tmp). A prefix must be a plain name (no "/",
  // no NUL). Errors: "mkdtemp {path}: {os}", "invalid prefix `{prefix}`",
  // "no temporary directory: {reason}".
  static Result<PrivateDir> create(std::string_view prefix, std::optional<Path> parent = std::nullopt);

  PrivateDir(PrivateDir&& other) noexcept;
  PrivateDir& operator=(PrivateDir&& other) noexcept;
  PrivateDir(const PrivateDir&) = delete;
  PrivateDir& operator=(const PrivateDir&) = delete;
  ~PrivateDir();

  // Empty once removed, released or moved from.
  const Path& path() const { return path_; }
  // Removes the directory and its contents now (links inside are removed,
  // not followed). Removing nothing (already gone) is success.
  Result<void> remove();
  // Hands the directory over: it is no longer removed by this object.
  Path release();

 private:
  explicit PrivateDir(Path path) : path_(std::move(path)) {}
  Path path_;
};

}  // namespace qy::fs
