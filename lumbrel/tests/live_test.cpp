// The built lumbrel on a free port with a fixture root, the stand-in and a
// token: its banner, a run through the API, and its start-up failures.
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "lib/http/client.hpp"
#include "lib/proc/proc.hpp"
#include "lumbrel/tests/support/pipelight.hpp"
#include "tests/support/line_watch.hpp"
#include "tests/support/support.hpp"

namespace {

using namespace std::chrono_literals;
using lumbrel::testing::FakeProgram;
using lumbrel::testing::FakeReply;
using lumbrel::testing::run_args;

// Uses a fresh client for each call. A failed transfer throws, which ends the test with the path
// in the message, while an HTTP refusal such as 401 comes back as an ordinary response for the
// caller to check.
qy::http::ClientResponse send(const std::string& base, std::string method, const std::string& path,
                              qy::http::HeaderPairs headers = {}) {
  qy::http::ClientRequest req;
  req.method = std::move(method);
  req.url = base + path;
  req.headers = std::move(headers);
  auto r = qy::http::Client().send(req);
  if (!r) throw std::runtime_error(path + ": " + r.error().message);
  return *r;
}

TEST(LumbrelLive, RunThroughTheApi) {
  qy::testing::TempDir dir("lumbrel-live");
  auto root = dir.path() / "repo";
  std::filesystem::create_directories(root);
  // Two pipelines are declared and one is put on the allowlist below. That gives declared=2 in the
  // banner and makes the 403 for the other one a matter of permission, not of an unknown name.
  qy::testing::put(root / "pipelight.toml", "[[pipelines]]\nname = \"build\"\n[[pipelines]]\nname = \"other\"\n");
  // The program is started with the link as its root, while the banner is expected to show the
  // canonical directory, so the path has to be resolved at start-up.
  std::filesystem::create_symlink(root, dir.path() / "link");
  // Output goes to both streams, and the 800 ms pause keeps the run going long enough for the
  // second start request to meet it.
  lumbrel::testing::Pipelight pipelight(FakeProgram().on(
      run_args("build"), FakeReply().prints("compiling\n").prints_err("warning: x\n").sleeps(800ms).prints("done\n")));

  std::uint16_t port = qy::testing::free_port();
  qy::testing::SpawnOptions opts;
  opts.env = {"LUMBREL_TOKEN=tok", "LUMBREL_ALLOW=build"};
  // Needed for the banner check: child->output() is where the test waits for the line.
  opts.watch_stdout = true;
  // The pastebin value is a single blank, which counts as not set: the banner says pastebin=off
  // and a publish request later gets 503.
  auto child = qy::testing::Child::start(LUMBREL_PROGRAM,
                                         {"--root", (dir.path() / "link").string(), "--pipelight", pipelight.path,
                                          "--port", std::to_string(port), "--pastebin", " "},
                                         port, opts);
  ASSERT_TRUE(child) << child.error();
  auto banner = child->output()->wait_for("lumbrel on");
  ASSERT_TRUE(banner) << banner.error();
  EXPECT_EQ(*banner, "lumbrel on http://127.0.0.1:" + std::to_string(port) + " root=" +
                         std::filesystem::canonical(root).string() +
                         " declared=2 allow=['build'] pastebin=off approve=[]");

  std::string base = child->base_url();
  qy::http::HeaderPairs auth = {{"Authorization", "Bearer tok"}};
  // The refused request must not start anything. If it did, the next one would get 409 instead of
  // 202.
  EXPECT_EQ(send(base, "POST", "/api/pipelines/build/run").status, 401);
  auto first = send(base, "POST", "/api/pipelines/build/run", auth);
  EXPECT_EQ(first.status, 202) << first.body;
  // Depends on arriving while the first run is still in its pause; one pipeline does not run twice
  // at the same time.
  auto second = send(base, "POST", "/api/pipelines/build/run", auth);
  EXPECT_EQ(second.status, 409) << second.body;
  auto other = send(base, "POST", "/api/pipelines/other/run", auth);
  EXPECT_EQ(other.status, 403);
  EXPECT_EQ(nlohmann::json::parse(other.body)["hint"], "add it to LUMBREL_ALLOW on the service if it should be");

  nlohmann::json logs;
  // Waits at most about 200 * 50 ms = 10 s and leaves on any state other than running. If the time
  // runs out, the state check after the loop fails, so a stuck run does not hang the test.
  for (int i = 0; i < 200; ++i) {
    logs = nlohmann::json::parse(send(base, "GET", "/api/pipelines/build/logs", auth).body);
    if (logs["state"] != "running") break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(logs["state"], "ok");
  EXPECT_EQ(logs["exit"], 0);
  std::string out = logs["output"];
  // The last text is fixed because it is printed after the pause. The first two come from
  // different streams, so their presence is checked but not their order.
  EXPECT_TRUE(out.ends_with("done\n")) << out;
  EXPECT_NE(out.find("compiling\n"), std::string::npos);
  EXPECT_NE(out.find("warning: x\n"), std::string::npos);
  EXPECT_TRUE(logs["artifact_path"].is_null());

  auto list = nlohmann::json::parse(send(base, "GET", "/api/pipelines", auth).body);
  EXPECT_EQ(list["pipelines"][0]["state"], "ok");
  // The start refused with 403 left no record behind: the pipeline still counts as never run.
  EXPECT_EQ(list["pipelines"][1]["state"], "never run");
  auto publish = send(base, "POST", "/api/pipelines/build/publish", auth);
  EXPECT_EQ(publish.status, 503);
  EXPECT_EQ(nlohmann::json::parse(publish.body)["error"], "publishing is off: start with --pastebin or LUMBREL_PASTEBIN");
  EXPECT_EQ(send(base, "GET", "/api/approvals", auth).status, 200);
  // The page's form posts here. 303 makes a browser fetch the next page with GET, so a reload does
  // not send the form again.
  auto form = send(base, "POST", "/?run=build", auth);
  EXPECT_EQ(form.status, 303);
  EXPECT_EQ(child->stop(), 0);
}

TEST(LumbrelLive, StartUpFailuresEndWithStatus2) {
  qy::testing::TempDir dir("lumbrel-live");
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // The first row leaves the option without its value; the second names a directory that exists
  // but holds no pipelight.toml. Both must fail before the program begins to serve.
  std::vector<Case> cases = {
      {{"--port"}, "lumbrel: error: --port needs a value\n"},
      {{"--root", dir.path().string()}, "lumbrel: error: " + dir.path().string() + "/pipelight.toml does not exist"},
  };
  for (const auto& c : cases) {
    qy::proc::Command cmd(LUMBREL_PROGRAM, c.args);
    qy::proc::RunOptions ro;
    // A program that started serving instead of failing would not end by itself, so the wait needs
    // a bound.
    ro.timeout = 10s;
    auto r = qy::proc::run(cmd, ro);
    ASSERT_TRUE(r) << r.error();
    // The code is optional, so a process that ended without an exit code compares unequal to 2 and
    // fails here too.
    EXPECT_EQ(r->status.code, std::optional<int>(2)) << c.err;
    EXPECT_EQ(r->out.bytes, "") << c.err;
    // Compares the beginning only, which leaves room for further text after the message.
    EXPECT_TRUE(r->err.bytes.starts_with(c.err)) << r->err.bytes;
  }
  // Help is an answer, not a failure: the usage on stdout, status 0.
  for (const std::vector<std::string> args : {std::vector<std::string>{"--help"}, {"--root", "--help"}}) {
    qy::proc::RunOptions ro;
    ro.timeout = 10s;
    // In the second round --help stands where --root expects its value and is still taken as a
    // request for help.
    auto r = qy::proc::run(qy::proc::Command(LUMBREL_PROGRAM, args), ro);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->status.code, std::optional<int>(0));
    EXPECT_TRUE(r->out.bytes.starts_with("lumbrel \u2014 HTTP front")) << r->out.bytes;
    EXPECT_EQ(r->err.bytes, "");
  }
}

}  // namespace

namespace {

// The built paste server and the built lumbrel with an account's agent
// token: a finished run becomes a paste the server serves.
TEST(LumbrelLive, PublishesToTheBuiltPasteServer) {
  qy::testing::TestHome home;
  std::uint16_t qport = qy::testing::free_port();
  qy::testing::SpawnOptions qopts;
  qopts.env = home.env();
  qopts.env.push_back("BIND_ADDR=127.0.0.1:" + std::to_string(qport));
  qopts.env.push_back("TILES_DIR=");
  qopts.working_dir = home.root();
  qopts.output_file = home.root() / "server.log";
  // The paste server has to be up first: the account made on it supplies the agent token that the
  // first case hands to lumbrel.
  auto server = qy::testing::Child::start(QL_QUILLORY_BIN, {}, qport, qopts);
  ASSERT_TRUE(server) << server.error();
  std::string qbase = "http://127.0.0.1:" + std::to_string(qport);
  auto account = qy::http::Client().post(qbase + "/api/account", R"({"name":"lumbrel","password":"correct horse battery"})",
                                         "application/json");
  ASSERT_TRUE(account) << account.error().message;
  // An ASSERT, since the token is read from this body on the next line and a refusal would not
  // hold one.
  ASSERT_EQ(account->status, 200) << account->body;
  std::string agent = nlohmann::json::parse(account->body)["token"];

  qy::testing::TempDir dir("lumbrel-live");
  qy::testing::put(dir.path() / "pipelight.toml", "[[pipelines]]\nname = \"build\"\n");
  lumbrel::testing::Pipelight pipelight(FakeProgram().on(run_args("build"), FakeReply().prints("built it\n")));

  struct Case {
    std::string token;
    std::string expect_member;
  };
  // Runs lumbrel afresh for each case against the same paste server. With the agent token the
  // record must gain paste_id; without it, paste_error.
  for (const auto& c : std::vector<Case>{{agent, "paste_id"}, {"", "paste_error"}}) {
    std::uint16_t port = qy::testing::free_port();
    qy::testing::SpawnOptions opts;
    opts.env = {"LUMBREL_ALLOW=build", "LUMBREL_PASTEBIN=" + qbase, "LUMBREL_PASTEBIN_LINK=http://links/"};
    // With no token the variable is left out of the list instead of being set to an empty value.
    if (!c.token.empty()) opts.env.push_back("LUMBREL_PASTEBIN_TOKEN=" + c.token);
    opts.watch_stdout = true;
    auto child = qy::testing::Child::start(
        LUMBREL_PROGRAM, {"--root", dir.path().string(), "--pipelight", pipelight.path, "--port", std::to_string(port)},
        port, opts);
    ASSERT_TRUE(child) << child.error();
    auto banner = child->output()->wait_for("lumbrel on");
    ASSERT_TRUE(banner) << banner.error();
    // The banner may end up in logs, so it must not show the agent token.
    EXPECT_EQ(banner->find(agent), std::string::npos);
    std::string base = child->base_url();
    ASSERT_EQ(send(base, "POST", "/api/pipelines/build/run").status, 202);
    nlohmann::json rec;
    // Waits for the member and not for the end of the run, because the outcome of publishing is
    // stored after the run itself. The bound is about 400 * 25 ms = 10 s.
    for (int i = 0; i < 400; ++i) {
      rec = nlohmann::json::parse(send(base, "GET", "/api/pipelines/build").body);
      if (rec.contains(c.expect_member)) break;
      std::this_thread::sleep_for(25ms);
    }
    ASSERT_TRUE(rec.contains(c.expect_member)) << rec.dump();
    if (c.expect_member == "paste_error") {
      EXPECT_EQ(rec["paste_error"], "no agent token for the paste server: set LUMBREL_PASTEBIN_TOKEN");
      EXPECT_FALSE(rec.contains("paste"));
    } else {
      std::string id = rec["paste_id"];
      EXPECT_EQ(rec["paste"], "http://links/paste/" + id);
      // Fetches by id from the server's real address, since the host in the stored link is made
      // up.
      auto raw = qy::http::Client().get(qbase + "/raw/" + id);
      ASSERT_TRUE(raw) << raw.error().message;
      EXPECT_EQ(raw->status, 200);
      EXPECT_TRUE(raw->body.starts_with("[[pipelines]]\nname = \"build\"\n\n# build \u2014 ok (exit 0)\n")) << raw->body;
      // The server keeps the text without its last line feed.
      EXPECT_NE(raw->body.find("\n# run " + rec["run_id"].get<std::string>() + "\n\nbuilt it"), std::string::npos)
          << nlohmann::json(raw->body).dump();
      auto page = qy::http::Client().get(qbase + "/paste/" + id);
      ASSERT_TRUE(page);
      EXPECT_EQ(page->status, 200);
    }
    // lumbrel is stopped in each round, and the paste server after the loop because both rounds
    // use it.
    EXPECT_EQ(child->stop(), 0);
  }
  EXPECT_EQ(server->stop(), 0);
}

}  // namespace
