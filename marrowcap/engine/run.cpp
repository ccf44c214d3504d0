/*
 * Runs the dialog's checks in a fixed sequence and turns their results into a report, an evidence
 * file and a Lean module. One RunContext travels by reference through all the check functions:
 * they append verdicts to its lists and leave behind pages and state that later checks search, so
 * the calls cannot be reordered freely. Two early exits return an empty proof before any check has
 * run or any file has been written. The small helpers above the run derive its paths, its time
 * stamp and the port to test.
 */
#include "marrowcap/engine/run.hpp"

#include <chrono>

#include "lib/cli/cli.hpp"
#include "lib/fs/fs.hpp"
#include "lib/text/number.hpp"
#include "marrowcap/engine/checks.hpp"
#include "marrowcap/engine/lean.hpp"

namespace marrowcap::engine {

namespace fs = std::filesystem;

fs::path evidence_path(const fs::path& tracker) { return tracker / "data" / "lirrow-zantor.json"; }
fs::path lean_project(const fs::path& tracker) { return tracker / "lean"; }
fs::path lean_module_path(const fs::path& tracker) {
  return lean_project(tracker) / "RequestProject" / "Tracker" / "LirrowZantor.lean";
}
fs::path worker_dir(const fs::path& tracker) {
  return lean_project(tracker) / "schedulers" / "account-worker" / "account-0";
}

// An injected clock replaces the system clock, which lets a caller fix the report's time. A time
// before the epoch becomes 0.
std::int64_t now_seconds(const RunConfig& config) {
  std::int64_t s = config.clock ? config.clock()
                                : std::chrono::duration_cast<std::chrono::seconds>(
                                      std::chrono::system_clock::now().time_since_epoch())
                                      .count();
  return s < 0 ? 0 : s;
}

std::uint16_t base_port(std::string_view base) {
  constexpr std::uint16_t fallback = 3349;
  std::string_view rest;
  if (base.starts_with("http://"))
    rest = base.substr(7);
  else if (base.starts_with("https://"))
    rest = base.substr(8);
  else
    return fallback;
  std::string_view authority = rest.substr(0, rest.find('/'));
  std::size_t colon = authority.find(':');
  if (colon == std::string_view::npos) return fallback;
  std::string_view after = authority.substr(colon + 1);
  std::string_view digits = after.substr(0, after.find(':'));
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return fallback;
  auto p = qy::text::parse_unsigned<std::uint16_t>(digits);
  return p ? *p : fallback;
}

ProofReport run_zantor_proof(const std::string& base, const RunConfig& config) {
  const LogSink& log = config.log;
  // The sink may be empty, and calling an empty std::function throws, so the run's own messages go
  // through this guard.
  auto say = [&](const std::string& line) {
    if (log) log(line);
  };
  RunContext ctx;
  ctx.config = &config;
  ctx.base = base;
  ctx.generated_at = generated_at_text(now_seconds(config));
  ctx.launch_token = qy::cli::process_env("LAUNCH_DIALOG_TOKEN").value_or("");
  std::string registry =
      qy::cli::env_or("LIRROW_REGISTRY", (config.tracker_dir / "secrets" / "credentials.enc.json").string());
  ctx.tokens = load_real_tokens(registry, std::nullopt, config.sops);
  say("target " + base + " \u00b7 tokens held server-side: " + std::to_string(ctx.tokens.size()) + "\n");
  // Without token values the leak searches would have nothing to look for and could pass for no
  // reason, so the run stops here.
  if (ctx.tokens.empty()) {
    // A missing registry or sops is named; a sops that ran and failed is not.
    const auto lack = registry_lack(registry, config.sops);
    return empty_proof(base, ctx.generated_at,
                       "cannot decrypt sops registry" + (lack ? " (" + *lack + ")" : std::string()) +
                           " \u2014 aborting rather than emitting an empty proof");
  }

  // The whole document is kept as well as the names, because check_surface_start later inspects
  // its fields. A failed fetch leaves no document, hence no names, and ends the run below.
  ctx.credential_doc = fetch_json(base, "/api/credentials", config.probes);
  ctx.credential_names = credential_names_of(ctx.credential_doc);
  if (ctx.credential_names.empty())
    return empty_proof(base, ctx.generated_at, "no credentials returned by /api/credentials \u2014 aborting");

  // check_hydrated_dom has to come before the mock and control-token checks, which search the DOM
  // it stores; the control-token check also reads the mock state fetched by
  // check_history_and_mock.
  check_surface_start(ctx);
  check_hydrated_dom(ctx);
  check_mutation_gates(ctx);
  check_temp_config(ctx);
  check_history_and_mock(ctx);
  check_mock_switch(ctx);
  check_control_token_and_loopback(ctx);
  check_live_deploy(ctx);

  ProofReport report;
  report.base = base;
  report.generated_at = ctx.generated_at;
  report.scope = std::string(kScope);
  report.credential_names = ctx.credential_names;
  report.guard = GuardBlock{all_passed(ctx.guard), ctx.guard};
  report.live_deploy = GuardBlock{all_passed(ctx.live), ctx.live};

  std::size_t gp = 0, lp = 0, skipped = 0;
  for (const auto& c : ctx.guard) gp += c.verdict == Verdict::pass;
  // Skipped live checks are counted apart from passed ones, so two skipped checks read as "0/2
  // (skipped)" and not as plain failures.
  for (const auto& c : ctx.live) {
    lp += c.verdict == Verdict::pass;
    skipped += c.verdict == Verdict::skipped;
  }
  fs::path evidence = evidence_path(config.tracker_dir);
  (void)write_evidence(evidence, report);  // a failed write leaves the answer unchanged

  fs::path module = lean_module_path(config.tracker_dir);
  (void)qy::fs::make_dirs(module.parent_path());
  (void)qy::fs::write_atomic(module, render_lean("Tracker.LirrowZantor", "launch_dialog_safe", lean_header(), ctx.guard));
  // The report is already built and its evidence written, so the outcome of this compile does not
  // enter either.
  compile_lean({.file = module.string(),
                .project_dir = lean_project(config.tracker_dir).string(),
                .program = qy::cli::env_or("VESPRIL_LEAN", "lean"),
                .label = "Tracker.LirrowZantor",
                .timeout = config.lean_timeout},
               log);

  if (gp != ctx.guard.size())
    say("PROOF INVALID \u2014 " + std::to_string(ctx.guard.size() - gp) + " guard checks not passed.\n\n");
  // An empty live list would satisfy 0 == 0, so it is excluded from counting as skipped.
  bool live_skipped = !ctx.live.empty() && skipped == ctx.live.size();
  say("\n" + std::to_string(gp) + "/" + std::to_string(ctx.guard.size()) + " guard checks passed \u00b7 live-deploy " +
      std::to_string(lp) + "/" + std::to_string(ctx.live.size()) + (live_skipped ? " (skipped)" : "") + " \u2192 " +
      evidence.string() + "\n");
  return report;
}

}  // namespace marrowcap::engine
