// The output pane: the dialog, its style and script (an embedded asset),
// with the public prefix written into the script as a literal.
#include <string>

#include "harrowell/src/main/web.hpp"
#include "lib/text/escape.hpp"

namespace harrowell::assets {
std::string_view log_pane();
}

namespace harrowell {

std::string log_pane(std::string_view prefix) {
  constexpr std::string_view kMark = "__PANE_PREFIX__";
  std::string_view page = assets::log_pane();
  std::string out;
  const std::size_t at = page.find(kMark);
  if (at == std::string_view::npos) return std::string(page);
  out.reserve(page.size() + prefix.size() + 16);
  out.append(page.substr(0, at));
  // js_string cannot end the script element: "</script>" in a forwarded
  // prefix stays inside the literal.
  out.append(qy::text::js_string(prefix));
  out.append(page.substr(at + kMark.size()));
  return out;
}

}  // namespace harrowell
