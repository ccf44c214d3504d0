/*
 * Turns content addresses into bytes and text and back, in layers that build on one another:
 * varints, multibase texts, multihashes, then CIDs. Binary readers share a position argument that
 * they advance past what they read, so read_cid can chain read_uvarint and read_multihash, while
 * the whole-input wrappers add a check that nothing is left over. Text passes through one table of
 * bases, which selects a bit-packing or a big-number codec. parse_cid is the lenient entry for CID
 * text; parse_cid_text accepts fewer forms and compares the text with its own re-encoding.
 * Failures come back as error strings.
 */
#include "lib/multiformats/multiformats.hpp"

#include <algorithm>
#include <array>

#include "lib/crypto/crypto.hpp"

namespace qy::mf {

// ---------------------------------------------------------------- varint

void put_uvarint(Bytes& out, std::uint64_t v) {
  // Seven bits go out per byte, lowest group first, with the high bit set while more follow: 300
  // becomes 0xac 0x02. The cast drops the higher bits, so no mask is needed.
  while (v >= 0x80) {
    out.push_back(static_cast<std::uint8_t>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(v));
}

// On an error pos may already stand past some bytes, so a caller that wants to retry must save it
// first, as read_cid does.
Result<std::uint64_t> read_uvarint(ByteSpan in, std::size_t& pos) {
  std::uint64_t v = 0;
  // Nine groups of seven bits make 63 bits, so the largest shift is 56 and the sum cannot
  // overflow.
  for (int i = 0; i < 9; ++i) {
    if (pos >= in.size()) return std::unexpected(std::string("varint is truncated"));
    std::uint8_t b = in[pos++];
    v |= static_cast<std::uint64_t>(b & 0x7f) << (7 * i);
    if (!(b & 0x80)) {
      // A zero last byte adds nothing to the value: 0x80 0x00 would be a second spelling of 0. The
      // single byte 0x00 passes because i is still 0.
      if (b == 0 && i > 0) return std::unexpected(std::string("varint is not minimal"));
      return v;
    }
  }
  return std::unexpected(std::string("varint is longer than 9 bytes"));
}

// ---------------------------------------------------------------- multibase

namespace {

// One row per base. The position of a character in the alphabet is its digit value, so the order
// of the alphabet is part of the format.
struct BaseInfo {
  Base base;
  char prefix;
  std::string_view alphabet;  // empty for identity
  int bits;                   // 0: big-number base of alphabet.size()
  bool pad;
};

constexpr std::string_view kB32 = "abcdefghijklmnopqrstuvwxyz234567";
constexpr std::string_view kB32U = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
constexpr std::string_view kB32H = "0123456789abcdefghijklmnopqrstuv";
constexpr std::string_view kB32HU = "0123456789ABCDEFGHIJKLMNOPQRSTUV";
constexpr std::string_view kB64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kB64U = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Identity must stay the first row, because info() falls back on it, and prefixes must stay
// distinct, because base_for_prefix() returns the first match.
constexpr std::array<BaseInfo, 23> kBases{{
    {Base::identity, '\0', "", 0, false},
    {Base::base2, '0', "01", 1, false},
    {Base::base8, '7', "01234567", 3, false},
    {Base::base10, '9', "0123456789", 0, false},
    {Base::base16, 'f', "0123456789abcdef", 4, false},
    {Base::base16upper, 'F', "0123456789ABCDEF", 4, false},
    {Base::base32hex, 'v', kB32H, 5, false},
    {Base::base32hexupper, 'V', kB32HU, 5, false},
    {Base::base32hexpad, 't', kB32H, 5, true},
    {Base::base32hexpadupper, 'T', kB32HU, 5, true},
    {Base::base32, 'b', kB32, 5, false},
    {Base::base32upper, 'B', kB32U, 5, false},
    {Base::base32pad, 'c', kB32, 5, true},
    {Base::base32padupper, 'C', kB32U, 5, true},
    {Base::base32z, 'h', "ybndrfg8ejkmcpqxot1uwisza345h769", 5, false},
    {Base::base36, 'k', "0123456789abcdefghijklmnopqrstuvwxyz", 0, false},
    {Base::base36upper, 'K', "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ", 0, false},
    {Base::base58flickr, 'Z', "123456789abcdefghijkmnopqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ", 0, false},
    {Base::base58btc, 'z', "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz", 0, false},
    {Base::base64, 'm', kB64, 6, false},
    {Base::base64pad, 'M', kB64, 6, true},
    {Base::base64url, 'u', kB64U, 6, false},
    {Base::base64urlpad, 'U', kB64U, 6, true},
}};

const BaseInfo& info(Base b) {
  for (const auto& i : kBases)
    if (i.base == b) return i;
  return kBases[0];
}

// Characters per padded group: the smallest whole number of characters
// that holds a whole number of bytes.
std::size_t pad_group(int bits) {
  // Five bits per character give groups of 8 (40 bits, 5 bytes); six bits give groups of 4 (24
  // bits, 3 bytes).
  std::size_t chars = 1;
  while ((chars * bits) % 8 != 0) ++chars;
  return chars;
}

std::string bits_encode(const BaseInfo& bi, ByteSpan data) {
  std::string out;
  out.reserve(data.size() * 8 / bi.bits + 8);
  // Bytes enter acc at the low end and characters leave from the high end. At most 5 bits stay
  // over between bytes, so acc holds at most 13 bits in use.
  std::uint32_t acc = 0;
  int nbits = 0;
  const std::uint32_t mask = (1u << bi.bits) - 1;
  for (std::uint8_t b : data) {
    acc = (acc << 8) | b;
    nbits += 8;
    while (nbits >= bi.bits) {
      nbits -= bi.bits;
      out.push_back(bi.alphabet[(acc >> nbits) & mask]);
    }
    acc &= (1u << nbits) - 1;
  }
  // The last partial group is filled with zero bits on the right. In base32 the byte 0xff gives
  // 11111 and then 111, widened to 11100, so the text is "74".
  if (nbits > 0) out.push_back(bi.alphabet[(acc << (bi.bits - nbits)) & mask]);
  if (bi.pad) {
    std::size_t g = pad_group(bi.bits);
    while (out.size() % g != 0) out.push_back('=');
  }
  return out;
}

Result<Bytes> bits_decode(const BaseInfo& bi, std::string_view text) {
  if (bi.pad) {
    std::size_t g = pad_group(bi.bits);
    // Padded text must come in whole groups before the "=" signs are removed. An "=" further
    // inside stays and is refused below as an invalid symbol.
    if (text.size() % g != 0) return std::unexpected(std::string("invalid length"));
    while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  }
  std::array<int, 256> rev;
  rev.fill(-1);
  for (std::size_t i = 0; i < bi.alphabet.size(); ++i)
    rev[static_cast<unsigned char>(bi.alphabet[i])] = static_cast<int>(i);
  // Left-over bits that amount to a whole character mean that the last character adds no byte,
  // which the encoder never produces. In base32 two characters leave 2 bits and pass; three leave
  // 7 and are refused.
  if ((text.size() * bi.bits) % 8 >= static_cast<std::size_t>(bi.bits))
    return std::unexpected(std::string("invalid length"));
  Bytes out;
  out.reserve(text.size() * bi.bits / 8);
  std::uint32_t acc = 0;
  int nbits = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    int v = rev[static_cast<unsigned char>(text[i])];
    if (v < 0) return std::unexpected("invalid symbol at " + std::to_string(i));
    acc = (acc << bi.bits) | static_cast<std::uint32_t>(v);
    nbits += bi.bits;
    if (nbits >= 8) {
      nbits -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> nbits));
      // Used bits must be cleared here, since the check after the loop takes whatever remains in
      // acc for trailing bits.
      acc &= (1u << nbits) - 1;
    }
  }
  // The encoder fills with zeros, so other left-over bits would give one value several texts. In
  // base32 "me" is the byte 0x61, while "mf" leaves the bits 01 and is refused.
  if (acc != 0) return std::unexpected(std::string("non-zero trailing bits"));
  return out;
}

// Reads the bytes as one big-endian number and converts it to the radix of the alphabet. Leading
// zero bytes vanish from a number's value, so they are counted first and written as that many
// first-alphabet characters.
std::string bignum_encode(const BaseInfo& bi, ByteSpan data) {
  const unsigned radix = static_cast<unsigned>(bi.alphabet.size());
  std::size_t zeros = 0;
  while (zeros < data.size() && data[zeros] == 0) ++zeros;
  std::vector<std::uint8_t> digits;  // little-endian in radix
  for (std::size_t i = zeros; i < data.size(); ++i) {
    // Each byte multiplies the number so far by 256 and adds itself. In base58btc the bytes 01 00
    // make 256 = 4 * 58 + 24, held as digits 24, 4 and written in reverse as "5R". Passing over
    // the digits for every byte makes the time quadratic.
    unsigned carry = data[i];
    for (auto& d : digits) {
      carry += static_cast<unsigned>(d) << 8;
      d = static_cast<std::uint8_t>(carry % radix);
      carry /= radix;
    }
    while (carry) {
      digits.push_back(static_cast<std::uint8_t>(carry % radix));
      carry /= radix;
    }
  }
  std::string out(zeros, bi.alphabet[0]);
  for (auto it = digits.rbegin(); it != digits.rend(); ++it) out.push_back(bi.alphabet[*it]);
  return out;
}

Result<Bytes> bignum_decode(const BaseInfo& bi, std::string_view text) {
  const unsigned radix = static_cast<unsigned>(bi.alphabet.size());
  std::array<int, 256> rev;
  rev.fill(-1);
  for (std::size_t i = 0; i < bi.alphabet.size(); ++i)
    rev[static_cast<unsigned char>(bi.alphabet[i])] = static_cast<int>(i);
  // Mirrors the encoder: each leading first-alphabet character stands for one zero byte, put back
  // in front at the end.
  std::size_t zeros = 0;
  while (zeros < text.size() && text[zeros] == bi.alphabet[0]) ++zeros;
  Bytes bytes;  // little-endian
  for (std::size_t i = zeros; i < text.size(); ++i) {
    int v = rev[static_cast<unsigned char>(text[i])];
    if (v < 0) return std::unexpected("invalid symbol at " + std::to_string(i));
    // The number so far is multiplied by the radix and the new digit added, low byte first. New
    // bytes are appended just while carry is non-zero, so the number itself gets no superfluous
    // high zero byte.
    unsigned carry = static_cast<unsigned>(v);
    for (auto& b : bytes) {
      carry += static_cast<unsigned>(b) * radix;
      b = static_cast<std::uint8_t>(carry & 0xff);
      carry >>= 8;
    }
    while (carry) {
      bytes.push_back(static_cast<std::uint8_t>(carry & 0xff));
      carry >>= 8;
    }
  }
  Bytes out(zeros, 0);
  out.insert(out.end(), bytes.rbegin(), bytes.rend());
  return out;
}

}  // namespace

char base_prefix(Base b) { return info(b).prefix; }

std::optional<Base> base_for_prefix(char c) {
  for (const auto& i : kBases)
    if (i.prefix == c) return i.base;
  return std::nullopt;
}

std::string base_encode(Base b, ByteSpan data) {
  const auto& bi = info(b);
  // Identity has bits 0 as well, so it must be caught before the choice below; the big-number
  // codec would otherwise divide by a radix of 0.
  if (bi.alphabet.empty()) return std::string(data.begin(), data.end());
  return bi.bits ? bits_encode(bi, data) : bignum_encode(bi, data);
}

Result<Bytes> base_decode(Base b, std::string_view text) {
  const auto& bi = info(b);
  if (bi.alphabet.empty()) return Bytes(text.begin(), text.end());
  return bi.bits ? bits_decode(bi, text) : bignum_decode(bi, text);
}

std::string multibase_encode(Base b, ByteSpan data) {
  // Built from a count and a character, so the NUL prefix of identity is kept as a real first
  // character.
  std::string out(1, base_prefix(b));
  out += base_encode(b, data);
  return out;
}

Result<Bytes> multibase_decode(std::string_view text) {
  if (text.empty()) return std::unexpected(std::string("empty multibase text"));
  auto b = base_for_prefix(text[0]);
  if (!b) return std::unexpected("unknown multibase code '" + std::string(1, text[0]) + "'");
  return base_decode(*b, text.substr(1));
}

std::string base32_lower(ByteSpan data) { return base_encode(Base::base32, data); }
std::string base32_upper(ByteSpan data) { return base_encode(Base::base32upper, data); }
std::string base58btc(ByteSpan data) { return base_encode(Base::base58btc, data); }

// ---------------------------------------------------------------- multihash

Bytes Multihash::bytes() const {
  Bytes out;
  out.reserve(digest.size() + 4);
  put_uvarint(out, code);
  put_uvarint(out, digest.size());
  out.insert(out.end(), digest.begin(), digest.end());
  return out;
}

Result<Multihash> read_multihash(ByteSpan in, std::size_t& pos) {
  auto code = read_uvarint(in, pos);
  if (!code) return std::unexpected("multihash code: " + code.error());
  auto len = read_uvarint(in, pos);
  if (!len) return std::unexpected("multihash length: " + len.error());
  if (*len > kMaxDigest)
    return std::unexpected("multihash digest of " + std::to_string(*len) + " bytes is too long");
  // A successful read_uvarint leaves pos at or before the end, so this subtraction cannot wrap.
  // Comparing the remainder also avoids adding an unchecked length to pos.
  if (in.size() - pos < *len) return std::unexpected(std::string("multihash digest is truncated"));
  Multihash mh{*code, Bytes(in.begin() + pos, in.begin() + pos + *len)};
  pos += *len;
  return mh;
}

Result<Multihash> parse_multihash(ByteSpan in) {
  std::size_t pos = 0;
  auto mh = read_multihash(in, pos);
  if (mh && pos != in.size()) return std::unexpected(std::string("trailing bytes after multihash"));
  return mh;
}

Multihash sha2_256(ByteSpan data) {
  return Multihash{kSha2_256, qy::crypto::sha256(qy::crypto::ByteView(data))};
}

// ---------------------------------------------------------------- CID

Bytes Cid::bytes() const {
  // Version and codec are not written for v0; read_cid recognises the form by the start of the
  // multihash and restores dag-pb as the codec.
  if (version == 0) return hash.bytes();
  Bytes out;
  out.reserve(hash.digest.size() + 8);
  put_uvarint(out, version);
  put_uvarint(out, codec);
  auto mh = hash.bytes();
  out.insert(out.end(), mh.begin(), mh.end());
  return out;
}

std::string Cid::to_string() const { return to_string(Base::base32); }

std::string Cid::to_string(Base b) const {
  auto raw = bytes();
  if (version == 0) return base58btc(raw);
  return multibase_encode(b, raw);
}

Result<Cid> read_cid(ByteSpan in, std::size_t& pos) {
  std::size_t start = pos;
  auto version = read_uvarint(in, pos);
  if (!version) return std::unexpected("CID version: " + version.error());
  auto codec = read_uvarint(in, pos);
  if (!codec) return std::unexpected("CID codec: " + codec.error());
  // Such a multihash starts with 0x12 0x20, which the two reads above take for version 18 and
  // codec 32. The position is then rewound so that read_multihash sees these bytes again.
  if (*version == kSha2_256 && *codec == 32) {
    // A bare sha2-256 multihash: CIDv0.
    pos = start;
    auto mh = read_multihash(in, pos);
    if (!mh) return std::unexpected(mh.error());
    return Cid::v0(std::move(*mh));
  }
  if (*version != 1) return std::unexpected("unsupported CID version " + std::to_string(*version));
  auto mh = read_multihash(in, pos);
  if (!mh) return std::unexpected(mh.error());
  return Cid::v1(*codec, std::move(*mh));
}

Result<Cid> cid_from_bytes(ByteSpan in) {
  std::size_t pos = 0;
  auto c = read_cid(in, pos);
  if (c && pos != in.size()) return std::unexpected(std::string("trailing bytes after CID"));
  return c;
}

Result<Cid> parse_cid(std::string_view text) {
  // Skips the six characters of "/ipfs/". A path behind the CID is not cut off and goes to the
  // decoder with the rest.
  if (auto at = text.find("/ipfs/"); at != std::string_view::npos) text = text.substr(at + 6);
  // Tested before multibase, because "Q" is no prefix in the table; a "Qm" text of another length
  // ends there as an unknown code.
  if (text.size() == 46 && text.starts_with("Qm")) {
    auto raw = base_decode(Base::base58btc, text);
    if (!raw) return std::unexpected("invalid base58btc: " + raw.error());
    auto mh = parse_multihash(*raw);
    if (!mh) return std::unexpected(mh.error());
    // 46 base58 characters can also hold another hash code or digest length, which parse_multihash
    // would accept.
    if (mh->code != kSha2_256 || mh->digest.size() != 32)
      return std::unexpected(std::string("CIDv0 needs a 32-byte sha2-256 multihash"));
    return Cid::v0(std::move(*mh));
  }
  if (text.empty()) return std::unexpected(std::string("empty CID text"));
  // No CID this parser accepts needs more (92 bytes in base2); the big-number
  // bases decode in quadratic time, so a long outside text is refused unread.
  if (text.size() > kMaxCidText)
    return std::unexpected("CID text longer than " + std::to_string(kMaxCidText) + " characters");
  auto raw = multibase_decode(text);
  if (!raw) return std::unexpected(raw.error());
  return cid_from_bytes(*raw);
}

Result<Cid> parse_cid_text(std::string_view text) {
  auto refuse = [&](std::string why) -> Result<Cid> { return std::unexpected(std::move(why)); };
  if (text.empty()) return refuse("empty CID text");
  if (text.find('/') != std::string_view::npos) return refuse("a CID text holds no \"/\"");
  if (text.size() > kMaxStrictCidText)
    return refuse("CID text longer than " + std::to_string(kMaxStrictCidText) + " characters");
  if (text.starts_with("Qm")) {
    if (text.size() != 46) return refuse("a CIDv0 text has 46 characters");
    // With "/" already refused, parse_cid cannot skip a prefix here, so the text is judged whole.
    return parse_cid(text);
  }
  Base base;
  switch (text.front()) {
    case 'b': base = Base::base32; break;
    case 'B': base = Base::base32upper; break;
    case 'z': base = Base::base58btc; break;
    default: return refuse("CID text not in base32 or base58btc");
  }
  if (text.size() < kMinCidV1Text)
    return refuse("a CIDv1 text has at least " + std::to_string(kMinCidV1Text) + " characters");
  auto raw = base_decode(base, text.substr(1));
  if (!raw) return std::unexpected(raw.error());
  auto cid = cid_from_bytes(*raw);
  if (!cid) return cid;
  // A v0 written in a multibase, or a text with stray bits or letters of the
  // other case, is not the canonical text of its CID.
  if (cid->version != 1) return refuse("a CIDv1 text holds a CIDv0");
  // The base of the input is passed on, because to_string() without it writes lower-case base32
  // and would not match a "B" or "z" text.
  if (cid->to_string(base) != text) return refuse("CID text not in canonical form");
  return cid;
}

bool is_cid_text(std::string_view text) { return parse_cid_text(text).has_value(); }

}  // namespace qy::mf
