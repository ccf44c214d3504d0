// measure_in over a fixture /proc of 1,000 processes (two of them nspawn
// machines) with six refused probes, next to `ps -e -o pid=,args=` over
// the host's real /proc as a peer. Target: under 15 ms a measurement.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>

#include "tessoran/status/status.hpp"
#include "tests/support/support.hpp"

namespace {

namespace fs = std::filesystem;

// The parent folder is made first because each process of the fixture lives in its own directory,
// which does not exist until its first file is written.
void write(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

// Builds the one-line stat record of a process. The pid, the name in parentheses and the state are
// fields 1 to 3, and the loop fills 4 to 21 with zeros, so that 5000 lands in field 22, the start
// time in clock ticks since boot.
std::string stat_line(int pid) {
  std::string s = std::to_string(pid) + " (p) S";
  for (int f = 4; f <= 21; ++f) s += " 0";
  return s + " 5000 0 0\n";
}

// The fixture tree and the probe table are built once, ahead of the timed loop, so that only
// measure_in is measured and not the writing of 2,001 files.
void BM_MeasureIn(benchmark::State& state) {
  qy::testing::TempDir dir("tessoran-bench-proc");
  write(dir.path() / "stat", "cpu 1 2 3\nbtime 1000\n");
  for (int pid = 1; pid <= 1000; ++pid) {
    // The lengths are given because the arguments are separated by NUL bytes, and a string built
    // from the bare literal would end at the first one. They count the final NUL too: 23 + 1 + 2 +
    // 1 + 2 + 1 = 30 for the first. Change a literal and its length together.
    std::string cmd = pid == 500   ? std::string("/usr/bin/systemd-nspawn\0-M\0ci\0", 30)
                      : pid == 700 ? std::string("systemd-nspawn\0--directory=/mnt/data3/chroot\0", 45)
                                   : std::string("/usr/lib/some/daemon\0--flag\0value\0", 34);
    write(dir.path() / std::to_string(pid) / "cmdline", cmd);
    write(dir.path() / std::to_string(pid) / "stat", stat_line(pid));
  }
  // Keeps the port objects alive until the function returns, past the last timed iteration.
  std::vector<std::unique_ptr<qy::testing::ClosedPort>> closed;
  tessoran::status::ProbeTable table;
  for (int i = 0; i < 6; ++i) {
    closed.push_back(std::make_unique<qy::testing::ClosedPort>());
    // The probes are split evenly: p0 to p2 go to the ports, p3 to p5 to the berths.
    auto& list = i < 3 ? table.ports : table.berths;
    list.push_back({"p" + std::to_string(i), "127.0.0.1:" + std::to_string(closed.back()->port())});
  }
  const tessoran::status::HostPaths paths{dir.path().string(), "/nonexistent/launcher", "/nonexistent/rootfs"};
  for (auto _ : state) {
    auto s = tessoran::status::measure_in(paths, table, 2000, "/nonexistent/report.json");
    // A run that does not find both machines would time different work, so it is reported as an
    // error instead of a number.
    if (!s.ci || !s.declared) state.SkipWithError("fixture machines not found");
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_MeasureIn)->Unit(benchmark::kMillisecond);

void BM_PsPeer(benchmark::State& state) {
  for (auto _ : state) {
    // The pipe is closed at the end of each iteration, and pclose waits for ps to exit, so the
    // whole life of the child process is in the measured time.
    std::unique_ptr<FILE, int (*)(FILE*)> p(::popen("ps -e -o pid=,args=", "r"), ::pclose);
    char buf[65536];
    std::size_t n = 0;
    while (p && (n = std::fread(buf, 1, sizeof buf, p.get())) > 0) benchmark::DoNotOptimize(buf[0]);
  }
}
BENCHMARK(BM_PsPeer)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
