// The GitHub facts record: its JSON form and its short texts.
#include "harrowell/src/github/gh.hpp"

#include <gtest/gtest.h>

#include "lib/json/value.hpp"
#include "lib/json/writer.hpp"

namespace {

using harrowell::github::Gh;

constexpr std::int64_t kNow = 1'800'000'000;  // 2027-01-15T08:00:00Z

TEST(HarrowellGithubGh, JsonGolden) {
  Gh g;
  g.stars = 12;
  g.forks = 3;
  g.pushed = "2026-12-01T10:00:00Z";
  g.archived = true;
  g.language = "C++";
  g.size_kb = 2048;
  g.description = "a \"quoted\" tool";
  g.fetched = 1700000000;
  // The keys come out in alphabetical order, and an absent language or description is written as
  // null, not left out.
  EXPECT_EQ(qy::json::dump(g.to_json()),
            R"({"archived":true,"description":"a \"quoted\" tool","fetched":1700000000,"forks":3,)"
            R"("language":"C++","pushed":"2026-12-01T10:00:00Z","size_kb":2048,"stars":12})");
  EXPECT_EQ(Gh::from_json(g.to_json()), g);
  EXPECT_EQ(qy::json::dump(Gh{}.to_json()),
            R"({"archived":false,"description":null,"fetched":0,"forks":0,"language":null,"pushed":"",)"
            R"("size_kb":0,"stars":0})");
}

TEST(HarrowellGithubGh, FromJsonTable) {
  struct Row {
    const char* json;
    bool loads;
  };
  // `stars` is the one field a record must have, as a non-negative integer; the last row is 2^64 -
  // 1, the largest value that fits.
  const Row rows[] = {
      {R"({"stars":5})", true},
      {R"({"stars":-1})", false},
      {R"({"stars":1.5})", false},
      {R"({"stars":"5"})", false},
      {R"({"forks":2})", false},
      {R"([1])", false},
      {R"({"stars":18446744073709551615})", true},
  };
  for (const auto& r : rows) EXPECT_EQ(Gh::from_json(*qy::json::parse(r.json)).has_value(), r.loads) << r.json;
  // A wrong type in another field does not refuse the record; that field keeps its default.
  auto only = Gh::from_json(*qy::json::parse(R"({"stars":5,"forks":"x","language":7,"archived":1})"));
  ASSERT_TRUE(only);
  Gh want;
  want.stars = 5;
  EXPECT_EQ(*only, want);
}

TEST(HarrowellGithubGh, StarsHuman) {
  struct Row {
    std::uint64_t stars;
    const char* text;
  };
  // The unit is chosen before rounding, so 999999 becomes 1000.0k and not 1.0M. The halves differ
  // because of binary fractions: 1.25 is exact and rounds to the even 1.2, while 1.05 is stored
  // slightly above its value and rounds up to 1.1.
  const Row rows[] = {{0, "0"},          {999, "999"},          {1000, "1.0k"},     {1050, "1.1k"},
                      {1250, "1.2k"},    {999999, "1000.0k"},   {1000000, "1.0M"},  {2500000, "2.5M"},
                      {~0ull, "18446744073709.6M"}};
  for (const auto& r : rows) {
    Gh g;
    g.stars = r.stars;
    EXPECT_EQ(g.stars_human(), r.text) << r.stars;
  }
}

TEST(HarrowellGithubGh, Summary) {
  auto gh = [](std::uint64_t stars, std::uint64_t forks, std::optional<std::string> lang, std::uint64_t kb,
               std::string pushed, bool archived) {
    Gh g;
    g.stars = stars;
    g.forks = forks;
    g.language = std::move(lang);
    g.size_kb = kb;
    g.pushed = std::move(pushed);
    g.archived = archived;
    return g;
  };
  struct Row {
    Gh g;
    const char* text;
  };
  // A zero size, an empty push time and an absent language are left out, and stars are written in
  // full. From 12 January 00:00 to `kNow` is 3 days and 8 hours, shown as 3d; a time that cannot
  // be read is shown as it stands. 2^54 KB times 1024 is 2^64, one too many for 64 bits, so it is
  // held at the maximum, which prints as 2^24 TB.
  const Row rows[] = {
      {gh(7, 0, {}, 0, "", false), "\u2B50 7 \u00B7 \u2442 0"},
      {gh(1500, 2, "Rust", 1, "", false), "\u2B50 1500 \u00B7 \u2442 2 \u00B7 Rust \u00B7 1.0 KB on GitHub"},
      {gh(1, 1, {}, 100, "2027-01-12T00:00:00Z", true),
       "\u2B50 1 \u00B7 \u2442 1 \u00B7 100 KB on GitHub \u00B7 pushed 3d ago \u00B7 archived"},
      {gh(1, 1, {}, 0, "soon", false), "\u2B50 1 \u00B7 \u2442 1 \u00B7 pushed soon"},
      // size_kb x 1024 saturates instead of wrapping.
      {gh(0, 0, {}, ~0ull, "", false), "\u2B50 0 \u00B7 \u2442 0 \u00B7 16777216 TB on GitHub"},
      {gh(0, 0, {}, 1ull << 54, "", false), "\u2B50 0 \u00B7 \u2442 0 \u00B7 16777216 TB on GitHub"},
  };
  for (const auto& r : rows) EXPECT_EQ(r.g.summary(kNow), r.text);
}

}  // namespace
