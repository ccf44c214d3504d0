/*
 * Turns decimal text into a double by one of two routes. decimal_to_double scans the text once,
 * gathering the leading digits as an integer and the digit list in a Decimal, whose value is
 * 0.d0d1d2... times 10^dp. Short numbers finish with one floating-point operation. The rest go to
 * float_bits, which shifts the Decimal by powers of two into [0.5, 1), counts the exponent, then
 * scales by 2^53 and rounds. Shifts trim their result, and the test for an exact half relies on
 * that.
 */
#include "lensamel/atof.hpp"

#include <stdint.h>
#include <string.h>

namespace lensamel {

namespace {

// A decimal number with up to kDigits digits, shifted by powers of two
// until its leading 53 bits can be read off and rounded: exact for every
// text of at most kDigits significant digits.
constexpr int kDigits = 800;
// Keeps the shift loops inside 64 bits: a remainder below 2^60 times 10 plus a digit stays under
// 2^64.
constexpr int kMaxShift = 60;

struct Decimal {
  unsigned char d[kDigits];  // digit values, most significant first
  int nd = 0;                // digits used
  int dp = 0;                // place of the decimal point
  bool neg = false;
  bool trunc = false;        // non-zero digits were dropped past kDigits

  void trim() {
    while (nd > 0 && d[nd - 1] == 0) --nd;
    if (nd == 0) dp = 0;
  }

  // Long division by 2^k, in place: n holds the remainder and the write index never passes the
  // read index. With 16 (digits 1 6, dp 2) and k = 3, two digits are read before n >> 3 is
  // non-zero, so dp becomes 1 and the digit 2 is written.
  void right_shift(unsigned k) {
    int r = 0, w = 0;
    uint64_t n = 0;
    for (; (n >> k) == 0; ++r) {
      if (r >= nd) {
        if (n == 0) {
          nd = 0;
          return;
        }
        // The digits ran out before the first quotient digit, so implied zeros are read and still
        // counted in r for dp.
        while ((n >> k) == 0) {
          n *= 10;
          ++r;
        }
        break;
      }
      n = n * 10 + d[r];
    }
    dp -= r - 1;
    const uint64_t mask = (uint64_t{1} << k) - 1;
    for (; r < nd; ++r) {
      const uint64_t dig = n >> k;
      n &= mask;
      d[w++] = static_cast<unsigned char>(dig);
      n = n * 10 + d[r];
    }
    while (n > 0) {
      const uint64_t dig = n >> k;
      n &= mask;
      if (w < kDigits) d[w++] = static_cast<unsigned char>(dig);
      else if (dig > 0) trunc = true;
      n *= 10;
    }
    nd = w;
    trim();
  }

  // Multiplies by 2^k from the last digit, carrying in n and filling tmp from its end. The 24
  // spare places suffice because 2^60 adds at most 19 digits. 5 shifted by 1 gives 1 0, so dp
  // grows from 1 to 2 and trim leaves the digit 1.
  void left_shift(unsigned k) {
    unsigned char tmp[kDigits + 24];
    int w = kDigits + 24;
    uint64_t n = 0;
    for (int r = nd - 1; r >= 0; --r) {
      n += uint64_t{d[r]} << k;
      const uint64_t q = n / 10;
      tmp[--w] = static_cast<unsigned char>(n - 10 * q);
      n = q;
    }
    while (n > 0) {
      const uint64_t q = n / 10;
      tmp[--w] = static_cast<unsigned char>(n - 10 * q);
      n = q;
    }
    const int len = kDigits + 24 - w;
    dp += len - nd;
    const int keep = len < kDigits ? len : kDigits;
    for (int i = keep; i < len; ++i)
      if (tmp[w + i] != 0) trunc = true;
    memcpy(d, tmp + w, static_cast<size_t>(keep));
    nd = keep;
    trim();
  }

  void shift(int k) {
    if (nd == 0) return;
    for (; k > kMaxShift; k -= kMaxShift) left_shift(kMaxShift);
    for (; k < -kMaxShift; k += kMaxShift) right_shift(kMaxShift);
    if (k > 0) left_shift(static_cast<unsigned>(k));
    else if (k < 0) right_shift(static_cast<unsigned>(-k));
  }

  // Needs trimmed digits, since a half counts as exact only when its 5 is the last digit: 2.5
  // stays at 2, 3.5 goes to 4.
  bool round_up_at(int at) const {
    if (at < 0 || at >= nd) return false;
    if (d[at] == 5 && at + 1 == nd) {  // exactly half: to even, unless digits were dropped
      if (trunc) return true;
      return at > 0 && d[at - 1] % 2 == 1;
    }
    return d[at] >= 5;
  }

  uint64_t rounded_integer() const {
    if (dp > 20) return UINT64_MAX;
    uint64_t n = 0;
    int i = 0;
    for (; i < dp && i < nd; ++i) n = n * 10 + d[i];
    for (; i < dp; ++i) n *= 10;
    if (round_up_at(dp)) ++n;
    return n;
  }
};

// Entry i, from 1 up, is the largest n with 2^n below 10^i, such as 2^6 = 64 < 100, so a left
// shift never lifts a fraction to 1 or more.
constexpr int kPowTab[] = {1, 3, 6, 9, 13, 16, 19, 23, 26};

uint64_t float_bits(Decimal& a, bool& overflow) {
  constexpr int mant_bits = 52, exp_bits = 11, bias = -1023;
  int exp = 0;
  uint64_t mant = 0;
  overflow = false;
  // These cutoffs lie well outside the double range and keep the scaling loops short.
  if (a.nd == 0 || a.dp < -330) {
    exp = bias;
  } else if (a.dp > 310) {
    overflow = true;
  } else {
    while (a.dp > 0) {
      const int n = a.dp >= 9 ? 27 : kPowTab[a.dp];
      a.shift(-n);
      exp += n;
    }
    while (a.dp < 0 || (a.dp == 0 && a.d[0] < 5)) {
      const int n = -a.dp >= 9 ? 27 : kPowTab[-a.dp];
      a.shift(n);
      exp -= n;
    }
    --exp;  // [0.5, 1) to [1, 2)
    // Below the normal range the exponent stays at -1022 and the digits move right instead, so
    // rounding happens once, at the subnormal's last bit.
    if (exp < bias + 1) {
      const int n = bias + 1 - exp;
      a.shift(-n);
      exp += n;
    }
    if (exp - bias >= (1 << exp_bits) - 1) {
      overflow = true;
    } else {
      a.shift(1 + mant_bits);
      mant = a.rounded_integer();
      // Rounding carried to 2^53, one bit too wide; halving it is exact, but the larger exponent
      // may now overflow.
      if (mant == uint64_t{2} << mant_bits) {
        mant >>= 1;
        ++exp;
        if (exp - bias >= (1 << exp_bits) - 1) overflow = true;
      }
      if (!overflow && (mant & (uint64_t{1} << mant_bits)) == 0) exp = bias;  // subnormal
    }
  }
  if (overflow) {
    mant = 0;
    exp = (1 << exp_bits) - 1 + bias;
  }
  uint64_t bits = mant & ((uint64_t{1} << mant_bits) - 1);
  bits |= static_cast<uint64_t>((exp - bias) & ((1 << exp_bits) - 1)) << mant_bits;
  if (a.neg) bits |= uint64_t{1} << 63;
  return bits;
}

}  // namespace

double decimal_to_double(const char* s, size_t n, bool& overflow) {
  overflow = false;
  size_t i = 0;
  bool neg = false;
  if (i < n && s[i] == '-') neg = true, ++i;
  // Digits and the decimal point's place; leading zeros do not count.
  uint64_t small = 0;
  int small_digits = 0, nd = 0, dp = 0;
  bool seen_point = false, any = false;
  Decimal dec;
  dec.nd = 0, dec.dp = 0, dec.trunc = false, dec.neg = neg;
  for (; i < n; ++i) {
    const char c = s[i];
    if (c == '.') {
      seen_point = true;
      continue;
    }
    if (c < '0' || c > '9') break;
    any = true;
    // Leading zeros take no digit place, but those after the point move it: 0.05 gives the digit 5
    // with dp = -1.
    if (c == '0' && nd == 0) {
      if (seen_point) --dp;
      continue;
    }
    if (!seen_point) ++dp;
    if (nd < kDigits) {
      dec.d[nd] = static_cast<unsigned char>(c - '0');
    } else if (c != '0') {
      dec.trunc = true;
    }
    if (nd < 19) small = small * 10 + static_cast<uint64_t>(c - '0'), ++small_digits;
    ++nd;
  }
  (void)any;
  int e = 0;
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    bool eneg = false;
    if (i < n && (s[i] == '+' || s[i] == '-')) eneg = s[i] == '-', ++i;
    // The cap keeps e from overflowing int.
    for (; i < n && s[i] >= '0' && s[i] <= '9'; ++i)
      if (e < 100000) e = e * 10 + (s[i] - '0');
    if (eneg) e = -e;
  }
  if (nd == 0) return neg ? -0.0 : 0.0;
  dp += e;
  // Exact in doubles: at most 15 digits and a power of ten up to 22.
  const int scale = dp - nd;  // value = small * 10^scale
  if (nd <= 15 && scale >= -22 && scale <= 22) {
    static const double pow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                   1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
    double v = static_cast<double>(small);
    // Dividing by an exact power rounds once, where multiplying by an inexact negative power would
    // round twice: 12.5 is 125 / 10.
    v = scale >= 0 ? v * pow10[scale] : v / pow10[-scale];
    return neg ? -v : v;
  }
  dec.nd = nd < kDigits ? nd : kDigits;
  dec.dp = dp;
  dec.trim();
  const uint64_t bits = float_bits(dec, overflow);
  double v;
  memcpy(&v, &bits, sizeof v);
  return v;
}

}  // namespace lensamel
