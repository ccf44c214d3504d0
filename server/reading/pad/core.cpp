/*
 * Supplies the text helpers behind the containers: trimming a view without copying, writing
 * decimal numbers and checking UTF-8.
 */
#include "server/reading/pad/core.hpp"

#include "lib/json_core/utf8.hpp"

namespace vunst {

bool is_ascii_space(u8 c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

Str Str::trimmed() const {
  size_t a = 0, b = n;
  while (a < b && is_ascii_space(static_cast<u8>(p[a]))) ++a;
  while (b > a && is_ascii_space(static_cast<u8>(p[b - 1]))) --b;
  return Str(p + a, b - a);
}

void Buf::decimal(u64 v) {
  // Digits come out lowest first and are pushed in reverse; the largest 64-bit value needs 20.
  char tmp[24];
  int i = 0;
  do {
    tmp[i++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v);
  while (i) push(static_cast<u8>(tmp[--i]));
}

void Buf::decimal_signed(i64 v) {
  if (v < 0) {
    push('-');
    // Adding 1 before negating keeps the smallest i64 from overflowing.
    decimal(static_cast<u64>(-(v + 1)) + 1);
  } else {
    decimal(static_cast<u64>(v));
  }
}

bool valid_utf8(Str s) { return qy::json_core::valid_utf8(s.p, s.n); }

}  // namespace vunst
