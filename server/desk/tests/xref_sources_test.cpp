// The catalogue table, task documents, claims and the attaching of posts by
// citation.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "server/desk/tests/xref_fixture.hpp"
#include "server/desk/xref_sources.hpp"
#include "tests/support/support.hpp"

namespace quillory::xref {
namespace {

using namespace testing;

TEST(XrefCatalogue, LinesGiveTitlesFileNamesAndCids) {
  // Two of the eight lines remain as entries. Lines that are not JSON, not an object, not valid
  // UTF-8 or without a non-empty string id are skipped one by one. `b` stays although its other
  // fields have the wrong types, which read as empty or none. The last line counts without a
  // newline.
  const std::string text =
      "{\"id\":\"a\",\"title\":\"first\",\"filename\":\"a.txt\",\"cid\":\"bafyA\"}\n"
      "{\"id\":\"b\",\"title\":7,\"filename\":null,\"cid\":5}\r\n"
      "not json\n"
      "{\"id\":\"\",\"title\":\"no id\"}\n"
      "{\"id\":3,\"title\":\"numeric id\"}\n"
      "{\"id\":\"bad\",\"title\":\"\xff\"}\n"
      "[\"id\",\"x\"]\n"
      "{\"id\":\"a\",\"title\":\"second\"}";
  const Catalogue c = catalogue_of(text);
  ASSERT_EQ(c.size(), 2u);
  EXPECT_EQ(c.at("a").title, "second");  // the later line wins whole
  EXPECT_EQ(c.at("a").filename, "");
  EXPECT_EQ(c.at("a").cid, std::nullopt);
  EXPECT_EQ(c.at("b").title, "");
  EXPECT_EQ(c.at("b").filename, "");
  EXPECT_EQ(c.at("b").cid, std::nullopt);
  // A missing index gives an empty table, not an error.
  EXPECT_TRUE(read_catalogue("/nonexistent/index.jsonl").empty());
}

TEST(XrefDocText, LimitUtf8AndFileKinds) {
  qy::testing::TempDir dir;
  const auto p = dir.path();
  // The limit of 524288 bytes is inclusive. One byte more and the document reads as empty; it is
  // not cut to the limit, so half a text never passes for a whole one.
  put(p / "exact.md", std::string(524288, 'a'));
  put(p / "over.md", std::string(524289, 'a'));
  // The single byte E9 followed by a newline is not valid UTF-8, and the text is refused as a
  // whole.
  put(p / "latin1.md", "caf\xe9\n");
  put(p / "ok.md", "# Task: ü\n");
  // A plain open of a FIFO for reading waits for a writer, and none comes here, so a reader that
  // did not check the kind of file would hang the test.
  ASSERT_EQ(::mkfifo((p / "fifo.md").c_str(), 0600), 0);
  EXPECT_EQ(doc_text(p / "exact.md").size(), 524288u);
  EXPECT_EQ(doc_text(p / "over.md"), "");
  EXPECT_EQ(doc_text(p / "latin1.md"), "");
  EXPECT_EQ(doc_text(p / "ok.md"), "# Task: ü\n");
  EXPECT_EQ(doc_text(p / "missing.md"), "");
  EXPECT_EQ(doc_text(p), "");              // a directory
  EXPECT_EQ(doc_text(p / "fifo.md"), "");  // returns at once, nothing read
}

TEST(XrefClaims, SurfaceRecordAndDocumentLinks) {
  qy::testing::TempDir dir;
  auto t = task("t1");
  t.file = (dir.path() / "TASK.md").string();
  // Pull numbers without a repository go to the first one listed: 12 and 3 become acme/tool pulls,
  // not acme/lib ones.
  t.repos = {"acme/tool", "acme/lib"};
  t.prs = {{12, "feat", "x"}};
  t.pr_numbers_only = {3};
  // The pull link gives both a repository and a pull, the commit link just the repository.
  // `/pulls` is a list without a number and adds no pull.
  put(t.file,
      "See https://github.com/other/app/pull/9 and https://github.com/other/app/commit/abc1234 "
      "and https://github.com/third/repo and https://github.com/other/app/pulls\n");
  const Claim c = claim_of(t);
  EXPECT_EQ(c.repos, (std::set<std::string>{"acme/lib", "acme/tool", "other/app", "third/repo"}));
  EXPECT_EQ(c.pulls, (std::set<std::string>{"acme/tool#12", "acme/tool#3", "other/app#9"}));

  auto big = task("t2");
  big.file = (dir.path() / "BIG.md").string();
  // The link stands at the very start, well inside the limit, but the document is too long and so
  // none of it is used.
  put(big.file, "https://github.com/big/one/pull/1\n" + std::string(524289, ' '));
  const Claim b = claim_of(big);
  EXPECT_TRUE(b.text.empty());
  EXPECT_TRUE(b.repos.empty());
  EXPECT_TRUE(b.pulls.empty());

  auto bare = task("t3");
  bare.pr_numbers_only = {7};
  EXPECT_EQ(claim_of(bare).pulls, (std::set<std::string>{"#7"}));
}

// Leaves the document text empty; these claims exist without a file.
Claim claim(std::set<std::string> repos, std::set<std::string> pulls) {
  Claim c;
  c.repos = std::move(repos);
  c.pulls = std::move(pulls);
  return c;
}

TEST(XrefCitations, PullThenRepositoryUniqueClaimsOnly) {
  // A pull or repository attaches a post only if a single task claims it. shared/x#5 and both/r
  // are each claimed twice and so attach nothing.
  const std::vector<Claim> claims = {
      claim({"acme/a"}, {"acme/a#1", "shared/x#5"}),  // task 0
      claim({"acme/b"}, {"shared/x#5"}),              // task 1
      claim({"acme/c", "both/r"}, {}),                // task 2
      claim({"both/r"}, {}),                          // task 3
  };
  ItemTable items;
  auto add = [&](priority::Item it) { items.emplace(it.id, std::move(it)); };
  add(item("p1", {gh("acme/a", "pull", "1")}));
  add(item("p2", {gh("shared/x", "pull", "5")}));                          // two tasks list it
  // Pulls are matched first. This post goes to task 0 by its pull, and its link to acme/b no
  // longer counts for task 1.
  add(item("p3", {gh("acme/a", "pull", "1"), gh("acme/b", "repo")}));      // the pull wins, no repo pass
  add(item("p4", {gh("acme/c", "commit", "abc1234"), gh("acme/c", "pull")}));  // commit and bare pull: nothing
  // Without a matching pull, one post can go to several tasks: the tree link leads to task 2 and
  // the blob link to task 1, while both/r has two claimants.
  add(item("p5", {gh("acme/c", "tree", "main"), gh("both/r", "repo"), gh("acme/b", "blob", "x")}));
  add(item("p6", {gh("ACME/A", "pull", "1")}));  // case matters
  const auto out = cite(claims, items);
  // There is one list per claim, in the order of the claims and empty where nothing was cited, so
  // a caller can use the same index for both.
  ASSERT_EQ(out.size(), 4u);
  ASSERT_EQ(out[0].size(), 2u);
  EXPECT_EQ(out[0][0].post, "p1");
  EXPECT_EQ(out[0][0].reason, "cites acme/a#1, the doc's own pull request");
  EXPECT_EQ(out[0][1].post, "p3");
  ASSERT_EQ(out[1].size(), 1u);
  EXPECT_EQ(out[1][0].post, "p5");
  EXPECT_EQ(out[1][0].reason, "cites acme/b, the only doc that names it");
  ASSERT_EQ(out[2].size(), 1u);
  EXPECT_EQ(out[2][0].post, "p5");
  EXPECT_EQ(out[2][0].reason, "cites acme/c, the only doc that names it");
  EXPECT_TRUE(out[3].empty());
}

}  // namespace
}  // namespace quillory::xref
