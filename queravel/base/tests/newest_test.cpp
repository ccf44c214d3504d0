/*
 * Checks the choice of the newest file in a folder by name and the reading of the date option.
 * newest_named compares names that share a prefix and a suffix, while newest_of_kind ranks by a
 * key its callback returns and skips names for which it returns nothing.
 */
#include <gtest/gtest.h>

#include "lib/fs/fs.hpp"
#include "queravel/base/dateopt.hpp"
#include "queravel/base/newest.hpp"
#include "tests/support/support.hpp"

namespace queravel {
namespace {

namespace fs = std::filesystem;

TEST(Newest, GreatestNameOfAKind) {
  qy::testing::TempDir d;
  // The name with byte 0xFF would sort above the digits but is not chosen: names that are not
  // valid UTF-8 are passed over. Case matters too, so ORG-9.json is no match.
  for (auto n : {"org-2026-01-01.json", "org-2026-02-01.json", "ORG-9.json", "org-x.txt",
                 "org-2026-03-01.json.bak", "xorg-2027.json", "org-\xff.json"})
    ASSERT_TRUE(qy::fs::write_atomic(d.path() / n, ""));
  EXPECT_EQ(newest_named(d.path(), "org-", ".json"), d.path() / "org-2026-02-01.json");
  EXPECT_EQ(newest_named(d.path(), "activity-", ".json"), std::nullopt);
  EXPECT_EQ(newest_named(d.path() / "missing", "org-", ".json"), std::nullopt);
  // A folder of the kind counts too; reading it is the caller's business.
  fs::create_directories(d.path() / "org-2026-04-01.json");
  EXPECT_EQ(newest_named(d.path(), "org-", ".json"), d.path() / "org-2026-04-01.json");

  // Ranked by a key of the caller's: here the stem.
  auto n = newest_of_kind(d.path(), [](std::string_view name) -> std::optional<std::string> {
    if (!name.starts_with("org-")) return std::nullopt;
    return std::string(name.substr(0, name.find('.')));
  });
  // 'x' sorts after the digits, so org-x beats every dated stem.
  ASSERT_TRUE(n);
  EXPECT_EQ(n->key, "org-x");
  EXPECT_EQ(n->name, "org-x.txt");
}

TEST(DateOption, OnlyCalendarDates) {
  // No date is a success without a value, and so is a date that is a JSON number.
  const std::pair<const char*, std::optional<std::string>> good[] = {
      {"", std::nullopt},
      {"--date 2026-11-24", "2026-11-24"},
      {R"({"date":"2024-02-29"})", "2024-02-29"},
      {R"({"date":5})", std::nullopt},
  };
  for (const auto& [args, want] : good) {
    auto d = date_option(*opts::Opts::parse(args));
    ASSERT_TRUE(d) << args;
    EXPECT_EQ(*d, want) << args;
  }
  for (auto bad : {"2026-02-30", "../../x", "2026-11-24/", "26-11-24", ""}) {
    // JSON can carry an empty string, which is refused, unlike a missing date.
    auto d = date_option(*opts::Opts::parse(nlohmann::json{{"date", bad}}.dump()));
    ASSERT_FALSE(d) << bad;
    EXPECT_EQ(d.error(), std::string("bad date ") + bad + ": expected YYYY-MM-DD");
  }
}

}  // namespace
}  // namespace queravel
