// Rows: merged references, the document's prose hashes, the order of each
// list, captures, and the next-action rules.
#include <gtest/gtest.h>

#include "server/desk/tests/xref_fixture.hpp"
#include "server/desk/xref_rows.hpp"
#include "tests/support/support.hpp"

namespace quillory::xref {
namespace {

using namespace testing;

// The tables a row is made from, empty until a test fills them, so each test states just the
// evidence it needs.
struct World {
  ItemTable items;
  std::unordered_map<std::string, std::vector<task_attachments::Post>> attachments;
  Catalogue catalogue;
  std::vector<surface::Bundle> bundles;
  std::vector<surface::TaskCast> recordings;
  Tables tables() const { return {items, attachments, catalogue, bundles, recordings}; }
};

// Makes the claim itself, which reads the task's document, so the file has to be written before
// this call. The set of attached posts is dropped, since these tests look at the row alone.
Row row_of(const surface::Task& t, const World& w, const std::vector<Citation>& cites = {}) {
  std::set<std::string> attached;
  return make_row(t, claim_of(t), cites, w.tables(), attached);
}

// Gives `id [source]` joined by ` | `, so one comparison covers the order, the merging and the
// labels.
std::string ids(const std::vector<Ref>& refs) {
  std::string out;
  for (const auto& r : refs) out += (out.empty() ? "" : " | ") + r.id + " [" + r.source + "]";
  return out;
}

TEST(XrefRefs, MergeAddsOnlyNewSourceLabels) {
  // The first entry fixes kind, repository and reference. The second has the same id and adds
  // nothing but its label `doc`, although its kind differs. The third is split at the comma and
  // adds just `post`, the fourth adds nothing, and the fifth is dropped for its empty id.
  std::vector<Ref> list;
  add_ref(list, {"a/b#1", "pull", "a/b", "1", "capture bundle"});
  add_ref(list, {"a/b#1", "commit", "x", "9", "doc"});
  add_ref(list, {"a/b#1", "pull", "a/b", "1", "doc, post"});
  add_ref(list, {"a/b#1", "pull", "a/b", "1", "capture bundle"});
  add_ref(list, {"", "pull", "a/b", "2", "doc"});
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].source, "capture bundle, doc, post");
  EXPECT_EQ(list[0].kind, "pull");
  EXPECT_EQ(list[0].reference, "1");

  struct Case {
    Ref r;
    std::string title;
  };
  // The title is the reference, with a `#` for a pull request. Without a reference the whole id is
  // shown, as in `a@x`.
  for (const auto& c : std::vector<Case>{{{"a#42", "pull", "a", "42", ""}, "#42"},
                                         {{"a@abc1234", "commit", "a", "abc1234", ""}, "abc1234"},
                                         {{"a@x", "commit", "a", "", ""}, "a@x"},
                                         {{"p@main", "branch", "p", "main", ""}, "main"}})
    EXPECT_EQ(c.r.reference_title(), c.title);
}

TEST(XrefRows, ReferencesFromEverySourceInOrder) {
  qy::testing::TempDir dir;
  World w;
  auto t = task("t");
  t.file = (dir.path() / "TASK.md").string();
  t.repos = {"acme/tool"};
  t.prs = {{7, "feat", "x"}};
  // Numbers without a repository take the task's own, acme/tool. So 7 meets the entry above and
  // becomes `capture bundle, doc`, while 30 meets the post's link and becomes `doc, post`.
  t.pr_numbers_only = {7, 30};
  // The second worktree has no branch name and adds no branch reference.
  t.git = {{"/w/tool", true, "feat", ""}, {"/w/empty", true, "", ""}};
  // A prose hash needs 7 to 40 hex digits after the word commit. `abc1234.` and the bracketed
  // capitals pass; `abc12` is too short, the next has 41 digits, and `abcdefg` holds a letter
  // outside the hex range. The repeated `abc1234` merges with the first.
  put(t.file,
      "Fixed in commit: abc1234. and Commits (DEADBEEF01) but commit abc12 commit "
      "0123456789012345678901234567890123456789a commit abcdefg\n"
      "commit abc1234 again https://github.com/acme/tool/pull/7 https://github.com/zeta/z/pull/2 "
      "https://github.com/acme/tool/pull/100 https://github.com/acme/tool/commit/ffff000 "
      "https://github.com/beta/b\n");
  w.items.emplace("p1", item("p1", {gh("acme/tool", "pull", "30"), gh("acme/tool", "commit", "0000aaa"),
                                    gh("acme/tool", "repo")},
                             {{"bafyitem", "dir"}}));
  w.attachments["t"] = {{"p1", "attached", std::string("bafyrec"), "slug"}};
  const Row r = row_of(t, w);
  // Ids are ordered as text, so #100 stands before #30 and #30 before #7.
  EXPECT_EQ(ids(r.prs),
            "acme/tool#100 [doc] | acme/tool#30 [doc, post] | acme/tool#7 [capture bundle, doc] | zeta/z#2 [doc]");
  // The same order by bytes puts digits before capitals and capitals before small letters; the
  // case of a prose hash is kept.
  EXPECT_EQ(ids(r.commits),
            "acme/tool@0000aaa [post] | acme/tool@DEADBEEF01 [doc prose] | acme/tool@abc1234 [doc prose] | "
            "acme/tool@ffff000 [doc]");
  EXPECT_EQ(ids(r.branches), "/w/tool@feat [worktree HEAD]");
  // The bare link adds beta/b to the row. zeta/z, known just from a pull link, shows among the
  // pull requests but not here.
  EXPECT_EQ(r.repos, (std::vector<std::string>{"acme/tool", "beta/b"}));
  ASSERT_EQ(r.cids.size(), 2u);
  EXPECT_EQ(r.cids[0].cid, "bafyitem");
  EXPECT_EQ(r.cids[0].post, "p1");
  EXPECT_EQ(r.cids[1].cid, "bafyrec");
  EXPECT_EQ(r.cids[1].kind, "record");
  EXPECT_EQ(r.post_count, 1u);
}

TEST(XrefRows, NoRepositoryGivesBareIds) {
  qy::testing::TempDir dir;
  World w;
  auto t = task("t");
  t.file = (dir.path() / "TASK.md").string();
  t.pr_numbers_only = {7};
  // Seven digits without a letter still count as a hash, and with no repository to put in front
  // the id is the hash alone.
  put(t.file, "see commit 1234567\n");
  const Row r = row_of(t, w);
  ASSERT_EQ(r.prs.size(), 1u);
  EXPECT_EQ(r.prs[0].id, "#7");
  EXPECT_EQ(r.prs[0].repo, "");
  EXPECT_EQ(r.prs[0].reference, "7");
  ASSERT_EQ(r.commits.size(), 1u);
  EXPECT_EQ(r.commits[0].id, "1234567");
}

TEST(XrefRows, PostsCapturesAndRecordings) {
  World w;
  // c2 names its bundle in the title, c3 in the file name; both texts of the catalogue are
  // searched.
  w.catalogue["c2"] = {"report on capture-x", "c2.txt", std::string("bafyc2")};
  w.catalogue["c3"] = {"other", "capture-y.txt", std::nullopt};
  // An empty bundle name would be found inside every text, so the third bundle must not appear
  // among the chats.
  w.bundles = {{"capture-x", "/cap/capture-x", "", {{"s", "feat", "claude"}}, {"/w"}, {}},
               {"capture-y", "/cap/capture-y", "", {}, {}, {}},
               {"", "/cap/empty", "", {}, {}, {}}};
  // Recordings join by slug: the one for `other` stays out, and the one for `t` is listed by file
  // name without its directory.
  w.recordings = {{"t", "/cap/capture-task-t-1.cast"}, {"other", "/cap/capture-task-other-1.cast"}};
  w.attachments["t"] = {{"c1", "capture-x notes", std::nullopt, "slug"}, {"c2", "stale title", std::nullopt, "slug"}};
  auto t = task("t");
  t.paths = {"/w"};
  // capture-b has two sessions, and the first supplies the branch and the agent. Its run recording
  // becomes a chat of its own, listed by its full path.
  t.logs = {{"capture-b", "/cap/capture-b", "", {{"s1", "feat", "a1"}, {"s2", "feat", "a2"}}, {"/cap/r.cast"}},
            {"capture-a", "/cap/capture-a", "", {}, {}}};
  // c2 is cited but already attached, so it appears once and keeps the reason `slug`. c3 comes in
  // by citation alone and takes its title from the catalogue.
  const Row r = row_of(t, w, {{"c2", "cites again"}, {"c3", "cites acme/x, the only doc that names it"}});
  // Attached posts first, the cited one not already there; then by id descending.
  ASSERT_EQ(r.posts.size(), 3u);
  EXPECT_EQ(r.posts[0].id, "c3");
  EXPECT_EQ(r.posts[0].title, "other");
  EXPECT_EQ(r.posts[0].cid, std::nullopt);
  EXPECT_EQ(r.posts[0].reason, "cites acme/x, the only doc that names it");
  EXPECT_EQ(r.posts[1].id, "c2");
  EXPECT_EQ(r.posts[1].reason, "slug");
  EXPECT_EQ(r.posts[2].id, "c1");
  std::string chats;
  for (const auto& c : r.chats) chats += c.bundle + "/" + c.branch + "/" + c.agent + "/" + c.via + "\n";
  // Chats are ordered by name as text, and the slash puts the full path first.
  EXPECT_EQ(chats,
            "/cap/r.cast///run recording\n"
            "capture-a///capture bundle\n"
            "capture-b/feat/a1/capture bundle\n"
            "capture-task-t-1.cast///run recording\n"
            "capture-x/feat/claude/post names the bundle\n"
            "capture-y///post names the bundle\n");
}

TEST(XrefNext, FirstRuleThatApplies) {
  World w;
  priority::RunRecord failed;
  // No recipe is set here, so the sentence falls back to the word `recipe`; the record below names
  // `cargo` and shows it.
  failed.state = "failed";
  priority::RunRecord error;
  error.state = "error";
  error.recipe = "cargo";
  auto with_run = [](priority::Item it, priority::RunRecord run) {
    it.last_run = run;
    return it;
  };
  w.items.emplace("p9", with_run(item("p9"), failed));
  w.items.emplace("p8", with_run(item("p8"), error));
  w.items.emplace("p7", item("p7"));

  struct Case {
    std::string name;
    surface::Task t;
    std::vector<task_attachments::Post> posts;
    std::string next;
  };
  auto base = [] { return task("t"); };
  std::vector<Case> cases;
  {
    auto t = base();
    // The rejected approval is passed over although it comes first. The pending one wins even over
    // the failed run of p9, so approvals are looked at before runs.
    t.approvals = {{"x1", "rejected", "r", false}, {"x2", "pending", "r", true}, {"x3", "approved", "r", false}};
    cases.push_back({"approval", t, {{"p9", "", std::nullopt, "r"}}, "decide x2 (pending) — matched by repo name, not by a path"});
  }
  // p7 has no run, and the search goes on to p9 instead of stopping at the first post.
  cases.push_back({"failed run", base(), {{"p7", "", std::nullopt, "r"}, {"p9", "", std::nullopt, "r"}},
                   "rerun p9 — its last recipe run failed"});
  cases.push_back({"error run", base(), {{"p8", "", std::nullopt, "r"}}, "rerun p8 — its last cargo run error"});
  {
    auto t = base();
    // The task has no repository, so the id is the bare `#4`. With a worktree the advice is a
    // plain review; the second case, without one, says that the branch state is unknown.
    t.pr_numbers_only = {4};
    t.git = {{"/w", true, "", ""}};
    cases.push_back({"posts and prs", t, {{"p7", "", std::nullopt, "r"}}, "review #4 — state unknown, the pastebin holds no PR state"});
    auto u = base();
    u.pr_numbers_only = {4};
    cases.push_back({"prs only", u, {}, "review #4 from outside — no local worktree names it, so branch state is unknown"});
  }
  // `q` has no item behind it, yet it counts as a filed post.
  cases.push_back({"posts", base(), {{"p7", "", std::nullopt, "r"}, {"q", "", std::nullopt, "r"}}, "2 post(s) filed, nothing pending"});
  {
    auto t = base();
    // Captures alone are not enough: the missing worktree path is still reported. Once a path is
    // added, the sentence changes to the evidence that is lacking. The case holds its own copy of
    // the task, so `t` can be changed afterwards.
    t.logs = {{"capture-z", "/c", "", {}, {}}, {"capture-a", "/c", "", {}, {}}};
    t.file = "";
    cases.push_back({"chats only, no paths", t, {}, "no evidence yet (no worktree path)"});
    t.paths = {"/w"};
    cases.push_back({"paths and chats", t, {}, "no post, pull request or CID names it"});
  }
  {
    auto t = base();
    t.paths = {"/w"};
    cases.push_back({"paths only", t, {}, "no evidence yet (no capture)"});
  }
  cases.push_back({"nothing", base(), {}, "no evidence yet (no worktree path, no capture)"});

  for (auto& c : cases) {
    // Works on a copy, so `w` keeps no posts; the CID checks after the loop rely on that.
    World cw = w;
    cw.attachments["t"] = c.posts;
    EXPECT_EQ(row_of(c.t, cw).next, c.next) << c.name;
  }

  // CID rules: a document CID alone, and with a capture.
  qy::testing::TempDir dir;
  auto t = base();
  t.file = (dir.path() / "TASK.md").string();
  put(t.file, "bafkreigh2akiscaildcqabsyg3dfr6chu3fgpregiymsck7e7aqa4s52zy\n");
  // A CID in the document counts as evidence, so the row is no longer `no evidence yet`, even with
  // zero posts.
  EXPECT_EQ(row_of(t, w).next, "0 post(s) filed, nothing pending");
  // capture-a is given second but named in the advice, because the chats are sorted before the
  // first is taken.
  t.logs = {{"capture-z", "/c", "", {}, {}}, {"capture-a", "/c", "", {}, {}}};
  EXPECT_EQ(row_of(t, w).next, "read the capture (capture-a) — no paste names the task yet");
}

}  // namespace
}  // namespace quillory::xref
