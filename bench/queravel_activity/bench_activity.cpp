// The spool reference scan over a synthetic spool of 20,000 pastes of 8 KB
// (about 160 MB) on a warm page cache, by worker threads. The spool is
// made once in a temporary folder (BENCH_SPOOL names an existing one to
// reuse) and read once before timing, and removed at the end. Compare one
// thread with
//   grep -F -c -r 'github.com/' <spool>
// over the same files (BENCH_SPOOL keeps them for that); the folder's path
// is printed on standard error.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "queravel/activity/spool_scan.hpp"

namespace fs = std::filesystem;

namespace {

constexpr int kFiles = 20000;
constexpr std::size_t kSize = 8192;

// Prose with a link every ~300 bytes, some reserved, some to repeat.
std::string paste(int i) {
  std::string out;
  out.reserve(kSize);
  int k = 0;
  while (out.size() < kSize - 120) {
    out += "Some paste text about builds and logs, line ";
    out += std::to_string(k);
    out += ". See https://github.com/";
    switch (k % 5) {
      case 0: out += "orvanel/repo-" + std::to_string((i + k) % 400); break;
      case 1: out += "someone-" + std::to_string(i % 97) + "/tool.git"; break;
      case 2: out += "orgs/orvanel"; break;
      case 3: out += "Owner/Name/tree/main/src"; break;
      default: out += "foo_bar/x"; break;
    }
    out += " and more words to fill the line out to a usual width.\n";
    ++k;
  }
  out.resize(kSize, 'x');
  return out;
}

// The folder made here goes when the program ends; one BENCH_SPOOL names
// is the caller's and stays.
struct Spool {
  fs::path dir;
  bool made = false;
  ~Spool() {
    std::error_code ec;
    if (made) fs::remove_all(dir, ec);
  }
};

const fs::path& spool() {
  static Spool s;
  static const bool ready = [] {
    if (const char* given = std::getenv("BENCH_SPOOL")) {
      s.dir = given;
      return true;
    }
    std::string tmpl = (fs::temp_directory_path() / "bench-spool.XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) {
      std::perror("mkdtemp");
      std::exit(1);
    }
    s.dir = tmpl;
    s.made = true;
    for (int i = 0; i < kFiles; ++i) {
      std::ofstream f(s.dir / ("p" + std::to_string(i) + ".txt"), std::ios::binary);
      const std::string t = paste(i);
      f.write(t.data(), static_cast<std::streamsize>(t.size()));
    }
    std::fprintf(stderr, "spool: %s\n", s.dir.c_str());
    queravel::activity::spool_refs(8, s.dir);  // warm the page cache
    return true;
  }();
  (void)ready;
  return s.dir;
}

void spool_scan(benchmark::State& state) {
  const auto& dir = spool();
  std::size_t files = 0;
  for (auto _ : state) {
    auto s = queravel::activity::spool_refs(state.range(0), dir);
    files = s.files;
    benchmark::DoNotOptimize(s.refs);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * files * kSize));
}

}  // namespace

BENCHMARK(spool_scan)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Arg(16)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_MAIN();
