/*
 * Reads a repository's layout straight from the file system and starts git only for the last
 * commit. git_dir finds the directory from a ".git" entry or a bare layout, and common_dir leads
 * from there to the directory that linked worktrees share. commit_of uses both to check the files
 * git would open before it runs the command. Failures come back as an empty optional, false or a
 * zero count, and nothing is cached, so each call sees the disk as it is.
 */
#include "harrowell/src/meta/git.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include "lib/fs/fs.hpp"
#include "lib/proc/proc.hpp"
#include "lib/text/text.hpp"

namespace harrowell::meta {
namespace {

bool stat_follow(const Path& p, struct stat& st) { return ::stat(p.c_str(), &st) == 0; }

// A relative name is taken from the directory that holds the naming file, not from the process's
// working directory. ".." parts are left in the path.
Path resolve_against(const Path& base, std::string_view named) {
  Path p{std::string(named)};
  return p.is_absolute() ? p : base / p;
}

// The result is a view into s, so the text behind it must outlive it.
std::string_view first_line(std::string_view s) {
  std::size_t nl = s.find('\n');
  if (nl != std::string_view::npos) s = s.substr(0, nl);
  if (!s.empty() && s.back() == '\r') s.remove_suffix(1);
  return s;
}

}  // namespace

std::optional<std::string> read_small_text(const Path& path) {
  auto text = qy::fs::read_regular_prefix(path, kSmallFileCap);
  if (!text || !qy::text::is_valid_utf8(*text)) return std::nullopt;
  return std::move(*text);
}

bool for_each_line(const Path& path, const std::function<void(std::string_view)>& line) {
  // O_NONBLOCK lets the open of a FIFO return instead of waiting for a writer. The type is then
  // checked on the open descriptor, so the file checked is the file read.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return false;
  }
  // Holds the start of a line that runs over a read boundary: reads of "ab\ncd" and "ef\n" emit
  // "ab", keep "cd", then emit "cdef".
  std::string carry;
  char buf[64 * 1024];
  std::size_t total = 0;
  bool ok = true;
  auto emit = [&](std::string_view l) {
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    // A line feed never sits inside a UTF-8 sequence, so checking lines
    // checks the file.
    if (!qy::text::is_valid_utf8(l)) {
      // Clearing ok stops both loops below, but lines already handed to the callback are not taken
      // back.
      ok = false;
      return;
    }
    line(l);
  };
  while (ok && total < kLineFileCap) {
    // The last read is shortened so that total can reach the cap but never pass it.
    std::size_t want = std::min(sizeof buf, kLineFileCap - total);
    ssize_t n = ::read(fd, buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    if (n == 0) break;
    total += static_cast<std::size_t>(n);
    std::string_view chunk(buf, static_cast<std::size_t>(n));
    std::size_t start = 0;
    while (ok) {
      std::size_t nl = chunk.find('\n', start);
      if (nl == std::string_view::npos) break;
      // A line that lies wholly in this chunk is passed without a copy. The view points into buf
      // or carry, both of which are reused, so the callback must copy what it wants to keep.
      if (carry.empty()) {
        emit(chunk.substr(start, nl - start));
      } else {
        carry.append(chunk.substr(start, nl - start));
        emit(carry);
        carry.clear();
      }
      start = nl + 1;
    }
    carry.append(chunk.substr(std::min(start, chunk.size())));
  }
  // A last line without a line feed counts, unless the cap cut it.
  if (ok && !carry.empty() && total < kLineFileCap) emit(carry);
  ::close(fd);
  return ok;
}

std::optional<Path> git_dir(const Path& dir) {
  Path dot = dir / ".git";
  struct stat st {};
  if (stat_follow(dot, st)) {
    if (S_ISDIR(st.st_mode)) return dot;
    if (S_ISREG(st.st_mode)) {
      auto text = read_small_text(dot);
      // Once ".git" is a regular file its answer is final: if it is unreadable or has no "gitdir:"
      // target, dir is not tried as a bare repository.
      if (!text) return std::nullopt;
      std::string_view l = qy::text::trim(first_line(*text));
      if (l.size() >= 7 && l.starts_with("gitdir:")) {
        std::string_view rest = qy::text::trim(l.substr(7));
        if (!rest.empty()) return resolve_against(dir, rest);
      }
      return std::nullopt;
    }
  }
  if (is_bare(dir)) return dir;
  return std::nullopt;
}

bool is_bare(const Path& dir) {
  struct stat head {}, objects {};
  return stat_follow(dir / "HEAD", head) && S_ISREG(head.st_mode) && stat_follow(dir / "objects", objects) &&
         S_ISDIR(objects.st_mode);
}

Path common_dir(const Path& gd) {
  // A linked worktree's git directory holds this file: "../.." in /r/.git/worktrees/w leads to
  // /r/.git.
  if (auto text = read_small_text(gd / "commondir")) {
    std::string_view t = qy::text::trim(*text);
    if (!t.empty()) return resolve_against(gd, t);
  }
  return gd;
}

std::uint64_t count_refs(const Path& dir) {
  auto entries = qy::fs::list_dir(dir);
  // A directory that cannot be listed adds nothing, while its siblings are still counted.
  if (!entries) return 0;
  std::uint64_t n = 0;
  for (const auto& e : *entries) {
    if (e.type == qy::fs::EntryType::file) ++n;
    else if (e.type == qy::fs::EntryType::directory) n += count_refs(dir / e.name);
  }
  return n;
}

std::optional<std::uint64_t> mtime(const Path& path) {
  struct stat st {};
  // A negative time must be refused before the cast, which would turn it into a huge unsigned
  // number.
  if (!stat_follow(path, st) || st.st_mtim.tv_sec < 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_mtim.tv_sec);
}

std::optional<Commit> commit_of(const Path& dir) {
  // git opens these blocking: a FIFO planted there would hold the caller
  // until the deadline, so such a repository gives no commit at once.
  if (auto gd = git_dir(dir)) {
    // HEAD belongs to the single worktree, config and packed-refs to the shared directory, so they
    // are looked up in different places. HEAD has to exist; the other two may be absent and only
    // count against the repository when they are not regular files.
    Path common = common_dir(*gd);
    struct stat st {};
    if (::stat((*gd / "HEAD").c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    for (const Path& p : {common / "config", common / "packed-refs"})
      if (::stat(p.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return std::nullopt;
  }
  // The unit separator 0x1F splits the fields, so spaces in names and subjects do no harm.
  // --no-show-signature keeps a configured signature check from printing ahead of the formatted
  // line.
  qy::proc::Command cmd("git", {"--no-optional-locks", "-C", dir.string(), "log", "-1", "--no-show-signature",
                                "--date=iso-strict", "--format=%H%x1f%cI%x1f%an%x1f%s"});
  cmd.search_path = true;
  cmd.env.set("GIT_OPTIONAL_LOCKS", "0").set("GIT_TERMINAL_PROMPT", "0").set("LC_ALL", "C");
  qy::proc::RunOptions opts;
  opts.timeout = std::chrono::seconds(30);
  opts.stdout_cap = 64 * 1024;
  opts.stderr_cap = 4096;
  auto out = qy::proc::run(cmd, opts);
  if (!out || !out->success() || out->out.truncated) return std::nullopt;
  std::string text = qy::text::utf8_lossy(out->out.bytes);
  std::string_view l = first_line(text);
  std::string_view parts[4];
  // Fields that are missing stay empty views; only an empty commit id rejects the result.
  for (int k = 0; k < 4; ++k) {
    if (k == 3) {
      std::size_t us = l.find('\x1f');
      parts[k] = l.substr(0, us);
      break;
    }
    std::size_t us = l.find('\x1f');
    parts[k] = l.substr(0, us);
    if (us == std::string_view::npos) break;
    l = l.substr(us + 1);
  }
  if (parts[0].empty()) return std::nullopt;
  // The subject (parts[3]) goes before the author (parts[2]), unlike in the format string, so the
  // two orders must be changed with care.
  return Commit{std::string(parts[0]), std::string(parts[1]), std::string(parts[3]), std::string(parts[2])};
}

}  // namespace harrowell::meta
