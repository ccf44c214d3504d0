// The search API normaliser on arbitrary JSON answers: at most per_source
// hits, ranked 1…n, each an object naming the source with a usable URL.
#include "lib/json/value.hpp"
#include "server/federated/omnisearch_source.hpp"
#include "tests/fuzz/fuzz.hpp"

namespace os = quillory::omnisearch;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto answer = qy::json::parse(qy::fuzz::text(data, size));
  if (!answer) return 0;
  auto hits = os::normalize_api_results("m", "Mount", *answer, "alpha beta", 3);
  if (!hits) return 0;
  QL_FUZZ_CHECK(hits->size() <= 3);
  for (std::size_t i = 0; i < hits->size(); ++i) {
    const auto& h = (*hits)[i];
    QL_FUZZ_CHECK(h.is_object());
    QL_FUZZ_CHECK(h["rank"] == i + 1);
    QL_FUZZ_CHECK(h["source"] == "m");
    QL_FUZZ_CHECK(h["mode"] == "api");
    QL_FUZZ_CHECK(h["score"].is_number());
    const std::string url = h["url"];
    bool local = url.starts_with("/") && !url.starts_with("//");
    QL_FUZZ_CHECK(local || url.starts_with("http://") || url.starts_with("https://"));
  }
  return 0;
}
