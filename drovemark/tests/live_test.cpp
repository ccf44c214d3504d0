// The built program on a free port, with stand-ins for the task programs.
#include <gtest/gtest.h>

#include "drovemark/text_forms.hpp"
#include "drovemark/tests/support/run_kit.hpp"
#include "drovemark/tests/support/standins.hpp"
#include "lib/http/client.hpp"
#include "lib/json/value.hpp"
#include "lib/proc/proc.hpp"
#include "tests/support/dead_service.hpp"
#include "tests/support/line_watch.hpp"
#include "tests/support/scripted_peer.hpp"
#include "tests/support/sse.hpp"
#include "tests/support/support.hpp"

namespace drovemark {
namespace {

using namespace std::chrono_literals;
using qy::testing::FakeBin;
using qy::testing::TempDir;
using qy::testing::FakeProgram;
using qy::testing::FakeReply;

// The program over a run kit's folders and stand-ins.
std::vector<std::string> program_args(const testing::RunKit& kit, std::uint16_t port) {
  return {"--port", std::to_string(port),
          "--tasks-dir", kit.app.tasks_dir.string(),
          "--runs-dir", kit.app.runs_dir.string(),
          "--tmux-logs", kit.app.tmux_logs.string(),
          "--task-runner", kit.app.task_runner,
          "--shmem-client", kit.app.shmem_client};
}

struct Live {
  TempDir dir;
  FakeBin bin;
  std::uint16_t port = qy::testing::free_port();

  std::vector<std::string> args() const {
    return {"--port", std::to_string(port),
            "--tasks-dir", (dir.path() / "tasks").string(),
            "--runs-dir", (dir.path() / "runs").string(),
            "--tmux-logs", (dir.path() / "logs").string(),
            "--task-runner", bin.program("task-runner"),
            "--task-enricher", bin.program("task-enricher"),
            "--shmem-client", bin.program("shmem")};
  }
};

TEST(Live, BannerThenReadyAndTheRoutes) {
  Live live;
  live.bin.add("task-runner", testing::runner_standin());
  live.bin.add("task-enricher", testing::enricher_standin());
  live.bin.add("shmem", testing::shmem_standin());
  qy::testing::SpawnOptions opts;
  opts.watch_stdout = true;
  opts.env = {"DROVEMARK_ORIGINS=https://paste.example"};
  auto child = qy::testing::Child::start(DROVEMARK_PROGRAM, live.args(), live.port, opts);
  ASSERT_TRUE(child) << child.error();
  ASSERT_TRUE((*child).output()->wait_for("BIND_OK"));
  auto lines = (*child).output()->lines();
  ASSERT_EQ(lines.size(), 13u);
  EXPECT_EQ(lines[0], "\U0001F7E6 Drovemark \u2014 http://127.0.0.1:" + std::to_string(live.port));
  EXPECT_EQ(lines[1], "   tasks_dir=" + (live.dir.path() / "tasks").string());
  EXPECT_EQ(lines[12], "BIND_OK");

  qy::http::Client client;
  const std::string base = child->base_url();
  auto schedule = client.get(base + "/api/schedule?limit=3");
  ASSERT_TRUE(schedule);
  EXPECT_EQ(schedule->status, 200);
  EXPECT_EQ(schedule->body, "{\"limit\":3,\"schedule\":[{\"name\":\"a\"}]}\n");
  EXPECT_EQ(schedule->header("Content-Type").value_or(""), "application/json");

  auto planner = client.get(base + "/api/planner/dry-run");
  ASSERT_TRUE(planner);
  EXPECT_EQ(planner->status, 200);
  EXPECT_NE(planner->body.find("\"next_task\":\"a\""), std::string::npos) << planner->body;

  auto enriched = client.post(base + "/api/enrich", "{\"name\":\"alpha\"}", "application/json");
  ASSERT_TRUE(enriched);
  EXPECT_EQ(enriched->status, 200);
  EXPECT_NE(enriched->body.find("\"ok\":true"), std::string::npos) << enriched->body;
  EXPECT_TRUE(std::filesystem::exists(live.dir.path() / "runs" / "alpha" / "events.jsonl"));

  auto telemetry = client.get(base + "/api/telemetry");
  ASSERT_TRUE(telemetry);
  EXPECT_EQ(telemetry->status, 200);
  EXPECT_NE(telemetry->body.find("\"shmem_keys\":[\"task-run/a/1\",\"task-run/b/2\"]"), std::string::npos)
      << telemetry->body;

  auto refused = client.post(base + "/api/enrich", "name=alpha", "application/x-www-form-urlencoded",
                             {{"Origin", "https://evil.example"}});
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 403);
  auto allowed = client.post(base + "/", "do=enrich_all", "application/x-www-form-urlencoded",
                             {{"Origin", "https://paste.example"}});
  ASSERT_TRUE(allowed);
  EXPECT_EQ(allowed->status, 303);
  EXPECT_EQ(allowed->header("Location").value_or(""), "/");
  EXPECT_EQ(live.bin.calls("task-enricher").size(), 2u);

  auto missing = client.get(base + "/nope");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(missing->body.size(), 207u);
}

TEST(Live, TaskRoutesOverFixtureTreesAndMonitors) {
  Live live;
  const auto tasks = live.dir.path() / "tasks";
  std::filesystem::create_directories(tasks / "a b");
  std::filesystem::create_directories(tasks / "open-one");
  qy::testing::put(tasks / "open-one" / "TASK.md", "# open\n");
  using qy::testing::ScriptPeer;
  ScriptPeer nagios(ScriptPeer::Script{{{qy::testing::http_answer(200, "[{\"id\": \"n1\", \"title\": \"disk\"}]")}}});
  ScriptPeer browser(ScriptPeer::Script{{{qy::testing::http_answer(200, "{\"missing_tasks\": [{\"name\": \"m\"}]}")}}});
  auto args = live.args();
  args.insert(args.end(), {"--nagios", nagios.base() + "/", "--task-browser", browser.base()});
  auto child = qy::testing::Child::start(DROVEMARK_PROGRAM, args, live.port);
  ASSERT_TRUE(child) << child.error();
  qy::http::Client client;
  const std::string base = child->base_url();

  auto form = client.post(base + "/", "do=claim&name=a+b", "application/x-www-form-urlencoded");
  ASSERT_TRUE(form);
  EXPECT_EQ(form->status, 303);
  EXPECT_EQ(form->header("Location").value_or(""), "?task=a%20b");
  auto claim = client.post(base + "/api/claim", "{\"name\": \"open-one\"}", "application/json");
  ASSERT_TRUE(claim);
  EXPECT_EQ(claim->status, 200);
  EXPECT_EQ(claim->body, "{\"name\":\"open-one\",\"ok\":true}\n");

  auto list = client.get(base + "/api/tasks");
  ASSERT_TRUE(list);
  EXPECT_EQ(list->status, 200);
  auto rows = qy::json::parse(list->body);
  ASSERT_TRUE(rows) << list->body;
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0]["name"], "a b");
  EXPECT_EQ((*rows)[0]["status"], "claimed");
  EXPECT_EQ((*rows)[0]["owner"], "drovemark-manager");
  EXPECT_EQ((*rows)[1]["name"], "open-one");

  auto detail = client.get(base + "/api/task/a%20b");
  ASSERT_TRUE(detail);
  EXPECT_EQ(detail->status, 200);
  EXPECT_NE(detail->body.find("\"name\":\"a b\""), std::string::npos) << detail->body;

  auto status = client.get(base + "/api/status");
  ASSERT_TRUE(status);
  EXPECT_EQ(status->status, 200);
  EXPECT_NE(status->body.find("\"task_browser_missing_task_count\":1"), std::string::npos) << status->body;
  auto alarms = client.get(base + "/api/alarms");
  ASSERT_TRUE(alarms);
  EXPECT_EQ(alarms->body,
            "[{\"category\":null,\"id\":\"n1\",\"message\":null,\"severity\":null,\"source\":\"nagios\",\"title\":\"disk\"},"
            "{\"category\":\"missing_tasks\",\"name\":\"m\",\"source\":\"task-browser\"}]\n");
}

TEST(Live, ATakenPortGivesNoReadyLine) {
  Live live;
  qy::testing::ScriptPeer holder(qy::testing::ScriptPeer::Script{});
  auto args = live.args();
  args[1] = std::to_string(holder.port());
  qy::proc::RunOptions opts;
  opts.timeout = 10s;
  auto out = qy::proc::run(qy::proc::Command(DROVEMARK_PROGRAM, args), opts);
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->status.code, 2);
  EXPECT_EQ(out->out.bytes.find("BIND_OK"), std::string::npos);
  EXPECT_TRUE(out->out.bytes.starts_with("\U0001F7E6 Drovemark"));
  // After the warnings for what this machine lacks.
  EXPECT_NE(out->err.bytes.find("drovemark: error: bind 127.0.0.1:" + std::to_string(holder.port()) + ": "),
            std::string::npos)
      << out->err.bytes;
}


// Real tmux and the program's own 5 s watch period.
TEST(Live, RunsStartEndAndStop) {
  QY_NEEDS_PROGRAM("tmux");
  testing::RunKit kit;
  const auto tasks = kit.app.tasks_dir;
  std::filesystem::create_directories(tasks / "v1.2");
  std::filesystem::create_directories(tasks / "sleepy");
  kit.bin.add("task-runner", FakeProgram()
                                 .on({"run", "--task", (tasks / "sleepy").string()},
                                     FakeReply().ignores_stdin().sleeps(60s))
                                 .otherwise(FakeReply().ignores_stdin()));
  const std::uint16_t port = qy::testing::free_port();
  const std::vector<std::string> args = program_args(kit, port);
  qy::testing::SpawnOptions opts;
  opts.watch_stdout = true;
  auto child = qy::testing::Child::start(DROVEMARK_PROGRAM, args, port, opts);
  ASSERT_TRUE(child) << child.error();
  qy::http::Client client;
  const std::string base = child->base_url();

  auto started = client.post(base + "/api/start", "{\"name\":\"v1.2\"}", "application/json");
  ASSERT_TRUE(started);
  ASSERT_EQ(started->status, 200) << started->body;
  auto record = qy::json::parse(started->body);
  ASSERT_TRUE(record);
  const std::string id = (*record)["run_id"];
  auto sleepy = client.post(base + "/api/start", "name=sleepy", "application/x-www-form-urlencoded");
  ASSERT_TRUE(sleepy);
  ASSERT_EQ(sleepy->status, 200) << sleepy->body;
  const std::string sleepy_id = (*qy::json::parse(sleepy->body))["run_id"];

  auto stopped = client.post(base + "/api/stop", "{\"name\":\"sleepy\"}", "application/json");
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->body, "{\"ok\":true,\"stopped\":\"" + sleepy_id + "\"}\n");

  ASSERT_TRUE(testing::RunKit::wait_for_text(kit.run_dir("v1.2", id) / "events.jsonl", "\"start_completed\""));
  ASSERT_TRUE(testing::RunKit::wait_for_text(kit.run_dir("sleepy", sleepy_id) / "events.jsonl",
                                             "\"start_completed_failed\""));
  // The status follows the completion event.
  ASSERT_TRUE(testing::RunKit::wait_for_text(tasks / "v1.2" / "summary.json", "\"done\""));
  ASSERT_TRUE(testing::RunKit::wait_for_text(tasks / "sleepy" / "summary.json", "\"failed\""));
  auto list = client.get(base + "/api/tasks");
  ASSERT_TRUE(list);
  auto rows = qy::json::parse(list->body);
  ASSERT_TRUE(rows) << list->body;
  ASSERT_EQ(rows->size(), 2u);
  for (const auto& row : *rows) EXPECT_EQ(row["status"], row["name"] == "v1.2" ? "done" : "failed") << row;
  auto detail = client.get(base + "/api/task/v1.2");
  ASSERT_TRUE(detail);
  auto d = qy::json::parse(detail->body);
  ASSERT_TRUE(d) << detail->body;
  ASSERT_EQ((*d)["runs"].size(), 1u) << detail->body;
  EXPECT_EQ((*d)["runs"][0]["run_id"], id) << detail->body;
}

// tmux 3.3a would name these sessions otherwise ("task-back\\\\slash-…",
// "task-c1\\302\\205x-…"), so no look-up or stop would find them: they are
// refused with the guard's reason, and nothing runs.
TEST(Live, NamesTmuxWouldChangeAreRefusedWithTheReason) {
  QY_NEEDS_PROGRAM("tmux");
  testing::RunKit kit;
  const auto tasks = kit.app.tasks_dir;
  kit.bin.add("task-runner", FakeReply().ignores_stdin().sleeps(60s));
  const std::uint16_t port = qy::testing::free_port();
  const std::vector<std::string> args = program_args(kit, port);
  auto child = qy::testing::Child::start(DROVEMARK_PROGRAM, args, port, {});
  ASSERT_TRUE(child) << child.error();
  qy::http::Client client;
  const std::string base = child->base_url();

  const std::pair<std::string, std::string> refused[] = {
      {"back\\slash", "invalid task name: \"back\\\\slash\": it holds a backslash, which tmux doubles"},
      {"c1\u0085x", "invalid task name: \"c1\\u{85}x\": it holds a character tmux does not print, which it writes as "
                    "an escape"},
      {"csi\u009bx", "invalid task name: \"csi\\u{9b}x\": it holds a character tmux does not print, which it writes "
                     "as an escape"},
      {"$HOME", "invalid task name: \"$HOME\": it holds \"$\" before a letter, \"_\" or \"{\", which tmux writes "
                "as \"\\$\""},
  };
  for (const auto& [name, error] : refused) {
    std::filesystem::create_directories(tasks / name);
    for (const char* route : {"/api/start", "/api/retry", "/api/continue", "/api/stop"}) {
      auto r = client.post(base + route, Json{{"name", name}}.dump(), "application/json");
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, 400) << route << " " << name;
      auto body = qy::json::parse(r->body);
      ASSERT_TRUE(body) << r->body;
      EXPECT_EQ((*body)["error"], error) << route;
    }
    EXPECT_FALSE(std::filesystem::exists(kit.app.runs_dir / name)) << name;
  }
  EXPECT_TRUE(kit.bin.calls("task-runner").empty());

}

// The page and the pane stream of a live run, then its end after a stop.
TEST(Live, PageAndPaneStreamOfARun) {
  QY_NEEDS_PROGRAM("tmux");
  testing::RunKit kit;
  const auto tasks = kit.app.tasks_dir;
  std::filesystem::create_directories(tasks / "a b");
  kit.bin.add("task-runner", FakeReply().ignores_stdin().prints("hello from the pane\n").sleeps(60s));
  const std::uint16_t port = qy::testing::free_port();
  const std::vector<std::string> args = program_args(kit, port);
  qy::testing::SpawnOptions opts;
  opts.watch_stdout = true;
  opts.env = {"NAGIOS_URL=" + qy::testing::dead_url(), "TASK_BROWSER_URL=" + qy::testing::dead_url()};
  auto child = qy::testing::Child::start(DROVEMARK_PROGRAM, args, port, opts);
  ASSERT_TRUE(child) << child.error();
  qy::http::Client client;
  const std::string base = child->base_url();

  auto posted = client.post(base + "/", "do=start&name=a+b", "application/x-www-form-urlencoded");
  ASSERT_TRUE(posted);
  EXPECT_EQ(posted->status, 303);
  EXPECT_EQ(posted->header("Location").value_or(""), "?task=a%20b");
  auto page = client.get(base + "/?task=a%20b");
  ASSERT_TRUE(page);
  EXPECT_NE(page->body.find("<a href=\"?task=a%20b\">a b</a>"), std::string::npos);
  EXPECT_NE(page->body.find("<h3>a b</h3>"), std::string::npos);

  auto sse = qy::testing::SseReader::open(base + "/api/task/a%20b/watch");
  ASSERT_TRUE(sse) << sse.error();
  // However many views of the pane come before the line does.
  bool seen = false;
  while (!seen) {
    auto ev = sse->next(60s);
    ASSERT_TRUE(ev);
    seen = ev->data.find("hello from the pane") != std::string::npos;
  }
  auto stopped = client.post(base + "/api/stop", "{\"name\":\"a b\"}", "application/json");
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->status, 200) << stopped->body;
  std::optional<qy::testing::SseEvent> last;
  // Until the stream ends: the watcher sees the session gone on its own tick.
  while (auto ev = sse->next(60s)) last = ev;
  ASSERT_TRUE(last);
  EXPECT_EQ(last->data, "(tmux session ended)");
  EXPECT_TRUE(sse->ended());
}

}  // namespace
}  // namespace drovemark
