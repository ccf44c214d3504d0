/*
 * Tests the service inside the test process: first the settings, then the JSON forms, then the
 * routes over a loopback server. The parser tests pass a map as the environment, so the real
 * variables do not matter to them. The route tests share a fixture with a fake sops first on PATH
 * and a dialog that the test can reconfigure. Since a proof calls sops once, the number of its
 * calls tells how many proofs have run.
 */
#include "marrowcap/service/service.hpp"

#include <gtest/gtest.h>

#include <future>
#include <map>

#include "lib/json/value.hpp"
#include "lib/json/writer.hpp"
#include "marrowcap/tests/support/standin_dialog.hpp"
#include "tests/support/fake_program.hpp"
#include "tests/support/loopback.hpp"
#include "tests/support/support.hpp"

using namespace marrowcap;
using marrowcap::testing::StandinDialog;
using qy::testing::FakeProgram;
using qy::testing::FakeReply;
using qy::testing::header_of;

namespace {

// The map is captured by value, so the lookup stays valid after the argument is gone. A missing
// name gives nullopt and an empty value gives "", a difference that parse_args depends on.
qy::cli::EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

const std::string kToken = "real-cf-token-0123456789abcdef";

}  // namespace

TEST(MarrowcapArgs, EnvironmentThenOptions) {
  // Besides the order of precedence the rows fix some edges: "+9001" is read as 9001, port 0 is
  // accepted, an empty MARROWCAP_BIND replaces the default address with "", and "--bind" takes
  // "--port" as its value. With "--bind a --host b" and c in the environment the result is b, as
  // both spellings set one field and the last wins.
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string address;
    std::uint16_t port;
    std::vector<std::string> warnings;
  } cases[] = {
      {{}, {}, "127.0.0.1", 8843, {}},
      {{}, {{"MARROWCAP_PORT", "+9001"}, {"MARROWCAP_BIND", "::1"}}, "::1", 9001, {}},
      {{}, {{"MARROWCAP_BIND", ""}}, "", 8843, {}},
      {{"--port", "0"}, {{"MARROWCAP_PORT", "9001"}}, "127.0.0.1", 0, {}},
      {{"--port", "1", "--port", "2", "--host", "localhost", "--bind", "0.0.0.0"}, {}, "0.0.0.0", 2, {}},
      {{"--bind", "a", "--host", "b"}, {{"MARROWCAP_BIND", "c"}}, "b", 8843, {}},
      {{"--bind", "--port"}, {}, "--port", 8843, {}},
  };
  for (const auto& c : cases) {
    // Names the row in a failure message, since the same assertions run for each.
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto got = parse_args(c.args, env_of(c.env));
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(got->listen.address, c.address);
    EXPECT_EQ(got->listen.port, c.port);
    EXPECT_EQ(got->warnings, c.warnings);
  }
}

TEST(MarrowcapArgs, Errors) {
  // The first error ends the parse: with "--port 70000 --port 80" the good second value is not
  // reached. "80a" fails because the whole text has to be a number, and "--port=9000" because the
  // joined form is not an option. "--host" reports "--bind" since one branch handles both.
  struct Case {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"--port"}, "--port needs a value"},
      {{"--port", "70000"}, "--port 70000: not a port; accepted: a whole number from 0 to 65535"},
      {{"--port", "80a"}, "--port 80a: not a port; accepted: a whole number from 0 to 65535"},
      {{"--port", ""}, "--port \"\": not a port; accepted: a whole number from 0 to 65535"},
      {{"--port", "70000", "--port", "80"}, "--port 70000: not a port; accepted: a whole number from 0 to 65535"},
      {{"--port=9000"}, "unrecognised argument --port=9000"},
      {{"--port", "80", "serve"}, "unrecognised argument serve"},
      {{"--bind"}, "--bind needs a value"},
      {{"--host"}, "--bind needs a value"},
  };
  for (const auto& c : cases) {
    auto got = parse_args(c.args, env_of({}));
    ASSERT_FALSE(got.has_value()) << ::testing::PrintToString(c.args);
    EXPECT_EQ(got.error(), c.error);
  }
  // An empty MARROWCAP_PORT is set, not absent, so it is refused and does not fall back to 8843.
  for (const std::string bad : {"letters", ""}) {
    auto got = parse_args({}, env_of({{"MARROWCAP_PORT", bad}}));
    ASSERT_FALSE(got.has_value()) << bad;
    EXPECT_EQ(got.error(), qy::cli::refusal("MARROWCAP_PORT", bad, "not a port", "a whole number from 0 to 65535"));
  }
}

// Here the process's real environment is read, through the default lookup; ScopedEnv holds the
// changes.
TEST(MarrowcapArgs, EnvOr) {
  qy::testing::ScopedEnv env;
  env.set("MARROWCAP_T_EMPTY", "");
  env.set("MARROWCAP_T_SET", "x y");
  // The bytes 0xff and 0xfe cannot occur in UTF-8, so this value is not valid text.
  env.set("MARROWCAP_T_BAD", "\xff\xfe");
  // Unset on purpose, in case the variable exists where the tests are run.
  env.unset("MARROWCAP_T_UNSET");
  EXPECT_EQ(env_or("MARROWCAP_T_EMPTY", "d"), "");
  EXPECT_EQ(env_or("MARROWCAP_T_SET", "d"), "x y");
  EXPECT_EQ(env_or("MARROWCAP_T_BAD", "d"), "d");
  EXPECT_EQ(env_or("MARROWCAP_T_UNSET", "d"), "d");
}

// The tracker directory lies in the user's state folder, never in the
// source tree the program was built from.
TEST(MarrowcapArgs, DefaultTrackerDirectory) {
  // A relative or empty XDG_STATE_HOME falls through to HOME, and with neither there is an error.
  // No row touches the disk: the function only builds a path.
  struct Case {
    std::map<std::string, std::string> env;
    std::string want;  // "" for the error
  } cases[] = {
      {{{"XDG_STATE_HOME", "/x/state"}, {"HOME", "/home/u"}}, "/x/state/marrowcap"},
      {{{"XDG_STATE_HOME", "relative"}, {"HOME", "/home/u"}}, "/home/u/.local/state/marrowcap"},
      {{{"XDG_STATE_HOME", ""}, {"HOME", "/home/u"}}, "/home/u/.local/state/marrowcap"},
      {{{"HOME", "/home/u"}}, "/home/u/.local/state/marrowcap"},
      {{}, ""},
  };
  for (const auto& c : cases) {
    auto env = [&](const char* name) -> std::optional<std::string> {
      auto it = c.env.find(name);
      // The second arm is written as an optional because nullopt and a plain string have no common
      // type.
      return it == c.env.end() ? std::nullopt : std::optional<std::string>(it->second);
    };
    auto got = marrowcap::default_tracker_dir(env);
    if (c.want.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), "no state folder: set XDG_STATE_HOME or HOME to an absolute path");
    } else {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(got->string(), c.want);
    }
  }
}

TEST(MarrowcapService, JsonAnswersAndTheirHeaders) {
  // The keys are given in the wrong order on purpose: "error" must come out before "path", as
  // nlohmann's default object sorts its keys.
  auto r = json_response(404, {{"path", "/x"}, {"error", "not found"}});
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, R"({"error":"not found","path":"/x"})");
  EXPECT_EQ(r.headers.get("content-type"), "application/json");
  EXPECT_FALSE(r.headers.get("access-control-allow-origin"));  // the App's layer decides
  EXPECT_EQ(r.headers.get("x-tile"), "lirrow");

  // An aborted proof holds a single failing check called "abort".
  engine::ProofReport rep = engine::empty_proof("b", "t", "why");
  // The skipped deploy check must not leak into the answer: below, the list has one entry and
  // guard_checks is 1, not 2.
  rep.live_deploy.checks.push_back(engine::Check::skip("deploy_succeeds", "w", "off"));
  EXPECT_EQ(qy::json::dump(checks_json(rep)),
            R"({"checks":[{"evidence":"why","id":"abort","verdict":"fail","what":"proof aborted"}],)"
            R"("guard":false,"guard_checks":1,"live_deploy":false})");
}

// A new instance is made for each test, so each starts with no proof run and with no calls
// recorded on the fakes.
class MarrowcapRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string doc = R"({"cloudflare":{"named":{"alpha":{"api_token":")" + kToken + R"("}}}})";
    // The pause keeps a proof under way for at least 400 ms, which gives a second caller time to
    // arrive during it.
    bin.add("sops", FakeProgram(FakeReply().sleeps(std::chrono::milliseconds(400)).prints(doc)));
    bin.add("lean", FakeProgram(FakeReply()));
    bin.prepend_to_path(env);
    qy::testing::put(tracker.path() / "registry.json", "ENC");
    env.set("LIRROW_REGISTRY", (tracker.path() / "registry.json").string());
    env.set("LAUNCH_DIALOG_TOKEN", dialog.config().token);
    env.set("VESPRIL_LEAN", "lean");
    // A value set in the tester's shell could otherwise let these proofs deploy.
    env.unset("LIRROW_ALLOW_LIVE_DEPLOY");
    engine::RunConfig run;
    run.tracker_dir = tracker.path();
    // The addresses come from this function and are an empty list, so the machine's own interfaces
    // have no influence on the report.
    run.addresses = [] { return std::vector<std::string>{}; };
    run.log = [](std::string_view) {};
    // The one listed origin is what the cross-site test uses as its accepted caller.
    state = std::make_shared<AppState>(dialog.base(), run, qy::http::CrossOrigin::from_setting("https://tiles.example"));
    // Comes last: from here on requests can arrive, and a proof reads the variables, the fakes and
    // the state set up above.
    server = std::make_unique<qy::testing::LoopbackServer>(make_app(state));
  }

  // Members are destroyed in reverse order: the server goes first, while the state, the dialog and
  // the folders its handlers use still exist, and the environment is put back last.
  qy::testing::ScopedEnv env;
  qy::testing::FakeBin bin;
  qy::testing::TempDir tracker;
  StandinDialog dialog;
  std::shared_ptr<AppState> state;
  std::unique_ptr<qy::testing::LoopbackServer> server;
};

TEST_F(MarrowcapRoutes, HealthChecksAndFallback) {
  for (const char* path : {"/", "/api/health"}) {
    auto r = server->get(path);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, R"({"status":"up","tile":"lirrow","version":"0.1.0","zantor_base":")" + dialog.base() +
                          R"(","zantor_ok":true})");
    EXPECT_EQ(header_of(r, "x-tile"), "lirrow");
    EXPECT_EQ(header_of(r, "access-control-allow-origin"), "");  // no Origin came
  }
  marrowcap::testing::DialogConfig down;
  // The value is the string "true", not the boolean, so health_json must report the dialog as not
  // ok.
  down.get_bodies["/health"] = R"({"ok":"true"})";
  dialog.set_config(down);
  EXPECT_NE(server->get("/").body.find(R"("zantor_ok":false)"), std::string::npos);

  // No proof has run in this test, and the health calls above do not count as one.
  auto none = server->get("/api/checks");
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(none.body, R"({"error":"no proof run yet"})");
  auto missing = server->get("/nothing?x=1");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, R"({"error":"not found","path":"/nothing"})");
  EXPECT_EQ(header_of(missing, "x-tile"), "lirrow");
  // A known path with another method gives 405 and names what is allowed. HEAD is in the list
  // although the routes are registered with get alone.
  for (const auto& [method, path] : {std::pair{"POST", "/api/proof"}, {"PUT", "/"}, {"DELETE", "/ui"},
                                     {"PATCH", "/api/checks"}}) {
    auto refused = server->send(method, path);
    EXPECT_EQ(refused.status, 405) << method << " " << path;
    EXPECT_EQ(header_of(refused, "allow"), "GET, HEAD") << method << " " << path;
  }
  // An unknown path goes to the fallback whatever the method, so there is no list of allowed
  // methods.
  EXPECT_EQ(header_of(server->send("PUT", "/nothing"), "allow"), "");

  for (const char* path : {"/dashboard", "/ui"}) {
    auto page = server->get(path);
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(header_of(page, "content-type"), "text/html; charset=utf-8");
    EXPECT_EQ(header_of(page, "access-control-allow-origin"), "");
    EXPECT_EQ(header_of(page, "x-tile"), "");
    EXPECT_NE(page.body.find("<title>Lirrow \u2014 Zantor Launch Dialog Proof</title>"), std::string::npos);
    EXPECT_NE(page.body.find(R"(<form method="GET" action="/api/proof" target="proof-out">)"), std::string::npos);
    // The page must keep working by its form and frame alone.
    EXPECT_EQ(page.body.find("<script"), std::string::npos);
  }
}

TEST_F(MarrowcapRoutes, ProofRunsOnceForCallersThatOverlap) {
  auto first = std::async(std::launch::async, [&] { return server->get("/api/proof"); });
  // Waiting for the first sops call makes sure that the first run is under way; otherwise either
  // request might be the one that starts it. The second then has the fake's 400 ms in which to
  // join.
  ASSERT_TRUE(bin.wait_for_calls("sops", 1));
  auto second = std::async(std::launch::async, [&] { return server->get("/api/proof"); });
  auto a = first.get(), b = second.get();
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, b.body);  // the second caller got the first run's report
  // Two callers and one decryption: the second request did not start a run of its own.
  EXPECT_EQ(bin.calls("sops").size(), 1u);
  EXPECT_EQ(header_of(a, "x-tile"), "lirrow");
  auto report = qy::json::parse(a.body);
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ((*report)["guard"]["checks"].size(), 22u);
  // The comparison stops at the opening quote of generated_at, as the time differs from run to
  // run. The fixed part also shows that the answer names the credentials and that its keys are
  // sorted.
  EXPECT_TRUE(a.body.starts_with(R"({"base":")" + dialog.base() + R"(","credential_names":["alpha","beta"],"generated_at":")"));
  EXPECT_NE(a.body.find(R"(,"scope":"launch-dialog security invariants (fail-closed)"), std::string::npos);

  auto checks = server->get("/api/checks");
  EXPECT_EQ(checks.status, 200);
  auto doc = qy::json::parse(checks.body);
  ASSERT_TRUE(doc.has_value());
  EXPECT_EQ((*doc)["guard_checks"], 22);
  // The guards do not all pass in this setup, and both routes answer 200 all the same.
  EXPECT_EQ((*doc)["guard"], false);
  EXPECT_EQ((*doc)["live_deploy"], false);
  // Objects are compared by content, so the order in which the keys are written here does not
  // matter.
  EXPECT_EQ((*doc)["checks"][0], (nlohmann::json{{"evidence", "ok=true port=" + std::to_string(dialog.port())},
                                                  {"id", "health_public_liveness"},
                                                  {"verdict", "pass"},
                                                  {"what", "GET /health answers a liveness probe"}}));
  // A later call runs again.
  EXPECT_EQ(server->get("/api/proof").status, 200);
  // Reports are shared only between callers that overlap. Once a run has ended the next request
  // starts a fresh one, which makes two decryptions in total.
  EXPECT_EQ(bin.calls("sops").size(), 2u);
}

TEST_F(MarrowcapRoutes, CrossSiteProofIsRefused) {
  // Only an origin that may run a proof may read the answer.
  struct Case {
    // The request's headers, the expected status and the origin that may read the answer, ""
    // standing for no such header. The rows show that either header is enough for a refusal:
    // Sec-Fetch-Site without an Origin, and the Origin "null" without Sec-Fetch-Site. A listed
    // origin is let in even though the browser calls the request cross-site.
    qy::http::HeaderPairs headers;
    int status;
    std::string readable_by;
  } cases[] = {
      {{{"Origin", "https://evil.example"}, {"Sec-Fetch-Site", "cross-site"}}, 403, ""},
      {{{"Sec-Fetch-Site", "cross-site"}}, 403, ""},
      {{{"Origin", "null"}}, 403, ""},
      // A page on another port of this host is a stranger unless listed.
      {{{"Origin", "http://127.0.0.1:8700"}, {"Sec-Fetch-Site", "same-site"}}, 403, ""},
      {{{"Sec-Fetch-Site", "same-site"}}, 403, ""},
      {{{"Origin", "https://tiles.example"}, {"Sec-Fetch-Site", "cross-site"}}, 200, "https://tiles.example"},
  };
  for (const auto& c : cases) {
    // front() needs at least one header, which each row has.
    SCOPED_TRACE(c.headers.front().second);
    auto r = server->get("/api/proof", c.headers);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(header_of(r, "access-control-allow-origin"), c.readable_by);
    // Refusals are JSON answers of this service too, so they carry the same header as a report.
    EXPECT_EQ(header_of(r, "x-tile"), "lirrow");
    if (c.status == 403) {
      EXPECT_EQ(r.body, R"({"error":"cross-site request refused"})");
    }
  }
  EXPECT_EQ(bin.calls("sops").size(), 1u);  // refused callers start nothing
}
