/*
 * Searches and reads an open file by pread, one block at a time, so the descriptor's own position
 * is neither used nor moved. Searches and substrings share one read routine, which asks the stop
 * function first and records a failure. A search cut short by a failure also gives npos, so a miss
 * counts only while failed() is false.
 */
#include "server/model/file_text.hpp"

#include <cerrno>
#include <unistd.h>

#include <algorithm>
#include <vector>

namespace quillory::model {

std::size_t FileText::read(std::size_t pos, char* buf, std::size_t n) const {
  if (stop_ && stop_()) {
    failed_ = true;
    return 0;
  }
  std::size_t got = 0;
  while (got < n) {
    ssize_t r = ::pread(fd_, buf + got, n - got, static_cast<off_t>(offset_ + pos + got));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      failed_ = true;
      break;
    }
    // The file ended before the size given: the short count goes back without being marked as a
    // failure.
    if (r == 0) break;
    got += static_cast<std::size_t>(r);
  }
  return got;
}

std::size_t FileText::find(std::string_view needle, std::size_t from) const {
  if (needle.empty()) return from <= size_ ? from : npos;
  // The first needle at or after a position p is also the first at or
  // after any later position up to it.
  auto memo = memo_.find(needle);
  // After a search from 10 that found 50, one from 30 answers 50 at once, while one from 5 or from
  // 60 reads again.
  if (memo != memo_.end() && from >= memo->second.from && (memo->second.found == npos || memo->second.found >= from))
    return memo->second.found;
  std::size_t found = npos;
  std::vector<char> buf(block_ + needle.size());
  for (std::size_t at = from; at + needle.size() <= size_;) {
    const std::size_t want = std::min(block_ + needle.size() - 1, size_ - at);
    const std::size_t got = read(at, buf.data(), want);
    if (got < needle.size()) break;
    std::string_view piece(buf.data(), got);
    if (auto p = piece.find(needle); p != std::string_view::npos) {
      found = at + p;
      break;
    }
    if (got < want) break;
    // Windows overlap by one byte less than the needle, so a match across the border is found:
    // block 8 and needle 3 read 10 bytes and step on by 8.
    at += got - (needle.size() - 1);
  }
  if (memo != memo_.end()) memo->second = {from, found};
  else memo_.emplace(std::string(needle), Memo{from, found});
  return found;
}

std::size_t FileText::rfind_from(std::string_view needle, std::size_t lowest) const {
  // The first test keeps the unsigned subtraction in the second from wrapping.
  if (needle.size() > size_ || lowest > size_ - needle.size()) return npos;
  std::vector<char> buf(block_ + needle.size());
  std::size_t end = size_;  // the search covers starts in [lowest, end - needle.size()]
  while (end >= lowest + needle.size()) {
    const std::size_t start = end - lowest > block_ + needle.size() - 1 ? end - (block_ + needle.size() - 1) : lowest;
    const std::size_t got = read(start, buf.data(), end - start);
    if (got != end - start) return npos;
    std::string_view piece(buf.data(), got);
    if (auto p = piece.rfind(needle); p != std::string_view::npos) return start + p;
    if (start == lowest) break;
    // The next window's last possible start is start - 1: with needle 3 and start 8, end becomes
    // 10 and that start is 7.
    end = start + needle.size() - 1;
  }
  return npos;
}

std::string FileText::substr(std::size_t pos, std::size_t n) const {
  std::string out;
  substr_into(pos, n, out);
  return out;
}

void FileText::substr_into(std::size_t pos, std::size_t n, std::string& out) const {
  out.clear();
  if (pos >= size_) return;
  n = std::min(n, size_ - pos);
  out.resize(n);
  out.resize(read(pos, out.data(), n));
}

}  // namespace quillory::model
