// The key-value line reader shared by the approval, plan and restore
// blocks: the first non-empty value of "key = value" or "key: value" lines
// anywhere in the text (a "- " list prefix, trailing commas and one pair of
// matching quotes are dropped).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quillory::cards_forge {

std::optional<std::string> key_value(std::string_view text, std::string_view key);

// Calls f(line) for each line (split at LF, a CR before it dropped).
template <typename F>
void each_line(std::string_view text, F&& f) {
  std::size_t pos = 0;
  while (pos <= text.size()) {
    std::size_t lf = text.find('\n', pos);
    std::string_view line = text.substr(pos, lf == std::string_view::npos ? std::string_view::npos : lf - pos);
    pos = lf == std::string_view::npos ? text.size() + 1 : lf + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    f(line);
  }
}

}  // namespace quillory::cards_forge
