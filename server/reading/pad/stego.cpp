// Text hidden in an image's luminance. Every 8x8 block carries four bits,
// one in each of four coefficients of the block's 8x8 DCT on one
// anti-diagonal of the mid band, as the parity of the coefficient
// quantised by a step coarse enough to outlive JPEG quantisation at the
// usual qualities. The bits are Hamming(7,4) codewords, interleaved across
// the image; the payload is led by its length and a CRC-16 (four bytes).
#include <math.h>

#include "server/reading/pad/audio.hpp"
#include "server/reading/pad/codec.hpp"
#include "server/reading/pad/pad.hpp"

namespace vunst {

namespace {

constexpr double kStep = 24;
constexpr int kCoeff[4][2] = {{0, 3}, {1, 2}, {2, 1}, {3, 0}};  // (row frequency, column frequency)

struct Basis {
  double b[4][64];
  Basis() {
    for (int k = 0; k < 4; ++k) {
      int u = kCoeff[k][0], v = kCoeff[k][1];
      double au = u ? 0.5 : sqrt(0.125), av = v ? 0.5 : sqrt(0.125);
      for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x)
          b[k][y * 8 + x] = au * av * cos((2 * y + 1) * u * kPi / 16) * cos((2 * x + 1) * v * kPi / 16);
    }
  }
};

const Basis& basis() {
  static Basis table;
  return table;
}

struct Layout {
  u32 bw, bh;       // blocks across and down
  size_t blocks;
  size_t codewords;  // Hamming codewords the image holds
  size_t bytes;      // bytes they carry, header included
};

Layout layout(u32 w, u32 h) {
  Layout l;
  l.bw = w / 8, l.bh = h / 8;
  l.blocks = size_t(l.bw) * l.bh;
  l.codewords = l.blocks * 4 / 7;
  l.bytes = l.codewords * 4 / 8;
  return l;
}

// Where coded bit i lives: slot k * codewords + j for bit k of codeword j,
// and slot s in block s % blocks, coefficient s / blocks.
void slot_of(const Layout& l, size_t i, size_t& block, int& coeff) {
  size_t s = (i % 7) * l.codewords + i / 7;
  block = s % l.blocks;
  coeff = static_cast<int>(s / l.blocks);
}

double luma(const u8* px) { return 0.299 * px[0] + 0.587 * px[1] + 0.114 * px[2]; }

void coefficients(const u8* rgba, u32 w, const Layout& l, size_t block, double c[4]) {
  size_t bx = block % l.bw, by = block / l.bw;
  double y[64];
  for (int r = 0; r < 8; ++r)
    for (int x = 0; x < 8; ++x) y[r * 8 + x] = luma(rgba + ((by * 8 + r) * size_t(w) + bx * 8 + x) * 4) - 128;
  const Basis& B = basis();
  for (int k = 0; k < 4; ++k) {
    double s = 0;
    for (int i = 0; i < 64; ++i) s += y[i] * B.b[k][i];
    c[k] = s;
  }
}

int bit_of(double c) {
  long q = lround(c / kStep);
  return static_cast<int>(q & 1);
}

double with_bit(double c, int bit) {
  double x = c / kStep;
  long q = lround(x);
  if ((q & 1) != bit) q += x > q ? 1 : -1;
  return q * kStep;
}

// Moves one block's four coefficients to carry bits[], within a few
// rounds when clamping at black or white pulls them back.
void embed_block(u8* rgba, u32 w, const Layout& l, size_t block, const int bits[4]) {
  size_t bx = block % l.bw, by = block / l.bw;
  const Basis& B = basis();
  for (int round = 0; round < 4; ++round) {
    double c[4];
    coefficients(rgba, w, l, block, c);
    double delta[4];
    bool done = true;
    for (int k = 0; k < 4; ++k) {
      if (bits[k] < 0) {
        delta[k] = 0;
        continue;
      }
      double target = with_bit(c[k], bits[k]);
      // Aim at the middle of the step's cell once it carries the bit.
      if (bit_of(c[k]) == bits[k] && fabs(c[k] - target) < kStep / 4) delta[k] = 0;
      else delta[k] = target - c[k], done = false;
    }
    if (done) return;
    for (int r = 0; r < 8; ++r)
      for (int x = 0; x < 8; ++x) {
        double d = 0;
        for (int k = 0; k < 4; ++k) d += delta[k] * B.b[k][r * 8 + x];
        u8* px = rgba + ((by * 8 + r) * size_t(w) + bx * 8 + x) * 4;
        for (int ch = 0; ch < 3; ++ch) {
          double v = px[ch] + d;
          px[ch] = static_cast<u8>(v < 0 ? 0 : v > 255 ? 255 : lround(v));
        }
      }
  }
}

// Hamming(7,4): positions 1..7 hold p1 p2 d1 p3 d2 d3 d4.
u8 hamming_encode(u8 nibble) {
  int d1 = nibble >> 3 & 1, d2 = nibble >> 2 & 1, d3 = nibble >> 1 & 1, d4 = nibble & 1;
  int p1 = d1 ^ d2 ^ d4, p2 = d1 ^ d3 ^ d4, p3 = d2 ^ d3 ^ d4;
  return static_cast<u8>(p1 << 6 | p2 << 5 | d1 << 4 | p3 << 3 | d2 << 2 | d3 << 1 | d4);
}

u8 hamming_decode(u8 code) {
  int b[8];
  for (int i = 1; i <= 7; ++i) b[i] = code >> (7 - i) & 1;
  int s = (b[1] ^ b[3] ^ b[5] ^ b[7]) | (b[2] ^ b[3] ^ b[6] ^ b[7]) << 1 | (b[4] ^ b[5] ^ b[6] ^ b[7]) << 2;
  if (s) b[s] ^= 1;
  return static_cast<u8>(b[3] << 3 | b[5] << 2 | b[6] << 1 | b[7]);
}

bool check_pixels(Str rgba, u32 w, u32 h, Buf& message) {
  if (w < 8 || h < 8) return message.append(Str("image is smaller than 8 by 8 pixels")), false;
  if (u64(w) * h * 4 != rgba.n) return message.append(Str("pixel data does not match width and height")), false;
  if (rgba.n > kMaxInput) return message.append(Str("image is larger than 256 MiB")), false;
  return true;
}

}  // namespace

u32 stego_capacity(u32 width, u32 height) {
  Layout l = layout(width, height);
  size_t room = l.bytes > 4 ? l.bytes - 4 : 0;
  return static_cast<u32>(room > 0xFFFF ? 0xFFFF : room);
}

Result stego_encode(Str text, Str rgba, u32 w, u32 h) {
  Buf message;
  if (!check_pixels(rgba, w, h, message)) return Result::fail(std::move(message));
  u32 capacity = stego_capacity(w, h);
  if (text.n > capacity) {
    Buf m(Str("text is "));
    m.decimal(text.n);
    m.append(Str(" bytes; this image holds "));
    m.decimal(capacity);
    return Result::fail(std::move(m));
  }
  Layout l = layout(w, h);
  Buf payload;
  payload.u16be(static_cast<u32>(text.n));
  payload.u16be(0);
  payload.append(text);
  Buf covered;  // the CRC covers the length and the text
  covered.append(payload.data(), 2);
  covered.append(text);
  u16 crc = crc16(covered.data(), covered.size());
  payload[2] = static_cast<u8>(crc >> 8);
  payload[3] = static_cast<u8>(crc);
  // Coded bits of every codeword; codewords past the payload carry zeros.
  Buf coded;
  coded.resize(l.codewords * 7);
  for (size_t j = 0; j < l.codewords; ++j) {
    size_t byte = j / 2;
    u8 nibble = byte < payload.size() ? (j % 2 == 0 ? payload[byte] >> 4 : payload[byte] & 15) : 0;
    u8 code = hamming_encode(nibble);
    for (int k = 0; k < 7; ++k) coded[j * 7 + k] = code >> (6 - k) & 1;
  }
  // Gather each block's bits, then move the block once.
  Vec<i32> bits;  // four a block, -1 where the slot is unused
  for (size_t i = 0; i < l.blocks * 4; ++i) bits.push(-1);
  for (size_t i = 0; i < coded.size(); ++i) {
    size_t block;
    int coeff;
    slot_of(l, i, block, coeff);
    bits[block * 4 + coeff] = coded[i];
  }
  Buf out(rgba);
  for (size_t i = 3; i < out.size(); i += 4) out[i] = 255;  // transparent pixels would lose their colour
  for (size_t b = 0; b < l.blocks; ++b) {
    int four[4] = {bits[b * 4], bits[b * 4 + 1], bits[b * 4 + 2], bits[b * 4 + 3]};
    embed_block(out.data(), w, l, b, four);
  }
  return Result::value(std::move(out));
}

Result stego_decode(Str rgba, u32 w, u32 h) {
  Buf message;
  if (!check_pixels(rgba, w, h, message)) return Result::fail(std::move(message));
  Layout l = layout(w, h);
  if (l.bytes <= 4) return Result::nothing();
  Buf slots;  // the bit of every coefficient
  slots.resize(l.blocks * 4);
  for (size_t b = 0; b < l.blocks; ++b) {
    double c[4];
    coefficients(rgba.bytes(), w, l, b, c);
    for (int k = 0; k < 4; ++k) slots[b * 4 + k] = static_cast<u8>(bit_of(c[k]));
  }
  auto nibble = [&](size_t j) {
    u8 code = 0;
    for (int k = 0; k < 7; ++k) {
      size_t block;
      int coeff;
      slot_of(l, j * 7 + k, block, coeff);
      code = static_cast<u8>(code << 1 | slots[block * 4 + coeff]);
    }
    return hamming_decode(code);
  };
  auto byte = [&](size_t i) { return static_cast<u8>(nibble(2 * i) << 4 | nibble(2 * i + 1)); };
  size_t len = size_t(byte(0)) << 8 | byte(1);
  if (len > l.bytes - 4) return Result::nothing();
  u16 crc = static_cast<u16>(byte(2) << 8 | byte(3));
  Buf covered;
  covered.push(byte(0));
  covered.push(byte(1));
  for (size_t i = 0; i < len; ++i) covered.push(byte(4 + i));
  if (crc16(covered.data(), covered.size()) != crc) return Result::nothing();
  Buf text;
  text.append(covered.data() + 2, len);
  return Result::value(std::move(text));
}

}  // namespace vunst
