// The built program over loopback: serve on a free port over a fixture
// ledger, health from warming to up, the route table's 404 and 405, a
// second instance on a taken port, and the status commands.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <nlohmann/json.hpp>

#include "harrowell/tests/support/ledger_tree.hpp"
#include "lib/http/client.hpp"
#include "lib/proc/proc.hpp"
#include "tests/support/line_watch.hpp"
#include "tests/support/support.hpp"

namespace harrowell {
namespace {

using namespace std::chrono_literals;

// Builds one ledger for the tests, plus the arguments and environment to start the program on it.
// The constructor runs anew for each test, so no state passes between them.
class Live : public ::testing::Test {
 protected:
  Live() {
    // Enough rows that the first scan is still running when the first
    // request comes in (the answer is checked exactly either way).
    const std::string a = tree.checkout("time-2025/01-jan/01/a");
    // Listing the checkout under its time root makes it the one onboarded row.
    tree.time_root("time-2025", {"01-jan/01/a"});
    tree.row({"checkout", "o", "a", a});
    // These rows point at a directory that does not exist, so each is a problem. With the real
    // checkout that gives the 60001 repos, 1 onboarded and 60000 problems expected from /health.
    for (int i = 0; i < 60000; ++i) tree.row({"checkout", "o", "r" + std::to_string(i), tree.at("none")});
    master = tree.write();
    std::filesystem::create_directories(tree.root() / "bin");
    std::filesystem::create_directories(tree.root() / "tools");
    qy::testing::put(tree.root() / "tools/onboard-a.sh", "# a \xE2\x80\x94 does a\n");
  }
  // The bind address must stay at index 2, because the loopback warning test overwrites that
  // element.
  std::vector<std::string> args(std::uint16_t port) const {
    return {"serve",         "--bind",       "127.0.0.1",
            "--port",        std::to_string(port),
            "--home",        tree.root().string(),
            "--master-list", master.string(),
            "--tools",       (tree.root() / "tools").string(),
            "--cache-dir",   (tree.root() / "cache").string(),
            "--time-root-prefix", tree.prefix(),
            "--path",        (tree.root() / "bin").string() + ":/usr/bin:/bin"};
  }
  qy::testing::SpawnOptions options() const {
    qy::testing::SpawnOptions o;
    // No token and no gh: the GitHub store records "no-token" and nothing
    // leaves the host.
    o.env = {"GITHUB_TOKEN=", "GH_TOKEN=", "PATH=" + (tree.root() / "bin").string()};
    // Needed for child->output(), from which the banner is read at the end of the health test.
    o.watch_stdout = true;
    return o;
  }

  testing::LedgerTree tree;
  std::filesystem::path master;
  qy::http::Client client;
};

TEST_F(Live, ServesHealthFromWarmingToUp) {
  // The same number goes to the program's arguments and to the helper that starts it, and later to
  // the second instance, so that the two collide.
  const std::uint16_t port = qy::testing::free_port();
  auto child = qy::testing::Child::start(HARROWELL_PROGRAM, args(port), port, options());
  ASSERT_TRUE(child) << child.error();
  // The text is compared byte for byte, so the order of the keys matters as well as their values.
  const std::string warming = "{\"index_ready\":false,\"index_rebuilding\":true,\"index_ttl_s\":1800,\"ledger\":\"" +
                              master.string() + "\",\"plugin\":\"harrowell\",\"status\":\"warming\",\"version\":\"0.1.0\"}";
  nlohmann::json up;
  int warm_answers = 0;
  // The steady clock keeps the 30 s limit independent of changes to the system time.
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < until) {
    auto r = client.get(child->base_url() + "/health");
    ASSERT_TRUE(r) << r.error().message;
    // Health answers 200 even while warming, so the status field and not the HTTP code tells the
    // two phases apart.
    ASSERT_EQ(r->status, 200);
    auto doc = nlohmann::json::parse(r->body);
    if (doc["status"] == "warming") {
      EXPECT_EQ(r->body, warming);
      ++warm_answers;
      std::this_thread::sleep_for(5ms);
      continue;
    }
    up = doc;
    break;
  }
  // If the loop ran out, up is still null. Indexing it then gives a null value, which is not "up",
  // and the test stops here with its message.
  ASSERT_EQ(up["status"], "up") << "never up";
  // Printed and not asserted, since a fast machine may finish the scan before the first request.
  std::cerr << "warming answers before up: " << warm_answers << "\n";
  EXPECT_EQ(up["repos"], 60001);
  EXPECT_EQ(up["onboarded"], 1);
  EXPECT_EQ(up["problems"], 60000);
  EXPECT_EQ(up["tools"], 1);
  // The stores start just after the snapshot is stored.
  for (int i = 0; i < 500 && up["github"]["state"] == "idle"; ++i) {
    // Up to 500 rounds of 10 ms, about five seconds, for the GitHub store to leave "idle".
    std::this_thread::sleep_for(10ms);
    up = nlohmann::json::parse(client.get(child->base_url() + "/health")->body);
  }
  EXPECT_EQ(up["github"]["state"], "no-token");
  EXPECT_EQ(up["github"]["error"], "no GitHub token: set GITHUB_TOKEN, or log in with `gh auth login`");
  EXPECT_EQ(up["ledger_error"], nullptr);

  auto nothing = client.get(child->base_url() + "/nothing");
  ASSERT_TRUE(nothing);
  // An unknown path gives 404 with an empty body, while a known path with the wrong method gives
  // 405 below.
  EXPECT_EQ(nothing->status, 404);
  EXPECT_EQ(nothing->body, "");
  auto post = client.post(child->base_url() + "/health", "", "text/plain");
  ASSERT_TRUE(post);
  EXPECT_EQ(post->status, 405);

  // A second instance on the taken port.
  qy::proc::Command second(HARROWELL_PROGRAM, args(port));
  second.env.set("GITHUB_TOKEN", "").set("GH_TOKEN", "").set("PATH", (tree.root() / "bin").string());
  qy::proc::RunOptions ro;
  ro.timeout = 20s;
  auto out = qy::proc::run(second, ro);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->status.code, 2);
  // Only the start is compared, because what follows is the system's own wording of the error.
  EXPECT_TRUE(out->err.bytes.starts_with("harrowell: bind 127.0.0.1:" + std::to_string(port) + ": ")) << out->err.bytes;

  // The program is stopped before its output is read, so the banner is checked on a finished run.
  EXPECT_EQ(child->stop(), 0);
  EXPECT_TRUE(child->output()->text().starts_with(
      "\xF0\x9F\x93\xA6 harrowell \xE2\x80\x94 http://127.0.0.1:" + std::to_string(port) + "\n   Ledger:  " +
      master.string() + "\n   Tools:   " + (tree.root() / "tools").string() + "\n   Index:   http://127.0.0.1:" +
      std::to_string(port) + "/index.json\n"))
      << child->output()->text();
}

// Runs the program once per case without a server and compares the exit code and both streams in
// full. An unreadable ledger gives code 1 with the error inside the JSON document on stdout; a bad
// command line gives code 2 with one message on stderr and nothing on stdout.
TEST_F(Live, CommandsWithoutServing) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out, err;
  };
  const std::string unreadable = (tree.root() / "absent.tsv").string();
  // The ledger is unreadable, so the repo counts are 0, but the tools are still counted: 1, for
  // the script the fixture wrote.
  const std::string doc = "{\n  \"ledger\": \"" + unreadable + "\",\n  \"ledger_error\": \"" + unreadable +
                          ": No such file or directory (os error 2)\",\n  \"onboarded\": 0,\n  \"problems\": 0,\n"
                          "  \"repos\": 0,\n  \"status\": \"error\",\n  \"tools\": 1\n}\n";
  const std::vector<std::string> opts = {"--master-list", unreadable, "--tools", (tree.root() / "tools").string()};
  // Puts the command in front of the shared options, since the program takes its first argument as
  // the command.
  auto with = [&](std::string cmd) {
    std::vector<std::string> a = {std::move(cmd)};
    a.insert(a.end(), opts.begin(), opts.end());
    return a;
  };
  // The options depend on the command: --port is accepted by serve and unknown to status. For
  // serve it must lie within 0 to 65535, so 70000 is refused before anything is bound.
  const std::vector<Case> cases = {
      // A ledger that cannot be read is no "up" for a checker.
      {with("status"), 1, doc, ""},
      {with("index"), 1, doc, ""},
      {with("list"), 1, doc, ""},
      {{"frob"}, 2, "", "harrowell: unknown command: frob (known: serve, status, index)\n"},
      {{"serve", "--port", "70000", "--home", "/h"}, 2, "",
       "harrowell: --port 70000: not a port; accepted: a whole number from 0 to 65535\n"},
      {{"serve", "--home", "/h", "--prot", "1"}, 2, "", "harrowell: unknown option --prot\n"},
      {{"status", "--home", "/h", "now"}, 2, "", "harrowell: unexpected argument now\n"},
      {{"status", "--port", "1"}, 2, "", "harrowell: unknown option --port\n"},
  };
  for (const auto& c : cases) {
    qy::proc::Command cmd(HARROWELL_PROGRAM, c.args);
    cmd.env.set("GITHUB_TOKEN", "").set("GH_TOKEN", "");
    qy::proc::RunOptions ro;
    ro.timeout = 20s;
    auto out = qy::proc::run(cmd, ro);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->status.code, c.code) << c.args[0];
    EXPECT_EQ(out->out.bytes, c.out) << c.args[0];
    EXPECT_EQ(out->err.bytes, c.err) << c.args[0];
  }
  // The empty entry stands for a call with no arguments at all, not for one empty argument, and
  // must print the same help with code 0.
  for (std::string help : {"", "help", "-h", "--help"}) {
    qy::proc::Command cmd(HARROWELL_PROGRAM, help.empty() ? std::vector<std::string>{} : std::vector<std::string>{help});
    auto out = qy::proc::run(cmd, {.timeout = 20s});
    ASSERT_TRUE(out);
    EXPECT_EQ(out->status.code, 0);
    EXPECT_TRUE(out->out.bytes.starts_with("harrowell \xE2\x80\x94 the ~/tools/onboard* scripts"));
    EXPECT_TRUE(out->out.bytes.ends_with("for a shell.\n"));
  }
}

TEST_F(Live, WarnsWhenNotOnLoopback) {
  // A documentation address no interface here holds: the warning comes
  // before the bind, which then fails, so nothing listens off loopback.
  const std::uint16_t port = qy::testing::free_port();
  auto a = args(port);
  // Replaces the value after --bind, at index 2 of the list that args returns.
  a[2] = "192.0.2.1";
  qy::proc::Command cmd(HARROWELL_PROGRAM, a);
  cmd.env.set("GITHUB_TOKEN", "").set("GH_TOKEN", "").set("PATH", (tree.root() / "bin").string());
  auto out = qy::proc::run(cmd, {.timeout = 20s});
  ASSERT_TRUE(out);
  EXPECT_EQ(out->status.code, 2);
  // One prefix covers both lines, which also proves their order: the warning first, then the bind
  // error with the system's reason left open.
  EXPECT_TRUE(out->err.bytes.starts_with(
      "harrowell: warning: listening on 192.0.2.1, which is not loopback; this service has no login\n"
      "harrowell: bind 192.0.2.1:" + std::to_string(port) + ": "))
      << out->err.bytes;
}

}  // namespace
}  // namespace harrowell
