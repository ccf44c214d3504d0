// The search routes' readers of outside input: the query-string readers
// (each with its own rules), query terms and excerpts over the same text,
// and the search configuration record.
#include <string>

#include "lib/text/text.hpp"
#include "server/search/query.hpp"
#include "server/search/search_config.hpp"
#include "server/search/search_core.hpp"
#include "tests/fuzz/fuzz.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text = qy::fuzz::text(data, size);
  namespace h = quillory::handlers;

  const std::string uri = "/api/search?" + std::string(text);
  if (auto q = h::parse_query_param(uri, "q")) QL_FUZZ_CHECK(qy::text::is_valid_utf8(*q));
  (void)h::Sources::parse(uri);
  const std::string term = h::raw_term(text);
  QL_FUZZ_CHECK(term.find('=') == std::string::npos);
  (void)h::ipfs_name_params(text);
  (void)h::cid_scan_query_of(text);
  (void)h::cid_scan_filter_of(text);

  // Terms are lower-cased and hold no separator; the excerpt of valid text
  // is valid text.
  const std::string valid = qy::text::utf8_lossy(text);
  const auto terms = quillory::search_core::query_terms(valid);
  for (const auto& t : terms) {
    QL_FUZZ_CHECK(!t.empty());
    QL_FUZZ_CHECK(t.find_first_of(",;| \t\n") == std::string::npos);
  }
  for (std::size_t radius : {0u, 3u, 80u})
    QL_FUZZ_CHECK(qy::text::is_valid_utf8(quillory::search_core::best_excerpt(valid, terms, radius)));

  if (auto c = quillory::search_config::read(text)) {
    auto again = quillory::search_config::read(quillory::search_config::write_pretty(*c));
    QL_FUZZ_CHECK(again && *again == *c);
  }
  return 0;
}
