#include "lib/text/tmux.hpp"

namespace qy::text {

std::string tmux_literal(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c == '#') out.push_back('#');
    out.push_back(c);
  }
  return out;
}

}  // namespace qy::text
