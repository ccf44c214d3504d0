/*
 * Pins down the date arithmetic, timestamp and token-line parsing, directory lookup and token
 * search of queravel::conf. The parsing tests are tables of input and expected optional. The
 * directory and token tests change environment variables through a ScopedEnv, and the token test
 * also builds files below a temporary HOME. In those two the order of steps matters, since each
 * expectation reads the environment and files left by the lines before it.
 */
#include <gtest/gtest.h>

#include "lib/fs/fs.hpp"
#include "queravel/base/conf.hpp"
#include "tests/support/support.hpp"

namespace queravel::conf {
namespace {

TEST(Conf, Dates) {
  EXPECT_EQ(date_of(0), "1970-01-01");
  // One second before the epoch is already the previous day, so the division into days has to
  // round down, not towards zero.
  EXPECT_EQ(date_of(-1), "1969-12-31");
  // 951782400 / 86400 is exactly 11016, the day before the 11017 expected for 2000-03-01 below.
  EXPECT_EQ(date_of(951782400), "2000-02-29");
  EXPECT_EQ(date_of(1795523696), "2026-11-24");
  EXPECT_EQ(days_from_civil(1970, 1, 1), 0);
  EXPECT_EQ(days_from_civil(2000, 3, 1), 11017);
  // Impossible dates follow the arithmetic: 2026-02-31 is 2026-03-03.
  EXPECT_EQ(days_from_civil(2026, 2, 31), days_from_civil(2026, 3, 3));
  EXPECT_EQ(today().size(), 10u);
  EXPECT_EQ(now_iso().size(), 20u);
}

TEST(Conf, ParseTimestamps) {
  // The second row wants the same second as the first: the fraction is dropped and the offset does
  // not shift the result.
  const std::pair<const char*, std::optional<std::int64_t>> cases[] = {
      {"2026-11-24T12:34:56Z", 1795523696},
      {"2026-11-24T12:34:56.789+02:00", 1795523696},
      {"1970-01-01T00:00:00", 0},
      {"2026-11-24 12:34:56", std::nullopt},
      {"2026-11-24T12:34", std::nullopt},
      {"2026-1x-24T12:34:56Z", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(parse_ts(text), want) << text;
}

TEST(Conf, CalendarDates) {
  for (auto good : {"2026-11-24", "2024-02-29", "2000-02-29", "0001-01-01"})
    EXPECT_TRUE(is_calendar_date(good)) << good;
  // 1900 is divisible by 100 but not by 400, so it has no 29 February, while 2000 has one.
  for (auto bad : {"2026-02-29", "1900-02-29", "2026-13-01", "2026-00-10", "2026-1-1",
                   "2026/11/24", "../../etc", "", "2026-11-24T00", "2026-11-31"})
    EXPECT_FALSE(is_calendar_date(bad)) << bad;
}

TEST(Conf, TokenLines) {
  // The first GITHUB_TOKEN line decides even when its value is empty; a later one is not
  // consulted.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"GITHUB_TOKEN=abc\n", "abc"},
      {"  GITHUB_TOKEN= \"abc\" \r\nX=1", "abc"},
      {"# c\nOTHER=1\nGITHUB_TOKEN=t2", "t2"},
      {"GITHUB_TOKEN=\nGITHUB_TOKEN=later", std::nullopt},
      {"export GITHUB_TOKEN=x", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(token_line(text), want) << text;
}

TEST(Conf, RootAndDirectories) {
  qy::testing::ScopedEnv env;
  env.set("QUERAVEL_ROOT", "/srv/q");
  EXPECT_EQ(root(), Path("/srv/q"));
  EXPECT_EQ(queue_dir(), Path("/srv/q/tasks/2026-11-24-mcp-rust-update-queue"));
  EXPECT_EQ(watch_dir(), Path("/srv/q/data/repo-watch"));
  // A variable that is set but empty still counts as given, so the paths become relative instead
  // of falling back to HOME.
  env.set("QUERAVEL_ROOT", "");
  EXPECT_EQ(report_dir(), Path("tasks/2026-11-24-repo-activity-trace"));
  env.unset("QUERAVEL_ROOT");
  env.set("HOME", "/home/u");
  EXPECT_EQ(root(), Path("/home/u/projects/dazu"));
  env.unset("HOME");
  EXPECT_EQ(root(), Path("."));
}

TEST(Conf, TokenSources) {
  qy::testing::TempDir home;
  qy::testing::ScopedEnv env;
  // With HOME in a temporary folder, a real token file of the user cannot leak into the result.
  env.set("HOME", home.path().string());
  // No sudo on the search path: the privileged read cannot succeed either.
  env.set("PATH", home.path().string());
  env.set("GITHUB_TOKEN", "  from-env \n");
  EXPECT_EQ(token(), "from-env");

  // A blank variable is treated as absent, and the search moves on to the file.
  env.set("GITHUB_TOKEN", "   ");
  const auto file = home.path() / ".config/github-actions-api.env";
  auto t = token();
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error(), "no GITHUB_TOKEN in env or " + file.string() +
                           " (and `sudo -n` could not read it)");

  ASSERT_TRUE(qy::fs::make_dirs(file.parent_path()));
  ASSERT_TRUE(qy::fs::write_atomic(file, "A=1\n  GITHUB_TOKEN=\"from-file\"\n"));
  EXPECT_EQ(token(), "from-file");

  ASSERT_TRUE(qy::fs::write_atomic(file, "GITHUB_TOKEN=\nGITHUB_TOKEN=later\n"));
  EXPECT_FALSE(token());
}

}  // namespace
}  // namespace queravel::conf
