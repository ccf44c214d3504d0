/*
 * Each line from each_line passes through one callback that strips decoration and tests key and
 * separator in turn; the first non-empty value stays in found.
 */
#include "server/cards_forge/key_value.hpp"

#include "lib/text/text.hpp"

namespace quillory::cards_forge {

std::optional<std::string> key_value(std::string_view text, std::string_view key) {
  std::optional<std::string> found;
  each_line(text, [&](std::string_view line) {
    // each_line cannot be stopped early, so later lines are skipped here.
    if (found) return;
    line = qy::text::trim(line);
    if (line.size() >= 2 && line.starts_with("- ")) line.remove_prefix(2);
    if (key.empty() || !line.starts_with(key)) return;
    std::string_view rest = qy::text::trim_start(line.substr(key.size()));
    // Requiring a separator next keeps the key "name" from matching "name_full = x".
    if (rest.empty() || (rest.front() != '=' && rest.front() != ':')) return;
    std::string_view v = qy::text::trim(rest.substr(1));
    while (!v.empty() && v.back() == ',') v.remove_suffix(1);
    v = qy::text::trim(v);
    if (v.size() >= 2 && ((v.front() == '"' && v.back() == '"') || (v.front() == '\'' && v.back() == '\'')))
      v = v.substr(1, v.size() - 2);
    if (!v.empty()) found = std::string(v);
  });
  return found;
}

}  // namespace quillory::cards_forge
