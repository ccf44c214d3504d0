// Runs under a private tmux server with the recorder, runner and iptables
// stand-ins: start, the watcher's end, stop, and the graphical stack.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include <gtest/gtest.h>

#include "drovemark/capture.hpp"
#include "drovemark/forms.hpp"
#include "drovemark/front.hpp"
#include "drovemark/names.hpp"
#include "drovemark/runs.hpp"
#include "drovemark/tests/support/run_kit.hpp"
#include "lib/json/value.hpp"
#include "lib/text/text.hpp"
#include "tests/support/needs.hpp"

namespace drovemark {
namespace {

using testing::FakeProgram;
using testing::FakeReply;
using testing::RunKit;
using namespace std::chrono_literals;

struct Started {
  int status = 0;
  Json body;
};

Started start(const RunKit& kit, const std::string& name, const StartSpec& spec = {}) {
  std::filesystem::create_directories(kit.app.tasks_dir / name);
  auto r = start_run(kit.app, name, spec);
  if (!r) return {-1, Json(r.error())};
  return {r->status, Json::parse(r->body)};
}

bool tmux_has(const std::string& session) {
  qy::proc::Command c("tmux", {"has-session", "-t", "=" + session});
  c.search_path = true;
  auto out = qy::proc::run(c);
  return out && out->status.success();
}

std::vector<std::string> event_kinds(const std::filesystem::path& log) {
  std::vector<std::string> kinds;
  std::error_code ec;
  if (!std::filesystem::exists(log, ec)) return kinds;
  const std::string text = qy::testing::slurp(log);
  for (auto line : qy::text::split_lines(text))
    if (auto v = qy::json::parse(line)) kinds.push_back((*v)["event"].get<std::string>());
  return kinds;
}

// The recorder starts inside the pane, after tmux has returned.
std::vector<qy::testing::FakeCall> recorder_calls(const RunKit& kit) {
  EXPECT_TRUE(kit.bin.wait_for_calls("asciinema-rec", 1));
  return kit.bin.calls("asciinema-rec");
}

Json last_event(const std::filesystem::path& log) {
  const std::string text = qy::testing::slurp(log);
  auto lines = qy::text::split_lines(text);
  return Json::parse(std::string(lines.back()));
}

TEST(Start, RunEndsDoneAndTheRecordIsComplete) {
  QY_NEEDS_PROGRAM("tmux");
  RunKit kit;
  auto s = start(kit, "v1.2");
  ASSERT_EQ(s.status, 200) << s.body;
  const std::string id = s.body["run_id"].get<std::string>();
  const std::string dir = kit.run_dir("v1.2", id).string();
  EXPECT_EQ(s.body["ok"], true);
  EXPECT_EQ(s.body["tmux_session"], "task-v1_2-" + id);
  EXPECT_EQ(s.body["asciinema_cast"], (kit.app.tmux_logs / ("capture-task-v1.2-" + id + ".cast")).string());
  // Made (empty) before the recorder runs, so that no link planted at its
  // name is followed.
  EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(s.body["asciinema_cast"].get<std::string>())));
  // Not traced (DROVEMARK_TRACE unset): no trace files are named.
  for (const char* k : {"strace_out", "perf_out", "vnc_display", "chrome_pid", "mitm_port", "x11vnc_pid", "websockify_pid"})
    EXPECT_TRUE(s.body[k].is_null()) << k;
  EXPECT_EQ(s.body.size(), 11u);

  const auto log = kit.run_dir("v1.2", id) / "events.jsonl";
  ASSERT_TRUE(RunKit::wait_for_text(log, "\"start_completed\""));
  EXPECT_EQ(event_kinds(log), (std::vector<std::string>{"capture_started", "start_accepted", "start_completed"}));
  EXPECT_EQ(last_event(log)["exitcode"], 0);
  // The status follows the completion event.
  ASSERT_TRUE(RunKit::wait_for_text(kit.app.tasks_dir / "v1.2" / "summary.json", "\"done\""));
  const std::string task = qy::testing::slurp(kit.app.tasks_dir / "v1.2" / "TASK.md");
  EXPECT_NE(task.find(">exitcode: 0"), std::string::npos) << task;
  EXPECT_EQ(std::filesystem::status(dir).permissions() & std::filesystem::perms::all, std::filesystem::perms::owner_all);

  auto rec = recorder_calls(kit);
  ASSERT_EQ(rec.size(), 1u);
  auto args = rec[0].args();
  ASSERT_EQ(args.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(args.begin(), args.begin() + 3),
            (std::vector<std::string>{"rec", "--command",
                                      kit.app.task_runner + " run --task " + (kit.app.tasks_dir / "v1.2").string() +
                                          " --mode oneshot; echo $? > " + dir + "/exitcode"}));
  // The recorder reaches the cast drovemark made through its descriptor.
  EXPECT_TRUE(args[3].starts_with("/proc/" + std::to_string(::getpid()) + "/fd/")) << args[3];
  EXPECT_EQ(qy::testing::slurp(s.body["asciinema_cast"].get<std::string>()), "{\"version\": 2}\n");
  // The LOG rule: added after tmux, removed identically at the run's end.
  ASSERT_TRUE(kit.bin.wait_for_calls("iptables", 2));
  auto ipt = kit.bin.calls("iptables");
  auto add = ipt[0].args(), del = ipt[1].args();
  EXPECT_EQ(add[0], "-A");
  EXPECT_EQ(del[0], "-D");
  EXPECT_LE(add.back().size(), 29u);
  EXPECT_EQ(add.back(), "dm-" + id.substr(16) + ":");
  del[0] = "-A";
  EXPECT_EQ(del, add);
}

// A link planted at a task's run folder, or in place of the cast once it
// is made, leads no write out: the start is refused, and the recorder
// writes into the file drovemark made.
TEST(Start, LinksAtTheRunFolderAndTheCastWriteNothingOutside) {
  QY_NEEDS_PROGRAM("tmux");
  RunKit kit;
  const auto outside = kit.dir.path() / "outside";
  std::filesystem::create_directories(outside);
  std::filesystem::create_directories(kit.app.runs_dir);
  std::filesystem::create_directory_symlink(outside, kit.app.runs_dir / "s2");
  auto linked = start(kit, "s2");
  EXPECT_EQ(linked.status, -1);
  EXPECT_EQ(linked.body, (kit.app.runs_dir / "s2").string() + ": a symbolic link, not followed");
  EXPECT_TRUE(std::filesystem::is_empty(outside));
  std::error_code ec;
  EXPECT_TRUE(!std::filesystem::exists(kit.app.tmux_logs, ec) || std::filesystem::is_empty(kit.app.tmux_logs));
  EXPECT_TRUE(kit.bin.calls("asciinema-rec").empty());

  qy::testing::put(kit.bin.dir() / "hold-cast", "");
  auto s = start(kit, "c");
  ASSERT_EQ(s.status, 200) << s.body;
  const std::string id = s.body["run_id"].get<std::string>();
  const std::filesystem::path cast = s.body["asciinema_cast"].get<std::string>();
  ASSERT_EQ(recorder_calls(kit).size(), 1u);
  std::filesystem::remove(cast);
  std::filesystem::create_symlink(outside / "planted.cast", cast);
  qy::testing::put(kit.bin.dir() / "cast-go", "");
  ASSERT_TRUE(RunKit::wait_for_text(kit.run_dir("c", id) / "events.jsonl", "\"start_completed\""));
  EXPECT_TRUE(std::filesystem::is_empty(outside));
  EXPECT_TRUE(std::filesystem::is_symlink(cast));
}

// A task name is data: tmux gets the session name with every "#" doubled,
// so the "#(...)" in it names the session and runs nothing.
TEST(Start, ATaskNameThatIsATmuxFormatRunsNothing) {
  QY_NEEDS_PROGRAM("tmux");
  RunKit kit;
  auto tmux = [](std::vector<std::string> args) {
    qy::proc::Command c("tmux", std::move(args));
    c.search_path = true;
    c.may_start_server = true;  // the "keep" session's server outlives the call
    return qy::proc::run(c);
  };
  // A session that outlives the run keeps the server up for the check below.
  auto keep = tmux({"-f", "/dev/null", "new-session", "-d", "-s", "keep", "sleep", "60"});
  ASSERT_TRUE(keep && keep->status.success());
  kit.bin.add("task-runner", FakeReply().ignores_stdin().sleeps(60s));
  // Were it run, the job would set an option on the test's own server.
  const std::string name = "#(tmux set -g @injected yes)";
  const std::string tmpdir = std::getenv("TMUX_TMPDIR");
  auto s = start(kit, name);
  ASSERT_EQ(s.status, 200) << s.body;
  const std::string session = "task-" + name + "-" + s.body["run_id"].get<std::string>();
  EXPECT_EQ(s.body["tmux_session"], session);
  ASSERT_EQ(recorder_calls(kit).size(), 1u);
  EXPECT_TRUE(tmux_has(session));
  // tmux runs format jobs in the order it meets them: once a later one has
  // run, the session name's would have run too.
  const std::string control = tmpdir + "/control";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!std::filesystem::exists(control) && std::chrono::steady_clock::now() < deadline)
    (void)tmux({"display-message", "-p", "#(touch " + control + ")"});
  ASSERT_TRUE(std::filesystem::exists(control)) << "tmux never ran the control job";
  auto injected = tmux({"show-options", "-gqv", "@injected"});
  ASSERT_TRUE(injected);
  EXPECT_EQ(injected->out.bytes, "");
  // Stop finds the session by the same name.
  EXPECT_EQ(stop(kit.app, name).status, 200);
  EXPECT_FALSE(tmux_has(session));
  const auto log = kit.run_dir(name, s.body["run_id"].get<std::string>()) / "events.jsonl";
  ASSERT_TRUE(RunKit::wait_for_text(log, "start_completed_failed"));
  ASSERT_TRUE(RunKit::wait_for_text(log, "capture_stopped"));
}

TEST(Start, ExitCodesArgumentsAndRows) {
  QY_NEEDS_PROGRAM("tmux");
  struct Case {
    int runner_status;
    std::string name;
    StartSpec spec;
    std::vector<std::string> kinds;
    std::vector<std::string> runner_tail;  // after "--task" and the folder
  };
  StartSpec cont;
  cont.mode = "turns";
  cont.continuation = true;
  cont.completion = "continue_completed";
  cont.label = "continue";
  cont.acceptance = "continue_accepted";
  const Case cases[] = {
      {1, "t", {}, {"capture_started", "start_accepted", "start_completed_failed"}, {"--mode", "oneshot"}},
      {0, "it's a b", {}, {"capture_started", "start_accepted", "start_completed"}, {"--mode", "oneshot"}},
      {0, "c", cont, {"capture_started", "continue_accepted", "continue_completed"},
       {"--mode", "turns", "--turns", "5"}},
  };
  for (const auto& c : cases) {
    RunKit kit(c.runner_status);
    auto s = start(kit, c.name, c.spec);
    ASSERT_EQ(s.status, 200) << s.body;
    const std::string id = s.body["run_id"].get<std::string>();
    const auto log = kit.run_dir(c.name, id) / "events.jsonl";
    ASSERT_TRUE(RunKit::wait_for_text(log, "completed")) << c.name;
    EXPECT_EQ(event_kinds(log), c.kinds) << c.name;
    EXPECT_EQ(last_event(log)["exitcode"], c.runner_status) << c.name;
    auto calls = kit.bin.calls("task-runner");
    ASSERT_EQ(calls.size(), 1u) << c.name;
    std::vector<std::string> want{"run", "--task", (kit.app.tasks_dir / c.name).string()};
    want.insert(want.end(), c.runner_tail.begin(), c.runner_tail.end());
    EXPECT_EQ(calls[0].args(), want) << c.name;
    EXPECT_TRUE(RunKit::wait_for_text(kit.app.tasks_dir / c.name / "summary.json",
                                      c.runner_status ? "\"failed\"" : "\"done\""))
        << c.name;
  }
}

TEST(Start, TracingFromTheRecordedCommand) {
  QY_NEEDS_PROGRAM("tmux");
  const std::pair<std::optional<std::string>, bool> cases[] = {
      {"1", true}, {"1 ", false}, {"true", false}, {"0", false}, {std::nullopt, false}};
  for (const auto& [value, traced] : cases) {
    RunKit kit;
    kit.bin.add("strace", FakeReply().ignores_stdin());
    kit.bin.add("perf", FakeReply().ignores_stdin());
    if (value) kit.env.set("DROVEMARK_TRACE", *value);
    auto s = start(kit, "t");
    ASSERT_EQ(s.status, 200) << s.body;
    auto rec = recorder_calls(kit);
    ASSERT_EQ(rec.size(), 1u);
    const std::string cmd = rec[0].args()[2];
    EXPECT_EQ(cmd.starts_with("strace -f -o "), traced) << value.value_or("unset") << ": " << cmd;
    // The record names the trace files only when they are made.
    const std::string dir = kit.run_dir("t", s.body["run_id"]).string();
    EXPECT_EQ(s.body["strace_out"], traced ? Json(dir + "/strace.out") : Json(nullptr)) << value.value_or("unset");
    EXPECT_EQ(s.body["perf_out"], traced ? Json(dir + "/perf.data") : Json(nullptr)) << value.value_or("unset");
    ASSERT_TRUE(RunKit::wait_for_text(kit.run_dir("t", s.body["run_id"]) / "events.jsonl", "completed"));
  }
}

TEST(Start, EmptyRunnerPathIsAnEmptyWord) {
  QY_NEEDS_PROGRAM("tmux");
  RunKit kit;
  kit.app.task_runner = "";
  auto s = start(kit, "t");
  ASSERT_EQ(s.status, 200) << s.body;
  auto rec = recorder_calls(kit);
  ASSERT_EQ(rec.size(), 1u);
  EXPECT_TRUE(rec[0].args()[2].starts_with("'' run --task ")) << rec[0].args()[2];
  ASSERT_TRUE(RunKit::wait_for_text(kit.run_dir("t", s.body["run_id"]) / "events.jsonl", "completed"));
}

TEST(Start, StopEndsTheNewestRun) {
  QY_NEEDS_PROGRAM("tmux");
  RunKit kit;
  kit.bin.add("task-runner", FakeReply().ignores_stdin().sleeps(60s));
  auto first = start(kit, "t");
  ASSERT_EQ(first.status, 200);
  auto second = start(kit, "t");
  ASSERT_EQ(second.status, 200);
  const std::string id1 = first.body["run_id"], id2 = second.body["run_id"];
  const std::string newer = std::max(id1, id2), older = std::min(id1, id2);
  ASSERT_TRUE(tmux_has(session_name("t", newer)));

  auto r = stop(kit.app, "t");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"ok\":true,\"stopped\":\"" + newer + "\"}\n");
  EXPECT_FALSE(tmux_has(session_name("t", newer)));
  EXPECT_TRUE(tmux_has(session_name("t", older)));
  const auto log = kit.run_dir("t", newer) / "events.jsonl";
  ASSERT_TRUE(RunKit::wait_for_text(log, "start_completed_failed"));
  ASSERT_TRUE(RunKit::wait_for_text(log, "capture_stopped"));
  // The watcher may see the session gone before the stop writes its event.
  auto kinds = event_kinds(log);
  std::sort(kinds.begin() + 2, kinds.end());
  EXPECT_EQ(kinds,
            (std::vector<std::string>{"capture_started", "start_accepted", "capture_stopped", "start_completed_failed"}));
  EXPECT_TRUE(last_event(log)["exitcode"].is_null());
  // The removal at stop matches the rule the start added.
  auto ipt = kit.bin.calls("iptables");
  std::vector<std::vector<std::string>> newer_rules;
  for (const auto& c : ipt)
    if (c.args()[5] == session_name("t", newer)) newer_rules.push_back(c.args());
  ASSERT_GE(newer_rules.size(), 2u);
  EXPECT_EQ(newer_rules[0][0], "-A");
  EXPECT_EQ(newer_rules[1][0], "-D");
  EXPECT_EQ(std::vector<std::string>(newer_rules[1].begin() + 1, newer_rules[1].end()),
            std::vector<std::string>(newer_rules[0].begin() + 1, newer_rules[0].end()));

  // A second stop of the same run answers again.
  EXPECT_EQ(stop(kit.app, "t").status, 200);
  EXPECT_EQ(stop(kit.app, "").body, "{\"error\":\"name required\"}\n");
  EXPECT_EQ(stop(kit.app, "").status, 400);
  for (const char* name : {"..", "a/b", "never"}) {
    auto none = stop(kit.app, name);
    EXPECT_EQ(none.status, 404) << name;
    EXPECT_EQ(none.body, "{\"error\":\"no running capture found\",\"ok\":false}\n");
  }
  std::filesystem::create_directories(kit.app.runs_dir / "empty");
  EXPECT_EQ(stop(kit.app, "empty").status, 404);
  // End the older run too, so its watcher is done before the tree goes.
  qy::proc::Command kill("tmux", {"kill-session", "-t", "=" + session_name("t", older)});
  kill.search_path = true;
  (void)qy::proc::run(kill);
  EXPECT_TRUE(RunKit::wait_for_text(kit.run_dir("t", older) / "events.jsonl", "start_completed_failed"));
}

// Look-ups and stops name the session exactly: stopping "a" while "ab"
// runs leaves "ab" and its watcher alone.
TEST(Start, StoppingANameLeavesTheNamesItBegins) {
  QY_NEEDS_PROGRAM("tmux");
  RunKit kit;
  kit.bin.add("task-runner", FakeReply().ignores_stdin().sleeps(60s));
  auto ab = start(kit, "ab");
  ASSERT_EQ(ab.status, 200) << ab.body;
  auto a = start(kit, "a");
  ASSERT_EQ(a.status, 200) << a.body;
  const std::string ab_session = session_name("ab", ab.body["run_id"].get<std::string>());
  ASSERT_TRUE(tmux_has(ab_session));
  EXPECT_EQ(stop(kit.app, "a").status, 200);
  EXPECT_FALSE(tmux_has(session_name("a", a.body["run_id"].get<std::string>())));
  ASSERT_TRUE(RunKit::wait_for_text(kit.run_dir("a", a.body["run_id"]) / "events.jsonl", "start_completed_failed"));
  // Both watchers look every 100 ms: "ab"'s has looked several times since.
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(tmux_has(ab_session));
  const auto ab_log = kit.run_dir("ab", ab.body["run_id"]) / "events.jsonl";
  EXPECT_EQ(event_kinds(ab_log), (std::vector<std::string>{"capture_started", "start_accepted"}));
  EXPECT_EQ(stop(kit.app, "ab").status, 200);
  EXPECT_TRUE(RunKit::wait_for_text(ab_log, "start_completed_failed"));
}

TEST(Start, WatcherReadsTheExitCodeFile) {
  RunKit kit;
  std::filesystem::create_directories(kit.app.tasks_dir / "w");
  struct Case {
    std::optional<std::string> file;
    std::string kind;
    Json exitcode;
    std::string status;
  };
  const Case cases[] = {
      {"0\n", "start_completed", 0, "done"},
      {"+0", "start_completed", 0, "done"},
      {" 1 \n", "start_completed_failed", 1, "failed"},
      {"-3", "start_completed_failed", -3, "failed"},
      {"", "start_completed_failed", nullptr, "failed"},
      {"x", "start_completed_failed", nullptr, "failed"},
      {"+-1", "start_completed_failed", nullptr, "failed"},
      {"99999999999999999999", "start_completed_failed", nullptr, "failed"},
      {std::nullopt, "start_completed_failed", nullptr, "failed"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string id = "20260102_030405_0000000" + std::to_string(n++);
    const auto dir = kit.run_dir("w", id);
    std::filesystem::create_directories(dir);
    if (c.file) qy::testing::put(dir / "exitcode", *c.file);
    await_session(kit.app, "w", id, session_name("w", id), "start_completed", "running", {}, 1ms);
    const auto ev = last_event(dir / "events.jsonl");
    EXPECT_EQ(ev["event"], c.kind) << c.file.value_or("(none)");
    EXPECT_EQ(ev["exitcode"], c.exitcode) << c.file.value_or("(none)");
    const std::string task = qy::testing::slurp(kit.app.tasks_dir / "w" / "TASK.md");
    EXPECT_NE(task.find(c.status), std::string::npos) << task;
  }
}

TEST(Start, WatcherDeadlineEndsARunThatGoesOn) {
  QY_NEEDS_PROGRAM("tmux");
  RunKit kit;
  std::filesystem::create_directories(kit.app.tasks_dir / "w");
  const std::string id = "20260102_030405_0a1b2c3d", session = session_name("w", id);
  qy::proc::Command mk("tmux", {"new-session", "-d", "-s", session, "sleep", "60"});
  mk.search_path = true;
  mk.may_start_server = true;  // the tmux server outlives this call
  auto made = qy::proc::run(mk);
  ASSERT_TRUE(made && made->status.success());
  await_session(kit.app, "w", id, session, "start_completed", "", {}, 1ms, std::chrono::seconds(0));
  const auto ev = last_event(kit.run_dir("w", id) / "events.jsonl");
  EXPECT_EQ(ev["event"], "start_completed_failed");
  EXPECT_TRUE(ev["exitcode"].is_null());
  EXPECT_TRUE(tmux_has(session));
}

TEST(Start, FailedTmuxIsAFailedStart) {
  RunKit kit;
  kit.bin.add("tmux", FakeProgram().on({"new-session"}, FakeReply().exits(1)));
  auto s = start(kit, "t");
  EXPECT_EQ(s.status, -1);
  auto ids = std::vector<std::string>();
  for (const auto& e : std::filesystem::directory_iterator(kit.app.runs_dir / "t"))
    if (e.is_directory()) ids.push_back(e.path().filename().string());
  ASSERT_EQ(ids.size(), 1u);
  const auto log = kit.run_dir("t", ids[0]) / "events.jsonl";
  EXPECT_EQ(event_kinds(log), (std::vector<std::string>{"start_completed_failed"}));
  EXPECT_TRUE(last_event(log)["exitcode"].is_null());
  EXPECT_EQ(event_kinds(kit.app.runs_dir / "system" / "events.jsonl"),
            (std::vector<std::string>{"tmux_launch_failedtask-t-" + ids[0]}));
  const std::string task = qy::testing::slurp(kit.app.tasks_dir / "t" / "TASK.md");
  EXPECT_NE(task.find("failed"), std::string::npos) << task;
  auto ipt = kit.bin.calls("iptables");
  ASSERT_EQ(ipt.size(), 1u);
  EXPECT_EQ(ipt[0].args()[0], "-D");
  EXPECT_TRUE(kit.bin.calls("task-runner").empty());
}

// Without the recorder no run starts: the start says why, and no run,
// session or status is left behind.
TEST(Start, AMissingRecorderIsNamed) {
  RunKit kit;
  kit.bin.add("tmux", FakeProgram().on({"new-session"}, FakeReply().exits(0)));
  std::filesystem::remove(kit.bin.dir() / "asciinema");
  qy::testing::ScopedEnv env;
  env.set("PATH", kit.bin.dir().string());
  auto s = start(kit, "t");
  EXPECT_EQ(s.status, -1);
  EXPECT_EQ(s.body, "asciinema: not found in PATH; a run needs tmux and asciinema");
  EXPECT_FALSE(std::filesystem::exists(kit.app.runs_dir / "t"));
  EXPECT_TRUE(kit.bin.calls("tmux").empty());
  EXPECT_EQ(qy::testing::slurp(kit.app.tasks_dir / "t" / "TASK.md"), "");
}

TEST(Start, GraphicalStack) {
  QY_NEEDS_PROGRAM("tmux");
  RunKit kit;
  testing::add_stack(kit.bin);
  StartSpec gui;
  gui.gui = true;
  gui.recorded_dry_run = false;
  gui.recorded_gui = true;
  auto s = start(kit, "g", gui);
  ASSERT_EQ(s.status, 200) << s.body;
  const std::string id = s.body["run_id"];
  const auto dir = kit.run_dir("g", id);
  const std::uint16_t port = proxy_port(id);
  EXPECT_EQ(s.body["vnc_display"], ":100");
  EXPECT_EQ(s.body["mitm_port"], port);
  ASSERT_TRUE(s.body["chrome_pid"].is_number());
  EXPECT_EQ(qy::testing::slurp(dir / "mitm.port"), std::to_string(port));
  EXPECT_EQ(event_kinds(kit.app.runs_dir / "system" / "events.jsonl"),
            (std::vector<std::string>{"xvfb_started:100", "chrome_started:100",
                                      "mitmdump_started" + std::to_string(port)}));
  ASSERT_TRUE(kit.bin.wait_for_calls("Xvfb", 1));
  ASSERT_TRUE(kit.bin.wait_for_calls("mitmdump", 1));
  auto xvfb = kit.bin.calls("Xvfb");
  ASSERT_EQ(xvfb.size(), 1u);
  EXPECT_EQ(xvfb[0].args(), (std::vector<std::string>{":100", "-screen", "0", "1280x1024x24", "-auth",
                                                      (dir / "Xauthority").string(), "-nolisten", "tcp"}));
  EXPECT_EQ(std::filesystem::status(dir / "Xauthority").permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_EQ(qy::testing::slurp(dir / "Xauthority").size(), 2u + 2 + 2 + 3 + 2 + 18 + 2 + 16);
  ASSERT_TRUE(kit.bin.wait_for_calls("browser", 1));
  auto browser = kit.bin.calls("browser")[0];
  EXPECT_EQ(browser.getenv("DISPLAY"), ":100");
  EXPECT_EQ(browser.getenv("XAUTHORITY"), (dir / "Xauthority").string());
  auto rec = recorder_calls(kit);
  ASSERT_EQ(rec.size(), 1u);
  const std::string proxy = "http://127.0.0.1:" + std::to_string(port);
  EXPECT_TRUE(rec[0].args()[2].starts_with("export DISPLAY=:100; export XAUTHORITY=" + (dir / "Xauthority").string() +
                                           "; export HTTP_PROXY=" + proxy + "; export HTTPS_PROXY=" + proxy + "; "))
      << rec[0].args()[2];
  const auto log = dir / "events.jsonl";
  ASSERT_TRUE(RunKit::wait_for_text(log, "start_completed"));
  // The stack ends with the run, one process after another.
  auto gone = [](pid_t pid) {
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (::kill(pid, 0) == 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(50ms);
    return ::kill(pid, 0) != 0;
  };
  EXPECT_TRUE(gone(s.body["chrome_pid"].get<int>()));
  for (const char* prog : {"Xvfb", "mitmdump"}) EXPECT_TRUE(gone(kit.bin.calls(prog)[0].pid)) << prog;
}

TEST(Start, GraphicalStackMissingOrFailing) {
  QY_NEEDS_PROGRAM("tmux");
  {
    RunKit kit;
    testing::add_stack(kit.bin, true);
    StartSpec gui;
    gui.gui = true;
    auto s = start(kit, "g", gui);
    ASSERT_EQ(s.status, 200) << s.body;
    const std::string id = s.body["run_id"];
    EXPECT_TRUE(s.body["mitm_port"].is_null());
    EXPECT_FALSE(std::filesystem::exists(kit.run_dir("g", id) / "mitm.port"));
    EXPECT_EQ(event_kinds(kit.app.runs_dir / "system" / "events.jsonl").back(),
              "mitmdump_failed" + std::to_string(proxy_port(id)));
    const std::string cmd = recorder_calls(kit)[0].args()[2];
    EXPECT_EQ(cmd.find("PROXY"), std::string::npos) << cmd;
    ASSERT_TRUE(RunKit::wait_for_text(kit.run_dir("g", id) / "events.jsonl", "start_completed"));
  }
  {
    // None of the stack can start, whatever the host has installed; every
    // display is free.
    RunKit kit;
    kit.bin.add_unstartable("Xvfb");
    kit.bin.add_unstartable("mitmdump");
    kit.bin.add("xdpyinfo", FakeReply().exits(1));
    kit.app.browser = (kit.dir.path() / "no-browser").string();
    StartSpec gui;
    gui.gui = true;
    auto s = start(kit, "g", gui);
    ASSERT_EQ(s.status, 200) << s.body;
    const std::string id = s.body["run_id"];
    EXPECT_EQ(s.body["vnc_display"], ":99");
    EXPECT_TRUE(s.body["chrome_pid"].is_null());
    EXPECT_TRUE(s.body["mitm_port"].is_null());
    EXPECT_EQ(event_kinds(kit.app.runs_dir / "system" / "events.jsonl"),
              (std::vector<std::string>{"xvfb_failed:99", "chrome_failed:99",
                                        "mitmdump_failed" + std::to_string(proxy_port(id))}));
    ASSERT_TRUE(RunKit::wait_for_text(kit.run_dir("g", id) / "events.jsonl", "start_completed"));
  }
}


// The start table through the front: the API rows and the form actions.
TEST(Start, RoutesAndFormActions) {
  QY_NEEDS_PROGRAM("tmux");
  RunKit kit;
  for (const char* name : {"a", "b", "c", "d", "e"}) std::filesystem::create_directories(kit.app.tasks_dir / name);
  auto post = [&](const std::string& target, const std::string& body) {
    auto req = qy::http::Request::with_body("POST", target, body, {});
    return dispatch(kit.app, req);
  };
  struct Case {
    std::string target, body, name;
    int status;
    std::vector<std::string> first_events;  // of the run directory, before the watcher's end
    std::string accepted;                   // the acceptance line's members after "tmux_session"
  };
  const Case cases[] = {
      {"/api/start", "{\"name\":\"a\",\"dry_run\":1}", "a", 200, {"capture_started", "start_accepted"},
       "\"dry_run\": true, \"gui\": false}"},
      {"/api/retry", "name=b", "b", 200, {"capture_started", "retry_accepted"}, ""},
      {"/api/continue", "name=c", "c", 200, {"capture_started", "continue_accepted"}, ""},
      {"/", "do=start&name=d", "d", 303, {"capture_started", "start_accepted"}, "\"dry_run\": false, \"gui\": false}"},
      {"/", "do=claim_start&name=e", "e", 303, {"capture_started", "start_accepted"},
       "\"dry_run\": false, \"gui\": false}"},
  };
  for (const auto& c : cases) {
    auto r = post(c.target, c.body);
    EXPECT_EQ(r.status, c.status) << c.body << r.body;
    auto ids = run_ids_newest_first(kit.app.runs_dir / c.name);
    ASSERT_EQ(ids.size(), 1u) << c.body;
    const auto log = kit.run_dir(c.name, ids[0]) / "events.jsonl";
    ASSERT_TRUE(RunKit::wait_for_text(log, "completed")) << c.body;
    auto kinds = event_kinds(log);
    kinds.pop_back();
    EXPECT_EQ(kinds, c.first_events) << c.body;
    const std::string text = qy::testing::slurp(log);
    auto lines = qy::text::split_lines(text);
    const std::string accepted(lines[1]);
    EXPECT_TRUE(accepted.ends_with(c.accepted.empty() ? "\"tmux_session\": \"" + session_name(c.name, ids[0]) + "\"}"
                                                       : c.accepted))
        << accepted;
  }
  EXPECT_NE(qy::testing::slurp(kit.app.tasks_dir / "e" / "TASK.md").find("drovemark-manager"), std::string::npos);
  auto form_stop = post("/", "do=stop&name=a");
  EXPECT_EQ(form_stop.status, 303);
  EXPECT_EQ(event_kinds(kit.run_dir("a", run_ids_newest_first(kit.app.runs_dir / "a")[0]) / "events.jsonl").back(),
            "capture_stopped");
  EXPECT_EQ(post("/api/stop", "name=").status, 400);
}

}  // namespace
}  // namespace drovemark
