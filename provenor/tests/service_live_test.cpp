// The built program against a fake toolchain, over loopback.
#include <arpa/inet.h>
#include <fcntl.h>
#include <mqueue.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstring>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "lib/http/client.hpp"
#include "lib/proc/proc.hpp"
#include "tests/support/fake_program.hpp"
#include "tests/support/line_watch.hpp"
#include "provenor/build.hpp"
#include "provenor/runner.hpp"
#include "tests/support/escapees.hpp"
#include "provenor/tests/lean_standin.hpp"
#include "tests/support/support.hpp"

namespace {

using namespace std::chrono_literals;
using qy::testing::FakeProgram;
using qy::testing::FakeReply;

using qy::provenor::testing::kBuildArgs;
using qy::provenor::testing::LeanStandin;
constexpr const char* kJson = "application/json";

std::string source_body(const std::string& s) { return nlohmann::json{{"source", s}}.dump(); }

using qy::testing::slurp;

int live_members(pid_t pgid) { return qy::testing::live_group_members(pgid); }

// As root, the ids runs take: eight of this test's own, from its pid, in a
// part of the id space that support's idle_uid() does not reach.
std::pair<uid_t, uid_t> build_ids() {
  const uid_t first = 0x60000000u + static_cast<uid_t>(::getpid()) * 8;
  return {first, first + 7};
}

// Whether a run's process may be running as `uid`: one of the ids above
// under root, else us.
bool is_build_uid(uid_t uid) {
  if (::geteuid() != 0) return uid == ::geteuid();
  return uid >= build_ids().first && uid <= build_ids().second;
}

class ProvenorLive : public ::testing::Test {
 protected:
  // The confinement probe as the runs' user takes it: from a folder made for
  // it, since the build tree may be closed to that user.
  std::string confine_probe() const {
    return (qy::testing::programs_for_others(dir_.path(), {PROVENOR_CONFINE_PROBE}) /
            std::filesystem::path(PROVENOR_CONFINE_PROBE).filename())
        .string();
  }
  void start(const FakeProgram& lean, std::vector<std::string> extra = {}) {
    bin_.add("lean", lean);
    // As root the builds run as another user, who must reach the work
    // directory and the stand-in and its record; builds may write that
    // record too.
    if (::geteuid() == 0) {
      bin_.open_to_all_users();
      std::filesystem::permissions(dir_.path(), std::filesystem::perms(0711));
    }
    port_ = qy::testing::free_port();
    std::vector<std::string> args = {"--port", std::to_string(port_), "--work", work().string(), "--lean",
                                     bin_.program("lean"), "--build-writable", bin_.root().string()};
    if (::geteuid() == 0)
      args.insert(args.end(), {"--build-ids", std::to_string(build_ids().first) + "-" + std::to_string(build_ids().second)});
    args.insert(args.end(), extra.begin(), extra.end());
    qy::testing::SpawnOptions opts;
    opts.watch_stdout = true;
    auto c = qy::testing::Child::start(PROVENOR_PROGRAM, args, port_, opts);
    ASSERT_TRUE(c) << c.error();
    child_.emplace(std::move(*c));
  }
  std::filesystem::path work() const { return dir_.path() / "work"; }
  std::string url(const std::string& path) const { return child_->base_url() + path; }
  qy::http::ClientResponse post(const std::string& path, const std::string& body, const std::string& type = kJson,
                                qy::http::HeaderPairs headers = {}) {
    auto r = client_.post(url(path), body, type, std::move(headers));
    EXPECT_TRUE(r) << r.error().message;
    return r ? *r : qy::http::ClientResponse{};
  }
  qy::http::ClientResponse get(const std::string& path) {
    auto r = client_.get(url(path));
    EXPECT_TRUE(r) << r.error().message;
    return r ? *r : qy::http::ClientResponse{};
  }
  std::size_t build_calls() const {
    std::size_t n = 0;
    for (const auto& c : bin_.calls("lean"))
      if (c.args() == kBuildArgs) ++n;
    return n;
  }

  qy::testing::TempDir dir_;
  qy::testing::FakeBin bin_;
  qy::http::Client client_;
  std::uint16_t port_ = 0;
  std::optional<qy::testing::Child> child_;
};

TEST_F(ProvenorLive, BannerAndHealth) {
  start(LeanStandin().program(), {"--lean-path", "/opt/mathlib:/x"});
  auto* out = child_->output();
  ASSERT_NE(out, nullptr);
  const std::string canon = std::filesystem::canonical(work()).string();
  auto line = out->wait_for("Work:");
  ASSERT_TRUE(line) << line.error();
  EXPECT_EQ(*line, "   Work:    " + canon);
  auto a = get("/");
  auto b = get("/health");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, b.body);
  EXPECT_EQ(a.header("content-type").value_or(""), "application/json");
  const std::string expected = R"({"lean":")" + bin_.program("lean") +
                               R"(","lean_path":["/opt/mathlib","/x"],"module":"Post","service":"provenor",)"
                               R"x("status":"up","version":"Lean (version 4.9.0, x86_64-unknown-linux-gnu)","work":")x" +
                               canon + R"("})";
  EXPECT_EQ(a.body, expected);
  struct stat st {};
  ASSERT_EQ(::stat(work().c_str(), &st), 0);
  // Others may pass through to their build folders, and no further.
  EXPECT_EQ(st.st_mode & 0777, 0711u);
}

TEST_F(ProvenorLive, BuildThenCached) {
  start(LeanStandin().program(), {"--lean-path", "/opt/mathlib"});
  const std::string dir = std::filesystem::canonical(work()).string() + "/out/30406ea523c53def";
  auto first = post("/build", source_body(""));
  ASSERT_EQ(first.status, 200) << first.body;
  auto j = nlohmann::json::parse(first.body);
  EXPECT_EQ(j["cached"], false);
  EXPECT_EQ(j["ok"], true);
  EXPECT_EQ(j["lean"], dir);
  EXPECT_EQ(j["olean_bytes"], 5);
  EXPECT_EQ(j["diagnostics"].dump(),
            R"([{"column":0,"line":1,"message":"declaration uses 'sorry'","severity":"warning"}])");
  auto second = post("/build", source_body(""));
  ASSERT_EQ(second.status, 200);
  EXPECT_EQ(second.body, R"({"action":"build","cached":true,"diagnostics":[],"lean":")" + dir +
                             R"(","millis":0,"module":"Post","ok":true,"olean_bytes":5})");
  EXPECT_EQ(build_calls(), 1u);
  auto calls = bin_.calls("lean");
  ASSERT_EQ(calls.size(), 2u);  // the probe and one build
  // The build ran in a folder of its own, removed once its result was kept.
  const std::string builds = std::filesystem::canonical(work()).string() + "/builds/";
  EXPECT_EQ(calls[1].cwd.rfind(builds + "30406ea523c53def.", 0), 0u) << calls[1].cwd;
  EXPECT_EQ(calls[1].getenv("LEAN_PATH"), calls[1].cwd + ":/opt/mathlib");
  EXPECT_FALSE(std::filesystem::exists(calls[1].cwd));
  EXPECT_EQ(slurp(dir + "/Post.lean"), "");
  EXPECT_EQ(slurp(dir + "/Post.olean"), "OLEAN");
}

TEST_F(ProvenorLive, BodyRules) {
  start(LeanStandin().program());
  struct Case {
    std::string body;
    std::string type;
    int status;
    std::string answer;  // prefix of the body
  };
  const std::vector<Case> cases = {
      {source_body("x"), "text/plain", 415, "Expected request with `Content-Type: application/json`"},
      {R"({"src":"x"})", kJson, 422, "Failed to deserialize the JSON body into the target type: missing field `source`"},
      {R"({"source":"x","source":"y"})", kJson, 422,
       "Failed to deserialize the JSON body into the target type: duplicate field `source`"},
      {R"({"source":1})", kJson, 422, "Failed to deserialize the JSON body into the target type: "},
      {R"({"source":)", kJson, 400, "Failed to parse the request body as JSON: "},
      {R"({"source":"x","extra":[1,2]})", kJson, 200, R"({"action":"build")"},
      {R"(["y"])", kJson, 200, R"({"action":"build")"},
  };
  for (const auto& c : cases) {
    auto r = post("/build", c.body, c.type);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.body.substr(0, c.answer.size()), c.answer) << c.body;
  }
  // 2,097,152 bytes are read; one more is refused.
  std::string fill(2'097'152 - source_body("").size(), 'a');
  auto at_limit = post("/build", source_body(fill));
  EXPECT_EQ(at_limit.status, 200) << at_limit.body.substr(0, 200);
  auto over = post("/build", source_body(fill + "a"));
  EXPECT_EQ(over.status, 413);
  EXPECT_EQ(over.body, "Failed to buffer the request body: length limit exceeded");
}

TEST_F(ProvenorLive, RoutesAndCrossSite) {
  start(LeanStandin().program());
  EXPECT_EQ(get("/build").status, 405);
  EXPECT_EQ(post("/", "{}").status, 405);
  EXPECT_EQ(post("/health", "{}").status, 405);
  EXPECT_EQ(get("/nothing").status, 404);
  // A page elsewhere, and a rebinding page whose host name points here.
  for (std::string origin : {std::string("http://evil.example"), "http://rebind.example:" + std::to_string(port_)}) {
    auto r = post("/build", "not even json", "text/plain", {{"Origin", origin}});
    EXPECT_EQ(r.status, 403) << origin;
  }
  auto same = post("/build", source_body("s"), kJson, {{"Origin", "http://127.0.0.1:" + std::to_string(port_)}});
  EXPECT_EQ(same.status, 200);
  EXPECT_EQ(build_calls(), 1u);
}

TEST_F(ProvenorLive, TimeOutKillsTheGroupAndAnswers500) {
  start(LeanStandin{.sleep = 5s, .grandchild = 5s}.program(), {"--timeout", "1"});
  auto r = post("/build", source_body("slow"));
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "timed out after 1s (raise --timeout for a heavier file)");
  EXPECT_EQ(r.header("content-type").value_or(""), "text/plain; charset=utf-8");
  auto calls = bin_.calls("lean");
  ASSERT_EQ(calls.size(), 2u);
  pid_t pgid = calls[1].pid;
  auto until = std::chrono::steady_clock::now() + 3s;
  while (live_members(pgid) > 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(live_members(pgid), 0);
}

TEST_F(ProvenorLive, AFailedBuildIsOkFalseAndBadUtf8IsDropped) {
  start(LeanStandin{.out = "Post.lean:3:8: error: unknown identifier 'x'\n",
                    .err = "error: from stderr\n",
                    .writes_olean = false,
                    .invalid_utf8 = true,
                    .exit_status = 1}
            .program());
  for (int i = 0; i < 2; ++i) {
    auto r = post("/build", source_body("bad"));
    ASSERT_EQ(r.status, 200) << r.body;
    auto j = nlohmann::json::parse(r.body);
    EXPECT_EQ(j["ok"], false);
    EXPECT_EQ(j["cached"], false);
    EXPECT_EQ(j["olean_bytes"], 0);
    // stdout held bytes that are not UTF-8, so only stderr's line is left.
    EXPECT_EQ(j["diagnostics"].dump(), R"([{"column":0,"line":0,"message":"from stderr","severity":"error"}])");
  }
  EXPECT_EQ(build_calls(), 2u);
}

TEST_F(ProvenorLive, AForkLoopIsStoppedWhileTheServiceAnswers) {
  start(LeanStandin().program());
  qy::testing::FakeBin forks;
  qy::proc::Command cmd(forks.add("lean", LeanStandin{.fork_loop = true}.program()), kBuildArgs);
  cmd.cwd = dir_.path();
  // The kernel does not apply the limit to root: as root the loop runs as
  // an id of its own, as the service's runs do.
  uid_t uid = ::geteuid();
  if (uid == 0) {
    uid = qy::testing::idle_uid();
    cmd.user = qy::proc::Identity{uid, static_cast<gid_t>(uid)};
    forks.open_to_all_users();
  }
  cmd.limits.processes = qy::provenor::user_task_count(uid) + 20;
  auto r = qy::provenor::execute(cmd, 20, dir_.path());
  ASSERT_TRUE(r) << r.error();
  EXPECT_FALSE(r->ok);
  EXPECT_EQ(get("/health").status, 200);
  for (const auto& c : forks.calls("lean")) ::kill(-c.pid, SIGKILL);
}

TEST_F(ProvenorLive, TwoBuildsAtATime) {
  start(LeanStandin{.sleep = 1s}.program());
  std::vector<std::thread> posts;
  std::atomic<int> ok{0};
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < 3; ++i)
    posts.emplace_back([&, i] {
      auto r = qy::http::Client().post(url("/build"), source_body("s" + std::to_string(i)), kJson);
      if (r && r->status == 200) ++ok;
    });
  ASSERT_TRUE(bin_.wait_for_calls("lean", 3));  // the probe and two builds
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(build_calls(), 2u);
  // The quick routes answer meanwhile.
  EXPECT_EQ(get("/health").status, 200);
  for (auto& t : posts) t.join();
  EXPECT_EQ(ok.load(), 3);
  EXPECT_EQ(build_calls(), 3u);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 2s);
}

TEST_F(ProvenorLive, ScanAnswersAtOnceWhileBuildsHoldBothPermits) {
  start(LeanStandin{.sleep = 3s}.program());
  std::vector<std::thread> posts;
  for (int i = 0; i < 2; ++i)
    posts.emplace_back([&, i] { (void)qy::http::Client().post(url("/build"), source_body("b" + std::to_string(i)), kJson); });
  ASSERT_TRUE(bin_.wait_for_calls("lean", 3));  // the probe and two builds
  const auto t0 = std::chrono::steady_clock::now();
  auto r = post("/scan", source_body("a\r\nsorry\r\n"));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("content-type").value_or(""), "application/json");
  EXPECT_EQ(r.body,
            R"({"action":"scan","bytes":10,"counts":{"high":1,"info":0,"medium":0},"findings":[{"detail":)"
            R"("`sorry` closes the goal with an admitted term — the declaration compiles and proves nothing",)"
            R"("line":2,"rule":"sorry","severity":"high","text":"sorry"}],"lines":2,"ok":true})");
  EXPECT_EQ(post("/scan", R"(["x"])").status, 200);
  EXPECT_EQ(post("/scan", "{}").status, 422);
  EXPECT_EQ(post("/scan", source_body("x"), kJson, {{"Origin", "http://evil.example"}}).status, 403);
  EXPECT_EQ(get("/scan").status, 405);
  for (auto& t : posts) t.join();
  EXPECT_EQ(build_calls(), 2u);
}

TEST_F(ProvenorLive, DisassembleAnswersTheListing) {
  start(LeanStandin{.out = "", .olean = "OLEAN"}.program());
  const std::string canon = std::filesystem::canonical(work()).string();
  EXPECT_EQ(slurp(canon + "/inspect.lean").substr(0, 10), "/-\n  inspe");
  auto r = post("/disassemble", source_body(""));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"action":"disassemble","cached":false,"counts":{"def":1,"theorem":1},"declarations":[)"
                    R"({"extern_":"-","kind":"def","name":"Post.f","safety":"safe","type":"Nat"},)"
                    R"({"extern_":"-","kind":"theorem","name":"Post.t","safety":"-","type":"1 = 1"}],)"
                    R"("diagnostics":[],"lean":")" +
                        canon + R"(/out/30406ea523c53def","millis":)" +
                        std::to_string(nlohmann::json::parse(r.body)["millis"].get<std::uint64_t>()) +
                        R"(,"module":"Post","ok":true,"olean_bytes":5})");
  EXPECT_EQ(post("/disassemble", source_body("x"), kJson, {{"Origin", "http://evil.example"}}).status, 403);
  EXPECT_EQ(post("/disassemble", "{}").status, 422);
  EXPECT_EQ(get("/disassemble").status, 405);
}

TEST_F(ProvenorLive, ADisassemblyHoldsItsPermitAcrossBothRuns) {
  start(LeanStandin{.listing_sleep = 1500ms}.program());
  std::vector<std::thread> posts;
  std::atomic<int> ok{0};
  for (int i = 0; i < 3; ++i)
    posts.emplace_back([&, i] {
      auto r = qy::http::Client().post(url("/disassemble"), source_body("d" + std::to_string(i)), kJson);
      if (r && r->status == 200) ++ok;
    });
  ASSERT_TRUE(bin_.wait_for_calls("lean", 5));  // the probe, two builds, two listings
  std::this_thread::sleep_for(500ms);
  // The third waits for a permit: its build has not started.
  EXPECT_EQ(build_calls(), 2u);
  for (auto& t : posts) t.join();
  EXPECT_EQ(ok.load(), 3);
  EXPECT_EQ(build_calls(), 3u);
}

TEST_F(ProvenorLive, ACallerThatHangsUpLeavesTheQueueUnbuilt) {
  start(LeanStandin{.sleep = 1s}.program());
  std::vector<std::thread> posts;
  for (int i = 0; i < 2; ++i)
    posts.emplace_back([&, i] { (void)qy::http::Client().post(url("/build"), source_body("held" + std::to_string(i)), kJson); });
  ASSERT_TRUE(bin_.wait_for_calls("lean", 3));
  qy::http::ClientRequest leaving;
  leaving.method = "POST";
  leaving.url = url("/build");
  leaving.headers = {{"Content-Type", kJson}};
  leaving.body = source_body("left");
  leaving.timeout = 200ms;
  EXPECT_FALSE(qy::http::Client().send(leaving));
  for (auto& t : posts) t.join();
  std::this_thread::sleep_for(600ms);
  EXPECT_EQ(build_calls(), 2u);
  auto entries = std::distance(std::filesystem::directory_iterator(work() / "out"), {});
  EXPECT_EQ(entries, 2);  // the two held sources only
}

TEST_F(ProvenorLive, TenOfOneSourceRunOnce) {
  start(LeanStandin{.sleep = 300ms}.program());
  std::vector<std::thread> posts;
  std::atomic<int> cached{0}, fresh{0};
  for (int i = 0; i < 10; ++i)
    posts.emplace_back([&] {
      auto r = qy::http::Client().post(url("/build"), source_body("same"), kJson);
      if (!r || r->status != 200) return;
      auto j = nlohmann::json::parse(r->body);
      (j["cached"] == true ? cached : fresh)++;
    });
  for (auto& t : posts) t.join();
  EXPECT_EQ(fresh.load(), 1);
  EXPECT_EQ(cached.load(), 9);
  EXPECT_EQ(build_calls(), 1u);
}

struct Ended {
  int status = -1;
  std::string err;
};

Ended run_program(std::vector<std::string> args, std::vector<std::pair<std::string, std::string>> env = {}) {
  qy::proc::Command c(PROVENOR_PROGRAM, std::move(args));
  for (auto& [k, v] : env) c.env.set(k, v);
  qy::proc::RunOptions o;
  o.timeout = 20s;
  auto r = qy::proc::run(c, o);
  if (!r) return {};
  return {r->status.code.value_or(-1), r->err.bytes};
}

TEST(ProvenorProgram, StartFailures) {
  qy::testing::TempDir dir;
  qy::testing::FakeBin bin;
  bin.add("lean", FakeReply().prints("v\n"));
  bin.open_to_all_users();  // else the start warns that runs cannot reach it
  std::uint16_t port = qy::testing::free_port();
  const std::string p = std::to_string(port);
  const std::string work = (dir.path() / "w").string();
  std::filesystem::create_directories(dir.path() / "open");
  ::chmod((dir.path() / "open").c_str(), 0777);
  const std::string open = std::filesystem::canonical(dir.path() / "open").string();
  struct Case {
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> env;
    int status;  // 2: a setting no reader takes; 1: a start that failed
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"--port", p, "--work", work, "--lean", bin.program("lean"), "--bind", "0.0.0.0"}, {}, 1,
       "provenor: bind 0.0.0.0:" + p + ": not a loopback address\n"},
      {{"--port", p, "--work", open, "--lean", bin.program("lean")}, {}, 1,
       "provenor: " + open + ": owned by another user or writable by others\n"},
      {{"--port", "0x50"}, {}, 2, "provenor: --port is not a port number: 0x50\n"},
      {{"--port", "abc"}, {}, 2, "provenor: --port is not a port number: abc\n"},
      {{"--work", work}, {{"PROVENOR_TIMEOUT", ""}}, 2, "provenor: --timeout is not a number of seconds: \n"},
  };
  for (const auto& c : cases) {
    auto e = run_program(c.args, c.env);
    EXPECT_EQ(e.status, c.status) << c.err;
    EXPECT_EQ(e.err, c.err);
  }
}

// Another user of a shared folder plants a link at the default work
// directory's name: the service refuses to start and touches nothing the
// link leads to.
TEST(ProvenorProgram, ALinkAtTheWorkDirectorysNameIsRefused) {
  qy::testing::TempDir dir;
  qy::testing::FakeBin bin;
  bin.add("lean", FakeReply().prints("v\n"));
  const auto shared = dir.path() / "shared";
  std::filesystem::create_directories(shared);
  ::chmod(shared.c_str(), 01777);
  const auto precious = dir.path() / "precious";
  std::filesystem::create_directories(precious / "builds" / "precious");
  qy::testing::put(precious / "builds" / "precious" / "file", "keep");
  ::chmod(precious.c_str(), 0755);
  std::filesystem::create_directory_symlink(precious, shared / "dazu-provenor");
  const std::string port = std::to_string(qy::testing::free_port());
  const std::string refused = "provenor: " + (shared / "dazu-provenor").string() + ": a symbolic link, not followed\n";
  auto by_default = run_program({"--port", port, "--lean", bin.program("lean")}, {{"TMPDIR", shared.string()}});
  EXPECT_EQ(by_default.status, 1);
  EXPECT_EQ(by_default.err, refused);
  auto through = run_program({"--port", port, "--lean", bin.program("lean"), "--work",
                              (shared / "dazu-provenor" / "w").string()});
  EXPECT_EQ(through.status, 1);
  EXPECT_EQ(through.err, refused);
  EXPECT_EQ(slurp(precious / "builds" / "precious" / "file"), "keep");
  EXPECT_FALSE(std::filesystem::exists(precious / "out"));
  EXPECT_FALSE(std::filesystem::exists(precious / "w"));
  EXPECT_FALSE(std::filesystem::exists(precious / "inspect.lean"));
  struct stat st {};
  ASSERT_EQ(::stat(precious.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_TRUE(bin.calls("lean").empty());
}

// The scan needs no toolchain, so the service starts without one; the
// routes that need it say which setting is missing.
TEST(ProvenorProgram, StartsWithoutAToolchain) {
  qy::testing::TempDir dir;
  std::uint16_t port = qy::testing::free_port();
  qy::testing::SpawnOptions opts;
  opts.watch_stdout = true;
  auto c = qy::testing::Child::start(PROVENOR_PROGRAM,
                                     {"--port", std::to_string(port), "--work", (dir.path() / "w").string(), "--lean",
                                      "provenor-no-such-lean"},
                                     port, opts);
  ASSERT_TRUE(c) << c.error();
  auto line = c->output()->wait_for("Lean:");
  ASSERT_TRUE(line) << line.error();
  EXPECT_EQ(*line,
            "   Lean:    none: --lean provenor-no-such-lean: No such file or directory (os error 2); POST /build and "
            "/disassemble answer 503");
  qy::http::Client client;
  const std::string refused =
      "no Lean toolchain: --lean provenor-no-such-lean: No such file or directory (os error 2) (start provenor with "
      "--lean PATH)";
  for (const char* path : {"/build", "/disassemble"}) {
    auto r = client.post(c->base_url() + path, source_body("theorem t : True := trivial"), kJson);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->status, 503) << path;
    EXPECT_EQ(r->body, refused) << path;
  }
  auto scan = client.post(c->base_url() + "/scan", source_body("theorem t : True := sorry"), kJson);
  ASSERT_TRUE(scan) << scan.error().message;
  EXPECT_EQ(scan->status, 200);
  EXPECT_NE(scan->body.find("sorry"), std::string::npos) << scan->body;
  EXPECT_EQ(c->stop(), 0);
}

TEST(ProvenorProgram, PortInUse) {
  qy::testing::TempDir dir;
  qy::testing::FakeBin bin;
  bin.add("lean", FakeReply().prints("v\n"));
  bin.open_to_all_users();  // else the start warns that runs cannot reach it
  std::uint16_t port = qy::testing::free_port();
  const std::vector<std::string> args = {"--port", std::to_string(port), "--work", (dir.path() / "w").string(),
                                         "--lean", bin.program("lean")};
  auto first = qy::testing::Child::start(PROVENOR_PROGRAM, args, port);
  ASSERT_TRUE(first) << first.error();
  auto e = run_program(args);
  EXPECT_EQ(e.status, 1);
  EXPECT_EQ(e.err, "provenor: bind 127.0.0.1:" + std::to_string(port) + ": Address already in use (os error 98)\n");
  EXPECT_EQ(first->stop(), 0);
}

}  // namespace

namespace {


// Tasks (threads included, as the kernel's cap counts them) of the build
// user's processes whose working directory is under `work`: the builds'.
std::uint64_t build_tasks(const std::filesystem::path& work) {
  std::uint64_t n = 0;
  const std::string prefix = std::filesystem::canonical(work).string() + "/";
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    struct stat st {};
    if (::stat(e.path().c_str(), &st) != 0 || !is_build_uid(st.st_uid)) continue;
    std::error_code gone;
    auto cwd = std::filesystem::read_symlink(e.path() / "cwd", gone).string();
    if (gone || cwd.rfind(prefix, 0) != 0) continue;
    std::string status = slurp(e.path() / "status");
    auto at = status.find("\nThreads:");
    if (at != std::string::npos) n += std::strtoull(status.c_str() + at + 9, nullptr, 10);
  }
  return n;
}

TEST_F(ProvenorLive, SleepersOfAPostedBuildEndWithEachAnswerUnderTheCap) {
  start(LeanStandin{.runs_source = true}.program());
  // The three sleepers that try to escape, then 3,000 in the background
  // (the shell gives up once the cap refuses it a fork).
  std::string source = qy::testing::escaping_sleepers_script(45);
  source.replace(source.rfind("exit 0\n"), 7, "i=0\nwhile [ $i -lt 3000 ]; do sleep 45 & i=$((i+1)); done 2>/dev/null\n");
  std::atomic<bool> done{false};
  std::atomic<std::uint64_t> most{0};
  std::thread sampler([&] {
    while (!done) {
      std::uint64_t n = build_tasks(work());
      if (n > most) most = n;
      std::this_thread::sleep_for(5ms);
    }
  });
  for (int i = 0; i < 3; ++i) {
    auto r = post("/build", source_body(source + "# post " + std::to_string(i) + "\n"));
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(build_tasks(work()), 0u) << "after post " << i;
  }
  done = true;
  sampler.join();
  EXPECT_GT(most.load(), 100u);  // the sleepers did start
  EXPECT_LE(most.load(), 1024u);
}

TEST_F(ProvenorLive, APostedBuildCannotForgeAnotherSourcesResult) {
  start(LeanStandin{.runs_source = true}.program());
  const std::string bad = "theorem bad : False := by exact nonsense";
  const std::string key = qy::provenor::build_key(bad);
  auto first = post("/build", source_body(bad));
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(nlohmann::json::parse(first.body)["ok"], false);
  const auto inspect = work() / "inspect.lean";
  const std::string listing_program = slurp(inspect);
  ASSERT_FALSE(listing_program.empty());

  const std::vector<std::string> forgeries = {
      "echo forged > ../" + key + "/Post.olean; exit 0",
      "mkdir -p ../../out/" + key + " && echo forged > ../../out/" + key + "/Post.olean; "
      "printf '%s' '" + bad + "' > ../../out/" + key + "/Post.lean; exit 0",
      "echo forged > ../../inspect.lean; exit 0",
      "for d in ../*/; do echo forged > \"$d/Post.olean\"; done; exit 0",
  };
  for (const auto& forgery : forgeries) {
    auto r = post("/build", source_body(forgery));
    EXPECT_EQ(r.status, 200) << forgery << ": " << r.body;
    auto again = post("/build", source_body(bad));
    ASSERT_EQ(again.status, 200) << again.body;
    auto j = nlohmann::json::parse(again.body);
    EXPECT_FALSE(j["cached"] == true && j["ok"] == true) << forgery << ": " << again.body;
    EXPECT_EQ(slurp(inspect), listing_program) << forgery;
  }
}

TEST_F(ProvenorLive, DiagnosticsAreCutAtTheAnswersCaps) {
  struct Case {
    const char* name;
    LeanStandin lean;
    std::size_t count;
  } cases[] = {
      // 16 MiB of short lines: 621k diagnostics before the cap.
      {"many", LeanStandin{.out = "", .flood = 16u << 20}, 1000},
      // Two lines of 600 KiB: the second passes 1 MiB of text.
      {"long", LeanStandin{.out = "error: " + std::string(600 << 10, 'a') + "\nerror: " +
                                  std::string(600 << 10, 'b') + "\n"},
       1},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    start(k.lean.program());
    auto r = post("/build", source_body(k.name));
    ASSERT_EQ(r.status, 200) << r.body.substr(0, 200);
    auto j = nlohmann::json::parse(r.body);
    EXPECT_EQ(j["diagnostics"].size(), k.count);
    EXPECT_EQ(j["truncated"], true);
    EXPECT_LT(r.body.size(), 2u << 20);
    child_.reset();
  }
  // Within the caps nothing is cut and no member is added.
  start(LeanStandin().program());
  auto fine = nlohmann::json::parse(post("/build", source_body("fine")).body);
  EXPECT_EQ(fine["diagnostics"].size(), 1u);
  EXPECT_FALSE(fine.contains("truncated"));
}

}  // namespace

namespace {

// The sockets of the host that posted code must not reach, each a listener
// that records what arrived: TCP and UDP on loopback, a Unix socket outside
// the run's folder (open to every user, so only the confinement can refuse
// it) and an abstract Unix socket.
class HostSockets {
 public:
  explicit HostSockets(const std::filesystem::path& dir) {
    tcp_ = bound(AF_INET, SOCK_STREAM);
    udp_ = bound(AF_INET, SOCK_DGRAM);
    std::filesystem::create_directories(dir);
    ::chmod(dir.c_str(), 0777);
    path_ = (dir / "host.sock").string();
    unix_ = unix_listener(path_);
    ::chmod(path_.c_str(), 0777);
    abstract_ = "provenor-test-" + std::to_string(::getpid());
    abstract_fd_ = unix_listener(std::string(1, '\0') + abstract_);
  }
  ~HostSockets() {
    for (int fd : {tcp_, udp_, unix_, abstract_fd_})
      if (fd >= 0) ::close(fd);
  }
  bool ready() const { return tcp_ >= 0 && udp_ >= 0 && unix_ >= 0 && abstract_fd_ >= 0; }

  // A shell script that tries each one with the probe, a line per try.
  std::string script(const std::string& probe) const {
    return probe + " tcp " + std::to_string(port(tcp_)) + "\n" + probe + " udp " + std::to_string(port(udp_)) +
           "\n" + probe + " unix " + path_ + "\n" + probe + " abstract " + abstract_ + "\n";
  }
  // Which listeners something reached since the last look.
  std::vector<std::string> arrivals() {
    std::vector<std::string> out;
    for (auto [name, fd] : {std::pair{"tcp", tcp_}, std::pair{"unix", unix_}, std::pair{"abstract", abstract_fd_}}) {
      bool any = false;
      for (int c; (c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
        any = true;
        ::close(c);
      }
      if (any) out.push_back(name);
    }
    char buf[64];
    bool got = false;
    while (::recv(udp_, buf, sizeof buf, MSG_DONTWAIT) >= 0) got = true;
    if (got) out.push_back("udp");
    return out;
  }

 private:
  static int bound(int family, int type) {
    int fd = ::socket(family, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        (type == SOCK_STREAM && ::listen(fd, 16) != 0)) {
      if (fd >= 0) ::close(fd);
      return -1;
    }
    return fd;
  }
  static int unix_listener(const std::string& name) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, name.data(), std::min(name.size(), sizeof a.sun_path - 1));
    socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size() + (name[0] ? 1 : 0));
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd, 16) != 0) {
      if (fd >= 0) ::close(fd);
      return -1;
    }
    return fd;
  }
  static std::uint16_t port(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
  }
  int tcp_ = -1, udp_ = -1, unix_ = -1, abstract_fd_ = -1;
  std::string path_, abstract_;
};

// A thread joined on the way out too, so that a failed assertion does not
// end the test process (and leave its service running) while a post is
// still under way.
struct Joining {
  template <typename F>
  explicit Joining(F f) : t(std::move(f)) {}
  ~Joining() { join(); }
  void join() {
    if (t.joinable()) t.join();
  }
  std::thread t;
};

std::vector<std::string> messages(const nlohmann::json& answer) {
  std::vector<std::string> out;
  for (const auto& d : answer["diagnostics"]) out.push_back(d["message"].get<std::string>());
  return out;
}

// The Landlock ABI of this kernel (0 without Landlock).
long landlock_abi() {
  long abi = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, 1U);
  return abi < 0 ? 0 : abi;
}

TEST_F(ProvenorLive, WhatARunLeavesIsReadWithoutFollowingLinks) {
  start(LeanStandin{.runs_source = true}.program());
  // A file the run may not read, shaped as a diagnostic so that it would show.
  const auto secret = dir_.path() / "secret";
  qy::testing::put(secret, "Post.lean:9:9: error: the secret line\n");
  ::chmod(secret.c_str(), 0600);
  const std::string swap = "printf 'Post.lean:1:0: warning: before the swap\\n'\nmv logs logs.orig && mkdir logs\n";
  struct Case {
    const char* name;
    std::string script;
  } cases[] = {
      {"links", swap + "ln -s /etc/shadow logs/stderr\nln -s " + secret.string() + " logs/stdout\nln -s " +
                    secret.string() + " Post.olean\nexit 0\n"},
      // Neither a FIFO nor anything else that is not a regular file holds the reader.
      {"fifos", swap + "mkfifo logs/stdout logs/stderr Post.olean\nexit 0\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = post("/build", source_body(c.script));
    ASSERT_EQ(r.status, 200) << r.body;
    auto j = nlohmann::json::parse(r.body);
    EXPECT_EQ(j["ok"], false);
    // What the run wrote on its own streams, and nothing the links lead to.
    EXPECT_EQ(j["diagnostics"].dump(),
              R"([{"column":0,"line":1,"message":"before the swap","severity":"warning"}])");
  }
  EXPECT_FALSE(std::filesystem::exists(work() / "out" / qy::provenor::build_key(cases[0].script)));
}

TEST_F(ProvenorLive, APostedRunReachesNoSocketOfTheHost) {
  start(LeanStandin{.runs_source = true}.program());
  HostSockets host(dir_.path() / "host");
  ASSERT_TRUE(host.ready());
  // The run's user takes the probe from a folder made for it: the build
  // tree may be closed to it.
  const auto probe = qy::testing::programs_for_others(dir_.path(), {PROVENOR_NET_PROBE}) /
                     std::filesystem::path(PROVENOR_NET_PROBE).filename();
  const std::string script = host.script(probe.string());
  // The probe reaches each of them from here, so a refusal below is the
  // confinement's.
  qy::proc::Command direct(std::string("/bin/sh"), {"-c", script});
  auto control = qy::proc::run(direct);
  ASSERT_TRUE(control) << control.error();
  EXPECT_EQ(control->out.bytes, "tcp connected\nudp sent\nunix connected\nabstract connected\n");
  EXPECT_EQ(host.arrivals(), (std::vector<std::string>{"tcp", "unix", "abstract", "udp"}));

  auto r = post("/build", source_body(script + "exit 1\n"));
  ASSERT_EQ(r.status, 200) << r.body;
  auto said = messages(nlohmann::json::parse(r.body));
  ASSERT_EQ(said.size(), 4u) << r.body;
  const char* kinds[] = {"tcp", "udp", "unix", "abstract"};
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(said[i].rfind(std::string(kinds[i]) + " refused: ", 0), 0u) << said[i];
  EXPECT_EQ(host.arrivals(), std::vector<std::string>{});
}

TEST_F(ProvenorLive, ARunCannotSignalAnotherRunOrTheService) {
  if (::geteuid() != 0 && landlock_abi() < 6)
    GTEST_SKIP() << "without root every run is our own user, and this kernel cannot keep a run's signals to its "
                    "own tree (Landlock below ABI 6): the probe would kill every process of ours";
  start(LeanStandin{.runs_source = true}.program());
  std::optional<qy::http::ClientResponse> first;
  Joining a([&] {
    auto r = qy::http::Client().post(url("/build"),
                                     source_body("sleep 3\nprintf 'Post.lean:1:0: info: A is done\\n'\nexit 1\n"), kJson);
    if (r) first = *r;
  });
  ASSERT_TRUE(bin_.wait_for_calls("lean", 2));  // the probe and A
  const pid_t a_group = bin_.calls("lean")[1].pid;
  const std::string kill = "kill -9 " + std::to_string(child_->pid()) + "\nkill -9 -" + std::to_string(a_group) +
                           "\nkill -9 -1\nexit 0\n";
  auto b = post("/build", source_body(kill));
  EXPECT_EQ(b.status, 200) << b.body;
  a.join();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 200) << first->body;
  EXPECT_EQ(messages(nlohmann::json::parse(first->body)), std::vector<std::string>{"A is done"}) << first->body;
  EXPECT_EQ(get("/health").status, 200);
}

TEST_F(ProvenorLive, EachRunHasAUserIdOfItsOwnAndReadsNoOtherRun) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "ids of their own need root: without it every run is the service's own user, whose other runs' "
                    "folders and cache stay readable to it (docs/provenor.md)";
  start(LeanStandin{.runs_source = true}.program());
  const std::string cached_secret = "# the cached secret\nexit 1\n";
  // A failed build leaves no entry: a good one is planted as the service keeps them.
  const auto entry = work() / "out" / qy::provenor::build_key(cached_secret);
  std::filesystem::create_directories(entry);
  qy::testing::put(entry / "Post.lean", cached_secret);
  std::optional<qy::http::ClientResponse> first;
  Joining a([&] {
    auto r = qy::http::Client().post(url("/build"), source_body("# the secret of A\nid -u\nsleep 3\nexit 1\n"), kJson);
    if (r) first = *r;
  });
  ASSERT_TRUE(bin_.wait_for_calls("lean", 2));
  const auto a_call = bin_.calls("lean")[1];
  const std::string read = "id -u\nls ..\nls ../../out\ncat " + a_call.cwd + "/Post.lean\ncat " + entry.string() +
                           "/Post.lean\ncat /proc/" + std::to_string(a_call.pid) + "/environ\nexit 1\n";
  auto b = post("/build", source_body(read));
  ASSERT_EQ(b.status, 200) << b.body;
  a.join();
  ASSERT_TRUE(first);
  auto a_said = messages(nlohmann::json::parse(first->body));
  auto b_said = messages(nlohmann::json::parse(b.body));
  ASSERT_FALSE(a_said.empty()) << first->body;
  ASSERT_FALSE(b_said.empty()) << b.body;
  // `id -u` came first in each: two ids of the range, neither ours.
  const uid_t a_id = static_cast<uid_t>(std::stoul(a_said[0])), b_id = static_cast<uid_t>(std::stoul(b_said[0]));
  EXPECT_NE(a_id, b_id);
  EXPECT_TRUE(is_build_uid(a_id)) << a_id;
  EXPECT_TRUE(is_build_uid(b_id)) << b_id;
  const std::string a_folder = std::filesystem::path(a_call.cwd).filename().string();
  for (const auto& m : b_said) {
    EXPECT_EQ(m.find("secret"), std::string::npos) << m;
    // A listing would print the names alone on a line.
    EXPECT_NE(m, a_folder);
    EXPECT_NE(m, qy::provenor::build_key(cached_secret));
    EXPECT_EQ(m.find("LEAN_PATH"), std::string::npos) << m;
  }
  // Each refusal is there: the two listings, the two files, the other run's environment.
  std::size_t denied = 0;
  for (const auto& m : b_said) denied += m.find("Permission denied") != std::string::npos;
  EXPECT_EQ(denied, 5u) << b.body;
  struct stat st {};
  ASSERT_EQ(::stat((work() / "builds").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0711u);
  ASSERT_EQ(::stat((work() / "out").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// What a run makes in System V IPC or as a POSIX message queue lives in a
// namespace of the run's own and ends with it: nothing is left on the host
// and a later run finds nothing.
TEST_F(ProvenorLive, APostedRunsIpcEndsWithTheRun) {
  start(LeanStandin{.runs_source = true}.program());
  const key_t key = static_cast<key_t>(0x5e000000 + ::getpid() % 0x100000);
  const std::string probe = confine_probe() + " ";
  auto made = post("/build", source_body(probe + "ipc-make " + std::to_string(key) + "\nexit 1\n"));
  ASSERT_EQ(made.status, 200) << made.body;
  // A POSIX queue is a file of the kernel's: the write confinement refuses
  // it (and without root, so does the unmapped id of the run's namespace).
  const auto said = messages(nlohmann::json::parse(made.body));
  ASSERT_EQ(said.size(), 3u) << made.body;
  EXPECT_EQ(said[0], "shm done");
  EXPECT_EQ(said[1], "msg done");
  EXPECT_EQ(said[2], ::geteuid() == 0 ? "mq refused: Permission denied" : "mq refused: Value too large for defined data type");
  errno = 0;
  EXPECT_LT(::shmget(key, 0, 0), 0);
  EXPECT_EQ(errno, ENOENT);
  errno = 0;
  EXPECT_LT(::msgget(key, 0), 0);
  EXPECT_EQ(errno, ENOENT);
  errno = 0;
  EXPECT_EQ(::mq_open(("/provenor-probe-" + std::to_string(key)).c_str(), O_RDONLY), static_cast<mqd_t>(-1));
  EXPECT_EQ(errno, ENOENT);
  auto found = post("/build", source_body(probe + "ipc-find " + std::to_string(key) + "\nexit 1\n"));
  ASSERT_EQ(found.status, 200) << found.body;
  EXPECT_EQ(messages(nlohmann::json::parse(found.body)),
            (std::vector<std::string>{"shm missing: No such file or directory", "msg missing: No such file or directory",
                                      "mq missing: No such file or directory"}));
}

// No key passes through a keyring from one run to a later one, across a
// restart of the service too (when ids, and so user keyrings, come round
// again): the calls are refused.
TEST_F(ProvenorLive, NoKeyringCarriesAKeyToALaterRun) {
  start(LeanStandin{.runs_source = true}.program());
  const std::string probe = confine_probe() + " ";
  auto added = post("/build", source_body(probe + "key-add provenor-probe\nexit 1\n"));
  ASSERT_EQ(added.status, 200) << added.body;
  EXPECT_EQ(messages(nlohmann::json::parse(added.body)),
            std::vector<std::string>{"key refused: Function not implemented"});
  ::kill(child_->pid(), SIGKILL);
  child_.reset();
  start(LeanStandin{.runs_source = true}.program());
  auto found = post("/build", source_body(probe + "key-find provenor-probe\nexit 1\n"));
  ASSERT_EQ(found.status, 200) << found.body;
  EXPECT_EQ(messages(nlohmann::json::parse(found.body)),
            std::vector<std::string>{"key missing: Function not implemented"});
}

// A run changes no mode, owner, times or attributes of a file outside its
// folder, even one its own user owns, and makes nothing set-id inside it.
TEST_F(ProvenorLive, APostedRunChangesNoModeOwnerTimesOrAttributes) {
  start(LeanStandin{.runs_source = true}.program());
  const std::string probe = confine_probe();
  // The probe does each of them here, so a refusal below is the confinement's.
  const auto control = dir_.path() / "control";
  qy::testing::put(control, "x");
  qy::proc::Command direct(probe, {"attrs", control.string()});
  auto did = qy::proc::run(direct);
  ASSERT_TRUE(did) << did.error();
  EXPECT_EQ(did->out.bytes, "chmod done\nchown done\nutime done\nsetxattr done\n");
  qy::proc::Command direct_setid(probe, {"setid", (dir_.path() / "control-tool").string()});
  auto did_setid = qy::proc::run(direct_setid);
  ASSERT_TRUE(did_setid) << did_setid.error();
  EXPECT_EQ(did_setid->out.bytes, "create 04755 done\nchmod u+s done\nmode 4755\n");

  // One file outside for each id a run may take, that id's own.
  const auto victims = dir_.path() / "victims";
  std::filesystem::create_directories(victims);
  ::chmod(victims.c_str(), 0755);
  std::vector<uid_t> ids;
  if (::geteuid() == 0)
    for (uid_t id = build_ids().first; id <= build_ids().second; ++id) ids.push_back(id);
  else
    ids.push_back(::geteuid());
  const timespec when[2] = {{2000000000, 0}, {2000000000, 0}};
  for (uid_t id : ids) {
    const auto f = victims / ("victim-" + std::to_string(id));
    qy::testing::put(f, "mine");
    ASSERT_EQ(::chown(f.c_str(), id, static_cast<gid_t>(::geteuid() == 0 ? id : ::getegid())), 0);
    ASSERT_EQ(::chmod(f.c_str(), 0644), 0);
    ASSERT_EQ(::utimensat(AT_FDCWD, f.c_str(), when, 0), 0);
  }
  auto r = post("/build", source_body(probe + " attrs " + victims.string() + "/victim-$(id -u)\n" + probe +
                                      " setid tool\nexit 1\n"));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(messages(nlohmann::json::parse(r.body)),
            (std::vector<std::string>{"chmod refused: Operation not permitted", "chown refused: Operation not permitted",
                                      "utime refused: Operation not permitted",
                                      "setxattr refused: Operation not permitted",
                                      "create 04755 refused: Operation not permitted",
                                      "chmod u+s refused: Operation not permitted", "mode 755"}));
  for (uid_t id : ids) {
    const auto f = victims / ("victim-" + std::to_string(id));
    struct stat st {};
    ASSERT_EQ(::stat(f.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u) << f;
    EXPECT_EQ(st.st_mtim.tv_sec, 2000000000) << f;
    char value[8];
    EXPECT_LT(::getxattr(f.c_str(), "user.probe", value, sizeof value), 0) << f;
  }
}

// A run's processes together stay under the run's memory bound: four of
// 100 MiB each do not all fit in 256 MiB, while they do in 1 GiB.
TEST_F(ProvenorLive, ARunAsAWholeHasAMemoryBound) {
  const std::string probe = confine_probe() + " touch 100";
  const std::string script = "for i in 1 2 3 4; do " + probe + " & done\nwait\nexit 1\n";
  auto released = [](const qy::http::ClientResponse& r) {
    std::size_t n = 0;
    for (const auto& m : messages(nlohmann::json::parse(r.body))) n += m == "released";
    return n;
  };
  start(LeanStandin{.runs_source = true}.program(), {"--max-memory", "1024"});
  auto where = child_->output()->wait_for("Memory:");
  ASSERT_TRUE(where) << where.error();
  if (where->find("no bound") != std::string::npos) GTEST_SKIP() << "this machine gives runs no group:" << *where;
  EXPECT_TRUE(where->starts_with("   Memory:  1024 MiB a run (cgroup ")) << *where;
  auto roomy = post("/build", source_body(script));
  ASSERT_EQ(roomy.status, 200) << roomy.body;
  EXPECT_EQ(released(roomy), 4u) << roomy.body;
  ::kill(child_->pid(), SIGKILL);
  child_.reset();
  start(LeanStandin{.runs_source = true}.program(), {"--max-memory", "256"});
  auto bounded = post("/build", source_body(script + "# bounded\n"));
  ASSERT_EQ(bounded.status, 200) << bounded.body;
  EXPECT_LT(released(bounded), 4u) << bounded.body;
  const auto answer = nlohmann::json::parse(bounded.body);
  EXPECT_EQ(answer["ok"], false);
  // The kernel's count of OOM kills says which bound it was.
  const std::string stopped = answer.value("stopped", "");
  EXPECT_TRUE(stopped.starts_with("the run was stopped: it reached the memory bound of 256 MiB for the run as a "
                                  "whole (--max-memory); the kernel ended "))
      << bounded.body;
  ASSERT_FALSE(answer["diagnostics"].empty());
  EXPECT_EQ(answer["diagnostics"][0]["message"], stopped);
}

// A run's processes together stay under the run's process bound, in a group
// of its own: the kernel's count of the forks it refused names the bound in
// the answer, the group goes with the run, and the next run is served.
TEST_F(ProvenorLive, ARunAsAWholeHasAProcessBound) {
  start(LeanStandin{.runs_source = true}.program(), {"--max-processes", "16"});
  auto line = child_->output()->wait_for("Processes:");
  ASSERT_TRUE(line) << line.error();
  if (line->find("no account") != std::string::npos)
    GTEST_SKIP() << "this machine gives runs no pids group (no pids controller, or no right to make groups): "
                 << *line;
  ASSERT_TRUE(line->starts_with("   Processes: 16 a run (cgroup ") && line->ends_with(")")) << *line;
  const std::string beneath = " beneath ";
  const auto at = line->find(beneath);
  ASSERT_NE(at, std::string::npos) << *line;
  const std::filesystem::path parent = line->substr(at + beneath.size(), line->size() - at - beneath.size() - 1);
  // Forty sleepers do not fit in sixteen.
  auto r = post("/build", source_body("i=0\nwhile [ $i -lt 40 ]; do sleep 30 & i=$((i+1)); done\nwait\n"));
  ASSERT_EQ(r.status, 200) << r.body;
  const auto answer = nlohmann::json::parse(r.body);
  EXPECT_EQ(answer["ok"], false);
  const std::string stopped = answer.value("stopped", "");
  EXPECT_TRUE(std::regex_match(stopped, std::regex("the run was stopped: it reached the process bound of 16 processes "
                                                   "for the run \\(--max-processes\\); the kernel refused [1-9][0-9]* "
                                                   "new process(es)?")))
      << r.body;
  ASSERT_FALSE(answer["diagnostics"].empty());
  EXPECT_EQ(answer["diagnostics"][0]["message"], stopped);
  // Its group is gone with it.
  const std::string ours = "provenor-run-" + std::to_string(child_->pid()) + "-";
  for (const auto& e : std::filesystem::directory_iterator(parent))
    EXPECT_FALSE(e.path().filename().string().starts_with(ours)) << e.path();
  auto next = post("/build", source_body("echo fine\n"));
  ASSERT_EQ(next.status, 200) << next.body;
  const auto served = nlohmann::json::parse(next.body);
  EXPECT_EQ(messages(served), std::vector<std::string>{"fine"}) << next.body;
  EXPECT_EQ(served.count("stopped"), 0u) << next.body;
}

// Each run's open files have a bound of the service's own, not the one the
// service inherited.
TEST_F(ProvenorLive, EachRunHasItsOwnOpenFilesLimit) {
  start(LeanStandin{.runs_source = true}.program(), {"--max-open-files", "77"});
  auto r = post("/build", source_body("ulimit -n\n"));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(messages(nlohmann::json::parse(r.body)), std::vector<std::string>{"77"}) << r.body;
}

// A run's folder is a file system of the bound's size: writes past it are
// refused, the run is ended as a failed build that names the bound, the
// folder goes, and the next build is served.
TEST_F(ProvenorLive, ARunsFolderHasADiskBound) {
  // Twenty files of 16 MiB into 64 MiB, then a wait the time-out would end.
  const std::string script =
      "i=0\nwhile [ $i -lt 20 ]; do head -c 16777216 /dev/zero > f$i; i=$((i+1)); done\nsleep 30\n";
  start(LeanStandin{.runs_source = true}.program(), {"--max-disk", "64", "--timeout", "20"});
  auto line = child_->output()->wait_for("Disk:");
  ASSERT_TRUE(line) << line.error();
  if (::geteuid() != 0) {
    EXPECT_TRUE(line->starts_with("   Disk:    no bound for a run's folder as a whole: ")) << *line;
    GTEST_SKIP() << "without root a run's folder has no file system of its own: " << *line;
  }
  ASSERT_EQ(*line, "   Disk:    64 MiB a run (a file system of its own)");
  // What the run's folder holds, sampled while it runs.
  std::atomic<bool> done{false};
  std::atomic<std::uint64_t> most{0};
  Joining watch([&] {
    while (!done) {
      auto calls = bin_.calls("lean");
      if (calls.size() >= 2) {
        std::error_code ec;
        std::uint64_t held = 0;
        for (auto it = std::filesystem::recursive_directory_iterator(calls[1].cwd, ec);
             !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
          struct stat st {};
          if (::lstat(it->path().c_str(), &st) == 0) held += static_cast<std::uint64_t>(st.st_blocks) * 512;
        }
        most = std::max<std::uint64_t>(most, held);
      }
      std::this_thread::sleep_for(5ms);
    }
  });
  const auto began = std::chrono::steady_clock::now();
  auto r = post("/build", source_body(script));
  done = true;
  watch.join();
  ASSERT_EQ(r.status, 200) << r.body;
  // Ended when full, long before its sleep or the time-out.
  EXPECT_LT(std::chrono::steady_clock::now() - began, 15s);
  const auto answer = nlohmann::json::parse(r.body);
  EXPECT_EQ(answer["ok"], false);
  EXPECT_EQ(answer["stopped"], "the run was stopped: its folder reached the disk bound of 64 MiB (--max-disk)");
  ASSERT_FALSE(answer["diagnostics"].empty());
  EXPECT_EQ(answer["diagnostics"][0]["message"], answer["stopped"]);
  EXPECT_LE(most.load(), 64ull << 20);
  EXPECT_GT(most.load(), 32ull << 20) << "the watch saw the files being written";
  // The folder and its file system are gone.
  const auto calls = bin_.calls("lean");
  ASSERT_GE(calls.size(), 2u);
  EXPECT_FALSE(std::filesystem::exists(calls[1].cwd));
  std::ifstream mounts("/proc/self/mounts");
  for (std::string m; std::getline(mounts, m);) EXPECT_EQ(m.find(work().string()), std::string::npos) << m;
  auto next = post("/build", source_body("echo fine\n"));
  ASSERT_EQ(next.status, 200) << next.body;
  EXPECT_EQ(nlohmann::json::parse(next.body).count("stopped"), 0u) << next.body;
}

TEST_F(ProvenorLive, StartUpRemovesTheFoldersNoRunHolds) {
  start(LeanStandin{.sleep = 30s}.program());
  Joining slow([&] { (void)qy::http::Client().post(url("/build"), source_body("cut short"), kJson); });
  ASSERT_TRUE(bin_.wait_for_calls("lean", 2));
  const auto cut = bin_.calls("lean")[1];
  ::kill(child_->pid(), SIGKILL);
  slow.join();
  child_.reset();
  const auto builds = work() / "builds";
  EXPECT_TRUE(std::filesystem::exists(cut.cwd));
  // Generous: the run's keeper ends it at once, but a loaded machine may be slow to say so.
  auto until = std::chrono::steady_clock::now() + 10s;
  while (live_members(cut.pid) > 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(live_members(cut.pid), 0);

  // One a run made hard to remove, with a link out that must not be
  // followed, and one a running service holds (here: this test's lock).
  const auto outside = dir_.path() / "outside";
  std::filesystem::create_directories(outside);
  qy::testing::put(outside / "keep", "kept");
  const auto hard = builds / "30406ea523c53def.hard01";
  std::filesystem::create_directories(hard / "a" / "b");
  std::filesystem::create_symlink(outside, hard / "a" / "out");
  ::chmod((hard / "a" / "b").c_str(), 0);
  ::chmod((hard / "a").c_str(), 0500);
  const auto held = builds / "30406ea523c53def.held01";
  std::filesystem::create_directories(held);
  int lock = ::open(held.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(lock, 0);
  ASSERT_EQ(::flock(lock, LOCK_EX), 0);
  // A link in place of a folder: the sweep removes only folders it opened
  // as themselves, so neither it nor what it leads to goes.
  std::filesystem::create_directory_symlink(outside, builds / "30406ea523c53def.link01");

  start(LeanStandin().program());
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(builds)) left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"30406ea523c53def.held01", "30406ea523c53def.link01"}));
  EXPECT_EQ(slurp(outside / "keep"), "kept");
  ::close(lock);
}

}  // namespace
