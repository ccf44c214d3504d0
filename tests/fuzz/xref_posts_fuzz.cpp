// The xref-posts.json reader (the priority queue's post → task map):
// whatever it reads writes out and reads back to the same map.
#include <string>

#include "server/work/xref_posts.hpp"
#include "tests/fuzz/fuzz.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace xref = quillory::xref;
  auto m = xref::read_post_map(qy::fuzz::text(data, size));
  if (!m) {
    QL_FUZZ_CHECK(!m.error().empty());
    return 0;
  }
  const std::string out = xref::write_post_map(*m);
  auto back = xref::read_post_map(out);
  QL_FUZZ_CHECK(back.has_value());
  QL_FUZZ_CHECK(*back == *m);
  QL_FUZZ_CHECK(xref::write_post_map(*back) == out);
  return 0;
}
