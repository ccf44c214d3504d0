// The build runner's two hot roads, on files in the page cache:
// - SourceDigest: the source digest over 500 MB of sources (50 files of
//   10 MB). Target: 1 GB/s or more (peer: `openssl dgst -sha256` took
//   0.42 s for 500 MB here).
// - CacheHitRun: a whole run over a 50-crate workspace whose programs are
//   all in the cache (no cargo: PATH holds none). Target: the run within
//   the time of the 50 source digests plus 50 ms; "overhead_ms" is the
//   difference.
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tools/forgewen/build_runner.hpp"
#include "tools/forgewen/program.hpp"
#include "tools/hoardel/cache.hpp"

namespace fs = std::filesystem;
using forgewen::build_runner::BuildRunner;

namespace {

struct Scratch {
  fs::path root = fs::temp_directory_path() / ("bench-forgewen-" + std::to_string(::getpid()));
  Scratch() { fs::create_directories(root); }
  ~Scratch() { fs::remove_all(root); }
};

Scratch& scratch() {
  static Scratch s;
  return s;
}

void write_file(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

void SourceDigest(benchmark::State& state) {
  const fs::path crate = scratch().root / "big";
  const std::size_t file_size = 10u << 20;
  const int files = 50;
  std::string block(file_size, '\0');
  std::uint64_t x = 0x9E3779B97F4A7C15ULL;
  for (auto& c : block) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    c = static_cast<char>(x);
  }
  for (int i = 0; i < files; ++i) {
    block[0] = static_cast<char>(i);
    write_file(crate / "src" / ("f" + std::to_string(i) + ".rs"), block);
  }
  (void)BuildRunner::source_digest(crate.string());  // into the page cache
  for (auto _ : state) {
    auto d = BuildRunner::source_digest(crate.string());
    if (!d) state.SkipWithError(d.error().message.c_str());
    benchmark::DoNotOptimize(d);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * files * static_cast<std::int64_t>(file_size));
  fs::remove_all(crate);
}
BENCHMARK(SourceDigest)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void CacheHitRun(benchmark::State& state) {
  const fs::path base = scratch().root / "ws";
  const fs::path ws = base / "w";
  const int crates = 50;
  auto cache = hoardel::Cache::create(base / "h");
  std::vector<std::string> dirs;
  for (int i = 0; i < crates; ++i) {
    const std::string name = "crate" + std::to_string(i);
    const fs::path dir = ws / name;
    write_file(dir / "Cargo.toml", "[package]\nname = \"" + name + "\"\nversion = \"0.1.0\"\n");
    for (int f = 0; f < 20; ++f)
      write_file(dir / "src" / ("m" + std::to_string(f) + ".rs"), std::string(4096, static_cast<char>('a' + f)));
    dirs.push_back(dir.string());
    auto digest = BuildRunner::source_digest(dir.string());
    auto stored = cache->store(std::string(1u << 20, static_cast<char>(i)));  // a 1 MiB program
    if (!digest || !stored || !cache->link_key("crate:" + name + ":" + *digest, *stored)) {
      state.SkipWithError("set-up failed");
      return;
    }
  }
  // No cargo anywhere: a miss would fail the run.
  ::setenv("PATH", (base / "nobin").c_str(), 1);
  const std::vector<std::string> args = {(base / "h").string(), (base / "f").string(), ws.string()};
  double overhead_total = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    for (const auto& d : dirs) benchmark::DoNotOptimize(BuildRunner::source_digest(d));
    auto t1 = std::chrono::steady_clock::now();
    std::ostringstream err;
    int status = forgewen::run_program(args, err);
    auto t2 = std::chrono::steady_clock::now();
    if (status != 0) state.SkipWithError(err.str().c_str());
    const double digest_s = std::chrono::duration<double>(t1 - t0).count();
    const double run_s = std::chrono::duration<double>(t2 - t1).count();
    state.SetIterationTime(run_s);
    overhead_total += (run_s - digest_s) * 1000.0;
  }
  state.counters["overhead_ms"] = overhead_total / static_cast<double>(state.iterations());
  fs::remove_all(base);
}
BENCHMARK(CacheHitRun)->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(1.0);

}  // namespace

BENCHMARK_MAIN();
