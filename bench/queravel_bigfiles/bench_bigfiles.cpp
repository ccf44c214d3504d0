// The parse of one history's cat-file output at the 400,000-line cut: every
// line split, its size read, the large blobs sorted, 60 kept with verdicts.
// Target: under 100 ms.
#include <benchmark/benchmark.h>

#include <string>

#include "queravel/bigfiles/plan.hpp"

namespace {

std::string output(std::size_t lines) {
  std::string out;
  out.reserve(lines * 48);
  for (std::size_t i = 0; i < lines; ++i) {
    switch (i % 4) {
      case 0: out += "commit 245 \n"; break;
      case 1: out += "tree 1032 src/module" + std::to_string(i % 97) + "\n"; break;
      default:
        out += "blob " + std::to_string((i * 7919) % 9000000) + " src/module" + std::to_string(i % 97) +
               "/file " + std::to_string(i) + (i % 3 ? ".rs" : ".json") + "\n";
    }
  }
  return out;
}

void BM_ParseCatFile(benchmark::State& state) {
  const std::string text = output(queravel::bigfiles::kHistoryLines);
  std::size_t kept = 0;
  for (auto _ : state) {
    auto blobs = queravel::bigfiles::parse_blobs(text, 5u << 20);
    kept = blobs.size();
    benchmark::DoNotOptimize(blobs);
  }
  state.counters["blobs_kept"] = static_cast<double>(kept);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseCatFile)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
