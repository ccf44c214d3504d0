// The nginx configuration reader: tokens are never empty and their lines
// never go back nor pass the text's last line; parsing and the web-tile
// walk end on any input, and every route a surface gets is one the text
// could name.
#include <algorithm>

#include "server/web_tiles/nginx_conf.hpp"
#include "server/web_tiles/web_tiles.hpp"
#include "tests/fuzz/fuzz.hpp"

namespace wt = quillory::web_tiles;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text = qy::fuzz::text(data, size);
  auto tokens = wt::tokenize(text);
  std::uint64_t last_line = 1 + static_cast<std::uint64_t>(std::count(text.begin(), text.end(), '\n'));
  std::uint64_t line = 1;
  for (const auto& t : tokens) {
    QL_FUZZ_CHECK(!t.text.empty());
    QL_FUZZ_CHECK(t.line >= line);
    QL_FUZZ_CHECK(t.line <= last_line);
    line = t.line;
  }
  auto parsed = wt::Parser(tokens).block(true);
  if (parsed) {
    std::vector<wt::Surface> surfaces;
    std::vector<std::string> warnings;
    wt::walk(*parsed, "", 8090, surfaces, warnings);
    for (const auto& s : surfaces) {
      QL_FUZZ_CHECK(!s.route.empty());
      QL_FUZZ_CHECK(s.line >= 1 && s.line <= last_line);
      // A proxy target is its http(s) URL without trailing "/" ("http://" alone gives "http:").
      QL_FUZZ_CHECK(s.is_static || s.target.starts_with("http:") || s.target.starts_with("https:"));
    }
  }
  // Names stay within their limits whatever the text.
  std::string slug = wt::slug(text, 40);
  QL_FUZZ_CHECK(slug.size() <= 40);
  QL_FUZZ_CHECK(wt::with_suffix(slug, 7).size() <= 64);
  return 0;
}
