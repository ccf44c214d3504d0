// The nixstore kind's render over a generated 100,000-line survey: 20,000
// packages at five versions each, two stores, some outputs sharing a
// version. The fragment size is reported as a counter.
#include <benchmark/benchmark.h>

#include <string>

#include "tessoran/tiles/catalogue.hpp"

namespace {

std::string survey(int lines) {
  std::string s;
  s.reserve(static_cast<std::size_t>(lines) * 80);
  for (int i = 0; i < lines; ++i) {
    if (i == lines / 2) s += "# store /mnt/other\n";
    const int pkg = i / 5, ver = i % 5;
    char hash[33];
    std::snprintf(hash, sizeof hash, "%032d", i);
    s += "/nix/store/";
    s += hash;
    s += "-pkg" + std::to_string(pkg) + "-1." + std::to_string(ver * 3 % 5) + (ver == 4 ? ".0-dev" : "");
    s += " " + std::to_string(1000 + i * 37 % 100000) + "\n";
  }
  return s;
}

void nixstore_render(benchmark::State& state) {
  const auto kind = tessoran::tiles::get("nixstore");
  const tessoran::tiles::TileInput input{"bench", "", survey(static_cast<int>(state.range(0)))};
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto html = kind->render(input);
    bytes = html->size();
    benchmark::DoNotOptimize(html);
  }
  state.counters["fragment_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(nixstore_render)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
