// The multi-needle matcher against occurrences written out by hand.
#include <gtest/gtest.h>

#include "lib/text/multi_match.hpp"

namespace qy::text {
namespace {

using Hits = std::vector<std::pair<std::size_t, std::size_t>>;  // needle, start

// Collects the hits in the order they are reported; returning true keeps the search going to the
// end.
Hits all(const MultiMatcher& m, std::string_view text) {
  Hits out;
  m.find_all(text, [&](std::size_t n, std::size_t at) {
    out.emplace_back(n, at);
    return true;
  });
  return out;
}

// Index 4 is the empty needle and must not appear, and index 5 repeats index 0. In "ushers", "she"
// at 1 and "he" at 2 end at the same byte, so the longer comes first, and "hers" follows because
// it ends later.
TEST(MultiMatcher, EveryOccurrenceByEndOffset) {
  const MultiMatcher m({"he", "she", "his", "hers", "", "he"});
  struct Case {
    std::string text;
    Hits hits;
  };
  const std::vector<Case> cases = {
      {"ushers", {{1, 1}, {0, 2}, {5, 2}, {3, 2}}},
      {"hishe", {{2, 0}, {1, 2}, {0, 3}, {5, 3}}},
      {"hehehe", {{0, 0}, {5, 0}, {0, 2}, {5, 2}, {0, 4}, {5, 4}}},
      {"", {}},
      {"xyz", {}},
      {std::string("h\0e he", 6), {{0, 4}, {5, 4}}},
  };
  for (const auto& c : cases) EXPECT_EQ(all(m, c.text), c.hits) << c.text;
}

TEST(MultiMatcher, FailLinksAcrossBranchesAndStop) {
  // "abcd" fails over to "bcd" then "cd": the classic deep fail chain.
  const MultiMatcher m({"abcx", "bcd", "cd", "tasks/a-b", "a-b"});
  EXPECT_EQ(all(m, "abcd"), (Hits{{1, 1}, {2, 2}}));
  EXPECT_EQ(all(m, "see tasks/a-b."), (Hits{{3, 4}, {4, 10}}));
  int seen = 0;
  // The callback returns false on its second call, so the third "cd" is not reported.
  m.find_all("cd cd cd", [&](std::size_t, std::size_t) { return ++seen < 2; });
  EXPECT_EQ(seen, 2);
  EXPECT_EQ(all(MultiMatcher({}), "anything"), Hits{});
  EXPECT_EQ(all(MultiMatcher({"é"}), "caf\xc3\xa9!"), (Hits{{0, 3}}));
}

}  // namespace
}  // namespace qy::text
