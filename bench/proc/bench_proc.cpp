// What a child costs: run() of /bin/true, which starts the child through its
// keeper (a fork of ours that ends the child's tree when the call returns),
// next to a bare posix_spawn and waitpid of the same program as the floor;
// each also with 256 MiB of touched heap, since a fork copies the page
// tables of everything we have mapped.
#include <spawn.h>
#include <sys/wait.h>

#include <cstring>
#include <memory>

#include <benchmark/benchmark.h>

#include "lib/proc/proc.hpp"

extern char** environ;

namespace {

std::unique_ptr<char[]> g_heap;

void touch_heap(const benchmark::State& state) {
  const std::size_t bytes = static_cast<std::size_t>(state.range(0)) << 20;
  if (bytes == 0) {
    g_heap.reset();
    return;
  }
  g_heap = std::make_unique<char[]>(bytes);
  std::memset(g_heap.get(), 1, bytes);
}

void BM_RunTrue(benchmark::State& state) {
  touch_heap(state);
  qy::proc::Command cmd{"/bin/true"};
  for (auto _ : state) {
    auto out = qy::proc::run(cmd);
    if (!out || !out->success()) state.SkipWithError("run failed");
  }
  g_heap.reset();
}

void BM_PosixSpawnFloor(benchmark::State& state) {
  touch_heap(state);
  char arg0[] = "/bin/true";
  char* argv[] = {arg0, nullptr};
  for (auto _ : state) {
    pid_t pid;
    if (posix_spawn(&pid, "/bin/true", nullptr, nullptr, argv, environ) != 0) state.SkipWithError("spawn failed");
    int ws;
    waitpid(pid, &ws, 0);
  }
  g_heap.reset();
}

}  // namespace

BENCHMARK(BM_RunTrue)->Arg(0)->Arg(32)->Arg(256)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_PosixSpawnFloor)->Arg(0)->Arg(32)->Arg(256)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK_MAIN();
