// The IPFS index query reader: any query string gives parameters within
// their bounds, and q is the decoded value or, when that is not text, the
// raw bytes as sent.
#include <string>

#include "server/archives/ipfs_gateway.hpp"
#include "tests/fuzz/fuzz.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text = qy::fuzz::text(data, size);
  auto p = quillory::handlers::ipfs_index_params(text);
  QL_FUZZ_CHECK(p.limit >= 1 && p.limit <= 500);
  QL_FUZZ_CHECK(p.q.size() <= text.size());
  QL_FUZZ_CHECK(p.q.find('&') == std::string::npos || text.find("%26") != std::string_view::npos);
  return 0;
}
