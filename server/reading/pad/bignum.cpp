/*
 * Holds an unsigned number as 32-bit limbs, lowest first, and works on it one small factor at a
 * time with 64-bit intermediates. Zero is the empty list, so each change that can leave high zero
 * limbs ends in trim; the zero test and the bit count rely on it.
 */
#include "server/reading/pad/bignum.hpp"

namespace vunst {

void BigNum::trim() {
  while (!limbs_.empty() && limbs_.back() == 0) limbs_.pop();
}

void BigNum::set(u32 v) {
  limbs_.clear();
  if (v) limbs_.push(v);
}

BigNum BigNum::copy() const {
  BigNum b;
  b.limbs_.reserve(limbs_.size());
  for (u32 l : limbs_) b.limbs_.push(l);
  return b;
}

void BigNum::mul(u32 m) {
  u64 carry = 0;
  for (u32& l : limbs_) {
    // Cannot overflow: the largest product plus the largest carry is still below 2^64.
    u64 v = u64(l) * m + carry;
    l = static_cast<u32>(v);
    carry = v >> 32;
  }
  if (carry) limbs_.push(static_cast<u32>(carry));
  trim();
}

u32 BigNum::divmod(u32 d) {
  u64 rem = 0;
  for (size_t i = limbs_.size(); i-- > 0;) {
    // The remainder is below d, so each quotient fits one limb. d must not be zero.
    u64 cur = (rem << 32) | limbs_[i];
    limbs_[i] = static_cast<u32>(cur / d);
    rem = cur % d;
  }
  trim();
  return static_cast<u32>(rem);
}

bool BigNum::div_exact(u32 d) {
  u64 rem = 0;
  // A trial pass finds the remainder without writing, so a failed division leaves the number
  // untouched.
  for (size_t i = limbs_.size(); i-- > 0;) rem = ((rem << 32) | limbs_[i]) % d;
  if (rem) return false;
  divmod(d);
  return true;
}

size_t BigNum::bits() const {
  if (limbs_.empty()) return 0;
  // Full limbs below the top count 32 each: limbs {0, 1} give 32 + 1 = 33.
  size_t b = (limbs_.size() - 1) * 32;
  for (u32 top = limbs_.back(); top; top >>= 1) ++b;
  return b;
}

bool BigNum::parse(Str s, size_t max_digits) {
  s = s.trimmed();
  if (s.empty() || s.n > max_digits) return false;
  limbs_.clear();
  for (size_t i = 0; i < s.n; ++i) {
    // The digits before a bad one have already been taken in, so the value is meaningful only
    // after true.
    if (s[i] < '0' || s[i] > '9') return false;
    mul(10);
    u64 carry = static_cast<u64>(s[i] - '0');
    for (size_t k = 0; carry && k < limbs_.size(); ++k) {
      u64 v = u64(limbs_[k]) + carry;
      limbs_[k] = static_cast<u32>(v);
      carry = v >> 32;
    }
    if (carry) limbs_.push(static_cast<u32>(carry));
  }
  trim();
  return true;
}

void BigNum::append_decimal(Buf& out) const {
  if (limbs_.empty()) return out.push('0');
  BigNum t = copy();
  Vec<u32> chunks;  // base 10^9, lowest first
  while (!t.is_zero()) chunks.push(t.divmod(1000000000u));
  Buf head;
  head.decimal(chunks.back());
  out.append(head);
  for (size_t i = chunks.size() - 1; i-- > 0;) {
    char digits[9];
    u32 v = chunks[i];
    // Lower chunks keep their leading zeros: 1000000007 splits into 1 and 7 and prints as 1 then
    // 000000007.
    for (int k = 8; k >= 0; --k) digits[k] = static_cast<char>('0' + v % 10), v /= 10;
    out.append(digits, 9);
  }
}

}  // namespace vunst
