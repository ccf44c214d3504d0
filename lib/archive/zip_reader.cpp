/*
 * Parses a zip archive held in memory and delivers the bytes of its members. open() finds the end
 * record near the tail, follows it to the central directory, turns each directory record into a
 * ZipMember and refuses the archive when members overlap. read() first runs check(), which uses
 * data_of() to get from the recorded offset past the local header to the stored bytes, and then
 * copies or inflates them. Sizes, method and CRC come from the directory; the local header
 * supplies just its signature and its own name and extra lengths. Offsets taken from the archive
 * are bounds-checked before the bytes behind them are read.
 */
#include "lib/archive/zip_reader.hpp"

#include <zlib.h>

#include <algorithm>

namespace qy::archive {

namespace {

constexpr std::uint32_t kEndSig = 0x06054b50;
constexpr std::uint32_t kEnd64Sig = 0x06064b50;
constexpr std::uint32_t kLocator64Sig = 0x07064b50;
constexpr std::uint32_t kCentralSig = 0x02014b50;
constexpr std::uint32_t kLocalSig = 0x04034b50;

// Little-endian on any host: the bytes 0x34 0x12 give 0x1234. The casts to unsigned char keep a
// byte of 0x80 or more from being sign-extended. The caller must have made sure that both bytes
// exist.
std::uint16_t u16(std::string_view b, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) | static_cast<unsigned char>(b[at + 1]) << 8);
}
std::uint32_t u32(std::string_view b, std::size_t at) {
  return static_cast<std::uint32_t>(u16(b, at)) | static_cast<std::uint32_t>(u16(b, at + 2)) << 16;
}
std::uint64_t u64(std::string_view b, std::size_t at) {
  return static_cast<std::uint64_t>(u32(b, at)) | static_cast<std::uint64_t>(u32(b, at + 4)) << 32;
}

// Subtracts instead of testing at + len, which could wrap for 64-bit values read from the archive.
// The first test keeps the subtraction from going below zero.
bool fits(std::string_view b, std::uint64_t at, std::uint64_t len) { return at <= b.size() && len <= b.size() - at; }

}  // namespace

std::expected<ZipReader, std::string> ZipReader::open(std::string_view bytes, std::uint64_t max_members) {
  // 22 bytes is the end record without a comment; this also keeps the size subtractions below from
  // wrapping.
  if (bytes.size() < 22) return std::unexpected("not a zip archive: no end of central directory record");
  // The end record sits in the last 22 + 65535 bytes (its comment may be
  // that long); the last signature whose comment reaches the end wins.
  std::optional<std::size_t> end;
  const std::size_t lowest = bytes.size() > 22 + 65535 ? bytes.size() - 22 - 65535 : 0;
  // The test comes before the decrement, so the body runs from size - 22 down to lowest inclusive
  // and at never wraps: an archive of 22 bytes gets one pass, with at = 0.
  for (std::size_t at = bytes.size() - 22 + 1; at-- > lowest;) {
    if (u32(bytes, at) != kEndSig) continue;
    // A record at 100 with a comment of 8 bytes needs an archive of exactly 130 bytes.
    if (at + 22 + u16(bytes, at + 20) == bytes.size()) {
      end = at;
      break;
    }
    // Fallback when no comment length fits: the signature nearest the end, so a few bytes appended
    // to an archive do not hide its directory.
    if (!end) end = at;
  }
  if (!end) return std::unexpected("not a zip archive: no end of central directory record");
  std::uint64_t count = u16(bytes, *end + 10);
  std::uint64_t dir_size = u32(bytes, *end + 12);
  std::uint64_t dir_offset = u32(bytes, *end + 16);
  if (u16(bytes, *end + 4) != 0 || u16(bytes, *end + 6) != 0)
    return std::unexpected("multi-disk zip archives are not supported");
  // All ones in a field means that the real value stands in the zip64 record. Its 20-byte locator
  // lies directly before the end record and holds the record's offset 8 bytes in. All three values
  // are then taken from there, not just the one that was all ones.
  if (count == 0xFFFF || dir_size == 0xFFFFFFFF || dir_offset == 0xFFFFFFFF) {
    if (*end < 20 || u32(bytes, *end - 20) != kLocator64Sig)
      return std::unexpected("zip64 end of central directory locator missing");
    const std::uint64_t at = u64(bytes, *end - 20 + 8);
    if (!fits(bytes, at, 56) || u32(bytes, at) != kEnd64Sig)
      return std::unexpected("zip64 end of central directory record missing");
    count = u64(bytes, at + 32);
    dir_size = u64(bytes, at + 40);
    dir_offset = u64(bytes, at + 48);
  }
  // Once this holds, dir_offset + dir_size below cannot wrap. The two count tests that follow must
  // stay ahead of reserve(), which would otherwise allocate for whatever count the archive states.
  if (!fits(bytes, dir_offset, dir_size)) return std::unexpected("central directory lies outside the archive");
  if (count > max_members) return std::unexpected("more than " + std::to_string(max_members) + " entries");
  // Each record takes at least 46 bytes: a count the directory cannot hold is damage.
  if (count > dir_size / 46) return std::unexpected("central directory is shorter than its member count");

  ZipReader r;
  r.bytes_ = bytes;
  r.members_.reserve(count);
  std::uint64_t at = dir_offset;
  const std::uint64_t dir_end = dir_offset + dir_size;
  for (std::uint64_t i = 0; i < count; ++i) {
    if (at + 46 > dir_end || u32(bytes, at) != kCentralSig)
      return std::unexpected("damaged central directory record " + std::to_string(i));
    ZipMember m;
    m.flags = u16(bytes, at + 8);
    m.method = u16(bytes, at + 10);
    m.crc = u32(bytes, at + 16);
    m.compressed_size = u32(bytes, at + 20);
    m.size = u32(bytes, at + 24);
    const std::uint64_t name_len = u16(bytes, at + 28), extra_len = u16(bytes, at + 30),
                        comment_len = u16(bytes, at + 32);
    m.local_offset = u32(bytes, at + 42);
    // The fixed 46 bytes were tested first so that the three lengths could be read; now the
    // variable part must end inside the directory too.
    if (at + 46 + name_len + extra_len + comment_len > dir_end)
      return std::unexpected("damaged central directory record " + std::to_string(i));
    m.name.assign(bytes.substr(at + 46, name_len));
    // Zip64 extra field: the 64-bit values of the fields set to all ones, in this order.
    std::string_view extra = bytes.substr(at + 46 + name_len, extra_len);
    for (std::size_t e = 0; e + 4 <= extra.size();) {
      const std::uint16_t id = u16(extra, e), len = u16(extra, e + 2);
      // A block that overruns the extra field ends the scan, and the member keeps the values it
      // has so far.
      if (e + 4 + len > extra.size()) break;
      if (id == 0x0001) {
        std::size_t p = e + 4;
        auto take = [&](std::uint64_t& field) {
          // Fields that were not all ones have no slot, so p must not move for them: with a size
          // of 10 and a compressed size of 0xFFFFFFFF, the first 8 bytes are the compressed size.
          // If the slot is missing, the field stays 0xFFFFFFFF.
          if (field != 0xFFFFFFFF) return;
          if (p + 8 <= e + 4 + len) {
            field = u64(extra, p);
            p += 8;
          }
        };
        take(m.size);
        take(m.compressed_size);
        take(m.local_offset);
      }
      e += 4 + len;
    }
    m.is_dir = !m.name.empty() && (m.name.back() == '/' || m.name.back() == '\\');
    r.members_.push_back(std::move(m));
    at += 46 + name_len + extra_len + comment_len;
  }
  if (auto o = r.overlap(); !o) return std::unexpected(o.error());
  return r;
}

std::expected<void, std::string> ZipReader::overlap() const {
  // Each readable member spans its local header and its data. Members that
  // share bytes would let a small archive have one stream inflated once per
  // directory record. Members whose header does not read are left to check().
  struct Span {
    std::uint64_t start, end;
    std::size_t index;
  };
  std::vector<Span> spans;
  spans.reserve(members_.size());
  for (std::size_t i = 0; i < members_.size(); ++i) {
    const ZipMember& m = members_[i];
    if (!fits(bytes_, m.local_offset, 30) || u32(bytes_, m.local_offset) != kLocalSig) continue;
    const std::uint64_t start = m.local_offset + 30 + u16(bytes_, m.local_offset + 26) + u16(bytes_, m.local_offset + 28);
    if (!fits(bytes_, start, m.compressed_size)) continue;
    spans.push_back({m.local_offset, start + m.compressed_size, i});
  }
  // In order of start, a span need only be compared with the furthest end reached before it. The
  // index settles equal starts, so the members named in the error do not depend on the sort.
  std::sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) {
    return a.start != b.start ? a.start < b.start : a.index < b.index;
  });
  for (std::size_t k = 1, widest = 0; k < spans.size(); ++k) {
    // Touching is allowed: after a span that ends at 100, a start of 100 passes and a start of 99
    // does not.
    if (spans[k].start < spans[widest].end) {
      const auto [a, b] = std::minmax(spans[widest].index, spans[k].index);
      return std::unexpected("members " + std::to_string(a) + " and " + std::to_string(b) + " overlap");
    }
    if (spans[k].end > spans[widest].end) widest = k;
  }
  return {};
}

std::expected<std::string_view, std::string> ZipReader::data_of(std::size_t i) const {
  if (i >= members_.size()) return std::unexpected("no such member");
  const ZipMember& m = members_[i];
  if (!fits(bytes_, m.local_offset, 30) || u32(bytes_, m.local_offset) != kLocalSig)
    return std::unexpected("invalid local file header");
  // The name and extra lengths must be the local header's own, as they may differ from those in
  // the directory.
  const std::uint64_t start = m.local_offset + 30 + u16(bytes_, m.local_offset + 26) + u16(bytes_, m.local_offset + 28);
  if (!fits(bytes_, start, m.compressed_size)) return std::unexpected("member data lies outside the archive");
  return bytes_.substr(start, m.compressed_size);
}

std::expected<void, std::string> ZipReader::check(std::size_t i) const {
  if (i >= members_.size()) return std::unexpected("no such member");
  const ZipMember& m = members_[i];
  if (m.flags & 0x0001) return std::unexpected("encrypted member: a password would be needed");
  if (m.method != 0 && m.method != 8)
    return std::unexpected("unsupported compression method " + std::to_string(m.method));
  if (auto d = data_of(i); !d) return std::unexpected(d.error());
  return {};
}

MemberData ZipReader::read(std::size_t i, std::uint64_t limit) const {
  MemberData out;
  if (auto ok = check(i); !ok) {
    out.error = ok.error();
    return out;
  }
  const ZipMember& m = members_[i];
  // check() has already had a value from data_of(i), so the dereference holds.
  std::string_view data = *data_of(i);
  const std::uint64_t want = std::min(limit, m.size);
  // The CRC and the declared size describe the full data, so a read cut short by limit cannot be
  // tested against them.
  const bool whole = want == m.size;
  if (m.method == 0) {
    out.bytes.assign(data.substr(0, std::min<std::uint64_t>(want, data.size())));
    if (data.size() < want) out.error = "member data is shorter than its declared size";
    else if (whole && data.size() > m.size) out.error = "member delivers more than its declared size";
  } else {
    z_stream z{};
    // Negative window bits select raw deflate: zip members carry no zlib header or trailer.
    if (inflateInit2(&z, -MAX_WBITS) != Z_OK) {
      out.error = "inflate could not start";
      return out;
    }
    // One byte past the declared size tells a member that lies about it.
    const std::uint64_t cap = whole ? want + 1 : want;
    // Starts with at most 1 MiB and doubles as output arrives, so a huge declared size alone does
    // not claim memory.
    out.bytes.resize(static_cast<std::size_t>(std::min<std::uint64_t>(cap, 1u << 20)));
    std::size_t produced = 0;
    std::size_t fed = 0;
    int rc = Z_OK;
    while (produced < cap) {
      if (produced == out.bytes.size())
        out.bytes.resize(static_cast<std::size_t>(std::min<std::uint64_t>(cap, out.bytes.size() * 2)));
      if (z.avail_in == 0 && fed < data.size()) {
        // zlib counts input and output in 32-bit fields, so both are passed in pieces of at most 1
        // GiB.
        const std::size_t take = std::min<std::size_t>(data.size() - fed, 1u << 30);
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data() + fed));
        z.avail_in = static_cast<uInt>(take);
        fed += take;
      }
      const std::size_t room = std::min<std::size_t>(out.bytes.size() - produced, 1u << 30);
      z.next_out = reinterpret_cast<Bytef*>(out.bytes.data() + produced);
      z.avail_out = static_cast<uInt>(room);
      rc = inflate(&z, Z_NO_FLUSH);
      produced += room - z.avail_out;
      if (rc == Z_STREAM_END) break;
      // No progress with all input handed over means the stream was cut off. Z_BUF_ERROR in other
      // cases just goes round again for more room or input.
      if (rc == Z_BUF_ERROR && z.avail_in == 0 && fed >= data.size()) break;
      if (rc != Z_OK && rc != Z_BUF_ERROR) break;
    }
    inflateEnd(&z);
    // Reached by whole reads alone, since cap equals want otherwise. If all wanted bytes came but
    // the stream's end was not seen, that is no error here; for a whole read the CRC below
    // decides.
    if (produced > want) {
      produced = static_cast<std::size_t>(want);
      out.error = "member delivers more than its declared size";
    } else if (rc != Z_STREAM_END && produced < want) {
      out.error = rc == Z_DATA_ERROR ? "invalid deflate data" : "member data is shorter than its declared size";
    }
    out.bytes.resize(produced);
  }
  if (!out.error && whole) {
    const uLong crc = crc32_z(0, reinterpret_cast<const Bytef*>(out.bytes.data()), out.bytes.size());
    if (static_cast<std::uint32_t>(crc) != m.crc) out.error = "CRC mismatch";
  }
  return out;
}

}  // namespace qy::archive
