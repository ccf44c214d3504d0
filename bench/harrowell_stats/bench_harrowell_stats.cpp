// GET /stats over a 100,000-record telemetry log: the page after the file
// changed (every line parsed and aggregated again) and unchanged (the
// aggregates kept by the file's stamp). Targets: <= 300 ms after a
// change, <= 5 ms unchanged.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "harrowell/src/main/app.hpp"
#include "harrowell/src/main/handlers.hpp"
#include "tests/support/support.hpp"

namespace {

struct Log {
  qy::testing::TempDir dir{"bench-harrowell-stats"};
  std::shared_ptr<harrowell::App> app = std::make_shared<harrowell::App>();

  Log() {
    app->telemetry_log = dir.path() / "telemetry.jsonl";
    const char* actions[] = {"audit", "check", "dry-run", "onboard", "recent", "refresh", "onboard-x.sh"};
    std::string text;
    for (int i = 0; i < 100000; ++i) {
      text += fmt::format(
          "{{\"action\":\"{}\",\"argv\":[\"/home/u/tools/check-onboarded.sh\",\"owner{}/repo{}\",\"--deep\"],"
          "\"config\":{{\"since\":\"2024-0{}-01\",\"owner\":\"owner{}\"}},\"elapsed_ms\":{},\"exit\":{},\"ok\":{},"
          "\"repo\":\"owner{}/repo{}\",\"ts\":{}}}\n",
          actions[i % 7], i % 97, i, i % 9 + 1, i % 31, i % 5000, i % 3, i % 3 == 0 ? "true" : "false", i % 97, i,
          1767225600 + i);
    }
    qy::testing::put(app->telemetry_log, text);
  }
};

Log& log() {
  static Log l;
  return l;
}

void BM_stats_after_a_change(benchmark::State& state) {
  Log& l = log();
  long tick = 0;
  for (auto _ : state) {
    // A new modification time is a new stamp: the whole log is read again.
    timespec times[2] = {{0, UTIME_OMIT}, {1700000000 + ++tick, 0}};
    ::utimensat(AT_FDCWD, l.app->telemetry_log.c_str(), times, 0);
    benchmark::DoNotOptimize(harrowell::stats_page(*l.app, ""));
  }
}
BENCHMARK(BM_stats_after_a_change)->Unit(benchmark::kMillisecond);

void BM_stats_unchanged(benchmark::State& state) {
  Log& l = log();
  (void)harrowell::stats_page(*l.app, "");
  for (auto _ : state) benchmark::DoNotOptimize(harrowell::stats_page(*l.app, ""));
}
BENCHMARK(BM_stats_unchanged)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
