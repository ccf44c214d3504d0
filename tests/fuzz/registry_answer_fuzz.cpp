// The registry's answers: the HTTP answer parser, the sparse-index line
// reader and the version order. A parsed body is never longer than what
// followed the head; the sort is a permutation, ordered by the key.
#include <algorithm>

#include "server/cards_forge/registry.hpp"
#include "tests/fuzz/fuzz.hpp"

namespace g = quillory::plugins::git2pelmor;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (auto r = g::parse_http(bytes)) {
    auto head = bytes.find("\r\n\r\n");
    QL_FUZZ_CHECK(head != std::string_view::npos);
    QL_FUZZ_CHECK(r->body.size() <= bytes.size() - head - 4);
  } else {
    QL_FUZZ_CHECK(!r.error().empty());
  }
  auto versions = g::index_versions(qy::fuzz::text(data, size));
  auto sorted = versions;
  g::sort_versions(sorted);
  QL_FUZZ_CHECK(sorted.size() == versions.size());
  QL_FUZZ_CHECK(std::is_permutation(sorted.begin(), sorted.end(), versions.begin()));
  for (std::size_t i = 1; i < sorted.size(); ++i) QL_FUZZ_CHECK(!g::version_less(sorted[i], sorted[i - 1]));
  g::index_path_for(qy::fuzz::text(data, size));
  return 0;
}
