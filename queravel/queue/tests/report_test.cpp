/*
 * Renders snapshots to Markdown and compares either the whole report or single sections of it. Two
 * tests compare complete text, one against kEmpty and one against a golden file. The others build
 * rows from bare, change only the fields that matter, and mostly cut out a numbered section with
 * section to see which rows got in and how their cells read.
 */
#include <gtest/gtest.h>

#include "lib/fs/fs.hpp"
#include "queravel/queue/report.hpp"
#include "queravel/queue/snapshot.hpp"

namespace queravel::queue {
namespace {

// Sections without rows still print their heading, though the filler differs: section 3 has its
// own sentence, and section 4 keeps only the line about the mirror directory. The bytes
// \xe2\x80\x94 are a dash in UTF-8. A hex escape runs on through any hex digit that follows, so a
// space or quote must come right after it.
const char kEmpty[] =
    "# MCP + Rust repo update queue\n"
    "\n"
    "Generated 2026-01-01 by the `queravel` YEB plugin (no fetch). Selection: sel in `orvanel`.\n"
    "\n"
    "Re-run the same verb to refresh; the snapshot is `data/repo-watch/2026-01-01.json`.\n"
    "\n"
    "## Counts\n"
    "\n"
    "| | |\n"
    "|---|---|\n"
    "| selected | 0 |\n"
    "| local mirror | 0 |\n"
    "| no mirror | 0 |\n"
    "| forks | 0 |\n"
    "| repos with prs | 0 |\n"
    "| open prs | 0 |\n"
    "| behind upstream | 0 |\n"
    "| head moved | 0 |\n"
    "| fetch failed | 0 |\n"
    "| recent forks | 0 |\n"
    "\n"
    "## 1. Open PRs to process\n"
    "\n"
    "None.\n"
    "\n"
    "\n"
    "## 2. Forks behind their parent\n"
    "\n"
    "None.\n"
    "\n"
    "\n"
    "## 3. Mirrors that moved on this fetch\n"
    "\n"
    "None \xe2\x80\x94 every mirror already had what upstream had.\n"
    "\n"
    "\n"
    "## 4. Selected but never pulled in\n"
    "\n"
    "No local mirror under `/mnt/data1/git/github.com/orvanel/`; these are clone candidates, not updates.\n"
    "\n"
    "\n"
    "## 5. Fetch failures\n"
    "\n"
    "None.\n"
    "\n"
    "\n"
    "## 6. Forks of ours created in the last 14 days\n"
    "\n"
    "None.\n"
    "\n"
    "\n"
    "## What a row means\n"
    "\n"
    "- **PR** \xe2\x80\x94 someone (probably us) has work open on that repo; review/merge is the action.\n"
    "- **behind** \xe2\x80\x94 the fork's default branch lacks commits its parent has; the action is a rebase or merge, measured, not assumed.\n"
    "- **moved** \xe2\x80\x94 `git fetch` actually advanced a ref this run, so the mirror now differs from what the last run saw.\n"
    "- **no mirror** \xe2\x80\x94 the repo is selected but absent locally; clone it before it can be an update.\n";

TEST(Report, EmptySnapshot) {
  EXPECT_EQ(render(Snapshot{"2026-01-01", "orvanel", "sel", false, {}, {}}), kEmpty);
}

TEST(Report, FixtureMatchesItsGolden) {
  auto s = read_snapshot(QUERAVEL_FIXTURES "/2026-11-24.json");
  ASSERT_TRUE(s) << s.error();
  // A golden file that cannot be read becomes "?", which gives a plain mismatch instead of an
  // exception.
  EXPECT_EQ(render(*s), qy::fs::read_file(QUERAVEL_FIXTURES "/QUEUE-2026-11-24.md").value_or("?"));
}

// With no mirror, fetch result or pull request count, such a row belongs in section 4 until a test
// sets those fields.
Row bare(const std::string& name) {
  Row r;
  r.repo = "orvanel/" + name;
  r.name = name;
  return r;
}

// The lines of the report between a heading and the next heading.
std::vector<std::string> section(const std::string& text, const std::string& heading) {
  std::vector<std::string> out;
  auto at = text.find(heading);
  if (at == std::string::npos) return out;
  at = text.find('\n', at) + 1;
  while (at < text.size()) {
    auto nl = text.find('\n', at);
    std::string line = text.substr(at, nl - at);
    if (line.starts_with("## ")) break;
    if (!line.empty()) out.push_back(line);
    at = nl + 1;
  }
  return out;
}

TEST(Report, NoMirrorOverflow) {
  // Section 4 shows at most 60 rows. With 60 there are 1 + 2 + 60 = 63 lines and no overflow row;
  // with 61 the last repository is replaced by "1 more", giving 64.
  for (int n : {60, 61}) {
    Snapshot s{"2026-01-01", "orvanel", "sel", true, {}, {}};
    for (int i = 0; i < n; ++i) s.repos.push_back(bare("r" + std::to_string(i)));
    const auto lines = section(render(s), "## 4.");
    // The clone line, two head lines, the rows, and the overflow row.
    ASSERT_EQ(lines.size(), n == 60 ? 63u : 64u) << n;
    EXPECT_EQ(lines[3], "| orvanel/r0 | \xe2\x80\x94 |  |");
    if (n == 61) EXPECT_EQ(lines.back(), "| *1 more* | | |");
    else EXPECT_EQ(lines.back(), "| orvanel/r59 | \xe2\x80\x94 |  |");
  }
}

// Each value here comes close to qualifying: zero open pull requests, warnings from a fetch that
// exited with 0, a fork that is ahead by 7 but behind by 0, and a pull request error without a
// count. None of them may produce a row.
TEST(Report, RowsThatStayOut) {
  Snapshot s{"2026-01-01", "orvanel", "sel", false, {}, {}};
  Row zero = bare("zero");
  zero.open_prs = 0;
  zero.mirror = "/m/zero";
  zero.fetch = FetchFact{0, 1.0, "warning: noise"};
  zero.fork = true;
  zero.upstream = Upstream{"p/zero", 0, 7, "ahead", std::nullopt};
  Row absent = bare("absent");
  absent.mirror = "/m/absent";
  absent.pr_error = "HTTP 500: x";
  s.repos = {zero, absent};
  const std::string text = render(s);
  EXPECT_EQ(section(text, "## 1."), std::vector<std::string>{"None."});
  EXPECT_EQ(section(text, "## 2."), std::vector<std::string>{"None."});
  EXPECT_EQ(section(text, "## 5."), std::vector<std::string>{"None."});
}

TEST(Report, CellsNeverBreakTheTable) {
  Snapshot s{"2026-01-01", "orvanel", "sel", true, {}, {}};
  Row r = bare("x");
  r.mirror = "/m/x";
  r.fetch = FetchFact{1, 0.2, std::string(200, 'e')};
  r.open_prs = 1;
  // A pipe would start a new cell and a line break would end the row, so the pipe becomes a slash
  // and each break one space, with \r\n counting as a single break.
  r.pr_list = {PrTitle{3, "a | b\r\nc\nd", "2026-01-01T00:00:00Z"}};
  Row multi = bare("y");
  multi.mirror = "/m/y";
  multi.fetch = FetchFact{128,
                          0.1,
                          "fatal: detected dubious ownership in repository at '/m/y'\n"
                          "To add an exception for this directory, call:\n\n"
                          "\tgit config --global --add safe.directory /m/y"};
  s.repos = {r, multi};
  const std::string text = render(s);
  const auto prs = section(text, "## 1.");
  ASSERT_EQ(prs.size(), 3u);
  EXPECT_EQ(prs[2], "| orvanel/x | 1 | #3 a / b c d | 2026-01-01 |");
  const auto failed = section(text, "## 5.");
  ASSERT_EQ(failed.size(), 4u);
  EXPECT_EQ(failed[2], "| orvanel/x | 1 | `" + std::string(110, 'e') + "` |");
  // Breaks are replaced before the cut to 110 characters, so the two newlines after "call:" count
  // as two spaces. The tab stays, and the space after "git" is the 110th character and is not
  // trimmed.
  EXPECT_EQ(failed[3],
            "| orvanel/y | 128 | `fatal: detected dubious ownership in repository at '/m/y' To "
            "add an exception for this directory, call:  \tgit ` |");
}

TEST(Report, CutsCountCharacters) {
  Snapshot s{"2026-01-01", "orvanel", "sel", true, {}, {}};
  Row r = bare("x");
  r.mirror = "/m/x";
  std::string wide;
  for (int i = 0; i < 120; ++i) wide += "\u00e9";
  r.fetch = FetchFact{2, 0.1, wide};
  r.recent_forks = {ForkFact{"f/x", "\u00e9\u00e9\u00e9\u00e9-11-2\u00e9T00"}};
  s.repos = {r};
  const std::string text = render(s);
  std::string want110;
  for (int i = 0; i < 110; ++i) want110 += "\u00e9";
  EXPECT_NE(text.find("`" + want110 + "`"), std::string::npos);
  EXPECT_NE(text.find("| orvanel/x | f/x | \u00e9\u00e9\u00e9\u00e9-11-2\u00e9 |"), std::string::npos);
}

}  // namespace
}  // namespace queravel::queue
