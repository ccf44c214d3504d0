// The Host check on every HTTP program, each started as built with
// throw-away state and its allowed-hosts variable listing one name: a Host
// that is neither loopback nor listed is refused before anything is routed
// (a GET, and the rebinding POST whose Origin names the same host), while
// loopback and the listed name are served.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lib/http/client.hpp"
#include "tests/support/fake_program.hpp"
#include "tests/support/support.hpp"

namespace {

using qy::testing::FakeBin;
using qy::testing::FakeReply;
using qy::testing::Path;

// How one program is started for the test.
struct Launch {
  // Passed to the program as its command line; the quillory row leaves it empty and sets its port
  // through the environment instead.
  std::vector<std::string> args = {};
  // The test copies this list and appends the allowed-hosts setting, so a row does not set that
  // variable itself.
  std::vector<std::string> env = {};
  std::optional<Path> working_dir = {};
  std::shared_ptr<qy::testing::TestHome> home = {};  // the paste server's tree, kept while it runs
};

// One row of the table. The test body holds nothing specific to a program, so covering another one
// means adding a row with its two routes and its launch function.
struct Program {
  const char* name;
  const char* path;
  const char* setting;  // its allowed-hosts variable
  const char* get;      // a read route answering 200 on loopback
  const char* post;     // a mutating route, the rebinding post's target
  // Runs inside the test, once the directory, the fake programs and the port exist. It must make
  // the program listen on the given port, because the requests go there.
  std::function<Launch(const Path& dir, FakeBin& bin, std::uint16_t port)> launch;
};

std::string port_text(std::uint16_t port) { return std::to_string(port); }

// A static local inside a function, because the suite is instantiated during static
// initialisation, where a namespace-scope table in another order might not be built yet.
const std::vector<Program>& programs() {
  static const std::vector<Program> table = {
      {"quillory", KIT_QUILLORY, "QUILLORY_ALLOWED_HOSTS", "/health", "/paste",
       [](const Path&, FakeBin&, std::uint16_t port) {
         // Shared ownership lets the tree survive the return from this function: the copy in the
         // Launch holds it until the test ends.
         auto home = std::make_shared<qy::testing::TestHome>();
         Launch l{{}, home->env(), home->root(), home};
         // The first element is a std::string, so the literals are wrapped to match; a braced list
         // of mixed types would not compile in this loop.
         for (std::string e : {"BIND_ADDR=127.0.0.1:" + port_text(port), std::string("TILES_DIR="),
                               std::string("PASTE_BLOCK_POOL=off"), std::string("QUILLORY_LOG=warn"),
                               std::string("BASE_URL=")})
           l.env.push_back(std::move(e));
         return l;
       }},
      {"aimwright", KIT_AIMWRIGHT, "PLANNER_TILE_ALLOWED_HOSTS", "/api/health", "/api/state",
       [](const Path& dir, FakeBin& bin, std::uint16_t port) {
         return Launch{{"--port", port_text(port), "--planner", bin.add("planner", FakeReply().prints("Done:\n")),
                        "--planner-dir", dir.string()}};
       }},
      {"brightwick", KIT_BRIGHTWICK, "BRIGHTWICK_ALLOWED_HOSTS", "/flurn/zantor/health", "/flurn/zantor/api/start",
       [](const Path& dir, FakeBin&, std::uint16_t port) {
         return Launch{{"--port", port_text(port), "--context-index", (dir / "index.json").string(), "--last-build",
                        (dir / "last-build").string(), "--daemon-log", (dir / "daemon.log").string()}};
       }},
      {"catenox", KIT_CATENOX, "ZEZEZEDAV_ALLOWED_HOSTS", "/health", "/split",
       [](const Path& dir, FakeBin&, std::uint16_t port) {
         return Launch{{"serve", "--port", port_text(port), "--telemetry", (dir / "t.jsonl").string()}};
       }},
      {"drovemark", KIT_DROVEMARK, "DROVEMARK_ALLOWED_HOSTS", "/api/tasks", "/api/claim",
       [](const Path& dir, FakeBin& bin, std::uint16_t port) {
         // Only the tasks directory is created beforehand; the runs and logs paths are merely
         // named. The three helper programs are fakes from bin.
         std::filesystem::create_directories(dir / "tasks");
         return Launch{{"--port", port_text(port), "--tasks-dir", (dir / "tasks").string(), "--runs-dir",
                        (dir / "runs").string(), "--tmux-logs", (dir / "logs").string(), "--task-runner",
                        bin.add("task-runner"), "--task-enricher", bin.add("task-enricher"), "--shmem-client",
                        bin.add("shmem")},
                       {"HOME=" + dir.string()}};
       }},
      {"harrowell", KIT_HARROWELL, "ONBOARD_ALLOWED_HOSTS", "/health", "/run?action=audit",
       [](const Path& dir, FakeBin& bin, std::uint16_t port) {
         // The tools directory and an empty master list are in place before the program starts.
         std::filesystem::create_directories(dir / "tools");
         qy::testing::put(dir / "master-list.tsv", "");
         // Blank token variables keep the caller's own credentials out of the child, and PATH
         // names only the fake-program directory, so tools installed on the machine are not found
         // through it.
         return Launch{{"serve", "--bind", "127.0.0.1", "--port", port_text(port), "--home", dir.string(),
                        "--master-list", (dir / "master-list.tsv").string(), "--tools", (dir / "tools").string(),
                        "--cache-dir", (dir / "cache").string(), "--time-root-prefix", (dir / "time-").string(),
                        "--path", bin.dir().string()},
                       {"GITHUB_TOKEN=", "GH_TOKEN=", "PATH=" + bin.dir().string()}};
       }},
      {"lumbrel", KIT_LUMBREL, "LUMBREL_ALLOWED_HOSTS", "/health", "/api/pipelines/build/run",
       [](const Path& dir, FakeBin& bin, std::uint16_t port) {
         // The pipeline name "build" appears here, in the POST route and in LUMBREL_ALLOW; change
         // all three together.
         qy::testing::put(dir / "pipelight.toml", "[[pipelines]]\nname = \"build\"\n");
         return Launch{{"--root", dir.string(), "--pipelight", bin.add("pipelight"), "--port", port_text(port),
                        "--pastebin", " "},
                       {"LUMBREL_ALLOW=build"}};
       }},
      {"marrowcap", KIT_MARROWCAP, "MARROWCAP_ALLOWED_HOSTS", "/api/health", "/api/proof",
       [](const Path& dir, FakeBin&, std::uint16_t port) {
         // The registry, token and browser paths point into the fresh directory, and none of them
         // is created here.
         return Launch{{"--port", port_text(port), "--bind", "127.0.0.1"},
                       {"HOME=" + dir.string(), "LIRROW_REGISTRY=" + (dir / "registry.json").string(),
                        "MOCK_CONTROL_TOKEN_FILE=" + (dir / "none").string(),
                        "VESPRIL_BROWSER=" + (dir / "no-browser").string()}};
       }},
      {"provenor", KIT_PROVENOR, "PROVENOR_ALLOWED_HOSTS", "/health", "/build",
       [](const Path& dir, FakeBin& bin, std::uint16_t port) {
         return Launch{{"--port", port_text(port), "--work", (dir / "work").string(), "--lean",
                        bin.add("lean", FakeReply().prints("Lean (version 4.0.0)\n"))}};
       }},
      {"scrutel", KIT_SCRUTEL, "FINDINGS_ALLOWED_HOSTS", "/health", "/fix",
       [](const Path& dir, FakeBin&, std::uint16_t port) {
         // The finding's id "f1" is the same id that the test's POST body carries.
         qy::testing::put(dir / "findings.json", R"({"findings": [{"id": "f1", "title": "t"}]})");
         return Launch{{"--findings", (dir / "findings.json").string(), "--state", (dir / "state").string(), "--repo",
                        dir.string(), "--port", port_text(port)},
                       {"HOME=" + dir.string()}};
       }},
      {"tessoran", KIT_TESSORAN, "TESSORAN_ALLOWED_HOSTS", "/health", "/api/zezezedav/verify",
       [](const Path& dir, FakeBin&, std::uint16_t port) {
         return Launch{{"serve", "--port", port_text(port), "--report", (dir / "report.json").string()}};
       }},
      {"example", KIT_EXAMPLE, "EXAMPLE_ALLOWED_HOSTS", "/health", "/run",
       [](const Path&, FakeBin&, std::uint16_t port) { return Launch{{"--port", port_text(port)}}; }},
  };
  return table;
}

// Test names and failure messages show the program's name.
void PrintTo(const Program& p, std::ostream* os) { *os << p.name; }

// Holds no state of its own: each parameter gets a new directory, port and process inside the test
// body.
class HostCheck : public ::testing::TestWithParam<Program> {};

qy::http::ClientResponse ask(const std::string& method, std::uint16_t port, const std::string& path,
                              qy::http::HeaderPairs headers, std::string body = {}) {
  qy::http::ClientRequest req;
  req.method = method;
  req.url = "http://127.0.0.1:" + std::to_string(port) + path;
  req.headers = std::move(headers);
  req.body = std::move(body);
  auto r = qy::http::Client().send(req);
  EXPECT_TRUE(r) << method << " " << path << ": " << (r ? "" : r.error().message);
  return r ? *r : qy::http::ClientResponse{};
}

// Starts one program, sends the two requests that must be refused, then the three that must be
// served, and last confirms that the process is still alive. The refusals come first, so the later
// 200 answers also show that refusing a request did not stop the service.
TEST_P(HostCheck, RefusesForeignHostsAndServesLoopbackAndListedOnes) {
  const Program& p = GetParam();
  qy::testing::TempDir dir("kit-host-check");
  FakeBin bin;
  // Chosen before the launch because the command line, the Host values and the Origin all contain
  // it.
  const std::uint16_t port = qy::testing::free_port();
  // Declared before the child, as are dir and bin, so destruction in reverse order ends the child
  // object before the files it uses go away.
  Launch launch = p.launch(dir.path(), bin, port);
  qy::testing::SpawnOptions opts;
  opts.env = launch.env;
  // The entry carries no port, yet the loop below expects "dash.example" with a port to be served,
  // so matching has to ignore the port.
  opts.env.push_back(std::string(p.setting) + "=dash.example");
  opts.working_dir = launch.working_dir;
  opts.output_file = dir.path() / "output.txt";
  auto child = qy::testing::Child::start(p.path, launch.args, port, opts);
  // Fatal, unlike the checks that follow, because nothing can be asked of a program that did not
  // start.
  ASSERT_TRUE(child) << child.error();
  // The text names the host without its port, even for the POST whose Host includes one. With port
  // 40000, "evil.example:40000" is still reported as "evil.example".
  const std::string refusal = "host not allowed: evil.example (allowed hosts: " + std::string(p.setting) + ")";
  // Used for both Host and Origin of the POST, so the two agree. A check that only compared them
  // would let the request through; the refusal has to come from the host list.
  const std::string authority = "evil.example:" + std::to_string(port);

  auto get = ask("GET", port, p.get, {{"Host", "evil.example"}});
  EXPECT_EQ(get.status, 403);
  // Comparing the whole body separates this refusal from a 403 given for some other reason.
  EXPECT_EQ(get.body, refusal);

  // A page on a rebound name posts to its own origin.
  auto rebound = ask("POST", port, p.post,
                      {{"Host", authority},
                       {"Origin", "http://" + authority},
                       {"Sec-Fetch-Site", "same-origin"},
                       {"Content-Type", "application/json"}},
                      R"({"id":"f1","name":"build","source":"x"})");
  // The one JSON body serves every row, carrying fields for different programs; the refusal must
  // come whatever the body holds.
  EXPECT_EQ(rebound.status, 403);
  EXPECT_EQ(rebound.body, refusal);

  // Two loopback spellings and the listed name, each with the port as a client would send it for a
  // non-default port.
  for (const std::string& host : {"127.0.0.1:" + std::to_string(port), "localhost:" + std::to_string(port),
                                 "dash.example:" + std::to_string(port)}) {
    // Only the read route is used here, so no program is asked to carry out its mutating action.
    auto served = ask("GET", port, p.get, {{"Host", host}});
    EXPECT_EQ(served.status, 200) << host << ": " << served.body;
  }
  // Catches a program that answered everything and then exited; its captured output goes into the
  // failure message.
  EXPECT_TRUE(child->running()) << qy::testing::slurp(dir.path() / "output.txt");
}

// The row's name becomes the last part of the test name, so it must be unique and made of letters,
// digits or underscores, as GoogleTest requires.
INSTANTIATE_TEST_SUITE_P(EveryProgram, HostCheck, ::testing::ValuesIn(programs()),
                         [](const ::testing::TestParamInfo<Program>& info) { return std::string(info.param.name); });

}  // namespace
