// The sheaf annotation of a paste: a deterministic description derived from
// the SHA-256 of its content, written into every new paste file as one
// header line ("Sheaf: ..."), a 64-bit nested content address ("TARQUEL:
// 0x...") and an escaped twelve-line RDFa section after the body.
// Pure computation over the content bytes; safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace quillory::tarquel {

using Digest = std::array<std::uint8_t, 32>;

// The nested content address of the content (bits 63..44 hold 0x7EC43).
std::uint64_t nested_cid(std::string_view content);
std::uint64_t nested_cid_of(const Digest& sha256);
// "0x" + 16 lower-case hexadecimal digits, zero-padded.
std::string hex64(std::uint64_t value);

}  // namespace quillory::tarquel

namespace quillory::sheaf {

using Digest = tarquel::Digest;

// Index into the fixed encoding table; paste roads always use raw.
enum class Encoding : std::uint8_t {
  raw = 0, base64, morse, split, qr, dtmf, numbers, stego, ipfs, tarquel
};
std::string_view encoding_name(Encoding e);
std::uint64_t encoding_prime(Encoding e);

struct Section {
  std::string cid;
  std::uint64_t residue71 = 0;
  std::uint64_t residue59 = 0;
  std::uint64_t residue47 = 0;
  std::uint64_t nested = 0;
  std::uint8_t eigenspace = 0;  // 0..3
  std::uint8_t type_class = 0;  // 0..6
  std::uint8_t encoding = 0;    // 0..9
  std::uint8_t bott = 0;        // 0..7
  std::uint8_t hecke = 0;       // 0..14, index into the Hecke primes

  // Hashes the content once.
  static Section of(std::string_view content, Encoding encoding = Encoding::raw);
  // With the content's SHA-256 already at hand.
  static Section of(std::string_view content, Encoding encoding, const Digest& sha256);

  // The packed sheaf address printed in the RDFa section.
  std::uint64_t address() const;
  // Twelve lines joined by "\n", no final line feed; markup escaped.
  std::string to_rdfa() const;
};

// "Sheaf: 27,39,40 H/raw p=1 T6 Earth B5 T_13": one line, no line feed.
std::string sheaf_header(const Section& s);

// The opening of the RDFa section, which readers cut the body at.
inline constexpr std::string_view kSectionOpening = "&lt;div typeof=\"vunst:SheafSection";

}  // namespace quillory::sheaf
