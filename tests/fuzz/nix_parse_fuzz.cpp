// The Nix parser: any bytes parse without a crash, within the error cap,
// with every error inside the text and shown as valid UTF-8, and every
// reachable node inside the text and inside its parent.
#include <vector>

#include "lib/text/text.hpp"
#include "tessoran/nix/parser.hpp"
#include "tests/fuzz/fuzz.hpp"

namespace nix = tessoran::nix;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = qy::fuzz::text(data, size);
  const auto p = nix::parse(text);
  QL_FUZZ_CHECK(p.errors.size() <= nix::kMaxErrors);
  for (const auto& e : p.errors) {
    QL_FUZZ_CHECK(!e.text.empty());
    QL_FUZZ_CHECK(qy::text::is_valid_utf8(e.text));
    QL_FUZZ_CHECK(e.offset.has_value() && *e.offset <= size);
  }
  std::size_t seen = 0;
  nix::walk_preorder(p.tree, [&](nix::NodeId, const nix::Node& n) {
    ++seen;
    QL_FUZZ_CHECK(n.begin <= n.end && n.end <= size);
    for (auto c = n.first_child; c != nix::kNoNode; c = p.tree.node(c).next_sibling) {
      const auto& child = p.tree.node(c);
      QL_FUZZ_CHECK(child.begin >= n.begin && child.end <= n.end);
    }
  });
  QL_FUZZ_CHECK(seen == nix::node_count(p.tree) && seen <= p.tree.arena_size());
  return 0;
}
