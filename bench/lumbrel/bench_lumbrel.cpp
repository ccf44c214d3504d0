// The run engine's two hot roads: draining a flood of output (100 MB of
// 80-byte lines, against `cat` of the same file into /dev/null as the floor;
// target at most 2 s), and the logs answer of a run holding 200 KB of output
// (target at most 2 ms median); and the approval list at 10,000 records
// (target at most 5 ms median).
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include "lib/proc/proc.hpp"
#include "lumbrel/engine.hpp"
#include "lumbrel/front.hpp"

namespace {

namespace fs = std::filesystem;

// Flood writes the big file and a small shell script that prints it, which the engine is given as
// its pipelight program. The floor and the drain benchmark share one Flood through flood(), so
// both move the same bytes. The logs and approval benchmarks start no process: they fill an App in
// memory and call dispatch directly, without a socket.
struct Flood {
  fs::path dir;
  fs::path data;
  fs::path program;
  Flood() {
    char tmpl[] = "/tmp/bench-lumbrel-XXXXXX";
    // mkdtemp writes the final name over the X's, so the template has to be a writable array.
    dir = ::mkdtemp(tmpl);
    data = dir / "flood.txt";
    std::string line(79, 'x');
    line.push_back('\n');
    std::string block;
    for (int i = 0; i < 1000; ++i) block += line;
    std::ofstream out(data, std::ios::binary);
    // A block is 1000 lines of 80 bytes, or 80,000 bytes, which 1250 rounds bring to the total.
    for (int i = 0; i < 1250; ++i) out << block;  // 100,000,000 bytes
    out.close();
    program = dir / "pipelight";
    std::ofstream sh(program);
    // exec puts cat in the shell's place, so the process the engine started is the one that
    // writes. Arguments passed to the script are ignored.
    sh << "#!/bin/sh\nexec cat '" << data.string() << "'\n";
    // Closed before any run: the text must be on file, and Linux can refuse to execute a file
    // still open for writing.
    sh.close();
    fs::permissions(program, fs::perms::owner_all);
  }
  ~Flood() { fs::remove_all(dir); }
};

}  // namespace

static Flood& flood() {
  static Flood f;
  return f;
}

static void BM_CatFloor(benchmark::State& state) {
  for (auto _ : state) {
    // The shell is there for the redirection, which keeps the bytes out of the pipe to this
    // program.
    qy::proc::Command cmd("/bin/sh", {"-c", "cat '" + flood().data.string() + "' > /dev/null"});
    qy::proc::RunOptions ro;
    ro.timeout = std::chrono::seconds(60);
    auto r = qy::proc::run(cmd, ro);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_CatFloor)->Unit(benchmark::kMillisecond)->Iterations(3);

static void BM_DrainFlood(benchmark::State& state) {
  auto app = std::make_shared<lumbrel::App>();
  app->root = flood().dir.string();
  app->pipelight_bin = flood().program.string();
  app->declared = {"flood"};
  app->allow = {"flood"};
  for (auto _ : state) {
    // 202 only says that the run was accepted. It goes on after start returns, so the loop below
    // polls until the state is no longer running; the 5 ms sleep can add about that much to each
    // measured run.
    auto s = lumbrel::start(app, "flood");
    if (s.status != 202) state.SkipWithError("not started");
    while (app->snapshot("flood")["state"] == "running") std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  auto rec = app->snapshot("flood");
  if (rec["state"] != "ok") state.SkipWithError("run did not end ok");
  // Shows how much of the flood the record kept, which need not be all that was drained.
  state.counters["output_bytes"] = static_cast<double>(rec["output"].get<std::string>().size());
}
BENCHMARK(BM_DrainFlood)->Unit(benchmark::kMillisecond)->Iterations(3);

static void BM_LogsAt200KB(benchmark::State& state) {
  auto app = std::make_shared<lumbrel::App>();
  app->root = "/nonexistent";
  app->declared = {"build"};
  lumbrel::RunRecord rec;
  rec.name = "build";
  rec.run_id = "000000000000";
  rec.state = "running";
  // 80-byte lines reach the limit exactly: 2500 of them are 200,000 bytes.
  std::string line(79, 'x');
  line.push_back('\n');
  while (rec.output.size() < 200'000) rec.output += line;
  app->runs["build"] = rec;
  for (auto _ : state) {
    auto req = qy::http::Request::with_body("GET", "/api/pipelines/build/logs", "");
    auto res = lumbrel::dispatch(app, req);
    benchmark::DoNotOptimize(res.body.data());
  }
}
// Five repetitions with only the aggregates shown, since the target is set on the median.
BENCHMARK(BM_LogsAt200KB)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

static void BM_ApprovalListAt10000(benchmark::State& state) {
  auto app = std::make_shared<lumbrel::App>();
  app->root = "/nonexistent";
  for (int i = 0; i < 10'000; ++i) {
    // Twelve hex digits and the closing NUL; 10 becomes 00000000000a. The padding makes the ids
    // sort in the order they were made.
    char id[13];
    std::snprintf(id, sizeof id, "%012x", i);
    app->approvals[id] = {{"consumed", false}, {"created", 1.7e9 + i}, {"decided", nullptr},
                          {"id", id},          {"kind", "agent"},      {"note", ""},
                          {"pipeline", "pi agent"}, {"question", "allow this call?"}, {"state", "pending"}};
  }
  for (auto _ : state) {
    auto req = qy::http::Request::with_body("GET", "/api/approvals", "");
    auto res = lumbrel::dispatch(app, req);
    benchmark::DoNotOptimize(res.body.data());
  }
}
BENCHMARK(BM_ApprovalListAt10000)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

BENCHMARK_MAIN();
