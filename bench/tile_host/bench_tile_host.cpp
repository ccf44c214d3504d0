// The tile host on the request road: get() inside the check interval (a
// lock and a handle copy), a fingerprint of a mount directory of N
// documents (what one check past the interval costs when nothing changed),
// and a full rebuild of the table (what every request would pay without the
// fingerprint).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "server/tiles/tile_host.hpp"

namespace th = quillory::tile_host;
namespace mt = quillory::tile_mount;

namespace {

// Removes the documents written for the runs when the program ends.
struct Dirs {
  std::vector<std::filesystem::path> made;
  ~Dirs() {
    std::error_code ec;
    for (const auto& d : made) std::filesystem::remove_all(d, ec);
  }
} dirs;

std::string prepare(int n) {
  auto dir = std::filesystem::temp_directory_path() /
             ("ql-bench-tile-host-" + std::to_string(getpid()) + "-" + std::to_string(n));
  std::filesystem::create_directories(dir);
  dirs.made.push_back(dir);
  for (int i = 0; i < n; ++i)
    std::ofstream(dir / ("m" + std::to_string(i) + ".json"))
        << R"({"name":"m)" << i << R"(","title":"mount )" << i
        << R"(","provider":{"kind":"static","dir":"/srv/www"},"tags":["a","b"]})";
  setenv("JOLV_TILE_MOUNTS", dir.c_str(), 1);
  setenv("JOLV_TILE_PUBLISH_DIR", (dir / "published").c_str(), 1);
  return dir.string();
}

void BM_GetWithinInterval(benchmark::State& state) {
  prepare(static_cast<int>(state.range(0)));
  th::TileHost host;
  for (auto _ : state) benchmark::DoNotOptimize(host.get());
}
BENCHMARK(BM_GetWithinInterval)->Arg(200);

void BM_FingerprintUnchanged(benchmark::State& state) {
  std::string dir = prepare(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(th::fingerprint_in({dir}));
}
BENCHMARK(BM_FingerprintUnchanged)->Arg(20)->Arg(200);

void BM_RebuildTable(benchmark::State& state) {
  std::string dir = prepare(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(mt::MountTable::discover_in({dir}));
}
BENCHMARK(BM_RebuildTable)->Arg(20)->Arg(200);

}  // namespace

BENCHMARK_MAIN();
