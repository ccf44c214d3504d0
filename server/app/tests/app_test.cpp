// The real program on a free loopback port: exit statuses and texts,
// start-up lines, the OpenAPI document and UI, static files, stopping.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "lib/proc/proc.hpp"
#include "lib/http/client.hpp"
#include "tests/support/support.hpp"

// Drives the built server binary as a child process and judges it from outside, by exit status,
// standard error, HTTP answers and log lines. Most server tests build a Fixture, whose temporary
// folders, environment and log path are handed to the child. Children that should come up on a
// known port go through qy::testing::Child; spawn_program serves runs that should end by
// themselves and servers whose port is read back from the log. The log file is the shared channel:
// it is polled while a server starts, or read once the process has ended. The two build and
// self-test cases need no fixture and run their commands directly.
extern char** environ;

namespace {

using qy::testing::Path;

// A file that cannot be opened gives an empty string, so callers can poll a log or print it in a
// failure message without checking for it first.
std::string read_file(const Path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The parent folders come first because an ofstream creates none. The stream is a temporary, so
// the bytes are flushed and the file closed before the function returns and a child can read it.
void write_file(const Path& p, const std::string& bytes) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

// A working directory with a static folder, and an assets folder holding a
// small stand-in for the OpenAPI UI package.
struct Fixture {
  // Must stay the first member: the paths below are initialised from home.root(), and members are
  // initialised in the order of their declaration.
  qy::testing::TestHome home;
  Path work = home.root() / "work";
  Path assets = home.root() / "assets";
  Path log = home.root() / "server.log";

  Fixture() {
    write_file(work / "static" / "hello.txt", "hello static\n");
    std::filesystem::create_directories(work / "static" / "sub");
    write_file(assets / "swagger-ui-dist" / "index.html", "<html>ui index</html>");
    write_file(assets / "swagger-ui-dist" / "swagger-ui.css", "body{}");
    // Lies one level above the UI folder, so the request for ..%2Fsecret.txt names a file that
    // exists. Its 404 then shows that the path was refused, not that nothing was there.
    write_file(assets / "secret.txt", "outside the UI folder");
  }

  // The address is passed on unchecked, which lets the start-up failure cases give an empty or
  // malformed one.
  std::vector<std::string> env(const std::string& bind) const {
    auto e = home.env();
    e.push_back("BIND_ADDR=" + bind);
    e.push_back("QUILLORY_ASSETS_DIR=" + assets.string());
    e.push_back("QUILLORY_LOG=info");
    e.push_back("TILES_DIR=");  // behaves as unset
    return e;
  }
};

// The default value, -1 with no text, is also the result when the program could not be started, so
// it cannot be mistaken for an expected status of 0, 1 or 2.
struct Exit {
  int status = -1;  // exit status, or -1 when killed
  std::string err;
};

// Runs the program to its end with extra environment and returns its exit
// status and standard error.
// Starts the program in the fixture's work folder with this process's
// environment, less the inherited setting named by drop ("NAME=") and with
// extra_env replacing what it names; standard error goes to err_path and
// standard output is discarded. -1 when it could not start.
pid_t spawn_program(const Fixture& fx, const std::vector<std::string>& args, const std::vector<std::string>& extra_env,
                    const Path& err_path, std::string_view drop = {}) {
  // Holds copies of the strings, since the pointer array built below needs writable text that
  // lives until the spawn call.
  std::vector<std::string> envs;
  for (char** e = environ; *e; ++e)
    if (drop.empty() || !std::string_view(*e).starts_with(drop)) envs.emplace_back(*e);
  for (const auto& add : extra_env) {
    auto name = add.substr(0, add.find('=') + 1);
    // Entries added earlier from extra_env are removed too, so the last one given for a name wins.
    std::erase_if(envs, [&](const std::string& s) { return s.starts_with(name); });
    envs.push_back(add);
  }
  // These arrays only point into envs, prog and a. The pointers are taken once those are complete,
  // because growing a vector afterwards could move its strings. Both arrays end in a null pointer,
  // which is how posix_spawn finds their end.
  std::vector<char*> envp, argv;
  for (auto& s : envs) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string prog = QL_QUILLORY_BIN;
  argv.push_back(prog.data());
  std::vector<std::string> a = args;
  for (auto& s : a) argv.push_back(s.data());
  argv.push_back(nullptr);

  // The actions run in the child, in the order added, so the test process keeps its own
  // descriptors and working directory.
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // O_TRUNC lets one path serve several runs in a row: each begins with an empty file and its text
  // is never mixed with that of the run before.
  posix_spawn_file_actions_addopen(&fa, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addchdir_np(&fa, fx.work.c_str());
  pid_t pid = -1;
  int rc = posix_spawn(&pid, prog.c_str(), &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  // posix_spawn returns the error number itself, so a non-zero result means there is no child to
  // wait for.
  return rc == 0 ? pid : -1;
}

// Polls for the exit every 50 ms, at most 300 times, so a run is given about 15 seconds before it
// is killed. The output file is read only after the process has been reaped, when nothing more
// will be written by it.
Exit run_to_exit(const Fixture& fx, const std::vector<std::string>& args,
                 const std::vector<std::string>& extra_env) {
  Path err_path = fx.home.root() / "exit.err";
  pid_t pid = spawn_program(fx, args, extra_env, err_path);
  if (pid < 0) return {};
  int status = 0;
  // A server that did not fail would run on: give up on it eventually.
  for (int i = 0; i < 300; ++i) {
    // With WNOHANG the call gives 0 while the child still runs, and the child's pid once it has
    // ended and been reaped.
    if (waitpid(pid, &status, WNOHANG) == pid) {
      Exit out;
      out.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      out.err = read_file(err_path);
      return out;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // SIGKILL cannot be blocked or handled, so the blocking wait that follows comes to an end and
  // leaves no zombie.
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  return Exit{-1, read_file(err_path)};
}

qy::testing::Child start_server(const Fixture& fx, std::uint16_t port) {
  qy::testing::SpawnOptions opts;
  opts.env = fx.env("127.0.0.1:" + std::to_string(port));
  opts.output_file = fx.log;
  opts.working_dir = fx.work;
  auto child = qy::testing::Child::start(QL_QUILLORY_BIN, {}, port, opts);
  if (!child) {
    // The ASSERT macros return without a value and cannot be used in a function that returns a
    // Child. The failure is recorded with the server's log, then the abort ends the whole test
    // program.
    ADD_FAILURE() << child.error() << "\n" << read_file(fx.log);
    std::abort();
  }
  return std::move(*child);
}

TEST(AppEntry, CommandLineAndBindFailures) {
  Fixture fx;
  // Hold a port so that binding it fails.
  int holder = socket(AF_INET, SOCK_STREAM, 0);
  // Zeroed, so the port is 0 and the system picks a free one; getsockname below reads back which.
  // The socket stays open until the loop is done, as the "address in use" case depends on it.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(holder, 1), 0);
  socklen_t len = sizeof addr;
  getsockname(holder, reinterpret_cast<sockaddr*>(&addr), &len);
  std::string taken = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));

  // Status 2 marks a bad command line or setting, status 1 a well-formed address that could not be
  // bound. Port 1 is only a filler in the command line cases, which end before any bind. An empty
  // err is found in any text, so the help case checks the status alone.
  struct Case {
    std::string what;
    std::vector<std::string> args;
    std::string bind;
    int status;
    std::string err;  // expected in standard error
  } cases[] = {
      {"help", {"--help"}, "127.0.0.1:1", 0, ""},
      {"unknown option", {"--bogus"}, "127.0.0.1:1", 2, "Usage: quillory"},
      {"unknown subcommand", {"frobnicate"}, "127.0.0.1:1", 2, "Usage: quillory"},
      {"empty bind address", {}, "", 2, "Error: BIND_ADDR=\"\": not an address and port; accepted: HOST:PORT"},
      {"address in use", {}, taken, 1, "Error: BIND_ADDR=" + taken + ": Address already in use; accepted: a free"},
      {"no port", {}, "127.0.0.1", 2, "Error: BIND_ADDR=127.0.0.1: not an address and port; accepted: HOST:PORT"},
  };
  for (const auto& c : cases) {
    Exit e = run_to_exit(fx, c.args, fx.env(c.bind));
    EXPECT_EQ(e.status, c.status) << c.what << "\n" << e.err;
    EXPECT_NE(e.err.find(c.err), std::string::npos) << c.what << "\n" << e.err;
    // The command line is handled before any start-up line.
    if (c.status != 1) {
      EXPECT_EQ(e.err.find("Starting quillory"), std::string::npos) << c.what;
    }
  }
  close(holder);
}

// Runs swagger-parser (installed into the build tree by install-deps) over
// the served document and gives its verdict.
std::string swagger_parser_verdict(const Fixture& fx, const std::string& doc) {
  Path file = fx.home.root() / "openapi.json";
  write_file(file, doc);
  std::string cmd = "node " QL_SOURCE_DIR "/server/app/tests/validate_openapi.js " QL_SOURCE_DIR
                    "/build/npm/node_modules " + file.string() + " 2>&1";
  // Stays empty if the shell could not be started, which differs from "valid" and so fails the
  // caller's check. Errors of node itself arrive here as well, through the 2>&1 above.
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    ::pclose(p);
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

TEST(AppEntry, ServedDocumentPassesSwaggerParserUnderItsBasePath) {
  // The prefix is what the base path should become in the document: "/pb/" loses its final slash,
  // so /paste is expected as /pb/paste and not as /pb//paste.
  struct Case {
    std::string base_path;
    std::string prefix;
  } cases[] = {{"", ""}, {"/pastebin", "/pastebin"}, {"/pb/", "/pb"}};
  // The hand-written entries, by path and method, and their operation ids.
  const std::vector<std::array<std::string, 3>> written = {
      {"/paste", "post", "create_paste"}, {"/paste/{id}", "get", "get_paste"}, {"/browse", "get", "browse"},
      {"/api/ooda", "get", "api"},        {"/api/pastes", "get", "pastes"}};
  for (const auto& c : cases) {
    Fixture fx;
    auto port = qy::testing::free_port();
    qy::testing::SpawnOptions opts;
    opts.env = fx.env("127.0.0.1:" + std::to_string(port));
    if (!c.base_path.empty()) opts.env.push_back("BASE_PATH=" + c.base_path);
    opts.output_file = fx.log;
    opts.working_dir = fx.work;
    auto server = qy::testing::Child::start(QL_QUILLORY_BIN, {}, port, opts);
    ASSERT_TRUE(server) << server.error();
    auto doc = qy::http::Client().get(server->base_url() + "/openapi.json");
    ASSERT_TRUE(doc) << doc.error().message;
    auto j = nlohmann::json::parse(doc->body);
    // Indexing this non-const document creates a null for a missing key, so an absent path or
    // method shows up as a failed comparison instead of an exception.
    for (const auto& [path, method, id] : written)
      EXPECT_EQ(j["paths"][c.prefix + path][method]["operationId"], id) << c.base_path << " " << path;
    // Every path sits under the base path.
    for (const auto& [path, item] : j["paths"].items())
      EXPECT_TRUE(path.starts_with(c.prefix + "/")) << c.base_path << " " << path;
    EXPECT_EQ(swagger_parser_verdict(fx, doc->body), "valid") << c.base_path;
  }
}

TEST(AppEntry, PageScriptsFromTheSourceTreeAndTheBuildTree) {
  Fixture fx;
  Path bare = fx.home.root() / "bare";  // a working directory without a static folder
  std::filesystem::create_directories(bare);
  auto port = qy::testing::free_port();
  qy::testing::SpawnOptions opts;
  opts.env = fx.env("127.0.0.1:" + std::to_string(port));
  opts.env.push_back("QUILLORY_ASSETS_DIR=" QL_SOURCE_DIR "/build/npm/node_modules");
  opts.output_file = fx.log;
  opts.working_dir = bare;
  auto server = qy::testing::Child::start(QL_QUILLORY_BIN, {}, port, opts);
  ASSERT_TRUE(server) << server.error();
  qy::http::Client client;
  struct Case {
    std::string path, needle;
  } cases[] = {
      {"/static/a11y.js", "Escape"},
      {"/static/qrcode.js", "getModuleCount"},
  };
  // The needle is text from inside the script, so some other body answered with status 200 would
  // not pass.
  for (const auto& c : cases) {
    auto r = client.get(server->base_url() + c.path);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->status, 200) << c.path;
    EXPECT_TRUE(r->header("content-type").value_or("").starts_with("text/javascript")) << c.path;
    EXPECT_NE(r->body.find(c.needle), std::string::npos) << c.path;
  }
}

TEST(AppEntry, ServesDocumentUiAndStaticFiles) {
  Fixture fx;
  auto port = qy::testing::free_port();
  auto server = start_server(fx, port);
  qy::http::Client client;
  std::string base = server.base_url();

  auto doc = client.get(base + "/openapi.json");
  ASSERT_TRUE(doc) << doc.error().message;
  EXPECT_EQ(doc->status, 200);
  EXPECT_EQ(doc->header("content-type"), "application/json");
  auto j = nlohmann::json::parse(doc->body);
  EXPECT_EQ(j["info"]["title"], "quillory");
  EXPECT_EQ(j["info"]["version"], "0.2.0");
  for (const char* path : {"/paste", "/paste/{id}", "/browse", "/favicon.ico"})
    EXPECT_TRUE(j["paths"].contains(path)) << path;
  // The documented status has to agree with the real answer, which the table below checks as 204
  // with no body.
  EXPECT_TRUE(j["paths"]["/favicon.ico"]["get"]["responses"].contains("204"));
  for (const char* schema : {"Paste", "Response"})
    EXPECT_TRUE(j["components"]["schemas"].contains(schema)) << schema;

  // The initializer row passes although the fixture writes no such file, because that name is
  // answered from the embedded copy. The path ..%2Fstatic%2Fhello.txt would lead back to an
  // existing file once decoded, so its 404 shows that the climb itself is refused.
  struct Case {
    std::string path;
    int status;
    std::string body;  // expected inside the body ("" for an empty body)
  } cases[] = {
      {"/swagger-ui/", 200, "ui index"},
      {"/swagger-ui/index.html", 200, "ui index"},
      {"/swagger-ui/swagger-ui.css", 200, "body{}"},
      {"/swagger-ui/swagger-initializer.js", 200, "openapi.json"},
      {"/swagger-ui/missing.js", 404, ""},
      {"/swagger-ui/..%2Fsecret.txt", 404, ""},
      {"/static/hello.txt", 200, "hello static\n"},
      {"/static/sub", 404, ""},
      {"/static/", 404, ""},
      {"/static/..%2Fstatic%2Fhello.txt", 404, ""},
      {"/no/such/route", 404, ""},
      {"/favicon.ico", 204, ""},
  };
  for (const auto& c : cases) {
    auto r = client.get(base + c.path);
    ASSERT_TRUE(r) << c.path << ": " << r.error().message;
    EXPECT_EQ(r->status, c.status) << c.path;
    // An empty expectation needs its own comparison, since searching for an empty string succeeds
    // in any body.
    if (c.body.empty())
      EXPECT_EQ(r->body, "") << c.path;
    else
      EXPECT_NE(r->body.find(c.body), std::string::npos) << c.path << ": " << r->body;
  }

  // Preflights are answered before routing; a foreign origin gets no allow
  // fields, another program's page on this host included.
  qy::http::ClientRequest pre;
  pre.method = "OPTIONS";
  // The same path gives 404 to a GET in the table above, so a 200 here cannot come from a route.
  pre.url = base + "/no/such/route";
  pre.headers = {{"Origin", "http://localhost:5173"}, {"Access-Control-Request-Method", "POST"}};
  auto p = client.send(pre);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->status, 200);
  EXPECT_FALSE(p->header("access-control-allow-origin"));
  EXPECT_FALSE(p->header("access-control-max-age"));
  pre.headers = {{"Origin", "http://elsewhere.test"}, {"Access-Control-Request-Method", "POST"}};
  p = client.send(pre);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->status, 200);
  EXPECT_FALSE(p->header("access-control-allow-origin"));

  // Stopped before the log is read, so that everything the server wrote is in the file.
  int status = server.stop();  // SIGTERM: graceful
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // Start-up lines in their order.
  std::string log = read_file(fx.log);
  // Moves forward with each match, so the second line must stand after the first: the banner is
  // logged before the tile plug-ins are registered.
  std::size_t at = 0;
  for (std::string line : {"INFO quillory: 🚀 Starting quillory microservice on 127.0.0.1:" +
                               std::to_string(port),
                           std::string("WARN quillory: TILES_DIR not set — no tile plugins loaded")}) {
    auto found = log.find(line, at);
    ASSERT_NE(found, std::string::npos) << line << "\n" << log;
    at = found;
  }
  EXPECT_EQ(log.find("Tile plugin discovery complete"), std::string::npos);
}

TEST(AppEntry, ShareMenuSelfTest) {
  auto out = qy::proc::run(qy::proc::Command(QL_QUILLORY_BIN, {"test-share-menu"}), {});
  ASSERT_TRUE(out) << out.error();
  EXPECT_TRUE(out->status.success()) << out->err.bytes;
  EXPECT_EQ(out->out.bytes, "share menu test passed\n");
  // Can be compared with nothing at all because subcommands are handled before the logger is set
  // up.
  EXPECT_EQ(out->err.bytes, "");
}

// `make run` builds the two programs it starts and their libraries: none
// of the test and fuzz programs a fresh clone would otherwise wait for.
TEST(AppEntry, MakeRunBuildsOnlyWhatItStarts) {
  // With -n make prints its commands without running them, so the plan can be read without
  // building anything.
  auto dry = qy::proc::run(
      qy::proc::Command("/usr/bin/make", {"-n", "-C", QL_SOURCE_DIR, "run", "BUILD_DIR=" QL_BINARY_DIR}), {});
  ASSERT_TRUE(dry) << dry.error();
  const std::string& plan = dry->out.bytes;
  EXPECT_NE(plan.find("cmake --build " QL_BINARY_DIR " -j "), std::string::npos) << plan;
  std::size_t builds = 0;
  // Each search starts one character past the last match, otherwise the same command would be
  // found for ever.
  for (std::size_t at = plan.find("cmake --build"); at != std::string::npos; at = plan.find("cmake --build", at + 1)) {
    ++builds;
    const std::string line = plan.substr(at, plan.find('\n', at) - at);
    EXPECT_TRUE(line.ends_with(" --target quillory quillory-tile-sandbox")) << line;
  }
  EXPECT_EQ(builds, 1u) << plan;

  // Everything building those two takes in a fresh tree.
  auto commands = [](std::vector<std::string> targets) {
    // Ninja's commands tool lists every command the targets depend on, including those already up
    // to date, which is why a finished build tree can stand for a fresh one.
    std::vector<std::string> args = {"-C", QL_BINARY_DIR, "-t", "commands"};
    args.insert(args.end(), targets.begin(), targets.end());
    auto out = qy::proc::run(qy::proc::Command("/usr/bin/ninja", args), {});
    return out && out->success() ? out->out.bytes : std::string();
  };
  const std::string run_steps = commands({"quillory", "quillory-tile-sandbox"});
  // A failed ninja run gives an empty string, in which none of the unwanted names would be found;
  // without this check the loop below would pass on nothing.
  ASSERT_FALSE(run_steps.empty());
  for (std::string_view absent : {"_test.dir/", "_test ", "/fuzz/", "bench/"})
    EXPECT_EQ(run_steps.find(absent), std::string::npos) << absent;
  const std::string all_steps = commands({"all"});
  auto lines = [](const std::string& s) { return std::count(s.begin(), s.end(), '\n'); };
  // Asks for less than two thirds in whole numbers: 199 steps of 300 pass as 597 < 600, while 200
  // of 300 fail as 600 < 600. An empty full list fails too.
  EXPECT_LT(lines(run_steps) * 3, lines(all_steps) * 2) << lines(run_steps) << " of " << lines(all_steps);
}

// Spawns the program with extra environment (BASE_URL taken away unless
// given) and waits for the line naming the address it listens on.
struct Listening {
  // Owned by this object, whose destructor ends the process even when an ASSERT leaves the test
  // early. Pass it by reference, as a copy would kill and reap the same pid twice.
  pid_t pid = -1;
  std::uint16_t port = 0;
  ~Listening() {
    // The guard matters: kill with -1 would signal every process this user may signal.
    if (pid > 0) {
      kill(pid, SIGKILL);
      int status = 0;
      waitpid(pid, &status, 0);
    }
  }
};

// Fills a parameter instead of returning a value because the ASSERT macros need a void function.
// An inherited BASE_URL is dropped, while one in extra_env is added afterwards and stays.
void start_listening(const Fixture& fx, const std::vector<std::string>& extra_env, Listening& out) {
  out.pid = spawn_program(fx, {}, extra_env, fx.log, "BASE_URL=");
  ASSERT_GT(out.pid, 0);
  const std::string needle = "listening on http://127.0.0.1:";
  for (int i = 0; i < 300 && out.port == 0; ++i) {
    std::string log = read_file(fx.log);
    if (auto at = log.find(needle); at != std::string::npos) {
      // Conversion stops at the first character that is not a digit, so the rest of the log after
      // the port does no harm.
      out.port = static_cast<std::uint16_t>(std::stoul(log.substr(at + needle.size())));
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_NE(out.port, 0) << read_file(fx.log);
}

// Without BASE_URL, links and the tool server's calls to this server's own
// routes name the address it bound, the port bound for port 0 included.
TEST(AppEntry, LinksAndSelfCallsNameTheBoundAddress) {
  const std::uint16_t free = qy::testing::free_port();
  // The cases are a port known beforehand, a port chosen by the system, and a BASE_URL that must
  // take precedence over the bound address in links.
  struct Case {
    std::string bind;
    std::optional<std::string> base_url;
  } cases[] = {{"127.0.0.1:" + std::to_string(free), std::nullopt},
               {"127.0.0.1:0", std::nullopt},
               {"127.0.0.1:0", std::string("http://paste.example.invalid:1")}};
  for (const auto& c : cases) {
    Fixture fx;
    auto env = fx.env(c.bind);
    if (c.base_url) env.push_back("BASE_URL=" + *c.base_url);
    // Declared after the fixture and so destroyed before it: the process is gone before its
    // folders are cleaned up.
    Listening server;
    start_listening(fx, env, server);
    // An ASSERT that fails inside start_listening returns only from that function, so the test has
    // to stop itself here.
    if (HasFatalFailure()) return;
    const std::string here = "http://127.0.0.1:" + std::to_string(server.port);
    if (c.bind.ends_with(":" + std::to_string(free))) {
      EXPECT_EQ(server.port, free);
    }
    // Requests go to the bound address in every case; only the expected link changes. The BASE_URL
    // host ends in .invalid, a name reserved never to resolve, so nothing could be fetched through
    // it.
    const std::string links = c.base_url.value_or(here);
    qy::http::Client client;

    // The steps depend on each other: the account gives the token, the token allows the room to be
    // made, and the room's id names the channel whose link is checked.
    auto account = client.post(here + "/api/account", R"({"name":"linker","password":"correct horse battery"})",
                               "application/json");
    ASSERT_TRUE(account) << account.error().message;
    ASSERT_EQ(account->status, 200) << account->body;
    const std::string token = nlohmann::json::parse(account->body)["token"];
    auto room = client.post(here + "/api/rooms", R"({"name":"links"})", "application/json",
                            {{"Authorization", "Bearer " + token}});
    ASSERT_TRUE(room) << room.error().message;
    ASSERT_EQ(room->status, 200) << room->body;
    const std::string id = nlohmann::json::parse(room->body)["room"];
    auto channel = client.get(here + "/api/channel/" + id);
    ASSERT_TRUE(channel) << channel.error().message;
    EXPECT_EQ(nlohmann::json::parse(channel->body)["channel_url"], links + "/channel/" + id) << c.bind;

    // The tool server reads the recent pastes through its own routes.
    if (c.base_url) continue;
    auto recent = client.post(here + "/mcp",
                              R"({"jsonrpc":"2.0","id":1,"method":"resources/read","params":{"uri":"pastebin://recent"}})",
                              "application/json");
    ASSERT_TRUE(recent) << recent.error().message;
    auto answer = nlohmann::json::parse(recent->body);
    // A JSON-RPC answer carries either a result or an error, so this tells whether the read
    // succeeded, whatever pastes it lists.
    EXPECT_TRUE(answer.contains("result")) << c.bind << ": " << recent->body;
  }
}

TEST(AppEntry, StopSignals) {
  // The terminate signal takes the graceful path in serve() and the other two close connections at
  // once, yet all three must end in exit status 0. WIFEXITED also shows that the signal was taken
  // by the program and did not kill it.
  for (int sig : {SIGTERM, SIGINT, SIGQUIT}) {
    Fixture fx;
    auto server = start_server(fx, qy::testing::free_port());
    ASSERT_EQ(kill(server.pid(), sig), 0);
    // The first signal decides; stop() then only collects the status.
    int status = server.stop();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "signal " << sig << " " << status;
  }
}

}  // namespace
