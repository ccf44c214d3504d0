// A port-route payload from a peer: any text is refused whole or gives at
// most the payload's item cap, every entry passes the checks and is marked
// as the sender's, and a second delivery of the same payload adds nothing.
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
  // Without allocations only the built-in tile names resolve.
  const ports::Registry registry;
  auto n = ports::take_remote(text, "p1", registry, {});
  if (!n) {
    QL_FUZZ_CHECK(n.error().status == 400 || n.error().status == 413);
    return 0;
  }
  const std::vector<ports::Assignment>& list = *n;
  QL_FUZZ_CHECK(list.size() <= ports::kMaxRemoteItems);
  for (const auto& a : list) QL_FUZZ_CHECK(a.source == "remote:p1" && !ports::remote_problem(registry, a));
  auto again = ports::take_remote(text, "p2", registry, list);
  QL_FUZZ_CHECK(again.has_value() && again->empty());
  auto back = ports::read_assignments(ports::write_assignments(list));
  QL_FUZZ_CHECK(back.has_value() && *back == list);
  return 0;
}
