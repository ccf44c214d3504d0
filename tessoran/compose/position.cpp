#include "tessoran/compose/position.hpp"

#include "lib/text/text.hpp"

namespace tessoran::compose {

std::optional<LineCol> line_col(std::string_view text, std::size_t offset) {
  if (offset > text.size()) return std::nullopt;
  std::string_view before = text.substr(0, offset);
  std::size_t line_start = before.rfind('\n');
  line_start = line_start == std::string_view::npos ? 0 : line_start + 1;
  std::size_t line = 1;
  for (char c : before)
    if (c == '\n') ++line;
  return LineCol{line, qy::text::char_count(before.substr(line_start)) + 1};
}

std::optional<std::size_t> offset_of(std::string_view text, std::size_t line, std::size_t column) {
  if (line == 0 || column == 0) return std::nullopt;
  std::size_t pos = 0;
  for (std::size_t l = 1; l < line; ++l) {
    std::size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) return std::nullopt;
    pos = nl + 1;
  }
  for (std::size_t c = 1; c < column; ++c) {
    if (pos >= text.size()) return std::nullopt;
    // Stopping at the line feed keeps a large column from running into the next line. The last
    // line has none, so there the end-of-text test answers first.
    if (text[pos] == '\n') return pos;
    qy::text::next_code_point(text, pos);
  }
  return pos;
}

}  // namespace tessoran::compose
