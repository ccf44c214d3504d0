/*
 * Checks what is read back about tasks: the sorted list of task folders, the record of a single
 * task, and a snapshot that adds counters fetched from two monitoring services over HTTP. Each
 * test builds its own temporary tree, points an App or a root path at it and compares the
 * resulting JSON. The list and the record share one reader, read_task_meta, whose third argument
 * selects the shorter form used for list rows. The snapshot test swaps the monitor addresses for
 * scripted local peers, first answering and then silent.
 */
#include "drovemark/tasks.hpp"

#include <gtest/gtest.h>

#include "drovemark/tests/support/trees.hpp"
#include "lib/text/unicode.hpp"
#include "tests/support/dead_service.hpp"
#include "tests/support/scripted_peer.hpp"

namespace drovemark {
namespace {

using namespace std::chrono_literals;
using qy::testing::TempDir;
namespace fs = std::filesystem;

App app_in(const TempDir& dir) {
  App app;
  // The paths are only set, not created: task_folder and run_dir make what a test needs, and the
  // missing root test relies on the tasks folder being absent.
  app.tasks_dir = dir.path() / "tasks";
  app.runs_dir = dir.path() / "runs";
  app.tmux_logs = dir.path() / "logs";
  app.nagios_url = qy::testing::dead_url();
  app.task_browser_url = qy::testing::dead_url();
  return app;
}

TEST(TaskList, StatusOwnerAndOrder) {
  TempDir dir;
  App app = app_in(dir);
  using testing::task_folder;
  const auto& t = app.tasks_dir;
  // Where both files give a status, summary.json wins over meta.json; the next row shows that an
  // empty summary status counts as none and falls back to meta.json's "done".
  task_folder(t, "a-summary", {{"summary.json", "{\"status\": \"running\"}"}, {"meta.json", "{\"status\": \"done\"}"}});
  task_folder(t, "b-empty-summary", {{"summary.json", "{\"status\": \"\"}"}, {"meta.json", "{\"status\": \"done\"}"}});
  // A status that is not a string is passed over, and a task without a usable status is listed as
  // open.
  task_folder(t, "c-number", {{"meta.json", "{\"status\": 3}"}});
  task_folder(t, "d-claimed-by-empty", {{"meta.json", "{\"claimed_by\": \"\", \"status\": \"claimed\"}"}});
  // An empty owner does not hide claimed_by, so this row is owned by ann.
  task_folder(t, "e-owner-empty", {{"meta.json", "{\"owner\": \"\", \"claimed_by\": \"ann\", \"status\": \"claimed\"}"}});
  task_folder(t, "f-upper", {{"meta.json", "{\"status\": \"Running\"}"}});
  task_folder(t, "G-upper-name", {{"meta.json", "{\"status\": \"failed\"}"}});
  task_folder(t, "g-lower-name", {{"meta.json", "{\"status\": \"failed\"}"}});
  task_folder(t, "h-summary-owner", {{"summary.json", "{\"status\": \"retry\", \"owner\": \"bob\"}"}, {"meta.json", "{\"owner\": \"x\"}"}});
  // A summary that parses but is not an object is ignored, so meta.json decides the status.
  task_folder(t, "i-summary-array", {{"summary.json", "[1]"}, {"meta.json", "{\"status\": \"continue\"}"}});
  // Names starting with a dot or an underscore are left out, and so is the plain file below.
  task_folder(t, ".git");
  task_folder(t, "_archive");
  qy::testing::put(t / "plain-file", "x");
  task_folder(dir.path() / "elsewhere", "linked", {{"meta.json", "{\"status\": \"open\"}"}});
  fs::create_directory_symlink(dir.path() / "elsewhere" / "linked", t / "linked");

  auto list = tasks_list(app);
  ASSERT_TRUE(list) << list.error();
  struct Row {
    std::string name, status, owner;
  };
  // Rows sort by status first: running, claimed, retry, continue, open, done, failed, then unknown
  // ones. "Running" is kept as written and matches no known status, so it comes last. Ties go by
  // name in byte order, which puts G (0x47) before g (0x67); ignoring case would put g-lower-name
  // first.
  const Row want[] = {
      {"a-summary", "running", ""},       {"d-claimed-by-empty", "claimed", ""},
      {"e-owner-empty", "claimed", "ann"}, {"h-summary-owner", "retry", "bob"},
      {"i-summary-array", "continue", ""}, {"c-number", "open", ""},
      {"linked", "open", ""},             {"b-empty-summary", "done", ""},
      {"G-upper-name", "failed", ""},     {"g-lower-name", "failed", ""},
      {"f-upper", "Running", ""},
  };
  ASSERT_EQ(list->size(), std::size(want)) << list->dump();
  for (std::size_t i = 0; i < std::size(want); ++i) {
    EXPECT_EQ((*list)[i]["name"], want[i].name) << i;
    EXPECT_EQ((*list)[i]["status"], want[i].status) << want[i].name;
    EXPECT_EQ((*list)[i]["owner"], want[i].owner) << want[i].name;
    EXPECT_EQ((*list)[i]["exists"], true);
  }
  // Row 6 is the linked folder: its path is that of the link in the tasks folder, not of the
  // directory it points to.
  EXPECT_EQ((*list)[6]["path"], (t / "linked").string());
}

TEST(TaskList, RunsOfARow) {
  TempDir dir;
  App app = app_in(dir);
  testing::task_folder(app.tasks_dir, "t");
  for (int day = 1; day <= 5; ++day)
    testing::run_dir(app.runs_dir, "t", testing::run_id(day, day), {"{\"event\": \"e" + std::to_string(day) + "\"}"});
  // A log directly under the task's runs folder belongs to no run, so it must not raise the count
  // of five or appear as a run.
  qy::testing::put(app.runs_dir / "t" / "events.jsonl", "{\"event\": \"claimed\"}\n");
  auto list = tasks_list(app);
  ASSERT_TRUE(list);
  const Json& row = (*list)[0];
  EXPECT_EQ(row["run_count"], 5);
  // run_count covers all five runs, but the row carries just the newest three, newest first: days
  // 5, 4 and 3.
  ASSERT_EQ(row["runs"].size(), 3u);
  const std::string newest = testing::run_id(5, 5);
  // The run id is 20260105_000005_00000005. The cast path and the tmux session name are both built
  // from the task name and this id, and the capture status is the event of the run's single log
  // line.
  EXPECT_EQ(row["runs"][0], (Json{{"run_id", newest},
                                  {"capture_status", "e5"},
                                  {"capturecast", (app.tmux_logs / ("capture-task-t-" + newest + ".cast")).string()},
                                  {"tmux_session", "task-t-" + newest}}));
  EXPECT_EQ(row["runs"][2]["run_id"], testing::run_id(3, 3));
  // With nothing to list the keys hold empty arrays rather than being absent.
  EXPECT_EQ(row["docs"], Json::array());
  EXPECT_EQ(row["scripts"], Json::array());
}

TEST(TaskList, DocsOfARowFromTheirSizesAlone) {
  TempDir dir;
  App app = app_in(dir);
  // SYSTEM.md ends in a byte that is not UTF-8 and still gets a row, since the list needs its size
  // and not its text.
  auto folder = testing::task_folder(app.tasks_dir, "t",
                                     {{"SYSTEM.md", std::string(20000, 's') + "\xff"},
                                      {"TASK.md", "\xc3\xa9t\xc3\xa9"},
                                      {"task.md", "lower case is not a document"},
                                      {"boot.sh", ""},
                                      {"logs/a.log", ""}});
  fs::create_directory(folder / "SKILL.md");                                   // not a regular file
  qy::testing::put(dir.path() / "agents-target", "12345");
  fs::create_symlink(dir.path() / "agents-target", folder / "AGENTS.md");     // followed
  fs::create_symlink(dir.path() / "missing", folder / "GEMINI.md");           // dangling: left out
  auto list = tasks_list(app);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  const Json& row = (*list)[0];
  // Sizes are in bytes, so three characters with two accented letters make 5, and the linked
  // AGENTS.md reports the 5 bytes of its target. The order is a fixed one, not alphabetical, or
  // AGENTS.md would lead.
  EXPECT_EQ(row["docs"], (Json::array({Json{{"name", "SYSTEM.md"}, {"size", 20001}},
                                       Json{{"name", "TASK.md"}, {"size", 5}},
                                       Json{{"name", "AGENTS.md"}, {"size", 5}}})));
  EXPECT_EQ(row["scripts"], Json::array({"boot.sh"}));
  // The list's own form of the record: the same docs, no previews and no logs.
  Json listed = read_task_meta(app.tasks_dir, "t", true);
  EXPECT_EQ(listed["docs"], row["docs"]);
  EXPECT_FALSE(listed.contains("task.md"));
  EXPECT_FALSE(listed.contains("logs"));
  // The full record has the preview. Its key is the document's name in lower case, so it holds the
  // text of TASK.md and not that of the file really named task.md.
  EXPECT_EQ(read_task_meta(app.tasks_dir, "t")["task.md"], "\xc3\xa9t\xc3\xa9");
}

TEST(TaskList, ManyFoldersKeepTheirOrderAndRuns) {
  TempDir dir;
  App app = app_in(dir);
  // 70 folders, read on several threads: status by i % 7, runs by i % 4.
  const char* statuses[] = {"failed", "done", "open", "continue", "retry", "claimed", "running"};
  // 7 and 4 share no factor, so statuses and run counts combine in varied ways and a row given
  // another folder's data is likely to show.
  for (int i = 0; i < 70; ++i) {
    char name[8];
    std::snprintf(name, sizeof name, "t%02d", i);
    testing::task_folder(app.tasks_dir, name,
                         {{"meta.json", std::string("{\"status\": \"") + statuses[i % 7] + "\"}"}});
    // At most three runs, which stays within the limit of a row, so run_count and the length of
    // runs can be compared with the same number.
    for (int r = 0; r < i % 4; ++r) testing::run_dir(app.runs_dir, name, testing::run_id(1, r), {"{\"event\": \"e\"}"});
  }
  auto list = tasks_list(app);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 70u);
  // Rank order running … failed; within a rank, names ascending (i = 6, 13, … for running).
  for (std::size_t k = 0; k < 70; ++k) {
    // Each status has ten folders, so k / 10 is the rank and k % 10 the place within it. For k =
    // 25 the rank is 2 and i = 6 - 2 + 7 * 5 = 39; 39 % 7 = 4 is "retry", and 39 % 4 gives three
    // runs.
    const int rank = static_cast<int>(k / 10), i = 6 - rank + 7 * static_cast<int>(k % 10);
    char name[8];
    std::snprintf(name, sizeof name, "t%02d", i);
    const Json& row = (*list)[k];
    EXPECT_EQ(row["name"], name) << k;
    EXPECT_EQ(row["status"], statuses[i % 7]) << k;
    EXPECT_EQ(row["run_count"], i % 4) << k;
    EXPECT_EQ(row["runs"].size(), static_cast<std::size_t>(i % 4)) << k;
  }
  EXPECT_EQ((*list)[0]["name"], "t06");
  EXPECT_EQ((*list)[69]["name"], "t63");
}

TEST(TaskList, AMissingRootIsTheErrorText) {
  TempDir dir;
  App app = app_in(dir);
  // app_in created no folder, so the listing fails at the root. The error names the path, the
  // system's reason and the option that sets it.
  auto list = tasks_list(app);
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error(), "the tasks folder " + app.tasks_dir.string() +
                              " cannot be listed: No such file or directory (errno 2); create it, or start drovemark "
                              "with --tasks-dir (TASKS_DIR) naming the folder of task files");
}

TEST(TaskRecord, PreviewsDocsScriptsMetaSummaryLogs) {
  TempDir dir;
  std::string long_text;
  for (int i = 0; i < 5000; ++i) long_text += (i % 2) ? "\xc3\xa9" : "a";  // 7500 bytes, 5000 characters
  // The bad byte sits far beyond the 4000 characters a preview holds, to show that a clean
  // beginning is not enough.
  std::string tail_bad = std::string(20000, 'x') + "\xff";
  auto folder = testing::task_folder(dir.path(), "t",
                                     {{"SYSTEM.md", long_text},
                                      {"GEMINI.md", "ok \xff"},
                                      {"AGENTS.md", tail_bad},
                                      {"task.md", "lower case is not a document"},
                                      {"runme.sh", ""},
                                      {"flake.nix", ""},
                                      {"meta.json", "{\"status\": \"open\", \"owner\": null, \"priority\": 2}"},
                                      {"summary.json", "{"},
                                      {"logs/b.log", ""},
                                      {"logs/a.log", ""}});
  fs::create_directory(folder / "SKILL.md");  // not a regular file
  Json r = read_task_meta(dir.path(), "t");
  EXPECT_EQ(r["exists"], true);
  ASSERT_TRUE(r.contains("system.md"));
  // The cut counts characters, not bytes: 2000 of one byte and 2000 of two bytes make the 6000
  // bytes checked next. Cutting at bytes could split an accented letter.
  EXPECT_EQ(r["system.md"].get<std::string>(), std::string(qy::text::cut_chars(long_text, 4000)));
  EXPECT_EQ(r["system.md"].get<std::string>().size(), 6000u);
  // Text that is not UTF-8 gets no preview, yet both files stay in docs with their sizes.
  EXPECT_FALSE(r.contains("gemini.md"));
  EXPECT_FALSE(r.contains("agents.md"));
  EXPECT_FALSE(r.contains("task.md"));
  EXPECT_EQ(r["docs"], (Json::array({Json{{"name", "SYSTEM.md"}, {"size", 7500}},
                                     Json{{"name", "AGENTS.md"}, {"size", 20001}},
                                     Json{{"name", "GEMINI.md"}, {"size", 4}}})));
  EXPECT_EQ(r["scripts"], (Json::array({"runme.sh", "flake.nix"})));
  EXPECT_EQ(r["status"], "open");
  // Fields of meta.json are merged into the record itself, but a null one is dropped rather than
  // copied.
  EXPECT_FALSE(r.contains("owner"));
  EXPECT_EQ(r["priority"], 2);
  // A broken summary is reported under a key of its own and does not spoil the rest of the record.
  EXPECT_EQ(r["summary_error"], "parse failed");
  EXPECT_FALSE(r.contains("summary"));
  // Sorted by name, although b.log was created first.
  EXPECT_EQ(r["logs"], (Json::array({"a.log", "b.log"})));
  EXPECT_TRUE(r["updated"].is_string());
}

TEST(TaskRecord, BoundedReadsAndTheUpdatedTime) {
  TempDir dir;
  // Both JSON files are well formed but slightly over 1 MiB (1048576 bytes of padding plus the
  // rest), so it is their size that keeps them from being used. An oversized meta.json just leaves
  // its fields out, while an oversized summary is reported as a failed parse.
  auto folder = testing::task_folder(dir.path(), "t",
                                     {{"meta.json", "{\"status\": \"x\", \"pad\": \"" + std::string(1u << 20, 'p') + "\"}"},
                                      {"summary.json", "[" + std::string(1u << 20, ' ') + "]"},
                                      {"TASK.md", "t"}});
  Json r = read_task_meta(dir.path(), "t");
  EXPECT_FALSE(r.contains("status"));
  EXPECT_EQ(r["summary_error"], "parse failed");
  EXPECT_EQ(r["task.md"], "t");

  // "updated" is the newest entry but "logs"; times set explicitly.
  auto at = [](int64_t secs) { return fs::file_time_type::clock::from_sys(std::chrono::sys_seconds(std::chrono::seconds(secs))); };
  fs::create_directory(folder / "logs");
  fs::last_write_time(folder / "TASK.md", at(1767225600));       // 2026-01-01T00:00:00Z
  fs::last_write_time(folder / "meta.json", at(1767225600 - 60));
  fs::last_write_time(folder / "summary.json", at(1767225600 - 60));
  // An hour later than the others: if logs counted, the time below would read 01:00:00Z.
  fs::last_write_time(folder / "logs", at(1767225600 + 3600));
  EXPECT_EQ(read_task_meta(dir.path(), "t")["updated"], "2026-01-01T00:00:00Z");
  auto empty = testing::task_folder(dir.path(), "empty");
  // Without entries there is no time to take, so the value is null and not the folder's own time.
  EXPECT_EQ(read_task_meta(dir.path(), "empty")["updated"], nullptr);
}

TEST(TaskRecord, RefusedNamesReadNothing) {
  TempDir dir;
  // A sentinel one level up from the tasks root.
  qy::testing::put(dir.path() / "SYSTEM.md", "sentinel");
  testing::task_folder(dir.path() / "tasks", "a", {{"b/SYSTEM.md", "inner"}});
  // Each of the first two names would reach a SYSTEM.md if it were joined to the root: the
  // sentinel through ".." and the inner one through "a/b". The last needs its explicit length,
  // since a string built from the literal alone would end at the zero byte and be a plain "x".
  for (const std::string name : {std::string(".."), std::string("a/b"), std::string("."), std::string(),
                                 std::string("x\0y", 3)}) {
    // A refused name gives an ordinary record with exists false and empty docs, so callers get
    // JSON here and not an error.
    Json r = read_task_meta(dir.path() / "tasks", name);
    EXPECT_EQ(r["exists"], false) << name;
    EXPECT_EQ(r["docs"], Json::array()) << name;
    EXPECT_FALSE(r.contains("system.md")) << name;
  }
}

TEST(Snapshot, CountersAndTheMonitorsAtOnce) {
  using qy::testing::ScriptPeer;
  auto json_answer = [](const std::string& body) { return ScriptPeer::Script{{{qy::testing::http_answer(200, body)}}}; };
  ScriptPeer nagios(json_answer("{\"alerts\": [{\"id\": 1}, {\"id\": 2}]}"));
  // Answers by request line. The space after the path makes the match exact, so /api/tasks with a
  // query or a longer path would get the 404 meant for the remaining requests.
  ScriptPeer browser([&](const std::string& req) {
    if (req.starts_with("GET /api/errors "))
      return ScriptPeer::Script{{{qy::testing::http_answer(
          200, "{\"failed_services\": [{\"unit\": \"u\"}], \"missing_tasks\": [1, 2], \"unassigned_tasks\": [], "
               "\"nginx_failures\": [{}, {}, {}]}")}}};
    if (req.starts_with("GET /api/tasks ")) return ScriptPeer::Script{{{qy::testing::http_answer(200, "[1,2,3,4]")}}};
    return ScriptPeer::Script{{{qy::testing::http_answer(404, "")}}};
  });
  TempDir dir;
  App app = app_in(dir);
  app.nagios_url = nagios.base();
  app.task_browser_url = browser.base();
  Json s = state_snapshot(app);
  // Each counter is the length of an array in the answers, here the two entries under "alerts".
  EXPECT_EQ(s["nagios_alert_count"], 2);
  EXPECT_EQ(s["task_browser_task_count"], 4);
  EXPECT_EQ(s["task_browser_failed_service_count"], 1);
  EXPECT_EQ(s["task_browser_missing_task_count"], 2);
  EXPECT_EQ(s["task_browser_unassigned_task_count"], 0);
  EXPECT_EQ(s["task_browser_nginx_failure_count"], 3);
  // A failed fetch puts an _error object in place of its own data, and the counters from the other
  // answers stand.
  EXPECT_EQ(s["task_browser_services"]["_error"], "HTTP Error 404: Not Found");
  // An ISO time with microseconds and a numeric offset: 26 characters plus 6 for "+00:00".
  EXPECT_EQ(s["timestamp"].get<std::string>().size(), 32u);
  // The alarms of an object-shaped alert answer are listed.
  Json alarms = alarm_list(app);
  // Two alerts, one failed service, two missing tasks and three nginx failures make eight, with
  // the alerts first; the empty unassigned list adds none.
  ASSERT_EQ(alarms.size(), 2u + 1u + 2u + 3u);
  EXPECT_EQ(alarms[0]["id"], 1);

  // Two silent monitors cost one fetch deadline, not six.
  ScriptPeer silent(ScriptPeer::Script{{}, true});
  app.nagios_url = silent.base();
  app.task_browser_url = silent.base();
  auto begun = std::chrono::steady_clock::now();
  // Fetched one after another, six exchanges of 400 ms would take 2400 ms, well over the 1500 ms
  // allowed below; side by side they take about 400 ms, which leaves room for a slow machine.
  Json slow = state_snapshot(app, {.connect = 500ms, .exchange = 400ms});
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 1500ms);
  // Without an answer the task count is null, while the alert count is 0; the _error text is what
  // tells that zero from a monitor with no alerts.
  EXPECT_EQ(slow["task_browser_task_count"], nullptr);
  EXPECT_EQ(slow["nagios_alert_count"], 0);
  EXPECT_EQ(slow["nagios_alerts"]["_error"], "<urlopen error timed out>");
}

}  // namespace
}  // namespace drovemark
