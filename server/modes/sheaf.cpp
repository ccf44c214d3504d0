/*
 * Derives addresses and labels for a piece of content from its SHA-256, so equal content with an
 * equal encoding gives an equal result. Section::of hashes once and cuts the digest into separate
 * byte ranges, one for each field; the type class alone also looks at the text itself. address
 * packs the small fields into one number, and to_rdfa and sheaf_header print the same Section in a
 * long and a short form.
 */
#include "server/modes/sheaf.hpp"

#include <fmt/core.h>

#include "lib/crypto/crypto.hpp"
#include "lib/text/text.hpp"
#include "server/ipfs/ipfs.hpp"

namespace quillory::tarquel {

namespace {
Digest digest_of(std::string_view content) {
  auto d = qy::crypto::sha256(content);
  Digest out{};
  std::copy(d.begin(), d.end(), out.begin());
  return out;
}
}  // namespace

// The fields do not overlap: residues below 71, 59 and 47 start at bits 36, 28 and 20, and the
// last five hexadecimal digits come straight from d[3] to d[5]. A first byte of 200 leaves 200 %
// 71 = 58, so the digits after 0x7ec43 are 3a.
std::uint64_t nested_cid_of(const Digest& d) {
  std::uint64_t v = 0x7EC4300000000000ULL;
  v |= static_cast<std::uint64_t>(d[0] % 71) << 36;
  v |= static_cast<std::uint64_t>(d[1] % 59) << 28;
  v |= static_cast<std::uint64_t>(d[2] % 47) << 20;
  v |= static_cast<std::uint64_t>(d[3]) << 12;
  v |= static_cast<std::uint64_t>(d[4]) << 4;
  v |= static_cast<std::uint64_t>(d[5] >> 4);
  return v;
}

std::uint64_t nested_cid(std::string_view content) { return nested_cid_of(digest_of(content)); }

std::string hex64(std::uint64_t value) { return fmt::format("0x{:016x}", value); }

}  // namespace quillory::tarquel

namespace quillory::sheaf {

namespace {

struct EncodingRow {
  std::string_view name;
  std::uint64_t prime;
};
// "raw" carries 1 and "stego" jumps to 47: both belong to the table as is.
constexpr EncodingRow kEncodings[10] = {
    {"raw", 1},  {"base64", 2},   {"morse", 3}, {"split", 5}, {"qr", 7},
    {"dtmf", 11}, {"numbers", 13}, {"stego", 47}, {"ipfs", 59}, {"tarquel", 71},
};
constexpr std::string_view kEigenspaces[4] = {"Earth", "Spoke", "Hub", "Clock"};
constexpr std::uint64_t kHecke[15] = {2, 3, 5, 7, 11, 13, 17, 19, 23, 29, 31, 41, 47, 59, 71};
constexpr std::string_view kBott[8] = {"R",    "C",    "H",    "H\u2295H",
                                       "H(2)", "C(4)", "R(8)", "R(8)\u2295R(8)"};
// Class 3 fills three of the eight slots and class 4 has none.
constexpr std::uint8_t kTypeClass[8] = {0, 1, 2, 3, 3, 3, 6, 5};

std::uint64_t u32le(const Digest& d, std::size_t at) {
  return static_cast<std::uint64_t>(d[at]) | static_cast<std::uint64_t>(d[at + 1]) << 8 |
         static_cast<std::uint64_t>(d[at + 2]) << 16 | static_cast<std::uint64_t>(d[at + 3]) << 24;
}

// The first match wins: code markers, then the address prefix, then the two protocol words, then
// the digest. Content starting with 0x7EC4 that also holds "def " is therefore class 1. Bytes that
// are not UTF-8 skip the text tests; with d[15] = 12 they take slot 4, class 3.
std::uint8_t type_class_of(std::string_view content, const Digest& d) {
  std::uint8_t from_digest = kTypeClass[d[15] % 8];
  if (!qy::text::is_valid_utf8(content)) return from_digest;
  auto has = [&](std::string_view s) { return content.find(s) != std::string_view::npos; };
  if (has("```") || has("fn ") || has("def ") || has("pub ") || has("impl ")) return 1;
  if (content.starts_with("0x7EC4")) return 2;
  if (has("protocol") && has("version")) return 2;
  return from_digest;
}

// An index beyond the table reads as raw, which matters because Section::encoding is a plain
// public number.
const EncodingRow& row(std::uint8_t e) { return kEncodings[e < 10 ? e : 0]; }

}  // namespace

std::string_view encoding_name(Encoding e) { return row(static_cast<std::uint8_t>(e)).name; }
std::uint64_t encoding_prime(Encoding e) { return row(static_cast<std::uint8_t>(e)).prime; }

Section Section::of(std::string_view content, Encoding encoding) {
  auto d = qy::crypto::sha256(content);
  Digest digest{};
  std::copy(d.begin(), d.end(), digest.begin());
  return of(content, encoding, digest);
}

Section Section::of(std::string_view content, Encoding encoding, const Digest& d) {
  Section s;
  s.cid = quillory::ipfs::cid_from_digest(std::span<const std::uint8_t>(d.data(), d.size()));
  // Four bytes are read little-endian here, while nested_cid_of reduces single bytes, so the
  // residues can differ: bytes 0, 1, 0, 0 give 256 % 71 = 43 here and 0 there.
  s.residue71 = u32le(d, 0) % 71;
  s.residue59 = u32le(d, 4) % 59;
  s.residue47 = u32le(d, 8) % 47;
  s.nested = tarquel::nested_cid_of(d);
  // A byte of 237 leaves 17, which falls in the third band and gives eigenspace 2.
  unsigned m = d[14] % 20;  // weights 12:5:2:1
  s.eigenspace = m <= 11 ? 0 : m <= 16 ? 1 : m <= 18 ? 2 : 3;
  s.bott = d[12] % 8;
  s.hecke = d[13] % 15;
  s.encoding = static_cast<std::uint8_t>(encoding);
  s.type_class = type_class_of(content, d);
  return s;
}

// The mask keeps nested below bit 35, where bott starts, so its prefix and its residue mod 71 drop
// out. Type 6, eigenspace 0, hecke index 5 and bott 5 give an address starting 0x7ec4616.
std::uint64_t Section::address() const {
  return 0x7EC4000000000000ULL | static_cast<std::uint64_t>(type_class) << 44 |
         static_cast<std::uint64_t>(eigenspace) << 42 | static_cast<std::uint64_t>(hecke) << 38 |
         static_cast<std::uint64_t>(bott) << 35 | (nested & 0x7FFFFFFFULL);
}

std::string Section::to_rdfa() const {
  const auto& enc = row(encoding);
  std::string out;
  out.reserve(900);
  // The line feed goes in front of each line but the first, so the text ends without one.
  auto line = [&](std::string s) {
    if (!out.empty()) out += '\n';
    out += s;
  };
  // This text must begin exactly like kSectionOpening, or readers would not find where the body
  // ends.
  line(fmt::format("&lt;div typeof=\"vunst:SheafSection tarquel:Type{}\" about=\"#{}\"&gt;", type_class, cid));
  line(fmt::format("  &lt;meta property=\"vunst:shard\" content=\"{},{},{}\" /&gt;", residue71, residue59, residue47));
  line(fmt::format("  &lt;meta property=\"vunst:encoding\" content=\"{}\" /&gt;", enc.name));
  line(fmt::format("  &lt;meta property=\"vunst:prime\" content=\"{}\" /&gt;", enc.prime));
  line(fmt::format("  &lt;meta property=\"tarquel:addr\" content=\"0x{:016x}\" /&gt;", address()));
  line(fmt::format("  &lt;meta property=\"tarquel:type\" content=\"{}\" /&gt;", type_class));
  // Here and below the index is reduced to the table's size, so a Section filled in by hand cannot
  // read past the end.
  line(fmt::format("  &lt;meta property=\"tarquel:eigenspace\" content=\"{}\" /&gt;", kEigenspaces[eigenspace & 3]));
  line(fmt::format("  &lt;meta property=\"tarquel:bott\" content=\"{} ({})\" /&gt;", bott, kBott[bott & 7]));
  line(fmt::format("  &lt;meta property=\"tarquel:hecke\" content=\"T_{}\" /&gt;", kHecke[hecke % 15]));
  line(fmt::format("  &lt;meta property=\"sheaf:orbifold\" content=\"({} mod 71, {} mod 59, {} mod 47)\" /&gt;",
                   residue71, residue59, residue47));
  line(fmt::format("  &lt;link property=\"sheaf:subgroupIndex\" href=\"vunst:H/{}\" /&gt;", enc.name));
  line("&lt;/div&gt;");
  return out;
}

std::string sheaf_header(const Section& s) {
  const auto& enc = row(s.encoding);
  return fmt::format("Sheaf: {},{},{} H/{} p={} T{} {} B{} T_{}", s.residue71, s.residue59, s.residue47,
                     enc.name, enc.prime, s.type_class, kEigenspaces[s.eigenspace & 3], s.bott,
                     kHecke[s.hecke % 15]);
}

}  // namespace quillory::sheaf
