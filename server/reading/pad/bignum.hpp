// Unsigned integers of any size, for FRACTRAN states: decimal text in and
// out, multiplication and exact division by a 32-bit number.
#pragma once

#include "server/reading/pad/core.hpp"

namespace vunst {

class BigNum {
 public:
  // False for empty text, a non-digit, or more than max_digits digits.
  bool parse(Str decimal, size_t max_digits);
  void set(u32 v);
  void append_decimal(Buf& out) const;
  bool is_zero() const { return limbs_.empty(); }
  size_t bits() const;
  void mul(u32 m);
  // Divides by d when it divides exactly; false (unchanged) otherwise.
  bool div_exact(u32 d);
  BigNum copy() const;

 private:
  u32 divmod(u32 d);  // divides in place, answers the remainder
  void trim();
  Vec<u32> limbs_;  // lowest first, no high zero limb
};

}  // namespace vunst
