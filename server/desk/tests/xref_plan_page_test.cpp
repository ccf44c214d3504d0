// The plan and the page: goldens over one hand-made graph, and the tables
// of their small rules.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "lib/fs/fs.hpp"
#include "server/desk/xref_page.hpp"
#include "server/desk/xref_plan.hpp"
#include "tests/support/support.hpp"

namespace quillory::xref {
namespace {

// Binary mode keeps the stored bytes as they are, so a comparison covers line endings too. A file
// that cannot be opened gives an empty string, and the test then fails at the comparison, not at
// the read.
std::string golden(const std::string& name) {
  std::ifstream f(std::string(QL_SOURCE_DIR) + "/server/desk/tests/golden/" + name, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Leaves the CID, the third field, unset; a test that needs a post with a CID has to build it by
// hand.
task_attachments::Post post(std::string id, std::string title, std::string reason) {
  return {std::move(id), std::move(title), std::nullopt, std::move(reason)};
}

// Two priority groups, long lists, markup in the texts, a cut orphan list.
Graph sample() {
  Graph g;
  g.scanned_at = "2025-06-01 12:00:00";
  g.spool = "/srv/spool";
  g.project = "ops <x>";
  g.plan_path = "/srv/spool/.priority/xref-plan-ops--x.md";
  // Figures given by hand, not counted from the rows below. The last one, 45, is larger than the
  // two orphans listed at the end, which is what makes that list a cut one.
  g.counts = {3, 3, 8, 5, 6, 3, 1, 4, 4, 2, 1, 45};
  Row a;
  a.slug = "2025-05-01-fix-<it>";
  a.title = "Fix 'the' build & <ship>";
  a.priority = "P1";
  a.status = "open";
  a.opened = "2025-05-01";
  a.file = "/t/2025-05-01-fix/TASK.md";
  a.repos = {"acme/a", "acme/b", "acme/c", "acme/d"};
  // Ids put the repository before the `#`, and the entry without a repository is the bare `#7`.
  // The first source is two labels in one string, joined by a comma.
  a.prs = {{"acme/a#12", "pull", "acme/a", "12", "capture bundle, doc"},
           {"acme/a#3", "pull", "acme/a", "3", "doc"},
           {"#7", "pull", "", "7", "doc"},
           {"acme/b#1", "pull", "acme/b", "1", "post"},
           {"acme/b#0", "pull", "acme/b", "0", "post"}};
  a.commits = {{"acme/a@abc1234", "commit", "acme/a", "abc1234", "doc prose"},
               {"deadbee", "commit", "", "deadbee", "doc prose"},
               {"acme/a@fff0000", "commit", "acme/a", "fff0000", "post"}};
  a.branches = {{"/w/a@feat", "branch", "/w/a", "feat", "worktree HEAD"}};
  a.cids = {{"bafybeigdyrzt5sfp7udm7hu76uh7y26nf3efuylqabf3oclgtqy55fbzdi", "dir", ""},
            {"bafyc", "record", "p7"},
            {"bafyd", "block", "p6"},
            {"bafye", "dir", "p5"}};
  a.chats = {{"capture-1", "feat", "agent", "capture bundle"},
             {"capture-2", "", "", "run recording"},
             {"capture-3", "main", "", "post names the bundle"},
             {"capture-4", "", "", "capture bundle"}};
  // Counts down, so the highest id comes first. p6 gets a title of two blanks, the others one with
  // angle brackets such as `Post <7>`, so both the blank-title rule and the escaping reach the
  // goldens.
  for (int i = 7; i >= 1; --i) a.posts.push_back(post("p" + std::to_string(i), i == 6 ? "  " : "Post <" + std::to_string(i) + ">", "slug"));
  a.post_count = 7;
  a.next = "rerun p7 — its last recipe run failed";
  Row b;
  b.slug = "quiet";
  b.title = " ";
  b.priority = "P1";
  b.file = "/t/quiet.md";
  b.next = "no evidence yet (no worktree path, no capture)";
  // The copy is taken once `b` is filled in, so this row keeps its file, and whatever is not set
  // again below stays as in `b`.
  Row c = b;
  c.slug = "later";
  c.title = "Later one";
  // Blanks, not an empty string: the row still has to land in a group other than P1.
  c.priority = "   ";
  c.opened = "2025-01-02";
  c.posts = {post("q1", "Q", "cites acme/x#1, the doc's own pull request")};
  c.post_count = 1;
  c.next = "1 post(s) filed, nothing pending";
  g.tasks = {a, b, c};
  g.orphans = {{"pull", "solo/x#9", {"o1", "o2", "o3"}}, {"cid", "bafyo", {"o'4"}}};
  return g;
}

TEST(XrefPlan, GoldenAndEmptyGraph) {
  EXPECT_EQ(plan(sample()), golden("xref_plan.md"));
  Graph empty;
  empty.scanned_at = "2025-06-01 12:00:00";
  empty.spool = "/s";
  // The plan keeps its section on unclaimed references even without orphans and says so in a
  // sentence; the page drops the section in that case.
  EXPECT_EQ(plan(empty),
            "# Plan — 0 task(s)\n\nBuilt 2025-06-01 12:00:00 from `/s` — 0 posts, 0 repos, 0 pull requests, 0 "
            "commits, 0 worktree branches, 0 CIDs, 0 chats.\n\n\n## Unclaimed references\n\nEvery reference a "
            "paste cites is claimed by a task.\n");
}

TEST(XrefPlan, HeadingsFollowPriorityChanges) {
  Graph g;
  // A heading is due when the priority differs from the one before, counted from an empty start.
  // The first two tasks therefore stand under no heading, the third opens `## P1`, the fourth adds
  // none and the fifth opens `## unprioritised`.
  for (std::string p : {"", "", "P1", "P1", ""}) {
    Row r;
    r.slug = "s";
    r.priority = p;
    g.tasks.push_back(r);
  }
  const std::string text = plan(g);
  // The first second-level heading in the text is P1, which proves that the two leading tasks
  // without a priority opened no group.
  EXPECT_EQ(text.find("## P1"), text.find("\n## ") + 1);
  const auto p1 = text.find("\n## P1\n\n");
  const auto un = text.find("\n## unprioritised\n\n");
  ASSERT_NE(p1, std::string::npos);
  ASSERT_NE(un, std::string::npos);
  EXPECT_LT(p1, un);
  EXPECT_EQ(text.find("### `s` — (untitled)"), text.find("### "));
  EXPECT_NE(text.find("- **state:** 0 post(s)\n"), std::string::npos);
}

TEST(XrefPlan, FileNamesAndRanks) {
  // A character that is no ASCII letter or digit becomes one dash, runs are not joined, and dashes
  // at the ends go: `a  b` keeps two, `Über` loses its leading one. The three bytes of the long
  // dash in the last entry give a single dash. When nothing is left, the name is the plain
  // `xref-plan.md`.
  const std::vector<std::pair<std::string, std::string>> files = {
      {"Infra / Deploy", "xref-plan-infra---deploy.md"}, {"---", "xref-plan.md"}, {"", "xref-plan.md"},
      {"My Project/2", "xref-plan-my-project-2.md"},     {"a  b", "xref-plan-a--b.md"}, {"Über", "xref-plan-ber.md"},
      {"My Repo_2", "xref-plan-my-repo-2.md"},           {"ÄÖÜ", "xref-plan.md"},       {"x\xe2\x80\x94y", "xref-plan-x-y.md"},
  };
  for (const auto& [project, file] : files) EXPECT_EQ(plan_file(project), file) << project;
  // The first run of digits is the rank, wherever it stands. Above 255 it no longer counts, so
  // P255 gives 255 while P256 falls back to 9, the same rank as a text without digits.
  const std::vector<std::pair<std::string, int>> ranks = {{"P1", 1},  {"p0", 0},   {"priority 12 (high)", 12},
                                                          {"high", 9}, {"P300", 9}, {"007", 7},
                                                          {"P256", 9}, {"P255", 255}, {"", 9}};
  for (const auto& [text, rank] : ranks) EXPECT_EQ(priority_rank(text), rank) << text;
}

TEST(XrefPlan, WriteReplacesThePlanOfTheProject) {
  qy::testing::TempDir dir;
  qy::testing::ScopedEnv env;
  // Neither `state` nor `deep` exists yet, so the write has to make both levels. The variable also
  // wins over the spool argument, hence `/unused`.
  env.set("PRIORITY_DIR", (dir.path() / "state" / "deep").string());
  Graph g = sample();
  g.project = "Infra / Deploy";
  const auto path = write_plan(g, "/unused");
  const std::string expected = (dir.path() / "state" / "deep" / "xref-plan-infra---deploy.md").string();
  ASSERT_EQ(path, expected);
  EXPECT_EQ(qy::fs::read_file(expected).value_or(""), plan(g));
  // The second plan is shorter than the first. Equality with the whole file shows that it was
  // replaced, with no tail of the old text left behind.
  g.tasks.clear();
  ASSERT_EQ(write_plan(g, "/unused"), expected);
  EXPECT_EQ(qy::fs::read_file(expected).value_or(""), plan(g));
  // A directory that cannot be made gives none.
  qy::testing::TempDir other;
  // A regular file stands where a parent directory is needed, so making the directory fails
  // whatever rights the test runs with.
  const auto file = other.path() / "file";
  std::ofstream(file) << "x";
  env.set("PRIORITY_DIR", (file / "sub").string());
  EXPECT_EQ(write_plan(g, "/unused"), std::nullopt);
}

TEST(XrefPage, Golden) {
  EXPECT_EQ(render_page("/pre", sample()), golden("xref_page.html"));
}

TEST(XrefPage, EmptyNoticeAndSmallRenderers) {
  Graph g;
  EXPECT_NE(render_page("", g).find("<div class=\"empty\">No task matches.</div>"), std::string::npos);
  EXPECT_NE(render_page("", g).find("<a href=\"/tasks\">tasks</a>"), std::string::npos);
  EXPECT_EQ(render_page("", g).find("Unclaimed"), std::string::npos);
  g.project = "ops";
  // The project name appears in the notice and also in the link to the plan, which carries it as a
  // parameter.
  EXPECT_NE(render_page("", g).find("<div class=\"empty\">No task matches `ops`.</div>"), std::string::npos);
  EXPECT_NE(render_page("", g).find("<a href=\"/xref/plan?project=ops\">the plan</a>"), std::string::npos);

  // Coding works on bytes: `ü` is two bytes in UTF-8 and gives `%C3%BC`. The slash is coded as
  // well, so a value cannot split a path.
  EXPECT_EQ(urlencode("a b/ü"), "a%20b%2F%C3%BC");
  EXPECT_EQ(urlencode("A-z_0.9~"), "A-z_0.9~");
  EXPECT_EQ(chip("P", "  "), "");
  EXPECT_EQ(chip("P", "1"), "<span class=\"chip\">P 1</span>");
  const std::vector<Ref> pr = {{"acme/tool#42", "pull", "acme/tool", "42", "doc"}};
  // The link text is the number alone, while the address is put together from the repository and
  // the number. The blank at the end belongs to the output.
  EXPECT_EQ(refs_html(pr, 3, RefLinks::pull),
            "<a href=\"https://github.com/acme/tool/pull/42\" target=\"_blank\">#42</a><span class=\"src\">doc</span> ");
  EXPECT_EQ(refs_html({}, 3, RefLinks::commit), "<span class=\"none\">—</span>");
  // Posts say `none` where the other empty lists show a dash.
  EXPECT_EQ(posts_html({}, 0, ""), "<span class=\"none\">none</span>");
  EXPECT_EQ(cids_html({}, ""), "<span class=\"none\">—</span>");
  EXPECT_EQ(chats_html({}), "<span class=\"none\">—</span>");
}

}  // namespace
}  // namespace quillory::xref
