// A file read as text without holding it: searches and small reads by
// pread over a bounded buffer, so code written against a string_view's
// find / rfind / substr can walk a file of any size. The file must not
// change while it is walked (the caller holds it open and has checked it).
// Not thread-safe: one walker per instance.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

namespace quillory::model {

class FileText {
 public:
  static constexpr std::size_t npos = std::string_view::npos;
  // The bytes [offset, offset + size) of the open file fd (not owned), as
  // positions 0 to size.
  FileText(int fd, std::size_t size, std::size_t block = std::size_t{1} << 20, std::uint64_t offset = 0)
      : fd_(fd), size_(size), block_(block), offset_(offset) {}

  std::size_t size() const { return size_; }
  // The first needle at or after from; npos when none. Repeated searches for
  // one needle from rising positions read each byte once.
  std::size_t find(std::string_view needle, std::size_t from = 0) const;
  std::size_t find(char c, std::size_t from = 0) const { return find(std::string_view(&c, 1), from); }
  // The last needle that starts at or after lowest; npos when none.
  std::size_t rfind_from(std::string_view needle, std::size_t lowest) const;
  // Up to n bytes from pos (fewer at the end); "" when the read fails.
  std::string substr(std::size_t pos, std::size_t n) const;
  // The same into out, whose memory is kept for the next read.
  void substr_into(std::size_t pos, std::size_t n, std::string& out) const;
  bool starts_with(std::string_view s) const { return substr(0, s.size()) == s; }
  // Whether the read failed at some point (results are then not to be trusted).
  bool failed() const { return failed_; }
  // Asked before each block is read: true ends every search and read from
  // then on as a failure (a reader whose client has gone).
  void set_stop(std::function<bool()> stop) { stop_ = std::move(stop); }

 private:
  std::size_t read(std::size_t pos, char* buf, std::size_t n) const;
  struct Memo {
    std::size_t from, found;
  };
  int fd_;
  std::size_t size_;
  std::size_t block_;
  std::uint64_t offset_;
  mutable std::map<std::string, Memo, std::less<>> memo_;
  mutable bool failed_ = false;
  std::function<bool()> stop_;
};

}  // namespace quillory::model
