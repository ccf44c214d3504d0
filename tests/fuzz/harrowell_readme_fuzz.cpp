// README text from repositories: the renderer writes only its own tags
// (every "<" in its output starts one of them) and valid UTF-8, the line
// cleaning gives single-spaced words, and the Meta reader takes any JSON.
#include <string>

#include "harrowell/src/meta/markup.hpp"
#include "harrowell/src/meta/meta.hpp"
#include "harrowell/src/meta/render.hpp"
#include "lib/json/value.hpp"
#include "lib/text/text.hpp"
#include "tests/fuzz/fuzz.hpp"

namespace {

bool own_tag(std::string_view rest) {
  static constexpr std::string_view tags[] = {
      "p>", "/p>", "h1>", "h2>", "h3>", "h4>", "h5>", "h6>", "/h1>", "/h2>", "/h3>", "/h4>", "/h5>", "/h6>",
      "ul>", "/ul>", "ol>", "/ol>", "li>", "/li>", "pre data-lang=\"", "/pre>", "code style=", "code>", "/code>",
      "hr style=", "blockquote>", "/blockquote>", "table style=", "/table>", "tr>", "/tr>", "th style=", "/th>",
      "td style=", "/td>", "em>", "/em>", "strong>", "/strong>", "a href=\"", "/a>"};
  for (std::string_view t : tags)
    if (rest.starts_with(t)) return true;
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text = qy::text::utf8_lossy(qy::fuzz::text(data, size));

  const std::string html = harrowell::meta::md_to_html(text);
  QL_FUZZ_CHECK(qy::text::is_valid_utf8(html));
  for (std::size_t at = html.find('<'); at != std::string::npos; at = html.find('<', at + 1))
    QL_FUZZ_CHECK(own_tag(std::string_view(html).substr(at + 1)));

  const std::string plain = harrowell::meta::strip_markup(text);
  QL_FUZZ_CHECK(plain.find("  ") == std::string::npos);
  QL_FUZZ_CHECK(plain.empty() || (plain.front() != ' ' && plain.back() != ' '));

  if (auto v = qy::json::parse(text)) {
    if (auto m = harrowell::meta::Meta::from_json(*v)) {
      auto back = harrowell::meta::Meta::from_json(m->to_json());
      QL_FUZZ_CHECK(back && *back == *m);
    }
  }
  return 0;
}
