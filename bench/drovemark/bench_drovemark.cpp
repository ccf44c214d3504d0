// drovemark's hot roads: the task list over a large tree (it should grow
// with the number of runs, not with log bytes; the floor is `find` over the
// same tree), events appended from eight threads, and a status snapshot
// with one silent monitor (bounded by one fetch deadline), and a
// non-graphical run start under a private tmux server with the stand-ins
// (target: at most 50 ms); the dashboard page over 300 tasks with instant
// monitors (target: at most 100 ms) and with one silent monitor, and the
// processor share of 100 pane-stream viewers of one session (target: at
// most 5% of one processor).
// The same two figures of the running program: GET /api/tasks over 300
// tasks with 5 and 10 runs each (target: at most 50 ms at 10 runs), and 100
// SSE viewers of one pane for 20 s, the program's share read from its
// /proc/PID/stat (its own time and that of the children it reaped: the
// keepers and their tmux clients). DROVEMARK_BENCH_PROGRAM names another
// build of the program to measure instead of this tree's (a comparison in
// one run); DROVEMARK_BENCH_SERVER_CPUS pins the program (taskset -c).
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <memory>
#include <thread>

#include "drovemark/capture.hpp"
#include "drovemark/events.hpp"
#include "drovemark/names.hpp"
#include "drovemark/page.hpp"
#include "drovemark/pane.hpp"
#include "lib/proc/proc.hpp"
#include "drovemark/tests/support/run_kit.hpp"
#include "drovemark/tasks.hpp"
#include "lib/http/client.hpp"
#include "tests/support/scripted_peer.hpp"
#include "tests/support/sse.hpp"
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

void BM_PageTasks300(benchmark::State& state) {
  using qy::testing::ScriptPeer;
  ScriptPeer nagios(ScriptPeer::Script{{{qy::testing::http_answer(200, "{\"alerts\": []}")}}});
  ScriptPeer browser(ScriptPeer::Script{{{qy::testing::http_answer(200, "[]")}}});
  App app = tree(300, 1, 50).app;
  app.nagios_url = nagios.base();
  app.task_browser_url = browser.base();
  for (auto _ : state) benchmark::DoNotOptimize(drovemark::render_page(app, std::nullopt));
}
BENCHMARK(BM_PageTasks300)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PageOneSilentMonitor(benchmark::State& state) {
  using qy::testing::ScriptPeer;
  ScriptPeer silent(ScriptPeer::Script{{}, true});
  ScriptPeer quick(ScriptPeer::Script{{{qy::testing::http_answer(200, "[]")}}});
  App app = tree(300, 1, 50).app;
  app.nagios_url = silent.base();
  app.task_browser_url = quick.base();
  for (auto _ : state) benchmark::DoNotOptimize(drovemark::render_page(app, std::nullopt));
}
BENCHMARK(BM_PageOneSilentMonitor)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// A sink that drops what it is given.
class Drop : public qy::http::Sink {
 public:
  bool write(std::string_view) override { return true; }
};

double cpu_seconds(int who) {
  rusage u{};
  ::getrusage(who, &u);
  auto s = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return s(u.ru_utime) + s(u.ru_stime);
}

// Task "t"'s newest run and its session on the kit's tmux server: a pane
// holding 1 to 500.
void live_pane(const drovemark::testing::RunKit& kit) {
  const std::string run = "20260102_030405_0a1b2c3d";
  fs::create_directories(kit.run_dir("t", run));
  qy::proc::Command c("tmux", {"new-session", "-d", "-x", "120", "-y", "40", "-s", drovemark::session_name("t", run),
                               "sh", "-c", "seq 1 500; exec sleep 600"});
  c.search_path = true;
  c.may_start_server = true;
  (void)qy::proc::run(c);
}

// 100 viewers for 20 s at the real 2 s period; the tmux server's own share is
// not counted (it is no child of ours).
void BM_StreamViewers100(benchmark::State& state) {
  drovemark::testing::RunKit kit;
  kit.app.pane_period = std::chrono::milliseconds(2000);
  live_pane(kit);
  for (auto _ : state) {
    std::atomic<bool> stop{false};
    const double self0 = cpu_seconds(RUSAGE_SELF), kids0 = cpu_seconds(RUSAGE_CHILDREN);
    const auto t0 = std::chrono::steady_clock::now();
    std::vector<std::thread> viewers;
    for (int i = 0; i < 100; ++i)
      viewers.emplace_back([&] {
        Drop sink;
        drovemark::watch(kit.app, "t", "", sink, [&] { return stop.load(); });
      });
    std::this_thread::sleep_for(std::chrono::seconds(20));
    stop = true;
    for (auto& v : viewers) v.join();
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // Ours (the producers) and the tmux clients' (one per capture).
    const double self = cpu_seconds(RUSAGE_SELF) - self0, kids = cpu_seconds(RUSAGE_CHILDREN) - kids0;
    state.counters["cpu_share"] = (self + kids) / wall;
    state.counters["self_share"] = self / wall;
    state.counters["clients_share"] = kids / wall;
  }
}
BENCHMARK(BM_StreamViewers100)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

namespace {

// The program on a free port over the app's folders.
std::expected<qy::testing::Child, std::string> start_program(const App& app) {
  const char* other = std::getenv("DROVEMARK_BENCH_PROGRAM");
  const std::string program = other && *other ? other : DROVEMARK_PROGRAM;
  const std::uint16_t port = qy::testing::free_port();
  std::vector<std::string> args{"--port",      std::to_string(port),    "--tasks-dir", app.tasks_dir.string(),
                                "--runs-dir",  app.runs_dir.string(),   "--tmux-logs", app.tmux_logs.string()};
  if (const char* cpus = std::getenv("DROVEMARK_BENCH_SERVER_CPUS"); cpus && *cpus) {
    // taskset execs the program in its own process: the pid stays the program's.
    args.insert(args.begin(), {"-c", cpus, program});
    return qy::testing::Child::start("taskset", args, port);
  }
  return qy::testing::Child::start(program, args, port);
}

void BM_ProgramApiTasks(benchmark::State& state) {
  const int runs = static_cast<int>(state.range(0));
  Tree& t = tree(300, runs, 200);
  auto child = start_program(t.app);
  if (!child) {
    state.SkipWithError(child.error().c_str());
    return;
  }
  qy::http::Client client;
  const std::string url = child->base_url() + "/api/tasks";
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto r = client.get(url);
    if (!r || r->status != 200) {
      state.SkipWithError(r ? ("answered " + std::to_string(r->status)).c_str() : r.error().message.c_str());
      break;
    }
    bytes = r->body.size();
  }
  state.counters["tasks"] = 300;
  state.counters["runs"] = runs;
  state.counters["body_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_ProgramApiTasks)
    ->Arg(5)
    ->Arg(10)
    ->Repetitions(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// utime + stime and cutime + cstime of a process, in seconds.
std::pair<double, double> proc_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto close = stat.rfind(')');
  if (close == std::string::npos) return {-1, -1};
  // After the name: state (field 3) … utime is field 14.
  std::istringstream fields(stat.substr(close + 2));
  std::vector<std::string> f;
  for (std::string x; fields >> x && f.size() < 15;) f.push_back(x);
  if (f.size() < 15) return {-1, -1};
  const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  return {(std::stod(f[11]) + std::stod(f[12])) / tick, (std::stod(f[13]) + std::stod(f[14])) / tick};
}

// 100 viewers of one live pane for 20 s at the program's 2 s period.
void BM_ProgramPaneViewers100(benchmark::State& state) {
  drovemark::testing::RunKit kit;
  live_pane(kit);
  auto child = start_program(kit.app);
  if (!child) {
    state.SkipWithError(child.error().c_str());
    return;
  }
  const std::string url = child->base_url() + "/api/task/t/watch";
  for (auto _ : state) {
    std::vector<qy::testing::SseReader> viewers;
    for (int i = 0; i < 100; ++i) {
      auto v = qy::testing::SseReader::open(url);
      if (!v || v->status() != 200) {
        state.SkipWithError(v ? "the stream answered another status" : v.error().c_str());
        return;
      }
      viewers.push_back(std::move(*v));
    }
    // Every viewer has its first frame before the clock starts.
    for (auto& v : viewers)
      if (!v.next()) {
        state.SkipWithError("a viewer got no frame");
        return;
      }
    std::atomic<bool> stop{false};
    std::atomic<long> frames{0}, empty{0};
    const auto [self0, kids0] = proc_seconds(child->pid());
    const auto t0 = std::chrono::steady_clock::now();
    std::vector<std::thread> readers;
    for (auto& v : viewers)
      readers.emplace_back([&, r = &v] {
        while (!stop)
          if (auto ev = r->next(std::chrono::milliseconds(200))) {
            ++frames;
            if (ev->data.find("500") == std::string::npos) ++empty;
          }
      });
    std::this_thread::sleep_for(std::chrono::seconds(20));
    const auto [self1, kids1] = proc_seconds(child->pid());
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    stop = true;
    for (auto& r : readers) r.join();
    state.counters["cpu_share"] = (self1 - self0 + kids1 - kids0) / wall;
    state.counters["self_share"] = (self1 - self0) / wall;
    state.counters["children_share"] = (kids1 - kids0) / wall;
    state.counters["frames_per_s"] = static_cast<double>(frames) / wall;
    if (empty > 0) state.SkipWithError("a frame lacked the pane's text");
  }
}
BENCHMARK(BM_ProgramPaneViewers100)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
