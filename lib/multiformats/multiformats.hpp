// Small exact formats of content addressing: unsigned varints, multibase
// texts, multihashes and CIDs (v0 and v1).
// Everything here is a pure function or a value type; all of it is safe to
// call from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qy::mf {

using Bytes = std::vector<std::uint8_t>;
using ByteSpan = std::span<const std::uint8_t>;
template <typename T>
using Result = std::expected<T, std::string>;

inline ByteSpan as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// ---- unsigned varint (LEB128, at most 9 bytes, minimal form) ----
void put_uvarint(Bytes& out, std::uint64_t v);
// Reads one varint at `pos` and advances it. Refuses truncated, overlong
// (more than 9 bytes) and non-minimal encodings.
Result<std::uint64_t> read_uvarint(ByteSpan in, std::size_t& pos);

// ---- multibase ----
enum class Base {
  identity,           // prefix NUL
  base2,              // '0'
  base8,              // '7'
  base10,             // '9'
  base16,             // 'f'
  base16upper,        // 'F'
  base32hex,          // 'v'
  base32hexupper,     // 'V'
  base32hexpad,       // 't'
  base32hexpadupper,  // 'T'
  base32,             // 'b'
  base32upper,        // 'B'
  base32pad,          // 'c'
  base32padupper,     // 'C'
  base32z,            // 'h'
  base36,             // 'k'
  base36upper,        // 'K'
  base58flickr,       // 'Z'
  base58btc,          // 'z'
  base64,             // 'm'
  base64pad,          // 'M'
  base64url,          // 'u'
  base64urlpad,       // 'U'
};

char base_prefix(Base b);
std::optional<Base> base_for_prefix(char c);

// Encodes without the prefix character.
std::string base_encode(Base b, ByteSpan data);
Result<Bytes> base_decode(Base b, std::string_view text);

// Prefix character followed by the encoding.
std::string multibase_encode(Base b, ByteSpan data);
// Reads the prefix, then decodes the rest.
Result<Bytes> multibase_decode(std::string_view text);

// Shorthands used throughout the store.
std::string base32_lower(ByteSpan data);  // RFC 4648, no padding
std::string base32_upper(ByteSpan data);
std::string base58btc(ByteSpan data);

// ---- multihash ----
inline constexpr std::uint64_t kSha2_256 = 0x12;
inline constexpr std::size_t kMaxDigest = 64;

struct Multihash {
  std::uint64_t code = 0;
  Bytes digest;

  Bytes bytes() const;  // code varint, length varint, digest
  bool operator==(const Multihash&) const = default;
};

// Reads one multihash at `pos` and advances it.
Result<Multihash> read_multihash(ByteSpan in, std::size_t& pos);
Result<Multihash> parse_multihash(ByteSpan in);  // whole input
Multihash sha2_256(ByteSpan data);

// ---- CID ----
inline constexpr std::uint64_t kRaw = 0x55;
inline constexpr std::uint64_t kDagPb = 0x70;
inline constexpr std::uint64_t kDagCbor = 0x71;

struct Cid {
  std::uint64_t version = 1;  // 0 or 1
  std::uint64_t codec = kRaw;
  Multihash hash;

  static Cid v0(Multihash mh) { return Cid{0, kDagPb, std::move(mh)}; }
  static Cid v1(std::uint64_t codec, Multihash mh) { return Cid{1, codec, std::move(mh)}; }

  // v0: the bare multihash; v1: version, codec, multihash.
  Bytes bytes() const;
  // v0: base58btc without prefix ("Qm..."); v1: "b" + lower base32.
  std::string to_string() const;
  std::string to_string(Base b) const;  // v1 only; v0 ignores b

  bool operator==(const Cid&) const = default;
};

// Binary form; the whole input must be one CID.
Result<Cid> cid_from_bytes(ByteSpan in);
// Reads one binary CID at `pos` (as found in a dag-pb link) and advances it.
Result<Cid> read_cid(ByteSpan in, std::size_t& pos);
// Longest CID text parse_cid reads (after any "/ipfs/" in front).
inline constexpr std::size_t kMaxCidText = 1024;
// Text form: a 46-character "Qm..." text is a v0 CID in base58btc, anything
// else a multibase text of a binary CID. A text containing "/ipfs/" is read
// from just after its first occurrence.
Result<Cid> parse_cid(std::string_view text);

// Shortest and longest CID text parse_cid_text takes.
inline constexpr std::size_t kMinCidV1Text = 32;
inline constexpr std::size_t kMaxStrictCidText = 128;
// A whole CID text in a form the store writes and links: a 46-character
// "Qm..." v0, or a v1 of 32 to 128 characters in base32 ("b", lower case;
// "B", upper case) or base58btc ("z"), encoded canonically (it re-encodes to
// the same text). No path, no "/ipfs/" prefix, no other base: this is the
// check for a CID text that names a file or is shown as a link.
Result<Cid> parse_cid_text(std::string_view text);
bool is_cid_text(std::string_view text);

}  // namespace qy::mf
