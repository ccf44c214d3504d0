// The built brightwick: its command line and statuses, then the service on
// a free port over fixture files.
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "lib/http/client.hpp"
#include "lib/proc/proc.hpp"
#include "tests/support/support.hpp"

namespace {

using namespace std::chrono_literals;
using qy::testing::TempDir;

// A path that cannot be opened gives an empty string, not an error. The polling below counts on
// that, since the child's stderr file may not exist yet.
std::string read(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Runs the program to its end, with a 20 second limit, and hands back its status and both streams.
// A non-zero exit is an ordinary result that the caller checks; only a failure of the run itself
// throws, which ends the test. The path options go in front of the caller's, so a lone "--bind"
// stays the last argument and truly lacks its value.
qy::proc::Output run(std::vector<std::string> args, const TempDir& dir) {
  // Paths of its own, so the start-up refresh reads nothing of the host's.
  args.insert(args.begin(), {"--context-index", (dir.path() / "none.json").string(), "--last-build",
                             (dir.path() / "none").string()});
  qy::proc::RunOptions o;
  o.timeout = 20s;
  auto out = qy::proc::run(qy::proc::Command(BRIGHTWICK_PROGRAM, std::move(args)), o);
  if (!out) throw std::runtime_error(out.error());
  return *out;
}

TEST(BrightwickProgram, CommandLineStatuses) {
  TempDir dir;
  // The option before -h is valid, so this shows that help still wins over starting the service,
  // exits with 0 and writes to stdout only.
  auto help = run({"--port", "80", "-h"}, dir);
  EXPECT_EQ(help.status.code, 0);
  EXPECT_TRUE(help.out.bytes.starts_with("brightwick [--bind ADDR]")) << help.out.bytes;
  EXPECT_TRUE(help.out.bytes.ends_with("no daemon socket answers\n"));
  EXPECT_EQ(help.err.bytes, "");

  struct Row {
    std::vector<std::string> args;
    int status;
    std::string err_start;
  };
  // Status 2 stands for a command line that cannot be read, status 1 for a bind that failed after
  // it was read. "::1" has no brackets, so joining it to port 8080 gives "::1:8080", which is no
  // socket address. With two unknown arguments the first is the one named, and 65536 is one past
  // the highest port.
  const std::vector<Row> rows = {
      {{"--bind", "::1"}, 1, "Error: \"bind ::1:8080: invalid socket address syntax\"\n"},
      {{"--bind"}, 2, "brightwick: --bind needs a value\nbrightwick [--bind ADDR]"},
      {{"--verbose", "-x"}, 2, "brightwick: unknown argument \"--verbose\"\n"},
      {{"--port", "65536"}, 2, "brightwick: --port 65536: not a port; accepted: a whole number from 0 to 65535\n"},
  };
  for (const auto& row : rows) {
    auto r = run(row.args, dir);
    EXPECT_EQ(r.status.code, row.status) << row.args[0];
    EXPECT_TRUE(r.err.bytes.starts_with(row.err_start)) << r.err.bytes;
    EXPECT_EQ(r.out.bytes, "");
  }
}

TEST(BrightwickProgram, ServesTheFixtures) {
  TempDir dir;
  const auto index = dir.path() / "index.json";
  // The temporary stream closes at the end of the statement, so the file is complete on disk
  // before the child starts.
  std::ofstream(index) << R"({"crate_states":{"serde":[{"at_ns":3600000000000,"state":"Built","event":"done"}]},
                            "total_records":12})";
  std::string log;
  // Each record is a four-byte length, high byte first, followed by the payload; a payload of 12
  // bytes gets the prefix 0, 0, 0, 12. The later event is written first on purpose of the order
  // check on /api/events.
  for (const std::string payload : {"event at_ns2000000000 stateRunning crate dnameserde", "event at_ns1"}) {
    const auto n = static_cast<std::uint32_t>(payload.size());
    log += std::string{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                       static_cast<char>(n)} +
           payload;
  }
  std::ofstream(dir.path() / "last-build", std::ios::binary) << log;
  // Only the path is made here. The checks below read the absence of the file as proof that no
  // command was logged.
  const auto daemon_log = dir.path() / "daemon.log";
  const std::uint16_t port = qy::testing::free_port();
  qy::testing::SpawnOptions opts;
  opts.output_file = dir.path() / "stderr";
  opts.env = {"BRIGHTWICK_ALLOWED_HOSTS=build.example.org"};
  auto child = qy::testing::Child::start(
      BRIGHTWICK_PROGRAM,
      {"--port", std::to_string(port), "--context-index", index.string(), "--last-build",
       (dir.path() / "last-build").string(), "--daemon-log", daemon_log.string()},
      port, opts);
  // Everything after this dereferences child, so a failed start has to end the test here.
  ASSERT_TRUE(child) << child.error();
  // The port accepts as soon as it listens; the banner follows at once.
  const std::string banner = "Flurn Zantor API running on http://127.0.0.1:" + std::to_string(port) + "\n";
  // Waits at most 100 times 50 ms, about five seconds. Comparing the whole file also shows that
  // nothing but the banner was written to stderr.
  for (int i = 0; i < 100 && read(dir.path() / "stderr") != banner; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(read(dir.path() / "stderr"), banner);
  const std::string base = child->base_url() + "/flurn/zantor";
  qy::http::Client client;

  // The caches were filled before the port opened.
  auto status = client.get(base + "/api/status");
  ASSERT_TRUE(status);
  EXPECT_EQ(status->header("Access-Control-Allow-Origin"), "*");
  auto s = nlohmann::json::parse(status->body);
  EXPECT_EQ(s["online"], true);
  EXPECT_EQ(s["total_records"], 12);
  EXPECT_EQ(s["crate_states"]["serde"]["state"], "Built");
  // Parsing drops white space, so the two-space indentation is checked on the raw body.
  EXPECT_NE(status->body.find("\n  \"crate_states\": {\n"), std::string::npos);
  auto events = nlohmann::json::parse(client.get(base + "/api/events")->body);
  ASSERT_EQ(events.size(), 2u);
  // The log holds this event second, so the reply does not simply repeat the order of the file.
  EXPECT_EQ(events[0]["at_ns"], 1);
  EXPECT_EQ(events[1]["crate"], "serde");

  auto health = client.get(base + "/health");
  EXPECT_EQ(health->body, "OK");
  EXPECT_EQ(health->header("Content-Type"), "text/plain");
  EXPECT_FALSE(health->header("Access-Control-Allow-Origin"));
  auto page = client.get(base + "/");
  // The page has to agree with the JSON replies: one crate from the index file, two events from
  // the log.
  EXPECT_NE(page->body.find("<span>LIVE</span><span>1 crates</span>"), std::string::npos);
  EXPECT_NE(page->body.find("| 2 events</div>"), std::string::npos);

  // Throws only when no response came back. A refusal such as 403 is returned like any other
  // response, so callers can check its status.
  auto post = [&](const std::string& path, qy::http::HeaderPairs headers) {
    qy::http::ClientRequest req;
    req.method = "POST";
    req.url = base + path;
    req.headers = std::move(headers);
    auto r = client.send(req);
    if (!r) throw std::runtime_error(r.error().message);
    return *r;
  };
  // Either header is enough for a refusal: the first request has no Origin, the second no
  // Sec-Fetch-Site.
  EXPECT_EQ(post("/api/start", {{"Sec-Fetch-Site", "cross-site"}}).status, 403);
  EXPECT_EQ(post("/api/start", {{"Origin", "http://evil.example"}}).status, 403);
  EXPECT_FALSE(std::filesystem::exists(daemon_log));
  // A name that is not listed is refused before anything runs.
  auto foreign = post("/api/start", {{"Sec-Fetch-Site", "same-origin"},
                                     {"Origin", "https://other.example.org"},
                                     {"Host", "other.example.org"}});
  EXPECT_EQ(foreign.status, 403);
  EXPECT_EQ(foreign.body, "host not allowed: other.example.org (allowed hosts: BRIGHTWICK_ALLOWED_HOSTS)");
  EXPECT_FALSE(std::filesystem::exists(daemon_log));
  // Through the front proxy: same-origin, the proxy's public name.
  auto proxied = post("/api/start", {{"Sec-Fetch-Site", "same-origin"},
                                     {"Origin", "https://build.example.org"},
                                     {"Host", "build.example.org"}});
  // The status is 200 whether or not a daemon took the command; the outcome is in the "success"
  // field of the body.
  EXPECT_EQ(proxied.status, 200);
  auto result = nlohmann::json::parse(proxied.body);
  EXPECT_EQ(result["action"], "start");
  // These checks run only where the start did not succeed. Just the end of the log is compared,
  // which leaves open what precedes the command on its line.
  if (result["success"] == false) {
    // No daemon on this host: the command went to the daemon log.
    EXPECT_EQ(result["reason"], "socket not found");
    EXPECT_TRUE(read(daemon_log).ends_with(" daemon_command:start\n"));
  }
  // A known path with the wrong method gives 405, an unknown path 404.
  for (const auto& [method, path, want] : std::vector<std::tuple<std::string, std::string, int>>{
           {"GET", "/api/stop", 405}, {"POST", "/health", 405}, {"GET", "/other", 404}}) {
    qy::http::ClientRequest req;
    req.method = method;
    req.url = base + path;
    auto r = client.send(req);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, want) << method << " " << path;
  }
  // Files that change are picked up within about a second.
  std::filesystem::remove(index);
  bool offline = false;
  // Allows 40 pauses of 100 ms, at least four seconds in all, and stops at the first reply that
  // says offline.
  for (int i = 0; i < 40 && !offline; ++i) {
    std::this_thread::sleep_for(100ms);
    offline = nlohmann::json::parse(client.get(base + "/api/status")->body)["online"] == false;
  }
  EXPECT_TRUE(offline);
}

}  // namespace
