/*
 * Checks a tmux session name, a base path or a file name and returns the first fault met as a
 * static phrase, or nothing when the text passes. The order of the tests therefore decides which
 * fault is named. The path and file name checks look at single bytes; the session name check
 * handles ASCII itself and passes other bytes to next_char, which decodes them with the C library.
 */
#include "lib/text/guards.hpp"

#include <locale.h>
#include <wchar.h>

namespace qy::text {

namespace {

// The parameter must be unsigned: as a negative char, a byte from 0x80 up would count as below
// 0x20.
bool control_byte(unsigned char c) { return c < 0x20 || c == 0x7F; }

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// "." or "%2e", either case: what a URL parser takes for one dot.
std::size_t dot_at(std::string_view s, std::size_t i) {
  // The result is the number of bytes the dot takes, 1 or 3, and 0 when there is none.
  if (i < s.size() && s[i] == '.') return 1;
  if (i + 2 < s.size() && s[i] == '%' && s[i + 1] == '2' && lower(s[i + 2]) == 'e') return 3;
  return 0;
}

// True for one or two dots with nothing after them. ".%2E" takes 1 and then 3 bytes and ends
// there, so it matches; "..." has a byte left and "" has no dot, so they do not.
bool dot_segment(std::string_view seg) {
  std::size_t i = 0;
  for (int dots = 0; dots < 2; ++dots) {
    std::size_t n = dot_at(seg, i);
    if (n == 0) return false;
    i += n;
    if (i == seg.size()) return true;
  }
  return false;
}

// tmux takes its character widths from the C library in a UTF-8 locale
// (C.UTF-8 when the environment names none): so does this check.
locale_t utf8_locale() {
  // Created once and kept; null when the system lacks this locale, which next_char reports as
  // unknown.
  static const locale_t l = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return l;
}

enum class Char { printed, unprinted, invalid, unknown };

// The character at s[i] (i advanced past it) as tmux treats it.
Char next_char(std::string_view s, std::size_t& i) {
  const locale_t l = utf8_locale();
  if (!l) {
    ++i;
    return Char::unknown;
  }
  // Switches the locale of the calling thread only, and must be undone before returning.
  const locale_t before = ::uselocale(l);
  std::mbstate_t state{};
  wchar_t wc = 0;
  const std::size_t n = std::mbrtowc(&wc, s.data() + i, s.size() - i, &state);
  Char kind = Char::invalid;
  // Malformed, cut short or NUL: there is no usable length, so i moves one byte and the caller's
  // loop still ends.
  if (n == static_cast<std::size_t>(-1) || n == static_cast<std::size_t>(-2) || n == 0) {
    ++i;
  } else {
    i += n;
    // wcwidth depends on the locale too, so it runs before the old one is restored. Width 0, as
    // for combining marks, counts as printed.
    kind = ::wcwidth(wc) < 0 ? Char::unprinted : Char::printed;
  }
  ::uselocale(before);
  return kind;
}

}  // namespace

std::optional<std::string_view> tmux_session_name_fault(std::string_view name) {
  if (name.empty()) return "it is empty";
  for (std::size_t i = 0; i < name.size();) {
    const unsigned char c = static_cast<unsigned char>(name[i]);
    // ASCII needs no locale, so plain names pass even where C.UTF-8 is absent.
    if (c < 0x80) {
      if (c == '.' || c == ':') return "it holds \".\" or \":\", which tmux turns into \"_\"";
      if (c == '\\') return "it holds a backslash, which tmux doubles";
      if (control_byte(c)) return "it holds a control character, which tmux writes as an escape";
      // A "$" at the end or before a digit is accepted, as in "a$1".
      if (c == '$' && i + 1 < name.size()) {
        const char n = name[i + 1];
        if ((n >= 'a' && n <= 'z') || (n >= 'A' && n <= 'Z') || n == '_' || n == '{')
          return "it holds \"$\" before a letter, \"_\" or \"{\", which tmux writes as \"\\$\"";
      }
      ++i;
      continue;
    }
    // next_char has already advanced i.
    switch (next_char(name, i)) {
      case Char::printed: break;
      case Char::invalid: return "it holds bytes that are not UTF-8, which tmux writes as escapes";
      case Char::unprinted: return "it holds a character tmux does not print, which it writes as an escape";
      case Char::unknown: return "it holds a character outside ASCII, and no UTF-8 locale tells how tmux writes it";
    }
  }
  return std::nullopt;
}

std::optional<std::string_view> base_path_fault(std::string_view path) {
  if (!path.starts_with('/')) return "it does not begin with \"/\"";
  // This also covers a leading "//", which a browser reads as the start of another host.
  if (path.find("//") != std::string_view::npos) return "it holds \"//\"";
  for (unsigned char c : path) {
    if (c == '\\') return "it holds a backslash";
    if (control_byte(c)) return "it holds a control character";
    if (c > 0x7E) return "it holds a byte outside ASCII";
  }
  // Starts behind the leading slash. "/a/../b" gives "a" and then "..", which is refused; a
  // trailing slash gives an empty segment, which passes.
  std::size_t start = 1;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (dot_segment(path.substr(start, end - start))) return "it holds a \".\" or \"..\" segment";
    start = end + 1;
  }
  return std::nullopt;
}

std::optional<std::string_view> file_name_fault(std::string_view name, std::size_t max_bytes) {
  if (name.empty()) return "it is empty";
  if (name.size() > max_bytes) return "it is too long for a file name";
  if (name.front() == '.') return "it begins with \".\"";
  for (unsigned char c : name) {
    if (c == '/') return "it holds \"/\"";
    // Tested before control_byte, which would also match 0 and name the fault less exactly.
    if (c == 0) return "it holds a NUL byte";
    if (control_byte(c)) return "it holds a control character";
  }
  return std::nullopt;
}

}  // namespace qy::text
