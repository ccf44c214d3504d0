// Reading a 100,000-line spool index: a cold full parse against the cached
// view after one appended line. Prints the ratio at the end.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

#include "server/model/index.hpp"

namespace fs = std::filesystem;
using quillory::handlers::read_index_entries;
using quillory::handlers::shared_index;

namespace {

// The spool on disk is built once, on the first call to spool(), and is then shared by both
// registered benchmarks and by main. Its index starts at kLines records and grows by one with each
// append_one(), so later reads see a slightly longer file. main lets the registered benchmarks
// finish first, then takes its own cold and warm timings on the same spool for the printed ratio.
constexpr int kLines = 100000;

struct Spool {
  fs::path dir;
  std::string path;
  int appended = 0;
  Spool() {
    dir = fs::temp_directory_path() / ("bench-index-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    path = dir.string();
    // The stream is local to the constructor, so it is flushed and closed before spool() hands the
    // directory to a reader.
    std::ofstream out(dir / "index.jsonl", std::ios::binary);
    for (int i = 0; i < kLines; ++i) out << line(i) << '\n';
  }
  ~Spool() { fs::remove_all(dir); }
  static std::string line(int i) {
    quillory::model::PasteIndex r;
    r.id = "20250102_030405_some_title_here_" + std::to_string(i);
    r.title = "Some title here number " + std::to_string(i);
    r.description = "A description of the paste with a few words in it";
    r.keywords = {"alpha", "beta", "gamma"};
    r.cid = "bafkreigh2akiscaildcqabsyg3dfr6chu3fgpregiymsck7e7aqa4s52zy";
    r.witness = std::string(64, 'a');
    r.timestamp = "20250102_030405";
    r.filename = r.id + ".txt";
    r.ngrams = {{"some title here", 1}, {"title here number", 1}};
    r.size = 1234;
    r.uucp_path = "/var/spool/" + r.filename;
    return quillory::model::write_paste_index(r);
  }
  void append_one() {
    std::ofstream out(dir / "index.jsonl", std::ios::binary | std::ios::app);
    // Numbering goes on where the constructor stopped: the first append writes line(100000), the
    // next line(100001), so ids do not repeat.
    out << line(kLines + appended++) << '\n';
  }
};

Spool& spool() {
  static Spool s;
  return s;
}

void BM_ColdFullRead(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(read_index_entries(spool().path));
}
BENCHMARK(BM_ColdFullRead)->Unit(benchmark::kMillisecond);

void BM_CachedAfterAppend(benchmark::State& state) {
  // Done outside the loop, so the first timed pass does not pay for reading the whole index.
  shared_index(spool().path);  // warm
  for (auto _ : state) {
    // The clock stands still while the line is written; only the read that picks it up is timed.
    state.PauseTiming();
    spool().append_one();
    state.ResumeTiming();
    benchmark::DoNotOptimize(shared_index(spool().path)->size());
  }
}
BENCHMARK(BM_CachedAfterAppend)->Unit(benchmark::kMicrosecond);

// Mean wall time of n calls in seconds; n must be above zero, since it is the divisor.
template <typename F>
double seconds_per_call(int n, F&& f) {
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < n; ++i) f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() / n;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  double cold = seconds_per_call(5, [] { benchmark::DoNotOptimize(read_index_entries(spool().path)); });
  shared_index(spool().path);
  double warm = 0;
  const int rounds = 200;
  for (int i = 0; i < rounds; ++i) {
    spool().append_one();
    // One call per append, because a second call would find nothing new to read.
    warm += seconds_per_call(1, [] { benchmark::DoNotOptimize(shared_index(spool().path)->size()); });
  }
  warm /= rounds;
  // Both means are in seconds: cold 0.2 and warm 0.00005 print as 200.00 ms, 50.0 us and 4000x.
  std::printf("index of %d lines: cold full read %.2f ms, cached view after one append %.1f us; "
              "ratio %.0fx\n",
              kLines, cold * 1e3, warm * 1e6, cold / warm);
  return 0;
}
