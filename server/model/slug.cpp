/*
 * Builds a slug in two passes, first mapping each character to itself, its lowercase or "_", then
 * joining the non-empty pieces; bounded_slug shortens a finished slug.
 */
#include "server/model/slug.hpp"

#include "lib/text/text.hpp"
#include "lib/text/unicode.hpp"

namespace quillory::tagging {

std::string slugify(std::string_view text) {
  std::string mapped;
  mapped.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[pos]);
    if (c < 0x80) {
      ++pos;
      if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z')) mapped += static_cast<char>(c);
      else if (c >= 'A' && c <= 'Z') mapped += static_cast<char>(c + 32);
      else mapped += '_';
      continue;
    }
    // Marks where the character begins so its original bytes can be copied; capitals outside ASCII
    // therefore keep their case.
    std::size_t start = pos;
    char32_t cp = qy::text::next_code_point(text, pos);
    if (qy::text::is_alphanumeric(cp)) mapped.append(text.substr(start, pos - start));
    else mapped += '_';
  }
  std::string out;
  out.reserve(mapped.size());
  std::size_t i = 0;
  while (i < mapped.size()) {
    auto us = mapped.find('_', i);
    std::string_view piece = std::string_view(mapped).substr(i, us == std::string::npos ? std::string::npos : us - i);
    // Leading, trailing and doubled underscores yield empty pieces: "__a__b_" becomes "a_b", and a
    // text without letters or digits becomes an empty slug.
    if (!piece.empty()) {
      if (!out.empty()) out += '_';
      out += piece;
    }
    if (us == std::string::npos) break;
    i = us + 1;
  }
  return out;
}

std::string bounded_slug(std::string_view slug) {
  if (slug.size() <= 48) return std::string(slug);
  // The cut can fall right after a "_", so the result may be shorter than 48 bytes.
  std::string_view s = qy::text::cut_bytes(slug, 48);
  while (s.ends_with('_')) s.remove_suffix(1);
  return std::string(s);
}

}  // namespace quillory::tagging
