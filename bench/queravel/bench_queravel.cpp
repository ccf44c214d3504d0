// A whole queue run over the fixture organisation: 130 listed, 120
// selected, 110 bare mirrors that each fetch one new commit from a local
// upstream, and the GitHub facts from the loopback stand-in. Each
// iteration gets a fresh organisation (made outside the timing) and runs
// listing, selection, the fetch pool, the facts, the snapshot and QUEUE.md.
// Wall time per run, by the number of fetch workers.
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "queravel/base/opts.hpp"
#include "queravel/queue/build.hpp"
#include "queravel/tests/support/fixture_org.hpp"
#include "tests/support/github/github_standin.hpp"

namespace fs = std::filesystem;

namespace {

void full_build(benchmark::State& state) {
  const auto workers = state.range(0);
  const fs::path base = fs::temp_directory_path() / ("bench-queravel-" + std::to_string(::getpid()));
  ::setenv("GITHUB_TOKEN", "bench", 1);
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const fs::path root = base / std::to_string(round++);
    fs::remove_all(root);
    ::setenv("QUERAVEL_ROOT", root.c_str(), 1);
    auto hub = std::make_unique<qy::testing::GithubStandin>();
    queravel::queue::Env env;
    env.gh.root = hub->root();
    env.mirror_dir = root / "mirrors";
    env.progress = [](std::string_view) {};
    queravel::testing::make_fixture_org(root / "work", env.mirror_dir, *hub);
    auto o = queravel::opts::Opts::parse("--date 2026-11-24 --workers " + std::to_string(workers));
    state.ResumeTiming();

    auto r = queravel::queue::build(*o, env);

    state.PauseTiming();
    if (!r || (*r)["selected"] != 120 || (*r)["head_moved"] != 110) {
      state.SkipWithError(r ? r->dump().c_str() : r.error().c_str());
    }
    hub.reset();
    fs::remove_all(root);
    state.ResumeTiming();
  }
  fs::remove_all(base);
}

}  // namespace

BENCHMARK(full_build)->Arg(1)->Arg(8)->Arg(32)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
