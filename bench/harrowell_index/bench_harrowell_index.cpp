// build_index over a 10,000-row ledger of checkouts on the dated layout
// (half registered in the time root's .gitmodules), warm cache: the ledger
// read, the grouping, two stats per checkout, the .gitmodules read and the
// sort. Peer: `find` over the same tree. Target: build_index <= 50 ms.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "harrowell/src/index/index.hpp"
#include "lib/proc/proc.hpp"
#include "tests/support/support.hpp"

namespace fs = std::filesystem;

namespace {

struct Tree {
  qy::testing::TempDir dir{"bench-harrowell-index"};
  fs::path ledger;
  std::string prefix;

  Tree() {
    const fs::path root = dir.path() / "time-2025";
    std::string rows, modules;
    for (int i = 0; i < 10000; ++i) {
      char rel[64];
      std::snprintf(rel, sizeof rel, "%02d-m/%02d/repo%d", i % 12 + 1, (i / 12) % 28 + 1, i);
      fs::create_directories(root / rel / ".git");
      rows += "checkout\towner" + std::to_string(i % 97) + "\trepo" + std::to_string(i) + "\t" + (root / rel).string() +
              "\n";
      if (i % 2 == 0) modules += "[submodule \"x\"]\n\tpath = " + std::string(rel) + "\n";
    }
    qy::testing::put(root / ".gitmodules", modules);
    ledger = dir.path() / "master-list.tsv";
    qy::testing::put(ledger, rows);
    prefix = (dir.path() / "time-").string();
  }
};

Tree& tree() {
  static Tree t;
  return t;
}

void BM_build_index(benchmark::State& state) {
  Tree& t = tree();
  for (auto _ : state) {
    harrowell::Index idx = harrowell::build_index(t.ledger, t.prefix);
    if (idx.entries.size() != 10000) state.SkipWithError("wrong entry count");
    benchmark::DoNotOptimize(idx);
  }
}
BENCHMARK(BM_build_index)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_find_peer(benchmark::State& state) {
  Tree& t = tree();
  for (auto _ : state) {
    auto out = qy::proc::run(qy::proc::Command("/usr/bin/find", {t.dir.path().string(), "-name", ".git"}),
                             {.timeout = std::chrono::seconds(60)});
    if (!out || !out->success()) state.SkipWithError("find failed");
  }
}
BENCHMARK(BM_find_peer)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
