// A paste file opened for reading in windows: opened non-blocking (a FIFO
// planted under a paste's name never holds the reader), taken only when it
// is a regular file, and closed when the holder goes. Links are followed
// unless no_links says otherwise. One holder per instance.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace quillory::model {

class RegularFile {
 public:
  static std::optional<RegularFile> open(const std::string& path, bool no_links = false) {
    if (path.find('\0') != std::string::npos) return std::nullopt;
    RegularFile f(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | (no_links ? O_NOFOLLOW : 0)));
    struct stat st {};
    if (f.fd_ < 0 || ::fstat(f.fd_, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    f.size_ = static_cast<std::uint64_t>(st.st_size);
    return f;
  }
  RegularFile(RegularFile&& o) noexcept : fd_(std::exchange(o.fd_, -1)), size_(o.size_) {}
  RegularFile& operator=(RegularFile&&) = delete;
  ~RegularFile() {
    if (fd_ >= 0) ::close(fd_);
  }

  int fd() const { return fd_; }
  std::uint64_t size() const { return size_; }  // when it was opened

 private:
  explicit RegularFile(int fd) : fd_(fd) {}
  int fd_ = -1;
  std::uint64_t size_ = 0;
};

}  // namespace quillory::model
