/*
 * Builds 512-byte tar headers in zeroed memory and collects them, with entry data and zero
 * padding, in one growing string. append is append_header plus the data plus its padding, so an
 * archive written piece by piece must keep the same order: header, data, padding(size). Padding is
 * worked out from the length of the collected string, which therefore has to stand on a block
 * boundary whenever a header is appended. take and finish both hand that string over and leave it
 * empty for what follows.
 */
#include "lib/archive/tar.hpp"

#include <cstring>

#include <fmt/core.h>

namespace qy::archive {

namespace {

// Zero-fills to the full width: width 8 and 0644 give "0000644" and a NUL. False means the value
// needs more digits, and the field is then left as it was.
bool put_octal(char* field, std::size_t width, std::uint64_t v) {
  // width - 1 digits and a NUL.
  std::string digits = fmt::format("{:0{}o}", v, width - 1);
  // The fill is only a minimum width, so a large value makes a longer string. A 12-byte field
  // takes 11 digits, up to 8589934591.
  if (digits.size() > width - 1) return false;
  std::memcpy(field, digits.data(), digits.size());
  field[width - 1] = '\0';
  return true;
}

struct Header {
  char b[512] = {};
};

// The sum counts its own eight bytes as spaces and covers every other byte, so any field written
// after this call makes the header invalid.
void set_checksum(Header& h) {
  std::memset(h.b + 148, ' ', 8);
  std::uint64_t sum = 0;
  // The bytes are summed as unsigned; a signed char would subtract the bytes above 127 of a UTF-8
  // name.
  for (unsigned char c : h.b) sum += c;
  std::string digits = fmt::format("{:06o}", sum);
  std::memcpy(h.b + 148, digits.data(), 6);
  h.b[154] = '\0';
  h.b[155] = ' ';
}

void pad(std::string& out) {
  if (out.size() % 512) out.append(512 - out.size() % 512, '\0');
}

}  // namespace

std::expected<void, std::string> TarBuilder::append(char type, std::string_view name, std::string_view data,
                                                    std::uint32_t mode, std::int64_t mtime,
                                                    std::string_view link_name) {
  if (auto h = append_header(type, name, data.size(), mode, mtime, link_name); !h) return h;
  out_.append(data);
  pad(out_);
  return {};
}

std::string TarBuilder::take() {
  std::string done = std::move(out_);
  // A moved-from string has no specified content, so it is cleared before reuse.
  out_.clear();
  return done;
}

std::string_view TarBuilder::padding(std::uint64_t size) {
  static constexpr char zeros[512] = {};
  return std::string_view(zeros, size % 512 ? 512 - size % 512 : 0);
}

std::expected<void, std::string> TarBuilder::append_header(char type, std::string_view name, std::uint64_t size,
                                                           std::uint32_t mode, std::int64_t mtime,
                                                           std::string_view link_name) {
  if (name.empty()) return std::unexpected(std::string("empty entry name"));
  if (name.find('\0') != std::string_view::npos) return std::unexpected(std::string("entry name holds a NUL byte"));
  if (type == '2') {
    if (link_name.empty()) return std::unexpected(std::string("empty link name"));
    // The link field holds 100 bytes and no long entry is written for link targets.
    if (link_name.size() > 100) return std::unexpected(std::string("link name is longer than 100 bytes"));
    if (link_name.find('\0') != std::string_view::npos)
      return std::unexpected(std::string("link name holds a NUL byte"));
  }
  std::string_view prefix, base = name;
  bool long_name = false;
  if (name.size() > 100 && format_ == TarFormat::gnu) {
    long_name = true;
  } else if (name.size() > 100) {
    long_name = true;
    // A split at a "/" that fits prefix (155) and name (100).
    for (std::size_t slash = name.find('/'); slash != std::string_view::npos; slash = name.find('/', slash + 1)) {
      // The index of the slash is also the prefix length. The first slash that leaves at most 100
      // bytes wins: with slashes at 20 and 60 in a 150-byte name, 129 bytes are too many and 89
      // fit.
      if (slash > 155) break;
      std::size_t rest = name.size() - slash - 1;
      // A slash at the very end would leave an empty base name.
      if (rest > 0 && rest <= 100) {
        prefix = name.substr(0, slash);
        base = name.substr(slash + 1);
        long_name = false;
        break;
      }
    }
  }
  Header h;
  if (long_name) {
    // GNU long-name entry: the full name as its data.
    Header l;
    std::memcpy(l.b, "././@LongLink", 13);
    put_octal(l.b + 100, 8, 0644);
    put_octal(l.b + 108, 8, 0);
    put_octal(l.b + 116, 8, 0);
    // The size counts the NUL written after the name.
    put_octal(l.b + 124, 12, name.size() + 1);
    put_octal(l.b + 136, 12, 0);
    l.b[156] = 'L';
    std::memcpy(l.b + 257, "ustar  ", 8);  // GNU magic and version
    set_checksum(l);
    out_.append(l.b, 512);
    out_.append(name);
    out_.push_back('\0');
    pad(out_);
    // The real header still carries the first 100 bytes of the name.
    base = name.substr(0, 100);
  }
  base.copy(h.b, base.size());
  put_octal(h.b + 100, 8, mode & 07777);
  put_octal(h.b + 108, 8, 0);
  put_octal(h.b + 116, 8, 0);
  if (!put_octal(h.b + 124, 12, size)) return std::unexpected(std::string("entry too large for ustar"));
  if (!put_octal(h.b + 136, 12, static_cast<std::uint64_t>(mtime < 0 ? 0 : mtime)))
    return std::unexpected(std::string("modification time does not fit ustar"));
  h.b[156] = type;
  link_name.copy(h.b + 157, link_name.size());
  if (format_ == TarFormat::gnu) {
    std::memcpy(h.b + 257, "ustar  ", 8);  // magic "ustar " and version " \0"
  } else {
    std::memcpy(h.b + 257, "ustar", 6);
    std::memcpy(h.b + 263, "00", 2);
  }
  prefix.copy(h.b + 345, prefix.size());
  set_checksum(h);
  out_.append(h.b, 512);
  return {};
}

std::string TarBuilder::finish() {
  out_.append(1024, '\0');
  std::string done = std::move(out_);
  out_.clear();
  return done;
}


}  // namespace qy::archive
