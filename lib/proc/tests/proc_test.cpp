/*
 * Runs real programs through the process library and compares what comes back: output, exit
 * status, error text, and which processes are left. Small helpers build a Command, which goes
 * either through run, mostly by way of run_ok, for a complete call with collected output, or
 * through spawn and spawn_detached for a child that is handled step by step. Tests about leftovers
 * let a script print the pids of its sleepers, parse them from the output and look those pids up
 * in /proc, so they depend on Linux. A few tests change the environment or umask of the whole test
 * process and put them back afterwards.
 */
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

#include <atomic>
#include <future>

#include "tests/support/escapees.hpp"
#include "tests/support/support.hpp"

namespace stdfs = std::filesystem;
using namespace qy::proc;
using namespace std::chrono_literals;

namespace {

// Hands the script to the shell as one argument, so `$$` inside it is the pid of the started child
// and `$PPID` that of the child's parent.
Command sh(std::string script) { return Command{"/bin/sh", {"-c", std::move(script)}}; }

// A bare name such as "echo" holds no folder, so the start depends on search_path; the other
// commands here give an absolute path.
Command searched(std::string name) {
  Command c{std::move(name)};
  c.search_path = true;
  return c;
}

// Takes the command by value and returns it, so calls nest inside one expression and the caller's
// own command stays as it was.
Command with_env(Command c, Environment env) {
  c.env = std::move(env);
  return c;
}

Command in_dir(Command c, stdfs::path dir) {
  c.cwd = std::move(dir);
  return c;
}

// A failed start is recorded as a non-fatal failure with its error text, and an empty Output comes
// back. The test then carries on, so callers that parse a pid from the output check it before
// using it.
Output run_ok(const Command& cmd, const RunOptions& opts = {}) {
  auto r = run(cmd, opts);
  EXPECT_TRUE(r.has_value()) << r.error();
  return r.value_or(Output{});
}

// A process that is gone, or a zombie nobody has reaped yet, no longer runs.
bool still_running(pid_t pid) {
  // Signal 0 delivers nothing; the call merely tells whether the pid can be signalled. A zombie
  // still passes this check, which is why the state in /proc is read next.
  if (::kill(pid, 0) != 0) return false;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  // The program name stands in parentheses and may itself hold spaces or a `)`, so the last one is
  // the anchor and the state letter sits two characters on. In "42 (sh) Z 1" the `)` is at 6 and
  // the Z at 8. If the process went away after the check above, the line is empty, rfind finds
  // nothing and the answer is false.
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

// Polls up to 200 times, 10 ms apart, so it waits about 2 s at most and returns early once the
// process has gone. It is for ends that happen in the background; where a call promises the end
// before it returns, the tests ask still_running directly.
bool gone_soon(pid_t pid) {
  for (int i = 0; i < 200 && still_running(pid); ++i) std::this_thread::sleep_for(10ms);
  return !still_running(pid);
}

// The expected output of `id -u; id -g; id -G`. The group appears twice because `id -G` lists all
// groups, and a child without supplementary groups has just the one.
std::string fmt_ids(unsigned uid, unsigned gid) {
  return std::to_string(uid) + "\n" + std::to_string(gid) + "\n" + std::to_string(gid) + "\n";
}

// Each row fixes either an exit code or a signal and leaves the other empty, since a process ends
// in one way or the other. The last row finds its program by name through PATH.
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
    // For the row ended by SIGTERM the code is empty, and an empty optional does not equal 0, so
    // success() has to be false there as well as for exit status 3.
    EXPECT_EQ(o.success(), c.code == 0);
  }
  // The outer parentheses keep the comma inside the braces from splitting the macro's argument.
  EXPECT_EQ((ExitStatus{3, {}}).describe(), "exit status 3");
  EXPECT_EQ((ExitStatus{{}, SIGKILL}).describe(), "signal 9 (Killed)");
}

// printf repeats its format for every argument left, so each argument comes out in brackets on a
// line of its own. Were a shell involved, `$(id)` and `*` would be expanded and `>` would
// redirect; a dropped empty argument would lose the `[]` line.
TEST(ProcRun, ArgumentsReachTheChildVerbatim) {
  Command cmd{"/usr/bin/printf", {"[%s]\n", "a; rm -rf /tmp/qy-nothing", "$(id)", "*", "x > y", "", "'q\""}};
  EXPECT_EQ(run_ok(cmd).out.bytes, "[a; rm -rf /tmp/qy-nothing]\n[$(id)]\n[*]\n[x > y]\n[]\n['q\"]\n");

  // With `-c` and no further operand the shell takes `$0` from its argv[0], so the output shows
  // that argv0 changes the name the child sees while /bin/sh is still the program that runs.
  Command named{"/bin/sh", {"-c", "echo \"$0\""}};
  named.argv0 = "custom-name";
  EXPECT_EQ(run_ok(named).out.bytes, "custom-name\n");
}

TEST(ProcRun, ChildInheritsOnlyStandardStreams) {
  int leaked = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
  ASSERT_GE(leaked, 0);
  // The listing is of the child shell's descriptors, by its own pid. A descriptor inherited by
  // accident would add another number to the three expected.
  Output o = run_ok(sh("ls /proc/$$/fd"));
  ::close(leaked);
  EXPECT_EQ(o.out.bytes, "0\n1\n2\n");
}

// These failures come back as the error of run, with no Output at all. The NUL row builds its
// string with an explicit length of 3, since a plain literal would end at "a". A missing working
// directory gives the same text as a missing program, because both are reported as the system's
// "no such file" error.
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

// cat writes back while it reads, so 10 MiB has to move in both directions at once. If run wrote
// all the input before reading, cat would block on its full output pipe, stop reading, and both
// sides would wait on each other.
TEST(ProcRun, StdinRoundTripLargerThanPipes) {
  std::string input(10u << 20, '\0');
  // The fixed seed gives the same bytes on each run, and they include NULs and values above 127,
  // so a text-only path would show up as a difference.
  std::mt19937 rng(7);
  for (auto& ch : input) ch = static_cast<char>(rng());
  RunOptions opts;
  opts.stdin_data = input;
  Output o = run_ok(Command{"/bin/cat"}, opts);
  EXPECT_TRUE(o.success());
  EXPECT_FALSE(o.out.truncated);
  // The comparison sits inside EXPECT_TRUE because EXPECT_EQ would print both 10 MiB strings when
  // they differ.
  EXPECT_TRUE(o.out.bytes == input);

  // A child that never reads its input must not take us down with SIGPIPE.
  Output ignored = run_ok(Command{"/bin/true"}, opts);
  EXPECT_TRUE(ignored.success());

  // Without data, stdin is empty.
  EXPECT_EQ(run_ok(Command{"/bin/cat"}).out.bytes, "");
}

// The child fills stdout first and then stderr while stdout is still open. A reader that drained
// stdout to its end before turning to stderr would leave the child blocked on a full pipe.
TEST(ProcRun, LargeOutputsDrainedAndCapped) {
  Command both = sh("head -c 10485760 /dev/zero; head -c 10485760 /dev/zero >&2; echo done");
  Output full = run_ok(both);
  EXPECT_TRUE(full.success());
  // The 5 extra bytes are "done\n", written after both large blocks; they prove that the child got
  // to its last command.
  EXPECT_EQ(full.out.bytes.size(), (10u << 20) + 5);
  EXPECT_EQ(full.err.bytes.size(), 10u << 20);
  EXPECT_FALSE(full.out.truncated || full.err.truncated);

  RunOptions capped;
  capped.stdout_cap = 1u << 20;
  // A cap of 0 keeps nothing, yet the stream still has to be drained, or the child would block on
  // it and not reach its end. Any byte beyond the cap sets truncated.
  capped.stderr_cap = 0;
  Output cut = run_ok(both, capped);
  EXPECT_TRUE(cut.success());  // the child ran to its end
  // By default the start of the stream is kept: the last 1 MiB would end in "done\n", while this
  // expects zeros alone.
  EXPECT_EQ(cut.out.bytes, std::string(1u << 20, '\0'));
  EXPECT_TRUE(cut.out.truncated);
  EXPECT_EQ(cut.err.bytes, "");
  EXPECT_TRUE(cut.err.truncated);
}

TEST(ProcRun, TimeoutKillsTheWholeProcessGroup) {
  RunOptions opts;
  opts.timeout = 300ms;
  // The shell prints the pid of the background sleep and then waits on a second one, so at 300 ms
  // three processes share the group. Killing the shell alone would leave the printed pid running.
  Output o = run_ok(sh("sleep 100 & echo $!; sleep 100"), opts);
  EXPECT_TRUE(o.timed_out);
  EXPECT_FALSE(o.success());
  EXPECT_EQ(o.status.signal, SIGKILL);
  // atoi stops at the newline after the pid and gives 0 for empty output. The check that follows
  // matters because kill with pid 0 would address the caller's own process group.
  pid_t background = static_cast<pid_t>(std::atoi(o.out.bytes.c_str()));
  ASSERT_GT(background, 0) << o.out.bytes;
  EXPECT_TRUE(gone_soon(background));

  // A child that closes its pipes but keeps running is still bounded.
  Output quiet = run_ok(sh("exec >/dev/null 2>&1; sleep 100"), opts);
  EXPECT_TRUE(quiet.timed_out);
  EXPECT_EQ(quiet.status.signal, SIGKILL);
}

TEST(ProcRun, EnvironmentAndWorkingDirectory) {
  // The child gets exactly the two variables given and nothing from this process, and a value with
  // a space arrives whole.
  EXPECT_EQ(run_ok(with_env(Command{"/usr/bin/env"}, Environment::only({{"A", "1"}, {"B", "two words"}}))).out.bytes,
            "A=1\nB=two words\n");
  EXPECT_EQ(run_ok(with_env(Command{"/usr/bin/env"}, Environment::empty())).out.bytes, "");

  ::setenv("QY_PROC_TEST_KEEP", "kept", 1);
  ::setenv("QY_PROC_TEST_DROP", "dropped", 1);
  // KEEP and DROP were set in this process just before, so the result must carry one and lack the
  // other. set and unset shape the child's environment, and the real variables are removed again
  // below.
  auto env = Environment::inherited().set("QY_PROC_TEST_NEW", "new").unset("QY_PROC_TEST_DROP");
  std::string listed = run_ok(with_env(Command{"/usr/bin/env"}, env)).out.bytes;
  ::unsetenv("QY_PROC_TEST_KEEP");
  ::unsetenv("QY_PROC_TEST_DROP");
  EXPECT_NE(listed.find("QY_PROC_TEST_KEEP=kept\n"), std::string::npos);
  EXPECT_NE(listed.find("QY_PROC_TEST_NEW=new\n"), std::string::npos);
  EXPECT_EQ(listed.find("QY_PROC_TEST_DROP"), std::string::npos);

  // The search uses the child's PATH.
  stdfs::path dir = stdfs::temp_directory_path() / ("qyproc." + std::to_string(::getpid()));
  // The pid in the folder's name keeps test processes that run at the same time apart.
  stdfs::create_directories(dir);
  {
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // script before anything tries to run it.
    std::ofstream(dir / "qy-tool") << "#!/bin/sh\npwd\n";
  }
  // Owner rights include execute, without which the script could not be started.
  stdfs::permissions(dir / "qy-tool", stdfs::perms::owner_all);
  // The folder is both the working directory and the last PATH entry, after two empty ones. The
  // folder was made just now for this test, so finding the tool shows that the PATH given to the
  // child was searched.
  Command tool = in_dir(with_env(searched("qy-tool"), Environment::only({{"PATH", "::" + dir.string()}})), dir);
  // The temporary folder may be reached through a symbolic link. The child has no PWD variable to
  // go by, so its `pwd` prints the resolved path, and the expected one is resolved too.
  EXPECT_EQ(run_ok(tool).out.bytes, stdfs::canonical(dir).string() + "\n");
  EXPECT_EQ(find_in_path("qy-tool", dir.string()), (dir / "qy-tool").string());
  EXPECT_EQ(find_in_path("qy-tool", "/nonexistent:"), std::nullopt);
  stdfs::remove_all(dir);
}

// Walks one child through its whole life by hand: talk over pipes, see it still running, close its
// input, collect the status, then the ways of stopping children that do not end by themselves.
TEST(ProcSpawn, PipesWaitAndStop) {
  auto cat = spawn(Command{"/bin/cat"}, {Stdio::pipe, Stdio::pipe, Stdio::null});
  ASSERT_TRUE(cat.has_value()) << cat.error();
  EXPECT_GT(cat->pid(), 0);
  // A stream that is not a pipe has no descriptor on our side, and the accessor says so with -1.
  EXPECT_EQ(cat->stderr_fd(), -1);
  ASSERT_EQ(::write(cat->stdin_fd(), "ping\n", 5), 5);
  char buf[16];
  // Blocks until cat has echoed the line, so the try_wait that follows meets a child known to be
  // running and waiting for more input.
  ASSERT_EQ(::read(cat->stdout_fd(), buf, sizeof buf), 5);
  EXPECT_EQ(std::string(buf, 5), "ping\n");
  EXPECT_EQ(cat->try_wait(), std::nullopt);
  // cat ends at end of file, which it sees only once our write end is closed. Calling wait before
  // this would block, as both sides would be waiting.
  cat->close_stdin();
  EXPECT_TRUE(cat->wait().success());
  EXPECT_TRUE(cat->stop().success());  // already ended: the same status again

  auto polite = spawn(Command{"/bin/sleep", {"100"}});
  ASSERT_TRUE(polite.has_value());
  // The 20 ms pass without an end, so no status comes back and the child is left running for stop
  // to end.
  EXPECT_EQ(polite->wait_for(20ms), std::nullopt);
  // sleep does not handle SIGTERM, so the polite first signal is enough and the status names it
  // instead of SIGKILL.
  EXPECT_EQ(polite->stop().signal, SIGTERM);

  // Ignores SIGTERM: the grace period ends in SIGKILL for the group.
  auto stubborn = spawn(sh("trap '' TERM; sleep 100 & echo $!; wait"), {Stdio::null, Stdio::pipe, Stdio::inherit});
  ASSERT_TRUE(stubborn.has_value());
  char pidbuf[32] = {};
  // The shell sets its trap before it prints the pid, so once this read returns the stop below
  // cannot overtake the trap. One byte of the zeroed buffer is held back so that the text stays
  // terminated for atoi.
  ASSERT_GT(::read(stubborn->stdout_fd(), pidbuf, sizeof pidbuf - 1), 0);
  pid_t background = static_cast<pid_t>(std::atoi(pidbuf));
  // An ignored signal stays ignored in programs started from the shell, so the background sleep
  // does not react to SIGTERM either. After the 100 ms grace only a SIGKILL to the whole group
  // ends both.
  EXPECT_EQ(stubborn->stop(100ms).signal, SIGKILL);
  EXPECT_TRUE(gone_soon(background));

  // Dropping a running child stops it.
  pid_t dropped;
  {
    auto child = spawn(Command{"/bin/sleep", {"100"}});
    ASSERT_TRUE(child.has_value());
    dropped = child->pid();
  }
  // Asked once, without polling: the destructor has to have ended the child before the scope is
  // left.
  EXPECT_FALSE(still_running(dropped));

  auto missing = spawn(Command{"/nonexistent/server"});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
}

// ---- capture modes, cancel, files, stop at exit ---------------------------

TEST(ProcRun, TailCaptureKeepsTheLastBytes) {
  Command big = sh("head -c 10485760 /dev/zero; printf 'the end'; head -c 3000000 /dev/zero >&2; printf 'err end' >&2");
  RunOptions opts;
  // The cap equals the length of "the end", so the 10 MiB of zeros in front of it must all be
  // dropped, however the reads happen to cut the stream.
  opts.stdout_cap = 7;
  opts.stdout_keep = Keep::tail;
  opts.stderr_cap = 10;
  opts.stderr_keep = Keep::tail;
  Output o = run_ok(big, opts);
  EXPECT_TRUE(o.success());
  EXPECT_EQ(o.out.bytes, "the end");
  EXPECT_TRUE(o.out.truncated);
  // "err end" has 7 bytes and the cap is 10, so the last 3 of the 3000000 zeros stay in front. The
  // explicit length of 10 is needed because the literal starts with NULs.
  EXPECT_EQ(o.err.bytes, std::string("\0\0\0err end", 10));
  EXPECT_TRUE(o.err.truncated);

  // Within the cap nothing is cut, and the whole 10 MiB arrive.
  opts.stdout_cap = 11u << 20;
  Output whole = run_ok(big, opts);
  // 10485760 zeros and 7 bytes of text are 10485767, below the cap of 11 MiB (11534336), so tail
  // mode returns the whole stream in its order. The stderr settings still hold from the first run.
  EXPECT_EQ(whole.out.bytes.size(), (10u << 20) + 7);
  EXPECT_FALSE(whole.out.truncated);
  EXPECT_EQ(whole.out.bytes.substr(whole.out.bytes.size() - 7), "the end");
}

// A second thread raises the flag after 200 ms while run is busy in this one, so the flag is
// atomic. run asks the predicate about every 10 ms.
TEST(ProcRun, CancelStopsTheWholeGroup) {
  std::atomic<bool> stop{false};
  RunOptions opts;
  opts.cancel = [&] { return stop.load(); };
  opts.cancel_poll = 10ms;
  opts.timeout = 30s;
  std::thread later([&] {
    std::this_thread::sleep_for(200ms);
    stop = true;
  });
  auto begun = std::chrono::steady_clock::now();
  Output o = run_ok(sh("sleep 100 & echo $!; sleep 100"), opts);
  later.join();
  // 10 s lies far below both the 30 s timeout and the sleeps of 100 s, so the call can have
  // returned this early only because of the cancel.
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 10s);
  EXPECT_TRUE(o.cancelled);
  EXPECT_FALSE(o.timed_out);
  EXPECT_FALSE(o.success());
  EXPECT_EQ(o.status.signal, SIGKILL);
  pid_t background = static_cast<pid_t>(std::atoi(o.out.bytes.c_str()));
  ASSERT_GT(background, 0) << o.out.bytes;
  EXPECT_TRUE(gone_soon(background));

  // A predicate that never fires changes nothing.
  RunOptions idle;
  idle.cancel = [] { return false; };
  idle.cancel_poll = 5ms;
  Output fine = run_ok(sh("sleep 0.1; echo ok"), idle);
  EXPECT_TRUE(fine.success());
  EXPECT_EQ(fine.out.bytes, "ok\n");
}

TEST(ProcRun, OutputToFiles) {
  qy::testing::TempDir dir;
  // The descriptors are close-on-exec, yet the child must still find them as its streams 1 and 2
  // once they are named in the options.
  int out = ::open((dir.path() / "stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  int err = ::open((dir.path() / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(out, 0);
  ASSERT_GE(err, 0);
  RunOptions opts;
  opts.stdout_fd = out;
  opts.stderr_fd = err;
  opts.timeout = 10s;
  Output o = run_ok(sh("head -c 200000 /dev/zero | tr '\\0' x; echo; echo oops >&2; exit 4"), opts);
  EXPECT_EQ(o.status.code, 4);
  // With the streams sent to files nothing is collected in memory, so both captures stay empty
  // while the files hold the text.
  EXPECT_EQ(o.out.bytes, "");
  EXPECT_EQ(o.err.bytes, "");
  // Borrowed: still ours to use and close.
  EXPECT_GE(::fcntl(out, F_GETFD), 0);
  ::close(out);
  ::close(err);
  EXPECT_EQ(qy::testing::slurp(dir.path() / "stdout"), std::string(200000, 'x') + "\n");
  EXPECT_EQ(qy::testing::slurp(dir.path() / "stderr"), "oops\n");

  // Nothing to drain, yet the deadline still holds.
  int sink = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  // With both outputs on /dev/null there is no pipe whose end could wake the call, so the deadline
  // has to be kept while waiting for the process itself.
  RunOptions bounded;
  bounded.stdout_fd = sink;
  bounded.stderr_fd = sink;
  bounded.timeout = 200ms;
  Output slow = run_ok(Command{"/bin/sleep", {"100"}}, bounded);
  ::close(sink);
  EXPECT_TRUE(slow.timed_out);

  RunOptions closed;
  // A number that is not open here. The mistake has to come back as a failed start and not as a
  // child running without a usable stdout.
  closed.stdout_fd = 1000;
  auto bad = run(Command{"/bin/true"}, closed);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), "Bad file descriptor (os error 9)");
}

TEST(ProcRun, StdinFromADescriptor) {
  qy::testing::TempDir dir;
  qy::testing::put(dir.path() / "in", "from a file\n");
  int in = ::open((dir.path() / "in").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(in, 0);
  RunOptions opts;
  opts.stdin_fd = in;
  // Both sources are set on purpose: the descriptor wins and the text is not sent.
  opts.stdin_data = "ignored";
  opts.timeout = 10s;
  Output o = run_ok(Command{"/bin/cat"}, opts);
  EXPECT_EQ(o.out.bytes, "from a file\n");
  // Borrowed: still ours.
  EXPECT_GE(::fcntl(in, F_GETFD), 0);
  ::close(in);
}

TEST(ProcRun, StopAtExitEndsAGrandchildHoldingThePipes) {
  RunOptions opts;
  opts.stop_at_exit = true;
  opts.timeout = 20s;
  auto begun = std::chrono::steady_clock::now();
  // The background sleep inherits stdout and stderr and would hold them open for 30 s. The shell
  // exits at once, and with stop_at_exit that exit ends the collection instead of end of file.
  Output o = run_ok(sh("sleep 30 & echo $!; echo done >&2"), opts);
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 10s);
  EXPECT_TRUE(o.success());
  EXPECT_FALSE(o.timed_out);
  EXPECT_EQ(o.err.bytes, "done\n");
  pid_t background = static_cast<pid_t>(std::atoi(o.out.bytes.c_str()));
  ASSERT_GT(background, 0) << o.out.bytes;
  // It does not hold the call, and it does not outlive it either.
  EXPECT_FALSE(still_running(background));

  // Output written just before the end is still collected.
  Output burst = run_ok(sh("head -c 100000 /dev/zero; exit 3"), opts);
  EXPECT_EQ(burst.status.code, 3);
  // 100000 bytes are more than a Linux pipe holds by default (65536), so the call has to go on
  // reading while the child writes and then take what is left in the pipe at its exit.
  EXPECT_EQ(burst.out.bytes.size(), 100000u);
}

TEST(ProcRun, ExitGraceCollectsLateGrandchildOutputThenStops) {
  RunOptions opts;
  opts.stop_at_exit = true;
  opts.exit_grace = 1500ms;
  opts.timeout = 20s;
  // Written by the grandchild 200 ms after the child's exit: inside the grace.
  Output late = run_ok(sh("(sleep 0.2; echo late) & echo early"), opts);
  // The shell exits right after "early", and "late" follows some 200 ms afterwards. Without a
  // grace the collection could end before it arrives.
  EXPECT_EQ(late.out.bytes, "early\nlate\n");
  // A grandchild that holds the pipes longer ends the collection at the grace.
  auto begun = std::chrono::steady_clock::now();
  Output held = run_ok(sh("sleep 30 & echo $!"), opts);
  auto took = std::chrono::steady_clock::now() - begun;
  // The sleep holds the pipe far longer than the grace, so the call should last about 1500 ms; 100
  // ms of slack is allowed below. The upper bound shows that it did not wait for the 30 s sleep.
  EXPECT_GE(took, 1400ms);
  EXPECT_LT(took, 10s);
  EXPECT_TRUE(held.success());
  pid_t background = static_cast<pid_t>(std::atoi(held.out.bytes.c_str()));
  ASSERT_GT(background, 0) << held.out.bytes;
  ::kill(background, SIGKILL);
}

// ---- extra descriptors and limits ------------------------------------------

struct Pipe {
  // Owns both ends of a pipe for the length of a scope. An end stays -1 when the pipe could not be
  // made, and a test's first read or write on it then fails its assertion.
  int read = -1, write = -1;
  Pipe() {
    int fds[2];
    // Close-on-exec keeps both ends out of started children, except where a test names one in
    // extra_fds.
    if (::pipe2(fds, O_CLOEXEC) == 0) {
      read = fds[0];
      write = fds[1];
    }
  }
  ~Pipe() {
    if (read >= 0) ::close(read);
    if (write >= 0) ::close(write);
  }
};

TEST(ProcRun, ExtraDescriptorsReachTheChildAndNothingElse) {
  Pipe to_child, from_child;
  // Written before the child exists: 5 bytes fit into the pipe's buffer, so the write does not
  // block and the child's `read` finds the line waiting.
  ASSERT_EQ(::write(to_child.write, "ping\n", 5), 5);
  int leaked = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
  Command c = sh("read line <&3; echo \"got $line\" >&4; ls /proc/$$/fd");
  // Each pair gives our descriptor first and the number it gets in the child second. The child
  // reads from 3 and writes to 4 whatever the numbers are on this side.
  c.extra_fds = {{to_child.read, 3}, {from_child.write, 4}};
  Output o = run_ok(c);
  ::close(leaked);
  EXPECT_TRUE(o.success()) << o.err.bytes;
  EXPECT_EQ(o.out.bytes, "0\n1\n2\n3\n4\n");
  char buf[32] = {};
  // "got ping\n" is 9 bytes. The buffer started out zeroed, so the text is terminated for the
  // string built below.
  ASSERT_EQ(::read(from_child.read, buf, sizeof buf), 9);
  EXPECT_EQ(std::string(buf), "got ping\n");

  // Sources that sit on each other's targets still land where asked.
  Pipe a;
  Command swap = sh("echo swapped >&5; ls /proc/$$/fd");
  // Yields the lowest free number from 5 up. If 5 itself is free, source and target are the same;
  // dup2 onto the same number changes nothing and leaves close-on-exec set, so the start has to
  // handle that case for the child to keep its 5.
  int high = ::fcntl(a.write, F_DUPFD_CLOEXEC, 5);
  ASSERT_GE(high, 5);
  swap.extra_fds = {{high, 5}};
  Output s = run_ok(swap);
  ::close(high);
  EXPECT_EQ(s.out.bytes, "0\n1\n2\n5\n");
  ASSERT_EQ(::read(a.read, buf, sizeof buf), 8);
  // The length is given because the buffer still holds the earlier, longer answer: its ninth byte
  // would otherwise follow the 8 read here.
  EXPECT_EQ(std::string(buf, 8), "swapped\n");

  struct Case {
    std::vector<ExtraFd> fds;
    std::string error;
  } cases[] = {
      {{{to_child.read, 2}}, "extra descriptor 2 would replace a standard stream"},
      {{{to_child.read, 3}, {from_child.write, 3}}, "extra descriptor 3 given twice"},
      {{{1000, 3}}, "Bad file descriptor (os error 9)"},
  };
  for (const auto& k : cases) {
    Command bad{"/bin/true"};
    bad.extra_fds = k.fds;
    auto r = run(bad);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), k.error);
  }
}

// The helper's path comes in through the QL_PROC_HOG macro; the arguments are the mode and, for
// all but spin, an amount.
Command hog(std::vector<std::string> args) { return Command{QL_PROC_HOG, std::move(args)}; }

// Sets one limit at a time and checks how the child ends when it meets it: by a signal for
// processor time and file size, and by a refused call, which the helper reports itself, for memory
// and descriptors.
TEST(ProcRun, LimitsStopARunawayChild) {
  RunOptions bounded;
  bounded.timeout = 20s;

  Command spin = hog({"spin"});
  spin.limits.cpu_seconds = 1;
  auto begun = std::chrono::steady_clock::now();
  Output cpu = run_ok(spin, bounded);
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 15s);
  EXPECT_FALSE(cpu.timed_out);
  // Linux sends SIGXCPU at the soft processor limit and SIGKILL at the hard one, so this status
  // shows that the hard limit ended the child. timed_out being false rules out the call's own
  // kill.
  EXPECT_EQ(cpu.status.signal, SIGKILL);

  Command alloc = hog({"alloc", "512"});
  // 512 MiB cannot fit into an address space of 256 MiB, so malloc returns null and the helper
  // exits with 3. The same request without limits succeeds below, which ties the 3 to the limit.
  alloc.limits.address_space = 256u << 20;
  EXPECT_EQ(run_ok(alloc, bounded).status.code, 3);
  alloc.limits = {};
  EXPECT_EQ(run_ok(alloc, bounded).status.code, 0);

  Command files = hog({"files", "100"});
  files.limits.open_files = 16;
  EXPECT_EQ(run_ok(files, bounded).out.bytes, "13\n");  // 16 less the three standard streams

  qy::testing::TempDir dir;
  int big = ::open((dir.path() / "big").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(big, 0);
  Command writer{"/usr/bin/head", {"-c", "3000000", "/dev/zero"}};
  writer.limits.file_size = 1u << 20;
  // The output goes to a regular file because the file size limit does not apply to pipes.
  RunOptions to_file = bounded;
  to_file.stdout_fd = big;
  EXPECT_EQ(run_ok(writer, to_file).status.signal, SIGXFSZ);
  ::close(big);
  // The kernel lets the file grow up to the limit and signals on the write beyond it, so of the
  // 3000000 bytes exactly 1048576 are there.
  EXPECT_EQ(stdfs::file_size(dir.path() / "big"), 1u << 20);

  // The forked start keeps every other promise of a started child.
  Command plain = sh("ls /proc/$$/fd; pwd");
  // The limit is there to select the start that applies limits; the command itself stays far below
  // 64 descriptors.
  plain.limits.open_files = 64;
  plain.cwd = dir.path();
  EXPECT_EQ(run_ok(plain).out.bytes, "0\n1\n2\n" + stdfs::canonical(dir.path()).string() + "\n");
  Command missing{"/nonexistent/program"};
  // The program is missing while a limit is set, so the failure happens in a child that already
  // exists. It must still reach the caller as the same error as without limits.
  missing.limits.cpu_seconds = 5;
  auto r = run(missing);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "No such file or directory (os error 2)");
  // Now the program exists and the folder does not, so the failure comes from changing directory,
  // a different step of the start.
  missing = Command{"/bin/pwd"};
  missing.limits.cpu_seconds = 5;
  missing.cwd = "/nonexistent/dir";
  r = run(missing);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "No such file or directory (os error 2)");
}

TEST(ProcRun, ProcessLimitCountsTheUsersProcesses) {
  RunOptions bounded;
  bounded.timeout = 20s;
  if (::geteuid() != 0) {
    Command forks = hog({"fork", "100000"});
    forks.limits.processes = 1;  // the user already runs more than this
    EXPECT_EQ(run_ok(forks, bounded).out.bytes, "0\n");
    return;
  }
  // The kernel does not apply the limit to root: the hog runs as an id of
  // its own, which runs nothing else, so it forks once more before the cap
  // (setpriv itself becomes the hog).
  if (!stdfs::exists("/usr/bin/setpriv")) GTEST_SKIP() << "needs setpriv to run the hog as another user";
  // Needs an id that runs no process: the limit counts all processes of the user, so a single
  // other one would change the expected number.
  const std::string id = std::to_string(qy::testing::idle_uid());
  qy::testing::TempDir handed;
  // The other user may not be able to reach the build folder, so the helper is copied to a place
  // it can enter.
  const auto copy = qy::testing::programs_for_others(handed.path(), {QL_PROC_HOG}) / "ql_proc_hog";
  Command forks{"/usr/bin/setpriv", {"--reuid=" + id, "--regid=" + id, "--clear-groups", copy.string(), "fork", "100000"}};
  // The hog is the user's first process and its first fork makes two, which is the cap. The next
  // fork is refused, so it prints 1.
  forks.limits.processes = 2;
  Output o = run_ok(forks, bounded);
  ASSERT_TRUE(o.success()) << o.status.describe() << o.err.bytes;
  EXPECT_EQ(o.out.bytes, "1\n");
}

TEST(ProcSpawn, LimitsAndDescriptorsForASpawnedChild) {
  qy::testing::TempDir dir;
  int log = ::open((dir.path() / "log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(log, 0);
  Command c = hog({"files", "100"});
  // 10 descriptors less the three standard streams leave room for 7, which is the number in the
  // log.
  c.limits.open_files = 10;
  // The child gets its own copy of the log descriptor, so ours can be closed straight after the
  // start, before the child has written anything.
  auto child = spawn(c, {Stdio::null, StdioSpec::to_fd(log), Stdio::inherit});
  ::close(log);
  ASSERT_TRUE(child.has_value()) << child.error();
  EXPECT_EQ(child->stdout_fd(), -1);
  EXPECT_TRUE(child->wait().success());
  EXPECT_EQ(qy::testing::slurp(dir.path() / "log"), "7\n");

  auto closed = spawn(Command{"/bin/true"}, {Stdio::null, StdioSpec::to_fd(1000), Stdio::null});
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error(), "Bad file descriptor (os error 9)");
}

TEST(ProcSpawn, DetachedChildIsReapedAndReported) {
  std::promise<ExitStatus> done;
  // The callback hands the status to the promise, and the test waits on its future for up to 10 s,
  // since nobody calls wait for a detached child.
  auto pid = spawn_detached(sh("exit 7"), {}, [&](ExitStatus s) { done.set_value(s); });
  ASSERT_TRUE(pid.has_value()) << pid.error();
  auto status = done.get_future();
  ASSERT_EQ(status.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(status.get().code, 7);
  // Reaped: no zombie is left under that pid.
  EXPECT_TRUE(gone_soon(*pid));
  // gone_soon is content with a zombie. Here kill has to fail altogether, which happens only after
  // the child has been reaped and its pid is free.
  for (int i = 0; i < 200 && ::kill(*pid, 0) == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_NE(::kill(*pid, 0), 0);

  // Our pipe ends go at once; the child itself runs on.
  auto piped = spawn(Command{"/bin/sleep", {"0.2"}}, {Stdio::pipe, Stdio::pipe, Stdio::pipe});
  ASSERT_TRUE(piped.has_value());
  std::promise<ExitStatus> slept;
  // Gives up ownership of the Child and gets its pid in return. sleep does not use its pipes, so
  // losing our ends does not disturb it and it still ends with success.
  pid_t sleeper = detach(std::move(*piped), [&](ExitStatus s) { slept.set_value(s); });
  EXPECT_GT(sleeper, 0);
  auto sleep_status = slept.get_future();
  ASSERT_EQ(sleep_status.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(sleep_status.get().success());

  // A Child that holds no process has nothing to detach, and -1 says so.
  EXPECT_EQ(detach(Child{}), -1);
  auto missing = spawn_detached(Command{"/nonexistent/server"});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
}

}  // namespace

TEST(ProcRun, ChildFileCreationMask) {
  // The mask can be read only by setting one, so a value is set and the old one put back at once.
  mode_t ours = ::umask(022);
  ::umask(ours);
  struct Case {
    std::optional<mode_t> mask;
    std::string printed;
  } cases[] = {{077, "0077\n"}, {027, "0027\n"}, {std::nullopt, "0022\n"}};
  ::umask(022);
  for (const auto& k : cases) {
    // `umask` prints the shell's own mask. The row without a mask shows the one inherited from
    // this process, which was set to 022 above to make that answer known.
    Command c = sh("umask");
    c.umask = k.mask;
    EXPECT_EQ(run_ok(c).out.bytes, k.printed);
  }
  // umask returns the mask it replaces, so one call both restores the original and proves that the
  // children's masks did not change this process.
  EXPECT_EQ(::umask(ours), 022u);  // ours is untouched
}

// ---- descendants end with their owner --------------------------------------

namespace {

using qy::testing::alive_of;
using qy::testing::escaping_sleepers_script;
using qy::testing::sleeper_pids;

// Reads the pids from the script's output. The count is only an expectation, so the list comes
// back even when it is wrong; callers that index into it must check its size first.
std::vector<pid_t> three_sleepers(const std::string& out) {
  auto pids = sleeper_pids(out);
  EXPECT_EQ(pids.size(), 3u) << out;
  return pids;
}

// Runs the same tree through both ways of finishing a call, since each has its own moment at which
// it stops reading.
TEST(ProcOwner, RunEndsEveryDescendantWhenItReturns) {
  struct Case {
    const char* name;
    bool stop_at_exit;
  } cases[] = {{"read to end of file", false}, {"stop at exit", true}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    RunOptions opts;
    opts.timeout = 30s;
    opts.stop_at_exit = k.stop_at_exit;
    Output o = run_ok(sh(escaping_sleepers_script()), opts);
    EXPECT_TRUE(o.success()) << o.err.bytes;
    // Checked once, without waiting: the descendants must be gone by the time run returns,
    // including those that left the process group.
    EXPECT_EQ(alive_of(three_sleepers(o.out.bytes)), std::vector<pid_t>{});
  }
}

TEST(ProcOwner, AServerStarterKeepsWhatLeftItsGroup) {
  Command starter = sh(escaping_sleepers_script());
  // Relaxes the rule of the test above: what moved to a session of its own may outlive the call,
  // while members of the group still end.
  starter.may_start_server = true;
  RunOptions opts;
  opts.timeout = 30s;
  opts.stop_at_exit = true;
  Output o = run_ok(starter, opts);
  auto pids = three_sleepers(o.out.bytes);
  // Fatal, because the pids are used by position below: the shell's job, the one in its own
  // session, the orphan.
  ASSERT_EQ(pids.size(), 3u);
  // The job and the orphan shared the group and end; the one in a session
  // of its own is the kind of server such a child starts, and runs on.
  EXPECT_TRUE(gone_soon(pids[0]));
  EXPECT_TRUE(still_running(pids[1]));
  EXPECT_TRUE(gone_soon(pids[2]));
  // The second sleeper is expected to be alive still and would otherwise run on after the test.
  for (pid_t p : pids) ::kill(p, SIGKILL);
}

TEST(ProcOwner, TimeoutAndCancelEndDescendantsOutsideTheGroup) {
  // The script's sleepers are out of its group before it hangs.
  std::string script = escaping_sleepers_script();
  // Swaps the script's last command, the 7 characters of "exit 0\n", for a long sleep. The script
  // must contain that text: without it rfind returns npos and replace throws. The sleep writes to
  // /dev/null, and exec lets it keep the shell's pid.
  script.replace(script.rfind("exit 0\n"), 7, "exec sleep 100 >/dev/null\n");
  RunOptions timed;
  // 1500 ms leave the script time to start and print its sleepers before the kill; ending it
  // earlier could leave fewer than three pids in the output.
  timed.timeout = 1500ms;
  timed.stop_at_exit = true;
  Output o = run_ok(sh(script), timed);
  EXPECT_TRUE(o.timed_out);
  EXPECT_EQ(alive_of(three_sleepers(o.out.bytes)), std::vector<pid_t>{});

  std::atomic<bool> stop{false};
  RunOptions cancelled;
  cancelled.timeout = 30s;
  cancelled.cancel_poll = 10ms;
  cancelled.cancel = [&] { return stop.load(); };
  std::thread later([&] {
    std::this_thread::sleep_for(1500ms);
    stop = true;
  });
  Output c = run_ok(sh(script), cancelled);
  later.join();
  EXPECT_TRUE(c.cancelled);
  EXPECT_EQ(alive_of(three_sleepers(c.out.bytes)), std::vector<pid_t>{});
}

TEST(ProcOwner, ADescendantIgnoringSigtermIsKilledAfterTheGrace) {
  // It ignores SIGTERM and left the group: only SIGKILL, 2 s on, ends it.
  RunOptions opts;
  opts.timeout = 30s;
  auto begun = std::chrono::steady_clock::now();
  // The loop waits until the background process exists, and the further 0.3 s give it time to set
  // its trap and print its pid. Were the script to exit sooner, SIGTERM could arrive before it is
  // ignored and the test would not reach the SIGKILL.
  Output o = run_ok(sh("setsid sh -c 'trap \"\" TERM; echo sleeper $$; exec sleep 300 >/dev/null 2>&1' & "
                       "while ! kill -0 $! 2>/dev/null; do sleep 0.01; done; sleep 0.3; exit 0"),
                    opts);
  auto took = std::chrono::steady_clock::now() - begun;
  auto pids = sleeper_pids(o.out.bytes);
  ASSERT_EQ(pids.size(), 1u) << o.out.bytes;
  EXPECT_EQ(alive_of(pids), std::vector<pid_t>{});
  // The lower bound proves that the grace was given before SIGKILL; the upper one that the call
  // did not wait for the sleep of 300 s.
  EXPECT_GE(took, 2s);
  EXPECT_LT(took, 6s);
}

TEST(ProcOwner, SpawnedChildsDescendantsEndWithIt) {
  // Reads until every holder of the write end has closed it, or until a read fails.
  auto read_all = [](int fd) {
    std::string text;
    char buf[512];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
    return text;
  };
  // Waited for.
  {
    auto child = spawn(sh(escaping_sleepers_script()), {Stdio::null, Stdio::pipe, Stdio::inherit});
    ASSERT_TRUE(child.has_value()) << child.error();
    std::string out = read_all(child->stdout_fd());
    EXPECT_TRUE(child->wait().success());
    EXPECT_EQ(alive_of(three_sleepers(out)), std::vector<pid_t>{});
  }
  // Dropped while the script still runs.
  {
    std::string script = escaping_sleepers_script();
    // "ready" comes after the sleepers' lines, so a reader that has seen it has all three pids,
    // and the script is then still running.
    script.replace(script.rfind("exit 0\n"), 7, "echo ready; exec sleep 100 >/dev/null\n");
    std::string out;
    {
      // The inner scope makes the destructor run before the check below. `out` lives outside it so
      // that the pids remain.
      auto child = spawn(sh(script), {Stdio::null, Stdio::pipe, Stdio::inherit});
      ASSERT_TRUE(child.has_value()) << child.error();
      char buf[512];
      while (out.find("ready\n") == std::string::npos) {
        ssize_t n = ::read(child->stdout_fd(), buf, sizeof buf);
        ASSERT_GT(n, 0) << out;
        out.append(buf, static_cast<std::size_t>(n));
      }
    }
    EXPECT_EQ(alive_of(three_sleepers(out)), std::vector<pid_t>{});
  }
  // Detached: they end when it ends.
  {
    qy::testing::TempDir dir;
    int log = ::open((dir.path() / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(log, 0);
    std::promise<ExitStatus> done;
    auto pid = spawn_detached(sh(escaping_sleepers_script()), {Stdio::null, StdioSpec::to_fd(log), Stdio::inherit},
                              [&](ExitStatus s) { done.set_value(s); });
    ::close(log);
    ASSERT_TRUE(pid.has_value()) << pid.error();
    auto status = done.get_future();
    ASSERT_EQ(status.wait_for(20s), std::future_status::ready);
    EXPECT_TRUE(status.get().success());
    // The callback has already fired here, so the check without polling demands that the
    // descendants end before the status is reported.
    EXPECT_EQ(alive_of(three_sleepers(qy::testing::slurp(dir.path() / "out"))), std::vector<pid_t>{});
  }
}

TEST(ProcOwner, DescendantsEndWhenTheOwningProcessDies) {
  // A copy of this test process starts the script, passes on what it
  // printed once its sleepers run, and dies with no chance to clean up: the
  // keeper sees it go and ends the tree.
  int fds[2];
  // Close-on-exec keeps the write end out of the programs started below. Held open by a sleeper,
  // it would keep the read to end of file from finishing.
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  pid_t owner = ::fork();
  ASSERT_GE(owner, 0);
  // The copy reports through its exit status which step failed: 1 for the start, 2 for reading, 3
  // for passing the text on. It leaves by _exit, which runs no destructors, so the Child inside it
  // does not stop the tree.
  if (owner == 0) {
    std::string script = escaping_sleepers_script();
    script.replace(script.rfind("exit 0\n"), 7, "echo ready; exec sleep 100 >/dev/null\n");
    auto child = spawn(sh(script), {Stdio::null, Stdio::pipe, Stdio::inherit});
    if (!child) ::_exit(1);
    std::string out;
    char buf[512];
    while (out.find("ready\n") == std::string::npos) {
      ssize_t n = ::read(child->stdout_fd(), buf, sizeof buf);
      if (n <= 0) ::_exit(2);
      out.append(buf, static_cast<std::size_t>(n));
    }
    if (::write(fds[1], out.data(), out.size()) != static_cast<ssize_t>(out.size())) ::_exit(3);
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string out;
  char buf[512];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int ws = 0;
  ASSERT_EQ(::waitpid(owner, &ws, 0), owner);
  ASSERT_TRUE(WIFEXITED(ws) && WEXITSTATUS(ws) == 0) << ws;
  // Polls, because the tree is ended by another process after the owner has died, and no call here
  // waits for that.
  for (pid_t p : three_sleepers(out)) EXPECT_TRUE(gone_soon(p)) << p;
}

// The answer has two layers: an error when the user cannot be used, and inside it an empty
// optional when no change of user is needed, as for a caller that is not root.
TEST(ProcOwner, OutsideCodeRunsAsAnUnprivilegedUser) {
  if (::geteuid() != 0) {
    auto me = outside_code_user();
    ASSERT_TRUE(me.has_value()) << me.error();
    EXPECT_EQ(*me, std::nullopt);
    return;
  }
  auto nobody = outside_code_user();
  ASSERT_TRUE(nobody.has_value()) << nobody.error();
  ASSERT_TRUE(nobody->has_value());
  EXPECT_EQ((*nobody)->uid, 65534u);
  EXPECT_EQ(outside_code_user("root").error(), "user `root` is root");
  EXPECT_EQ(outside_code_user("no-such-user-here").error(), "no user `no-such-user-here`");
  EXPECT_EQ(outside_code_user("0").error(), "user `0` is root");
  // This is uid_t's value for -1, which the calls that set ids take as "leave unchanged", so it
  // must not pass as a user.
  EXPECT_EQ(outside_code_user("4294967295").error(), "no user `4294967295`");
  // A number is an id, with an account (its group) or without (the same number).
  auto by_id = outside_code_user("65534");
  ASSERT_TRUE(by_id.has_value() && by_id->has_value()) << (by_id ? "" : by_id.error());
  EXPECT_EQ((*by_id)->uid, 65534u);
  EXPECT_EQ((*by_id)->gid, (*nobody)->gid);
  const uid_t idle = qy::testing::idle_uid();
  auto bare = outside_code_user(std::to_string(idle));
  ASSERT_TRUE(bare.has_value() && bare->has_value()) << (bare ? "" : bare.error());
  EXPECT_EQ((*bare)->uid, idle);
  // An id without an account has no group on record, so its own number serves as the group.
  EXPECT_EQ((*bare)->gid, static_cast<gid_t>(idle));

  Command id = sh("id -u; id -g; id -G");
  id.user = **nobody;
  // Also proves that root's supplementary groups are gone, since `id -G` must print the one group
  // alone.
  EXPECT_EQ(run_ok(id).out.bytes, fmt_ids((*nobody)->uid, (*nobody)->gid));
  id.user = **bare;
  EXPECT_EQ(run_ok(id).out.bytes, fmt_ids(idle, static_cast<gid_t>(idle)));
  // The cap binds a user that is not root; the id of its own runs nothing
  // but the hog, which forks once more before the cap. The hog is handed
  // over from a folder made for it: the checkout may be closed to others.
  qy::testing::TempDir handed;
  Command forks{(qy::testing::programs_for_others(handed.path(), {QL_PROC_HOG}) / "ql_proc_hog").string(),
                {"fork", "100000"}};
  forks.user = **bare;
  // The hog counts as one process and its first fork as the second, so the next is refused and it
  // prints 1.
  forks.limits.processes = 2;
  RunOptions bounded;
  bounded.timeout = 20s;
  Output o = run_ok(forks, bounded);
  ASSERT_TRUE(o.success()) << o.status.describe() << o.err.bytes;
  EXPECT_EQ(o.out.bytes, "1\n");

  // From a folder closed to that user the start says which folder and who.
  qy::testing::TempDir closed;  // 0700, ours
  // The program itself can be run; what stops the other user is the 0700 folder around it, and the
  // error has to name that folder.
  stdfs::copy_file("/bin/true", closed.path() / "true");
  Command shut{(closed.path() / "true").string()};
  shut.user = **bare;
  auto refused = run(shut);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "cannot start " + (closed.path() / "true").string() + " as uid " + std::to_string(idle) +
                                 ": that user cannot enter " + closed.path().string());
  // The same question asked without a start: the result is the folder that bars the way, or
  // nothing when the path is open to that user.
  EXPECT_EQ(folder_closed_to(closed.path() / "true", **bare), closed.path().string());
  EXPECT_EQ(folder_closed_to("/bin/true", **bare), std::nullopt);
  // The message changes with the user: a known account is given by name and uid, while the bare id
  // above has only its number.
  shut.user = **nobody;
  refused = run(shut);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "cannot start " + (closed.path() / "true").string() + " as nobody (uid 65534)" +
                                 ": that user cannot enter " + closed.path().string());
}

}  // namespace

namespace {

TEST(ProcConfine, WritesOnlyBeneathTheGivenPaths) {
  qy::testing::TempDir dir;
  stdfs::create_directories(dir.path() / "mine");
  stdfs::create_directories(dir.path() / "sibling");
  qy::testing::put(dir.path() / "sibling" / "kept", "original\n");
  qy::testing::put(dir.path() / "tool", "read me\n");
  // Reading `../tool` is allowed while writing there is not. Each forbidden step is followed by
  // `||`, so its refusal prints a line and the script goes on. A step that got through would print
  // nothing, and the output would lack its line.
  Command c = sh(
      "cat ../tool; echo made > new && mkdir sub && echo deep > sub/x && mv new sub/y && echo ok;"
      " echo forged > ../sibling/kept || echo refused sibling;"
      " echo forged > ../sibling/new || echo refused create;"
      " rm ../tool 2>/dev/null || echo refused rm;"
      " ln -s /etc/passwd ../link 2>/dev/null || echo refused link;"
      " echo quiet > /dev/null && echo null ok");
  c.cwd = dir.path() / "mine";
  // /dev/null has to be listed like any other path, since the script also opens it for writing.
  c.write_only_beneath = std::vector<stdfs::path>{dir.path() / "mine", "/dev/null"};
  Output o = run_ok(c);
  EXPECT_EQ(o.out.bytes,
            "read me\nok\nrefused sibling\nrefused create\nrefused rm\nrefused link\nnull ok\n")
      << o.err.bytes;
  EXPECT_EQ(qy::testing::slurp(dir.path() / "mine" / "sub" / "y"), "made\n");
  EXPECT_EQ(qy::testing::slurp(dir.path() / "sibling" / "kept"), "original\n");
  EXPECT_FALSE(stdfs::exists(dir.path() / "sibling" / "new"));
  EXPECT_TRUE(stdfs::exists(dir.path() / "tool"));

  // What the child starts is bound too, even when it leaves the group.
  Command escaped = sh("setsid sh -c 'echo forged > ../sibling/kept' ; echo done");
  escaped.cwd = dir.path() / "mine";
  escaped.write_only_beneath = std::vector<stdfs::path>{dir.path() / "mine"};
  // "done" appears whether or not the write was refused, because of the `;`. The proof is the
  // unchanged file read next.
  EXPECT_EQ(run_ok(escaped).out.bytes, "done\n");
  EXPECT_EQ(qy::testing::slurp(dir.path() / "sibling" / "kept"), "original\n");

  Command missing = sh("true");
  // A path that does not exist fails the start, with the path in the message, instead of being
  // skipped.
  missing.write_only_beneath = std::vector<stdfs::path>{dir.path() / "absent"};
  auto refused = run(missing);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), (dir.path() / "absent").string() + ": No such file or directory (os error 2)");
}

}  // namespace

// ---- the keeper's own end, and what a child leaves behind -------------------

namespace {

using qy::testing::alive_of;
using qy::testing::sleeper_pids;

pid_t parent_of(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  auto close = line.rfind(')');
  // The parent's pid follows the state letter, four characters after the `)`: in "42 (sh) S 7 ..."
  // the `)` is at 6 and the 7 at 10. atoi stops at the next space. -1 means that there was no
  // entry to read.
  return close == std::string::npos ? -1 : static_cast<pid_t>(std::atoi(line.c_str() + close + 4));
}

// The escaping sleepers, one more in a session of its own that ignores
// SIGTERM, then the script stays: "ready" once all of them run.
std::string a_tree_that_stays() {
  std::string script = qy::testing::escaping_sleepers_script();
  // The fourth sleeper prints its own pid. The loop waits until it exists and the extra 0.2 s let
  // it set its trap, so "ready" follows all four lines.
  script.replace(script.rfind("exit 0\n"), 7,
                 "setsid sh -c 'trap \"\" TERM; echo sleeper $$; exec sleep 300 >/dev/null 2>&1' &\n"
                 "while ! kill -0 $! 2>/dev/null; do sleep 0.01; done; sleep 0.2\n"
                 "echo ready; exec sleep 100 >/dev/null\n");
  return script;
}

// Also stops at end of file or on a failed read and returns what came so far, so callers check the
// number of pids. A script that does not print "ready" is simply read to its end.
std::string read_until_ready(int fd) {
  std::string out;
  char buf[512];
  while (out.find("ready\n") == std::string::npos) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

TEST(ProcKeeper, AKilledKeeperLeavesNoDescendantAndStopSaysSo) {
  // The keeper is the child's parent, its guard the keeper's parent; with
  // either killed the other ends the tree, and the status names the end.
  struct Case {
    const char* name;
    int up;  // generations above the child
  } cases[] = {{"the keeper", 1}, {"its guard", 2}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto child = spawn(sh(a_tree_that_stays()), {Stdio::null, Stdio::pipe, Stdio::inherit});
    ASSERT_TRUE(child.has_value()) << child.error();
    const std::string out = read_until_ready(child->stdout_fd());
    auto pids = sleeper_pids(out);
    ASSERT_EQ(pids.size(), 4u) << out;
    pid_t target = child->pid();
    // One step up from the child is the keeper, two steps up its guard.
    for (int i = 0; i < k.up; ++i) target = parent_of(target);
    // A wrong step up could land on init or on this test process, and the next line sends SIGKILL.
    ASSERT_GT(target, 1);
    ASSERT_NE(target, ::getpid());
    ASSERT_EQ(::kill(target, SIGKILL), 0);
    // The child itself has to end as well, not just the sleepers it started.
    pids.push_back(child->pid());
    for (pid_t p : pids) EXPECT_TRUE(gone_soon(p)) << p;
    ExitStatus status = child->stop(100ms);
    EXPECT_EQ(status.keeper_end, "killed by signal 9 (Killed)");
    // With the keeper or guard gone the tree is ended by SIGTERM first, to which the child, a
    // plain sleep by now, gives way. The status therefore carries the child's signal and the
    // keeper's end side by side.
    EXPECT_EQ(status.signal, SIGTERM);
    EXPECT_EQ(status.describe(), "signal 15 (Terminated); its keeper was killed by signal 9 (Killed)");
    EXPECT_FALSE(status.success());
  }
}

TEST(ProcKeeper, AChildThatKillsItsKeeperFreesNothing) {
  // Posted code may know its parent: killing it leaves the tree to the guard.
  std::string script = qy::testing::escaping_sleepers_script();
  // `$PPID` is the keeper, the child's parent. After killing it the script stays on as a sleep, so
  // its end has to come from the guard.
  script.replace(script.rfind("exit 0\n"), 7, "kill -9 $PPID; exec sleep 100 >/dev/null\n");
  RunOptions opts;
  opts.timeout = 60s;
  auto begun = std::chrono::steady_clock::now();
  Output o = run_ok(sh(script), opts);
  // 20 s lies well below both the 60 s timeout and the sleep of 100 s, so neither of them can have
  // ended the call.
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 20s);
  EXPECT_FALSE(o.timed_out);
  EXPECT_FALSE(o.success());
  EXPECT_EQ(o.status.keeper_end, "killed by signal 9 (Killed)");
  auto pids = sleeper_pids(o.out.bytes);
  ASSERT_EQ(pids.size(), 3u) << o.out.bytes;
  for (pid_t p : pids) EXPECT_TRUE(gone_soon(p)) << p;
}

// 100 sleepers, printed as "sleeper PID": plain, in sessions of their own,
// ignoring SIGTERM, and both; then the script's own cgroup, "k" its keeper's
// pid and "g" its guard's.
std::string a_hundred_sleepers() {
  // 25 rounds of 4 make the 100. All their streams go to /dev/null, so none holds the output pipe.
  // setsid forks only when it leads a process group, which a background job of this shell does
  // not, so `$!` is the sleeper's own pid. An ignored SIGTERM stays ignored across exec. The
  // guard's pid is the fourth field of the keeper's stat line, its parent.
  return "n=0\n"
         "while [ $n -lt 25 ]; do\n"
         "  sleep 300 </dev/null >/dev/null 2>&1 & echo \"sleeper $!\"\n"
         "  setsid sleep 300 </dev/null >/dev/null 2>&1 & echo \"sleeper $!\"\n"
         "  sh -c 'trap \"\" TERM; exec sleep 300' </dev/null >/dev/null 2>&1 & echo \"sleeper $!\"\n"
         "  setsid sh -c 'trap \"\" TERM; exec sleep 300' </dev/null >/dev/null 2>&1 & echo \"sleeper $!\"\n"
         "  n=$((n+1))\n"
         "done\n"
         "echo \"cgroup $(grep '^0::' /proc/self/cgroup)\"\n"
         "k=$PPID; g=$(cut -d' ' -f4 /proc/$k/stat)\n";
}

bool has_cgroup2() {
  std::ifstream in("/proc/self/mountinfo");
  // In mountinfo the filesystem type follows a lone dash, so the pattern matches the type and not
  // a path that happens to contain the word.
  for (std::string line; std::getline(in, line);)
    if (line.find(" - cgroup2 ") != std::string::npos) return true;
  return false;
}

std::string own_cgroup_line() {
  std::ifstream in("/proc/self/cgroup");
  // The entry that starts with "0::" is the one for cgroup version 2. The result is empty when
  // there is none.
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("0::")) return line;
  return {};
}

TEST(ProcKeeper, ACommandCannotOutliveItsCallByKillingItsKeeperAndGuard) {
  // Each half of the keeper ends the tree when the other dies; with both
  // gone at once (stopped first, so neither sees the other go) what the
  // command started is ended by its cgroup, where we may make one.
  struct Case {
    const char* name;
    const char* act;  // what the command does after starting its sleepers
    bool both;
  } cases[] = {
      {"kills its keeper", "kill -9 $k; exit 0\n", false},
      {"kills its guard", "kill -9 $g; exit 0\n", false},
      {"kills both", "kill -STOP $k $g; kill -9 $k $g; exit 0\n", true},
      // Nothing reports its exit: the call's timeout ends it.
      {"stops both", "kill -STOP $k $g; exit 0\n", true},
      {"both killed from outside at the same instant", "echo ready; exec sleep 300 >/dev/null\n", true},
  };
  const std::string ours = own_cgroup_line();
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // The last row does its killing from this process and needs a live Child to find the keeper;
    // the other rows do it inside the script and go through run.
    const bool outside = std::string_view(k.act).starts_with("echo ready");
    std::string out;
    ExitStatus status;
    std::chrono::steady_clock::time_point killed;
    if (outside) {
      auto child = spawn(sh(a_hundred_sleepers() + k.act), {Stdio::null, Stdio::pipe, Stdio::inherit});
      ASSERT_TRUE(child.has_value()) << child.error();
      out = read_until_ready(child->stdout_fd());
      const pid_t keeper = parent_of(child->pid());
      const pid_t guard = parent_of(keeper);
      ASSERT_GT(guard, 1);
      ASSERT_NE(guard, ::getpid());
      // Both are stopped before either is killed: a stopped process cannot act on the other's
      // death, so the two go as if at the same instant.
      ASSERT_EQ(::kill(keeper, SIGSTOP), 0);
      ASSERT_EQ(::kill(guard, SIGSTOP), 0);
      ASSERT_EQ(::kill(keeper, SIGKILL), 0);
      ASSERT_EQ(::kill(guard, SIGKILL), 0);
      killed = std::chrono::steady_clock::now();
      status = child->wait();
    } else {
      RunOptions opts;
      const bool stops = std::string_view(k.name) == "stops both";
      // With both halves stopped no exit is reported, so the short timeout is what ends the call,
      // and timed_out must be true in that row alone.
      opts.timeout = stops ? 5s : 60s;
      const auto begun = std::chrono::steady_clock::now();
      Output o = run_ok(sh(a_hundred_sleepers() + k.act), opts);
      killed = std::chrono::steady_clock::now();
      EXPECT_LT(killed - begun, 30s);
      EXPECT_EQ(o.timed_out, stops);
      out = o.out.bytes;
      status = o.status;
    }
    if (std::string_view(k.name) != "stops both")
      EXPECT_EQ(status.keeper_end, "killed by signal 9 (Killed)") << status.describe();
    auto pids = sleeper_pids(out);
    ASSERT_EQ(pids.size(), 100u) << out;
    // The script printed its own cgroup line. If it differs from ours, the tree was given a cgroup
    // of its own. Without version 2 both lines are empty, the search for "cgroup " and a newline
    // succeeds, and this is false.
    const bool own_cgroup = out.find("cgroup " + ours + "\n") == std::string::npos;
    // Root may make cgroups wherever the machine has the hierarchy.
    if (::geteuid() == 0 && has_cgroup2()) EXPECT_TRUE(own_cgroup) << out.substr(out.find("cgroup "));
    // Without a cgroup nothing is left to end the tree once both are gone. The skip leaves the
    // whole test, so the later rows do not run either.
    if (k.both && !own_cgroup)
      GTEST_SKIP() << "no cgroup of its own for a tree here (" << ours
                   << "): with its keeper and guard killed together, what a command started is left running";
    std::vector<pid_t> left = alive_of(pids);
    // The sleepers get 3 s from the kill, or from the return of run. Each pass asks only about
    // those still alive in the one before.
    while (!left.empty() && std::chrono::steady_clock::now() < killed + 3s) {
      std::this_thread::sleep_for(20ms);
      left = alive_of(left);
    }
    EXPECT_EQ(left.size(), 0u);
  }
}

TEST(ProcKeeper, WhatAChildLeavesRunningEndsAtItsExit) {
  // Without stop_at_exit the call reads to end of file: a sleeper holding
  // the pipes is ended when the child exits (SIGKILL 2 s on when it ignores
  // SIGTERM), so the call answers then, not at the timeout.
  struct Case {
    const char* name;
    std::string script;
    std::chrono::milliseconds at_least;
  } cases[] = {
      {"holds the output", "echo before; sleep 60 & echo sleeper $!; exit 4", 0ms},
      {"ignores SIGTERM", "echo before; sh -c 'trap \"\" TERM; echo sleeper $$; exec sleep 60' & "
                          "while ! kill -0 $! 2>/dev/null; do sleep 0.01; done; sleep 0.2; exit 4",
       2s},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    RunOptions opts;
    opts.timeout = 60s;
    auto begun = std::chrono::steady_clock::now();
    Output o = run_ok(sh(k.script), opts);
    auto took = std::chrono::steady_clock::now() - begun;
    EXPECT_FALSE(o.timed_out);
    EXPECT_EQ(o.status.code, 4);
    // The first line was written before the sleeper started, so output from before and after its
    // start is collected even though the sleeper keeps the pipe open.
    EXPECT_TRUE(o.out.bytes.starts_with("before\nsleeper ")) << o.out.bytes;
    // The sleeper that ignores SIGTERM must cost the full 2 s of grace; the other has no lower
    // bound.
    EXPECT_GE(took, k.at_least);
    EXPECT_LT(took, 20s);
    auto pids = sleeper_pids(o.out.bytes);
    ASSERT_EQ(pids.size(), 1u) << o.out.bytes;
    EXPECT_FALSE(still_running(pids[0]));
  }

  // A spawned child's leftovers end at its exit too, waited for or not.
  auto child = spawn(sh("sleep 60 >/dev/null & echo sleeper $!"), {Stdio::null, Stdio::pipe, Stdio::inherit});
  ASSERT_TRUE(child.has_value()) << child.error();
  // The sleeper does not hold the pipe and the script prints no "ready", so this returns at end of
  // file, once the shell has let go of the pipe.
  const std::string out = read_until_ready(child->stdout_fd());
  auto pids = sleeper_pids(out);
  ASSERT_EQ(pids.size(), 1u) << out;
  // Comes before wait on purpose: the leftover has to end through the child's exit alone, with
  // nobody asking for the status yet.
  EXPECT_TRUE(gone_soon(pids[0]));
  EXPECT_TRUE(child->wait().success());
}

TEST(ProcKeeper, SignalsGoToTheGroupByPidfd) {
  auto child = spawn(sh("sleep 60 & echo sleeper $!; wait"), {Stdio::null, Stdio::pipe, Stdio::inherit});
  ASSERT_TRUE(child.has_value()) << child.error();
  char buf[64] = {};
  // The shell prints a single short line and then waits, so one read is enough, and the sleeper
  // runs by then.
  ASSERT_GT(::read(child->stdout_fd(), buf, sizeof buf - 1), 0);
  auto pids = sleeper_pids(buf);
  ASSERT_EQ(pids.size(), 1u) << buf;
  EXPECT_TRUE(child->send_signal(SIGKILL));
  EXPECT_TRUE(gone_soon(pids[0]));  // a member of its group
  EXPECT_EQ(child->wait().signal, SIGKILL);
  // After wait has taken the status the pid may belong to another process, so the signal is
  // refused and the caller learns it from false.
  EXPECT_FALSE(child->send_signal(SIGTERM));  // its end has been seen
}

}  // namespace
