#include "queravel/base/cut.hpp"

#include "lib/text/text.hpp"

namespace queravel {

std::string first_chars(std::string_view s, std::size_t n) {
  std::size_t pos = 0;
  for (std::size_t i = 0; i < n && pos < s.size(); ++i) qy::text::next_code_point(s, pos);
  return std::string(s.substr(0, pos));
}

}  // namespace queravel
