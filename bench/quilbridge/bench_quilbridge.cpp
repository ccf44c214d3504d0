// quilbridge's three roads measured:
//  - the source scan over a 10,000-file, 100 MB tree, beside
//    `grep -rlF 'registry.register(Box::new(' --include='*.rs'` over the same
//    tree (target: the scan within 1.5 times grep);
//  - generating 200 registry entries with 200 manifests (target: 50 ms);
//  - pastebin_status against the built paste server with 100 mount
//    documents (target: p50 within 20 ms).
// The trees are made once, outside the timing; the page cache is warm for both.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>

#include "plugins/quilbridge/inventory.hpp"
#include "plugins/quilbridge/mounts.hpp"
#include "tests/support/support.hpp"

namespace fs = std::filesystem;
using quilbridge::Json;

namespace {

// Sets up each input on disk before the timed loop, then times quilbridge calls on it and marks a
// case as failed when the answer is not the expected one. The scan and the grep share one tree,
// which source_tree builds on first use and keeps for the whole process. The other two cases make
// their own input on each call. This flag records that the tree was built, so that main knows
// whether there is one to remove.
bool g_tree_made = false;

const fs::path& source_tree() {
  // The lambda runs on the first call only; later calls return the same path. The process id in
  // the name keeps two runs at the same time out of each other's tree.
  static const fs::path root = [] {
    g_tree_made = true;
    fs::path r = fs::temp_directory_path() / ("bench-quilbridge-src-" + std::to_string(::getpid()));
    std::string filler;
    while (filler.size() < 10000) filler += "    let value = compute(input, &mut state); // ordinary code line\n";
    // 100 directories of 100 files, each a little over 10,000 bytes, give the 10,000 files and
    // about 100 MB.
    for (int d = 0; d < 100; ++d) {
      fs::create_directories(r / ("m" + std::to_string(d)));
      for (int f = 0; f < 100; ++f) {
        std::ofstream out(r / ("m" + std::to_string(d)) / ("f" + std::to_string(f) + ".rs"));
        out << filler;
        // Only f0.rs of each directory registers a plugin, which makes 100 registrations. The line
        // follows the filler, so a search has to read the whole file before it meets the match.
        if (f == 0) out << "registry.register(Box::new(plugins::p" << d << "::P" << d << "Plugin::new()));\n";
      }
      // One more file per plugin in the root, whose name() returns the name used in the
      // registration's path: p7.rs returns "p7" for plugins::p7::P7Plugin.
      std::ofstream(r / ("p" + std::to_string(d) + ".rs")) << "fn name(&self) -> &str { \"p" << d << "\" }\n";
    }
    return r;
  }();
  return root;
}

void source_scan(benchmark::State& state) {
  const std::string root = source_tree().string();
  for (auto _ : state) {
    auto records = quilbridge::inventory::registered_plugins(root);
    // One record per registration. Without this check a scan that missed files would show up as a
    // fast one.
    if (records.size() != 100) state.SkipWithError("expected 100 records");
    benchmark::DoNotOptimize(records);
  }
}

void grep_same_tree(benchmark::State& state) {
  // Each iteration also pays for starting a shell and grep. grep exits with 0 only when it found a
  // match, which the loop relies on.
  const std::string cmd = "grep -rlF 'registry.register(Box::new(' --include='*.rs' " + source_tree().string() + " > /dev/null";
  for (auto _ : state)
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("grep failed");
}

void generate_200(benchmark::State& state) {
  qy::testing::TempDir dir;
  Json registry = Json::array();
  for (int i = 0; i < 200; ++i) {
    const fs::path m = dir.path() / ("p" + std::to_string(i)) / "manifest.json";
    fs::create_directories(m.parent_path());
    // The temporary stream closes at the end of the statement, so the manifest is fully written
    // before generate reads it.
    std::ofstream(m) << R"({"binary":"lib.so","pastebin":{"op":"tile","title":"T","tags":["a"]}})";
    registry.push_back(Json{{"name", "p" + std::to_string(i)}, {"manifest", m.string()}, {"version", "1"}});
  }
  std::ofstream(dir.path() / "r.json") << registry.dump();
  quilbridge::Paths paths;
  paths.registry = (dir.path() / "r.json").string();
  for (auto _ : state) {
    auto r = quilbridge::mounts::generate(paths);
    // The error test comes first, since *r may only be read on success.
    if (!r || (*r)["count"] != 200) state.SkipWithError("generation failed");
    benchmark::DoNotOptimize(r);
  }
}

void status_100_documents(benchmark::State& state) {
  qy::testing::TestHome home;
  const fs::path mounts = home.root() / "mounts";
  fs::create_directories(mounts);
  for (int i = 0; i < 100; ++i)
    std::ofstream(mounts / ("t" + std::to_string(i) + ".json"))
        << R"({"name":"t)" << i << R"(","protocol":"jolv-tile/1","source":"manifest:/m","provider":{"kind":"http","base":"http://127.0.0.1:9"}})";
  // The port is picked before the start because both BIND_ADDR and Child::start need the same
  // number.
  const auto port = qy::testing::free_port();
  qy::testing::SpawnOptions opts;
  opts.env = home.env();
  for (std::string e : {"BIND_ADDR=127.0.0.1:" + std::to_string(port), "JOLV_TILE_MOUNTS=" + mounts.string(),
                        std::string("TILES_DIR="), std::string("PASTE_BLOCK_POOL=off"), std::string("QUILLORY_LOG=warn")})
    opts.env.push_back(e);
  opts.output_file = home.root() / "server.log";
  // The server starts once per call of this function, outside the timed loop.
  auto server = qy::testing::Child::start(QL_QUILLORY_BIN, {}, port, opts);
  if (!server) {
    state.SkipWithError(server.error().c_str());
    return;
  }
  quilbridge::Paths paths;
  paths.base = server->base_url();
  paths.mounts = mounts.string();
  for (auto _ : state) {
    auto r = quilbridge::inventory::status(paths);
    // On a wrong count the whole answer becomes the error text, on a failed call its error.
    if (!r || (*r)["counts"]["mounts"] != 100) state.SkipWithError(r ? r->dump().c_str() : r.error().c_str());
  }
}

}  // namespace

BENCHMARK(source_scan)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);
// Real time matters here: the work happens in a child process, whose CPU time is not counted as
// this one's.
BENCHMARK(grep_same_tree)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);
BENCHMARK(generate_200)->Unit(benchmark::kMillisecond);
// The statistic gets one value per repetition, each already a mean over that repetition's
// iterations. With five repetitions s[2], the third smallest, is reported.
BENCHMARK(status_100_documents)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true)->ComputeStatistics("p50", [](const std::vector<double>& v) {
  std::vector<double> s = v;
  std::sort(s.begin(), s.end());
  return s[s.size() / 2];
});

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  // Without the flag, a run whose filter leaves out both tree cases would build the tree here just
  // to delete it. The error code overload keeps a failed removal from throwing.
  if (g_tree_made) fs::remove_all(source_tree(), ec);
  return 0;
}
