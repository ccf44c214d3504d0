// What a child costs: run() of /bin/true, which starts the child through its
// keeper, from owners of 4 MiB, 256 MiB and 4 GiB of touched heap (the start
// must not grow with the owner); next to it a bare posix_spawn and waitpid
// of the same program as the floor. And what a long-lived child's keeper
// holds: an owner of 2 GiB starts `sleep 60`, then writes all of its memory
// again; the keeper's private memory (every process between us and the
// child) is reported as keeper_private_kB.
#include <spawn.h>
#include <sys/wait.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "lib/proc/proc.hpp"

extern char** environ;

namespace {

std::unique_ptr<char[]> g_heap;
std::size_t g_heap_bytes = 0;

void touch_heap(std::size_t mib, char value = 1) {
  const std::size_t bytes = mib << 20;
  if (bytes != g_heap_bytes) {
    g_heap.reset();
    g_heap = bytes ? std::make_unique<char[]>(bytes) : nullptr;
    g_heap_bytes = bytes;
  }
  if (bytes) std::memset(g_heap.get(), value, bytes);
}

void drop_heap() {
  g_heap.reset();
  g_heap_bytes = 0;
}

pid_t parent_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(in, line);
  auto close = line.rfind(')');
  if (close == std::string::npos) return -1;
  return static_cast<pid_t>(std::strtol(line.c_str() + close + 4, nullptr, 10));
}

// Private_Clean + Private_Dirty of one process, in kB.
long private_kb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::string key;
  long total = 0;
  while (in >> key) {
    long v = 0;
    if (key == "Private_Clean:" || key == "Private_Dirty:") {
      in >> v;
      total += v;
    }
    in.ignore(1 << 20, '\n');
  }
  return total;
}

void BM_RunTrue(benchmark::State& state) {
  touch_heap(static_cast<std::size_t>(state.range(0)));
  qy::proc::Command cmd{"/bin/true"};
  for (auto _ : state) {
    auto out = qy::proc::run(cmd);
    if (!out || !out->success()) state.SkipWithError("run failed");
  }
  drop_heap();
}

void BM_PosixSpawnFloor(benchmark::State& state) {
  touch_heap(static_cast<std::size_t>(state.range(0)));
  char arg0[] = "/bin/true";
  char* argv[] = {arg0, nullptr};
  for (auto _ : state) {
    pid_t pid;
    if (posix_spawn(&pid, "/bin/true", nullptr, nullptr, argv, environ) != 0) state.SkipWithError("spawn failed");
    int ws;
    waitpid(pid, &ws, 0);
  }
  drop_heap();
}

void BM_KeeperMemory(benchmark::State& state) {
  const auto mib = static_cast<std::size_t>(state.range(0));
  long kept = 0;
  for (auto _ : state) {
    touch_heap(mib, 1);
    auto child = qy::proc::spawn(qy::proc::Command{"/bin/sleep", {"60"}});
    if (!child) {
      state.SkipWithError("spawn failed");
      break;
    }
    // After the start: each page written now is copied into a keeper that
    // shares our memory, and costs nothing in one that does not.
    touch_heap(mib, 2);
    kept = 0;
    for (pid_t p = parent_of(child->pid()); p > 0 && p != ::getpid(); p = parent_of(p)) kept += private_kb(p);
    child->stop();
  }
  state.counters["keeper_private_kB"] = static_cast<double>(kept);
  drop_heap();
}

}  // namespace

BENCHMARK(BM_RunTrue)->Arg(4)->Arg(256)->Arg(4096)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_PosixSpawnFloor)->Arg(4)->Arg(4096)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_KeeperMemory)->Arg(2048)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_MAIN();
