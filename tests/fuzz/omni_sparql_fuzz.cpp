// The SPARQL answer reader on arbitrary bodies: an error text or at most
// ten hits ranked 1…n, each with a non-empty title and an unsigned size.
#include "server/federated/omnisearch_sparql.hpp"
#include "tests/fuzz/fuzz.hpp"

namespace os = quillory::omnisearch;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto hits = os::read_sparql_answer(qy::fuzz::text(data, size), "E");
  if (!hits) return 0;
  QL_FUZZ_CHECK(hits->size() <= 10);
  for (std::size_t i = 0; i < hits->size(); ++i) {
    const auto& h = (*hits)[i];
    QL_FUZZ_CHECK(h["rank"] == i + 1);
    QL_FUZZ_CHECK(!h["title"].get<std::string>().empty());
    QL_FUZZ_CHECK(h["size"].is_number_unsigned());
    QL_FUZZ_CHECK(h["endpoint"] == "E");
  }
  return 0;
}
