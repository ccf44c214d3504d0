// A zip reader over bytes in memory, by its central directory: members in
// directory order, names exactly as stored (no "\" rewriting, no character
// set conversion, so UTF-8 names come out whatever the locale), zip64
// sizes and offsets. Stored and Deflate members only; encrypted members are
// refused when opened. A member never delivers more bytes than it declares,
// and no two members share bytes, so reading every member inflates each
// byte of the archive at most once.
// The reader only views the bytes it was opened on; they must outlive it.
// Reads are const and may run from several threads.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qy::archive {

struct ZipMember {
  std::string name;        // raw bytes of the stored name
  bool is_dir = false;     // the name ends in "/" or "\"
  std::uint16_t flags = 0;
  std::uint16_t method = 0;
  std::uint32_t crc = 0;
  std::uint64_t compressed_size = 0;
  std::uint64_t size = 0;  // declared uncompressed size
  std::uint64_t local_offset = 0;
};

struct MemberData {
  std::string bytes;                 // at most the declared size
  std::optional<std::string> error;  // the read stopped early or the data is wrong
};

class ZipReader {
 public:
  // Refuses bytes without an end record, a directory outside the bytes,
  // damaged directory records, more than max_members members, or members
  // whose local headers and data overlap ("members 3 and 7 overlap": one
  // starts inside the other, or both name the same data).
  static std::expected<ZipReader, std::string> open(std::string_view bytes, std::uint64_t max_members = UINT64_MAX);

  const std::vector<ZipMember>& members() const { return members_; }

  // Whether member i can be read: its local header is sound, it is not
  // encrypted and its method is stored or Deflate.
  std::expected<void, std::string> check(std::size_t i) const;

  // Up to min(limit, declared size) bytes of member i (checked first). More
  // data than declared, a CRC mismatch of a whole member, or damaged data
  // give an error beside the bytes read until then.
  MemberData read(std::size_t i, std::uint64_t limit = UINT64_MAX) const;

 private:
  std::string_view bytes_;
  std::vector<ZipMember> members_;
  std::expected<std::string_view, std::string> data_of(std::size_t i) const;
  std::expected<void, std::string> overlap() const;
};

}  // namespace qy::archive
