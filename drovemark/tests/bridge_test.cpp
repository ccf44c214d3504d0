#include "drovemark/bridge.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "drovemark/forms.hpp"
#include "drovemark/tests/support/standins.hpp"
#include "lib/json/value.hpp"
#include "lib/text/text.hpp"
#include "tests/support/escapees.hpp"
#include "tests/support/support.hpp"

namespace drovemark {
namespace {

using namespace std::chrono_literals;
using qy::testing::FakeBin;
using qy::testing::FakeProgram;
using qy::testing::FakeReply;
using qy::testing::TempDir;

App app_in(const TempDir& dir, const FakeBin& bin) {
  App app;
  app.tasks_dir = dir.path() / "tasks";
  app.runs_dir = dir.path() / "runs";
  app.task_enricher = bin.program("task-enricher");
  app.shmem_client = bin.program("shmem");
  app.shmem_tasks_pool = "tasks";
  return app;
}

bool gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

TEST(RunLimited, Outcomes) {
  auto empty = run_limited({}, 5);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->out, "");
  EXPECT_EQ(empty->code, -1);
  EXPECT_EQ(empty->err, "empty argv");

  FakeBin bin;
  bin.add("three", FakeProgram(FakeReply().prints("o\n").prints_err("e\n").exits(3)));
  auto three = run_limited({bin.program("three"), "x"}, 5);
  ASSERT_TRUE(three);
  EXPECT_EQ(three->out, "o\n");
  EXPECT_EQ(three->err, "e\n");
  EXPECT_EQ(three->code, 3);

  bin.add("killed", FakeProgram(FakeReply().prints("partial").kills_itself(9)));
  auto killed = run_limited({bin.program("killed")}, 5);
  ASSERT_TRUE(killed);
  EXPECT_EQ(killed->code, -1);

  bin.add("bad", FakeProgram(FakeReply().prints("\xff\xfe").prints_err("fine").exits(0)));
  auto bad = run_limited({bin.program("bad")}, 5);
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->out, "");
  EXPECT_EQ(bad->err, "fine");

  auto missing = run_limited({"/nonexistent/program"}, 5);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
}

TEST(RunLimited, SleepersEndWithTheCall) {
  // In the group, in a session of their own, or orphaned: none outlives it.
  auto ran = run_limited({"/bin/sh", "-c", qy::testing::escaping_sleepers_script()}, 30);
  ASSERT_TRUE(ran) << ran.error();
  EXPECT_EQ(ran->code, 0) << ran->err;
  auto pids = qy::testing::sleeper_pids(ran->out);
  EXPECT_EQ(pids.size(), 3u) << ran->out;
  EXPECT_EQ(qy::testing::alive_of(pids), std::vector<pid_t>{});

  // The one exception, for tmux: a server that left the group runs on.
  auto server = run_bounded({"/bin/sh", "-c", qy::testing::escaping_sleepers_script()},
                            {.limit = 30s, .starts_server = true});
  ASSERT_TRUE(server) << server.error();
  auto kept = qy::testing::sleeper_pids(server->out);
  ASSERT_EQ(kept.size(), 3u) << server->out;
  // The group was sent SIGTERM; those are not ours to reap, so give them a moment.
  for (int i = 0; i < 200 && qy::testing::alive_of(kept).size() > 1; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(qy::testing::alive_of(kept), std::vector<pid_t>{kept[1]});
  ::kill(kept[1], SIGKILL);
}

TEST(RunLimited, ATimeOutKillsTheChild) {
  FakeBin bin;
  bin.add("sleepy", FakeProgram(FakeReply().prints("before\n").sleeps(30s)));
  auto begun = std::chrono::steady_clock::now();
  auto r = run_bounded({bin.program("sleepy")}, {.limit = 500ms});
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 5s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, "");
  EXPECT_EQ(r->code, -1);
  EXPECT_EQ(r->err, "timeout");
  auto calls = bin.calls("sleepy");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_TRUE(gone(calls[0].pid));
}

TEST(RunLimited, LargeOutputAndALingeringGrandchild) {
  FakeBin bin;
  bin.add("writer", FakeProgram(FakeReply().floods(200000).floods_err(200000, "e")));
  auto big = run_limited({bin.program("writer")}, 10);
  ASSERT_TRUE(big);
  EXPECT_EQ(big->code, 0);
  EXPECT_EQ(big->out, std::string(200000, 'x'));
  EXPECT_EQ(big->err.size(), 200000u);

  bin.add("leaver", FakeProgram(FakeReply().prints("done\n").lingers(30s)));
  auto begun = std::chrono::steady_clock::now();
  auto left = run_bounded({bin.program("leaver")}, {.limit = 20s, .exit_grace = 300ms});
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 5s);
  ASSERT_TRUE(left);
  EXPECT_EQ(left->code, 0);
  EXPECT_EQ(left->out, "done\n");

  bin.add("flood", FakeProgram(FakeReply().floods(3000)));
  auto capped = run_bounded({bin.program("flood")}, {.limit = 10s, .cap = 1000});
  ASSERT_TRUE(capped);
  EXPECT_EQ(capped->code, 0);
  EXPECT_EQ(capped->out.size(), 1000u);
}

TEST(NowIso, Form) {
  using namespace std::chrono;
  sys_days day = year(2024) / March / 1;
  EXPECT_EQ(iso_of(system_clock::time_point(day) + 1us), "2024-03-01T00:00:00.000001+00:00");
  EXPECT_EQ(iso_of(system_clock::time_point(day) + 13h + 2min + 3s + 123456789ns),
            "2024-03-01T13:02:03.123456+00:00");
  EXPECT_EQ(iso_of(system_clock::time_point(sys_days(year(1969) / December / 31))),
            "1970-01-01T00:00:00.000000+00:00");
  EXPECT_EQ(now_iso().size(), 32u);
}

TEST(Enrich, ArgumentsEventsAndRefusals) {
  TempDir dir;
  FakeBin bin;
  bin.add("task-enricher", testing::enricher_standin());
  App app = app_in(dir, bin);
  const std::string tasks = app.tasks_dir.string();
  struct Case {
    std::string body;
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {"{\"dir\":\"\",\"name\":\"alpha\"}", {"enrich", "--dir", tasks + "/alpha"}},
      {"{}", {"enrich", "--tasks-dir", tasks}},
      {"{\"name\":\"alpha\",\"dry_run\":\"yes\"}", {"enrich", "--dir", tasks + "/alpha", "--dry-run"}},
      {"{\"dry_run\":0}", {"enrich", "--tasks-dir", tasks}},
      {"{\"dry_run\":true,\"dir\":null}", {"enrich", "--tasks-dir", tasks, "--dry-run"}},
      {"{\"dir\":5}", {"enrich", "--dir", tasks + "/5"}},
  };
  for (const auto& c : cases) {
    auto r = enrich(app, parse_body(c.body).value());
    EXPECT_EQ(r.status, 200) << c.body;
    EXPECT_EQ(bin.calls("task-enricher").back().args(), c.args) << c.body;
  }
  auto r = enrich(app, Json{{"name", "alpha"}});
  std::string invoked = bin.program("task-enricher") + " enrich --dir " + tasks + "/alpha";
  EXPECT_EQ(r.body, "{\"invoked\":\"" + invoked + "\",\"ok\":true,\"stderr\":\"note\\n\",\"stdout\":\"enriched\\n\"}\n");

  const std::size_t before = bin.calls("task-enricher").size();
  for (const char* target : {"../x", "..", ".", "a/b"}) {
    auto refused = enrich(app, Json{{"dir", target}});
    EXPECT_EQ(refused.status, 400) << target;
    EXPECT_EQ(refused.body, (Json{{"error", "invalid task name: " + qy::text::debug_quoted(target)}}.dump() + "\n"));
  }
  EXPECT_EQ(bin.calls("task-enricher").size(), before);

  bin.add("task-enricher", testing::enricher_standin(1));
  auto failed = enrich(app, Json{{"name", "beta"}});
  EXPECT_EQ(failed.status, 200);
  EXPECT_NE(failed.body.find("\"ok\":false"), std::string::npos);

  auto lines = [](const std::filesystem::path& p) {
    std::vector<Json> out;
    const std::string text = qy::testing::slurp(p);
    for (auto line : qy::text::split_lines(text))
      if (auto v = qy::json::parse(line)) out.push_back(*v);
    return out;
  };
  auto alpha = lines(app.runs_dir / "alpha" / "events.jsonl");
  ASSERT_FALSE(alpha.empty());
  EXPECT_EQ(alpha.back()["event"], "enriched");
  EXPECT_EQ(alpha.back()["run_id"], "");
  EXPECT_EQ(lines(app.runs_dir / "beta" / "events.jsonl").back()["event"], "enriched");
  EXPECT_EQ(lines(app.runs_dir / "system" / "events.jsonl").back()["event"], "enrich_all_invoked");
}

TEST(Telemetry, NewestLogsTheirLastLinesAndTheClient) {
  TempDir dir;
  FakeBin bin;
  bin.add("shmem", testing::shmem_standin());
  App app = app_in(dir, bin);
  // Task "a": seven runs of 30 lines each, the middle line of each not JSON.
  for (int run = 1; run <= 7; ++run) {
    std::string body;
    for (int i = 1; i <= 30; ++i)
      body += i == 15 ? "not json\n" : "{\"run\": " + std::to_string(run) + ", \"i\": " + std::to_string(i) + "}\n";
    auto d = app.runs_dir / "a" / ("2026010" + std::to_string(run) + "_000000_0000000" + std::to_string(run));
    std::filesystem::create_directories(d);
    qy::testing::put(d / "events.jsonl", body);
  }
  qy::testing::put(app.runs_dir / "a" / "events.jsonl", "{\"task-level\": 1}\n");
  // Task "b": one log that is not UTF-8.
  std::filesystem::create_directories(app.runs_dir / "b" / "r1");
  qy::testing::put(app.runs_dir / "b" / "r1" / "events.jsonl", "{\"x\": \"\xff\"}\n");

  Json t = *telemetry(app);
  const auto& events = t["local_events"];
  // Runs 7, 6, 5, 4, 3 of "a", each its lines 11..30 but 15; "b" none.
  ASSERT_EQ(events.size(), 5u * 19u);
  EXPECT_EQ(events[0], (Json{{"run", 7}, {"i", 11}}));
  EXPECT_EQ(events[18], (Json{{"run", 7}, {"i", 30}}));
  EXPECT_EQ(events[19], (Json{{"run", 6}, {"i", 11}}));
  EXPECT_EQ(events.back(), (Json{{"run", 3}, {"i", 30}}));
  EXPECT_EQ(t["local_events_error"], (app.runs_dir / "b" / "r1" / "events.jsonl").string() + ": not valid UTF-8");
  EXPECT_EQ(t["shmem"], Json::array());
  EXPECT_EQ(t["shmem_stats"], (Json{{"blocks", 3}}));
  EXPECT_EQ(t["shmem_keys"], (Json::array({"task-run/a/1", "task-run/b/2"})));
  auto calls = bin.calls("shmem");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].args(), (std::vector<std::string>{"--pool", "tasks", "stats"}));
  EXPECT_EQ(calls[1].args(), (std::vector<std::string>{"--pool", "tasks", "ls"}));

  app.shmem_client = (dir.path() / "missing").string();
  app.runs_dir = dir.path() / "no-runs";
  EXPECT_EQ(*telemetry(app), (Json{{"local_events", Json::array()}, {"shmem", Json::array()}}));
}

}  // namespace
}  // namespace drovemark
