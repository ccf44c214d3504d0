/*
 * Checks fake command-line programs by running them as real child processes. A test adds fakes to
 * a FakeBin, starts them by name through a PATH that begins with its folder, and compares the
 * output and exit status with what the reply asked for. The calls read back from the FakeBin then
 * show what the fake itself was given. Tests about waiting use time bounds far from the fake's own
 * delay, so a slow machine does not decide the outcome.
 */
#include "tests/support/fake_program.hpp"

#include <signal.h>
#include <sys/resource.h>

#include <filesystem>
#include <future>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "lib/proc/proc.hpp"

using namespace qy::testing;
using namespace std::chrono_literals;

namespace {

// A program that cannot be started fails the test here and yields an empty Output, so the caller's
// checks still run. Tests that expect a failed start call qy::proc::run() themselves.
qy::proc::Output run(const FakeBin& bin, const std::string& name, std::vector<std::string> args,
                     std::optional<std::string> stdin_data = std::nullopt,
                     std::optional<std::chrono::milliseconds> timeout = 20s) {
  qy::proc::Command cmd(name, std::move(args));
  cmd.search_path = true;
  // path_env() gives a whole PATH=... entry, and the 5 characters cut off are "PATH=". The mark's
  // value has an '=' of its own, to show that a recorded variable is split at the first one only.
  cmd.env.set("PATH", bin.path_env().substr(5)).set("FAKE_TEST_MARK", "m=1");
  qy::proc::RunOptions opts;
  opts.stdin_data = std::move(stdin_data);
  opts.timeout = timeout;
  auto r = qy::proc::run(cmd, opts);
  EXPECT_TRUE(r) << (r ? "" : r.error());
  return r ? *r : qy::proc::Output{};
}

TEST(FakeProgram, RecordsArgvEnvironmentCwdAndStdin) {
  FakeBin bin;
  const std::string path = bin.add("gh");
  EXPECT_EQ(path, (bin.dir() / "gh").string());
  // The newline, the quotes, a byte that is not UTF-8 and the empty argument below would each be
  // damaged by a record kept as plain lines of text.
  const std::string odd = "a b\n\"c\"\xff";
  // The length is given because the data holds a zero byte, at which a plain C string would end: 2
  // + 1 + 4 = 7 bytes.
  auto out = run(bin, "gh", {"api", odd, ""}, std::string("in\0put\n", 7));
  EXPECT_TRUE(out.success()) << out.status.describe() << out.err.bytes;
  EXPECT_EQ(out.out.bytes, "");
  auto calls = bin.calls("gh");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].argv[0], "gh");  // as the caller gave it
  EXPECT_EQ(calls[0].args(), (std::vector<std::string>{"api", odd, ""}));
  EXPECT_EQ(calls[0].getenv("FAKE_TEST_MARK"), "m=1");
  EXPECT_EQ(calls[0].getenv("PATH")->rfind(bin.dir().string() + ":", 0), 0u);
  EXPECT_EQ(calls[0].stdin_bytes, std::string("in\0put\n", 7));
  EXPECT_EQ(calls[0].cwd, std::filesystem::current_path().string());
  EXPECT_GT(calls[0].pid, 0);
  EXPECT_EQ(calls[0].rule, -1);
}

TEST(FakeProgram, RepliesByRuleInTurnWithTheLastRepeating) {
  FakeBin bin;
  bin.add("gh", FakeProgram()
                    .on({"auth", "token"}, FakeReply().prints("tok-1\n"))
                    .on({"auth", "token"}, FakeReply().prints("tok-2\n").prints_err("warn\n").exits(4))
                    .on({"api"}, FakeReply().prints("{}"))
                    .otherwise(FakeReply().prints_err("gh: unknown command\n").exits(1)));
  // Rules match the leading arguments, and replies for the same arguments are used in turn: the
  // first "auth token" gets tok-1, the second tok-2 in spite of its extra arguments, and the third
  // tok-2 again. "auth" alone is too short for the rule and falls to the default. The order of the
  // rows therefore matters.
  struct Case {
    std::vector<std::string> args;
    std::string out, err;
    int code;
  } cases[] = {
      {{"auth", "token"}, "tok-1\n", "", 0},
      {{"auth", "token", "--host", "x"}, "tok-2\n", "warn\n", 4},
      {{"auth", "token"}, "tok-2\n", "warn\n", 4},
      {{"auth"}, "", "gh: unknown command\n", 1},
      {{"api", "/user"}, "{}", "", 0},
      {{}, "", "gh: unknown command\n", 1},
  };
  for (const auto& c : cases) {
    auto out = run(bin, "gh", c.args);
    EXPECT_EQ(out.out.bytes, c.out) << c.args.size();
    EXPECT_EQ(out.err.bytes, c.err);
    EXPECT_EQ(out.status.code, c.code);
  }
  auto calls = bin.calls("gh");
  ASSERT_EQ(calls.size(), 6u);
  // Both "auth token" replies belong to rule 0, which makes "api" rule 1 although it was added
  // third. The default reply is recorded as -1.
  EXPECT_EQ(calls[0].rule, 0);
  EXPECT_EQ(calls[3].rule, -1);
  EXPECT_EQ(calls[4].rule, 1);
}

TEST(FakeProgram, ExactBytesFloodsFilesAndSignals) {
  FakeBin bin;
  const std::string bytes("\xff\xfe\0ok\r\n", 7);
  // The pattern is repeated and cut at the byte count, so 5 bytes of "ab" are "ababa".
  bin.add("raw", FakeReply().prints(bytes).floods_err(5, "ab").exits(0));
  auto raw = run(bin, "raw", {});
  EXPECT_EQ(raw.out.bytes, bytes);
  EXPECT_EQ(raw.err.bytes, "ababa");

  bin.add("big", FakeReply().floods(10u << 20, "0123456789abcdef").prints("END"));
  auto big = run(bin, "big", {});
  // 10485760 bytes are exactly 655360 rounds of the 16-byte pattern, so the flood ends in "cdef"
  // just before END. That is far more than a pipe holds, so the output must be drained while the
  // fake runs.
  ASSERT_EQ(big.out.bytes.size(), (10u << 20) + 3);
  EXPECT_EQ(big.out.bytes.substr(0, 20), "0123456789abcdef0123");
  EXPECT_EQ(big.out.bytes.substr(big.out.bytes.size() - 7), "cdefEND");

  TempDir work;
  bin.add("cargo", FakeReply().writes_file("target/release/app", "built\n"));
  // Built by hand because the run() helper sets no working folder, and the file's relative path
  // must land in the folder of the call.
  qy::proc::Command cargo("cargo", {"build"});
  cargo.search_path = true;
  cargo.env.set("PATH", bin.path_env().substr(5));
  cargo.cwd = work.path();
  ASSERT_TRUE(qy::proc::run(cargo));
  EXPECT_EQ(slurp(work.path() / "target/release/app"), "built\n");
  EXPECT_EQ(bin.calls("cargo").at(0).cwd, work.path().string());

  bin.add("dies", FakeReply().prints("before\n").kills_itself(SIGKILL));
  auto dies = run(bin, "dies", {});
  // What was printed before the signal must still arrive, even though SIGKILL leaves the fake no
  // chance to flush.
  EXPECT_EQ(dies.out.bytes, "before\n");
  EXPECT_EQ(dies.status.signal, SIGKILL);
  bin.add("term", FakeReply().kills_itself(SIGTERM));
  EXPECT_EQ(run(bin, "term", {}).status.signal, SIGTERM);
}

TEST(FakeProgram, SleepsUntilTheDeadlineKillsIt) {
  FakeBin bin;
  bin.add("slow", FakeReply().prints("started\n").sleeps(30s).prints("never\n"));
  const auto t0 = std::chrono::steady_clock::now();
  auto out = run(bin, "slow", {}, std::nullopt, 300ms);
  // The bound lies well above the 300 ms deadline and well below the 30 s sleep, so it fails only
  // if the sleep was waited for.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
  EXPECT_TRUE(out.timed_out);
  EXPECT_EQ(out.out.bytes, "started\n");
  EXPECT_EQ(out.status.signal, SIGKILL);
}

TEST(FakeProgram, WaitsForItsFileThenGoesOn) {
  FakeBin bin;
  TempDir dir;
  const auto go = dir.path() / "go";
  bin.add("held", FakeReply().prints("a\n").waits_for_file(go.string()).prints("b\n"));
  // run() blocks until the fake ends, so it needs a thread of its own while this one creates the
  // file. The future is declared after bin and dir: if an assertion leaves the test early, its
  // destructor waits for the run before their folders go.
  auto held = std::async(std::launch::async, [&] { return run(bin, "held", {}); });
  // Without this wait, the 100 ms below could pass before the fake had even started and would
  // prove nothing.
  ASSERT_TRUE(bin.wait_for_calls("held", 1));
  EXPECT_EQ(held.wait_for(100ms), std::future_status::timeout);
  put(go, "");
  auto out = held.get();
  EXPECT_EQ(out.out.bytes, "a\nb\n");
  EXPECT_EQ(out.status.code, 0);
  // The ceiling ends a wait nobody ends.
  bin.add("gives-up", FakeReply().waits_for_file((dir.path() / "never").string(), 50ms).prints("on\n"));
  EXPECT_EQ(run(bin, "gives-up", {}).out.bytes, "on\n");
}

// Found first on PATH, it cannot be run: the host's program of that name,
// further down, is never reached.
TEST(FakeProgram, UnstartableHidesTheHostsProgram) {
  FakeBin bin;
  bin.add("sh-too", FakeReply());
  bin.add_unstartable("sh-too");
  // Hides sh as well, so a search of this PATH cannot reach the host's shell; the shell further
  // down is therefore started by its full path.
  bin.add_unstartable("sh");
  qy::proc::Command direct("sh-too");
  direct.search_path = true;
  direct.env.set("PATH", bin.path_env().substr(5));
  auto r = qy::proc::run(direct);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("Exec format error"), std::string::npos) << r.error();
  qy::proc::Command viashell("/bin/sh", {"-c", "sh-too; echo \"status $?\""});
  viashell.env.set("PATH", bin.path_env().substr(5));
  auto s = qy::proc::run(viashell);
  ASSERT_TRUE(s) << s.error();
  // The shell goes on after the failed command, so the run itself succeeds and the failure shows
  // only in the echoed 127.
  EXPECT_EQ(s->out.bytes, "status 127\n");
  // The fake program the name was linked to before is untouched.
  bin.add("still", FakeReply().prints("ran"));
  EXPECT_EQ(run(bin, "still", {}).out.bytes, "ran");
  EXPECT_TRUE(bin.calls("sh-too").empty());
}

TEST(FakeProgram, StdinModesAndLingeringProcesses) {
  FakeBin bin;
  bin.add("deaf", FakeReply().ignores_stdin().prints("ok"));
  auto deaf = run(bin, "deaf", {}, std::string(1000, 'x'));
  EXPECT_EQ(deaf.out.bytes, "ok");
  // No value means that stdin was not read, as distinct from an empty string for stdin read and
  // found empty.
  EXPECT_EQ(bin.calls("deaf").at(0).stdin_bytes, std::nullopt);

  // The fake ends at once, but what it left behind holds stdout open: the
  // reader sees the end when the fake's exit ends its group, long before
  // the deadline.
  bin.add("forks", FakeReply().prints("parent\n").lingers(30s));
  const auto t0 = std::chrono::steady_clock::now();
  auto forks = run(bin, "forks", {}, std::nullopt, 30s);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
  EXPECT_EQ(forks.out.bytes, "parent\n");
  EXPECT_FALSE(forks.timed_out);
  EXPECT_TRUE(forks.success());
  const pid_t group = bin.calls("forks").at(0).pid;
  // The fake's pid is also its group's id. Signal 0 sends nothing and only asks whether the group
  // has a process, so -1 shows that the lingering one is gone too.
  EXPECT_EQ(::kill(-group, 0), -1);
}

TEST(FakeProgram, RunawaysStopAtTheirCeilingWithoutALimit) {
  FakeBin bin;
  // No limit is set on these runs, so each fake has to stop by itself; it then says so on stderr
  // and exits with 0, which tells this end apart from being stopped by a limit.
  bin.add("files", FakeReply().hogs(Hog::files, 50));
  auto files = run(bin, "files", {});
  EXPECT_EQ(files.err.bytes, "fake: files ceiling reached\n");
  EXPECT_EQ(files.status.code, 0);
  bin.add("mem", FakeReply().hogs(Hog::memory, 16 << 20));
  EXPECT_EQ(run(bin, "mem", {}).err.bytes, "fake: memory ceiling reached\n");
  bin.add("cpu", FakeReply().hogs(Hog::cpu, 50));
  EXPECT_EQ(run(bin, "cpu", {}).err.bytes, "fake: cpu ceiling reached\n");
}

TEST(FakeProgram, ConcurrentCallsAreAllRecorded) {
  FakeBin bin;
  bin.add("tool", FakeReply().prints("x"));
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; ++i)
    ts.emplace_back([&, i] { run(bin, "tool", {std::to_string(i)}); });
  // Joined before the assertion, because returning from the test with a running std::thread would
  // terminate the whole process.
  for (auto& t : ts) t.join();
  ASSERT_TRUE(bin.wait_for_calls("tool", 8, 1s));
  std::set<std::string> seen;
  for (const auto& c : bin.calls("tool")) seen.insert(c.args().at(0));
  // Each call passed its own number, so eight distinct values show that no record was lost or
  // overwritten by another.
  EXPECT_EQ(seen.size(), 8u);
  // Asking for a ninth call must time out, which shows that no call was recorded twice.
  EXPECT_FALSE(bin.wait_for_calls("tool", 9, 20ms));
}

TEST(FakeProgram, NamesMustBePlainFileNames) {
  FakeBin bin;
  for (const char* bad : {"", "a/b", ".hidden"}) EXPECT_THROW(bin.add(bad), std::invalid_argument) << bad;
  // An exit status has 8 bits, so 256 would reach the caller as 0 and look like success.
  EXPECT_THROW(FakeReply().exits(256), std::invalid_argument);
}

TEST(FakeProgram, PrependToPathReachesTheFakeByName) {
  FakeBin bin;
  bin.add("quillory-fake-only-here", FakeReply().prints("found"));
  // Declared after bin and so destroyed first: PATH is put back before the fake's folder goes.
  ScopedEnv env;
  bin.prepend_to_path(env);
  // No PATH is set on this command, so the fake can be found only through the changed environment
  // of the test process.
  qy::proc::Command cmd("quillory-fake-only-here");
  cmd.search_path = true;
  auto r = qy::proc::run(cmd);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->out.bytes, "found");
}

}  // namespace
