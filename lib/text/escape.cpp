/*
 * Rewrites text so that it can stand in HTML, script or shell source and still be read there as
 * the same text. Each escaper goes over its input once and appends to a new string, so its own
 * output is not escaped again. js_string and js_attr share line_separator_at for the two
 * multi-byte characters they escape; html_js chains js_string and html_escape, and shell_word
 * falls back on shell_quote. Other bytes from 0x80 up are copied as they are, without a UTF-8
 * check.
 */
#include "lib/text/escape.hpp"

#include <algorithm>

#include <fmt/core.h>

namespace qy::text {

namespace {

// Whether U+2028 or U+2029 starts at s[i] (last gets its final hex digit):
// they end a line in older script parsers.
bool line_separator_at(std::string_view s, std::size_t i, char& last) {
  // The characters are the bytes E2 80 A8 and E2 80 A9. A sequence cut short by the end of the
  // text is no match, and last is set only on a match.
  if (static_cast<unsigned char>(s[i]) != 0xE2 || i + 2 >= s.size()) return false;
  if (static_cast<unsigned char>(s[i + 1]) != 0x80) return false;
  unsigned char c = static_cast<unsigned char>(s[i + 2]);
  if (c != 0xA8 && c != 0xA9) return false;
  last = c == 0xA8 ? '8' : '9';
  return true;
}

}  // namespace

std::string html_escape(std::string_view s, Apostrophe apostrophe) {
  std::string out;
  out.reserve(s.size() + s.size() / 8);
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'':
        switch (apostrophe) {
          case Apostrophe::dec: out += "&#39;"; break;
          case Apostrophe::hex: out += "&#x27;"; break;
          case Apostrophe::keep: out += '\''; break;
        }
        // The breaks above leave only the inner switch; this one keeps the apostrophe from falling
        // into default and being written twice.
        break;
      default: out.push_back(c);
    }
  }
  return out;
}

std::string js_string(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (std::size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // Each continue moves on to the next byte; only bytes without a short escape reach the code
    // below the switch.
    switch (c) {
      case '\\': out += "\\\\"; continue;
      case '"': out += "\\\""; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '<': out += "\\u003c"; continue;
      case '>': out += "\\u003e"; continue;
      case '&': out += "\\u0026"; continue;
      default: break;
    }
    char last;
    if (c < 0x20) {
      out += fmt::format("\\u{:04x}", c);
    } else if (line_separator_at(s, i, last)) {
      out += "\\u202";
      out += last;
      // Skips two of the three bytes; the loop's own step takes the third.
      i += 2;
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

// The order matters, since the browser undoes the outer layer first: a"b becomes "a\"b" and then
// &quot;a\&quot;b&quot;.
std::string html_js(std::string_view s) { return html_escape(js_string(s)); }

std::string js_attr(std::string_view s) {
  std::string out;
  out.reserve(s.size() + s.size() / 4);
  for (std::size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '\\': out += "\\\\"; continue;
      case '\'': out += "\\x27"; continue;
      case '"': out += "\\x22"; continue;
      case '<': out += "\\x3c"; continue;
      case '>': out += "\\x3e"; continue;
      case '&': out += "\\x26"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      default: break;
    }
    char last;
    if (c < 0x20 || c == 0x7F) {
      out += fmt::format("\\x{:02x}", c);
    } else if (line_separator_at(s, i, last)) {
      out += "\\u202";
      out += last;
      i += 2;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string shell_quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '\'';
  for (char c : s) {
    // Nothing can be escaped inside single quotes, so the quote is closed, an escaped one added
    // and a new one opened: it's becomes 'it'\''s'.
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  out += '\'';
  return out;
}

std::string shell_word(std::string_view s) {
  auto plain = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("-_./:=+,@%").find(c) != std::string_view::npos;
  };
  // all_of is true for an empty range, so without the first test an empty word would be written as
  // nothing and vanish from the command.
  if (!s.empty() && std::all_of(s.begin(), s.end(), plain)) return std::string(s);
  return shell_quote(s);
}

std::string html_text_escape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace qy::text
