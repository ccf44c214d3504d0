// The repository cache's two list files: the tab-separated master list and
// the starred JSON lines, and the counts over them.
#include "server/cards_forge/repocache.hpp"
#include "tests/fuzz/fuzz.hpp"

namespace rc = quillory::plugins::repocache;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string text(qy::fuzz::text(data, size));
  auto entries = rc::entries_from(text);
  auto starred = rc::starred_from(text);
  auto s = rc::stats(entries, starred);
  QL_FUZZ_CHECK(s.cached + s.missing == starred.size());
  QL_FUZZ_CHECK(s.distinct <= entries.size());
  std::uint64_t counted = 0;
  for (const auto& [kind, n] : s.kinds) counted += n;
  QL_FUZZ_CHECK(counted == entries.size());
  for (const auto& e : entries) QL_FUZZ_CHECK(e.kind.find('\t') == std::string::npos);
  QL_FUZZ_CHECK(rc::safe_paste_id(text).find_first_not_of(
                    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_") == std::string::npos);
  return 0;
}
