/*
 * Compresses the inputs one after another with a single libdeflate compressor and lays the archive
 * out in one string. Each member's local header, name and packed bytes go straight to out, while
 * its directory record collects in central, because the directory has to follow all members and
 * needs their offsets. After the loop central is appended, then the zip64 records if the member
 * count calls for them, then the end record. Member sizes and offsets are kept to 32 bits; input
 * that exceeds them gives an error and no archive.
 */
#include "lib/archive/zip_writer.hpp"

#include <fmt/core.h>
#include <libdeflate.h>

#include <memory>

namespace qy::archive {

namespace {

void put16(std::string& o, std::uint16_t v) {
  o += static_cast<char>(v & 0xFF);
  o += static_cast<char>(v >> 8);
}
void put32(std::string& o, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) o += static_cast<char>((v >> (8 * i)) & 0xFF);
}
void put64(std::string& o, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) o += static_cast<char>((v >> (8 * i)) & 0xFF);
}

constexpr std::uint16_t kVersion = 20;    // deflate; made by MS-DOS: no permissions
constexpr std::uint16_t kMadeByUnix = (3 << 8) | 20;
constexpr std::uint16_t kVersion64 = 45;  // the zip64 end records
constexpr std::uint16_t kDeflate = 8;
constexpr std::uint16_t kDosTime = 0;                        // 00:00:00
constexpr std::uint16_t kDosDate = (0 << 9) | (1 << 5) | 1;  // 1980-01-01
// All ones is the mark for a value kept in zip64 data, so the largest usable size or offset is one
// less.
constexpr std::uint64_t k32 = 0xFFFFFFFFu;

struct CompressorFree {
  void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};

}  // namespace

std::expected<std::string, std::string> write_zip(const std::vector<ZipInput>& members) {
  std::unique_ptr<libdeflate_compressor, CompressorFree> comp(libdeflate_alloc_compressor(6));
  if (!comp) return std::unexpected("cannot allocate the deflate compressor");

  std::string out;
  std::string central;
  std::string packed;
  for (const auto& m : members) {
    const std::string& name = m.name;
    const std::string_view data = m.data;
    if (name.size() > 0xFFFF) return std::unexpected(fmt::format("member name too long: {}", name));
    if (data.size() >= k32) return std::unexpected(fmt::format("member too large: {}", name));
    // Room for the worst case; libdeflate returns 0 when the output does not fit. The buffer is
    // reused, so just its first n bytes belong to this member.
    packed.resize(libdeflate_deflate_compress_bound(comp.get(), data.size()));
    std::size_t n = libdeflate_deflate_compress(comp.get(), data.data(), data.size(),
                                                packed.data(), packed.size());
    if (n == 0 && !data.empty()) return std::unexpected(fmt::format("cannot deflate {}", name));
    const std::uint32_t crc = libdeflate_crc32(0, data.data(), data.size());
    const std::uint64_t offset = out.size();
    if (offset >= k32) return std::unexpected("archive larger than 4 GiB");

    // The 26 bytes that both headers have in common, in the same order. With the signature they
    // make the 30-byte local header; the directory record adds 16 more to reach 46.
    auto common = [&](std::string& o) {
      put16(o, kVersion);  // version needed
      put16(o, 0);         // flags
      put16(o, kDeflate);
      put16(o, kDosTime);
      put16(o, kDosDate);
      put32(o, crc);
      // Should n pass 32 bits and be cut here, out has grown past the limit as well, and the test
      // after the loop refuses the archive.
      put32(o, static_cast<std::uint32_t>(n));
      put32(o, static_cast<std::uint32_t>(data.size()));
      put16(o, static_cast<std::uint16_t>(name.size()));
      put16(o, 0);  // extra field length
    };
    put32(out, 0x04034b50);
    common(out);
    out += name;
    out.append(packed.data(), n);

    put32(central, 0x02014b50);
    // The high byte, 3 for Unix, tells readers to take the upper half of the external attributes
    // as a file mode: 0644 is stored there as 0x81A4.
    put16(central, m.unix_mode ? kMadeByUnix : kVersion);  // version made by
    common(central);
    put16(central, 0);  // comment length
    put16(central, 0);  // disk number
    put16(central, 0);  // internal attributes
    // A regular file with its permission bits, when the member has a mode.
    put32(central, m.unix_mode ? (0100000u | (*m.unix_mode & 07777u)) << 16 : 0u);
    put32(central, static_cast<std::uint32_t>(offset));
    central += name;
  }

  const std::uint64_t cd_offset = out.size();
  const std::uint64_t cd_size = central.size();
  const std::uint64_t count = members.size();
  // Afterwards neither the directory's size nor its offset can be all ones, which leaves the
  // member count as the one reason for zip64 records.
  if (cd_offset + cd_size >= k32) return std::unexpected("archive larger than 4 GiB");
  out += central;

  // More members than the classic end record counts take the zip64 records.
  const bool zip64 = count > 0xFFFE;
  if (zip64) {
    const std::uint64_t rec_offset = out.size();
    put32(out, 0x06064b50);
    // Length of what follows in this record: 56 bytes less the 12 of the signature and this field.
    put64(out, 44);
    put16(out, kVersion64);
    put16(out, kVersion64);
    put32(out, 0);
    put32(out, 0);
    put64(out, count);
    put64(out, count);
    put64(out, cd_size);
    put64(out, cd_offset);
    // The 20-byte locator must stay directly before the end record, where readers look for it.
    put32(out, 0x07064b50);
    put32(out, 0);
    put64(out, rec_offset);
    put32(out, 1);
  }
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  put16(out, zip64 ? 0xFFFF : static_cast<std::uint16_t>(count));
  put16(out, zip64 ? 0xFFFF : static_cast<std::uint16_t>(count));
  put32(out, static_cast<std::uint32_t>(cd_size));
  put32(out, static_cast<std::uint32_t>(cd_offset));
  put16(out, 0);  // comment length
  return out;
}

}  // namespace qy::archive
