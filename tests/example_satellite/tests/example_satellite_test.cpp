// The example satellite as a live program: started on a free loopback port,
// spoken to over the wire, its tool a fake on a private PATH.
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "lib/http/client.hpp"
#include "lib/proc/proc.hpp"
#include "tests/support/fake_program.hpp"
#include "tests/support/line_watch.hpp"
#include "tests/support/support.hpp"

namespace {

using namespace std::chrono_literals;
using qy::testing::Child;
using qy::testing::FakeBin;
using qy::testing::FakeProgram;
using qy::testing::FakeReply;
using qy::testing::Hog;

// The port is kept beside the child because tests also need the bare number, for an Origin header,
// a raw socket and the expected banner.
struct Started {
  Child child;
  std::uint16_t port;
};

// Starts the program with the given flags plus a free port. It returns a value, so it cannot use
// ASSERT macros; it throws instead, and gtest reports the exception as a failure of the calling
// test.
Started start(std::vector<std::string> args, std::vector<std::string> env = {}) {
  std::uint16_t port = qy::testing::free_port();
  args.insert(args.end(), {"--port", std::to_string(port)});
  qy::testing::SpawnOptions opts;
  opts.env = std::move(env);
  // Without this the stop test could not read back what the program printed through output().
  opts.watch_stdout = true;
  auto child = Child::start(EXAMPLE_PROGRAM, args, port, opts);
  if (!child) throw std::runtime_error(child.error());
  return {std::move(*child), port};
}

// Sends one request with a fresh client. A refusal such as 403 or 405 is returned like any other
// answer, for the test to compare; only an exchange that yields no response throws.
qy::http::ClientResponse send(const std::string& base, std::string method, const std::string& path,
                              qy::http::HeaderPairs headers = {}, std::string body = {}) {
  qy::http::ClientRequest req;
  req.method = std::move(method);
  req.url = base + path;
  req.headers = std::move(headers);
  req.body = std::move(body);
  auto r = qy::http::Client().send(req);
  // The method was moved into req above, so the message has to read it from there.
  if (!r) throw std::runtime_error(req.method + " " + path + ": " + r.error().message);
  return *r;
}

// Both fields are sent even when the input is empty. Building the body as JSON escapes line
// breaks, so "hello\nworld\n" reaches the satellite unchanged.
qy::http::ClientResponse run_job(const std::string& base, const std::string& job, const std::string& input = "") {
  nlohmann::json body = {{"job", job}, {"input", input}};
  return send(base, "POST", "/run", {{"Content-Type", "application/json"}}, body.dump());
}

// Polls until the process no longer exists. Signal 0 delivers nothing and only checks the pid; the
// tool is the satellite's child, so this process cannot wait for it. A killed child that nobody
// has reaped still has its pid, so true means it was both ended and reaped. Errors other than
// ESRCH count as still there.
bool gone_within(pid_t pid, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// ---- start-up ----------------------------------------------------------------

TEST(ExampleSatellite, StartUpFailuresEndWithStatusTwoAndSayWhy) {
  // Must outlive the loop: the third case needs this port to be taken when the program tries to
  // bind it.
  qy::testing::ClosedPort held;
  std::string p = std::to_string(held.port());
  struct {
    std::vector<std::string> args;
    std::string out, err;
  } cases[] = {
      {{"--port", "80x"}, "", "example: error: --port: invalid digit found in string\n"},
      {{"--deadline-ms", "0"}, "", "example: error: --deadline-ms: a child always has a deadline\n"},
      {{"--port", p}, "", "example: bind 127.0.0.1:" + p + ": Address already in use (os error 98)\n"},
  };
  for (const auto& c : cases) {
    qy::proc::RunOptions opts;
    // A program that wrongly accepted its settings would serve on without ending, so the run is
    // bounded.
    opts.timeout = 20s;
    auto r = qy::proc::run(qy::proc::Command(EXAMPLE_PROGRAM, c.args), opts);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->status.code, 2) << c.args[0] << ": " << r->status.describe();
    EXPECT_EQ(r->out.bytes, c.out) << c.args[0];
    EXPECT_EQ(r->err.bytes, c.err) << c.args[0];
  }
}

// Tells whether ::1 can be used here. The zeroed address leaves the port at 0, so the kernel picks
// a free one and the bind fails only for want of the address, not over a busy port.
bool ipv6_loopback() {
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

TEST(ExampleSatellite, BindsTheAddressItsHostNames) {
  if (!ipv6_loopback()) GTEST_SKIP() << "no IPv6 loopback on this host";
  // Both spellings must bind the same address, and the banner repeats whichever was given.
  for (std::string host : {"::1", "[::1]"}) {
    std::uint16_t port = qy::testing::free_port();
    qy::testing::SpawnOptions opts;
    opts.watch_stdout = true;
    // Port 0 is passed to the helper in place of the real port; the test itself waits for the
    // banner before sending its request.
    auto child = Child::start(EXAMPLE_PROGRAM, {"--host", host, "--port", std::to_string(port)}, 0, opts);
    ASSERT_TRUE(child) << child.error();
    auto banner = child->output()->wait_for("example satellite");
    ASSERT_TRUE(banner) << banner.error();
    EXPECT_EQ(*banner, "example satellite — http://" + host + ":" + std::to_string(port));
    auto r = qy::http::Client().get("http://[::1]:" + std::to_string(port) + "/health");
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->body, "ok");
    EXPECT_FALSE(qy::testing::accepts_connections(port));  // not 127.0.0.1 as well
    EXPECT_EQ(child->stop(), 0);
  }
}

// ---- the satellite profile over the wire -------------------------------------

TEST(ExampleSatellite, AnswersByTheSatelliteProfile) {
  FakeBin bin;
  bin.add("tool");
  // The tool comes from a flag and the origins from the environment, so both sources are exercised
  // in one start.
  auto s = start({"--tool", bin.program("tool")}, {"EXAMPLE_ORIGINS=https://notes.example.org"});
  const std::string base = s.child.base_url();
  const std::string own = "http://127.0.0.1:" + std::to_string(s.port);
  const std::string json = "application/json";
  const std::string pre422 = "Failed to deserialize the JSON body into the target type: ";
  // The rows share one server and run in order, so their places matter. Three posts are accepted
  // and numbered 1 to 3, with refused ones in between; the later GET /notes expects just those
  // three lines, which shows that a refused post neither stores a note nor uses up a number.
  struct {
    std::string method, path;
    qy::http::HeaderPairs headers;
    // The invalid UTF-8 body is written as two literals because a hex escape takes in every hex
    // digit that follows it, and c and d are hex digits. The 413 body is one byte more than 2 MiB:
    // 2 x 1,048,576 + 1.
    std::string body;
    int status;
    // Columns in the JSON messages count from 1. In {"job":5} the 5 is character 8; in
    // {"input":"x"} the missing field is noticed at the closing brace, character 13; the cut-off
    // {"job": ends at character 7.
    std::string answer;
    std::string allow;  // the Allow field, "" for none
  } cases[] = {
      {"GET", "/health", {}, "", 200, "ok", ""},
      {"HEAD", "/health", {}, "", 200, "", ""},
      {"PUT", "/health", {}, "", 405, "", "GET, HEAD"},
      {"DELETE", "/notes", {}, "", 405, "", "GET, HEAD, POST"},
      {"GET", "/run", {}, "", 405, "", "POST"},
      // the catch-all, for any method
      {"GET", "/nowhere", {}, "", 404, "nothing at /nowhere", ""},
      {"PATCH", "/a/b?x=1", {}, "", 404, "nothing at /a/b", ""},
      {"HEAD", "/a", {}, "", 404, "", ""},
      // mutating routes refuse foreign pages; scripts, loopback and the configured origin pass
      {"POST", "/notes", {}, "first", 201, "noted 1", ""},
      {"POST", "/notes", {{"Sec-Fetch-Site", "cross-site"}}, "x", 403, "cross-site request refused", ""},
      {"POST", "/notes", {{"Origin", "https://evil.example"}}, "x", 403, "cross-site request refused", ""},
      {"POST", "/notes", {{"Origin", "null"}}, "x", 403, "cross-site request refused", ""},
      {"POST", "/notes", {{"Sec-Fetch-Site", "same-origin"}, {"Origin", own}}, "second", 201, "noted 2", ""},
      {"POST", "/notes", {{"Sec-Fetch-Site", "same-site"}, {"Origin", "https://notes.example.org"}}, "third", 201,
       "noted 3", ""},
      {"POST", "/run", {{"Sec-Fetch-Site", "cross-site"}, {"Content-Type", json}}, R"({"job":"a"})", 403,
       "cross-site request refused", ""},
      {"GET", "/notes", {{"Sec-Fetch-Site", "cross-site"}}, "", 200, "first\nsecond\nthird\n", ""},
      // the satellite refusal family
      {"POST", "/notes", {}, std::string(2'097'153, 'n'), 413, "Failed to buffer the request body: length limit exceeded",
       ""},
      {"POST", "/notes", {}, "ab\xff" "cd", 400,
       "Request body didn't contain valid UTF-8: invalid utf-8 sequence of 1 bytes from index 2", ""},
      {"GET", "/search?b=2&a=%20x&a=one+two&c", {}, "", 200, "a=one two\nb=2\nc=\n", ""},
      {"GET", "/search?q=%ff", {}, "", 400,
       "Failed to deserialize query string: invalid utf-8 sequence of 1 bytes from index 0", ""},
      {"POST", "/run", {{"Content-Type", "text/plain"}}, R"({"job":"a"})", 415,
       "Expected request with `Content-Type: application/json`", ""},
      {"POST", "/run", {{"Content-Type", json}}, R"({"job":5})", 422,
       pre422 + "job: invalid type: integer `5`, expected a string at line 1 column 8", ""},
      {"POST", "/run", {{"Content-Type", json}}, R"({"input":"x"})", 422,
       pre422 + "missing field `job` at line 1 column 13", ""},
      {"POST", "/run", {{"Content-Type", json}}, R"({"job":)", 400,
       "Failed to parse the request body as JSON: job: EOF while parsing a value at line 1 column 7", ""},
      {"POST", "/run", {{"Content-Type", json}}, R"({"job":"-rf"})", 400, "job must be a plain name", ""},
      {"POST", "/run", {{"Content-Type", json}}, R"({"job":"../x"})", 400, "job must be a plain name", ""},
  };
  // The search row b=2&a=%20x&a=one+two&c shows the decoding rules together: the later a replaces
  // the earlier one, a plus becomes a blank, c without a value is kept as empty, and the names
  // come out sorted.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    auto r = send(base, c.method, c.path, c.headers, c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.answer);
    // Checked on every row, so an Allow field on anything but a 405 fails too.
    EXPECT_EQ(r.header("Allow").value_or(""), c.allow);
  }
  // No cross-origin layer: an Origin changes nothing in the answer.
  auto r = send(base, "GET", "/health", {{"Origin", own}});
  EXPECT_FALSE(r.header("Access-Control-Allow-Origin"));
  EXPECT_FALSE(r.header("Vary"));
  // Nothing the refusals stopped reached the tool.
  EXPECT_TRUE(bin.calls("tool").empty());
}

// ---- the children it runs ----------------------------------------------------

TEST(ExampleSatellite, RunsItsToolBoundedByCapsAndLimits) {
  FakeBin bin;
  // Replies are chosen by the arguments after the program name: "run", then the job.
  bin.add("tool", FakeProgram()
                      .on({"run", "echo"}, FakeReply().prints("done\n"))
                      .on({"run", "flood"}, FakeReply().floods(10u << 20).prints("END\n"))
                      .on({"run", "fail"}, FakeReply().prints_err("boom\n").exits(3))
                      .on({"run", "cpu"}, FakeReply().hogs(Hog::cpu))
                      .on({"run", "memory"}, FakeReply().hogs(Hog::memory))
                      .on({"run", "files"}, FakeReply().hogs(Hog::files)));
  // The deadline is a full minute so that the resource limits, not the deadline, end the runaway
  // jobs.
  auto s = start({"--tool", bin.program("tool"), "--deadline-ms", "60000"});
  const std::string base = s.child.base_url();

  // The job and its input reach the tool as one argument and its stdin.
  auto echo = run_job(base, "echo", "hello\nworld\n");
  ASSERT_EQ(echo.status, 200) << echo.body;
  // Comparing parsed values leaves key order and spacing out of the test.
  EXPECT_EQ(nlohmann::json::parse(echo.body),
            nlohmann::json::parse(R"({"status":"exit status 0","timed_out":false,"cancelled":false,
                "stdout_bytes":5,"stdout_truncated":false,"stdout_end":"done\n","stderr":""})"));
  auto calls = bin.calls("tool");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].argv, (std::vector<std::string>{bin.program("tool"), "run", "echo"}));
  EXPECT_EQ(calls[0].stdin_bytes, "hello\nworld\n");

  struct {
    std::string job;
    std::string status;
    // Counts the bytes kept, not those produced: flood writes more than 10 MiB, yet 65536 is
    // expected.
    std::uint64_t stdout_bytes;
    bool truncated;
    // At most the last 32 bytes in these rows: flood ends in 28 x's plus the 4 bytes of "END\n".
    std::string stdout_end;
    std::string stderr_start, stderr_end;  // the whole stderr when the end is ""
  } cases[] = {
      // 10 MiB drained while it runs; the last 64 KiB kept
      {"flood", "exit status 0", 65536, true, std::string(28, 'x') + "END\n", "", ""},
      {"fail", "exit status 3", 0, false, "", "boom\n", ""},
      // RLIMIT_CPU of 2 s: the kernel kills it
      {"cpu", "signal 9 (Killed)", 0, false, "", "", ""},
      // RLIMIT_AS of 512 MiB and RLIMIT_NOFILE of 64 stop it before its ceilings
      {"memory", "exit status 1", 0, false, "", "fake: allocation failed after ", " bytes: Cannot allocate memory\n"},
      {"files", "exit status 1", 0, false, "", "fake: open failed after 61: Too many open files\n", ""},  // 64 less 0-2
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.job);
    auto r = run_job(base, c.job);
    ASSERT_EQ(r.status, 200) << r.body;
    auto j = nlohmann::json::parse(r.body);
    EXPECT_EQ(j["status"], c.status);
    // Needed to tell the cpu row from a missed deadline, since both end with "signal 9 (Killed)".
    EXPECT_EQ(j["timed_out"], false);
    EXPECT_EQ(j["stdout_bytes"], c.stdout_bytes);
    EXPECT_EQ(j["stdout_truncated"], c.truncated);
    EXPECT_EQ(j["stdout_end"], c.stdout_end);
    std::string err = j["stderr"];
    // An empty stderr_end asks for an exact match, so the cpu row demands an empty stderr. The
    // memory row gives both ends because the byte count between them can vary.
    if (c.stderr_end.empty()) {
      EXPECT_EQ(err, c.stderr_start);
    } else {
      EXPECT_TRUE(err.starts_with(c.stderr_start) && err.ends_with(c.stderr_end)) << err;
    }
  }
}

TEST(ExampleSatellite, AToolPastItsDeadlineIsKilled) {
  FakeBin bin;
  bin.add("tool", FakeReply().prints("started\n").sleeps(60s));
  auto s = start({"--tool", bin.program("tool"), "--deadline-ms", "300"});
  auto begun = std::chrono::steady_clock::now();
  auto r = run_job(s.child.base_url(), "slow");
  // Far below the tool's 60 s sleep, so passing means the answer did not wait for the tool to
  // finish by itself.
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 20s);
  EXPECT_EQ(r.status, 504);
  // Output written before the kill is still reported: "started\n" is 8 bytes.
  EXPECT_EQ(nlohmann::json::parse(r.body),
            nlohmann::json::parse(R"j({"status":"signal 9 (Killed)","timed_out":true,"cancelled":false,
                "stdout_bytes":8,"stdout_truncated":false,"stdout_end":"started\n","stderr":""})j"));
  auto calls = bin.calls("tool");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_TRUE(gone_within(calls[0].pid, 5s));
}

// A client that sends its run and leaves: the tool is stopped long before its
// deadline.
TEST(ExampleSatellite, AToolWhoseClientLeftIsCancelled) {
  FakeBin bin;
  bin.add("tool", FakeReply().sleeps(60s));
  // The sleep and the deadline are both 60 s, so a tool gone within 10 s can have been ended by
  // neither.
  auto s = start({"--tool", bin.program("tool"), "--deadline-ms", "60000"});

  // A raw socket is used because the client helper blocks until it has an answer, and this test
  // must hang up before one comes.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(s.port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  std::string body = R"({"job":"slow"})";
  // The length must match the body, so that the satellite holds a complete request and starts the
  // tool.
  std::string req = "POST /run HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
                    std::to_string(body.size()) + "\r\n\r\n" + body;
  // MSG_NOSIGNAL turns a closed connection into an error return instead of a SIGPIPE that would
  // end the test program.
  ASSERT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
  // Closing before the tool has started would leave no child whose cancelling could be observed.
  ASSERT_TRUE(bin.wait_for_calls("tool", 1));
  ::close(fd);

  auto calls = bin.calls("tool");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_TRUE(gone_within(calls[0].pid, 10s));
  // And it still serves.
  EXPECT_EQ(send(s.child.base_url(), "GET", "/health").body, "ok");
}

// ---- stopping ------------------------------------------------------------------

TEST(ExampleSatellite, StopsGracefullyAnsweringTheRequestInFlight) {
  FakeBin bin;
  bin.add("tool", FakeReply().sleeps(800ms).prints("late\n"));
  auto s = start({"--tool", bin.program("tool")});
  // The request blocks, so it runs on its own thread while this one stops the server. The lambda
  // borrows s; answer is declared later and so destroyed first, and its destructor waits for the
  // thread, which keeps s alive even if an assertion returns early.
  auto answer = std::async(std::launch::async, [&] { return run_job(s.child.base_url(), "pause"); });
  // Makes sure the request is in flight before the stop; otherwise the server could exit without
  // having accepted it.
  ASSERT_TRUE(bin.wait_for_calls("tool", 1));

  EXPECT_EQ(s.child.stop(), 0);  // SIGTERM, then exit status 0
  auto r = answer.get();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(nlohmann::json::parse(r.body)["stdout_end"], "late\n");
  // The closing report is printed during shutdown, so the output is read to its end before the
  // whole text is compared.
  ASSERT_TRUE(s.child.output()->wait_end(5s));
  std::string p = std::to_string(s.port);
  EXPECT_EQ(s.child.output()->text(),
            "example satellite — http://127.0.0.1:" + p + "\n{\n  \"port\": " + p + ",\n  \"status\": \"stopped\"\n}\n");
}

}  // namespace
