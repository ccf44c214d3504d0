// The metadata store's run over generated repositories with 8 workers:
// 5,000 bare mirrors (file reads only, no git) and 5,000 checkouts (one
// `git log -1` each), and the save of 10,000 records under the lock.
// Targets: bare < 2 s, checkouts < 4 s, save < 100 ms.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "harrowell/src/meta/reader.hpp"
#include "harrowell/src/meta/store.hpp"
#include "tests/support/git_fixture.hpp"
#include "tests/support/support.hpp"

namespace fs = std::filesystem;
using harrowell::meta::Meta;
using harrowell::meta::Store;

namespace {

// Times Store runs over two sets of generated repositories, then single saves into a store that
// already holds 10,000 records. Each set is built once under base() as a list of name and
// directory pairs; run_over gives that list to a new store on every pass and polls until its state
// is "done". save_10000 reads the proto checkout that make_checkouts leaves behind, so checkouts
// has to run before it, as the order of registration arranges. main removes base() after the last
// benchmark.
constexpr int kRepos = 5000;

// The process id in the name keeps two runs at the same time out of each other's files.
const fs::path& base() {
  static const fs::path b = fs::temp_directory_path() / ("bench-harrowell-meta-" + std::to_string(::getpid()));
  return b;
}

// Bare mirrors written by hand: HEAD, objects/, a loose branch, packed
// tags and a config with one remote.
Store::Work make_bare() {
  Store::Work w;
  // One made-up id serves both the branch and the tag. No object is written for it, so these
  // mirrors suit only readers that stop at the ref files.
  const std::string id(40, 'a');
  for (int i = 0; i < kRepos; ++i) {
    fs::path d = base() / "bare" / ("r" + std::to_string(i) + ".git");
    fs::create_directories(d / "objects");
    fs::create_directories(d / "refs/heads");
    fs::create_directories(d / "refs/tags");
    qy::testing::put(d / "HEAD", "ref: refs/heads/main\n");
    qy::testing::put(d / "refs/heads/main", id + "\n");
    qy::testing::put(d / "packed-refs", "# pack-refs with: peeled\n" + id + " refs/tags/v1\n");
    qy::testing::put(d / "config", "[core]\n\tbare = true\n[remote \"origin\"]\n\turl = https://h/o/r" +
                                       std::to_string(i) + "\n");
    w.emplace_back("o/r" + std::to_string(i), d);
  }
  return w;
}

// One real checkout with a README, copied kRepos times.
Store::Work make_checkouts() {
  fs::path proto = base() / "proto";
  qy::testing::run_git({"init", "-q", "--template=", "-b", "main", proto.string()});
  qy::testing::put(proto / "README.md", "# Title\n\nSome words of an excerpt.\n");
  qy::testing::run_git({"-C", proto.string(), "add", "README.md"});
  qy::testing::run_git({"-C", proto.string(), "commit", "-q", "-m", "first"});
  Store::Work w;
  for (int i = 0; i < kRepos; ++i) {
    fs::path d = base() / "co" / ("r" + std::to_string(i));
    fs::create_directories(d);
    // The copy takes .git along, so each directory is a repository of its own with the same
    // commit, and git has to run only three times for the whole set.
    fs::copy(proto, d, fs::copy_options::recursive);
    w.emplace_back("o/c" + std::to_string(i), d);
  }
  return w;
}

void run_over(benchmark::State& state, const Store::Work& work) {
  // Shared by both callers and never reset, so each pass gets a file name not used before in this
  // run and cannot pick up records saved by an earlier pass.
  static int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto store = Store::create(base() / ("meta-" + std::to_string(round++) + ".json"), {.processors = 8u});
    state.ResumeTiming();
    // The work goes on after start returns, so the loop below waits for it. Its sleep of 1 ms can
    // add about that much to a pass.
    Store::start(store, work);
    while (store->state()["state"] != "done") std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (store->known() != work.size()) {
      state.SkipWithError(("read " + std::to_string(store->known()) + " of " + std::to_string(work.size())).c_str());
      break;
    }
  }
}

void bare_mirrors(benchmark::State& state) {
  static const Store::Work work = make_bare();
  run_over(state, work);
}

void checkouts(benchmark::State& state) {
  static const Store::Work work = make_checkouts();
  run_over(state, work);
}

void save_10000(benchmark::State& state) {
  Meta sample = harrowell::meta::read_meta_with(base() / "proto", false);
  // The reader hands back one ready record and touches no disk. It holds sample by reference, so
  // sample must outlive the store, which its earlier declaration ensures.
  auto store = Store::create(base() / "save.json", {.reader = [&](const fs::path&, bool) { return sample; },
                                                    .processors = 8u});
  Store::Work work;
  // The 10,000 names differ while the directory is the same, so the store fills up without 10,000
  // fixtures.
  for (int i = 0; i < 10000; ++i) work.emplace_back("o/s" + std::to_string(i), base() / "proto");
  Store::start(store, work);
  while (store->state()["state"] != "done") std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // ensure = one (fake) read and a save of the whole file.
  for (auto _ : state) store->ensure("o/s0", base() / "proto");
}

}  // namespace

// Wall time is what counts here: the benchmark's own thread mostly sleeps while the store works,
// so its CPU time would show next to nothing.
BENCHMARK(bare_mirrors)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(checkouts)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(save_10000)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  fs::remove_all(base());
  return 0;
}
