// Archives built in tests: zip members with any flags, method, declared size
// and order of directory records; ustar entries (with pax names); and the
// four compressors. Header-only; link ql_archive (zlib, libbz2, liblzma,
// libzstd).
#pragma once

#include <bzlib.h>
#include <lzma.h>
#include <zlib.h>
#include <zstd.h>

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qy::archive::fixtures {

// Little-endian, as zip requires: 0x0102 gives the bytes 02 01. Bits above the low 16 are dropped.
inline void put16(std::string& o, std::uint32_t v) {
  o.push_back(static_cast<char>(v & 0xFF));
  o.push_back(static_cast<char>((v >> 8) & 0xFF));
}
// The low half goes first, so 0x04034b50 comes out as "PK" followed by 3 and 4.
inline void put32(std::string& o, std::uint32_t v) {
  put16(o, v & 0xFFFF);
  put16(o, v >> 16);
}

inline std::string raw_deflate(std::string_view in) {
  z_stream z{};
  // Negative window bits give bare Deflate data without the zlib header and trailer, which is how
  // zip stores it.
  deflateInit2(&z, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  // deflateBound leaves room for the worst case, so a single call with Z_FINISH completes the
  // stream and no loop is needed.
  std::string out(deflateBound(&z, in.size()) + 16, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// The constructor lets tests write short forms such as {"a.txt", "abc"}. Fields can contradict
// each other on purpose: declared changes only the size written in the headers, never the data.
struct ZipEntry {
  ZipEntry(std::string n, std::string d, std::uint16_t m = 8, std::uint16_t f = 0,
           std::optional<std::uint32_t> size = std::nullopt)
      : name(std::move(n)), data(std::move(d)), method(m), flags(f), declared(size) {}
  std::string name;
  std::string data;
  std::uint16_t method = 8;  // 0 stored, 8 deflate, anything else as given
  std::uint16_t flags = 0;
  std::optional<std::uint32_t> declared;  // the uncompressed size written
};

// Members in order; the central directory in `order` (indexes), or in
// member order when empty.
inline std::string zip(const std::vector<ZipEntry>& entries, std::vector<std::size_t> order = {}) {
  std::string out, central;
  // offsets and packed are indexed by member, so the directory can be written in another order and
  // still point at the right bytes.
  std::vector<std::uint32_t> offsets;
  std::vector<std::string> packed;
  for (const auto& e : entries) {
    offsets.push_back(static_cast<std::uint32_t>(out.size()));
    // Only method 8 compresses. Any other number is written to the header as given, with the data
    // stored raw behind it.
    std::string body = e.method == 8 ? raw_deflate(e.data) : e.data;
    // The CRC is taken over the real data, even when the declared size is false.
    const auto crc = static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(e.data.data()),
                                                      static_cast<uInt>(e.data.size())));
    const std::uint32_t usize = e.declared.value_or(static_cast<std::uint32_t>(e.data.size()));
    put32(out, 0x04034b50);
    put16(out, 20);
    put16(out, e.flags);
    put16(out, e.method);
    put16(out, 0);
    // 0x21 is the DOS date 1 January 1980, with the time before it zero, so the output does not
    // depend on the clock.
    put16(out, 0x21);
    put32(out, crc);
    // The compressed size is the true one; only the uncompressed size after it can be overridden.
    put32(out, static_cast<std::uint32_t>(body.size()));
    put32(out, usize);
    put16(out, static_cast<std::uint32_t>(e.name.size()));
    put16(out, 0);
    out += e.name;
    out += body;
    // Moved only after the body was appended; the directory needs its size later.
    packed.push_back(std::move(body));
  }
  if (order.empty())
    for (std::size_t i = 0; i < entries.size(); ++i) order.push_back(i);
  // The directory begins where the last member ends.
  const auto dir_at = static_cast<std::uint32_t>(out.size());
  for (std::size_t i : order) {
    const auto& e = entries[i];
    const auto crc = static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(e.data.data()),
                                                      static_cast<uInt>(e.data.size())));
    put32(central, 0x02014b50);
    put16(central, 0x031E);  // made by Unix
    put16(central, 20);
    put16(central, e.flags);
    put16(central, e.method);
    put16(central, 0);
    put16(central, 0x21);
    put32(central, crc);
    put32(central, static_cast<std::uint32_t>(packed[i].size()));
    put32(central, e.declared.value_or(static_cast<std::uint32_t>(e.data.size())));
    put16(central, static_cast<std::uint32_t>(e.name.size()));
    put16(central, 0);
    put16(central, 0);
    put16(central, 0);
    put16(central, 0);
    // The upper 16 bits hold the Unix mode, here a regular file with 0644.
    put32(central, 0100644u << 16);
    // Ties the record to its member; the order changes the records and never the members.
    put32(central, offsets[i]);
    central += e.name;
  }
  out += central;
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  // The counts, for this disk and in total, come from order, so a shorter order leaves members
  // without a record.
  put16(out, static_cast<std::uint32_t>(order.size()));
  put16(out, static_cast<std::uint32_t>(order.size()));
  put32(out, static_cast<std::uint32_t>(central.size()));
  put32(out, dir_at);
  // The empty comment makes the end record exactly the last 22 bytes, which tests that patch it by
  // position rely on.
  put16(out, 0);
  return out;
}

// declared lets the size in the header disagree with the data that follows it, for archives cut
// short or lying about their length.
struct TarEntry {
  TarEntry(std::string n, std::string d, char t = '0', std::string l = {}, bool pax = false,
           std::optional<std::uint64_t> size = std::nullopt)
      : name(std::move(n)), data(std::move(d)), type(t), link(std::move(l)), pax_name(pax), declared(size) {}
  std::string name;
  std::string data;
  char type = '0';          // '0' file, '5' directory, '2' symlink, '6' FIFO
  std::string link;         // for '2'
  bool pax_name = false;    // write the name in a pax header
  std::optional<std::uint64_t> declared;  // size written in the header
};

// Builds one ustar block. Names and link targets are cut at 100 bytes without an error, so a
// longer name needs the pax route in tar.
inline std::string tar_header(std::string_view name, std::uint64_t size, char type, std::string_view link = {}) {
  std::string h(512, '\0');
  h.replace(0, std::min<std::size_t>(name.size(), 100), name.substr(0, 100));
  // snprintf ends each field with a NUL: seven digits and the NUL fill 8 bytes, eleven digits fill
  // 12.
  std::snprintf(h.data() + 100, 8, "%07o", 0644);
  std::snprintf(h.data() + 108, 8, "%07o", 0);
  std::snprintf(h.data() + 116, 8, "%07o", 0);
  std::snprintf(h.data() + 124, 12, "%011llo", static_cast<unsigned long long>(size));
  std::snprintf(h.data() + 136, 12, "%011o", 0);
  h[156] = type;
  h.replace(157, std::min<std::size_t>(link.size(), 100), link.substr(0, 100));
  // The explicit length keeps the NUL that belongs to the magic; as a plain literal the text would
  // end before it.
  h.replace(257, 6, std::string("ustar\0", 6));
  h.replace(263, 2, "00");
  // The checksum is taken with its own field set to spaces, so this comes after all the other
  // fields.
  h.replace(148, 8, "        ");
  unsigned sum = 0;
  for (unsigned char c : h) sum += c;
  // Six digits and a NUL take seven of the eight bytes; the last one is set to a space below.
  std::snprintf(h.data() + 148, 8, "%06o", sum);
  h[155] = ' ';
  return h;
}

// The outer remainder turns 512 into 0, so an aligned string gets no extra block.
inline void tar_pad(std::string& out) { out.append((512 - out.size() % 512) % 512, '\0'); }

inline std::string tar(const std::vector<TarEntry>& entries, bool end_blocks = true) {
  std::string out;
  for (const auto& e : entries) {
    if (e.pax_name) {
      const std::string rec = " path=" + e.name + "\n";
      // A pax record starts with its own length, digits included, so the length is searched
      // upwards. For "a.txt" the rest is 12 bytes: 13 fails since 2 + 12 is 14, then 14 fits and
      // the record reads "14 path=a.txt".
      std::size_t len = rec.size() + 1;
      while (std::to_string(len).size() + rec.size() != len) ++len;
      const std::string line = std::to_string(len) + rec;
      // Type 'x' holds attributes for the next entry only, so the real header must follow
      // directly.
      out += tar_header("PaxHeader", line.size(), 'x');
      out += line;
      tar_pad(out);
    }
    // The stand-alone name "pax-name" shows up if a reader ignores the record.
    out += tar_header(e.pax_name ? "pax-name" : e.name, e.declared.value_or(e.data.size()), e.type, e.link);
    out += e.data;
    tar_pad(out);
  }
  // Without the two zero blocks, a caller can append more blocks or another archive.
  if (end_blocks) out.append(1024, '\0');
  return out;
}

inline std::string gzip(std::string_view in) {
  z_stream z{};
  // Adding 16 to the window bits asks zlib for a gzip header and trailer.
  deflateInit2(&z, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, in.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

inline std::string bzip2(std::string_view in) {
  // bzip2 can grow its input slightly, so there is one percent and 1 KiB to spare. len goes in as
  // the capacity and comes back as the size written.
  unsigned len = static_cast<unsigned>(in.size() + in.size() / 100 + 1024);
  std::string out(len, '\0');
  BZ2_bzBuffToBuffCompress(out.data(), &len, const_cast<char*>(in.data()), static_cast<unsigned>(in.size()), 9, 0,
                           0);
  out.resize(len);
  return out;
}

// bzip2 of n zero bytes, fed in pieces (n may be far larger than memory).
inline std::string bzip2_zeros(std::uint64_t n) {
  bz_stream s{};
  BZ2_bzCompressInit(&s, 9, 0, 0);
  // The same 1 MiB of zeros is fed each round, so memory use does not grow with n, only with the
  // compressed output.
  std::string zeros(1 << 20, '\0'), out, buf(1 << 16, '\0');
  std::uint64_t left = n;
  for (;;) {
    // For 2.5 MiB the rounds take 1, 1 and 0.5 MiB, the last with BZ_FINISH. For n = 0 the single
    // round is already the last and yields a valid empty stream.
    const bool last = left <= zeros.size();
    const std::size_t take = last ? left : zeros.size();
    left -= take;
    s.next_in = zeros.data();
    s.avail_in = static_cast<unsigned>(take);
    int rc;
    // One input piece may fill the output buffer several times. A running round ends when its
    // input is used up, the finishing one only at BZ_STREAM_END, as output can remain after the
    // input is gone.
    do {
      s.next_out = buf.data();
      s.avail_out = static_cast<unsigned>(buf.size());
      rc = BZ2_bzCompress(&s, last ? BZ_FINISH : BZ_RUN);
      out.append(buf.data(), buf.size() - s.avail_out);
    } while (last ? rc != BZ_STREAM_END : s.avail_in > 0);
    if (last) break;
  }
  BZ2_bzCompressEnd(&s);
  return out;
}

inline std::string xz(std::string_view in) {
  std::string out(in.size() + in.size() / 2 + 4096, '\0');
  std::size_t pos = 0;
  // Preset 6 with a CRC64 check; pos starts at 0 and ends as the number of bytes written.
  lzma_easy_buffer_encode(6, LZMA_CHECK_CRC64, nullptr, reinterpret_cast<const std::uint8_t*>(in.data()), in.size(),
                          reinterpret_cast<std::uint8_t*>(out.data()), &pos, out.size());
  out.resize(pos);
  return out;
}

// An xz stream whose first block asks for another dictionary: `code` is the
// LZMA2 dictionary byte (40 asks for 4 GiB, 32 for 256 MiB, 31 for 192 MiB,
// 29 for 96 MiB); the block header's CRC is made to match. A larger
// dictionary than the encoder used still decodes the same bytes.
inline std::string xz_dictionary(std::string bytes, std::uint8_t code) {
  const std::size_t block = 12;  // after the stream header
  // The first byte stores the header size in units of four bytes, less one: a 2 there means 12
  // bytes, with the CRC included.
  const std::size_t size = (static_cast<unsigned char>(bytes[block]) + 1u) * 4u;
  const unsigned flags = static_cast<unsigned char>(bytes[block + 1]);
  std::size_t at = block + 2;
  // Each byte carries seven bits, and a set high bit means that another follows. at ends just past
  // the number.
  auto skip_varint = [&] {
    while (static_cast<unsigned char>(bytes[at++]) & 0x80) {
    }
  };
  // Both sizes are optional and stand in this order when their flag bits are set; skipping one
  // wrongly would patch the wrong byte.
  if (flags & 0x40) skip_varint();  // compressed size
  if (flags & 0x80) skip_varint();  // uncompressed size
  skip_varint();                    // filter id (LZMA2 is the only filter)
  skip_varint();                    // size of its properties: 1
  bytes[at] = static_cast<char>(code);
  // The CRC covers the block header without its own last four bytes. zlib's crc32 uses the same
  // polynomial as xz, so it serves here.
  const auto crc = static_cast<std::uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(bytes.data() + block), static_cast<uInt>(size - 4)));
  std::string le;
  put32(le, crc);
  bytes.replace(block + size - 4, 4, le);
  return bytes;
}

// One Deflate member holding `data`, named by `names[0]`, and one central
// directory record per name, every one of them pointing at that member: the
// shape that makes one stream inflate once per record.
inline std::string zip_shared(std::string_view data, const std::vector<std::string>& names) {
  // names must not be empty, since the first one goes into the local header.
  const std::string body = raw_deflate(data);
  const auto crc = static_cast<std::uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
  std::string out, central;
  put32(out, 0x04034b50);
  put16(out, 20);
  put16(out, 0);
  put16(out, 8);
  put16(out, 0);
  put16(out, 0x21);
  put32(out, crc);
  put32(out, static_cast<std::uint32_t>(body.size()));
  put32(out, static_cast<std::uint32_t>(data.size()));
  put16(out, static_cast<std::uint32_t>(names[0].size()));
  put16(out, 0);
  out += names[0];
  out += body;
  // The records differ only in name; sizes, CRC and offset repeat those of the one member.
  for (const auto& n : names) {
    put32(central, 0x02014b50);
    put16(central, 0x031E);
    put16(central, 20);
    put16(central, 0);
    put16(central, 8);
    put16(central, 0);
    put16(central, 0x21);
    put32(central, crc);
    put32(central, static_cast<std::uint32_t>(body.size()));
    put32(central, static_cast<std::uint32_t>(data.size()));
    put16(central, static_cast<std::uint32_t>(n.size()));
    put16(central, 0);
    put16(central, 0);
    put16(central, 0);
    put16(central, 0);
    put32(central, 0100644u << 16);
    // The only local header stands at the start of the archive.
    put32(central, 0);
    central += n;
  }
  const auto dir_at = static_cast<std::uint32_t>(out.size());
  out += central;
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  put16(out, static_cast<std::uint32_t>(names.size()));
  put16(out, static_cast<std::uint32_t>(names.size()));
  put32(out, static_cast<std::uint32_t>(central.size()));
  put32(out, dir_at);
  put16(out, 0);
  return out;
}

inline std::string zstd(std::string_view in) {
  std::string out(ZSTD_compressBound(in.size()), '\0');
  // ZSTD_compress returns the size written, which trims the worst-case buffer to the frame.
  out.resize(ZSTD_compress(out.data(), out.size(), in.data(), in.size(), 3));
  return out;
}

}  // namespace qy::archive::fixtures
