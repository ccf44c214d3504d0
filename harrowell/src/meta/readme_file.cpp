#include "harrowell/src/meta/readme_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cerrno>
#include <cstdlib>

#include "lib/fs/fs.hpp"
#include "lib/text/text.hpp"

namespace harrowell::meta {
namespace {

// The candidate's real path when it is a regular file inside dir.
std::optional<std::filesystem::path> contained_regular(const std::filesystem::path& dir, std::string_view name) {
  auto real = qy::fs::join_contained_real(dir, name);
  if (!real) return std::nullopt;
  struct stat st {};
  if (::stat(real->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return *real;
}

std::optional<ReadmeFile> read_real(const std::filesystem::path& real, std::string_view name) {
  int fd = ::open(real.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  ReadmeFile f;
  f.name = std::string(name);
  f.size = st.st_size < 0 ? 0 : static_cast<std::uint64_t>(st.st_size);
  f.modified = st.st_mtim.tv_sec < 0 ? 0 : static_cast<std::uint64_t>(st.st_mtim.tv_sec);
  f.head.resize(kReadmeReadCap);
  std::size_t got = 0;
  while (got < kReadmeReadCap) {
    ssize_t n = ::read(fd, f.head.data() + got, kReadmeReadCap - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  f.head.resize(got);
  return f;
}

}  // namespace

ReadmeSearch find_readme(const std::filesystem::path& dir, ReadmeFile& out) {
  for (std::string_view name : kReadmeNames) {
    auto real = contained_regular(dir, name);
    if (!real) continue;
    auto f = read_real(*real, name);
    if (!f) return ReadmeSearch::unreadable;
    out = std::move(*f);
    return ReadmeSearch::found;
  }
  return ReadmeSearch::none;
}

std::optional<ReadmeFile> read_contained(const std::filesystem::path& dir, std::string_view name) {
  auto real = contained_regular(dir, name);
  if (!real) return std::nullopt;
  return read_real(*real, name);
}

std::optional<ReadmeFile> read_path_within(const std::filesystem::path& dir, const std::filesystem::path& path) {
  char buf[PATH_MAX];
  if (!::realpath(dir.c_str(), buf)) return std::nullopt;
  std::string base = buf;
  if (!::realpath(path.c_str(), buf)) return std::nullopt;
  std::string real = buf;
  if (base != "/") base += '/';
  if (!real.starts_with(base) || real.size() == base.size()) return std::nullopt;
  struct stat st {};
  if (::stat(real.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return read_real(real, path.filename().string());
}

std::string decode_readme(std::string_view head) {
  return qy::text::utf8_lossy(head.substr(0, std::min(head.size(), kReadmeDecodeCap)));
}

}  // namespace harrowell::meta
