// The ledger reader, the dated layout, the index over fixture trees and
// its JSON.
#include <gtest/gtest.h>

#include "harrowell/src/index/index.hpp"
#include "harrowell/src/index/ledger.hpp"
#include "harrowell/tests/support/ledger_tree.hpp"
#include "lib/json/writer.hpp"
#include "tests/support/support.hpp"

namespace harrowell {
namespace {

using testing::GitMark;
using testing::LedgerTree;

// One JSON object per line in index order, so a single string comparison covers both content and
// sorting.
std::string dump_entries(const Index& idx) {
  std::string out;
  for (const auto& e : idx.entries) out += qy::json::dump(entry_json(e)) + "\n";
  return out;
}

// Runs small ledger texts through parse_ledger with the default web base, without touching the
// disk.
TEST(Ledger, ParseRules) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<LedgerRow> rows;
  };
  // In the blank-line case the line of tabs is dropped by the trim check before it is split. The
  // four lines of the "too few fields" case fail for different reasons: three fields, then an
  // empty owner, an empty name and an empty path.
  const std::vector<Case> cases = {
      {"four fields take the GitHub url", "checkout\to\tn\t/p\n",
       {{"checkout", "o", "n", "/p", "https://github.com/o/n"}}},
      {"an empty fifth field is the url", "mirror\to\tn\t/m\t\n", {{"mirror", "o", "n", "/m", ""}}},
      {"fields after the fifth are ignored", "checkout\to\tn\t/p\thttps://x/y\textra\n",
       {{"checkout", "o", "n", "/p", "https://x/y"}}},
      {"CR-LF reads as LF", "checkout\to\tn\t/p\r\nmirror\to\tn\t/m\r\n",
       {{"checkout", "o", "n", "/p", "https://github.com/o/n"}, {"mirror", "o", "n", "/m", "https://github.com/o/n"}}},
      {"comments and blank lines", "# kind\towner\tname\tpath\n\n \t \n\t\t\t\nx\to\tn\t/p\n",
       {{"x", "o", "n", "/p", "https://github.com/o/n"}}},
      {"a blank before # is no comment", " #\to\tn\t/p\n", {{" #", "o", "n", "/p", "https://github.com/o/n"}}},
      {"too few fields or empty parts", "checkout\to\tn\n\t\tn\t/p\n\to\t\t/p\n\to\tn\t\n", {}},
      {"an empty kind is a row", "\to\tn\t/p\n", {{"", "o", "n", "/p", "https://github.com/o/n"}}},
      {"a last line without LF keeps its CR", "checkout\to\tn\t/p\turl\r",
       {{"checkout", "o", "n", "/p", "url\r"}}},
      {"fields are verbatim", "checkout\t o \tn\t/p q\t u \n", {{"checkout", " o ", "n", "/p q", " u "}}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_ledger(c.text), c.rows) << c.name;
}

// Covers both ways read_ledger can fail and checks that the message begins with the file's path.
TEST(Ledger, ReadErrorsNameThePath) {
  qy::testing::TempDir dir;
  auto missing = read_ledger(dir.path() / "none.tsv");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), (dir.path() / "none.tsv").string() + ": No such file or directory (os error 2)");
  // The byte 0xff cannot occur in UTF-8, so the otherwise good row is refused along with the file.
  qy::testing::put(dir.path() / "bad.tsv", "checkout\to\tn\t/p\xff\n");
  auto bad = read_ledger(dir.path() / "bad.tsv");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), (dir.path() / "bad.tsv").string() + ": stream did not contain valid UTF-8");
  // The same failure through build_index becomes a value: no entries, a row count of zero and the
  // reader's message unchanged in ledger_error.
  Index idx = build_index(dir.path() / "bad.tsv", "/x/time-");
  EXPECT_TRUE(idx.entries.empty());
  EXPECT_EQ(idx.rows, 0u);
  EXPECT_EQ(idx.ledger_error, bad.error());
}

// Checking the first and last labels catches a table shifted against the enum. Lower-case text is
// no label, since state_of compares exactly.
TEST(Ledger, StateLabels) {
  EXPECT_EQ(label(LedgerState::onboarded), "ONBOARDED");
  EXPECT_EQ(label(LedgerState::mirror_missing), "MIRROR_MISSING");
  EXPECT_EQ(state_of("OFF_LAYOUT"), LedgerState::off_layout);
  EXPECT_EQ(state_of("onboarded"), std::nullopt);
  EXPECT_EQ(web_host(kGithubWeb), "github.com");
}

// Calls dated_place directly with a tag, the part index_of_rows would cut from the prefix. No
// directory needs to exist, because the function works on text alone.
TEST(Index, DatedLayout) {
  struct Case {
    std::string path, tag, name;
    // No value means the path must be judged off the layout; otherwise the pair is the time root
    // and the relative path.
    std::optional<std::pair<std::string, std::string>> place;
  };
  using P = std::pair<std::string, std::string>;
  // The accepted paths include a relative one, an empty month name and an empty tag. Among the
  // refused, a trailing slash adds a component, "123" has no dash in third place, and years of
  // three or five digits miss the length of tag plus four. A path that ends at the year has
  // nothing below it to check.
  const std::vector<Case> cases = {
      {"/srv/data/time-2025/12-dec/25/widget", "time-", "widget", P{"/srv/data/time-2025", "12-dec/25/widget"}},
      {"time-2025/01-jan/07/w", "time-", "w", P{"time-2025", "01-jan/07/w"}},
      {"/d/time-2025/12-/25/w", "time-", "w", P{"/d/time-2025", "12-/25/w"}},
      {"/d/2025/01-jan/07/w", "", "w", P{"/d/2025", "01-jan/07/w"}},
      {"/d/time-2025/12-dec/25/widget/", "time-", "widget", std::nullopt},
      {"/d/time-2025/12-dec/5/widget", "time-", "widget", std::nullopt},
      {"/d/time-2025/1-dec/25/widget", "time-", "widget", std::nullopt},
      {"/d/time-2025/123/25/widget", "time-", "widget", std::nullopt},
      {"/d/time-2025", "time-", "time-2025", std::nullopt},
      {"/d/time-202/12-dec/25/widget", "time-", "widget", std::nullopt},
      {"/d/time-20255/12-dec/25/widget", "time-", "widget", std::nullopt},
      {"/d/time-2025/12-dec/25/other", "time-", "widget", std::nullopt},
      {"/d/time-2025/12-dec/25/w/x", "time-", "x", std::nullopt},
      // the first year component decides; no later one is tried
      {"/a/time-2024/x/time-2025/12-dec/25/w", "time-", "w", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = dated_place(c.path, c.tag, c.name);
    if (!c.place) {
      EXPECT_FALSE(got) << c.path;
      continue;
    }
    // Must be an ASSERT, because the lines below dereference got.
    ASSERT_TRUE(got) << c.path;
    EXPECT_EQ(got->time_root, c.place->first) << c.path;
    EXPECT_EQ(got->relative, c.place->second) << c.path;
  }
}

// The expected values show that the carriage return and outer blanks are trimmed, while "./" and a
// trailing "/" stay. Such a value cannot match a relative path from dated_place, which starts with
// a digit and has no trailing slash. "pathx" and "Path" are different keys.
TEST(Index, SubmodulePaths) {
  EXPECT_EQ(submodule_paths("[submodule \"a\"]\r\n\tpath = 01-jan/07/a\r\n\turl = x\n"
                            "  path=02-feb/01/b  \npathx = no\nPath = no\n path\t= ./03-mar/01/c/\n"),
            (std::vector<std::string>{"01-jan/07/a", "02-feb/01/b", "./03-mar/01/c/"}));
}

// Builds one repository for each of the seven states plus a worktree, then compares the complete
// JSON.
TEST(Index, OneRowPerState) {
  LedgerTree t;
  const std::string onb = t.checkout("time-2025/01-jan/07/onb");
  // Asks for a .git that is a file. The index accepts it like a directory, since exists does not
  // look at the type.
  const std::string wt = t.checkout("time-2025/01-jan/07/wt", GitMark::file);
  const std::string unt = t.checkout("time-2025/02-feb/03/unt");
  const std::string off = t.checkout("elsewhere/off");
  const std::string nog = t.plain_dir("plain/nog");
  const std::string mir = t.plain_dir("mirrors/mir.git");
  // Leaves out unt, which is on the dated layout and has a .git, so its absence from this list is
  // what makes it UNTRACKED.
  t.time_root("time-2025", {"01-jan/07/onb", "01-jan/07/wt"});
  // Starts with "#", so it is not part of the eight rows counted below.
  t.line("# kind\towner\tname\tpath\turl");
  t.row({"checkout", "o", "onb", onb});
  t.row({"worktree", "o", "wt", wt, "https://github.com/o/wt"});
  t.row({"checkout", "o", "unt", unt, "https://gitlab.com/o/unt"});
  t.row({"checkout", "o", "off", off});
  t.row({"checkout", "o", "nog", nog});
  t.row({"checkout", "o", "gone", t.at("absent/gone")});
  t.row({"mirror", "o", "mir", mir});
  t.row({"mirror", "o", "mmiss", t.at("mirrors/nope.git")});
  // The same ledger with either line ending must give an identical index.
  for (bool crlf : {false, true}) {
    Index idx = build_index(t.write(crlf), t.prefix());
    EXPECT_EQ(idx.rows, 8u);
    EXPECT_FALSE(idx.ledger_error);
    const std::string R = t.root().string();
    // The order runs through state codes 1 to 6 and ends with the two onboarded entries, where
    // "o/onb" precedes "o/wt" by key.
    EXPECT_EQ(dump_entries(idx),
              "{\"mirror\":null,\"name\":\"unt\",\"owner\":\"o\",\"path\":\"" + R +
                  "/time-2025/02-feb/03/unt\",\"repo\":\"o/unt\",\"status\":\"UNTRACKED\",\"url\":\"https://gitlab.com/o/unt\"}\n"
                  "{\"mirror\":null,\"name\":\"off\",\"owner\":\"o\",\"path\":\"" + R +
                  "/elsewhere/off\",\"repo\":\"o/off\",\"status\":\"OFF_LAYOUT\",\"url\":\"https://github.com/o/off\"}\n"
                  "{\"mirror\":null,\"name\":\"nog\",\"owner\":\"o\",\"path\":\"" + R +
                  "/plain/nog\",\"repo\":\"o/nog\",\"status\":\"NO_CHECKOUT\",\"url\":\"https://github.com/o/nog\"}\n"
                  "{\"mirror\":null,\"name\":\"gone\",\"owner\":\"o\",\"path\":\"" + R +
                  "/absent/gone\",\"repo\":\"o/gone\",\"status\":\"MISSING\",\"url\":\"https://github.com/o/gone\"}\n"
                  "{\"mirror\":\"" + R +
                  "/mirrors/mir.git\",\"name\":\"mir\",\"owner\":\"o\",\"path\":null,\"repo\":\"o/mir\",\"status\":\"MIRROR_ONLY\",\"url\":\"https://github.com/o/mir\"}\n"
                  "{\"mirror\":\"" + R +
                  "/mirrors/nope.git\",\"name\":\"mmiss\",\"owner\":\"o\",\"path\":null,\"repo\":\"o/mmiss\",\"status\":\"MIRROR_MISSING\",\"url\":\"https://github.com/o/mmiss\"}\n"
                  "{\"mirror\":null,\"name\":\"onb\",\"owner\":\"o\",\"path\":\"" + R +
                  "/time-2025/01-jan/07/onb\",\"repo\":\"o/onb\",\"status\":\"ONBOARDED\",\"url\":\"https://github.com/o/onb\"}\n"
                  "{\"mirror\":null,\"name\":\"wt\",\"owner\":\"o\",\"path\":\"" + R +
                  "/time-2025/01-jan/07/wt\",\"repo\":\"o/wt\",\"status\":\"ONBOARDED\",\"url\":\"https://github.com/o/wt\"}\n")
        << (crlf ? "CR-LF" : "LF");
  }
}

// Covers repositories with several rows: which copy and url are chosen, how unknown kinds are
// treated and how entries with equal states are sorted.
TEST(Index, ChoicesUrlsAndOrder) {
  LedgerTree t;
  // Both copies of "two" end up untracked, one not listed under its root and the other under a
  // root with an empty set. The tie goes to the earlier row, so u1 is expected.
  const std::string u1 = t.checkout("time-2025/03-mar/01/two");
  const std::string u2 = t.checkout("time-2026/03-mar/01/two");
  const std::string m2 = t.plain_dir("m/second.git");
  const std::string pick = t.checkout("time-2025/03-mar/01/pick");
  const std::string both = t.checkout("time-2025/04-apr/01/both");
  t.time_root("time-2025", {"04-apr/01/both"});
  t.gitmodules("time-2026", "\xff\xfe not text");  // unreadable as UTF-8: an empty set
  // The absent copy is listed first on purpose: the better state of the second row must win over
  // ledger order.
  t.row({"checkout", "o", "pick", t.at("absent/pick")});
  t.row({"checkout", "o", "pick", pick});
  t.row({"checkout", "o", "two", u1});
  t.row({"checkout", "o", "two", u2});
  // The first mirror is not on disk, so the entry must take the second and be MIRROR_ONLY.
  t.row({"mirror", "o", "mirrors", t.at("m/first.git")});
  t.row({"mirror", "o", "mirrors", m2});
  // The checkout decides the state, ONBOARDED, yet the missing mirror's path is still reported.
  t.row({"checkout", "o", "both", both});
  t.row({"mirror", "o", "both", t.at("m/both.git")});
  // The empty fifth field leaves the url open, and the "other" row fills it although that row adds
  // no copy.
  t.row({"mirror", "o", "later", t.at("m/later.git"), ""});
  t.row({"other", "o", "later", "/x", "https://example.org/later"});
  // An empty kind is a valid row but names no checkout or mirror, so the entry is MISSING without
  // a path.
  t.row({"", "o", "named", "/x"});
  // Kinds are case-sensitive: u1 exists on disk, yet "Checkout" is not recognised and the entry
  // has no path.
  t.row({"Checkout", "o", "cased", u1});
  // This pair tells sorting by joined key from sorting by owner: "a-b/x" must come before "a/x".
  t.row({"checkout", "a", "x", t.at("absent/ax")});
  t.row({"checkout", "a-b", "x", t.at("absent/abx")});
  Index idx = build_index(t.write(), t.prefix());
  // Fourteen rows fold into nine repositories; rows counts the ledger's rows, not the entries.
  EXPECT_EQ(idx.rows, 14u);
  std::vector<std::string> got;
  // "-" marks an absent path or mirror, which keeps the expected lines short.
  for (const auto& e : idx.entries)
    got.push_back(e.key() + " " + e.status + " " + e.path.value_or("-") + " " + e.mirror.value_or("-") + " " + e.url);
  const std::string R = t.root().string();
  EXPECT_EQ(got, (std::vector<std::string>{
                     "o/pick UNTRACKED " + pick + " - https://github.com/o/pick",
                     "o/two UNTRACKED " + u1 + " - https://github.com/o/two",
                     "a-b/x MISSING " + R + "/absent/abx - https://github.com/a-b/x",
                     "a/x MISSING " + R + "/absent/ax - https://github.com/a/x",
                     "o/cased MISSING - - https://github.com/o/cased",
                     "o/named MISSING - - https://github.com/o/named",
                     "o/mirrors MIRROR_ONLY - " + m2 + " https://github.com/o/mirrors",
                     "o/later MIRROR_MISSING - " + R + "/m/later.git https://example.org/later",
                     "o/both ONBOARDED " + both + " " + R + "/m/both.git https://github.com/o/both",
                 }));
}

}  // namespace
}  // namespace harrowell
