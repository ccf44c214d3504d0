// README line cleaning: the plain words of a Markdown line (`strip_markup`),
// the bracket matching of links (`link_text`) and the trailing trim of
// titles (`trim_end`). Positions are byte offsets into UTF-8 text; every
// marker is ASCII, so no scan splits a character. Pure, any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace harrowell::meta {

// For the "[" at `open`: the text between it and its matching "]" and the
// position where scanning resumes (after the ")" of a directly following
// "(…)" when that closes, else after the "]"). Nothing without a matching
// "]". The view points into `text`.
std::optional<std::pair<std::string_view, std::size_t>> link_text(std::string_view text,
                                                                  std::size_t open);

// The plain words of a Markdown text joined by single spaces: images and
// tags gone, link addresses gone, the markers # * > _ ` | dropped.
std::string strip_markup(std::string_view text);

// The text without trailing white space, ":" and "." characters.
std::string_view trim_end(std::string_view text);

// Matching brackets and parentheses of one text, found once (a stack pass),
// so that scanners stay linear however many unmatched "[" a line holds.
// match_square(i) is the "]" matching the "[" at i, match_paren(i) the ")"
// matching the "(" at i (parentheses alone counted), npos when unmatched.
class Brackets {
 public:
  explicit Brackets(std::string_view text);
  std::size_t match_square(std::size_t open) const;
  std::size_t match_paren(std::size_t open) const;
  // link_text with the answer bounded to [.., end): a "]" or ")" at or
  // beyond end counts as absent.
  std::optional<std::pair<std::size_t, std::size_t>> link(std::size_t open, std::size_t end) const;

 private:
  std::string_view text_;
  std::vector<std::size_t> match_;  // for "[" and "(" positions; npos elsewhere
};

}  // namespace harrowell::meta
