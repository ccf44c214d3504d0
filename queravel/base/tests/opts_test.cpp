/*
 * Covers both argument forms of Opts::parse, words that begin with two dashes and a JSON object,
 * along with number parsing and help detection. Both forms are read through text, num and flag,
 * but word values are text that num parses on request, while JSON values keep their type. So num
 * refuses the JSON string "5" and text refuses the JSON number 5.
 */
#include <gtest/gtest.h>

#include "queravel/base/opts.hpp"

namespace queravel::opts {
namespace {

TEST(Opts, WordForm) {
  // A value follows after an equals sign or as the next word; an option with neither is stored as
  // "true".
  auto o = Opts::parse("  --limit=5 --workers 3 --refresh  ");
  ASSERT_TRUE(o) << o.error();
  EXPECT_EQ(o->text("limit"), "5");
  EXPECT_EQ(o->text("workers"), "3");
  EXPECT_EQ(o->text("refresh"), "true");
  EXPECT_EQ(o->num("limit"), 5);
  EXPECT_EQ(o->num("workers"), 3);
  EXPECT_TRUE(o->flag("refresh"));
  EXPECT_FALSE(o->flag("rerender"));
  EXPECT_EQ(o->text("rerender"), std::nullopt);
}

TEST(Opts, WordEdgeCases) {
  struct Case {
    const char* text;
    const char* key;
    std::optional<std::string> value;
  };
  // A single dash may begin a value, so -5 belongs to since, but two dashes start the next option.
  // The split is at the first equals sign, dashes in a key become underscores, and the last of
  // repeated options wins. The no-break space U+00A0 separates words like a tab.
  const Case cases[] = {
      {"--since -5", "since", "-5"},
      {"--a --b", "a", "true"},
      {"--a --b", "b", "true"},
      {"--key=", "key", ""},
      {"--key=a=b", "key", "a=b"},
      {"--no-fetch", "no_fetch", "true"},
      {"--no-fetch", "no-fetch", std::nullopt},
      {"--limit 1 --limit 2", "limit", "2"},
      {"--name\ta\u00a0--x", "name", "a"},
      {"", "x", std::nullopt},
      {" \t\n", "x", std::nullopt},
  };
  for (const auto& c : cases) {
    auto o = Opts::parse(c.text);
    ASSERT_TRUE(o) << c.text << ": " << o.error();
    EXPECT_EQ(o->text(c.key), c.value) << c.text;
  }
}

TEST(Opts, RefusedWords) {
  // A leading brace selects the JSON form, so a lone brace is a JSON error. An option takes one
  // word, which makes "extra" a stray argument.
  const std::pair<const char*, const char*> cases[] = {
      {"limit 5", "unexpected argument: limit"},
      {"--limit 5 extra", "unexpected argument: extra"},
      {"-h", "unexpected argument: -h"},
      {"{", "bad JSON arguments: "},
      {"{\"a\": 1} x", "bad JSON arguments: "},
  };
  for (const auto& [text, want] : cases) {
    auto o = Opts::parse(text);
    ASSERT_FALSE(o) << text;
    EXPECT_TRUE(o.error().starts_with(want)) << text << ": " << o.error();
  }
}

TEST(Opts, JsonForm) {
  auto o = Opts::parse(R"({"limit": "5", "workers": 5, "reload": 0, "off": false, "none": null,
                          "frac": 2.5, "big": 9223372036854775808, "neg": -3, "no-fetch": true})");
  ASSERT_TRUE(o) << o.error();
  EXPECT_EQ(o->num("limit"), std::nullopt);
  EXPECT_EQ(o->text("limit"), "5");
  EXPECT_EQ(o->num("workers"), 5);
  EXPECT_EQ(o->text("workers"), std::nullopt);
  // In JSON only false, null and a missing key turn a flag off; the number 0 counts as on.
  EXPECT_TRUE(o->flag("reload"));
  EXPECT_FALSE(o->flag("off"));
  EXPECT_FALSE(o->flag("none"));
  EXPECT_FALSE(o->flag("absent"));
  EXPECT_EQ(o->num("frac"), std::nullopt);
  // 9223372036854775808 is one more than the largest signed 64-bit value, so it is refused rather
  // than wrapped.
  EXPECT_EQ(o->num("big"), std::nullopt);
  EXPECT_EQ(o->num("neg"), -3);
  EXPECT_FALSE(o->flag("no_fetch"));  // JSON keys are taken as written
  EXPECT_TRUE(o->flag("no-fetch"));
}

TEST(Opts, FlagsInWordFormIgnoreTheirValue) {
  // In the word form a flag is on because it was given, so even the value false leaves it on.
  auto o = Opts::parse("--refresh false --reload=false");
  ASSERT_TRUE(o);
  EXPECT_TRUE(o->flag("refresh"));
  EXPECT_TRUE(o->flag("reload"));
}

TEST(Opts, WordNumbers) {
  // The whole text has to be one decimal integer within the signed 64-bit range. A sign or leading
  // zeros are fine, but a leading space is not.
  const std::pair<const char*, std::optional<std::int64_t>> cases[] = {
      {"7", 7}, {"+7", 7}, {"-7", -7}, {"007", 7},
      {"9223372036854775807", INT64_MAX}, {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt}, {"1e3", std::nullopt}, {"", std::nullopt},
      {"-", std::nullopt}, {" 7", std::nullopt}, {"x", std::nullopt}, {"2.5", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(parse_i64(text), want) << text;
}

TEST(Opts, WantsHelp) {
  using V = std::vector<std::string>;
  // The help word may stand anywhere in the list but must match exactly.
  EXPECT_TRUE(wants_help(V{"--limit", "5", "help"}));
  EXPECT_TRUE(wants_help(V{"-h"}));
  EXPECT_TRUE(wants_help(V{"--help"}));
  EXPECT_FALSE(wants_help(V{}));
  EXPECT_FALSE(wants_help(V{"--helpme"}));
  EXPECT_FALSE(wants_help(V{"verbs"}));
  EXPECT_FALSE(wants_help(V{"-help"}));
}

}  // namespace
}  // namespace queravel::opts
