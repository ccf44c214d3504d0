// Hashes, MACs (SipHash among them), key derivation, an AEAD cipher and randomness over
// OpenSSL's EVP layer, plus lower-case hex and a UUID v4 text.
// Free functions are thread-safe. A Hasher object is not: use one per
// thread (it is movable, not copyable).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qy::crypto {

using Bytes = std::vector<std::uint8_t>;

// Any contiguous bytes: std::string, std::string_view, Bytes, spans.
struct ByteView {
  const std::uint8_t* data = nullptr;
  std::size_t size = 0;
  ByteView() = default;
  ByteView(std::string_view s)
      : data(reinterpret_cast<const std::uint8_t*>(s.data())), size(s.size()) {}
  ByteView(const std::string& s) : ByteView(std::string_view(s)) {}
  ByteView(const char* s) : ByteView(std::string_view(s)) {}
  ByteView(std::span<const std::uint8_t> s) : data(s.data()), size(s.size()) {}
  ByteView(const Bytes& b) : data(b.data()), size(b.size()) {}
};

inline std::string to_string(const Bytes& b) { return std::string(b.begin(), b.end()); }

enum class Algorithm { sha1, sha256, sha3_256, sha3_512, blake2b_512, blake2s_256 };

// Digest length in bytes.
std::size_t digest_size(Algorithm a);

// Streaming hash: update any number of times, then finish once.
class Hasher {
 public:
  explicit Hasher(Algorithm a);
  ~Hasher();
  Hasher(Hasher&&) noexcept;
  Hasher& operator=(Hasher&&) noexcept;
  Hasher(const Hasher&) = delete;
  Hasher& operator=(const Hasher&) = delete;

  Hasher& update(ByteView data);
  Bytes finish();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

struct Sha256 : Hasher {
  Sha256() : Hasher(Algorithm::sha256) {}
};
struct Sha1 : Hasher {
  Sha1() : Hasher(Algorithm::sha1) {}
};

Bytes digest(Algorithm a, ByteView data);
Bytes sha256(ByteView data);
Bytes sha1(ByteView data);
Bytes sha3_256(ByteView data);
Bytes sha3_512(ByteView data);
Bytes blake2b_512(ByteView data);
Bytes blake2s_256(ByteView data);
std::string sha256_hex(ByteView data);
std::string sha1_hex(ByteView data);

Bytes hmac_sha256(ByteView key, ByteView data);

// SipHash-1-3 (one compression round, three finalisation rounds) under a
// 16-byte key, its 8 bytes read as a little-endian number: a fast keyed
// hash for cache keys, not a digest (64 bits collide after about 2^32
// inputs, and a public key makes collisions cheap to find).
std::uint64_t siphash13_u64(const std::array<std::uint8_t, 16>& key, ByteView data);

// PBKDF2-HMAC-SHA256 giving `length` bytes.
Bytes pbkdf2_sha256(ByteView password, ByteView salt, unsigned iterations, std::size_t length);

// ChaCha20-Poly1305: key 32 bytes, nonce 12 bytes; the 16-byte tag is
// appended to the ciphertext. Wrong key or nonce sizes are errors; open
// refuses a tampered or truncated input with "authentication failed".
std::expected<Bytes, std::string> chacha20_poly1305_seal(ByteView key, ByteView nonce,
                                                         ByteView plaintext, ByteView aad = {});
std::expected<Bytes, std::string> chacha20_poly1305_open(ByteView key, ByteView nonce,
                                                         ByteView sealed, ByteView aad = {});

// Cryptographically strong random bytes; aborts if the generator fails
// (nothing sound can continue without it).
Bytes random_bytes(std::size_t n);
void fill_random(std::span<std::uint8_t> out);
// 2*n lower-case hex digits from n random bytes.
std::string random_hex(std::size_t n);

std::string hex_encode(ByteView data);
// Accepts either case; odd length or a non-hex digit is an error.
std::expected<Bytes, std::string> hex_decode(std::string_view hex);

// Compares in time that depends only on the lengths.
bool constant_time_equal(ByteView a, ByteView b);

// Random (version 4, variant 1) UUID as lower-case 8-4-4-4-12 text.
std::string uuid_v4();

}  // namespace qy::crypto
