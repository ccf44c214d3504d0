#include "server/reading/pad/core.hpp"

namespace vunst {

bool is_ascii_space(u8 c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

Str Str::trimmed() const {
  size_t a = 0, b = n;
  while (a < b && is_ascii_space(static_cast<u8>(p[a]))) ++a;
  while (b > a && is_ascii_space(static_cast<u8>(p[b - 1]))) --b;
  return Str(p + a, b - a);
}

void Buf::decimal(u64 v) {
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
    decimal(static_cast<u64>(-(v + 1)) + 1);
  } else {
    decimal(static_cast<u64>(v));
  }
}

bool valid_utf8(Str s) {
  size_t i = 0;
  while (i < s.n) {
    u8 c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t len;
    u32 cp;
    if (c >= 0xC2 && c <= 0xDF) len = 2, cp = c & 0x1F;
    else if (c >= 0xE0 && c <= 0xEF) len = 3, cp = c & 0x0F;
    else if (c >= 0xF0 && c <= 0xF4) len = 4, cp = c & 0x07;
    else return false;
    if (i + len > s.n) return false;
    for (size_t k = 1; k < len; ++k) {
      u8 d = s[i + k];
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += len;
  }
  return true;
}

}  // namespace vunst
