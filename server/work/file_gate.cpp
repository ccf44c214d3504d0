/*
 * Reads files for the surface only from below a set of root directories. A read resolves the path,
 * checks it against the roots, opens it, checks the opened file again, and only then offers its
 * identity to the caller's reuse callback or loads the bytes. A gate keeps its roots unchanged
 * after construction, so reads share no mutable state. The file route uses the same steps with
 * roots worked out on each call.
 */
#include "server/work/file_gate.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include <fmt/format.h>

#include "lib/text/text.hpp"
#include "server/work/bundles.hpp"
#include "server/work/surface.hpp"
#include "server/work/task_scan.hpp"

namespace quillory::surface {
namespace {

// With a null buffer realpath allocates the result, which has to be freed here. It fails for a
// path that does not exist, leaving the reason in err.
std::optional<std::string> canonical_of(const std::filesystem::path& p, int& err) {
  char* c = ::realpath(p.c_str(), nullptr);
  if (!c) {
    err = errno;
    return std::nullopt;
  }
  std::string out(c);
  std::free(c);
  return out;
}

// The character after the root has to be a slash: "/srv/a" holds "/srv/a/x" but not "/srv/ab". The
// root "/" needs its own case because it already ends in that slash.
bool under(const std::string& path, const std::string& root) {
  if (root == "/") return !path.empty() && path[0] == '/';
  return path == root || (path.size() > root.size() && path.starts_with(root) && path[root.size()] == '/');
}

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Times are folded into nanoseconds, so two writes within the same second can still give different
// identities.
FileId id_of(const struct stat& st) {
  return FileId{st.st_dev, st.st_ino, st.st_size,
                std::int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
                std::int64_t(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec};
}

}  // namespace

Gate::Gate(std::vector<std::filesystem::path> roots) : roots_(std::move(roots)) {
  // A root that does not resolve admits nothing, yet it stays in roots_ and is named in the error
  // text.
  for (const auto& r : roots_) {
    int err = 0;
    if (auto c = canonical_of(r, err)) canonical_roots_.push_back(std::move(*c));
  }
}

bool Gate::inside(const std::string& canonical) const {
  for (const auto& r : canonical_roots_)
    if (under(canonical, r)) return true;
  return false;
}

std::expected<Gate::Read, std::string> Gate::read(const std::filesystem::path& p, std::uint64_t limit,
                                                  const Reuse& reuse) const {
  int err = 0;
  auto c = canonical_of(p, err);
  if (!c) return std::unexpected(fmt::format("{}: {}", display(p), qy::text::os_error_text(err)));
  auto outside = [&](const std::string& where) {
    std::vector<std::string> shown;
    for (const auto& r : roots_) shown.push_back(display(r));
    return std::unexpected(fmt::format("{} is outside the task and capture directories ({})",
                                       qy::text::utf8_lossy(where), qy::text::join(shown, ", ")));
  };
  if (!inside(*c)) return outside(*c);
  // No link is followed past this point, and a FIFO does not stall the open.
  Fd f{::open(c->c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK)};
  if (f.fd < 0) return std::unexpected(qy::text::os_error_text(errno));
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) return std::unexpected(qy::text::os_error_text(errno));
  const std::string shown = qy::text::utf8_lossy(*c);
  if (S_ISDIR(st.st_mode)) return std::unexpected(fmt::format("{} is a directory", shown));
  if (!S_ISREG(st.st_mode)) return std::unexpected(fmt::format("{} is not a regular file", shown));
  // A component swapped for a link between realpath and open shows here.
  char buf[PATH_MAX + 1];
  const std::string proc = fmt::format("/proc/self/fd/{}", f.fd);
  const ssize_t n = ::readlink(proc.c_str(), buf, PATH_MAX);
  if (n > 0) {
    // readlink writes no terminating null, so the length it returns bounds the string.
    std::string real(buf, std::size_t(n));
    if (!inside(real)) return outside(real);
  }
  if (std::uint64_t(st.st_size) > limit)
    return std::unexpected(fmt::format("{} is {} bytes, over the {} byte limit", shown, st.st_size, limit));
  Read out{*c, id_of(st), std::nullopt};
  // Reuse is asked only after all checks, so a cached value is not handed out for a file that is
  // now outside the roots or too large.
  if (reuse && reuse(out.canonical, out.id)) return out;
  std::string bytes;
  bytes.reserve(std::size_t(st.st_size));
  char chunk[65536];
  for (;;) {
    const ssize_t got = ::read(f.fd, chunk, sizeof chunk);
    if (got < 0) {
      // A signal interrupted the read before any data arrived; it is simply tried again.
      if (errno == EINTR) continue;
      return std::unexpected(qy::text::os_error_text(errno));
    }
    if (got == 0) break;
    bytes.append(chunk, std::size_t(got));
    // A file that grew past the limit since it was looked at.
    if (bytes.size() > limit)
      return std::unexpected(fmt::format("{} is {} bytes, over the {} byte limit", shown,
                                         std::max<std::uint64_t>(bytes.size(), std::uint64_t(st.st_size)), limit));
  }
  out.bytes = std::move(bytes);
  return out;
}

std::vector<std::filesystem::path> surface_roots() {
  auto roots = tasks_dirs();
  roots.push_back(capture_dir());
  return roots;
}

std::expected<FileText, std::string> read_allowed(std::string_view path, std::uint64_t limit) {
  const Gate gate(surface_roots());
  auto r = gate.read(expand_path(path), limit);
  if (!r) return std::unexpected(std::move(r.error()));
  // No reuse callback was passed, so a successful read has its bytes and the dereference holds.
  return FileText{qy::text::utf8_lossy(r->canonical), qy::text::utf8_lossy(*r->bytes)};
}

}  // namespace quillory::surface
