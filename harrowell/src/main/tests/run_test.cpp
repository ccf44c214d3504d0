// POST "/run" and GET "/check" through the route table: requests refused
// before the lock, the lock, the answer's form, the snapshot emptied after
// every action, the cross-site refusal, and a dropped request.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include <nlohmann/json.hpp>

#include "harrowell/src/main/handlers.hpp"
#include "harrowell/src/main/routes.hpp"
#include "harrowell/tests/support/app_fixture.hpp"
#include "lib/http/server.hpp"
#include "lib/proc/proc.hpp"
#include "lib/text/escape.hpp"
#include "tests/support/loopback.hpp"
#include "tests/support/fake_program.hpp"
#include "tests/support/support.hpp"

namespace harrowell {
namespace {

using namespace std::chrono_literals;
using qy::testing::FakeReply;

// The fixture calls the route table in-process, with no socket. Two fake programs record their
// calls, so a test can tell from them whether anything was started. gtest builds a new fixture for
// each test, so the counts begin at zero.
class RunRoute : public ::testing::Test {
 protected:
  RunRoute() {
    app = testing::fixture_app(tree);
    app->tools = tools.dir();
    app->search_path = "/usr/bin:/bin";
    app->telemetry_log = tree.root() / "telemetry.jsonl";
    // The two printed texts differ, so the stdout in an answer shows which program ran.
    tools.add("check-onboarded.sh", FakeReply().ignores_stdin().prints("checked"));
    tools.add("onboard-x", FakeReply().ignores_stdin().prints("tool ran"));
    // The table is built once here, while some tests change app fields afterwards, such as
    // allowed_origins. Those tests pass only if the handlers read the app at request time and keep
    // no copy from this point.
    http = std::make_unique<qy::http::App>(http_app(app, route_table()));
  }
  qy::http::Response call(const std::string& method, const std::string& target, const std::string& body = "",
                          const std::vector<std::pair<std::string, std::string>>& fields = {}) {
    qy::http::Headers h;
    for (const auto& [k, v] : fields) h.add(k, v);
    return testing::call(*http, method, target, body, std::move(h));
  }
  // Sums the recorded calls of both fakes. A replaced or extra fake needs its name here, or its
  // runs are not counted.
  std::size_t runs() const { return tools.calls("check-onboarded.sh").size() + tools.calls("onboard-x").size(); }

  // Members are destroyed in reverse order, so the route table and this pointer to the app go
  // before the folders that the app's paths name.
  testing::LedgerTree tree;
  qy::testing::FakeBin tools;
  AppPtr app;
  std::unique_ptr<qy::http::App> http;
};

TEST_F(RunRoute, RequestsRefusedBeforeTheLock) {
  const std::string not_action =
      R"({"error":"action must be one of: audit, check, dry-run, onboard, recent, refresh, tool:<name>"})";
  struct Case {
    std::string target, body;
    int status;
    std::string answer;
  };
  // The action is matched by case, so "Audit" is refused. A tool must exist under its exact name:
  // onboard-y does not, and neither a path nor a blank after "tool:" is accepted. In the row with
  // action=audit in the query and action=nope in the body, the body decides, hence the 400.
  const std::vector<Case> cases = {
      {"/run", "", 400, not_action},
      {"/run?action=Audit", "", 400, not_action},
      {"/run?action=tool:", "", 400, not_action},
      {"/run?action=tool:onboard-y", "", 400, not_action},
      {"/run?action=tool:../onboard-x", "", 400, not_action},
      {"/run?action=tool:%20onboard-x", "", 400, not_action},
      {"/run?action=check", "", 400, R"({"error":"check needs repo=owner/repo"})"},
      {"/run?action=dry-run&repo=x", "", 400, R"({"error":"dry-run needs repo=owner/repo"})"},
      {"/run?action=onboard&repo=a/b/c", "", 400, R"({"error":"onboard needs repo=owner/repo"})"},
      {"/run?action=audit", "action=nope", 400, not_action},
      {"/check", "", 400, R"({"error":"repo must be owner/repo"})"},
      {"/check?name=o/r", "", 400, R"({"error":"repo must be owner/repo"})"},
      {"/check?repo=o", "", 400, R"({"error":"repo must be owner/repo"})"},
  };
  ASSERT_TRUE(app->run_lock.try_acquire());  // a bad request is 400 even while an action runs
  for (const auto& c : cases) {
    // The method follows from the target: "/check", bare or with a query, is a GET and the rest
    // are POSTs.
    auto r = call(c.target == "/check" || c.target.starts_with("/check?") ? "GET" : "POST", c.target, c.body);
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_EQ(r.body, c.answer) << c.target;
  }
  // This thread holds the lock itself, so a handler that waited for it would hang here. The answer
  // has to come from a failed try.
  EXPECT_EQ(call("POST", "/run?action=audit").body, R"({"error":"another onboard action is running; try again"})");
  EXPECT_EQ(call("GET", "/check?repo=o/r").status, 409);
  app->run_lock.release();
  EXPECT_EQ(runs(), 0u);
  EXPECT_TRUE(app->current());  // nothing ran, nothing was emptied
}

TEST_F(RunRoute, TheAnswersForm) {
  struct Case {
    std::string target, body;
    std::vector<std::pair<std::string, std::string>> headers;
    bool json;
  };
  // A format field beats Accept, and only the exact "json" gives JSON: "JSON" gives the page.
  // Accept is matched by case too, and the q value does not count against application/json. With
  // neither given, the row with an empty body gets JSON and the row with a form body gets the
  // page.
  const std::vector<Case> cases = {
      {"/run?action=audit", "", {}, true},
      {"/run?action=audit&format=html", "", {}, false},
      {"/run", "action=audit", {{"Accept", "text/html,application/xhtml+xml"}}, false},
      {"/run", "action=audit", {{"Accept", "text/html, application/json;q=0.9"}}, true},
      {"/run", "action=audit", {{"Accept", "Application/JSON"}}, false},
      {"/run", "action=audit&format=JSON", {}, false},
      {"/run", "action=audit&format=json", {{"Accept", "text/html"}}, true},
      {"/run?format=html", "action=audit", {{"Accept", "application/json"}}, false},
      {"/run?action=nope", "action=%20audit%20", {}, false},  // the body wins; the action is trimmed
  };
  for (const auto& c : cases) {
    auto r = call("POST", c.target, c.body, c.headers);
    EXPECT_EQ(r.status, 200) << c.target << " " << c.body;
    if (c.json) {
      EXPECT_EQ(r.headers.get("Content-Type"), "application/json") << c.target << " " << c.body;
      EXPECT_EQ(nlohmann::json::parse(r.body)["stdout"], "checked");
    } else {
      EXPECT_EQ(r.headers.get("Content-Type"), "text/html; charset=utf-8") << c.target << " " << c.body;
      EXPECT_NE(r.body.find("<title>onboard action</title>"), std::string::npos);
    }
  }
  // One run for each row, so the last row really ran audit and not the "nope" of its query.
  EXPECT_EQ(runs(), cases.size());
}

TEST_F(RunRoute, EveryActionEmptiesTheSnapshot) {
  auto r = call("POST", "/run?action=tool:onboard-x&approve=yes");
  auto doc = nlohmann::json::parse(r.body);
  // The document names the tool without the "tool:" prefix of the request.
  EXPECT_EQ(doc["action"], "onboard-x");
  EXPECT_EQ(doc["stdout"], "tool ran");
  EXPECT_FALSE(app->current());
  // An empty snapshot shows as "warming" in the health document. The rebuild that follows fills it
  // again, so the next check for an empty one tests its own request and not this one.
  EXPECT_EQ(health_document(*app)["status"], "warming");
  (void)rebuild(app);
  // Unlike the 400 answers of the first test, which leave the snapshot alone, this refusal empties
  // it although the tool did not run.
  r = call("POST", "/run?action=tool:onboard-x");  // refused: no approval
  EXPECT_EQ(nlohmann::json::parse(r.body)["error"], "approval required to run tool onboard-x");
  EXPECT_FALSE(app->current());
  (void)rebuild(app);
  // For /check the format field has no effect and the page comes back; the Accept header of the
  // next request is what gives JSON.
  r = call("GET", "/check?repo=%20o/r%20&format=json");
  EXPECT_EQ(r.headers.get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_FALSE(app->current());
  r = call("GET", "/check?repo=o/r", "", {{"Accept", "application/json"}});
  doc = nlohmann::json::parse(r.body);
  EXPECT_EQ(doc["argv"], nlohmann::json({tools.program("check-onboarded.sh"), "o/r", "--deep"}));
  EXPECT_EQ(doc["ok"], true);
  // Index 0 is the run of the padded request above, so this also shows that the blanks around o/r
  // were trimmed before the script got it.
  EXPECT_EQ(tools.calls("check-onboarded.sh").at(0).args(), (std::vector<std::string>{"o/r", "--deep"}));
}

TEST_F(RunRoute, ASecondActionDuringARunIs409AtOnce) {
  // Replaces the fixture's quick reply. The 1500 ms are three times the 500 ms allowed below, so a
  // request that waited for this run would miss the limit.
  tools.add("check-onboarded.sh", FakeReply().ignores_stdin().sleeps(1500ms).prints("slow"));
  std::string first;
  std::thread t([&] { first = call("POST", "/run?action=audit").body; });
  // Once the script has recorded its call, the first request holds the lock. Without this wait the
  // requests below could get there first and run.
  ASSERT_TRUE(tools.wait_for_calls("check-onboarded.sh", 1));
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(call("POST", "/run?action=tool:onboard-x&approve=1").status, 409);
  EXPECT_EQ(call("GET", "/check?repo=o/r").status, 409);
  // A bad action stays a 400 and health stays a 200 during the run, since neither depends on the
  // lock.
  EXPECT_EQ(call("POST", "/run?action=bogus").status, 400);
  EXPECT_EQ(call("GET", "/health").status, 200);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 500ms);
  // The thread writes "first" without a lock, so it may be read only after the join.
  t.join();
  EXPECT_EQ(nlohmann::json::parse(first)["stdout"], "slow");
  EXPECT_EQ(call("POST", "/run?action=tool:onboard-x&approve=1").status, 200);
}

TEST_F(RunRoute, CrossSiteRequestsStartNothing) {
  app->allowed_origins = qy::http::CrossOrigin::from_setting("http://tile.example");
  const std::vector<std::pair<std::string, std::string>> foreign = {{"Origin", "http://evil.example"},
                                                                    {"Sec-Fetch-Site", "cross-site"}};
  // The bogus action gets 403 and not 400, which fixes the order: the origin is judged before the
  // action is.
  for (const auto& [m, target] : std::vector<std::pair<std::string, std::string>>{
           {"POST", "/run?action=audit"}, {"GET", "/check?repo=o/r"}, {"POST", "/run?action=bogus"}}) {
    auto r = call(m, target, "", foreign);
    EXPECT_EQ(r.status, 403) << target;
    EXPECT_EQ(r.body, R"({"error":"cross-site request refused"})");
  }
  // Sec-Fetch-Site alone is enough for a refusal; no Origin header is needed.
  EXPECT_EQ(call("GET", "/check?repo=o/r", "", {{"Sec-Fetch-Site", "cross-site"}}).status, 403);
  EXPECT_EQ(runs(), 0u);
  EXPECT_TRUE(app->current());
  EXPECT_FALSE(std::filesystem::exists(app->telemetry_log));
  // Either sign is enough to pass: a listed Origin by itself, or same-origin by itself.
  EXPECT_EQ(call("POST", "/run?action=audit", "", {{"Origin", "http://tile.example"}}).status, 200);
  EXPECT_EQ(call("POST", "/run?action=audit", "", {{"Sec-Fetch-Site", "same-origin"}}).status, 200);
  EXPECT_EQ(runs(), 2u);
}

TEST_F(RunRoute, ADroppedRequestKillsTheScriptAndLeavesNoRecord) {
  // Thirty seconds is far past the 5 s deadline below, so a script that is gone by then was killed
  // and did not just finish.
  tools.add("check-onboarded.sh", FakeReply().ignores_stdin().lingers(30s).sleeps(30s));
  // A dropped request needs a real connection, which call() does not have, so this test runs a
  // server on loopback.
  qy::http::Server server(http_app(app, route_table()));
  const std::uint16_t port = qy::testing::free_port();
  ASSERT_TRUE(server.bind_first("127.0.0.1", port));
  server.start();
  {
    // The server starts the script from this same process. Without SOCK_CLOEXEC the script could
    // inherit this descriptor, and the close below would then not end the connection.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    const std::string req = "POST /run?action=audit HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n";
    // MSG_NOSIGNAL turns a write to a closed connection into an error return, where SIGPIPE would
    // end the whole test program.
    ASSERT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
    // The connection may close only after the script has started; closed earlier, there might be
    // nothing to kill.
    ASSERT_TRUE(tools.wait_for_calls("check-onboarded.sh", 1));
    ::close(fd);
  }
  const pid_t pid = tools.calls("check-onboarded.sh")[0].pid;
  const auto until = std::chrono::steady_clock::now() + 5s;
  // Signal 0 sends nothing and only asks whether the process group still has a member. The
  // negative number names the group, so the script's own children count too. errno has a meaning
  // only after the -1, hence the order of the two tests.
  while (!(::kill(-pid, 0) == -1 && errno == ESRCH) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(::kill(-pid, 0), -1);
  // The lock is free again and nothing was recorded.
  bool free = false;
  // The handler may still be finishing when the group is gone, so the lock is polled. Both waits
  // share one deadline and together take at most about 5 s.
  while (!free && std::chrono::steady_clock::now() < until) {
    free = app->run_lock.try_acquire();
    if (!free) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(free);
  if (free) app->run_lock.release();
  server.stop();
  EXPECT_FALSE(std::filesystem::exists(app->telemetry_log));
}

TEST(RunLive, TheBuiltServiceRunsAnAuditAndShowsItsRecord) {
  testing::LedgerTree tree;
  qy::testing::FakeBin tools;
  tools.add("check-onboarded.sh", FakeReply().ignores_stdin().prints("0 problems\n"));
  const std::uint16_t port = qy::testing::free_port();
  qy::testing::SpawnOptions opts;
  opts.env = {"GITHUB_TOKEN=", "GH_TOKEN="};
  opts.output_file = tree.root() / "harrowell.log";
  // Home, ledger, tools, cache and search path are given as options, so the user's own defaults
  // for them play no part.
  auto h = qy::testing::Child::start(
      HARROWELL_PROGRAM,
      {"serve", "--bind", "127.0.0.1", "--port", std::to_string(port), "--home", tree.root().string(),
       "--master-list", tree.write().string(), "--tools", tools.dir().string(), "--cache-dir",
       (tree.root() / "cache").string(), "--path", "/usr/bin:/bin"},
      port, opts);
  ASSERT_TRUE(h) << h.error();
  qy::proc::Command curl("curl", {"-s", "-X", "POST", h->base_url() + "/run?action=audit"});
  curl.search_path = true;
  qy::proc::RunOptions ro;
  ro.timeout = 30s;
  auto out = qy::proc::run(curl, ro);
  ASSERT_TRUE(out);
  auto doc = nlohmann::json::parse(out->out.bytes);
  const std::string program = tools.program("check-onboarded.sh");
  EXPECT_EQ(doc["argv"], nlohmann::json({program, "--problems", "--summary", "--no-mirrors"}));
  EXPECT_EQ(doc["ok"], true);
  // The script printed a newline at the end; the document holds the text without it.
  EXPECT_EQ(doc["stdout"], "0 problems");
  EXPECT_EQ(tools.calls("check-onboarded.sh").at(0).cwd, tree.root().string());
  auto page = qy::testing::call(h->base_url(), "GET", "/stats");
  EXPECT_NE(page.body.find("1 runs"), std::string::npos) << page.body.substr(0, 400);
  // The page shows at most 90 characters of a command, and the program's
  // path is as long as the temporary folder makes it.
  std::string shown = program + " --problems --summary --no-mirrors";
  // The three flags with their blanks take 34 characters. A program path of 56 makes exactly 90
  // and is shown whole; one of 57 makes 91 and is cut, with an ellipsis added.
  if (shown.size() > 90) shown = shown.substr(0, 90) + "\u2026";
  // The text is cut first and escaped after, so an escaped character is not cut in half and does
  // not count as several.
  EXPECT_NE(page.body.find(qy::text::html_escape(shown, qy::text::Apostrophe::hex)), std::string::npos)
      << page.body.substr(0, 400);
  auto raw = qy::testing::call(h->base_url(), "GET", "/telemetry");
  // A find result of 0 means that the body starts with this text, so the order of the keys in the
  // record is checked as well.
  EXPECT_EQ(raw.body.find("{\"action\":\"audit\",\"argv\":["), 0u) << raw.body;
  h->stop();
}

}  // namespace
}  // namespace harrowell
