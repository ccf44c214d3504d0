// The tile built from a 2,000-row snapshot: reading the snapshot and the
// activity record, the rows and chips, the one-pass fill, and the three
// files written. The page size is reported as a counter.
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "queravel/base/opts.hpp"
#include "queravel/tile/tile.hpp"

namespace fs = std::filesystem;

namespace {

// Builds rows whose fields vary by remainders of i, so the output is the same on each run and the
// row kinds mix in fixed shares.
std::string snapshot(int rows) {
  nlohmann::json repos = nlohmann::json::array();
  for (int i = 0; i < rows; ++i) {
    nlohmann::json r = {{"repo", "orvanel/repo-" + std::to_string(i)},
                        {"name", "repo-" + std::to_string(i)},
                        {"language", i % 3 ? "Rust" : "Python"},
                        {"fork", i % 4 == 0},
                        {"pushed_at", "2026-11-20T10:00:00Z"},
                        {"new_refs", nlohmann::json::array({"refs/heads/main"})},
                        {"open_prs", i % 5}};
    // Rows 0, 7, 14 and so on have no mirror key at all, rather than an empty one.
    if (i % 7) r["mirror"] = "/mnt/data1/git/github.com/orvanel/repo-" + std::to_string(i) + ".git";
    // Every fiftieth row carries a failed fetch, which makes 40 of 2,000.
    r["fetch"] = {{"rc", i % 50 ? 0 : 128}, {"seconds", 1.5}, {"stderr", ""}};
    nlohmann::json prs = nlohmann::json::array();
    // The list length equals open_prs above: row 4 gets four entries, row 5 an empty array.
    for (int p = 0; p < i % 5; ++p)
      prs.push_back({{"number", p + 1}, {"title", "A pull request title of usual length " + std::to_string(p)},
                     {"updated_at", "2026-11-20T00:00:00Z"}});
    r["pr_list"] = prs;
    // The same test as for fork, so exactly the forks have an upstream; row 304 is 4 behind, row
    // 300 is 0 behind.
    if (i % 4 == 0) r["upstream"] = {{"parent", "up/repo-" + std::to_string(i)}, {"behind_by", i % 300}, {"ahead_by", 1}};
    repos.push_back(r);
  }
  // Of the counts only selected follows the rows; the rest are fixed at 0.
  nlohmann::json s = {{"date", "2026-11-24"}, {"org", "orvanel"}, {"selection", "bench"}, {"fetched", true},
                      {"counts", {{"selected", rows}, {"local_mirror", 0}, {"no_mirror", 0}, {"forks", 0},
                                  {"open_prs", 0}, {"repos_with_prs", 0}, {"behind_upstream", 0},
                                  {"head_moved", 0}, {"fetch_failed", 0}, {"recent_forks", 0}}},
                      {"repos", repos}};
  return s.dump(2);
}

void tile_build(benchmark::State& state) {
  const fs::path root = fs::temp_directory_path() / ("bench-tile-" + std::to_string(::getpid()));
  fs::create_directories(root / "data/repo-watch");
  // The date in both file names must agree with the date option passed to the build. Each stream
  // is a temporary, closed before the build reads the file.
  std::ofstream(root / "data/repo-watch/2026-11-24.json") << snapshot(static_cast<int>(state.range(0)));
  std::ofstream(root / "data/repo-watch/activity-2026-11-24.json")
      << R"({"activity":{"7d":5,"30d":2,"never":1},"referenced_ours":[{"repo":"orvanel/repo-1","mentions":3}]})";
  ::setenv("QUERAVEL_ROOT", root.c_str(), 1);
  auto o = queravel::opts::Opts::parse(
      nlohmann::json{{"date", "2026-11-24"}, {"mounts", (root / "mounts").string()}}.dump());
  std::uint64_t bytes = 0;
  // Each iteration builds again from the same two input files.
  for (auto _ : state) {
    auto a = queravel::tile::build(*o);
    if (!a) {
      state.SkipWithError(a.error().c_str());
      break;
    }
    // Kept outside the loop so the counter can report the last page's size.
    bytes = (*a)["bytes"].get<std::uint64_t>();
  }
  state.counters["page_bytes"] = static_cast<double>(bytes);
  fs::remove_all(root);
}

}  // namespace

// The argument is the number of snapshot rows, read through state.range(0).
BENCHMARK(tile_build)->Arg(2000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_MAIN();
