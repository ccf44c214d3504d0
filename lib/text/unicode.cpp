#include "lib/text/unicode.hpp"

#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/edits.h>
#include <unicode/stringpiece.h>
#include <unicode/uchar.h>

#include "lib/text/text.hpp"

namespace qy::text {

namespace {

bool all_ascii(std::string_view s) {
  for (unsigned char c : s)
    if (c >= 0x80) return false;
  return true;
}

// ICU takes int32_t lengths; longer texts go through in pieces cut at
// character boundaries (the final-sigma context of a piece edge is the only
// thing lost, and no real text reaches 2 GiB).
constexpr std::size_t kPiece = std::size_t{1} << 30;

template <typename Map>
std::string case_map(std::string_view s, Map map, icu::Edits* edits) {
  std::string out;
  out.reserve(s.size() + s.size() / 8);
  icu::StringByteSink<std::string> sink(&out);
  while (!s.empty()) {
    std::size_t n = s.size() <= kPiece ? s.size() : floor_char_boundary(s, kPiece);
    if (n == 0) n = s.size() < kPiece ? s.size() : kPiece;
    UErrorCode ec = U_ZERO_ERROR;
    map(icu::StringPiece(s.data(), static_cast<int32_t>(n)), sink, edits, ec);
    if (U_FAILURE(ec)) {
      // Only an allocation failure gets here; keep the text rather than lose it.
      out.append(s.substr(0, n));
    }
    s.remove_prefix(n);
  }
  return out;
}

std::string icu_lower(std::string_view s, icu::Edits* edits) {
  return case_map(
      s,
      [](icu::StringPiece p, icu::ByteSink& sink, icu::Edits* e, UErrorCode& ec) {
        // Pieces of one long text add to the same edit record.
        icu::CaseMap::utf8ToLower("", e ? U_EDITS_NO_RESET : 0, p, sink, e, ec);
      },
      edits);
}

}  // namespace

std::string to_lower(std::string_view s) {
  if (all_ascii(s)) return ascii_lower(s);
  return icu_lower(s, nullptr);
}

std::string to_lower_mapped(std::string_view s, std::vector<std::size_t>& starts) {
  starts.clear();
  if (all_ascii(s)) {
    starts.reserve(s.size() + 1);
    for (std::size_t pos = 0; pos <= s.size(); ++pos) starts.push_back(pos);
    return ascii_lower(s);
  }
  icu::Edits edits;
  std::string out = icu_lower(s, &edits);
  icu::Edits::Iterator it = edits.getFineIterator();
  UErrorCode ec = U_ZERO_ERROR;
  for (std::size_t pos = 0; pos < s.size();) {
    int32_t d = it.destinationIndexFromSourceIndex(static_cast<int32_t>(pos), ec);
    starts.push_back(U_FAILURE(ec) ? (starts.empty() ? 0 : starts.back()) : static_cast<std::size_t>(d));
    next_code_point(s, pos);
  }
  starts.push_back(out.size());
  return out;
}

std::string to_upper(std::string_view s) {
  if (all_ascii(s)) {
    std::string out(s);
    for (char& c : out)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
  }
  return case_map(
      s,
      [](icu::StringPiece p, icu::ByteSink& sink, icu::Edits* e, UErrorCode& ec) {
        icu::CaseMap::utf8ToUpper("", 0, p, sink, e, ec);
      },
      nullptr);
}

bool is_unicode_space(char32_t cp) {
  if (cp < 0x80) return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20;
  return u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_WHITE_SPACE);
}

bool is_alphabetic(char32_t cp) {
  if (cp < 0x80) return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z');
  return u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_ALPHABETIC);
}

bool is_numeric(char32_t cp) {
  if (cp < 0x80) return cp >= '0' && cp <= '9';
  return (U_GET_GC_MASK(static_cast<UChar32>(cp)) & U_GC_N_MASK) != 0;
}

bool is_alphanumeric(char32_t cp) { return is_alphabetic(cp) || is_numeric(cp); }

std::size_t char_count(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t pos = 0; pos < s.size(); ++n) next_code_point(s, pos);
  return n;
}

std::size_t floor_char_boundary(std::string_view s, std::size_t max) {
  if (max >= s.size()) return s.size();
  // Step back over at most three continuation bytes to the lead byte, then
  // check that the character starting there really ends beyond max.
  std::size_t start = max;
  while (start > 0 && max - start < 3 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
  std::size_t end = start;
  next_code_point(s, end);
  if (end > max) return start;
  // Ill-formed bytes: every stray continuation byte is a character of its own.
  return max;
}

std::string_view cut_bytes(std::string_view s, std::size_t max_bytes) {
  return s.substr(0, floor_char_boundary(s, max_bytes));
}

std::string_view cut_chars(std::string_view s, std::size_t n) {
  std::size_t pos = 0;
  for (std::size_t i = 0; i < n && pos < s.size(); ++i) next_code_point(s, pos);
  return s.substr(0, pos);
}

namespace {

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The smallest offset not below min that starts a character or is the end
// of s: floor_char_boundary's mirror.
std::size_t ceil_char_boundary(std::string_view s, std::size_t min) {
  if (min >= s.size()) return s.size();
  std::size_t floor = floor_char_boundary(s, min);
  if (floor == min) return min;
  std::size_t end = floor;
  next_code_point(s, end);
  return end;
}

}  // namespace

std::string_view last_chars(std::string_view s, std::size_t n) {
  std::size_t start = s.size();
  for (std::size_t i = 0; i < n && start > 0; ++i) {
    // Back to the lead byte of the last character before start (a stray
    // continuation byte counts as one).
    std::size_t lead = start - 1;
    while (lead > 0 && start - lead < 4 && is_continuation(s[lead])) --lead;
    std::size_t end = lead;
    next_code_point(s, end);
    start = end == start ? lead : start - 1;
  }
  return s.substr(start);
}

std::string_view tail_bytes(std::string_view s, std::size_t max_bytes) {
  if (s.size() <= max_bytes) return s;
  if (max_bytes == 0) return {};
  return s.substr(ceil_char_boundary(s, s.size() - max_bytes));
}

bool is_printable(char32_t cp) {
  if (cp == U' ') return true;
  switch (u_charType(static_cast<UChar32>(cp))) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_SPACE_SEPARATOR:
      return false;
    default:
      return true;
  }
}

bool is_grapheme_extend(char32_t cp) { return u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_GRAPHEME_EXTEND); }

}  // namespace qy::text
