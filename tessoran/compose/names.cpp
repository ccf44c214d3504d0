/*
 * Holds the text rules for names, settings and messages as independent functions that share two
 * character tests. Name checks work on bytes and accept ASCII alone, while slug and quoted_form
 * step through other text one code point at a time, so that a multi-byte character counts once.
 */
#include "tessoran/compose/names.hpp"

#include <unicode/uchar.h>

#include <cstdlib>
#include <cstring>

#include "lib/text/text.hpp"

namespace tessoran::compose {

namespace {

// Compares ranges directly, so the answer does not depend on the process locale.
bool ascii_alnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool printable(char32_t cp) {
  if (cp < 0x80) return cp >= 0x20 && cp < 0x7f;
  if (!u_isprint(static_cast<UChar32>(cp))) return false;
  switch (u_charType(static_cast<UChar32>(cp))) {
    case U_FORMAT_CHAR:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
      return false;
    default:
      return true;
  }
}

}  // namespace

// Runs of "-" are not merged: "Hello, World!" becomes "hello--world-" and, once trimmed,
// "hello--world".
std::string slug(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[pos]);
    if (c < 0x80) {
      ++pos;
      if (ascii_alnum(c) || c == '.' || c == '_' || c == '-') {
        out += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
      } else {
        out += '-';
      }
    } else {
      qy::text::next_code_point(text, pos);  // one "-" per character
      out += '-';
    }
  }
  // Nothing but "-", or nothing at all, has to be caught before substr, which would throw on npos.
  const std::size_t b = out.find_first_not_of('-');
  if (b == std::string::npos) return "composition";
  out = out.substr(b, out.find_last_not_of('-') - b + 1);
  // This test must follow the trimming: "/../" first becomes "-..-", then "..", and is only then
  // recognised as dots alone.
  if (out.find_first_not_of('.') == std::string::npos) return "composition";
  return out;
}

// Returns a copy, since a later change to the environment can invalidate the pointer from getenv.
std::string env_or(const char* name, std::string_view fallback) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::string(fallback);
  const std::string_view value(v, std::strlen(v));
  if (!qy::text::is_valid_utf8(value) || qy::text::trim(value).empty()) return std::string(fallback);
  return std::string(value);
}

// A cheap look at the text without parsing TOML: the first meaningful line settles the protocol
// form, and no later line is searched for it.
bool is_composition(std::string_view text) {
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) nl = text.size();
    std::string_view line = text.substr(start, nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const std::string_view t = qy::text::trim(line);
    if (!t.empty() && t.front() != '#') {
      if (t.starts_with("protocol") && t.find("composition/") != std::string_view::npos) return true;
      break;
    }
    if (nl == text.size()) break;
    start = nl + 1;
  }
  // Tested on the whole text, not on the line found above, so a comment ahead of the table header
  // makes the answer false.
  return qy::text::trim_start(text).starts_with("[composition]");
}

bool unit_name_ok(std::string_view name) {
  if (name.empty() || name.size() > 128) return false;
  for (unsigned char c : name) {
    if (!ascii_alnum(c) && c != '.' && c != '_' && c != '-') return false;
  }
  return true;
}

bool crate_name_ok(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  for (std::string_view w : kReservedWords) {
    if (name == w) return false;
  }
  // Reading name[0] relies on the empty name having been refused above.
  if (name[0] < 'a' || name[0] > 'z') return false;
  for (unsigned char c : name.substr(1)) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-')) return false;
  }
  return true;
}

std::string quoted_form(std::string_view text) {
  static const char hex[] = "0123456789abcdef";
  std::string out = "\"";
  out.reserve(text.size() + 2);
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t at = pos;
    const char32_t cp = qy::text::next_code_point(text, pos);
    switch (cp) {
      // In these cases continue moves on to the next character of the loop, past the printable
      // test below.
      case U'\\': out += "\\\\"; continue;
      case U'"': out += "\\\""; continue;
      case U'\t': out += "\\t"; continue;
      case U'\r': out += "\\r"; continue;
      case U'\n': out += "\\n"; continue;
      default: break;
    }
    if (printable(cp) && cp != 0xFFFD) {
      out.append(text.substr(at, pos - at));
    } else if (cp == 0xFFFD && text.substr(at, pos - at) == "\xef\xbf\xbd") {
      out += "\xef\xbf\xbd";  // a real U+FFFD is printable
    } else {
      out += "\\u{";
      bool started = false;
      for (int shift = 20; shift >= 0; shift -= 4) {
        const unsigned d = (cp >> shift) & 15;
        if (d != 0 || started || shift == 0) {
          out += hex[d];
          started = true;
        }
      }
      out += "}";
    }
  }
  out += "\"";
  return out;
}

}  // namespace tessoran::compose
