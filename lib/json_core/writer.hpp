// JSON string literals for the freestanding JSON core. Valid UTF-8 in gives
// valid JSON out: quote, backslash and control bytes are escaped, all else
// is copied as it is.
#pragma once

#include <stddef.h>

namespace qy::json_core {

// How the control bytes without a name of their own in every reader are
// written: backspace and form feed as \b and \f, or as \u0008 and \u000c.
enum class Controls : unsigned char { short_forms, hex_forms };

// Appends s as a quoted literal. Out has append(const char*, size_t).
template <class Out>
void write_string(Out& out, const char* s, size_t n, Controls controls = Controls::short_forms) {
  static constexpr char hex[] = "0123456789abcdef";
  const bool short_bf = controls == Controls::short_forms;
  out.append("\"", 1);
  size_t run = 0;
  for (size_t k = 0; k < n; ++k) {
    const unsigned char c = static_cast<unsigned char>(s[k]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    const char* esc = nullptr;
    switch (c) {
      case '"': esc = "\\\""; break;
      case '\\': esc = "\\\\"; break;
      case '\n': esc = "\\n"; break;
      case '\r': esc = "\\r"; break;
      case '\t': esc = "\\t"; break;
      case '\b': esc = short_bf ? "\\b" : nullptr; break;
      case '\f': esc = short_bf ? "\\f" : nullptr; break;
      default: break;
    }
    out.append(s + run, k - run);
    run = k + 1;
    if (esc) {
      out.append(esc, 2);
    } else {
      const char u[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 15]};
      out.append(u, 6);
    }
  }
  out.append(s + run, n - run);
  out.append("\"", 1);
}

}  // namespace qy::json_core
