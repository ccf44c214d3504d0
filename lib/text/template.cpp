/*
 * Copies the template in stretches from one "{{" to the next. Slot values go straight to the
 * output and are not scanned again, so "{{0}}" inside a value stays text.
 */
#include "lib/text/template.hpp"

namespace qy::text {

std::string fill_template(std::string_view tpl, const std::vector<std::string>& slots) {
  std::string out;
  std::size_t extra = 0;
  for (const auto& s : slots) extra += s.size();
  out.reserve(tpl.size() + extra);
  std::size_t pos = 0;
  while (pos < tpl.size()) {
    std::size_t open = tpl.find("{{", pos);
    if (open == std::string_view::npos) break;
    std::size_t i = open + 2;
    std::size_t n = 0;
    bool digits = false;
    while (i < tpl.size() && tpl[i] >= '0' && tpl[i] <= '9') {
      n = n * 10 + static_cast<std::size_t>(tpl[i] - '0');
      ++i;
      digits = true;
    }
    // Only the two braces are passed over, so "{{x{{0}}" still gets its slot 0 filled.
    if (!digits || tpl.compare(i, 2, "}}") != 0) {
      out.append(tpl.substr(pos, open + 2 - pos));
      pos = open + 2;
      continue;
    }
    out.append(tpl.substr(pos, open - pos));
    if (n < slots.size()) out += slots[n];
    pos = i + 2;
  }
  out.append(tpl.substr(pos));
  return out;
}

}  // namespace qy::text
