// The built scrutel program: its exit statuses and start messages, and a
// running service with a real tmux server on a private socket directory and
// a recording task runner on PATH.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "lib/http/client.hpp"
#include "lib/proc/proc.hpp"
#include "scrutel/config.hpp"
#include "scrutel/routes.hpp"
#include "scrutel/tests/fixtures.hpp"
#include "tests/support/fake_program.hpp"
#include "tests/support/line_watch.hpp"
#include "tests/support/needs.hpp"
#include "tests/support/support.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using qy::testing::put;
using qy::testing::slurp;

// The children below get a built environment instead of the inherited one, so PATH is passed on by
// hand, with a plain default when it is unset.
std::string base_path() {
  const char* p = std::getenv("PATH");
  return p ? p : "/usr/bin:/bin";
}

// A tmux server of the test's own: its sockets live in a private directory.
struct Tmux {
  qy::testing::TempDir dir{"scrutel-tmux"};

  // Each call sets the same TMUX_TMPDIR, which is how separate tmux processes find the same
  // server. The environment holds only these three variables, so a TMUX variable from a
  // surrounding session cannot redirect them, and HOME points away from the user's own
  // configuration.
  qy::proc::Output run(std::vector<std::string> args) const {
    qy::proc::Command cmd("tmux", std::move(args));
    cmd.search_path = true;
    cmd.may_start_server = true;  // new-session starts the server the test talks to
    cmd.env = qy::proc::Environment::only(
        {{"PATH", base_path()}, {"TMUX_TMPDIR", dir.path().string()}, {"HOME", dir.path().string()}});
    qy::proc::RunOptions opts;
    opts.timeout = std::chrono::seconds(10);
    opts.stop_at_exit = true;
    auto out = qy::proc::run(cmd, opts);
    // A tmux that could not be run marks the test failed but does not stop it; the caller gets an
    // empty Output.
    EXPECT_TRUE(out) << (out ? "" : out.error());
    return out ? *out : qy::proc::Output{};
  }
  // The destructor body runs before `dir` is destroyed, so the socket is still there for
  // kill-server to reach. The exit status is not checked, as there may be no server.
  ~Tmux() { run({"kill-server"}); }
};

struct Ran {
  std::string out, err;
  // Stays -1 when there is no exit status, which matches neither the 0 nor the 2 the tests expect.
  int code = -1;
};

// Runs the program to its end with only the given variables and PATH, for starts that are meant to
// stop by themselves within ten seconds.
Ran run_program(const std::string& program, std::vector<std::string> args, const fs::path& cwd,
                std::vector<std::pair<std::string, std::string>> env = {}) {
  qy::proc::Command cmd(program, std::move(args));
  env.push_back({"PATH", base_path()});
  cmd.env = qy::proc::Environment::only(env);
  cmd.cwd = cwd;
  qy::proc::RunOptions opts;
  opts.timeout = std::chrono::seconds(10);
  auto out = qy::proc::run(cmd, opts);
  EXPECT_TRUE(out);
  if (!out) return {};
  return {out->out.bytes, out->err.bytes, out->status.code.value_or(-1)};
}

TEST(ScrutelProgram, ExitStatusesAndMessages) {
  qy::testing::TempDir dir;
  // The program prints resolved paths, so the expected texts need the directory with any symlinks
  // resolved.
  const fs::path cwd = fs::canonical(dir.path());
  put(cwd / "findings.json", R"({"nothing": []})");
  struct Case {
    std::vector<std::string> args;
    std::string out, err;
  };
  // The first two cases fail on an argument and print nothing to stdout. The third gets further: a
  // missing module is only reported, then the findings file, valid JSON without the array, ends
  // the start.
  const std::vector<Case> cases = {
      {{"--port", "x"}, "", "scrutel: error: --port x: not a port; accepted: a whole number from 0 to 65535\n"},
      {{"--findings", "."}, "", "scrutel: error: --findings .: " + cwd.string() + " is not a file\n"},
      {{"--wasm", "none.wasm"},
       "live view: none (build lensamel for wasm32 and pass --wasm FILE)\n",
       "scrutel: error: " + (cwd / "findings.json").string() + ": no findings array\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    Ran r = run_program(SCRUTEL_PROGRAM, c.args, cwd);
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
  // Asked anywhere, help is the usage on stdout and status 0.
  for (const std::vector<std::string> args :
       {std::vector<std::string>{"--bogus", "--help"}, {"--help", "--bogus"}, {"--findings", "-h"}}) {
    // Help wins over an unknown option on either side of it, and "-h" counts as help even where
    // --findings would take its value.
    Ran r = run_program(SCRUTEL_PROGRAM, args, cwd);
    EXPECT_EQ(r.code, 0) << args[0];
    EXPECT_EQ(r.out, scrutel::usage_text());
    EXPECT_EQ(r.err, "");
  }

  // A port that cannot be bound ends the start after the findings line.
  put(cwd / "findings.json", R"({"findings": [{"id": "F-1"}]})");
  qy::testing::ClosedPort taken;
  const std::string port = std::to_string(taken.port());
  // Neither --findings nor --repo is given, so both come from the working directory, and the
  // relative "st" is printed as a full path under it.
  Ran r = run_program(SCRUTEL_PROGRAM, {"--port", port, "--state", "st", "--wasm", "none.wasm"}, cwd);
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.out, "live view: none (build lensamel for wasm32 and pass --wasm FILE)\n"
                   "findings: 1 · state: " + (cwd / "st").string() + " · repo: " + cwd.string() + "\n");
  // After the start-up warnings (whether tmux has a server is the host's).
  EXPECT_NE(("\n" + r.err).find("\nscrutel: error: bind 127.0.0.1:" + port + ": "), std::string::npos) << r.err;
}

// No --wasm is passed: the module has to be found next to the executable, not in the working
// directory, which is why "bin" and "work" are separate.
TEST(ScrutelProgram, FindsTheModuleBesideACopiedProgram) {
  qy::testing::TempDir dir;
  const fs::path root = fs::canonical(dir.path());
  fs::create_directories(root / "bin");
  fs::create_directories(root / "work");
  fs::copy_file(SCRUTEL_PROGRAM, root / "bin/scrutel");
  fs::permissions(root / "bin/scrutel", fs::perms::owner_all);
  // Ten arbitrary bytes are enough, because the program reports the size and serves the content
  // without needing a valid module.
  put(root / "bin/live.wasm", "0123456789");
  put(root / "work/findings.json", R"({"findings": []})");
  const std::uint16_t port = qy::testing::free_port();
  qy::testing::SpawnOptions opts;
  opts.watch_stdout = true;
  opts.working_dir = root / "work";
  // With HOME set to a directory of the test's own, the default state path falls under it instead
  // of in the user's cache.
  opts.inherit_env = false;
  opts.env = {"HOME=" + (root / "home").string(), "PATH=" + base_path()};
  auto child = qy::testing::Child::start((root / "bin/scrutel").string(), {"--port", std::to_string(port)}, port, opts);
  ASSERT_TRUE(child) << child.error();
  // Waiting for this line means the start-up lines checked next have already been printed.
  auto line = child->output()->wait_for("serving findings");
  ASSERT_TRUE(line) << line.error();
  const std::string out = child->output()->text();
  EXPECT_NE(out.find("live view: " + (root / "bin/live.wasm").string() + " (10 bytes)\n"), std::string::npos) << out;
  EXPECT_NE(out.find("findings: 0 · state: " + (root / "home/.cache/task-runner-findings").string() +
                     " · repo: " + (root / "work").string() + "\n"),
            std::string::npos)
      << out;
  // The test never creates "home", so the program must have made the whole path by itself.
  EXPECT_TRUE(fs::is_directory(root / "home/.cache/task-runner-findings/tasks"));
  auto wasm = qy::http::Client().get(child->base_url() + "/live.wasm");
  ASSERT_TRUE(wasm);
  EXPECT_EQ(wasm->body, "0123456789");
}

// A scrutel process with its own files and a fake task runner. The constructor only prepares them,
// so a test can replace findings.json before calling start. `child` is declared last and so is
// destroyed first, before the directories the process uses.
struct Service {
  qy::testing::TempDir dir{"scrutel-live"};
  fs::path root, state, repo;
  qy::testing::FakeBin bin;
  std::optional<qy::testing::Child> child;

  Service() {
    root = fs::canonical(dir.path());
    // Quotes and spaces reach the task runner unchanged.
    state = root / "st ate'$x";
    repo = root / "repo";
    fs::create_directories(repo);
    put(root / "findings.json", scrutel::testing::kTwoFindings);
    // tmux closes a window when its command ends; the 30 second sleep keeps it open while the
    // tests list the windows.
    bin.add("task-runner", qy::testing::FakeProgram(qy::testing::FakeReply().sleeps(std::chrono::seconds(30))));
  }
  // An ASSERT here only leaves this function, so callers wrap the call in ASSERT_NO_FATAL_FAILURE;
  // otherwise they would go on with an empty `child`.
  void start(const Tmux& tmux, std::vector<std::string> extra = {}) {
    const std::uint16_t port = qy::testing::free_port();
    qy::testing::SpawnOptions opts;
    opts.inherit_env = false;
    // The fake directory comes first in PATH, so its task-runner is found before an installed one,
    // while tmux is still the real program. Sharing TMUX_TMPDIR makes the service talk to the
    // test's server.
    opts.env = {"PATH=" + bin.dir().string() + ":" + base_path(), "TMUX_TMPDIR=" + tmux.dir.path().string(),
                "HOME=" + root.string()};
    opts.watch_stdout = true;
    std::vector<std::string> args = {"--findings", (root / "findings.json").string(), "--state", state.string(),
                                     "--repo", repo.string(), "--port", std::to_string(port)};
    args.insert(args.end(), extra.begin(), extra.end());
    auto c = qy::testing::Child::start(SCRUTEL_PROGRAM, args, port, opts);
    ASSERT_TRUE(c) << c.error();
    child = std::move(*c);
  }
  qy::http::ClientResponse post(const std::string& path, std::string body, std::string type = "application/json",
                                qy::http::HeaderPairs headers = {}) {
    auto r = qy::http::Client().post(child->base_url() + path, std::move(body), std::move(type), std::move(headers));
    EXPECT_TRUE(r);
    return r ? *r : qy::http::ClientResponse{};
  }
};

TEST(ScrutelProgram, FixOpensAWindowInARealTmux) {
  QY_NEEDS_PROGRAM("tmux");
  Tmux tmux;
  // "-f /dev/null" keeps configuration files out, so window names and options are tmux's defaults.
  ASSERT_TRUE(tmux.run({"-f", "/dev/null", "new-session", "-d", "-s", "work"}).success());
  Service s;
  ASSERT_NO_FATAL_FAILURE(s.start(tmux, {"--session", "work", "--wasm", "none.wasm"}));
  ASSERT_TRUE(s.child->output()->wait_for("serving findings on http://127.0.0.1:"));
  EXPECT_NE(s.child->output()->text().find("live view: none (build lensamel for wasm32 and pass --wasm FILE)\n"),
            std::string::npos);

  const std::string base = s.child->base_url();
  // The query is not part of the path that is matched, so this is still the page.
  auto page = qy::http::Client().get(base + "/?x=1");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_NE(page->body.find("Jobs vanish {{LIVE}}"), std::string::npos);  // no live tag without a module
  auto slash = qy::http::Client().get(base + "/live.js/");
  ASSERT_TRUE(slash);
  // Paths are compared whole, so a trailing slash makes this an unknown path, answered with the
  // HTML not-found page and not a JSON error.
  EXPECT_EQ(slash->status, 404);
  EXPECT_EQ(slash->body.size(), 447u);
  qy::http::ClientRequest head;
  head.method = "HEAD";
  head.url = base + "/";
  auto h = qy::http::Client().send(head);
  ASSERT_TRUE(h);
  // HEAD answers as GET would, without the body.
  EXPECT_EQ(h->status, 200);
  EXPECT_EQ(h->body, "");

  auto fix = s.post("/fix", R"({"id":"F-1"})");
  ASSERT_EQ(fix.status, 200) << fix.body;
  const json answer = json::parse(fix.body);
  EXPECT_EQ(answer["ok"], true);
  EXPECT_EQ(answer["window"], "fix-F-1");
  EXPECT_EQ(answer["error"], "");
  EXPECT_EQ(answer["state"]["status"], "dispatched");
  EXPECT_EQ(answer["state"]["session"], "work");

  auto windows = tmux.run({"list-windows", "-t", "work", "-F", "#W"});
  EXPECT_NE(windows.out.bytes.find("fix-F-1\n"), std::string::npos) << windows.out.bytes;
  const std::string task = (s.state / "tasks/fix-F-1").string();
  // tmux starts the command on its own after the fix has been answered, so the recorded call has
  // to be waited for.
  ASSERT_TRUE(s.bin.wait_for_calls("task-runner", 1));
  auto calls = s.bin.calls("task-runner");
  // The task path holds a space, a quote and a "$" from the state directory. Arriving as one
  // unchanged argument shows that the quoting survived the shell.
  EXPECT_EQ(calls[0].args(),
            (std::vector<std::string>{"run", "--task", task, "--agent", "pi", "--mode", "interactive"}));
  EXPECT_EQ(calls[0].cwd, s.repo.string());
  EXPECT_NE(slurp(task + "/SYSTEM.md").find("# Task: fix-F-1\n"), std::string::npos);

  // A plain form post comes back to the page; a cross-site one is refused.
  auto form = s.post("/resolve", "id=F-2", "application/x-www-form-urlencoded");
  EXPECT_EQ(form.status, 303);
  EXPECT_EQ(form.header("Location"), "/");
  auto cross = s.post("/resolve", "id=F-1", "application/x-www-form-urlencoded",
                      {{"Origin", "http://evil.example"}});
  EXPECT_EQ(cross.status, 403);
  EXPECT_EQ(json::parse(cross.body)["error"], "cross-site request refused");
  auto state = json::parse(slurp(s.state / "state.json"));
  // Still "dispatched", so the refused cross-site post changed nothing, while the plain form post
  // for F-2 was stored.
  EXPECT_EQ(state["F-1"]["status"], "dispatched");
  EXPECT_EQ(state["F-2"]["status"], "resolved");
  EXPECT_EQ(s.child->stop(), 0);
}

// A finding id is data: tmux gets the window name with every "#" doubled,
// so the "#(...)" in it names the window and runs nothing.
TEST(ScrutelProgram, AnIdThatIsATmuxFormatRunsNothing) {
  QY_NEEDS_PROGRAM("tmux");
  Tmux tmux;
  ASSERT_TRUE(tmux.run({"-f", "/dev/null", "new-session", "-d", "-s", "work"}).success());
  // If tmux ran this as a job, the shell would expand TMUX_TMPDIR and create the file named by
  // `injected`, beside the socket directory. Its absence at the end is the proof.
  const std::string id = "#(touch ${TMUX_TMPDIR}.ci-injected)";
  const fs::path injected = tmux.dir.path().string() + ".ci-injected";
  Service s;
  put(s.root / "findings.json", json{{"findings", {{{"id", id}, {"title", "t"}}}}}.dump());
  ASSERT_NO_FATAL_FAILURE(s.start(tmux, {"--session", "work", "--wasm", "none.wasm"}));
  ASSERT_TRUE(s.child->output()->wait_for("serving findings on http://127.0.0.1:"));
  auto fix = s.post("/fix", json{{"id", id}}.dump());
  ASSERT_EQ(fix.status, 200) << fix.body;
  const json answer = json::parse(fix.body);
  EXPECT_EQ(answer["ok"], true) << fix.body;
  EXPECT_EQ(answer["window"], "fix-" + id);
  ASSERT_TRUE(s.bin.wait_for_calls("task-runner", 1));
  EXPECT_EQ(s.bin.calls("task-runner")[0].args()[2], (s.state / "tasks" / ("fix-" + id)).string());
  auto windows = tmux.run({"list-windows", "-t", "work", "-F", "#W"});
  // tmux shows the name with a single "#" again, so the doubling is not visible to the user.
  EXPECT_NE(windows.out.bytes.find("fix-" + id + "\n"), std::string::npos) << windows.out.bytes;

  // tmux runs format jobs in the order it meets them: once a job asked for
  // after the window has run, the window's name would have run one too.
  const fs::path control = tmux.dir.path() / "control";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Jobs run in the background, so the request is repeated until the control file appears or ten
  // seconds pass.
  while (!fs::exists(control) && std::chrono::steady_clock::now() < deadline)
    tmux.run({"display-message", "-p", "#(touch " + control.string() + ")"});
  // Without a control job that ran, the missing `injected` file would prove nothing.
  ASSERT_TRUE(fs::exists(control)) << "tmux never ran the control job";
  EXPECT_FALSE(fs::exists(injected)) << injected;
}

// The "=" asks tmux for an exact session name. Without it a prefix can match, and "scrutel" could
// find "scrutel-old".
std::string windows_of(const Tmux& tmux, const std::string& session) {
  return tmux.run({"list-windows", "-t", "=" + session, "-F", "#W"}).out.bytes;
}

// The window a fix records is the one tmux shows: a style "#[...]" is not
// doubled, and tmux keeps a backslash or "$" in a window name as it is.
TEST(ScrutelProgram, WindowNamesAreTheOnesTmuxKeeps) {
  QY_NEEDS_PROGRAM("tmux");
  Tmux tmux;
  // The first window gets a fixed name, so the full list can be compared as text.
  ASSERT_TRUE(tmux.run({"-f", "/dev/null", "new-session", "-d", "-s", "work", "-n", "first"}).success());
  // Covers a style alone, one after a doubled "#", one enclosing a "#(...)", and the two
  // characters a shell or an escape could change.
  const std::vector<std::string> ids = {"#[fg=red]", "##[x]", "a#[#(true)]", "back\\slash", "$HOME"};
  json findings = json::array();
  for (const auto& id : ids) findings.push_back({{"id", id}, {"title", "t"}});
  Service s;
  put(s.root / "findings.json", json{{"findings", findings}}.dump());
  ASSERT_NO_FATAL_FAILURE(s.start(tmux, {"--session", "work"}));
  // Grows by one line per fix, so the final comparison also checks the order and that no extra
  // window appeared.
  std::string want = "first\n";
  for (const auto& id : ids) {
    auto fix = s.post("/fix", json{{"id", id}}.dump());
    const json answer = json::parse(fix.body);
    EXPECT_EQ(answer["ok"], true) << fix.body;
    EXPECT_EQ(answer["window"], "fix-" + id);
    want += "fix-" + id + "\n";
  }
  EXPECT_EQ(windows_of(tmux, "work"), want);
}

// Without --session, fix windows go to a session of scrutel's own: the
// first fix makes it (and a tmux server when none runs), and no window lands
// in another program's session, not even one whose name begins with it.
TEST(ScrutelProgram, WithoutASessionWindowsGoToOneOfItsOwn) {
  QY_NEEDS_PROGRAM("tmux");
  {
    // No session is created here, so no server is running when the fix arrives.
    Tmux none;
    Service s;
    ASSERT_NO_FATAL_FAILURE(s.start(none));
    auto fix = s.post("/fix", R"({"id":"F-1"})");
    const json answer = json::parse(fix.body);
    EXPECT_EQ(answer["ok"], true) << fix.body;
    EXPECT_EQ(answer["window"], "fix-F-1");
    EXPECT_EQ(answer["state"]["session"], "scrutel");
    // The list is exactly one name: the new session holds the fix window and no leftover shell
    // window.
    EXPECT_EQ(windows_of(none, "scrutel"), "fix-F-1\n");
    EXPECT_TRUE(fs::exists(s.state / "tasks/fix-F-1/SKILL.md"));
  }
  Tmux shared;
  const std::string run_session = "task-t-20260101_000000_0000abcd";
  ASSERT_TRUE(shared.run({"-f", "/dev/null", "new-session", "-d", "-s", run_session, "-n", "run"}).success());
  // A name that begins with "scrutel" would catch a lookup by prefix.
  ASSERT_TRUE(shared.run({"-f", "/dev/null", "new-session", "-d", "-s", "scrutel-old", "-n", "old"}).success());
  Service s;
  ASSERT_NO_FATAL_FAILURE(s.start(shared));
  // The first fix creates the session and the second has to join it, which the two names in one
  // list confirm.
  for (const char* id : {"F-1", "F-2"}) {
    auto fix = s.post("/fix", json{{"id", id}}.dump());
    const json answer = json::parse(fix.body);
    EXPECT_EQ(answer["ok"], true) << fix.body;
    EXPECT_EQ(answer["state"]["session"], "scrutel");
  }
  EXPECT_EQ(windows_of(shared, "scrutel"), "fix-F-1\nfix-F-2\n");
  EXPECT_EQ(windows_of(shared, run_session), "run\n");
  EXPECT_EQ(windows_of(shared, "scrutel-old"), "old\n");
}

}  // namespace
