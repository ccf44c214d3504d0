// The splitter: the chunk rules of each unit and mode, overlap tails, and
// two properties over random texts (chunks join back; overlap only ever
// prefixes a chunk with a suffix of the one before).
#include "server/archives/splitter.hpp"

#include <gtest/gtest.h>

#include <random>

namespace quillory::splitter {
namespace {

using model::SplitMode;
using model::SplitUnit;
using V = std::vector<std::string>;

// Size 0 turns splitting off and gives the whole text as one chunk, even an empty one, while empty
// text with a real size gives no chunks. Byte sizes cut after the last space that fits: "aaa bbb
// ccc" at 5 sees "aaa b" and cuts after "aaa ". Outside exact mode a character is never cut, so
// "é" at size 1 stays whole. With word sizes an oversized word stays whole too: "bbbbbb" at 3 is
// its own chunk, and the space after it is dropped.
TEST(Splitter, ChunkTable) {
  // U+FFFD in UTF-8. An exact cut through é leaves one stray byte on each side, and each of them
  // becomes this mark.
  const std::string fffd = "\xef\xbf\xbd";
  struct Case {
    std::string text;
    std::uint64_t size;
    SplitUnit unit;
    SplitMode mode;
    V chunks;
  } cases[] = {
      {"abc", 0, SplitUnit::byte, SplitMode::word, {"abc"}},
      {"", 0, SplitUnit::word, SplitMode::word, {""}},
      {"", 5, SplitUnit::byte, SplitMode::exact, {}},
      {"", 5, SplitUnit::token, SplitMode::line, {}},
      {"h\xc3\xa9llo", 2, SplitUnit::byte, SplitMode::exact, {"h" + fffd, fffd + "l", "lo"}},
      {"aaa bbb ccc", 5, SplitUnit::byte, SplitMode::word, {"aaa ", "bbb ", "ccc"}},
      {" aaaaaaaaaa", 5, SplitUnit::byte, SplitMode::word, {" ", "aaaaa", "aaaaa"}},
      // A rest that fits is the last chunk, not cut at its last space or line.
      {"a b", 102400, SplitUnit::byte, SplitMode::word, {"a b"}},
      {"h\xc3\xa9llo world", 6, SplitUnit::byte, SplitMode::word, {"h\xc3\xa9llo", " world"}},
      {"ab\ncd", 9, SplitUnit::byte, SplitMode::line, {"ab\ncd"}},
      {"ab cd\nef gh", 7, SplitUnit::byte, SplitMode::line, {"ab cd\n", "ef gh"}},
      {"aé aé", 2, SplitUnit::byte, SplitMode::line, {"a", "é", " a", "é"}},
      {"é", 1, SplitUnit::byte, SplitMode::word, {"é"}},
      {"aaa bbb", 5, SplitUnit::word, SplitMode::word, {"aaa ", "bbb"}},
      {"aa bbbbbb cc", 3, SplitUnit::word, SplitMode::word, {"aa ", "bbbbbb", "cc"}},
      {"  abcdef", 3, SplitUnit::word, SplitMode::word, {"abcdef"}},
      {"a b c d e", 2, SplitUnit::token, SplitMode::word, {"a b ", "c d ", "e"}},
      {"  a b", 1, SplitUnit::token, SplitMode::word, {"  ", "a ", "b"}},
      {"a b c d e", 2, SplitUnit::token, SplitMode::exact, {"a b ", "c d ", "e"}},
      {"a\vb c", 3, SplitUnit::word, SplitMode::word, {"a\vb ", "c"}},
  };
  // EXPECT goes on after a failure, so the text and size are printed to tell which row failed.
  for (const auto& c : cases) EXPECT_EQ(split_text(c.text, c.size, c.unit, c.mode), c.chunks) << c.text << " " << c.size;
}

// A byte overlap is widened to a whole character, and in line mode to the start of the line: 3
// bytes of "one\ntwo three" give "ree" in word mode but "two three" in line mode. Token overlaps
// match three quarters of the number in words, rounded down: 1 gives none, 3 gives two, 4 gives
// three. An overlap larger than the chunk takes all of it, leading spaces included.
TEST(Splitter, OverlapTable) {
  struct Case {
    V chunks;
    std::uint64_t overlap;
    SplitUnit unit;
    SplitMode mode;
    V out;
  } cases[] = {
      {{"abcdef", "ghij"}, 2, SplitUnit::byte, SplitMode::word, {"abcdef", "efghij"}},
      {{"one\ntwo three", "X"}, 3, SplitUnit::byte, SplitMode::line, {"one\ntwo three", "two threeX"}},
      {{"one\ntwo three", "X"}, 3, SplitUnit::byte, SplitMode::word, {"one\ntwo three", "reeX"}},
      {{"one\ntwo three", "X"}, 3, SplitUnit::byte, SplitMode::exact, {"one\ntwo three", "reeX"}},
      {{"aé", "X"}, 1, SplitUnit::byte, SplitMode::word, {"aé", "éX"}},
      {{"alpha beta gamma", "X"}, 2, SplitUnit::word, SplitMode::word, {"alpha beta gamma", "beta gammaX"}},
      {{"alpha beta gamma", "X"}, 3, SplitUnit::word, SplitMode::word, {"alpha beta gamma", "alpha beta gammaX"}},
      {{"alpha beta ", "X"}, 1, SplitUnit::word, SplitMode::word, {"alpha beta ", "beta X"}},
      {{"  a b", "X"}, 2, SplitUnit::word, SplitMode::word, {"  a b", "a bX"}},
      {{"  a b", "X"}, 3, SplitUnit::word, SplitMode::word, {"  a b", "  a bX"}},
      {{"alpha beta gamma", "X"}, 1, SplitUnit::token, SplitMode::word, {"alpha beta gamma", "X"}},
      {{"alpha beta gamma", "X"}, 3, SplitUnit::token, SplitMode::word, {"alpha beta gamma", "beta gammaX"}},
      {{"alpha beta gamma", "X"}, 4, SplitUnit::token, SplitMode::word, {"alpha beta gamma", "alpha beta gammaX"}},
      {{"", "X"}, 4, SplitUnit::byte, SplitMode::word, {"", "X"}},
      {{"only"}, 4, SplitUnit::byte, SplitMode::word, {"only"}},
      {{"a", "b", "c"}, 0, SplitUnit::byte, SplitMode::word, {"a", "b", "c"}},
      // Tails come from the chunks as split, never from overlapped ones.
      {{"ab", "cd", "ef"}, 3, SplitUnit::byte, SplitMode::word, {"ab", "abcd", "cdef"}},
  };
  // The failure label reads the first chunk, so every row needs at least one.
  for (const auto& c : cases) EXPECT_EQ(apply_overlap(c.chunks, c.overlap, c.unit, c.mode), c.out) << c.chunks[0];
}

TEST(Splitter, CountsAndEstimates) {
  struct Case {
    // Four thirds of the words, rounded up: 4 words make 5.33, so 6 tokens, and 100 make 133.3, so
    // 134.
    std::uint64_t words, tokens;
  } cases[] = {{0, 0}, {1, 2}, {2, 3}, {3, 4}, {4, 6}, {6, 8}, {100, 134}};
  for (const auto& c : cases) EXPECT_EQ(token_estimate(c.words), c.tokens) << c.words;
  EXPECT_EQ(word_count("  alpha\tbeta\n\fgamma \r"), 3u);
  // Neither a vertical tab nor a no-break space parts words. The literal is broken before "c"
  // because the hex escape would otherwise take it as another digit.
  EXPECT_EQ(word_count("a\vb\xc2\xa0" "c"), 1u);
}

std::string random_text(std::mt19937& rng) {
  static const std::vector<std::string> pieces{"a", "bb", "ccc", " ", "  ", "\n", "\t", "é", "日本", "x\ny", "word"};
  // Both bounds are inclusive, hence the minus one. A length of 0 is possible, so empty texts are
  // tried too.
  std::uniform_int_distribution<std::size_t> len(0, 60), pick(0, pieces.size() - 1);
  std::string out;
  for (std::size_t i = len(rng); i > 0; --i) out += pieces[pick(rng)];
  return out;
}

std::string without_space(std::string_view s) {
  std::string out;
  for (char c : s)
    if (!is_split_space(c)) out += c;
  return out;
}

TEST(SplitterProperties, SplitWithOverlapJoinsBackToTheText) {
  // The fixed seed makes a failing round repeatable.
  std::mt19937 rng(20261231);
  // Sizes start at 1, since 0 would not split at all.
  std::uniform_int_distribution<std::uint64_t> size(1, 12), over(0, 6);
  const SplitUnit units[] = {SplitUnit::byte, SplitUnit::word, SplitUnit::token};
  // Exact mode is left out because its replacement marks for cut characters would keep the chunks
  // from joining back to the text.
  const SplitMode modes[] = {SplitMode::line, SplitMode::word};
  for (int round = 0; round < 2000; ++round) {
    const std::string text = random_text(rng);
    const SplitUnit unit = units[round % 3];
    // The mode changes every three rounds while the unit changes every round, so six rounds in a
    // row cover each pair once.
    const SplitMode mode = modes[(round / 3) % 2];
    const std::uint64_t s = size(rng), v = over(rng);
    const auto chunks = split_text(text, s, unit, mode);
    std::string joined;
    for (const auto& c : chunks) joined += c;
    if (unit == SplitUnit::byte) {
      ASSERT_EQ(joined, text) << "byte " << s;
    } else {
      // Only the white space around an oversized word may be dropped.
      ASSERT_EQ(without_space(joined), without_space(text)) << s;
    }
    const auto over_chunks = apply_overlap(chunks, v, unit, mode);
    ASSERT_EQ(over_chunks.size(), chunks.size());
    for (std::size_t i = 0; i < chunks.size(); ++i) {
      const std::string& o = over_chunks[i];
      // This must hold before the prefix is taken, or the subtraction of sizes could wrap around.
      ASSERT_TRUE(o.ends_with(chunks[i]));
      const std::string prefix = o.substr(0, o.size() - chunks[i].size());
      // The first chunk has no predecessor, and this branch also keeps i - 1 from wrapping. For
      // later chunks an empty prefix passes as well, as when an overlap of one token rounds down
      // to no words.
      if (i == 0 || v == 0) ASSERT_EQ(prefix, "");
      else ASSERT_TRUE(chunks[i - 1].ends_with(prefix)) << "overlap never compounds";
    }
  }
}

}  // namespace
}  // namespace quillory::splitter
