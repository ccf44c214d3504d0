// drovemark's hot roads: the task list over a large tree (it should grow
// with the number of runs, not with log bytes; the floor is `find` over the
// same tree), events appended from eight threads, and a status snapshot
// with one silent monitor (bounded by one fetch deadline), and a
// non-graphical run start under a private tmux server with the stand-ins
// (target: at most 50 ms).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <thread>

#include "drovemark/capture.hpp"
#include "drovemark/events.hpp"
#include "drovemark/tests/support/run_kit.hpp"
#include "drovemark/tasks.hpp"
#include "tests/support/scripted_peer.hpp"
#include "tests/support/support.hpp"

namespace {

namespace fs = std::filesystem;
using drovemark::App;

// One tree per shape, built once: tasks × runs × lines a log.
struct Tree {
  qy::testing::TempDir dir{"drovemark-bench"};
  App app;
};

Tree& tree(int tasks, int runs, int lines) {
  static std::map<std::tuple<int, int, int>, std::unique_ptr<Tree>> trees;
  auto& t = trees[{tasks, runs, lines}];
  if (t) return *t;
  t = std::make_unique<Tree>();
  t->app.tasks_dir = t->dir.path() / "tasks";
  t->app.runs_dir = t->dir.path() / "runs";
  t->app.tmux_logs = t->dir.path() / "logs";
  std::string log;
  for (int i = 0; i < lines; ++i)
    log += "{\"timestamp\": \"2026-01-01T00:00:00.000000+00:00\", \"task\": \"task-000\", \"run_id\": "
           "\"20260101_000000_00000000\", \"event\": \"tick\", \"tmux_session\": \"task-x\", \"i\": " +
           std::to_string(i) + ", \"pad\": \"" + std::string(120, 'p') + "\"}\n";
  for (int k = 0; k < tasks; ++k) {
    char name[32];
    std::snprintf(name, sizeof name, "task-%03d", k);
    fs::path folder = t->app.tasks_dir / name;
    fs::create_directories(folder / "logs");
    qy::testing::put(folder / "TASK.md", ">status: open\n" + std::string(6000, 't') + "\n");
    qy::testing::put(folder / "SYSTEM.md", std::string(30000, 's'));
    qy::testing::put(folder / "meta.json", "{\"status\": \"open\", \"priority\": 1}");
    qy::testing::put(folder / "summary.json", "{\"status\": \"done\", \"owner\": \"x\"}");
    for (int r = 0; r < runs; ++r) {
      char id[40];
      std::snprintf(id, sizeof id, "20260101_%06d_%08x", r, r);
      fs::path run = t->app.runs_dir / name / id;
      fs::create_directories(run);
      qy::testing::put(run / "events.jsonl", log);
    }
  }
  return *t;
}

void BM_TasksList(benchmark::State& state) {
  const int runs = static_cast<int>(state.range(0)), lines = static_cast<int>(state.range(1));
  Tree& t = tree(300, runs, lines);
  for (auto _ : state) {
    auto list = drovemark::tasks_list(t.app);
    benchmark::DoNotOptimize(list);
    if (!list || list->size() != 300) state.SkipWithError("wrong list");
  }
  state.counters["runs"] = runs;
  state.counters["log_lines"] = lines;
}
BENCHMARK(BM_TasksList)
    ->Args({1, 200})
    ->Args({5, 200})
    ->Args({10, 200})
    ->Args({10, 50})
    ->Args({10, 800})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The floor: one pass of find over the same tree, one stat per entry.
void BM_FindFloor(benchmark::State& state) {
  Tree& t = tree(300, 10, 200);
  const std::string cmd = "find '" + t.dir.path().string() + "' -printf '%s\\n' > /dev/null";
  for (auto _ : state)
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("find failed");
}
BENCHMARK(BM_FindFloor)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_EventsEightThreads(benchmark::State& state) {
  qy::testing::TempDir dir("drovemark-bench-events");
  const fs::path runs = dir.path() / "runs";
  constexpr int kThreads = 8, kEach = 5000;
  for (auto _ : state) {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i)
          drovemark::write_event(runs, "t", "tick", std::string("r"), {{"thread", t}, {"i", i}});
      });
    for (auto& th : threads) th.join();
    state.PauseTiming();
    fs::remove(runs / "t" / "r" / "events.jsonl");
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kThreads * kEach);
}
BENCHMARK(BM_EventsEightThreads)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_StatusOneSilentMonitor(benchmark::State& state) {
  using qy::testing::ScriptPeer;
  ScriptPeer silent(ScriptPeer::Script{{}, true});
  ScriptPeer quick(ScriptPeer::Script{{{qy::testing::http_answer(200, "[]")}}});
  App app;
  app.nagios_url = silent.base();
  app.task_browser_url = quick.base();
  for (auto _ : state) benchmark::DoNotOptimize(drovemark::state_snapshot(app));
}
BENCHMARK(BM_StatusOneSilentMonitor)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

void BM_StartRun(benchmark::State& state) {
  drovemark::testing::RunKit kit;
  fs::create_directories(kit.app.tasks_dir / "t");
  std::vector<std::string> ids;
  for (auto _ : state) {
    auto r = drovemark::start_run(kit.app, "t", {});
    if (!r || r->status != 200) {
      state.SkipWithError((r ? "start answered " + std::to_string(r->status) : "start failed: " + r.error()).c_str());
      break;
    }
    ids.push_back(drovemark::Json::parse(r->body)["run_id"].get<std::string>());
  }
  // The watchers write into the tree until their runs end.
  for (const auto& id : ids)
    (void)drovemark::testing::RunKit::wait_for_text(kit.run_dir("t", id) / "events.jsonl", "completed");
}
BENCHMARK(BM_StartRun)->Iterations(40)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
