// The compact forms behind the kept relations: interned words keep their
// numbers and bytes across growth, and posting lists give every value added
// to a key, before and after merges and across a bulk build.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "server/reading/word_lists.hpp"

namespace h = quillory::handlers;

namespace {

std::vector<std::uint32_t> values_of(const h::PostingLists& lists, std::uint32_t key) {
  std::vector<std::uint32_t> out;
  lists.for_each(key, [&](std::uint32_t v) { out.push_back(v); });
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

TEST(ReadingWordLists, WordsKeepTheirNumbersAndBytes) {
  h::WordTable words;
  EXPECT_EQ(words.find("alpha"), h::WordTable::npos);
  struct Case {
    std::string word;
    std::uint32_t no;
  } cases[] = {{"alpha", 0}, {"", 1}, {"beta", 2}, {"alpha", 0}, {std::string("nul\0inside", 10), 3},
               {"", 1}, {"\xC3\xA9" "cole", 4}, {"beta", 2}};
  for (const auto& c : cases) EXPECT_EQ(words.intern(c.word), c.no) << c.word;
  EXPECT_EQ(words.size(), 5u);
  // Thousands more words make the table grow several times.
  for (int i = 0; i < 5000; ++i) EXPECT_EQ(words.intern("w" + std::to_string(i)), 5u + i);
  for (const auto& c : cases) {
    EXPECT_EQ(words.find(c.word), c.no) << c.word;
    EXPECT_EQ(words.text(c.no), c.word);
  }
  EXPECT_EQ(words.find("w4999"), 5004u);
  EXPECT_EQ(words.text(5004), "w4999");
  EXPECT_EQ(words.find("w5000"), h::WordTable::npos);
  words.clear();
  EXPECT_EQ(words.find("alpha"), h::WordTable::npos);
  EXPECT_EQ(words.intern("beta"), 0u);
}

TEST(ReadingWordLists, PostingsGiveEveryValueAcrossMerges) {
  for (bool bulk : {false, true}) {
    h::PostingLists lists;
    lists.bulk(bulk);
    // 10,000 values over keys 0..6 (key 7 never used): more than one merge's worth.
    std::vector<std::vector<std::uint32_t>> want(8);
    for (std::uint32_t v = 0; v < 10000; ++v) {
      const std::uint32_t key = (v * 7919u) % 7;
      lists.add(key, v);
      want[key].push_back(v);
    }
    if (bulk) lists.bulk(false);
    // A few more after the merge wait beside the flat array, one on a new key.
    for (std::uint32_t v : {20000u, 20001u}) {
      lists.add(3, v);
      want[3].push_back(v);
    }
    lists.add(12, 5);
    for (std::uint32_t key = 0; key < 8; ++key) EXPECT_EQ(values_of(lists, key), want[key]) << key << " bulk " << bulk;
    EXPECT_EQ(values_of(lists, 12), std::vector<std::uint32_t>{5});
    EXPECT_TRUE(values_of(lists, 11).empty());
    EXPECT_TRUE(values_of(lists, h::WordTable::npos).empty());
    lists.compact();
    EXPECT_EQ(values_of(lists, 3), want[3]);
    EXPECT_EQ(values_of(lists, 12), std::vector<std::uint32_t>{5});
    lists.clear();
    EXPECT_TRUE(values_of(lists, 3).empty());
  }
}
