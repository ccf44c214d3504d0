/*
 * Hashes bytes and converts them to and from text forms. The encoders and decoders append to the
 * caller's buffer, and the decoders may leave partial output there when they return false. The
 * content identifier builds on the hash: it puts a short prefix before the digest and writes both
 * in base32. Bit-wise codecs share one pattern, an accumulator with a count of the bits not yet
 * written.
 */
#include "server/reading/pad/codec.hpp"

namespace vunst {

namespace {

constexpr u32 kK[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

// n must be 1 to 31, since a shift by 32 is undefined.
inline u32 rotr(u32 x, int n) { return (x >> n) | (x << (32 - n)); }

// Mixes one 64-byte block into the running state h; blocks must come in order. All sums wrap
// modulo 2^32, as SHA-256 requires.
void compress(u32 h[8], const u8* block) {
  u32 w[64];
  for (int i = 0; i < 16; ++i)
    w[i] = (u32(block[4 * i]) << 24) | (u32(block[4 * i + 1]) << 16) | (u32(block[4 * i + 2]) << 8) | block[4 * i + 3];
  // Extends the 16 big-endian words of the block to 64, each from four earlier ones.
  for (int i = 16; i < 64; ++i) {
    u32 s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
    u32 s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
    w[i] = w[i - 16] + s0 + w[i - 7] + s1;
  }
  u32 a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], k = h[7];
  for (int i = 0; i < 64; ++i) {
    u32 t1 = k + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + kK[i] + w[i];
    u32 t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
    // The order matters: each variable takes its neighbour's old value before that neighbour is
    // overwritten.
    k = g, g = f, f = e, e = d + t1, d = c, c = b, b = a, a = t1 + t2;
  }
  // Adding the old state back makes the result depend on all the blocks before.
  h[0] += a, h[1] += b, h[2] += c, h[3] += d, h[4] += e, h[5] += f, h[6] += g, h[7] += k;
}

constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int b64_value(u8 c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

int hex_value(u8 c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

void sha256(Str data, u8 out[32]) {
  u32 h[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  size_t full = data.n / 64;
  for (size_t i = 0; i < full; ++i) compress(h, data.bytes() + 64 * i);
  // Zeroed so that the gap between the 0x80 marker and the length needs no filling.
  u8 tail[128] = {};
  size_t rest = data.n - full * 64;
  if (rest) memcpy(tail, data.bytes() + full * 64, rest);
  tail[rest] = 0x80;
  // The marker and the 8-byte length need 9 bytes: a rest of 55 fits one block, a rest of 56 takes
  // two.
  size_t blocks = rest + 9 > 64 ? 2 : 1;
  u64 bits = static_cast<u64>(data.n) * 8;
  // The length in bits goes big-endian into the last 8 bytes of the final block.
  for (int i = 0; i < 8; ++i) tail[blocks * 64 - 1 - i] = static_cast<u8>(bits >> (8 * i));
  for (size_t i = 0; i < blocks; ++i) compress(h, tail + 64 * i);
  for (int i = 0; i < 8; ++i) {
    out[4 * i] = static_cast<u8>(h[i] >> 24);
    out[4 * i + 1] = static_cast<u8>(h[i] >> 16);
    out[4 * i + 2] = static_cast<u8>(h[i] >> 8);
    out[4 * i + 3] = static_cast<u8>(h[i]);
  }
}

void append_hex(Buf& out, const u8* p, size_t n) {
  static constexpr char digits[] = "0123456789abcdef";
  for (size_t i = 0; i < n; ++i) out.push(digits[p[i] >> 4]), out.push(digits[p[i] & 15]);
}

Buf sha256_hex(Str data) {
  u8 d[32];
  sha256(data, d);
  Buf out;
  append_hex(out, d, 32);
  return out;
}

void append_base64(Buf& out, Str data) {
  // Each started group of three bytes makes four characters: 4 bytes give (4 + 2) / 3 * 4 = 8.
  out.reserve(out.size() + (data.n + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= data.n; i += 3) {
    u32 v = (u32(data[i]) << 16) | (u32(data[i + 1]) << 8) | data[i + 2];
    out.push(kB64[v >> 18]), out.push(kB64[(v >> 12) & 63]), out.push(kB64[(v >> 6) & 63]), out.push(kB64[v & 63]);
  }
  // One byte left over gives two digits and two '=', two bytes give three digits and one '='; the
  // unused low bits are zero.
  if (data.n - i == 1) {
    u32 v = u32(data[i]) << 16;
    out.push(kB64[v >> 18]), out.push(kB64[(v >> 12) & 63]), out.push('='), out.push('=');
  } else if (data.n - i == 2) {
    u32 v = (u32(data[i]) << 16) | (u32(data[i + 1]) << 8);
    out.push(kB64[v >> 18]), out.push(kB64[(v >> 12) & 63]), out.push(kB64[(v >> 6) & 63]), out.push('=');
  }
}

bool decode_base64(Str text, Buf& out) {
  u32 acc = 0;
  int bits = 0;
  size_t pad = 0, digits = 0;
  out.reserve(out.size() + text.n / 4 * 3 + 3);
  for (size_t i = 0; i < text.n; ++i) {
    u8 c = text[i];
    if (is_ascii_space(c)) continue;
    if (c == '=') {
      ++pad;
      continue;
    }
    int v = b64_value(c);
    if (v < 0 || pad) return false;  // a digit after padding, or a stray character
    ++digits;
    acc = (acc << 6) | static_cast<u32>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push(static_cast<u8>(acc >> bits));
      // Drops the bits already written, leaving at most 6 for the next digit.
      acc &= (1u << bits) - 1;
    }
  }
  // A single left-over digit carries 6 bits, too few for a byte.
  if (digits % 4 == 1) return false;
  // Padding may be absent, but if present it must complete the group: QQ and QQ== pass, QQ= fails
  // with 2 + 1 = 3.
  if (pad && (pad > 2 || (digits + pad) % 4 != 0)) return false;
  return true;
}

Buf cid_of(Str data) {
  // The prefix is version 1, the raw codec, SHA-256 and the digest length 32; the digest fills the
  // other 32 bytes.
  u8 raw[36] = {0x01, 0x55, 0x12, 0x20};
  sha256(data, raw + 4);
  Buf out;
  out.push('b');
  static constexpr char alphabet[] = "abcdefghijklmnopqrstuvwxyz234567";
  u32 acc = 0;
  int bits = 0;
  for (u8 b : raw) {
    // Old bits shift out of the top harmlessly, as at most 4 of them are still unwritten here.
    acc = (acc << 8) | b;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      out.push(alphabet[(acc >> bits) & 31]);
    }
  }
  // 36 bytes are 288 bits, or 57 digits and 3 bits over; two zero bits complete the last digit, so
  // with the 'b' the text has 59 characters.
  if (bits) out.push(alphabet[(acc << (5 - bits)) & 31]);
  return out;
}

u16 crc16(const u8* p, size_t n) {
  u16 crc = 0xFFFF;
  for (size_t i = 0; i < n; ++i) {
    // The byte enters at the top because this CRC takes the highest bit first.
    crc ^= static_cast<u16>(p[i] << 8);
    for (int k = 0; k < 8; ++k) crc = (crc & 0x8000) ? static_cast<u16>((crc << 1) ^ 0x1021) : static_cast<u16>(crc << 1);
  }
  return crc;
}

bool percent_decode(Str text, Buf& out) {
  for (size_t i = 0; i < text.n; ++i) {
    if (text[i] != '%') {
      out.push(text[i]);
      continue;
    }
    // Both digits must lie inside the text: in %4 the index 0 + 2 reaches the length 2, so it
    // fails.
    if (i + 2 >= text.n) return false;
    int hi = hex_value(text[i + 1]), lo = hex_value(text[i + 2]);
    if (hi < 0 || lo < 0) return false;
    out.push(static_cast<u8>(hi * 16 + lo));
    i += 2;
  }
  return true;
}

}  // namespace vunst
