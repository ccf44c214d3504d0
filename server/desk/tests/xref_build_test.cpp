// The build over hand-made inputs: filters, row order, limit and counts,
// orphans, and when "xref-posts.json" is rewritten.
#include <gtest/gtest.h>

#include "lib/fs/fs.hpp"
#include "server/desk/tests/xref_fixture.hpp"
#include "server/desk/xref_build.hpp"
#include "server/work/priority_queue.hpp"
#include "tests/support/support.hpp"

namespace quillory::xref {
namespace {

using namespace testing;
namespace fs = std::filesystem;

// These tests fill Inputs by hand, call build_from with a query, a project, a limit and a clock,
// and compare the returned Graph or the post map left on disk. The last two call build instead,
// which gathers its inputs from directories named in the environment. Spool gives each build_from
// test a fresh directory, and the map is written as a side effect of the build, so a test that
// builds several times reads the result of the latest write. The clock is fixed at the epoch so
// that scanned_at is a constant string.
const auto kNow = std::chrono::system_clock::time_point{};

// A temporary spool directory with the environment pinned. PRIORITY_DIR is unset so that the map
// lands under the spool, and TZ is UTC because scanned_at is compared as text.
struct Spool {
  qy::testing::TempDir dir;
  qy::testing::ScopedEnv env;
  Spool() {
    env.unset("PRIORITY_DIR");
    env.set("TZ", "UTC");
  }
  std::string spool() const { return dir.path().string(); }
  // Holds while PRIORITY_DIR is unset; a test that sets it has to look in the directory it named.
  fs::path map_file() const { return dir.path() / ".priority" / "xref-posts.json"; }
};

// Joins the slugs in row order, so one string comparison checks which rows were kept, how many,
// and their order.
std::string slugs(const Graph& g) {
  std::string out;
  for (const auto& r : g.tasks) out += (out.empty() ? "" : " ") + r.slug;
  return out;
}

TEST(XrefBuild, OrderByRankThenOpenedThenSlugDescending) {
  Spool s;
  Inputs in;
  // f ranks 0 despite its lower case, then d, e and a share rank 2, and h reads as 8. "high",
  // "P10" and "P256" share the last rank, so g, b and c fall back to newest opened first. e and a
  // tie on the date too, so the slug decides, descending.
  in.tasks = {task("a", "P2", "2025-01-01"), task("b", "high", "2025-03-01"), task("c", "P10", "2025-01-01"),
              task("d", "P2", "2025-02-01"), task("e", "P2", "2025-01-01"), task("f", "p0", ""),
              task("g", "P256", "2026-01-01"), task("h", "priority 8", "")};
  const Graph g = build_from(in, s.spool(), "", "", 100, kNow);
  EXPECT_EQ(slugs(g), "f d e a h g b c");
  EXPECT_EQ(g.scanned_at, "1970-01-01 00:00:00");
}

TEST(XrefBuild, QueryAndProjectFilters) {
  Spool s;
  Inputs in;
  auto a = task("alpha");
  a.title = "Needs a fix soon";
  auto b = task("beta");
  b.status = "blocked";
  // A real file, since the project filter reads the document's text; the other two tasks point at
  // paths that do not exist.
  b.file = (s.dir.path() / "beta.md").string();
  put(b.file, "This one is about the Deploy pipeline.\n");
  auto c = task("gamma");
  c.repos = {"Infra/Tools"};
  in.tasks = {a, b, c};

  struct Case {
    std::string q, project, kept, project_out;
  };
  // Both filters ignore case. The query finds alpha by title and beta by file name, while the
  // project finds beta by document text or status and gamma by repository. When both are given a
  // row must pass both, so alpha with "deploy" keeps nothing.
  const std::vector<Case> cases = {
      {"FIX", "", "alpha", ""},
      {"  ", "", "gamma beta alpha", ""},
      {"deploy", "", "", ""},  // the query never reads the document
      {"beta.md", "", "beta", ""},
      {"", " DEPLOY ", "beta", "deploy"},
      {"", "infra/", "gamma", "infra/"},
      {"", "BLOCK", "beta", "block"},
      {"alpha", "deploy", "", "deploy"},
  };
  for (const auto& c : cases) {
    const Graph g = build_from(in, s.spool(), c.q, c.project, 100, kNow);
    EXPECT_EQ(slugs(g), c.kept) << c.q << "|" << c.project;
    // The query comes back exactly as given, blanks included, whereas the project comes back
    // trimmed and in lower case.
    EXPECT_EQ(g.q, c.q);
    EXPECT_EQ(g.project, c.project_out);
    EXPECT_EQ(g.counts.tasks, g.tasks.size());
  }
}

TEST(XrefBuild, LimitCutsRowsNotCounts) {
  Spool s;
  Inputs in;
  for (int i = 0; i < 5; ++i) {
    auto t = task("t" + std::to_string(i));
    // Pull request numbers run from 1 to 5, all different, while the repositories alternate
    // between r0 and r1, so the counts below tell distinct values from rows.
    t.prs = {{static_cast<std::uint32_t>(i + 1), "b", ""}};
    t.repos = {"acme/r" + std::to_string(i % 2)};
    in.tasks.push_back(t);
  }
  // p1 sits under two tasks and counts once, so three pairings give two posts. The second entry
  // for t1 is dropped: its post reaches neither the counts nor the map.
  in.attachments = {{"t1", "", "", "", {{"p1", "", std::nullopt, "x"}, {"p2", "", std::nullopt, "x"}}},
                    {"t2", "", "", "", {{"p1", "", std::nullopt, "x"}}},
                    {"t1", "", "", "", {{"ignored", "", std::nullopt, "x"}}}};
  const Graph g = build_from(in, s.spool(), "", "", 2, kNow);
  EXPECT_EQ(g.tasks.size(), 2u);
  EXPECT_EQ(g.counts.tasks, 5u);
  // matched is the number of rows returned after the cut; the other counts cover all five tasks,
  // including t1 and t2, which the limit of 2 leaves out.
  EXPECT_EQ(g.counts.matched, 2u);
  EXPECT_EQ(g.counts.posts, 2u);
  EXPECT_EQ(g.counts.repos, 2u);
  EXPECT_EQ(g.counts.prs, 5u);
  EXPECT_EQ(g.counts.with_posts, 2u);
  EXPECT_EQ(g.counts.with_prs, 5u);
  // Zero is a real limit that returns no rows, not a request for all of them. This build also
  // writes the map read below, which shows that the map covers rows the limit removed.
  const Graph none = build_from(in, s.spool(), "", "", 0, kNow);
  EXPECT_TRUE(none.tasks.empty());
  EXPECT_EQ(none.counts.tasks, 5u);
  EXPECT_EQ(none.counts.matched, 0u);
  // t4 t3 t2 t1 t0 by slug descending: p1 goes to t2, the first row listing it.
  EXPECT_EQ(qy::fs::read_file(s.map_file()).value_or(""), R"({"p1":"t2","p2":"t1"})");
}

TEST(XrefBuild, PostMapWrittenOnlyByUnfilteredBuilds) {
  Spool s;
  Inputs in;
  in.tasks = {task("t")};
  in.attachments = {{"t", "", "", "", {{"p", "", std::nullopt, "x"}}}};
  (void)build_from(in, s.spool(), "t", "", 10, kNow);
  // The query "t" does match the task, so the map is missing because a filter was set, not because
  // the build came out empty. The project case below works the same way.
  EXPECT_FALSE(fs::exists(s.map_file()));
  (void)build_from(in, s.spool(), "", "t", 10, kNow);
  EXPECT_FALSE(fs::exists(s.map_file()));
  (void)build_from(in, s.spool(), " \t", "  ", 10, kNow);
  // Filters made of blanks count as no filter, so this build writes the map.
  EXPECT_EQ(qy::fs::read_file(s.map_file()).value_or(""), R"({"p":"t"})");
  // With nothing attached, an unfiltered build must still replace the map; otherwise the queue
  // would go on reading the old p to t entry.
  in.attachments.clear();
  (void)build_from(in, s.spool(), "", "", 10, kNow);
  EXPECT_EQ(qy::fs::read_file(s.map_file()).value_or(""), "{}");
  // PRIORITY_DIR names the directory, made with its parents.
  s.env.set("PRIORITY_DIR", (s.dir.path() / "a" / "b").string());
  const Graph g = build_from(in, s.spool(), "", "", 10, kNow);
  EXPECT_TRUE(fs::exists(s.dir.path() / "a" / "b" / "xref-posts.json"));
  // The plan path follows PRIORITY_DIR as well, but the build only reports it: the single file
  // counted below is the map.
  EXPECT_EQ(g.plan_path, (s.dir.path() / "a" / "b" / "xref-plan.md").string());
  // No temporary is left beside it.
  std::size_t entries = 0;
  for (const auto& e : fs::directory_iterator(s.dir.path() / "a" / "b")) entries += e.is_regular_file();
  EXPECT_EQ(entries, 1u);
}

TEST(XrefBuild, OrphansFromUnattachedPostsOnly) {
  Spool s;
  Inputs in;
  auto t = task("t");
  t.repos = {"acme/claimed"};
  // The number has no repository of its own; joined with the task's one repository it gives
  // acme/claimed#1, which is what p0 cites.
  t.pr_numbers_only = {1};
  in.tasks = {t};
  // p0 cites t's pull request and attaches; its other references never orphan,
  // even when a query hides t's row.
  in.items.push_back(item("p0", {gh("acme/claimed", "pull", "1"), gh("solo/x", "pull", "9")}));
  // Pushed from q5 down to q1, so the expected q1 q2 q3 shows that posts are sorted and that at
  // most three are listed for an orphan.
  for (int i = 5; i >= 1; --i)
    in.items.push_back(item("q" + std::to_string(i), {gh("many/r", "pull", "3")}));
  // The pull has no number and the tree names a branch, so neither gets a line of its own kind;
  // r1's three z/z references end as one commit line and one repo line.
  in.items.push_back(item("r1", {gh("z/z", "commit", "abc1234"), gh("z/z", "pull"), gh("z/z", "tree", "main")},
                          {{"bafyx", "dir"}}));
  in.items.push_back(item("r2", {gh("a/a", "blob", "x")}));
  const Graph g = build_from(in, s.spool(), "nothing-matches", "", 10, kNow);
  // One line per orphan keeps kind, id, posts and order in a single comparison. a/a comes before
  // z/z although r1 was pushed first.
  std::string got;
  for (const auto& o : g.orphans) {
    got += o.kind + " " + o.id + " <-";
    for (const auto& p : o.posts) got += " " + p;
    got += "\n";
  }
  EXPECT_EQ(got,
            "pull many/r#3 <- q1 q2 q3\n"
            "commit z/z@abc1234 <- r1\n"
            "repo a/a <- r2\n"
            "repo z/z <- r1\n"
            "cid bafyx <- r1\n");
  EXPECT_EQ(g.counts.orphans, 5u);

  Inputs many;
  // 41 posts with a different cid each, one more than the list holds: it stops at 40 while the
  // count still says 41.
  for (int i = 0; i < 41; ++i) many.items.push_back(item("p" + std::to_string(i), {}, {{"cid" + std::to_string(i), "dir"}}));
  const Graph m = build_from(many, s.spool(), "", "", 10, kNow);
  EXPECT_EQ(m.orphans.size(), 40u);
  EXPECT_EQ(m.counts.orphans, 41u);
}

TEST(XrefBuild, EmptyInputsGiveAnEmptyGraph) {
  Spool s;
  const Graph g = build_from(Inputs{}, s.spool(), "", "", 120, kNow);
  // The whole document is compared, so a new member or a changed key order fails here. Empty lists
  // stay as [] and are not left out.
  const std::string expected =
      R"({"counts":{"branches":0,"chats":0,"cids":0,"commits":0,"matched":0,"orphans":0,"posts":0,"prs":0,"repos":0,"tasks":0,"with_posts":0,"with_prs":0},"orphans":[],"plan_path":")" +
      s.spool() + R"(/.priority/xref-plan.md","project":"","q":"","scanned_at":"1970-01-01 00:00:00","spool":")" +
      s.spool() + R"(","tasks":[]})";
  EXPECT_EQ(graph_value(g).dump(), expected);
}

TEST(XrefBuild, RowJsonMembersSortedWithNullCid) {
  Spool s;
  Inputs in;
  in.tasks = {task("t", "P1", "2025-01-01")};
  // The post has no cid, which must appear as null rather than be omitted.
  in.attachments = {{"t", "", "", "", {{"p", "Title", std::nullopt, "slug"}}}};
  const Graph g = build_from(in, s.spool(), "", "", 10, kNow);
  // Stops the test before tasks[0] is read from an empty vector.
  ASSERT_EQ(g.tasks.size(), 1u);
  EXPECT_EQ(row_value(g.tasks[0]).dump(),
            R"({"branches":[],"chats":[],"cids":[],"commits":[],"file":"/nonexistent/t/TASK.md","next":"1 post(s) filed, nothing pending","opened":"2025-01-01","post_count":1,"posts":[{"cid":null,"id":"p","reason":"slug","title":"Title"}],"priority":"P1","prs":[],"repos":[],"slug":"t","status":"","title":"Task t"})");
}

}  // namespace
}  // namespace quillory::xref

namespace quillory::xref {
namespace {

// The real inputs: a task root, the catalogue and the queue's scan file;
// the map the build writes is what the queue then reads back.
TEST(XrefBuild, SpoolInputsEndToEnd) {
  qy::testing::TempDir dir;
  qy::testing::ScopedEnv env;
  const auto root = dir.path();
  // Every directory the test names is under the temporary root, which keeps the outcome
  // independent of the user's own tasks and captures.
  env.set("HOME", (root / "home").string());
  env.set("JOLV_TASKS_DIR", (root / "tasks").string());
  env.set("JOLV_CAPTURE_DIR", (root / "captures").string());
  env.set("UUCP_SPOOL", (root / "spool").string());
  env.unset("PRIORITY_DIR");
  fs::create_directories(root / "captures");
  put(root / "tasks" / "ship-it" / "TASK.md",
      "# Task: Ship it\n\npriority: P1\nstatus: open\n\nWatch https://github.com/acme/tool/pull/5 land.\n");
  const std::string spool = (root / "spool").string();
  put(root / "spool" / "index.jsonl",
      "{\"id\":\"p1\",\"title\":\"Review notes\",\"filename\":\"p1.txt\",\"cid\":\"bafyp1\"}\n");
  priority::Item it = item("p1", {gh("acme/tool", "pull", "5")});
  it.title = "Review notes";
  it.filename = "p1.txt";
  it.state = "pending";
  // Written with the queue's own write_item, so the line has the form the queue expects to parse.
  put(root / "spool" / ".priority" / "scan.jsonl", priority::write_item(it) + "\n");

  const Graph g = build(spool, "", "", 120);
  ASSERT_EQ(g.tasks.size(), 1u);
  const Row& r = g.tasks[0];
  EXPECT_EQ(r.slug, "ship-it");
  EXPECT_EQ(r.priority, "P1");
  ASSERT_EQ(r.posts.size(), 1u);
  EXPECT_EQ(r.posts[0].id, "p1");
  EXPECT_EQ(r.posts[0].title, "Review notes");
  // The test gives the cid in the index line and not in the scan item, so this value shows that
  // the two records were joined by id.
  EXPECT_EQ(r.posts[0].cid, std::optional<std::string>("bafyp1"));
  EXPECT_EQ(r.posts[0].reason, "cites acme/tool#5, the doc's own pull request");
  ASSERT_EQ(r.prs.size(), 1u);
  // The document and the post cite the same pull request, which gives one entry naming both
  // sources.
  EXPECT_EQ(r.prs[0].source, "doc, post");
  EXPECT_EQ(r.next, "review acme/tool#5 from outside — no local worktree names it, so branch state is unknown");
  EXPECT_EQ(qy::fs::read_file(root / "spool" / ".priority" / "xref-posts.json").value_or(""), R"({"p1":"ship-it"})");
  // Must run after build: the scan item was written without a task, and the queue takes it from
  // the map.
  auto back = priority::item(spool, "p1");
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->task, "ship-it");
}

}  // namespace
}  // namespace quillory::xref

namespace quillory::xref {
namespace {

// A session that names no directory keeps its place in the bundle's paths
// and is claimed by no task: each task sees only the session in its own
// directory.
TEST(XrefBuild, SessionsWithoutDirectoryAreNeverClaimed) {
  qy::testing::TempDir dir;
  qy::testing::ScopedEnv env;
  const auto root = dir.path();
  env.set("HOME", (root / "home").string());
  env.set("JOLV_TASKS_DIR", (root / "tasks").string());
  env.set("JOLV_CAPTURE_DIR", (root / "captures").string());
  env.set("UUCP_SPOOL", (root / "spool").string());
  env.unset("PRIORITY_DIR");
  fs::create_directories(root / "w" / "mine");
  fs::create_directories(root / "w" / "else");
  fs::create_directories(root / "spool");
  put(root / "tasks" / "mine" / "TASK.md", "# Task: Mine\n\nWork in `" + (root / "w" / "mine").string() + "`.\n");
  put(root / "tasks" / "else" / "TASK.md", "# Task: Else\n\nWork in `" + (root / "w" / "else").string() + "`.\n");
  // The first session has no path. Were it skipped when paths are collected, w/mine would line up
  // with s:1 and the mine task would show feat-x instead of main.
  put(root / "captures" / "capture-2025" / "context" / "sessions.json",
      R"({"captured_at":"2025-01-01 10:00","sessions":[{"target":"s:1","branch":"feat-x","agent":"a"},)"
      R"({"target":"s:2","path":")" + (root / "w" / "mine").string() + R"(","branch":"main","agent":"b"}]})");

  const Graph g = build((root / "spool").string(), "", "", 120);
  ASSERT_EQ(g.tasks.size(), 2u);
  std::map<std::string, std::string> chats;
  // Each chat adds a piece ending in a semicolon, so a second, wrongly claimed session would show
  // up in the string.
  for (const auto& r : g.tasks)
    for (const auto& c : r.chats) chats[r.slug] += c.bundle + "/" + c.branch + "/" + c.agent + "/" + c.via + ";";
  EXPECT_EQ(chats["mine"], "capture-2025/main/b/capture bundle;");
  EXPECT_EQ(chats["else"], "");
}

}  // namespace
}  // namespace quillory::xref
