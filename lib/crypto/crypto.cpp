/*
 * Wraps OpenSSL's EVP layer behind byte views. Digests pick their method through md_of, then run
 * either in one call or as the init, update and final steps that a Hasher spreads over its life.
 * Badly sized keys and nonces, input that fails authentication and malformed hex come back as
 * error text; other failing library calls end the process through fatal, so the hash functions
 * have no error path. Sealing and opening share aead and differ by one flag. Random strings and
 * UUIDs are fill_random output passed through hex_encode.
 */
#include "lib/crypto/crypto.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/params.h>
#include <openssl/rand.h>

namespace qy::crypto {

namespace {

// OpenSSL frees its tables in an exit handler; a background thread still
// hashing while the process exits (a journal checkpoint, say) would then
// read freed state. Started before main, and so before any other use, it
// keeps them to the end.
[[maybe_unused]] const bool kept_to_exit = OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;

[[noreturn]] void fatal(const char* what) {
  // These calls only fail on allocation failure or a broken OpenSSL build.
  std::fprintf(stderr, "fatal: OpenSSL %s failed\n", what);
  std::abort();
}

// The returned methods belong to OpenSSL and are not freed. With no default label, a value outside
// the enumerators reaches fatal instead of handing on a null digest.
const EVP_MD* md_of(Algorithm a) {
  switch (a) {
    case Algorithm::sha1: return EVP_sha1();
    case Algorithm::sha256: return EVP_sha256();
    case Algorithm::sha3_256: return EVP_sha3_256();
    case Algorithm::sha3_512: return EVP_sha3_512();
    case Algorithm::blake2b_512: return EVP_blake2b512();
    case Algorithm::blake2s_256: return EVP_blake2s256();
  }
  fatal("digest lookup");
}

// Frees the context on each way out of aead, including the early authentication failure.
// EVP_CIPHER_CTX_free accepts null, so a failed allocation may be destroyed too.
struct CipherCtx {
  EVP_CIPHER_CTX* p = EVP_CIPHER_CTX_new();
  ~CipherCtx() { EVP_CIPHER_CTX_free(p); }
};

constexpr char kHex[] = "0123456789abcdef";

}  // namespace

// Keeps OpenSSL types out of the header. A moved-from Hasher has no Impl, so it may only be
// assigned to or destroyed.
struct Hasher::Impl {
  EVP_MD_CTX* ctx = nullptr;
  ~Impl() { EVP_MD_CTX_free(ctx); }
};

std::size_t digest_size(Algorithm a) { return static_cast<std::size_t>(EVP_MD_get_size(md_of(a))); }

Hasher::Hasher(Algorithm a) : impl_(std::make_unique<Impl>()) {
  impl_->ctx = EVP_MD_CTX_new();
  if (!impl_->ctx || EVP_DigestInit_ex(impl_->ctx, md_of(a), nullptr) != 1) fatal("digest init");
}
// Defaulted here and not in the header because unique_ptr needs the complete Impl to delete it.
Hasher::~Hasher() = default;
Hasher::Hasher(Hasher&&) noexcept = default;
Hasher& Hasher::operator=(Hasher&&) noexcept = default;

Hasher& Hasher::update(ByteView data) {
  // An empty view may hold a null pointer; skipping it leaves the hash state as it was.
  if (data.size && EVP_DigestUpdate(impl_->ctx, data.data, data.size) != 1) fatal("digest update");
  return *this;
}

Bytes Hasher::finish() {
  // The Hasher does not keep its Algorithm, so the output size is asked of the context.
  Bytes out(static_cast<std::size_t>(EVP_MD_CTX_get_size(impl_->ctx)));
  unsigned len = 0;
  if (EVP_DigestFinal_ex(impl_->ctx, out.data(), &len) != 1) fatal("digest final");
  out.resize(len);
  return out;
}

Bytes digest(Algorithm a, ByteView data) {
  Bytes out(digest_size(a));
  unsigned len = 0;
  if (EVP_Digest(data.data, data.size, out.data(), &len, md_of(a), nullptr) != 1) fatal("digest");
  out.resize(len);
  return out;
}

Bytes sha256(ByteView d) { return digest(Algorithm::sha256, d); }
Bytes sha1(ByteView d) { return digest(Algorithm::sha1, d); }
Bytes sha3_256(ByteView d) { return digest(Algorithm::sha3_256, d); }
Bytes sha3_512(ByteView d) { return digest(Algorithm::sha3_512, d); }
Bytes blake2b_512(ByteView d) { return digest(Algorithm::blake2b_512, d); }
Bytes blake2s_256(ByteView d) { return digest(Algorithm::blake2s_256, d); }
std::string sha256_hex(ByteView d) { return hex_encode(sha256(d)); }
std::string sha1_hex(ByteView d) { return hex_encode(sha1(d)); }

Bytes hmac_sha256(ByteView key, ByteView data) {
  Bytes out(32);
  unsigned len = 0;
  // An empty view may carry a null pointer. This byte supplies a real address while the length
  // stays 0, so its value does not enter the MAC.
  static const std::uint8_t empty = 0;
  if (!HMAC(EVP_sha256(), key.data ? key.data : &empty, static_cast<int>(key.size),
            data.data ? data.data : &empty, data.size, out.data(), &len))
    fatal("HMAC");
  out.resize(len);
  return out;
}

std::uint64_t siphash13_u64(const std::array<std::uint8_t, 16>& key, ByteView data) {
  // Fetched once; an EVP_MAC may be shared between threads, its contexts not.
  static EVP_MAC* const mac = EVP_MAC_fetch(nullptr, "SIPHASH", nullptr);
  if (!mac) fatal("SIPHASH fetch");
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
  if (!ctx) fatal("SIPHASH context");
  // The parameters hold the addresses of these variables, which must live until init has read
  // them. OpenSSL's own defaults are 2 and 4 rounds, so both counts are set explicitly.
  std::size_t size = 8;
  unsigned c_rounds = 1, d_rounds = 3;
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size),
      OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_C_ROUNDS, &c_rounds),
      OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_D_ROUNDS, &d_rounds),
      OSSL_PARAM_construct_end(),
  };
  static const std::uint8_t empty = 0;
  std::uint8_t out[8];
  std::size_t len = 0;
  // Stops at the first failing step; the context is then freed once, before the outcome is
  // examined.
  bool ok = EVP_MAC_init(ctx, key.data(), key.size(), params) == 1 &&
            EVP_MAC_update(ctx, data.data ? data.data : &empty, data.size) == 1 &&
            EVP_MAC_final(ctx, out, &len, sizeof out) == 1 && len == sizeof out;
  EVP_MAC_CTX_free(ctx);
  if (!ok) fatal("SIPHASH");
  std::uint64_t v = 0;
  // Starts from the last byte so that out[0] ends lowest, whatever the host's byte order. Bytes 01
  // 02 followed by zeros give 0x0201, which is 513.
  for (int i = 7; i >= 0; --i) v = (v << 8) | out[i];
  return v;
}

// The output is made in 32-byte blocks and each block runs all the iterations, so asking for 64
// bytes costs twice as much as 32.
Bytes pbkdf2_sha256(ByteView password, ByteView salt, unsigned iterations, std::size_t length) {
  Bytes out(length);
  static const std::uint8_t empty = 0;
  if (PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(password.data ? password.data : &empty),
                        static_cast<int>(password.size), salt.data ? salt.data : &empty,
                        static_cast<int>(salt.size), static_cast<int>(iterations), EVP_sha256(),
                        static_cast<int>(length), out.data()) != 1)
    fatal("PBKDF2");
  return out;
}

namespace {

std::expected<Bytes, std::string> aead(bool seal, ByteView key, ByteView nonce, ByteView input,
                                       ByteView aad) {
  // Both sizes are checked first because the cipher init gets bare pointers and reads a fixed
  // number of bytes from each.
  if (key.size != 32) return std::unexpected("key must be 32 bytes");
  if (nonce.size != 12) return std::unexpected("nonce must be 12 bytes");
  constexpr std::size_t kTag = 16;
  // Also keeps the subtraction below from wrapping around.
  if (!seal && input.size < kTag) return std::unexpected("authentication failed");
  // Sealing 100 bytes gives 116 bytes of output; opening those 116 gives a body of 100.
  std::size_t body = seal ? input.size : input.size - kTag;
  CipherCtx c;
  if (!c.p) fatal("cipher context");
  if (EVP_CipherInit_ex(c.p, EVP_chacha20_poly1305(), nullptr, key.data, nonce.data,
                        seal ? 1 : 0) != 1)
    fatal("cipher init");
  int len = 0;
  // A null output pointer marks the bytes as additional data: authenticated, not encrypted. They
  // must go in before the body.
  if (aad.size && EVP_CipherUpdate(c.p, nullptr, &len, aad.data, static_cast<int>(aad.size)) != 1)
    fatal("cipher aad");
  Bytes out(body + (seal ? kTag : 0));
  if (body && EVP_CipherUpdate(c.p, out.data(), &len, input.data, static_cast<int>(body)) != 1)
    fatal("cipher update");
  if (!seal) {
    // The expected tag has to be in place before the final step, which compares it. The cast only
    // satisfies the call's signature; the tag is read, not written.
    if (EVP_CIPHER_CTX_ctrl(c.p, EVP_CTRL_AEAD_SET_TAG, kTag,
                            const_cast<std::uint8_t*>(input.data + body)) != 1)
      fatal("cipher set tag");
  }
  std::uint8_t tail[16];
  // On opening, this is the authentication check. The plaintext is already in out by now, and the
  // early return drops it unreleased.
  if (EVP_CipherFinal_ex(c.p, tail, &len) != 1) {
    if (!seal) return std::unexpected("authentication failed");
    fatal("cipher final");
  }
  // The tag exists only after the final step and goes directly behind the ciphertext.
  if (seal &&
      EVP_CIPHER_CTX_ctrl(c.p, EVP_CTRL_AEAD_GET_TAG, kTag, out.data() + body) != 1)
    fatal("cipher get tag");
  return out;
}

}  // namespace

std::expected<Bytes, std::string> chacha20_poly1305_seal(ByteView key, ByteView nonce,
                                                         ByteView plaintext, ByteView aad) {
  return aead(true, key, nonce, plaintext, aad);
}

std::expected<Bytes, std::string> chacha20_poly1305_open(ByteView key, ByteView nonce,
                                                         ByteView sealed, ByteView aad) {
  return aead(false, key, nonce, sealed, aad);
}

void fill_random(std::span<std::uint8_t> out) {
  // Straight from the kernel's cryptographic source: tokens, salts and
  // session ids must not depend on a user-space generator's state.
  std::size_t done = 0;
  while (done < out.size()) {
    // A large request can be cut short by a signal, so the loop asks again for what is left. An
    // empty span makes no call.
    ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      fatal("getrandom");
    }
    done += static_cast<std::size_t>(n);
  }
}

Bytes random_bytes(std::size_t n) {
  Bytes out(n);
  fill_random(out);
  return out;
}

std::string random_hex(std::size_t n) { return hex_encode(random_bytes(n)); }

std::string hex_encode(ByteView data) {
  std::string out(data.size * 2, '\0');
  for (std::size_t i = 0; i < data.size; ++i) {
    // High half first: 0xAB gives index 10, 'a', then index 11, 'b'.
    out[2 * i] = kHex[data.data[i] >> 4];
    out[2 * i + 1] = kHex[data.data[i] & 15];
  }
  return out;
}

std::expected<Bytes, std::string> hex_decode(std::string_view hex) {
  // An even length also keeps the index 2 * i + 1 below inside the text.
  if (hex.size() % 2) return std::unexpected("odd number of hex digits");
  auto val = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  Bytes out(hex.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    int hi = val(hex[2 * i]), lo = val(hex[2 * i + 1]);
    // Tested before the two are combined, since -1 would otherwise blend into a plausible byte.
    // For "aF" the values 10 and 15 give 175.
    if (hi < 0 || lo < 0) return std::unexpected("invalid hex digit");
    out[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return out;
}

bool constant_time_equal(ByteView a, ByteView b) {
  if (a.size != b.size) return false;
  // Empty views may hold null pointers, which are not passed on.
  if (a.size == 0) return true;
  return CRYPTO_memcmp(a.data, b.data, a.size) == 0;
}

std::string uuid_v4() {
  std::uint8_t b[16];
  fill_random(b);
  // The high half of byte 6 becomes the version: 0x9C turns into 0x4C.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
  // The top two bits become 10, so this byte's first digit is 8, 9, a or b. Together the two masks
  // leave 122 random bits.
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
  std::string h = hex_encode(std::span<const std::uint8_t>(b, 16));
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) +
         "-" + h.substr(20);
}

}  // namespace qy::crypto
