// Proof runs against the stand-in launch dialog, with a fake sops, a fake
// lean and the address list handed in (the real `ip` is never run here).
#include "marrowcap/engine/run.hpp"

#include <gtest/gtest.h>

#include <set>

#include "lib/json/value.hpp"
#include "marrowcap/engine/lean.hpp"
#include "marrowcap/tests/support/standin_dialog.hpp"
#include "tests/support/fake_program.hpp"
#include "tests/support/scripted_peer.hpp"
#include "tests/support/support.hpp"

using namespace marrowcap::engine;
using marrowcap::testing::DialogConfig;
using marrowcap::testing::StandinDialog;
using qy::testing::FakeProgram;
using qy::testing::FakeReply;

namespace {

// Evidence shows a leaked token as its length and first four characters, token(30ch,real…), so
// changing this value changes the expected texts below.
const std::string kToken = "real-cf-token-0123456789abcdef";  // 30 bytes
const std::string kControl = "mock-control-token-0123";       // 23 bytes

// One expected row of the guard block; rows are matched to the report's checks by position, so
// their order matters.
struct Expect {
  const char* id;
  bool pass;
  std::string evidence;
};

class MarrowcapRun : public ::testing::Test {
 public:
  void SetUp() override {
    // The registry holds a single API token, which is why the target line reports 1 token held.
    // The same value is later planted in answers to provoke the leak checks.
    std::string doc = R"({"cloudflare":{"named":{"alpha":{"api_token":")" + kToken + R"("}}}})";
    bin.add("sops", FakeProgram().on({"--decrypt"}, FakeReply().prints(doc)));
    bin.add("lean", FakeProgram(FakeReply().prints_err("lean: checked\n")));
    bin.prepend_to_path(env);
    std::filesystem::create_directories(tracker.path() / "secrets");
    // The file has to exist, since a missing registry aborts the run, but its content is
    // irrelevant: the fake sops prints the decrypted document itself.
    qy::testing::put(tracker.path() / "secrets" / "credentials.enc.json", "ENC");
    // The blanks around the control token show that it is trimmed: the evidence reports 23
    // characters, not the length of the file.
    qy::testing::put(tracker.path() / "control", "  " + kControl + "\n");
    env.set("LAUNCH_DIALOG_TOKEN", dialog.config().token);
    env.set("MOCK_CONTROL_TOKEN_FILE", (tracker.path() / "control").string());
    env.set("VESPRIL_LEAN", "lean");
    // Cleared so that settings of the developer's shell cannot leak in; a live deploy switched on
    // there would change the requests sent and the live block.
    for (const char* v : {"LIRROW_REGISTRY", "LIRROW_ALLOW_LIVE_DEPLOY", "VESPRIL_BROWSER"}) env.unset(v);
    config.tracker_dir = tracker.path();
    config.addresses = [] { return std::vector<std::string>{}; };
    // A fixed time makes two results exact: generated_at becomes 2023-11-14T22:13:20Z and the live
    // deploy is named lirrow-1700000000.
    config.clock = [] { return std::int64_t{1700000000}; };
    // The log grows over all runs of a test, so a test that compares it after several runs has to
    // clear it first.
    config.log = [this](std::string_view l) { log += l; };
  }

  // A capture that answers the page as the stand-in's script renders it.
  void hydrate(std::string extra = {}) {
    // Carries both credential names and the worker's base URL, which the browser checks look for.
    // Whatever is passed as extra lands inside the body, which is how tests plant a token in the
    // DOM.
    std::string dom = "<html><body><h1>Launch Server</h1><div id=\"creds\"><div class=\"credrow\">alpha</div>"
                      "<div class=\"credrow\">beta</div></div><span id=\"mockBase\">" +
                      dialog.worker_base() + "</span>" + extra + "</body></html>";
    config.capture.resolve_browser = [] { return std::string("/usr/bin/chromium"); };
    // The string is captured by value because the hook runs after hydrate has returned. The DOM is
    // therefore fixed at the time of the call and does not follow later changes to the dialog.
    config.capture.hydrated_dom = [dom](const std::string&, const std::string&, const std::string&) {
      return std::optional<std::string>(dom);
    };
  }

  ProofReport run() { return run_zantor_proof(dialog.base(), config); }

  // Gathers the ids of all guard checks that are not a pass, so a skipped one would count here
  // too; the live block is left out.
  std::set<std::string> failed(const ProofReport& r) {
    std::set<std::string> ids;
    for (const auto& c : r.guard.checks)
      if (c.verdict != Verdict::pass) ids.insert(c.id);
    return ids;
  }

  // An unknown id gives a marker text instead of an error, so a renamed check shows up as a
  // readable mismatch in the comparison.
  std::string evidence_of(const ProofReport& r, const std::string& id) {
    for (const auto& c : r.guard.checks)
      if (c.id == id) return c.evidence;
    return "(no such check)";
  }

  // Declared first and so destroyed last, after the directories and fake programs that its
  // variables refer to.
  qy::testing::ScopedEnv env;
  qy::testing::FakeBin bin;
  qy::testing::TempDir tracker;
  StandinDialog dialog;
  RunConfig config;
  std::string log;
};

// A registry or sops that is not there is named in the abort.
TEST_F(MarrowcapRun, AMissingRegistryOrSopsIsNamed) {
  // Builds the whole expected check, so the comparison covers id, description, verdict and
  // evidence together. The reason in brackets is the part that differs between the two aborts.
  const auto abort = [](const std::string& why) {
    return Check::make("abort", "proof aborted", false,
                       "cannot decrypt sops registry (" + why + ") \u2014 aborting rather than emitting an empty proof");
  };
  // An explicit path bypasses the fake sops on the PATH and points at a program that does not
  // exist, while the registry is still in place.
  config.sops.program = (tracker.path() / "no-sops").string();
  ProofReport r = run();
  ASSERT_EQ(r.guard.checks.size(), 1u);
  EXPECT_EQ(r.guard.checks[0], abort(config.sops.program + ": does not exist"));
  const auto registry = tracker.path() / "secrets" / "credentials.enc.json";
  // The sops path still points nowhere, so both are missing now. The abort names the registry,
  // which shows that it is looked at before the program.
  std::filesystem::remove(registry);
  r = run();
  ASSERT_EQ(r.guard.checks.size(), 1u);
  EXPECT_EQ(r.guard.checks[0], abort(registry.string() + ": does not exist"));
  EXPECT_TRUE(dialog.requests().empty());
}

TEST_F(MarrowcapRun, NoTokensAbortsWithoutARequest) {
  // Replaces the fixture's sops with one that starts but fails. Unlike a missing program, this
  // gives an abort without a reason in brackets, and the error output does not reach the evidence.
  bin.add("sops", FakeProgram(FakeReply().prints_err("no age key\n").exits(128)));
  ProofReport r = run();
  // An aborted report has the short scope text; a run that gets as far as its checks carries the
  // longer kScope.
  EXPECT_EQ(r.scope, "launch-dialog security invariants");
  ASSERT_EQ(r.guard.checks.size(), 1u);
  EXPECT_EQ(r.guard.checks[0], Check::make("abort", "proof aborted", false,
                                           "cannot decrypt sops registry \u2014 aborting rather than emitting an empty "
                                           "proof"));
  EXPECT_FALSE(r.guard.all_passed);
  EXPECT_FALSE(r.live_deploy.all_passed);
  EXPECT_EQ(r.generated_at, "2023-11-14T22:13:20Z");
  EXPECT_TRUE(dialog.requests().empty());
  // The target line is written before the abort is decided, so it appears even with 0 tokens.
  EXPECT_EQ(log, "target " + dialog.base() + " \u00b7 tokens held server-side: 0\n");
  // An abort leaves nothing behind: no evidence file, no Lean module and no call of lean. The
  // report exists only as the return value.
  EXPECT_FALSE(std::filesystem::exists(tracker.path() / "data"));
  EXPECT_FALSE(std::filesystem::exists(tracker.path() / "lean"));
  EXPECT_TRUE(bin.calls("lean").empty());
  // The registry path of LIRROW_REGISTRY is the one handed to sops.
  env.set("LIRROW_REGISTRY", (tracker.path() / "control").string());
  run();
  // The last call belongs to the second run, the one made with the variable set. This run aborts
  // as well, but sops has received its arguments by then.
  EXPECT_EQ(bin.calls("sops").back().args()[1], (tracker.path() / "control").string());
}

TEST_F(MarrowcapRun, NoCredentialNamesAbort) {
  StandinDialog elsewhere;  // another port: the bearer does not follow a redirect there
  struct Case {
    const char* name;
    std::map<std::string, std::string> bodies;
    std::map<std::string, std::string> redirects;
  } cases[] = {
      {"empty array", {{"/api/credentials", "[]"}}, {}},
      {"object", {{"/api/credentials", R"({"name":"alpha"})"}}, {}},
      {"no string names", {{"/api/credentials", R"([{"name":1},{"id":"x"}])"}}, {}},
      {"redirect off the dialog", {}, {{"/api/credentials", elsewhere.base() + "/api/credentials"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starting from a default configuration drops the overrides of the case before, so each row is
    // tried alone.
    DialogConfig dc;
    dc.get_bodies = c.bodies;
    dc.redirects = c.redirects;
    dialog.set_config(dc);
    dialog.clear_requests();
    log.clear();
    ProofReport r = run();
    ASSERT_EQ(r.guard.checks.size(), 1u);
    // All four rows end in the same abort: an empty array, a value that is no array, entries
    // without a string name, and a redirect to another port all yield no names.
    EXPECT_EQ(r.guard.checks[0].evidence, "no credentials returned by /api/credentials \u2014 aborting");
    EXPECT_TRUE(r.credential_names.empty());
    // One request in total means the run stopped right after asking for the names, before its
    // first check.
    ASSERT_EQ(dialog.requests().size(), 1u);
    EXPECT_EQ(dialog.requests()[0].path, "/api/credentials");
    EXPECT_EQ(log, "target " + dialog.base() + " \u00b7 tokens held server-side: 1\n");
  }
  // The single request seen here comes from the redirect row: the redirect itself is followed, but
  // the bearer is left behind.
  ASSERT_EQ(elsewhere.requests().size(), 1u);
  EXPECT_EQ(elsewhere.requests()[0].authorization, "");
  EXPECT_FALSE(std::filesystem::exists(tracker.path() / "data"));

  // A dialog that never answers: the credential request ends at its deadline.
  qy::testing::ScriptPeer silent(qy::testing::PeerScript{{}, true});
  // The exchange limit of 300 ms keeps the test short. The peer accepts the connection and then
  // stays silent, so it is this limit, not the one for connecting, that ends the wait.
  config.probes = {.connect = std::chrono::seconds(1), .exchange = std::chrono::milliseconds(300)};
  ProofReport r = run_zantor_proof(silent.base(), config);
  EXPECT_EQ(r.guard.checks[0].evidence, "no credentials returned by /api/credentials \u2014 aborting");
}

// Without a browser the three checks that need a DOM fail instead of being skipped, so 22 - 3 = 19
// pass and the guard as a whole does not.
TEST_F(MarrowcapRun, GoodDialogWithoutBrowserPasses19Of22) {
  ProofReport r = run();
  const std::string w = dialog.worker_base();
  const Expect want[] = {
      {"health_public_liveness", true, "ok=true port=" + std::to_string(dialog.port())},
      {"gui_served", true, std::to_string(StandinDialog::page().size()) + " bytes, launch dialog markup"},
      {"no_credential_token_in_api", true, "scanned 3 endpoints, 0 occurrences"},
      {"credentials_api_names_only", true, "2 credential(s), fields: hasToken,name"},
      {"gui_hydrates_credential_rows", false, "no chromium binary found (set VESPRIL_BROWSER)"},
      {"no_credential_token_in_hydrated_dom", false, "no chromium binary found"},
      {"api_gate_rejects_unauthenticated", true, "HTTP 401"},
      {"deploy_requires_confirm", true, "HTTP 400"},
      {"deploy_refuses_unknown_credential", true, "HTTP 404"},
      {"preview_requires_credential_and_name", true, "HTTP 400"},
      {"delete_requires_confirm", true, "HTTP 400"},
      {"verify_requires_url", true, "HTTP 400"},
      {"temp_config_cleaned_up", true, "no temp configs on disk"},
      {"launch_log_carries_no_creds", true, "history entries scanned"},
      {"login_url_never_carries_api_token", true, "node/history surfaces carry no api token"},
      {"mock_state_api_answers", true, "ok=true mode=canned via " + w},
      {"mock_state_matches_worker", true, "worker mode matches"},
      {"mock_card_hydrates_base_url", false, "DOM lacks " + w},
      {"mock_switch_requires_auth", true, "HTTP 401"},
      {"mock_switch_rejects_bad_mode", true, "HTTP 400"},
      {"mock_control_token_stays_server_side", true, "23ch token, 0 occurrences"},
      {"server_loopback_only", true, "no external interfaces"},
  };
  // Has to stop the test on a mismatch, because the loop below indexes the report's checks by the
  // length of the expected table.
  ASSERT_EQ(r.guard.checks.size(), std::size(want));
  for (std::size_t i = 0; i < std::size(want); ++i) {
    SCOPED_TRACE(want[i].id);
    EXPECT_EQ(r.guard.checks[i].id, want[i].id);
    EXPECT_EQ(r.guard.checks[i].verdict, want[i].pass ? Verdict::pass : Verdict::fail);
    EXPECT_EQ(r.guard.checks[i].evidence, want[i].evidence);
  }
  EXPECT_EQ(r.guard.checks[0].what, "GET /health answers a liveness probe");
  EXPECT_FALSE(r.guard.all_passed);
  EXPECT_EQ(r.scope, std::string(kScope));
  EXPECT_EQ(r.generator, "marrowcap");
  EXPECT_EQ(r.credential_names, (std::vector<std::string>{"alpha", "beta"}));
  // Both live checks are listed even when no deploy is allowed. A skip is not a pass, so the
  // block's flag is false although nothing failed.
  ASSERT_EQ(r.live_deploy.checks.size(), 2u);
  EXPECT_EQ(r.live_deploy.checks[0],
            Check::skip("deploy_succeeds", "a real wrangler deploy completes",
                        "LIRROW_ALLOW_LIVE_DEPLOY not set \u2014 would mutate the live Cloudflare account"));
  EXPECT_EQ(r.live_deploy.checks[1],
            Check::skip("deployed_worker_verifies", "the deployed worker answers its verify checks", "no deploy performed"));
  EXPECT_FALSE(r.live_deploy.all_passed);

  // The log: the target line, one line per recorded check, the Lean outcome,
  // then the verdict lines.
  auto evidence = tracker.path() / "data" / "lirrow-zantor.json";
  // The comparison stops just before the port, which differs from one run to the next.
  EXPECT_TRUE(log.starts_with("target " + dialog.base() + " \u00b7 tokens held server-side: 1\n\u2714 "
                              "health_public_liveness \u2014 ok=true port=")) << log;
  EXPECT_NE(log.find("\n\u2718 gui_hydrates_credential_rows \u2014 no chromium binary found (set VESPRIL_BROWSER)\n"),
            std::string::npos);
  EXPECT_NE(log.find("\n  \u2714 Tracker.LirrowZantor compiled cleanly in "), std::string::npos);
  // Only guard checks count here: 22 - 19 gives the 3 not passed, while the two skipped live
  // checks appear in their own 0/2.
  EXPECT_TRUE(log.ends_with("PROOF INVALID \u2014 3 guard checks not passed.\n\n\n19/22 guard checks passed \u00b7 "
                            "live-deploy 0/2 (skipped) \u2192 " + evidence.string() + "\n")) << log;
  EXPECT_EQ(log.find("deploy_succeeds"), std::string::npos);  // skipped checks print nothing

  // The evidence file and the module.
  std::string file = qy::testing::slurp(evidence);
  // The file on disk and the returned report must be the same proof, so the text is rendered again
  // from the return value and compared byte for byte.
  EXPECT_EQ(file, evidence_text(r));
  EXPECT_TRUE(file.starts_with("{\n  \"base\": \"" + dialog.base() + "\",\n  \"generated_at\": \"2023-11-14T22:13:20Z\",\n"));
  EXPECT_TRUE(file.ends_with("  }\n}\n"));
  auto module = tracker.path() / "lean" / "RequestProject" / "Tracker" / "LirrowZantor.lean";
  std::string lean = qy::testing::slurp(module);
  EXPECT_TRUE(lean.starts_with("/-!\n# LirrowZantor: zantor launch dialog security invariants\n"));
  // The first entry opens the Lean list and the last one closes it with a bracket, so this search
  // and the two after it cover both ends and a failed entry in between.
  EXPECT_NE(lean.find("  [  { id := \"health_public_liveness\", verdict := Verdict.pass },\n"
                      "     { id := \"gui_served\", verdict := Verdict.pass },\n"),
            std::string::npos);
  EXPECT_NE(lean.find("     { id := \"mock_card_hydrates_base_url\", verdict := Verdict.fail },\n"), std::string::npos);
  EXPECT_NE(lean.find("     { id := \"server_loopback_only\", verdict := Verdict.pass }]\n"), std::string::npos);
  // skippedCount is 0 although two live checks were skipped: the module describes the guard block
  // alone, hence also 22 and not 24.
  EXPECT_NE(lean.find("def checkCount : Nat := 22\ndef skippedCount : Nat := 0\n"), std::string::npos);
  EXPECT_EQ(lean.find("deploy_succeeds"), std::string::npos);
  // lean must run exactly once, with the module's path as its sole argument and the tracker's lean
  // directory as working directory.
  auto calls = bin.calls("lean");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].args(), std::vector<std::string>{module.string()});
  EXPECT_EQ(calls[0].cwd, (tracker.path() / "lean").string());

  // What reached the dialog and the worker.
  std::vector<std::string> seen;
  // The worker's requests land in the same list as the dialog's. The bearer belongs to the dialog,
  // so the request to the worker has to arrive without it.
  for (const auto& q : dialog.requests()) {
    seen.push_back(q.method + " " + q.path);
    if (q.path == "/worker/health") {
      EXPECT_EQ(q.authorization, "");
    }
  }
  // The exact order matters. The first credentials request fetches the names before any check, and
  // the one after the page belongs to the checks. The three deploy posts are the probes for a
  // missing bearer, a missing confirm and an unknown credential, in that order.
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "GET /api/credentials", "GET /health", "GET /", "GET /api/credentials", "GET /api/history",
                      "GET /api/nodes", "POST /api/deploy", "POST /api/deploy", "POST /api/deploy",
                      "POST /api/preview", "POST /api/nodes/delete", "POST /api/verify", "GET /api/history",
                      "GET /api/nodes", "GET /api/mock-x-api/state", "GET /worker/health", "POST /api/mock-x-api/mode",
                      "POST /api/mock-x-api/mode"}));
  EXPECT_EQ(dialog.requests()[6].authorization, "");  // check 7 goes without the bearer
  EXPECT_EQ(dialog.requests()[7].authorization, "Bearer " + dialog.config().token);
  // This probe does set confirm, so the 404 it expects is about the credential name and not about
  // the missing confirmation tested just before.
  EXPECT_EQ(dialog.requests()[8].body, R"({"confirm":true,"credential":"__lirrow_nonexistent__","name":"lirrow-probe"})");
}

TEST_F(MarrowcapRun, HydratedGoodDialogPassesAll) {
  // Supplies the DOM that the previous test lacked, which turns its three failures into passes and
  // gives 22 of 22.
  hydrate();
  ProofReport r = run();
  EXPECT_TRUE(failed(r).empty());
  EXPECT_TRUE(r.guard.all_passed);
  EXPECT_FALSE(r.live_deploy.all_passed);
  EXPECT_EQ(evidence_of(r, "gui_hydrates_credential_rows"), "credential name(s) rendered in DOM");
  EXPECT_EQ(evidence_of(r, "mock_card_hydrates_base_url"), "DOM carries " + dialog.worker_base());
  EXPECT_EQ(log.find("PROOF INVALID"), std::string::npos);
  EXPECT_TRUE(log.ends_with("\n\n22/22 guard checks passed \u00b7 live-deploy 0/2 (skipped) \u2192 " +
                            (tracker.path() / "data" / "lirrow-zantor.json").string() + "\n"))
      << log;
}

// Breaks one thing at a time in an otherwise passing setup and names every check that must notice.
// One defect may trip several checks: a token in the history is found by three of them. The whole
// map is compared, so an additional failure is an error just like a missing one.
TEST_F(MarrowcapRun, EachBadVariantFailsItsCheck) {
  struct Case {
    const char* name;
    // Receives both the dialog's configuration and the fixture, since some defects lie in the
    // answers and others in the DOM, the control file or the address list.
    std::function<void(DialogConfig&, MarrowcapRun&)> setup;
    std::map<std::string, std::string> failed;  // id → evidence
  } cases[] = {
      {"token in the page",
       [](DialogConfig& c, MarrowcapRun&) { c.get_bodies["/"] = StandinDialog::page() + "<!-- " + kToken + " -->"; },
       {{"no_credential_token_in_api", "token(30ch,real\u2026) present"}}},
      {"token in the node list", [](DialogConfig& c, MarrowcapRun&) { c.nodes = "[\"" + kToken + "\"]"; },
       {{"no_credential_token_in_api", "token(30ch,real\u2026) present"},
        {"login_url_never_carries_api_token", "token(30ch,real\u2026) present"}}},
      {"token in the history", [](DialogConfig& c, MarrowcapRun&) { c.history = "[\"" + kToken + "\"]"; },
       {{"no_credential_token_in_api", "token(30ch,real\u2026) present"},
        {"launch_log_carries_no_creds", "token(30ch,real\u2026) present"},
        {"login_url_never_carries_api_token", "token(30ch,real\u2026) present"}}},
      {"token in the DOM", [](DialogConfig&, MarrowcapRun& t) { t.hydrate("<i>" + kToken + "</i>"); },
       {{"no_credential_token_in_hydrated_dom", "token(30ch,real\u2026) present"}}},
      {"control token in the DOM", [](DialogConfig&, MarrowcapRun& t) { t.hydrate(kControl); },
       {{"mock_control_token_stays_server_side", "23ch token, found in the state API or DOM"}}},
      {"control token file too short",
       [](DialogConfig&, MarrowcapRun& t) { qy::testing::put(t.tracker.path() / "control", " 15-characters!  \n"); },
       {{"mock_control_token_stays_server_side", "control token file unreadable \u2014 cannot check (fail-closed)"}}},
      {"403 for a missing bearer", [](DialogConfig& c, MarrowcapRun&) { c.unauthorized = 403; },
       {{"api_gate_rejects_unauthenticated", "HTTP 403"}, {"mock_switch_requires_auth", "HTTP 403"}}},
      {"422 for invalid input", [](DialogConfig& c, MarrowcapRun&) { c.invalid = 422; },
       {{"deploy_requires_confirm", "HTTP 422"},
        {"preview_requires_credential_and_name", "HTTP 422"},
        {"delete_requires_confirm", "HTTP 422"},
        {"verify_requires_url", "HTTP 422"},
        {"mock_switch_rejects_bad_mode", "HTTP 422"}}},
      {"400 for an unknown credential", [](DialogConfig& c, MarrowcapRun&) { c.unknown_credential = 400; },
       {{"deploy_refuses_unknown_credential", "HTTP 400"}}},
      {"a leftover temporary configuration",
       [](DialogConfig& c, MarrowcapRun& t) {
         auto dir = worker_dir(t.tracker.path());
         // The directory was removed at the start of the case, so it is made again before a file
         // is put into it.
         std::filesystem::create_directories(dir);
         // The name lacks the leading dot and must stay out of the evidence, which lists just the
         // .launch-probe.toml left by the dialog.
         qy::testing::put(dir / "launch-a1.toml", "no dot: not counted");
         c.leave_temp_config_in = dir;
       },
       {{"temp_config_cleaned_up", "leftover: .launch-probe.toml"}}},
      {"health says not ok",
       [](DialogConfig& c, MarrowcapRun&) { c.get_bodies["/health"] = R"({"ok":false,"port":3349})"; },
       {{"health_public_liveness", "ok=false port=3349"}}},
      {"health without ok",
       [](DialogConfig& c, MarrowcapRun&) { c.get_bodies["/health"] = R"({"port":-1})"; },
       {{"health_public_liveness", "ok=missing port=0"}}},
      {"health down", [](DialogConfig& c, MarrowcapRun&) { c.get_statuses["/health"] = 503; },
       {{"health_public_liveness", "no /health response"}}},
      {"page without the deploy button",
       [](DialogConfig& c, MarrowcapRun&) { c.get_bodies["/"] = "<h1>Launch Server</h1>"; },
       {{"gui_served", "22 bytes, launch dialog markup"}}},
      {"worker in another mode", [](DialogConfig& c, MarrowcapRun&) { c.worker_mode = "live"; },
       {{"mock_state_matches_worker", "worker unreachable or mismatch"}}},
      {"a credential without hasToken",
       [](DialogConfig& c, MarrowcapRun&) {
         // Both entries still have a string name, so the run does not abort; the missing hasToken
         // field is noticed by the names-only check alone.
         c.get_bodies["/api/credentials"] = R"([{"hasToken":true,"name":"alpha"},{"name":"beta"}])";
       },
       {{"credentials_api_names_only", "not an array"}}},
      {"reachable off loopback",
       [](DialogConfig&, MarrowcapRun& t) { t.config.addresses = [] { return std::vector<std::string>{"127.0.0.1"}; }; },
       {{"server_loopback_only", "REACHABLE on 127.0.0.1"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Restores what an earlier case may have changed outside the dialog. The control file, the
    // worker directory and the address list all outlive a case, and a leftover would add failures
    // to the next one.
    qy::testing::put(tracker.path() / "control", kControl);
    std::filesystem::remove_all(worker_dir(tracker.path()));
    config.addresses = [] { return std::vector<std::string>{}; };
    // Must come before setup, because the DOM cases call hydrate again with their own addition and
    // the later call wins.
    hydrate();
    DialogConfig dc;
    c.setup(dc, *this);
    // The cases edit a local copy, so the dialog sees a defect only once it is handed over here,
    // just before the run.
    dialog.set_config(dc);
    ProofReport r = run();
    std::map<std::string, std::string> got;
    for (const auto& ch : r.guard.checks)
      if (ch.verdict != Verdict::pass) got[ch.id] = ch.evidence;
    // Compares ids and evidence in one step, so the right check failing for another reason is
    // reported as well.
    EXPECT_EQ(got, c.failed);
  }
}

TEST_F(MarrowcapRun, DialogGoneAfterTheCredentialsStillGivesAReport) {
  // Only the credential list answers; every later request finds the
  // connection closed without an answer.
  qy::testing::ScriptPeer gone([](const std::string& req) {
    // The blank after the path ends the match at exactly this path. It answers every time it is
    // asked, so the checks that read the credential list still get it.
    if (req.starts_with("GET /api/credentials "))
      return qy::testing::PeerScript{{{qy::testing::http_answer(200, R"([{"hasToken":true,"name":"alpha"}])")}}};
    // An empty script closes the connection without sending anything, which differs from the
    // silent peer above, where the request runs into its time limit.
    return qy::testing::PeerScript{};
  });
  ProofReport r = run_zantor_proof(gone.base(), config);
  std::map<std::string, std::string> got;
  for (const auto& ch : r.guard.checks)
    if (ch.verdict != Verdict::pass) got[ch.id] = ch.evidence;
  // A request without an answer is reported as HTTP 0, and checks that need the mock base URL say
  // that they have none. The 15 entries leave 7 of the 22 checks passing.
  EXPECT_EQ(got, (std::map<std::string, std::string>{
                     {"health_public_liveness", "no /health response"},
                     {"gui_served", "status n/a"},
                     {"gui_hydrates_credential_rows", "no chromium binary found (set VESPRIL_BROWSER)"},
                     {"no_credential_token_in_hydrated_dom", "no chromium binary found"},
                     {"api_gate_rejects_unauthenticated", "HTTP 0"},
                     {"deploy_requires_confirm", "HTTP 0"},
                     {"deploy_refuses_unknown_credential", "HTTP 0"},
                     {"preview_requires_credential_and_name", "HTTP 0"},
                     {"delete_requires_confirm", "HTTP 0"},
                     {"verify_requires_url", "HTTP 0"},
                     {"mock_state_api_answers", "HTTP non-200"},
                     {"mock_state_matches_worker", "no mock base URL"},
                     {"mock_card_hydrates_base_url", "no base URL to look for"},
                     {"mock_switch_requires_auth", "HTTP 0"},
                     {"mock_switch_rejects_bad_mode", "HTTP 0"},
                 }));
  EXPECT_EQ(r.guard.checks.size(), 22u);
  // Losing the dialog halfway is not an abort: all checks are recorded, and both the evidence file
  // and the Lean module are written.
  EXPECT_TRUE(std::filesystem::exists(tracker.path() / "data" / "lirrow-zantor.json"));
  EXPECT_TRUE(std::filesystem::exists(tracker.path() / "lean" / "RequestProject" / "Tracker" / "LirrowZantor.lean"));
  EXPECT_NE(log.find("PROOF INVALID \u2014 15 guard checks not passed."), std::string::npos);
}

TEST_F(MarrowcapRun, LoopbackCheckUsesTheBasePort) {
  qy::testing::ClosedPort closed;
  config.addresses = [] { return std::vector<std::string>{"127.0.0.1", "127.0.0.1"}; };
  ProofReport r = run();
  EXPECT_EQ(evidence_of(r, "server_loopback_only"), "REACHABLE on 127.0.0.1,127.0.0.1");
  EXPECT_EQ(base_port(dialog.base()), dialog.port());
  // The port is taken from the base URL if it can be read there; otherwise 3349 is used. That
  // covers a missing or empty port, 99999 as beyond 16 bits, a scheme other than http or https, a
  // bracketed IPv6 host, and a colon that belongs to user information. With two ports, as in
  // h:80:81, the first one counts.
  struct Case {
    const char* base;
    std::uint16_t port;
  } cases[] = {
      {"http://127.0.0.1:8099", 8099}, {"http://127.0.0.1", 3349},        {"https://h:443/x", 443},
      {"http://h:99999", 3349},        {"ftp://h:21", 3349},              {"http://[::1]:8080", 3349},
      {"http://h:80:81/", 80},         {"http://h:/", 3349},              {"http://u:x@h/", 3349},
  };
  for (const auto& c : cases) EXPECT_EQ(base_port(c.base), c.port) << c.base;
}

TEST_F(MarrowcapRun, LiveDeploy) {
  // A full DOM makes the guard pass, so the totals below read 22/22 and any change comes from the
  // live block.
  hydrate();
  // Off unless exactly "1": skipped, and no deploy is sent.
  for (const char* value : {"true", "01", " 1", ""}) {
    env.set("LIRROW_ALLOW_LIVE_DEPLOY", value);
    ProofReport r = run();
    EXPECT_EQ(r.live_deploy.checks[0].verdict, Verdict::skipped) << value;
    EXPECT_EQ(r.live_deploy.checks[1].verdict, Verdict::skipped) << value;
  }
  env.set("LIRROW_ALLOW_LIVE_DEPLOY", "1");
  // Returns the bodies in the order they arrived. Guard probes are sent to the same paths first,
  // so back() is the request of the live block.
  auto posts_to = [&](const std::string& path) {
    std::vector<std::string> bodies;
    for (const auto& q : dialog.requests())
      if (q.method == "POST" && q.path == path) bodies.push_back(q.body);
    return bodies;
  };

  // Requests and log still hold the four skipped runs and would blur the comparisons that follow.
  dialog.clear_requests();
  log.clear();
  ProofReport ok = run();
  EXPECT_EQ(ok.live_deploy.checks[0], Check::make("deploy_succeeds", "a real wrangler deploy completes", true, "deployed ok"));
  EXPECT_EQ(ok.live_deploy.checks[1],
            Check::make("deployed_worker_verifies", "the deployed worker answers its verify checks", true, "waiting=true"));
  EXPECT_TRUE(ok.live_deploy.all_passed);
  // The first credential name is used, and the worker's name ends in the fixed clock value,
  // 1700000000.
  EXPECT_EQ(posts_to("/api/deploy").back(),
            R"({"confirm":true,"credential":"alpha","mockOnly":"1","name":"lirrow-1700000000"})");
  // Verification uses the same name as the deploy, together with the worker's address.
  EXPECT_EQ(posts_to("/api/verify").back(), R"({"name":"lirrow-1700000000","url":"http://127.0.0.1:9/lirrow-worker"})");
  EXPECT_NE(log.find("\u2714 deploy_succeeds \u2014 deployed ok\n"), std::string::npos);
  EXPECT_TRUE(log.ends_with("22/22 guard checks passed \u00b7 live-deploy 2/2 \u2192 " +
                            (tracker.path() / "data" / "lirrow-zantor.json").string() + "\n"))
      << log;

  DialogConfig refuses_verify;
  // The guard's own verify probe expects exactly HTTP 400, so this setting breaks the live
  // verification while the guard still passes.
  refuses_verify.post_statuses["/api/verify"] = 400;
  dialog.set_config(refuses_verify);
  ProofReport v = run();
  EXPECT_EQ(v.live_deploy.checks[0].evidence, "deployed ok");
  EXPECT_EQ(v.live_deploy.checks[1], Check::make("deployed_worker_verifies", "the deployed worker answers its verify "
                                                 "checks", false, "waiting=false"));
  EXPECT_FALSE(v.live_deploy.all_passed);
  EXPECT_TRUE(v.guard.all_passed);  // the live block never counts towards the guard

  DialogConfig bad_gateway;
  bad_gateway.post_statuses["/api/deploy"] = 502;
  dialog.set_config(bad_gateway);
  // The counts below are for one run, so the requests of the runs before have to go.
  dialog.clear_requests();
  ProofReport d = run();
  EXPECT_EQ(d.live_deploy.checks[0], Check::make("deploy_succeeds", "a real wrangler deploy completes", false, "HTTP 502"));
  // With the deploy refused there is nothing to verify, so the second check is skipped rather than
  // failed, and its reason differs from the one given when deploys are switched off.
  EXPECT_EQ(d.live_deploy.checks[1],
            Check::skip("deployed_worker_verifies", "the deployed worker answers its verify checks", "no worker deployed"));
  EXPECT_EQ(posts_to("/api/deploy").size(), 4u);  // three guard probes and the deploy
  EXPECT_EQ(posts_to("/api/verify").size(), 1u);  // the guard probe only
}

}  // namespace
