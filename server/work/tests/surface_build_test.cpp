// The surface build on a fixture of two task roots, a capture directory and
// priority items: the View JSON byte for byte, then filter and limit.
#include <time.h>

#include <gtest/gtest.h>

#include "server/work/surface_build.hpp"
#include "server/work/tests/fixture.hpp"
#include "tests/support/support.hpp"

namespace quillory::surface {
namespace {

using testing::checkout;
using testing::mkdir;
using testing::put;
namespace fs = std::filesystem;

// Builds a view of tasks from files in a temporary directory and checks it as JSON text. SetUp
// writes task roots, checkouts and capture bundles and fills the inputs; build_from then joins the
// tasks to their paths, pull requests, logs and approvals. Since the directory's name is not known
// beforehand, the texts use T/ for it and replace_all puts the real path in. The last tests check
// task_json, priority_rank and limit_param without files.
std::string replace_all(std::string s, const std::string& from, const std::string& to) {
  // p moves past the inserted text, so a path that itself contains T/ is not replaced again. from
  // must not be empty, as find would then match at p without end.
  for (std::size_t p = 0; (p = s.find(from, p)) != std::string::npos; p += to.size()) s.replace(p, from.size(), to);
  return s;
}

class SurfaceBuild : public ::testing::Test {
 protected:
  void SetUp() override {
    T = tmp.path().string();
    // tzset must follow the change of TZ, or the C library may go on with the zone it read before
    // and scanned_at could be off by some hours.
    env.set("TZ", "UTC");
    ::tzset();
    env.set("JOLV_TASKS_DIR", T + "/tasks1:" + T + "/tasks2");
    env.set("JOLV_CAPTURE_DIR", T + "/caps");
    put(tmp.path() / "tasks1/alpha/TASK.md",
        "# Task: Alpha work\n- **Priority:** P1\n- **Status:** OPEN\nOpened: 2024-03-01\nWorks in `" + T +
            "/wt/alpha` and `" + T + "/src/lib`.\nRepo: github.com/acme/tool\nFixes PR #41, #42\n");
    put(tmp.path() / "tasks1/beta.md", "# Task: Beta\nname: beta\nPriority: 2\nStatus: done\n`" + T + "/src/beta`\n");
    // The slug alpha exists in the first root already, and the view keeps that one, so four task
    // files give three tasks.
    put(tmp.path() / "tasks2/alpha/TASK.md", "# Task: Duplicate alpha\n");
    put(tmp.path() / "tasks2/gamma/TASK.md", "# Task: gamma <b>\nstatus: pending\n");
    checkout(tmp.path() / "wt/alpha", "alpha-branch");
    checkout(tmp.path() / "src/beta", "beta-main");
    mkdir(tmp.path() / "src/lib");
    // The first session belongs to alpha by its branch, the second by a path below src/lib. The
    // third fits no task and ends up unclaimed. The first session's path is listed as unclaimed
    // too, since no task names it.
    put(tmp.path() / "caps/capture-20240301/context/sessions.json",
        replace_all(R"({"captured_at":"2024-03-01 09:00","sessions":[)"
                    R"({"target":"s:1","path":"T/elsewhere","branch":"alpha-branch","agent":"claude"},)"
                    R"({"target":"s:2","path":"T/src/lib/sub","branch":"other"},)"
                    R"({"target":"s:3","path":"T/loose","branch":"stray"}]})",
                    "T/", T + "/"));
    put(tmp.path() / "caps/capture-20240301/context/gh.prs.txt", "#41 alpha-branch Alpha fix\n#50 other Other\n");
    put(tmp.path() / "caps/capture-20240101/context/sessions.json",
        R"({"sessions":[{"target":"s:9","path":")" + T + R"(/loose","branch":"stray"}]})");
    put(tmp.path() / "caps/capture-20240101/context/gh.prs.txt", "#42 x Forty two\n");
    // Both recordings go into one log entry for beta, sorted by byte: 2 comes before the
    // underscore, so beta-2 gives the entry its bundle name.
    put(tmp.path() / "caps/capture-task-beta-_1.cast", "{}\n");
    put(tmp.path() / "caps/capture-task-beta-2.cast", "{}\n");
    in.tasks_dirs = {tmp.path() / "tasks1", tmp.path() / "tasks2"};
    in.capture_dir = tmp.path() / "caps";
    // p2 and p3 spell the repository in other ways, as a URL and with git@, and still match
    // acme/tool; p2 names it twice and gives one approval. p4 links another repository and gives
    // none.
    in.items = {{"p1", "failed", {"acme/tool"}},
                {"p2", "approved", {"https://github.com/acme/tool.git", "acme/tool"}},
                {"p3", "pending", {"x/y", "git@github.com:acme/tool"}},
                {"p4", "approved", {"other/repo"}}};
  }
  qy::testing::TempDir tmp;
  qy::testing::ScopedEnv env;
  std::string T;
  Inputs in;
  // 2024-01-01 00:00:00 UTC, which makes scanned_at predictable.
  const std::chrono::system_clock::time_point now = std::chrono::system_clock::from_time_t(1704067200);
};

TEST_F(SurfaceBuild, JoinFixtureViewJson) {
  // Both cited pull requests are found, 41 in the newer capture and 42 in the older, so
  // pr_numbers_only stays empty; #50 is not cited and is left out.
  const std::string want = replace_all(
      R"({"scanned_at":"2024-01-01 00:00:00","tasks_dir":"T/tasks1, T/tasks2","capture_dir":"T/caps","q":"","limit":80,)"
      R"("counts":{"tasks":3,"matched":3,"with_git":2,"with_logs":2,"with_prs":1,"pending_approvals":2,"unclaimed":2},)"
      R"("tasks":[)"
      R"({"slug":"alpha","title":"Alpha work","priority":"P1","status":"OPEN","opened":"2024-03-01",)"
      R"("file":"T/tasks1/alpha/TASK.md","paths":["T/wt/alpha","T/src/lib"],"repos":["acme/tool"],)"
      R"("git":[{"path":"T/wt/alpha","exists":true,"branch":"alpha-branch","worktree_of":""},)"
      R"({"path":"T/src/lib","exists":true,"branch":"","worktree_of":""}],)"
      R"("prs":[{"number":42,"branch":"x","title":"Forty two"},{"number":41,"branch":"alpha-branch","title":"Alpha fix"}],)"
      R"("pr_numbers_only":[],)"
      R"("logs":[{"bundle":"capture-20240301","dir":"T/caps/capture-20240301","captured_at":"2024-03-01 09:00",)"
      R"("sessions":[{"target":"s:1","branch":"alpha-branch","agent":"claude"},{"target":"s:2","branch":"other","agent":""}],)"
      R"("casts":[]}],)"
      R"("approvals":[{"id":"p2","state":"approved","repo":"acme/tool","guess":false},)"
      R"({"id":"p3","state":"pending","repo":"acme/tool","guess":false},)"
      R"({"id":"p1","state":"failed","repo":"acme/tool","guess":false}]},)"
      R"({"slug":"beta","title":"Beta","priority":"2","status":"done","opened":"","file":"T/tasks1/beta.md",)"
      R"("paths":["T/src/beta"],"repos":[],"git":[{"path":"T/src/beta","exists":true,"branch":"beta-main","worktree_of":""}],)"
      R"("prs":[],"pr_numbers_only":[],)"
      R"("logs":[{"bundle":"capture-task-beta-2.cast","dir":"T/caps","captured_at":"","sessions":[],)"
      R"("casts":["T/caps/capture-task-beta-2.cast","T/caps/capture-task-beta-_1.cast"]}],"approvals":[]},)"
      R"({"slug":"gamma","title":"gamma <b>","priority":"","status":"pending","opened":"","file":"T/tasks2/gamma/TASK.md",)"
      R"("paths":[],"repos":[],"git":[],"prs":[],"pr_numbers_only":[],"logs":[],"approvals":[]}],)"
      R"("unclaimed":[{"path":"T/loose","branch":"stray","bundles":["capture-20240301","capture-20240101"]},)"
      R"({"path":"T/elsewhere","branch":"alpha-branch","bundles":["capture-20240301"]}]})",
      "T/", T + "/");
  EXPECT_EQ(view_json(build_from(in, "", 80, now)), want);
}

TEST_F(SurfaceBuild, FilterAndLimit) {
  // The filter ignores case and the spaces around it and matches a branch, yet q returns the text
  // as it was given.
  View v = build_from(in, " ALPHA-BR ", 80, now);
  EXPECT_EQ(v.q, " ALPHA-BR ");
  ASSERT_EQ(v.tasks.size(), 1u);
  EXPECT_EQ(v.tasks[0].slug, "alpha");
  // The unclaimed list does not depend on the filter.
  EXPECT_EQ(v.counts.unclaimed, 2u);
  // The limit cuts matched to 1, while tasks and with_git still count what was there before the
  // cut.
  View cut = build_from(in, "", 1, now);
  EXPECT_EQ(cut.counts.tasks, 3u);
  EXPECT_EQ(cut.counts.matched, 1u);
  ASSERT_EQ(cut.tasks.size(), 1u);
  EXPECT_EQ(cut.counts.with_git, 2u);
  EXPECT_TRUE(build_from(in, "no such thing", 80, now).tasks.empty());
}

TEST_F(SurfaceBuild, InstalledItemsGiveApprovals) {
  EXPECT_TRUE(build(tmp.path() / "spool", "alpha", 80).tasks.at(0).approvals.empty());
  fs::path seen;
  install_priority_items([&](const fs::path& spool) {
    seen = spool;
    return std::vector<ItemRepos>{{"p9", "running", {"acme/tool"}}};
  });
  View v = build(tmp.path() / "spool", "alpha", 80);
  // The function is removed before the assertions, because an ASSERT that fails leaves the test at
  // once. It holds a reference to the local seen, and a later build would call it after seen is
  // gone.
  install_priority_items(nullptr);
  EXPECT_EQ(seen, tmp.path() / "spool");
  ASSERT_EQ(v.tasks.at(0).approvals.size(), 1u);
  EXPECT_EQ(v.tasks[0].approvals[0].id, "p9");
}

TEST(SurfaceBuildRules, TaskJsonKeepsEveryMember) {
  Task t;
  t.slug = "s";
  // The largest 32-bit unsigned value must come out as 4294967295 and not as -1.
  t.pr_numbers_only = {4294967295u};
  t.prs = {{4294967295u, "b", ""}};
  EXPECT_EQ(task_json(t),
            R"({"slug":"s","title":"","priority":"","status":"","opened":"","file":"","paths":[],"repos":[],"git":[],)"
            R"("prs":[{"number":4294967295,"branch":"b","title":""}],"pr_numbers_only":[4294967295],"logs":[],"approvals":[]})");
}

TEST(SurfaceBuildRules, PriorityRankAndLimit) {
  // The first run of digits decides: P0 x2 gives 0. Text without digits and numbers that are too
  // large, such as 300, rank 9.
  struct Rank {
    std::string text;
    int want;
  } ranks[] = {{"P1", 1}, {"1", 1}, {"priority 1", 1}, {"priority 10", 10}, {"none", 9}, {"300", 9}, {"", 9},
               {"P0 x2", 0}, {"99999999999999999999999", 9}};
  for (const auto& r : ranks) EXPECT_EQ(priority_rank(r.text), r.want) << r.text;
  // 1 to 500 are kept; a missing limit, 0 and 501 become 80.
  struct Limit {
    std::optional<std::uint64_t> asked;
    std::uint64_t want;
  } limits[] = {{std::nullopt, 80}, {0, 80}, {501, 80}, {7, 7}, {500, 500}, {1, 1}};
  for (const auto& l : limits) EXPECT_EQ(limit_param(l.asked), l.want) << l.asked.value_or(99999);
}

}  // namespace
}  // namespace quillory::surface
