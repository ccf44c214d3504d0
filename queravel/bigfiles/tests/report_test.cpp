/*
 * Pins the exact text that item_id, render_report and render_recipe produce. Small hand-built
 * records go in and the returned strings are compared whole or searched for fragments, so a change
 * of wording, row limit or size rounding shows up here. The last test goes further: it cuts the
 * shell block out of a recipe and runs it, which checks the quoting by its effect and not just by
 * its look.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "lib/fs/fs.hpp"
#include "lib/proc/proc.hpp"
#include "queravel/bigfiles/report.hpp"
#include "tests/support/support.hpp"

namespace queravel::bigfiles {
namespace {

namespace fs = std::filesystem;

qy::proc::RunOptions limit(int seconds) {
  qy::proc::RunOptions ro;
  ro.timeout = std::chrono::seconds(seconds);
  return ro;
}

TEST(BigfilesReport, ItemIdentifiers) {
  const std::string e3 = "\xe2\x82\xac";  // € (3 bytes)
  // Slashes inside either name become dashes, a leading "~" becomes "home", and the outer slashes
  // of the path are dropped, so "/a/b/" adds just "a-b". Inner slashes are not merged:
  // "dir//f.csv" keeps two dashes. The result is held to 90 bytes without splitting a character:
  // 86 + 1 + 3 is exactly 90, so the euro sign stays and the "z" goes.
  struct Case {
    std::string repo, path, want;
  } cases[] = {
      {"~/projects/dazu", "data/big.json", "home-projects-dazu-data-big.json"},
      {"~", "x.bin", "home-x.bin"},
      {"orvanel/alpha", "/a/b/", "orvanel-alpha-a-b"},
      {"orvanel/alpha", "dir//f.csv", "orvanel-alpha-dir--f.csv"},
      // 88 bytes, then a 3-byte character across byte 90: cut before it.
      {std::string(87, 'r'), e3 + "z", std::string(87, 'r') + "-"},
      {std::string(86, 'r'), e3 + "z", std::string(86, 'r') + "-" + e3},
      {std::string(100, 'r'), "p", std::string(90, 'r')},
  };
  for (const auto& c : cases) EXPECT_EQ(item_id(c.repo, c.path), c.want) << c.repo << " " << c.path;
}

// With nothing scanned the table header is still printed, while the sections for tracked files and
// failures vanish with their headings. The threshold is shown in units of 1048576 bytes, so
// 5242880 reads "5 MB".
TEST(BigfilesReport, EmptyReport) {
  EXPECT_EQ(render_report({}, {}, nlohmann::json::array(), 3, 5242880),
            "# Large files: what is big, what is data, what to do\n\n"
            "Threshold 5 MB. Scanned the 0 biggest of 3 mirrors (by `git count-objects -vH`), all "
            "of history, not just HEAD.\n\n"
            "| mirror | pack | blobs over threshold | total |\n"
            "|---|---|---|---|\n"
            "\n"
            "Nothing above was deleted or rewritten: `split` is a source file that should be "
            "divided, `archive` is data that should leave git for the Internet Archive, `review` "
            "is neither.\n\n");
}

TEST(BigfilesReport, RowCapsAndFailures) {
  Scanned s{"o/many", "/m/many.git", "40.00 MiB", {}, 0, 1.5};
  // 30 blobs exceed the 12 rows a mirror's table may show: f0 to f11 appear and f12 does not, yet
  // the summary row still counts all 30.
  for (int i = 0; i < 30; ++i) s.blobs.push_back({"f" + std::to_string(i) + ".bin", "archive", 2u << 20});
  s.total = 60u << 20;
  std::vector<Tracked> tracked;
  // The checkout's table has a cap of its own, 20 rows: t0 to t19 are listed while the heading
  // reports 25.
  for (int i = 0; i < 25; ++i) tracked.push_back({"/r", "t" + std::to_string(i) + ".rs", "split", 1u << 20});
  // The first failure has no "error" key; it must still be listed, with nothing after the colon.
  const nlohmann::json failures = {{{"repo", "o/bad"}}, {{"repo", "o/worse"}, {"error", "cat-file timeout"}}};
  const std::string text = render_report({s}, tracked, failures, 4, 1u << 20);
  EXPECT_NE(text.find("| o/many | 40.00 MiB | 30 | 60 MB |\n"), std::string::npos);
  EXPECT_NE(text.find("## o/many\n\n| size | verdict | path |\n"), std::string::npos);
  EXPECT_NE(text.find("| 2 MB | archive | `f11.bin` |\n\n"), std::string::npos);
  EXPECT_EQ(text.find("f12.bin"), std::string::npos);
  EXPECT_NE(text.find("## Tracked files in this checkout over threshold (25)\n\n"), std::string::npos);
  EXPECT_NE(text.find("| 1 MB | split | `t19.rs` |\n\n"), std::string::npos);
  EXPECT_EQ(text.find("t20.rs"), std::string::npos);
  EXPECT_NE(text.find("## Mirrors that could not be scanned\n\n- o/bad: \n- o/worse: cat-file timeout\n\n"),
            std::string::npos);
}

TEST(BigfilesReport, RecipeCountsAllListsTwoHundred) {
  std::vector<Candidate> c;
  for (int i = 0; i < 250; ++i) c.push_back({"o/r", "/m", "d" + std::to_string(i) + ".json", "archive", 3u << 20});
  const std::string text = render_recipe(c, 1u << 20);
  EXPECT_TRUE(text.starts_with("# Internet Archive move plan\n\n250 data files over 1 MB are archive candidates."));
  // The leading newline in the pattern counts only uploads that start a line, and ++p steps off
  // each match so that the next search cannot find it again.
  std::size_t uploads = 0;
  for (std::size_t p = 0; (p = text.find("\nia upload ", p)) != std::string::npos; ++p) ++uploads;
  EXPECT_EQ(uploads, 200u);
  // Numbering starts at 0, so d199 is the 200th and last entry written, although the introduction
  // still speaks of 250 files.
  EXPECT_NE(text.find("# o/r: d199.json (3 MB)\n"), std::string::npos);
  EXPECT_EQ(text.find("d200.json"), std::string::npos);
  EXPECT_TRUE(text.ends_with("--retries 3\n\n```\n"));
}

// A threshold of 1000 bytes prints as "0 MB" because sizes are shown in whole megabytes. Words
// built from names are single-quoted, which keeps the blank in "a b.json" inside one argument.
TEST(BigfilesReport, RecipeGolden) {
  const std::vector<Candidate> c = {{"o/r", "/m/r.git", "a b.json", "archive", 5u << 20}};
  EXPECT_EQ(render_recipe(c, 1000),
            "# Internet Archive move plan\n\n"
            "1 data files over 0 MB are archive candidates. `ia` is installed on this host but "
            "`~/.config/ia.ini` does not exist, so nothing was uploaded; the recipe below is "
            "generated from the manifest.\n\n"
            "Order of operations per file: upload \u2192 verify the item's checksum \u2192 `git rm "
            "--cached` \u2192 add the path to `.gitignore` \u2192 rewrite history with `git "
            "filter-repo --path <p> --invert-paths` only where the mirror has no consumers, because "
            "that changes every commit id.\n\n"
            "```sh\n"
            "# Internet Archive upload plan \u2014 run after `ia configure`\n"
            "\n"
            "# o/r: a b.json (5 MB)\n"
            "ia upload 'repo-data-o-r-a b.json' '/m/r.git/a b.json' '--metadata=title:o/r a b.json' "
            "--retries 3\n"
            "\n"
            "```\n");
}

// The recipe's upload lines run by sh against a fake ia that records its
// arguments: hostile names arrive as single literal arguments.
TEST(BigfilesReport, RecipeRunsLiterallyUnderSh) {
  qy::testing::TempDir tmp;
  const fs::path bin = tmp.path() / "bin", work = tmp.path() / "work";
  fs::create_directories(bin);
  fs::create_directories(work);
  const fs::path log = tmp.path() / "argv";
  ASSERT_TRUE(qy::fs::write_atomic(bin / "ia", "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\0' \"$a\"; done >> \"$IA_LOG\"\nprintf '\\n' >> \"$IA_LOG\"\n"));
  ::chmod((bin / "ia").c_str(), 0755);
  // The apostrophe would close a single-quoted word, and the command substitution after it would
  // then run and create a file named pwned.
  const std::string evil = "it's a $(touch pwned).json";
  const std::vector<Candidate> c = {{"o/r", "/m", evil, "archive", 9},
                                    {"o/r", "/m", "line\nbreak.csv", "archive", 9}};
  const std::string text = render_recipe(c, 1);
  // In the comment line the newline of the name becomes a blank; left as it is, the rest of the
  // name would start a new line that sh would run as a command.
  EXPECT_NE(text.find("# o/r: line break.csv (0 MB)\n"), std::string::npos);
  // Adding 6 skips the opening fence with its newline, and the search from the end finds the
  // closing fence, so only the script between them is run.
  const auto a = text.find("```sh\n") + 6, b = text.rfind("\n```");
  qy::proc::Command cmd("/bin/sh", {"-c", text.substr(a, b - a)});
  // A substitution that did run would drop its file into this folder, which is where the check
  // below looks for it.
  cmd.cwd = work;
  // The folder of the fake comes first, so it is found before an ia installed on the host.
  cmd.env.set("PATH", bin.string() + ":/usr/bin:/bin");
  cmd.env.set("IA_LOG", log.string());
  auto r = qy::proc::run(cmd, limit(20));
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->success()) << r->err.bytes;
  EXPECT_FALSE(fs::exists(work / "pwned"));
  using namespace std::string_literals;
  // The s suffix builds the string with its full length; a plain literal would end at the first
  // NUL. The literal is split before "3" because "\03" would be read as a single octal escape.
  EXPECT_EQ(*qy::fs::read_file(log),
            "upload\0repo-data-o-r-it's a $(touch pwned).json\0/m/it's a $(touch pwned).json\0"
            "--metadata=title:o/r it's a $(touch pwned).json\0--retries\0" "3\0\n"
            "upload\0repo-data-o-r-line\nbreak.csv\0/m/line\nbreak.csv\0"
            "--metadata=title:o/r line\nbreak.csv\0--retries\0" "3\0\n"s);
}

}  // namespace
}  // namespace queravel::bigfiles
