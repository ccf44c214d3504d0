// scan over a 2 MiB mixed Lean source (mostly clean lines, a hit every few
// lines, some non-ASCII text), beside `grep -F -n -f` with the 17 patterns
// over the same file (wall time: grep runs as a child).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "provenor/scan.hpp"

namespace {

// Cycles through the 14 lines until the text reaches 2 MiB (2,097,152 bytes). Whole lines are
// added, so it ends on a newline and may run over by less than one line.
std::string sample() {
  static const char* const lines[] = {
      "theorem add_comm' (a b : Nat) : a + b = b + a := by",
      "  induction a with",
      "  | zero => simp",
      "  | succ n ih => omega",
      "def fib : Nat → Nat",
      "  | 0 => 0 | 1 => 1 | n + 2 => fib n + fib (n + 1)",
      "-- λ-terms and ∀ x, x ≤ x hold here",
      "example : 2 + 2 = 4 := by sorry",
      "@[extern \"lean_fast\"] opaque fast : Nat → Nat",
      "partial def loop (n : Nat) : IO Unit := loop n",
      "open IO.FS in",
      "",
      "/-- documentation of `sorryAx` and builtin_initialize -/",
      "#eval fib 10",
  };
  std::string s;
  std::size_t i = 0;
  while (s.size() < (2u << 20)) {
    s += lines[i % (sizeof lines / sizeof *lines)];
    s += '\n';
    i += 1;
  }
  return s;
}

// Built once on first use and then shared, so all three benchmarks read the same bytes.
const std::string& source() {
  static const std::string s = sample();
  return s;
}

void BM_Scan(benchmark::State& state) {
  std::size_t found = 0;
  for (auto _ : state) {
    auto f = qy::provenor::scan(source());
    found = f.size();
    benchmark::DoNotOptimize(f);
  }
  state.counters["findings"] = static_cast<double>(found);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(source().size()));
}
BENCHMARK(BM_Scan)->Unit(benchmark::kMillisecond)->UseRealTime();

// Times the scan together with building the JSON answer and turning it into text.
void BM_ScanAnswer(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(qy::provenor::scan_json(source()).dump());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(source().size()));
}
BENCHMARK(BM_ScanAnswer)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same file through grep, output thrown away; includes the start of grep.
void BM_GrepSamePatterns(benchmark::State& state) {
  // mkdtemp fills in the X characters in place, so this must be a writable array.
  char dir[] = "/tmp/bench-provenor-scan.XXXXXX";
  if (!::mkdtemp(dir)) {
    state.SkipWithError("mkdtemp");
    return;
  }
  const std::string file = std::string(dir) + "/Post.lean";
  const std::string patterns = std::string(dir) + "/patterns";
  std::ofstream(file, std::ios::binary) << source();
  {
    // The block closes the pattern file before grep opens it. Taking the patterns from kScanRules
    // keeps grep on the same set as scan.
    std::ofstream p(patterns, std::ios::binary);
    for (const auto& r : qy::provenor::kScanRules) p << r.pattern << '\n';
  }
  const std::string cmd = "grep -F -n -f " + patterns + " " + file + " > /dev/null";
  // grep exits with 0 only when some line matched; no match (1) and an error (2) both count as
  // failures here.
  for (auto _ : state)
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("grep failed");
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(source().size()));
  // Both files go first, since rmdir removes only an empty directory.
  std::remove(file.c_str());
  std::remove(patterns.c_str());
  ::rmdir(dir);
}
BENCHMARK(BM_GrepSamePatterns)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
