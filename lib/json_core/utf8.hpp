// UTF-8 for the freestanding JSON core: writing a code point, and finding
// the first fault in bytes that should be UTF-8 (shortest forms only, no
// surrogates, nothing past U+10FFFF).
#pragma once

#include <stddef.h>

namespace qy::json_core {

// Out has append(const char*, size_t).
template <class Out>
void append_utf8(Out& out, unsigned cp) {
  char b[4];
  if (cp < 0x80) {
    b[0] = static_cast<char>(cp);
    out.append(b, 1);
  } else if (cp < 0x800) {
    b[0] = static_cast<char>(0xC0 | (cp >> 6)), b[1] = static_cast<char>(0x80 | (cp & 0x3F));
    out.append(b, 2);
  } else if (cp < 0x10000) {
    b[0] = static_cast<char>(0xE0 | (cp >> 12)), b[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    b[2] = static_cast<char>(0x80 | (cp & 0x3F));
    out.append(b, 3);
  } else {
    b[0] = static_cast<char>(0xF0 | (cp >> 18)), b[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    b[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F)), b[3] = static_cast<char>(0x80 | (cp & 0x3F));
    out.append(b, 4);
  }
}

struct Utf8Fault {
  bool found = false;
  size_t at = 0;      // where the bad sequence starts
  size_t valid = 0;   // bytes of it that could still begin a sequence (lead included)
  bool cut = false;   // the text ends inside a sequence that was good so far
};

inline Utf8Fault find_utf8_fault(const char* s, size_t n) {
  const auto* p = reinterpret_cast<const unsigned char*>(s);
  size_t i = 0;
  while (i < n) {
    const unsigned char c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t width = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // the range of the second byte
    if (c >= 0xC2 && c <= 0xDF) width = 2;
    else if (c >= 0xE0 && c <= 0xEF) width = 3, lo = c == 0xE0 ? 0xA0 : 0x80, hi = c == 0xED ? 0x9F : 0xBF;
    else if (c >= 0xF0 && c <= 0xF4) width = 4, lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF;
    size_t good = 1;
    bool complete = width != 0;
    for (size_t k = 1; k < width; ++k) {
      if (i + k >= n) return Utf8Fault{true, i, 0, true};
      const unsigned char b = p[i + k];
      if (k == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) {
        complete = false;
        break;
      }
      ++good;
    }
    if (!complete) return Utf8Fault{true, i, good, false};
    i += width;
  }
  return Utf8Fault{};
}

inline bool valid_utf8(const char* s, size_t n) { return !find_utf8_fault(s, n).found; }

}  // namespace qy::json_core
