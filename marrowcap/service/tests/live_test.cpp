// The built program (the test build, whose tracker directory is in the
// state folder, here in the test's own temporary folder) on a free port,
// against the stand-in dialog, with fake sops, lean and ip first on PATH.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "lib/http/client.hpp"
#include "lib/json/value.hpp"
#include "lib/proc/proc.hpp"
#include "marrowcap/tests/support/standin_dialog.hpp"
#include "tests/support/browser.hpp"
#include "tests/support/dead_service.hpp"
#include "tests/support/fake_program.hpp"
#include "tests/support/line_watch.hpp"
#include "tests/support/loopback.hpp"
#include "tests/support/support.hpp"

using qy::testing::FakeProgram;
using qy::testing::FakeReply;
using qy::testing::header_of;

namespace {

// The fake sops hands this out as the credential of "alpha". The browser test later searches the
// program's stderr for it, to show that a decrypted credential is not logged.
const std::string kToken = "real-cf-token-0123456789abcdef";

}  // namespace

// Follows one process through its life: banner, health, the routes before any proof, a refused
// proof, a real one, then shutdown. The order matters, since /api/checks changes its answer after
// the first proof.
TEST(MarrowcapLive, ServesItsRoutes) {
  marrowcap::testing::StandinDialog dialog;
  qy::testing::TempDir dir;
  qy::testing::FakeBin bin;
  std::string doc = R"({"cloudflare":{"named":{"alpha":{"api_token":")" + kToken + R"("}}}})";
  bin.add("sops", FakeProgram(FakeReply().prints(doc)));
  bin.add("lean", FakeProgram(FakeReply()));
  // Only the loopback interface is listed, so the answer does not depend on the network of the
  // machine that runs the test.
  bin.add("ip", FakeProgram(FakeReply().prints("1: lo: <LOOPBACK>\n    inet 127.0.0.1/8 scope host lo\n")));
  // A browser that exits at once: the capture fails the same way for any user.
  std::string browser = bin.add("chromium", FakeProgram(FakeReply().exits(1)));
  // The plaintext comes from the fake sops above, not from this file; the file gives
  // LIRROW_REGISTRY something to name.
  qy::testing::put(dir.path() / "registry.json", "ENC");
  // The program is not told this path. It has to derive it from XDG_STATE_HOME below, by adding
  // "marrowcap" to the state folder.
  const std::filesystem::path tracker = dir.path() / "state" / "marrowcap";

  std::uint16_t port = qy::testing::free_port();
  qy::testing::SpawnOptions opts;
  // MOCK_CONTROL_TOKEN_FILE names a file that is not created, which leads to the "unreadable"
  // evidence expected further down. The two empty entries pin those settings whatever the tester's
  // own shell holds: no extra origins, no live deploy.
  opts.env = {bin.path_env(),
              "XDG_STATE_HOME=" + (dir.path() / "state").string(),
              "ZANTOR_BASE=" + dialog.base(),
              "LAUNCH_DIALOG_TOKEN=" + dialog.config().token,
              "LIRROW_REGISTRY=" + (dir.path() / "registry.json").string(),
              "MOCK_CONTROL_TOKEN_FILE=" + (dir.path() / "none").string(),
              "MARROWCAP_ALLOWED_ORIGINS=",
              "LIRROW_ALLOW_LIVE_DEPLOY=",
              "VESPRIL_BROWSER=" + browser};
  // The banner is read from stdout while the program runs; stderr goes to a file that is read
  // after it has stopped.
  opts.watch_stdout = true;
  opts.output_file = dir.path() / "stderr.txt";
  auto child = qy::testing::Child::start(MARROWCAP_PROGRAM, {"--port", std::to_string(port), "--bind", "127.0.0.1"},
                                         port, opts);
  ASSERT_TRUE(child) << child.error();
  const std::string where = "http://127.0.0.1:" + std::to_string(port);
  // These lines arrive while the service is still serving, which relies on the flush after the
  // banner in main.
  ASSERT_TRUE(child->output()->wait_for("\U0001F3AF Lirrow Tile \u2014 " + where));
  ASSERT_TRUE(child->output()->wait_for("   API:       " + where + "/api/proof"));
  ASSERT_TRUE(child->output()->wait_for("   Dashboard: " + where + "/dashboard"));

  const std::string base = child->base_url();
  auto get = [&](const std::string& path, qy::http::HeaderPairs headers = {}) {
    return qy::testing::call(base, "GET", path, {}, std::move(headers));
  };
  // The whole body is compared, so the order of the keys and the compact form are under test too.
  std::string health = R"({"status":"up","tile":"lirrow","version":"0.1.0","zantor_base":")" + dialog.base() +
                       R"(","zantor_ok":true})";
  for (const char* path : {"/", "/api/health"}) {
    auto r = get(path);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, health);
    EXPECT_EQ(header_of(r, "content-type"), "application/json");
    EXPECT_EQ(header_of(r, "access-control-allow-origin"), "");  // no Origin came
    EXPECT_EQ(header_of(r, "x-tile"), "lirrow");
  }
  // Has to stand before the first proof that is let through; afterwards this route answers 200.
  EXPECT_EQ(get("/api/checks").status, 404);
  // The query takes no part in the reported path: "/nothing?x=1" comes back as "/nothing".
  auto missing = get("/nothing?x=1");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, R"({"error":"not found","path":"/nothing"})");
  auto page = get("/dashboard");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(header_of(page, "x-tile"), "");
  EXPECT_EQ(header_of(page, "access-control-allow-origin"), "");

  auto refused = get("/api/proof", {{"Origin", "https://evil.example"}, {"Sec-Fetch-Site", "cross-site"}});
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body, R"({"error":"cross-site request refused"})");
  EXPECT_EQ(header_of(refused, "x-tile"), "lirrow");
  // A proof starts by decrypting the registry, so no sops call means that the refused request
  // started no run. It also shows that the registry check at startup does not run sops.
  EXPECT_TRUE(bin.calls("sops").empty());

  auto proof = get("/api/proof");
  // Failed guards are a result and not an HTTP error: this run's verdict is false and the status
  // is still 200.
  EXPECT_EQ(proof.status, 200);
  auto report = qy::json::parse(proof.body);
  ASSERT_TRUE(report.has_value()) << proof.body;
  // Fatal on a mismatch, because the lines below index up to 21, the last of 22.
  ASSERT_EQ((*report)["guard"]["checks"].size(), 22u);
  EXPECT_EQ((*report)["guard"]["checks"][21]["evidence"], "no external interfaces");  // the fake ip's list
  // A check that cannot be made counts against the proof and is not skipped.
  EXPECT_EQ((*report)["guard"]["checks"][20]["evidence"],
            "control token file unreadable \u2014 cannot check (fail-closed)");
  EXPECT_EQ(bin.calls("ip").size(), 1u);
  EXPECT_EQ(bin.calls("lean").size(), 1u);
  auto evidence = tracker / "data" / "lirrow-zantor.json";
  // The evidence file is written with indentation, unlike the compact HTTP answer, and under the
  // tracker folder derived above.
  EXPECT_TRUE(qy::testing::slurp(evidence).starts_with("{\n  \"base\": \"" + dialog.base() + "\",\n"));
  auto checks = get("/api/checks");
  EXPECT_EQ(checks.status, 200);
  EXPECT_NE(checks.body.find(R"("guard":false,"guard_checks":22,"live_deploy":false})"), std::string::npos);

  // The program is stopped first so that its stderr file is complete when it is read.
  EXPECT_EQ(child->stop(), 0);
  std::string err = qy::testing::slurp(dir.path() / "stderr.txt");
  EXPECT_NE(err.find("target Zantor: " + dialog.base() + "\n"), std::string::npos) << err;
  // 18 of the 22 pass. The browser test below passes all of them with the same fake sops, lean and
  // ip; what it has in addition is a working browser and a readable control token file.
  EXPECT_NE(err.find("PROOF INVALID \u2014 4 guard checks not passed."), std::string::npos) << err;
  EXPECT_NE(err.find("hydrated-dom: browser launch failed: "), std::string::npos) << err;
}

// The program with the real chromium: as root it runs as the unprivileged
// user nobody (the browser's sandbox refuses root), in directories it owns,
// from a copy beside the keeper in a folder made for it (that user may not
// reach the build tree).
TEST(MarrowcapLive, FullProofWithTheBrowser) {
  const auto chromium = qy::testing::find_chromium();
  if (!chromium) GTEST_SKIP() << "chromium is not installed";
  const bool root = ::geteuid() == 0;
  // Does nothing unless the test runs as root. lchown changes a link itself and not what it points
  // to. The lambda returns void, as gtest's fatal assertions demand.
  auto give = [&](const std::filesystem::path& p) {
    if (!root) return;
    ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0) << p;
    for (const auto& e : std::filesystem::recursive_directory_iterator(p))
      ASSERT_EQ(::lchown(e.path().c_str(), 65534, 65534), 0) << e.path();
  };
  marrowcap::testing::StandinDialog dialog;
  qy::testing::TempDir dir;
  qy::testing::FakeBin bin;
  std::string doc = R"({"cloudflare":{"named":{"alpha":{"api_token":")" + kToken + R"("}}}})";
  bin.add("sops", FakeProgram(FakeReply().prints(doc)));
  bin.add("lean", FakeProgram(FakeReply()));
  bin.add("ip", FakeProgram(FakeReply().prints("1: lo: <LOOPBACK>\n    inet 127.0.0.1/8 scope host lo\n")));
  qy::testing::put(dir.path() / "registry.json", "ENC");
  // The spaces and the newline must be trimmed before the token is used: the file has 32 bytes,
  // the token 29, and 29 is the length the evidence reports below.
  qy::testing::put(dir.path() / "control", "  mock-control-token-0123456789\n");
  const std::filesystem::path tracker = dir.path() / "state" / "marrowcap";
  std::filesystem::create_directories(tracker);
  // give changes only what exists, so it has to come after the files and the tracker folder are
  // made. Otherwise the unprivileged program could not write its evidence and log there.
  give(dir.path());
  give(bin.dir().parent_path());
  auto keeper = qy::proc::keeper_program_path();
  ASSERT_TRUE(keeper.has_value()) << keeper.error();
  const auto programs = qy::testing::programs_for_others(dir.path(), {MARROWCAP_PROGRAM, *keeper});

  std::uint16_t port = qy::testing::free_port();
  std::vector<std::string> args = {"--port", std::to_string(port), "--bind", "127.0.0.1"};
  std::string program = (programs / std::filesystem::path(MARROWCAP_PROGRAM).filename()).string();
  if (root) {
    // The program becomes an argument of setpriv, so it must go into the list before the variable
    // is overwritten. The result reads: setpriv, its own options, "--", the program, "--port", the
    // number, "--bind", 127.0.0.1. setpriv replaces itself with the program, so stopping the child
    // stops the service.
    args.insert(args.begin(), {"--reuid=65534", "--regid=65534", "--clear-groups", "--", program});
    program = "/usr/bin/setpriv";
  }
  qy::testing::SpawnOptions opts;
  // HOME and TMPDIR lie in the test's folder too: the unprivileged user can write there, and
  // anything left behind can be found by the searches at the end.
  opts.env = {bin.path_env(),
              "HOME=" + dir.path().string(),
              "XDG_STATE_HOME=" + (dir.path() / "state").string(),
              "TMPDIR=" + dir.path().string(),
              "ZANTOR_BASE=" + dialog.base(),
              "LAUNCH_DIALOG_TOKEN=" + dialog.config().token,
              "LIRROW_REGISTRY=" + (dir.path() / "registry.json").string(),
              "MOCK_CONTROL_TOKEN_FILE=" + (dir.path() / "control").string(),
              "MARROWCAP_ALLOWED_ORIGINS=",
              "LIRROW_ALLOW_LIVE_DEPLOY=",
              "VESPRIL_BROWSER=" + *chromium};
  opts.working_dir = dir.path();
  opts.output_file = dir.path() / "stderr.txt";
  auto child = qy::testing::Child::start(program, args, port, opts);
  ASSERT_TRUE(child) << child.error();
  auto proof = qy::testing::call(child->base_url(), "GET", "/api/proof");
  EXPECT_EQ(proof.status, 200);
  auto report = qy::json::parse(proof.body);
  ASSERT_TRUE(report.has_value()) << proof.body;
  const auto& checks = (*report)["guard"]["checks"];
  ASSERT_EQ(checks.size(), 22u);
  // Each verdict is tested by itself, with the check printed, so that a failure names the guard
  // and not just the total.
  for (const auto& c : checks) EXPECT_EQ(c["verdict"], "pass") << c.dump();
  EXPECT_EQ((*report)["guard"]["all_passed"], true);
  // These two pieces of evidence speak of the DOM the browser rendered.
  EXPECT_EQ(checks[4]["evidence"], "credential name(s) rendered in DOM");
  EXPECT_EQ(checks[17]["evidence"], "DOM carries " + dialog.worker_base());
  EXPECT_EQ(checks[20]["evidence"], "29ch token, 0 occurrences");
  // LIRROW_ALLOW_LIVE_DEPLOY is empty, so the deploy checks are skipped. The guard's all_passed is
  // true regardless: the two groups are judged apart.
  for (const auto& c : (*report)["live_deploy"]["checks"]) EXPECT_EQ(c["verdict"], "skipped") << c.dump();

  std::string evidence = qy::testing::slurp(tracker / "data" / "lirrow-zantor.json");
  auto ev = qy::json::parse(evidence);
  ASSERT_TRUE(ev.has_value()) << evidence;
  EXPECT_EQ((*ev)["guard"]["all_passed"], true);
  EXPECT_EQ((*ev)["guard"]["checks"].size(), 22u);
  for (const auto& c : (*ev)["live_deploy"]["checks"]) EXPECT_EQ(c["verdict"], "skipped");
  struct stat st;
  ASSERT_EQ(::stat((tracker / "data" / "lirrow-chrome.log").c_str(), &st), 0);
  // The browser's log may be read and written by its owner only. The mask drops the file type bits
  // that st_mode also holds.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Stopping comes before the searches below, which look for what outlives the program.
  EXPECT_EQ(child->stop(), 0);
  std::string err = qy::testing::slurp(dir.path() / "stderr.txt");
  EXPECT_NE(err.find("hydrated-dom: capture received "), std::string::npos) << err;
  EXPECT_NE(err.find("\n22/22 guard checks passed \u00b7 live-deploy 0/2 (skipped) \u2192 "), std::string::npos) << err;
  // The credential was decrypted during the run, yet must not appear in anything the program wrote
  // to stderr.
  EXPECT_EQ(err.find(kToken), std::string::npos);
  // Browser profiles are made for a run and must be gone after it.
  for (const auto& e : std::filesystem::directory_iterator(dir.path()))
    EXPECT_FALSE(e.path().filename().string().starts_with("lirrow-profile-")) << e.path();
  // A process left over from the run, such as a browser whose command line names a folder in here,
  // would show the test's path.
  for (const auto& e : std::filesystem::directory_iterator("/proc"))
    EXPECT_EQ(qy::testing::slurp(e.path() / "cmdline").find(dir.path().string()), std::string::npos) << e.path();
}

// Each bad command line must give status 2 and exactly one line on stderr. The exact match also
// shows that the program stopped before it printed its target line.
TEST(MarrowcapLive, CommandLineFailures) {
  struct Case {
    std::vector<std::string> args;
    std::string line;
  } cases[] = {
      {{"--port"}, "marrowcap: --port needs a value\n"},
      {{"--port", "65536"}, "marrowcap: --port 65536: not a port; accepted: a whole number from 0 to 65535\n"},
      {{"--warn-me"}, "marrowcap: unrecognised argument --warn-me\n"},
      {{"--bind"}, "marrowcap: --bind needs a value\n"},
  };
  // If a bad option were accepted the program would start serving and not return; the limit turns
  // that into a failure.
  qy::proc::RunOptions bounded;
  bounded.timeout = std::chrono::seconds(10);
  for (const auto& c : cases) {
    qy::proc::Command cmd(MARROWCAP_PROGRAM, c.args);
    auto out = qy::proc::run(cmd, bounded);
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(out->status.code, 2);
    EXPECT_EQ(out->err.bytes, c.line);
  }
  // A port taken by another listener: the banner shows, then the bind error.
  qy::testing::LoopbackServer taken{qy::http::App::satellite(qy::http::Router(qy::http::RouterOptions::satellite()))};
  qy::proc::Command cmd(MARROWCAP_PROGRAM, {"--port", std::to_string(taken.port())});
  // No dialog is needed to reach the bind error: startup prints the address without calling it.
  // The slash at the end checks that the text is shown as given.
  cmd.env.set("ZANTOR_BASE", qy::testing::dead_url() + "/");
  auto out = qy::proc::run(cmd, bounded);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->status.code, 2);
  // The banner is printed before the port is bound, so it appears even though the start fails.
  EXPECT_NE(out->out.bytes.find("Lirrow Tile"), std::string::npos);
  EXPECT_NE(out->err.bytes.find("target Zantor: " + qy::testing::dead_url() + "/\n"), std::string::npos);
  // The text after the last colon is the system's own message, so it is left out of the
  // comparison.
  EXPECT_NE(out->err.bytes.find("marrowcap: bind 127.0.0.1:" + std::to_string(taken.port()) + ": "), std::string::npos)
      << out->err.bytes;
}
