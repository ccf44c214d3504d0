// Page crawl helpers on arbitrary pages: visible text has no tag brackets
// from markup outside blocks and no doubled or edge white space; a title is
// never empty; every link tail is one the tile protocol accepts, inside the
// mount, and no asset.
#include "server/federated/omnisearch_crawl.hpp"
#include "server/tiles/mount_table.hpp"
#include "tests/fuzz/fuzz.hpp"

namespace os = quillory::omnisearch;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view page = qy::fuzz::text(data, size);
  std::string text = os::html_text(page);
  QL_FUZZ_CHECK(text.find("  ") == std::string::npos);
  QL_FUZZ_CHECK(text.empty() || (text.front() != ' ' && text.back() != ' '));
  if (auto title = os::html_title(page)) QL_FUZZ_CHECK(!title->empty());
  for (const auto& link : os::extract_links(page)) {
    for (std::string_view base : {"", "dir/page.html"}) {
      auto tail = os::normalize_link("m", base, link);
      if (!tail) continue;
      QL_FUZZ_CHECK(!tail->empty());
      QL_FUZZ_CHECK(quillory::tile_mount::valid_tail(*tail));
      QL_FUZZ_CHECK(!os::looks_like_asset(*tail));
    }
  }
  std::vector<os::Page> pages{{"", "", text}};
  auto hits = os::search_text_in_pages("m", "M", pages, page.substr(0, 64));
  QL_FUZZ_CHECK(hits.size() <= 1);
  return 0;
}
