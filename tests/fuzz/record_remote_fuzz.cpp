// A port-route payload from a peer: any text is refused whole or adds at most
// the payload's item cap, every added entry is marked as the sender's, and a
// second delivery of the same payload adds nothing.
#include "lib/log/log.hpp"
#include "server/mesh/assignments.hpp"
#include "tests/fuzz/fuzz.hpp"

namespace ports = quillory::ports;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool quiet = [] {
    qy::log::set_filter(qy::log::Filter{qy::log::Level::off, {}});
    return true;
  }();
  (void)quiet;
  std::string_view text = qy::fuzz::text(data, size);
  std::vector<ports::Assignment> list;
  auto n = ports::take_remote(text, "p1", list);
  if (!n) {
    QL_FUZZ_CHECK(n.error().rfind("payload: ", 0) == 0);
    QL_FUZZ_CHECK(list.empty());
    return 0;
  }
  QL_FUZZ_CHECK(*n == list.size());
  QL_FUZZ_CHECK(*n <= ports::kMaxRemoteItems);
  for (const auto& a : list) QL_FUZZ_CHECK(a.source == "remote:p1");
  auto again = ports::take_remote(text, "p2", list);
  QL_FUZZ_CHECK(again.has_value() && *again == 0);
  auto back = ports::read_assignments(ports::write_assignments(list));
  QL_FUZZ_CHECK(back.has_value() && *back == list);
  return 0;
}
