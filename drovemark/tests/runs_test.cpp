#include "drovemark/runs.hpp"

#include <gtest/gtest.h>

#include "drovemark/names.hpp"
#include "drovemark/tests/support/trees.hpp"
#include "lib/text/guards.hpp"

namespace drovemark {
namespace {

using qy::testing::TempDir;
namespace fs = std::filesystem;

App app_in(const TempDir& dir) {
  App app;
  app.tasks_dir = dir.path() / "tasks";
  app.runs_dir = dir.path() / "runs";
  app.tmux_logs = dir.path() / "logs";
  return app;
}

TEST(Runs, NewestFirstAndOnlyDirectories) {
  TempDir dir;
  App app = app_in(dir);
  testing::run_dir(app.runs_dir, "t", "20260102_000000_00000001");
  testing::run_dir(app.runs_dir, "t", "20260101_235959_ffffffff");
  qy::testing::put(app.runs_dir / "t" / "events.jsonl", "{}\n");
  testing::run_dir(dir.path() / "other", "x", "20260103_000000_00000002");
  fs::create_directory_symlink(dir.path() / "other" / "x" / "20260103_000000_00000002",
                               app.runs_dir / "t" / "20260103_000000_00000002");
  EXPECT_EQ(run_ids_newest_first(app.runs_dir / "t"),
            (std::vector<std::string>{"20260103_000000_00000002", "20260102_000000_00000001",
                                      "20260101_235959_ffffffff"}));
  EXPECT_EQ(run_ids_newest_first(app.runs_dir / "missing"), std::vector<std::string>{});
}

TEST(Runs, LastLine) {
  TempDir dir;
  struct Case {
    std::string body;
    std::optional<std::string> line;
  };
  std::string long_line(10000, 'y');
  const Case cases[] = {
      {"a\nb\n", "b"}, {"a\nb", "b"}, {"a\n\n", ""}, {"", ""}, {"\n", ""},
      {"x\r\n", "x"},  {"a\n" + long_line + "\n", long_line}, {long_line, long_line},
  };
  for (const auto& c : cases) {
    qy::testing::put(dir.path() / "f", c.body);
    EXPECT_EQ(last_line(dir.path() / "f"), c.line) << c.body.substr(0, 20);
  }
  EXPECT_EQ(last_line(dir.path() / "f", 100), std::nullopt);
  EXPECT_EQ(last_line(dir.path() / "none"), std::nullopt);
}

TEST(Runs, FullRecordsAndSummaries) {
  TempDir dir;
  App app = app_in(dir);
  std::vector<std::string> lines;
  for (int i = 1; i <= 60; ++i) lines.push_back("{\"event\": \"e" + std::to_string(i) + "\"}");
  lines.insert(lines.begin() + 30, "not json");
  const std::string newest = testing::run_id(2, 1), older = testing::run_id(1, 1);
  auto run = testing::run_dir(app.runs_dir, "v1.2", newest, lines);
  qy::testing::put(run / "strace.out", "");
  auto old_run = testing::run_dir(app.runs_dir, "v1.2", older, {"{\"no_event\": 1}"});
  qy::testing::put(old_run / "capture-task-x-1.cast", "");
  qy::testing::put(old_run / "capture-a.cast", "");
  qy::testing::put(old_run / "session.cast", "");
  fs::create_directories(app.tmux_logs);
  qy::testing::put(app.tmux_logs / ("capture-task-v1.2-" + newest + ".cast"), "{}\n");

  Json full = runs_for(app, "v1.2", true);
  ASSERT_EQ(full.size(), 2u);
  const Json& r = full[0];
  EXPECT_EQ(r["run_id"], newest);
  ASSERT_EQ(r["events"].size(), 50u);
  EXPECT_EQ(r["events"][0]["event"], "e11");
  EXPECT_EQ(r["events"][49]["event"], "e60");
  EXPECT_EQ(r["capturecast"], (app.tmux_logs / ("capture-task-v1.2-" + newest + ".cast")).string());
  EXPECT_EQ(r["capture_status"], "e60");
  EXPECT_EQ(r["tmux_session"], "task-v1_2-" + newest);
  EXPECT_EQ(r["strace"], (run / "strace.out").string());
  EXPECT_EQ(r["mitm"], nullptr);
  EXPECT_EQ(full[1]["capturecast"], (old_run / "capture-a.cast").string());
  EXPECT_EQ(full[1]["capture_status"], "");

  Json brief = runs_for(app, "v1.2", false);
  EXPECT_EQ(brief[1], (Json{{"run_id", older},
                            {"capture_status", ""},
                            {"capturecast", (app.tmux_logs / ("capture-task-v1.2-" + older + ".cast")).string()},
                            {"tmux_session", "task-v1_2-" + older}}));
  EXPECT_EQ(runs_for(app, "missing", true), Json::array());
  EXPECT_EQ(runs_for(app, "..", true), Json::array());
}

TEST(Runs, TaskDetail) {
  TempDir dir;
  App app = app_in(dir);
  testing::task_folder(app.tasks_dir, "t",
                       {{"SYSTEM.md", "sys"},
                        {"meta.json", "{\"status\": \"claimed\"}"},
                        {"summary.json", "{\"status\": \"done\"}"},
                        {"logs/x.log", ""}});
  for (int day = 1; day <= 4; ++day)
    testing::run_dir(app.runs_dir, "t", testing::run_id(day, 0), {"{\"event\": \"capture_stopped\"}"});
  Json d = task_detail(app, "t");
  EXPECT_EQ(d["system"], "sys");
  EXPECT_EQ(d["task"], "");
  EXPECT_EQ(d["status"], "claimed");
  EXPECT_EQ(d["owner"], "");
  EXPECT_EQ(d["summary"], (Json{{"status", "done"}}));
  EXPECT_EQ(d["logs"], Json::array({"x.log"}));
  ASSERT_EQ(d["runs"].size(), 3u);
  EXPECT_EQ(d["runs"][0]["run_id"], testing::run_id(4, 0));
  EXPECT_EQ(d["tmux_session"], "task-t-" + testing::run_id(4, 0));
  EXPECT_EQ(d["capture_status"], "capture_stopped");
  EXPECT_EQ(d["capturecast"], nullptr);
  EXPECT_FALSE(d.contains("path"));
  EXPECT_FALSE(d.contains("system.md"));
}

TEST(Names, SessionNameAndEntryRule) {
  EXPECT_EQ(session_name("v1.2", "20260101_000000_0000000a"), "task-v1_2-20260101_000000_0000000a");
  EXPECT_EQ(session_name("a:b", "r.1"), "task-a_b-r_1");
  // Task names and run ids pass lib's file-name rule: hidden names too are refused.
  EXPECT_TRUE(qy::text::is_file_name("a b"));
  for (std::string bad : {std::string(), std::string("."), std::string(".."), std::string("..."), std::string("a/b"),
                          std::string("a\0b", 3)})
    EXPECT_FALSE(qy::text::is_file_name(bad)) << bad;
}

}  // namespace
}  // namespace drovemark
