// The page frame of /similar and /related and the helpers both share.
#include <fmt/format.h>

#include "harrowell/src/main/handlers.hpp"
#include "harrowell/src/main/similar_common.hpp"
#include "harrowell/src/main/similar_templates.hpp"

namespace harrowell {

namespace {

// "/x//" becomes "/x" and "/" becomes empty. The result is a view into the argument, which must
// outlive it.
std::string_view without_trailing_slash(std::string_view p) {
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  return p;
}

}  // namespace

// Prefix, title, route and repo are escaped here, so callers pass them raw; subtitle and body go
// in as finished markup, so callers must have escaped any text inside them.
std::string similar_page(std::string_view prefix, std::string_view route, std::string_view title,
                         std::string_view subtitle, std::string_view body, std::string_view repo) {
  using namespace pages;
  const std::string p = html_escape(without_trailing_slash(prefix));
  const std::string t = html_escape(title);
  std::string back;
  // The repo appears twice, percent-encoded for the query and HTML-escaped for the label. Without
  // a repo the link is left out.
  if (!repo.empty()) back = fmt::format(fmt::runtime(kBackLink), p, url_encode(repo), html_escape(repo));
  const std::string lines[] = {
      fmt::format(fmt::runtime(kFrame[0]), t),
      std::string(kFrame[1]),
      std::string(kFrame[2]),
      fmt::format(fmt::runtime(kFrame[3]), back, p),
      fmt::format(fmt::runtime(kFrame[4]), t),
      fmt::format(fmt::runtime(kFrame[5]), subtitle),
      fmt::format(fmt::runtime(kFrame[6]), p, html_escape(route), html_escape(repo)),
      fmt::format(fmt::runtime(kFrame[7]), body),
      std::string(kFrame[8]),
  };
  std::string out;
  for (const auto& l : lines) {
    // The separator goes before each line but the first, so the page has no final newline. This
    // relies on the first line not being empty.
    if (!out.empty()) out += '\n';
    out += l;
  }
  return out;
}

namespace similar_common {

qy::http::Response page_response(std::string page) {
  return qy::http::Response::bytes(200, std::move(page), "text/html; charset=utf-8");
}

std::string link_prefix(const App& app, const Input& in) {
  return std::string(without_trailing_slash(prefix_of(app, in.headers())));
}

// Both bounds are inclusive and apply to the unrounded score: 0.899 is shown as 0.90 but still
// gets "#cc0".
std::string_view score_colour(double v) {
  if (v >= 0.9) return "#0f0";
  if (v >= 0.6) return "#cc0";
  return "#777";
}

qy::http::Response busy() {
  return json_response(503, {{"error", "busy: too many similarity requests are running"}, {"status", "error"}});
}

}  // namespace similar_common

}  // namespace harrowell
