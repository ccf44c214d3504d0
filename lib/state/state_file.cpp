/*
 * Loads and saves one text file of state, with a save that replaces the file in a single step.
 * Saving writes to a new temporary file beside the target, flushes it and renames it over the
 * target, so a failed write leaves the previous state in place. Loading treats a missing file and
 * a blank one alike, as no state.
 */
#include "lib/state/state_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "lib/crypto/crypto.hpp"
#include "lib/fs/fs.hpp"
#include "lib/text/text.hpp"

namespace qy::state {

namespace {

std::string random_suffix() { return qy::crypto::random_hex(8); }

struct Fd {
  int fd = -1;
  // Closes the descriptor on early returns from a save; -1 means there is nothing to close.
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

bool write_all(int fd, std::string_view data) {
  // write() may take only part of the data, so the loop goes on with what is left.
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

StateFile::StateFile(std::filesystem::path path) : path_(std::move(path)), namer_(random_suffix) {}

std::expected<std::optional<std::string>, std::string> StateFile::load_text() const {
  struct stat st {};
  // Having no state yet is a normal result, not an error.
  if (::stat(path_.c_str(), &st) != 0) return std::optional<std::string>();
  auto text = qy::fs::read_file(path_);
  if (!text) return std::unexpected("read " + path_.string() + ": " + text.error());
  if (qy::text::trim(*text).empty()) return std::optional<std::string>();
  return std::optional<std::string>(std::move(*text));
}

std::expected<void, std::string> StateFile::save_text(std::string_view text) const {
  std::filesystem::path dir = path_.parent_path();
  if (!dir.empty()) {
    struct stat st {};
    bool existed = ::stat(dir.c_str(), &st) == 0;
    if (!existed || !S_ISDIR(st.st_mode)) {
      if (auto made = qy::fs::make_dirs(dir); !made) return std::unexpected("create " + dir.string() + ": " + made.error());
      // Only a directory we made is ours to close; an existing one (say /tmp)
      // keeps its mode.
      if (!existed) (void)::chmod(dir.c_str(), 0700);
    }
  }
  std::string name = path_.filename().string();
  // Used only to build the temporary name; the final rename still goes to path_.
  if (name.empty() || !qy::text::is_valid_utf8(name)) name = "state.json";

  Fd out;
  std::filesystem::path tmp;
  // A name taken by something else (a planted link, a stale file) is never
  // opened: try another one.
  for (int attempt = 0; attempt < 8; ++attempt) {
    // Placed in the target's own directory because rename() cannot cross file systems.
    tmp = (dir.empty() ? std::filesystem::path(".") : dir) / ("." + name + ".tmp-" + namer_());
    out.fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    // Only a taken name is worth another try; any other error would come back.
    if (out.fd >= 0 || errno != EEXIST) break;
  }
  if (out.fd < 0) return std::unexpected("open " + tmp.string() + ": " + qy::text::last_os_error());
  (void)::fchmod(out.fd, 0600);
  if (!write_all(out.fd, text)) {
    // Taken before unlink(), which may overwrite errno.
    std::string err = qy::text::last_os_error();
    ::unlink(tmp.c_str());
    return std::unexpected("write " + tmp.string() + ": " + err);
  }
  (void)::fsync(out.fd);
  ::close(out.fd);
  // Keeps the destructor from closing the same number again, which by then might belong to another
  // file.
  out.fd = -1;
  if (::rename(tmp.c_str(), path_.c_str()) != 0) {
    std::string err = qy::text::last_os_error();
    // Temporary names are unique per save, so nothing would ever reuse it.
    ::unlink(tmp.c_str());
    return std::unexpected("rename " + path_.string() + ": " + err);
  }
  return {};
}

}  // namespace qy::state
