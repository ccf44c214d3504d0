// One whole proof run against the stand-in launch dialog on loopback: the
// registry decrypt (a fake sops), 22 guard checks and their requests, the
// evidence file, the Lean module and a fake lean. Without the browser
// capture the target is at most 1 s per run; with the real chromium's
// capture (BM_ProofRunWithCapture), at most 10 s. As root the capture runs
// in marrowcap_capture_probe as the user nobody, since the browser's
// sandbox refuses root.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>

#include "lib/json/value.hpp"
#include "lib/proc/proc.hpp"
#include "marrowcap/browser/capture.hpp"

#include "marrowcap/engine/run.hpp"
#include "marrowcap/tests/support/standin_dialog.hpp"
#include "tests/support/fake_program.hpp"
#include "tests/support/support.hpp"

namespace {

// Both benchmarks time whole calls of run_zantor_proof against a dialog served by the test
// support, with fake sops and lean programs put on PATH and the rest of the settings passed
// through the environment. All of that must stand before the timed loop, which does nothing but
// run the proof and count the passed checks. The second benchmark also hooks in a page capture,
// which probe_capture gets from a separate program for each call.
void BM_ProofRun(benchmark::State& state) {
  marrowcap::testing::StandinDialog dialog;
  qy::testing::TempDir tracker;
  qy::testing::FakeBin bin;
  // Locals go in reverse order, so env is destroyed before bin and tracker, whose paths it has put
  // into the environment.
  qy::testing::ScopedEnv env;
  // The registry's plain text comes from this fixed reply, so the file put below needs no real
  // ciphertext.
  bin.add("sops", qy::testing::FakeReply().prints(
                      R"({"cloudflare":{"named":{"alpha":{"api_token":"real-cf-token-0123456789abcdef"}}}})"));
  bin.add("lean", qy::testing::FakeReply());
  bin.prepend_to_path(env);
  qy::testing::put(tracker.path() / "registry.json", "ENC");
  env.set("LIRROW_REGISTRY", (tracker.path() / "registry.json").string());
  // Has to be the dialog's own token, as the run and the dialog must agree on it.
  env.set("LAUNCH_DIALOG_TOKEN", dialog.config().token);
  env.set("VESPRIL_LEAN", "lean");
  // A value inherited from the caller's shell must not reach the run.
  env.unset("LIRROW_ALLOW_LIVE_DEPLOY");
  marrowcap::engine::RunConfig config;
  config.tracker_dir = tracker.path();
  // The run gets an empty address list, and a log that drops its lines, so printing does not enter
  // the time.
  config.addresses = [] { return std::vector<std::string>{}; };
  config.log = [](std::string_view) {};
  std::size_t passed = 0;
  for (auto _ : state) {
    auto report = marrowcap::engine::run_zantor_proof(dialog.base(), config);
    // Reset on each pass, so the counter shows the last run: 22 passes stay 22 after ten
    // iterations, not 220.
    passed = 0;
    for (const auto& c : report.guard.checks) passed += c.verdict == marrowcap::engine::Verdict::pass;
    benchmark::DoNotOptimize(report);
  }
  state.counters["guard_passed"] = static_cast<double>(passed);
}
BENCHMARK(BM_ProofRun)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// The capture through the probe program, as nobody when we are root.
std::optional<std::string> probe_capture(const std::filesystem::path& dir, const std::string& base,
                                         const std::string& token) {
  // The probe is given the path of this file as its argument, so the token itself does not appear
  // on the command line.
  qy::testing::put(dir / "token", token);
  std::vector<std::string> args = {"capture", base, (dir / "token").string(), "/usr/bin/chromium",
                                   (dir / "chrome.log").string(), "35000"};
  qy::proc::Command cmd(MARROWCAP_CAPTURE_PROBE, args);
  if (::geteuid() == 0) {
    // The file was just made by root; 65534 is nobody, who has to be able to read it once the
    // privileges are dropped.
    if (::chown((dir / "token").c_str(), 65534, 65534) != 0) return std::nullopt;
    cmd.program = "/usr/bin/setpriv";
    // setpriv becomes the program, and the probe moves behind the "--" that ends setpriv's own
    // options, followed by the same arguments as in the direct call.
    cmd.args = {"--reuid=65534", "--regid=65534", "--clear-groups", "--", MARROWCAP_CAPTURE_PROBE};
    cmd.args.insert(cmd.args.end(), args.begin(), args.end());
  }
  // The child sees these variables alone. HOME and TMPDIR point into dir, which the caller has
  // given to nobody, because the browser needs places it can write to and root's home would not be
  // one.
  cmd.env = qy::proc::Environment::only({{"PATH", "/usr/bin:/bin"},
                                         {"HOME", dir.string()},
                                         {"TMPDIR", dir.string()},
                                         {"LAUNCH_DIALOG_TOKEN", token}});
  qy::proc::RunOptions o;
  o.timeout = std::chrono::seconds(120);
  auto out = qy::proc::run(cmd, o);
  if (!out) return std::nullopt;
  auto doc = qy::json::parse(out->out.bytes);
  // A failed start, output that is not JSON and an html that is not a string all come back as
  // nullopt, so the caller sees one kind of failure.
  if (!doc || !(*doc)["html"].is_string()) return std::nullopt;
  return (*doc)["html"].get<std::string>();
}

void BM_ProofRunWithCapture(benchmark::State& state) {
  marrowcap::testing::StandinDialog dialog;
  qy::testing::TempDir tracker;
  qy::testing::TempDir browser_dir("marrowcap-bench-browser");
  // The chown is tried only as root; an ordinary user already owns the directory. On failure the
  // benchmark leaves before its loop.
  if (::geteuid() == 0 && ::chown(browser_dir.path().c_str(), 65534, 65534) != 0) {
    state.SkipWithError("cannot hand the browser directory to nobody");
    return;
  }
  qy::testing::FakeBin bin;
  qy::testing::ScopedEnv env;
  bin.add("sops", qy::testing::FakeReply().prints(
                      R"({"cloudflare":{"named":{"alpha":{"api_token":"real-cf-token-0123456789abcdef"}}}})"));
  bin.add("lean", qy::testing::FakeReply());
  bin.prepend_to_path(env);
  qy::testing::put(tracker.path() / "registry.json", "ENC");
  qy::testing::put(tracker.path() / "control", "mock-control-token-0123456789");
  env.set("LIRROW_REGISTRY", (tracker.path() / "registry.json").string());
  env.set("LAUNCH_DIALOG_TOKEN", dialog.config().token);
  env.set("MOCK_CONTROL_TOKEN_FILE", (tracker.path() / "control").string());
  env.set("VESPRIL_LEAN", "lean");
  env.unset("LIRROW_ALLOW_LIVE_DEPLOY");
  marrowcap::engine::RunConfig config;
  config.tracker_dir = tracker.path();
  config.addresses = [] { return std::vector<std::string>{}; };
  config.log = [](std::string_view) {};
  config.capture.resolve_browser = [] { return std::optional<std::string>("/usr/bin/chromium"); };
  // browser_dir is captured by reference, which holds because it is declared before config and so
  // outlives it. The third argument is ignored, since probe_capture names the browser itself.
  config.capture.hydrated_dom = [&](const std::string& base, const std::string& token, const std::string&) {
    return probe_capture(browser_dir.path(), base, token);
  };
  std::size_t passed = 0;
  for (auto _ : state) {
    auto report = marrowcap::engine::run_zantor_proof(dialog.base(), config);
    passed = 0;
    for (const auto& c : report.guard.checks) passed += c.verdict == marrowcap::engine::Verdict::pass;
    benchmark::DoNotOptimize(report);
  }
  state.counters["guard_passed"] = static_cast<double>(passed);
}
// A fixed count, since each run starts a real browser and may take seconds.
BENCHMARK(BM_ProofRunWithCapture)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
