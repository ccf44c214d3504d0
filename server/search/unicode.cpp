/*
 * Lower-cases text through ICU, with plain ASCII handled without it.
 */
#include "server/search/unicode.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>

#include "lib/text/text.hpp"

namespace quillory::search_text {

std::string lower(std::string_view s) {
  bool ascii = true;
  for (unsigned char c : s)
    if (c >= 0x80) {
      ascii = false;
      break;
    }
  if (ascii) return qy::text::ascii_lower(s);
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

// Maps the code point without its neighbours. A capital sigma gives the ordinary small one here,
// while lower gives the final form at a word's end; both take two UTF-8 bytes.
void append_lower(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp >= 'A' && cp <= 'Z' ? cp + 32 : cp));
    return;
  }
  UChar src[2];
  int32_t n = 0;
  UBool err = false;
  U16_APPEND(src, n, 2, static_cast<UChar32>(cp), err);
  // Set for values above U+10FFFF, which UTF-16 cannot hold.
  if (err) {
    qy::text::append_utf8(out, 0xFFFD);
    return;
  }
  // The result can be longer than the source: U+0130 becomes i and a combining dot.
  UChar dst[8];
  UErrorCode status = U_ZERO_ERROR;
  int32_t len = u_strToLower(dst, 8, src, n, "", &status);
  if (U_FAILURE(status) || len > 8) {
    qy::text::append_utf8(out, cp);
    return;
  }
  for (int32_t i = 0; i < len;) {
    UChar32 c;
    U16_NEXT(dst, i, len, c);
    qy::text::append_utf8(out, static_cast<char32_t>(c));
  }
}

}  // namespace quillory::search_text
