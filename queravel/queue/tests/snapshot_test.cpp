/*
 * Covers the snapshot file from both ends: writing, reading back, refusing bad files, and deriving
 * the counts from the rows. The fixture is the shared reference, read as text for the byte
 * comparison and as a Snapshot for the counts. Files are written into a TempDir of the test's own,
 * so the fixture is never changed.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "lib/fs/fs.hpp"
#include "queravel/queue/snapshot.hpp"
#include "tests/support/support.hpp"

namespace queravel::queue {
namespace {

const std::filesystem::path kFixture = QUERAVEL_FIXTURES "/2026-11-24.json";

// This holds only while the fixture has exactly the writer's layout, including key order, number
// format and final newline, so a hand edit must keep to it.
TEST(Snapshot, FixtureRoundTripsByteForByte) {
  auto text = qy::fs::read_file(kFixture);
  ASSERT_TRUE(text);
  auto s = read_snapshot(kFixture);
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(s->repos.size(), 6u);
  qy::testing::TempDir d;
  const auto out = d.path() / "2026-11-24.json";
  ASSERT_TRUE(write_snapshot(out, *s));
  EXPECT_EQ(qy::fs::read_file(out).value_or(""), *text);
}

TEST(Snapshot, SummariseTheFixtureRows) {
  auto s = read_snapshot(kFixture);
  ASSERT_TRUE(s);
  // Counted by hand from the fixture's six rows.
  const Counts want{6, 4, 2, 3, 19, 3, 2, 1, 2, 3, 1};
  EXPECT_EQ(summarise(s->repos), want);
  EXPECT_EQ(summarise({}), Counts{});
}

TEST(Snapshot, SummariseEdges) {
  // Rows 0 and 2 carry pull request counts of 3 and 0, and row 1 has none: the sum is 3, but only
  // one repository counts as having any. A fetch fails by its exit code, so row 2 with stderr text
  // and code 0 is not counted. A referenced value of 0 adds nothing.
  std::vector<Row> rows(3);
  rows[0].open_prs = 3;
  rows[2].open_prs = 0;
  rows[1].fetch = FetchFact{128, 0.1, "x"};
  rows[2].fetch = FetchFact{0, 0.1, "noise"};
  rows[0].referenced = 0;
  const Counts c = summarise(rows);
  EXPECT_EQ(c.open_prs, 3u);
  EXPECT_EQ(c.repos_with_prs, 1u);
  EXPECT_EQ(c.fetch_failed, 1u);
  EXPECT_EQ(c.referenced, 0u);
  EXPECT_EQ(c.local_mirror + c.no_mirror, c.selected);
}

TEST(Snapshot, EmptySelection) {
  qy::testing::TempDir d;
  const auto path = d.path() / "2026-01-01.json";
  Snapshot s{"2026-01-01", "orvanel", "sel", false, summarise({}), {}};
  ASSERT_TRUE(write_snapshot(path, s));
  const std::string text = qy::fs::read_file(path).value_or("");
  EXPECT_NE(text.find("\"repos\": []\n}\n"), std::string::npos);
  EXPECT_EQ(text.find("referenced"), std::string::npos);
  auto back = read_snapshot(path);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, s);
  // Replacing leaves no temporary behind.
  s.fetched = true;
  ASSERT_TRUE(write_snapshot(path, s));
  // The directory must hold just the snapshot after it has been written twice.
  EXPECT_EQ(qy::fs::list_dir(d.path())->size(), 1u);
  EXPECT_TRUE(read_snapshot(path)->fetched);
}

TEST(Snapshot, RefusedFiles) {
  qy::testing::TempDir d;
  const std::string good = qy::fs::read_file(kFixture).value_or("");
  std::string no_fetched = good;
  // The lengths 19 and 20 cover the whole searched line with its newline. If the fixture no longer
  // contains that text, find returns npos and erase throws std::out_of_range.
  no_fetched.erase(no_fetched.find("  \"fetched\": true,\n"), 19);
  std::string no_open = good;
  no_open.erase(no_open.find("    \"open_prs\": 19,\n"), 20);
  const std::pair<std::string, std::string> cases[] = {
      {no_fetched, "missing field `fetched`"},
      {no_open, "missing field `open_prs`"},
      {good + "{}", "trailing characters"},
      {"[]", "invalid length 0, expected struct Snapshot with 6 elements"},
      {"\"x\"", "invalid type: string \"x\", expected struct Snapshot"},
  };
  for (const auto& [text, want] : cases) {
    const auto p = d.path() / "s.json";
    ASSERT_TRUE(qy::fs::write_atomic(p, text));
    auto r = read_snapshot(p);
    ASSERT_FALSE(r) << want;
    // The error names the file first, and its tail with the position is not compared.
    EXPECT_TRUE(r.error().starts_with("parse " + p.string() + ": " + want)) << r.error();
  }
  // Trailing blank lines are accepted, unlike the second object above.
  const auto p = d.path() / "blank.json";
  ASSERT_TRUE(qy::fs::write_atomic(p, good + "\n\n  \n"));
  EXPECT_TRUE(read_snapshot(p));

  auto missing = read_snapshot(d.path() / "none.json");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("read " + (d.path() / "none.json").string() +
                                          ": No such file or directory"))
      << missing.error();
}

TEST(Snapshot, WriteFailureNamesThePath) {
  qy::testing::TempDir d;
  // The parent directory does not exist, and write_snapshot reports that instead of creating it.
  const auto path = d.path() / "no-such-dir" / "x.json";
  auto w = write_snapshot(path, Snapshot{});
  ASSERT_FALSE(w);
  EXPECT_TRUE(w.error().starts_with("write " + path.string() + ": ")) << w.error();
}

TEST(Snapshot, CountsAnswer) {
  Counts c{1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  // The keys come out in alphabetical order, not in field order, and referenced joins them only
  // once it is above zero.
  EXPECT_EQ(counts_json(c).dump(),
            R"({"behind_upstream":0,"fetch_failed":0,"forks":0,"head_moved":0,"local_mirror":1,"no_mirror":0,"open_prs":0,"recent_forks":0,"repos_with_prs":0,"selected":1})");
  c.referenced = 2;
  EXPECT_EQ(counts_json(c)["referenced"], 2);
}

}  // namespace
}  // namespace queravel::queue
