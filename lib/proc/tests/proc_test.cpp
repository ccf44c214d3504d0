#include "lib/proc/proc.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include <gtest/gtest.h>

namespace stdfs = std::filesystem;
using namespace qy::proc;
using namespace std::chrono_literals;

namespace {

Command sh(std::string script) { return Command{"/bin/sh", {"-c", std::move(script)}}; }

Command searched(std::string name) {
  Command c{std::move(name)};
  c.search_path = true;
  return c;
}

Command with_env(Command c, Environment env) {
  c.env = std::move(env);
  return c;
}

Command in_dir(Command c, stdfs::path dir) {
  c.cwd = std::move(dir);
  return c;
}

Output run_ok(const Command& cmd, const RunOptions& opts = {}) {
  auto r = run(cmd, opts);
  EXPECT_TRUE(r.has_value()) << r.error();
  return r.value_or(Output{});
}

// A process that is gone, or a zombie nobody has reaped yet, no longer runs.
bool still_running(pid_t pid) {
  if (::kill(pid, 0) != 0) return false;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

bool gone_soon(pid_t pid) {
  for (int i = 0; i < 200 && still_running(pid); ++i) std::this_thread::sleep_for(10ms);
  return !still_running(pid);
}

TEST(ProcRun, EchoAndExitStatuses) {
  struct Case {
    Command cmd;
    std::string out, err;
    std::optional<int> code, signal;
  } cases[] = {
      {{"/bin/echo", {"hello", "world"}}, "hello world\n", "", 0, {}},
      {sh("echo out; echo err >&2; exit 3"), "out\n", "err\n", 3, {}},
      {sh("kill -TERM $$"), "", "", {}, SIGTERM},
      {[] { auto c = searched("echo"); c.args = {"found"}; return c; }(), "found\n", "", 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cmd.program + " " + (c.cmd.args.empty() ? "" : c.cmd.args.back()));
    Output o = run_ok(c.cmd);
    EXPECT_EQ(o.out.bytes, c.out);
    EXPECT_EQ(o.err.bytes, c.err);
    EXPECT_EQ(o.status.code, c.code);
    EXPECT_EQ(o.status.signal, c.signal);
    EXPECT_FALSE(o.timed_out);
    EXPECT_EQ(o.success(), c.code == 0);
  }
  EXPECT_EQ((ExitStatus{3, {}}).describe(), "exit status 3");
  EXPECT_EQ((ExitStatus{{}, SIGKILL}).describe(), "signal 9 (Killed)");
}

TEST(ProcRun, ArgumentsReachTheChildVerbatim) {
  Command cmd{"/usr/bin/printf", {"[%s]\n", "a; rm -rf /tmp/qy-nothing", "$(id)", "*", "x > y", "", "'q\""}};
  EXPECT_EQ(run_ok(cmd).out.bytes, "[a; rm -rf /tmp/qy-nothing]\n[$(id)]\n[*]\n[x > y]\n[]\n['q\"]\n");

  Command named{"/bin/sh", {"-c", "echo \"$0\""}};
  named.argv0 = "custom-name";
  EXPECT_EQ(run_ok(named).out.bytes, "custom-name\n");
}

TEST(ProcRun, ChildInheritsOnlyStandardStreams) {
  int leaked = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
  ASSERT_GE(leaked, 0);
  Output o = run_ok(sh("ls /proc/$$/fd"));
  ::close(leaked);
  EXPECT_EQ(o.out.bytes, "0\n1\n2\n");
}

TEST(ProcRun, StartFailuresAreErrors) {
  struct Case {
    Command cmd;
    std::string error;
  } cases[] = {
      {Command{"/nonexistent/program"}, "No such file or directory (os error 2)"},
      {searched("qy-no-such-program-anywhere"), "No such file or directory (os error 2)"},
      {Command{"/bin/echo", {std::string("a\0b", 3)}}, "argument holds a NUL byte"},
      {with_env(Command{"/bin/echo"}, Environment::empty().set("A=B", "1")), "invalid environment variable name `A=B`"},
      {in_dir(Command{"/bin/pwd"}, "/nonexistent/dir"), "No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    auto r = run(c.cmd);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.error);
  }
}

TEST(ProcRun, StdinRoundTripLargerThanPipes) {
  std::string input(10u << 20, '\0');
  std::mt19937 rng(7);
  for (auto& ch : input) ch = static_cast<char>(rng());
  RunOptions opts;
  opts.stdin_data = input;
  Output o = run_ok(Command{"/bin/cat"}, opts);
  EXPECT_TRUE(o.success());
  EXPECT_FALSE(o.out.truncated);
  EXPECT_TRUE(o.out.bytes == input);

  // A child that never reads its input must not take us down with SIGPIPE.
  Output ignored = run_ok(Command{"/bin/true"}, opts);
  EXPECT_TRUE(ignored.success());

  // Without data, stdin is empty.
  EXPECT_EQ(run_ok(Command{"/bin/cat"}).out.bytes, "");
}

TEST(ProcRun, LargeOutputsDrainedAndCapped) {
  Command both = sh("head -c 10485760 /dev/zero; head -c 10485760 /dev/zero >&2; echo done");
  Output full = run_ok(both);
  EXPECT_TRUE(full.success());
  EXPECT_EQ(full.out.bytes.size(), (10u << 20) + 5);
  EXPECT_EQ(full.err.bytes.size(), 10u << 20);
  EXPECT_FALSE(full.out.truncated || full.err.truncated);

  RunOptions capped;
  capped.stdout_cap = 1u << 20;
  capped.stderr_cap = 0;
  Output cut = run_ok(both, capped);
  EXPECT_TRUE(cut.success());  // the child ran to its end
  EXPECT_EQ(cut.out.bytes, std::string(1u << 20, '\0'));
  EXPECT_TRUE(cut.out.truncated);
  EXPECT_EQ(cut.err.bytes, "");
  EXPECT_TRUE(cut.err.truncated);
}

TEST(ProcRun, TimeoutKillsTheWholeProcessGroup) {
  RunOptions opts;
  opts.timeout = 300ms;
  Output o = run_ok(sh("sleep 100 & echo $!; sleep 100"), opts);
  EXPECT_TRUE(o.timed_out);
  EXPECT_FALSE(o.success());
  EXPECT_EQ(o.status.signal, SIGKILL);
  pid_t background = static_cast<pid_t>(std::atoi(o.out.bytes.c_str()));
  ASSERT_GT(background, 0) << o.out.bytes;
  EXPECT_TRUE(gone_soon(background));

  // A child that closes its pipes but keeps running is still bounded.
  Output quiet = run_ok(sh("exec >/dev/null 2>&1; sleep 100"), opts);
  EXPECT_TRUE(quiet.timed_out);
  EXPECT_EQ(quiet.status.signal, SIGKILL);
}

TEST(ProcRun, EnvironmentAndWorkingDirectory) {
  EXPECT_EQ(run_ok(with_env(Command{"/usr/bin/env"}, Environment::only({{"A", "1"}, {"B", "two words"}}))).out.bytes,
            "A=1\nB=two words\n");
  EXPECT_EQ(run_ok(with_env(Command{"/usr/bin/env"}, Environment::empty())).out.bytes, "");

  ::setenv("QY_PROC_TEST_KEEP", "kept", 1);
  ::setenv("QY_PROC_TEST_DROP", "dropped", 1);
  auto env = Environment::inherited().set("QY_PROC_TEST_NEW", "new").unset("QY_PROC_TEST_DROP");
  std::string listed = run_ok(with_env(Command{"/usr/bin/env"}, env)).out.bytes;
  ::unsetenv("QY_PROC_TEST_KEEP");
  ::unsetenv("QY_PROC_TEST_DROP");
  EXPECT_NE(listed.find("QY_PROC_TEST_KEEP=kept\n"), std::string::npos);
  EXPECT_NE(listed.find("QY_PROC_TEST_NEW=new\n"), std::string::npos);
  EXPECT_EQ(listed.find("QY_PROC_TEST_DROP"), std::string::npos);

  // The search uses the child's PATH.
  stdfs::path dir = stdfs::temp_directory_path() / ("qyproc." + std::to_string(::getpid()));
  stdfs::create_directories(dir);
  {
    std::ofstream(dir / "qy-tool") << "#!/bin/sh\npwd\n";
  }
  stdfs::permissions(dir / "qy-tool", stdfs::perms::owner_all);
  Command tool = in_dir(with_env(searched("qy-tool"), Environment::only({{"PATH", "::" + dir.string()}})), dir);
  EXPECT_EQ(run_ok(tool).out.bytes, stdfs::canonical(dir).string() + "\n");
  EXPECT_EQ(find_in_path("qy-tool", dir.string()), (dir / "qy-tool").string());
  EXPECT_EQ(find_in_path("qy-tool", "/nonexistent:"), std::nullopt);
  stdfs::remove_all(dir);
}

TEST(ProcSpawn, PipesWaitAndStop) {
  auto cat = spawn(Command{"/bin/cat"}, {Stdio::pipe, Stdio::pipe, Stdio::null});
  ASSERT_TRUE(cat.has_value()) << cat.error();
  EXPECT_GT(cat->pid(), 0);
  EXPECT_EQ(cat->stderr_fd(), -1);
  ASSERT_EQ(::write(cat->stdin_fd(), "ping\n", 5), 5);
  char buf[16];
  ASSERT_EQ(::read(cat->stdout_fd(), buf, sizeof buf), 5);
  EXPECT_EQ(std::string(buf, 5), "ping\n");
  EXPECT_EQ(cat->try_wait(), std::nullopt);
  cat->close_stdin();
  EXPECT_TRUE(cat->wait().success());
  EXPECT_TRUE(cat->stop().success());  // already ended: the same status again

  auto polite = spawn(Command{"/bin/sleep", {"100"}});
  ASSERT_TRUE(polite.has_value());
  EXPECT_EQ(polite->wait_for(20ms), std::nullopt);
  EXPECT_EQ(polite->stop().signal, SIGTERM);

  // Ignores SIGTERM: the grace period ends in SIGKILL for the group.
  auto stubborn = spawn(sh("trap '' TERM; sleep 100 & echo $!; wait"), {Stdio::null, Stdio::pipe, Stdio::inherit});
  ASSERT_TRUE(stubborn.has_value());
  char pidbuf[32] = {};
  ASSERT_GT(::read(stubborn->stdout_fd(), pidbuf, sizeof pidbuf - 1), 0);
  pid_t background = static_cast<pid_t>(std::atoi(pidbuf));
  EXPECT_EQ(stubborn->stop(100ms).signal, SIGKILL);
  EXPECT_TRUE(gone_soon(background));

  // Dropping a running child stops it.
  pid_t dropped;
  {
    auto child = spawn(Command{"/bin/sleep", {"100"}});
    ASSERT_TRUE(child.has_value());
    dropped = child->pid();
  }
  EXPECT_FALSE(still_running(dropped));

  auto missing = spawn(Command{"/nonexistent/server"});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
}

}  // namespace
