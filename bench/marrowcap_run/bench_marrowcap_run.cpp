// One whole proof run against the stand-in launch dialog on loopback,
// without the browser capture: the registry decrypt (a fake sops), 22 guard
// checks and their requests, the evidence file, the Lean module and a fake
// lean. Target: at most 1 s per run.
#include <benchmark/benchmark.h>

#include <filesystem>

#include "marrowcap/engine/run.hpp"
#include "marrowcap/tests/support/standin_dialog.hpp"
#include "tests/support/fake_program.hpp"
#include "tests/support/support.hpp"

namespace {

void BM_ProofRun(benchmark::State& state) {
  marrowcap::testing::StandinDialog dialog;
  qy::testing::TempDir tracker;
  qy::testing::FakeBin bin;
  qy::testing::ScopedEnv env;
  bin.add("sops", qy::testing::FakeReply().prints(
                      R"({"cloudflare":{"named":{"alpha":{"api_token":"real-cf-token-0123456789abcdef"}}}})"));
  bin.add("lean", qy::testing::FakeReply());
  bin.prepend_to_path(env);
  qy::testing::put(tracker.path() / "registry.json", "ENC");
  env.set("LIRROW_REGISTRY", (tracker.path() / "registry.json").string());
  env.set("LAUNCH_DIALOG_TOKEN", dialog.config().token);
  env.set("VESPRIL_LEAN", "lean");
  env.unset("LIRROW_ALLOW_LIVE_DEPLOY");
  marrowcap::engine::RunConfig config;
  config.tracker_dir = tracker.path();
  config.addresses = [] { return std::vector<std::string>{}; };
  config.log = [](std::string_view) {};
  std::size_t passed = 0;
  for (auto _ : state) {
    auto report = marrowcap::engine::run_zantor_proof(dialog.base(), config);
    passed = 0;
    for (const auto& c : report.guard.checks) passed += c.verdict == marrowcap::engine::Verdict::pass;
    benchmark::DoNotOptimize(report);
  }
  state.counters["guard_passed"] = static_cast<double>(passed);
}
BENCHMARK(BM_ProofRun)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
