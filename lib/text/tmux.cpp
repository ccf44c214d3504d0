#include "lib/text/tmux.hpp"

namespace qy::text {

std::string tmux_literal(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    if (s[i] != '#') {
      out.push_back(s[i++]);
      continue;
    }
    std::size_t end = s.find_first_not_of('#', i);
    if (end == std::string_view::npos) end = s.size();
    // tmux keeps a run of "#" before "[" as it is (a style, drawn later),
    // so doubling it would add to the name.
    const bool style = end < s.size() && s[end] == '[';
    out.append(style ? end - i : 2 * (end - i), '#');
    i = end;
  }
  return out;
}

}  // namespace qy::text
