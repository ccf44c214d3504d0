// An unnamed file in the spool for bytes that arrive with a request (a
// body, a multipart field), so that reading them holds a piece at a time.
// Gone with its descriptor: a crash leaves nothing behind.
#pragma once

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "lib/fs/fs.hpp"

namespace quillory::handlers {

class SpoolTempFile {
 public:
  SpoolTempFile() = default;
  SpoolTempFile(const SpoolTempFile&) = delete;
  SpoolTempFile& operator=(const SpoolTempFile&) = delete;
  ~SpoolTempFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool open(const std::string& dir) {
    fd_ = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd_ >= 0) return true;
    // File systems without unnamed temporaries: a private name, unlinked at once.
    std::string name = dir + "/.paste-multipart.XXXXXX";
    fd_ = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd_ < 0) return false;
    ::unlink(name.c_str());
    return true;
  }
  bool restart() {
    size_ = 0;
    return ::ftruncate(fd_, 0) == 0;
  }
  int fd() const { return fd_; }
  std::uint64_t size() const { return size_; }
  bool append(std::string_view piece) {
    while (!piece.empty()) {
      ssize_t n = ::pwrite(fd_, piece.data(), piece.size(), static_cast<off_t>(size_));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      size_ += static_cast<std::uint64_t>(n);
      piece.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  // The bytes [begin, begin + n), into a string of that size.
  std::optional<std::string> read(std::uint64_t begin, std::uint64_t n) const { return qy::fs::pread_at(fd_, begin, n); }
  std::optional<std::string> read_back() const { return read(0, size_); }

  // The file's bytes mapped for reading: pages of the file, not memory of
  // the process's own, so a large body is read where it lies.
  class Mapped {
   public:
    Mapped(void* at, std::size_t n) : at_(at), n_(n) {}
    Mapped(const Mapped&) = delete;
    Mapped& operator=(const Mapped&) = delete;
    ~Mapped() {
      if (n_) ::munmap(at_, n_);
    }
    std::string_view view() const { return {static_cast<const char*>(at_), n_}; }

   private:
    void* at_;
    std::size_t n_;
  };
  std::unique_ptr<Mapped> map() const {
    if (size_ == 0) return std::make_unique<Mapped>(nullptr, 0);
    void* at = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd_, 0);
    if (at == MAP_FAILED) return nullptr;
    return std::make_unique<Mapped>(at, size_);
  }

 private:
  int fd_ = -1;
  std::uint64_t size_ = 0;
};

}  // namespace quillory::handlers
