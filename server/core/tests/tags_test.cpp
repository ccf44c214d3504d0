/*
 * Pins down how free text becomes tags, with one table for a single tag and one for lists and JSON
 * values. The single-tag cases fix which characters survive and the length cap; the list cases
 * build on them with splitting, duplicates and the cap on the number of tags.
 */
#include "server/core/tags.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace {

using quillory::room_control::clean_tag;
using quillory::room_control::clean_tags;
using quillory::rooms::clean_tags_value;
using Tags = std::vector<std::string>;

// The cap of 48 counts kept characters. In the last case 47 x's pass, the accented letter is
// dropped, and "y" still fits as the 48th.
TEST(Tags, CleanOneTag) {
  struct Case {
    std::string in;
    std::optional<std::string> out;
  };
  const std::vector<Case> cases = {
      {"  #Rust  ", "rust"},
      {"##Two Words", "twowords"},
      {"C++", "c"},
      {"\u212Aelvin", "kelvin"},           // Kelvin sign lower-cases to ASCII k
      {"\u0130stanbul", "istanbul"},       // İ is i + combining dot; the dot goes
      {"\u00C4BC", "bc"},                  // Ä lower-cases to ä, not ASCII
      {"\u3000tag\u2003", "tag"},          // ideographic and em space are white space
      {"a,b", "ab"},                       // one tag: the comma is dropped
      {"v1.2-rc_3:x/y", "v1.2-rc_3:x/y"},
      {"#", std::nullopt},
      {"   ", std::nullopt},
      {"\u00E9\u00E8", std::nullopt},
      {std::string(60, 'A'), std::string(48, 'a')},
      {"#" + std::string(47, 'x') + "\u00E9yz", std::string(47, 'x') + "y"},
  };
  for (const auto& c : cases) EXPECT_EQ(clean_tag(c.in), c.out) << c.in;
}

TEST(Tags, CleanListsAndValues) {
  EXPECT_EQ(clean_tags(Tags{"a,b", "B", " c ,, #a", ""}), (Tags{"a", "b", "c"}));
  EXPECT_EQ(clean_tags("x, Y ,x"), (Tags{"x", "y"}));
  Tags many;
  // Twenty distinct tags, t0 to t19, are cut to t0 to t15, so the first ones win.
  for (int i = 0; i < 20; ++i) many.push_back("t" + std::to_string(i));
  Tags first16(many.begin(), many.begin() + 16);
  EXPECT_EQ(clean_tags(many), first16);
  std::string joined;
  for (const auto& t : many) joined += t + ",";
  EXPECT_EQ(clean_tags(joined), first16);

  using nlohmann::json;
  struct Case {
    json value;
    Tags out;
  };
  // In an array, items that are not strings are skipped, nested arrays included, and "Z" repeats
  // "z".
  const std::vector<Case> cases = {
      {json("Rust, #Web"), {"rust", "web"}},
      {json::array({1, "z", nullptr, "Z", json::array({"q"}), "y,x"}), {"z", "y", "x"}},
      {json(5), {}},
      {json(nullptr), {}},
      {json::object({{"tags", "a"}}), {}},
  };
  for (const auto& c : cases) EXPECT_EQ(clean_tags_value(c.value), c.out) << c.value.dump();
}

}  // namespace
