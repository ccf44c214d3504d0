// Line and column of a byte offset in a text, both 1-based: the line counts
// the line feeds before the offset, the column the characters (not bytes)
// since the last of them. Pure, safe from any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace tessoran::compose {

struct LineCol {
  std::size_t line = 0;
  std::size_t column = 0;
  bool operator==(const LineCol&) const = default;
};

// Nothing for an offset beyond the end of the text (the end itself has one).
std::optional<LineCol> line_col(std::string_view text, std::size_t offset);

// The byte offset of a 1-based line and character column; nothing when the
// line does not exist or the column runs past the end of the text. A column
// past the end of its line gives the offset of that line's end.
std::optional<std::size_t> offset_of(std::string_view text, std::size_t line, std::size_t column);

}  // namespace tessoran::compose
