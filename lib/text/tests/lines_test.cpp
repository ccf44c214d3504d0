/*
 * Steps through Lines by hand and checks that each line is a view into the original text, not a
 * copy.
 */
#include "lib/text/lines.hpp"

#include <gtest/gtest.h>

#include <ranges>
#include <string>

namespace {

using qy::text::Lines;

static_assert(std::input_iterator<Lines::iterator>);
static_assert(std::ranges::input_range<Lines>);

TEST(TextLines, StepsByHandAndViewsIntoTheText) {
  const std::string text = "one\ntwo\r\nthree\n";
  // The temporary Lines is gone after this statement, so the iterator must work without it.
  auto it = Lines(text).begin();
  ASSERT_FALSE(it == std::default_sentinel);
  EXPECT_EQ(*it, "one");
  EXPECT_EQ((*it).data(), text.data());
  auto before = it++;
  EXPECT_EQ(*before, "one");
  EXPECT_EQ(*it, "two");
  EXPECT_EQ((*it).data(), text.data() + 4);
  EXPECT_EQ(*++it, "three");
  EXPECT_TRUE(++it == std::default_sentinel);
  // A default-built iterator already counts as finished.
  EXPECT_TRUE(Lines::iterator() == std::default_sentinel);
}

}  // namespace
