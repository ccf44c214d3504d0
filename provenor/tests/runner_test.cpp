/*
 * Runs execute() on scripted fake programs and checks the two ways a run can come back: a result
 * with ok, both streams and the time taken, or an error text when it could not start or passed its
 * deadline. A typical test registers a fake in bin_, gets a Command from lean() and passes dir_ as
 * the folder under which logs/stdout and logs/stderr are written, then reads the result, the logs
 * or the recorded calls. The remaining tests cover event_count, run_limits and read_log directly.
 */
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "provenor/limits.hpp"
#include "provenor/run_memory.hpp"
#include "provenor/runner.hpp"
#include "tests/support/escapees.hpp"
#include "tests/support/fake_program.hpp"
#include "tests/support/support.hpp"

namespace qy::provenor {
namespace {

using qy::testing::FakeReply;

using qy::testing::slurp;

int live_members(pid_t pgid) { return qy::testing::live_group_members(pgid); }

class ProvenorRunner : public ::testing::Test {
 protected:
  qy::proc::Command lean(std::vector<std::string> args = {}) {
    qy::proc::Command c(bin_.program("lean"), std::move(args));
    c.cwd = dir_.path();
    return c;
  }
  // gtest builds a new fixture for each test, so neither logs nor recorded calls carry over from
  // one test to the next.
  qy::testing::TempDir dir_;
  qy::testing::FakeBin bin_;
};

TEST_F(ProvenorRunner, BothStreamsAndTheStatus) {
  bin_.add("lean", qy::testing::FakeProgram()
                       .on({"good"}, FakeReply().prints("out\n").prints_err("err\n").sleeps(std::chrono::milliseconds(60)))
                       .on({"bad"}, FakeReply().prints("half\n").exits(1))
                       .on({"signal"}, FakeReply().kills_itself(15)));
  auto good = execute(lean({"good"}), 120, dir_.path());
  ASSERT_TRUE(good) << good.error();
  EXPECT_TRUE(good->ok);
  EXPECT_EQ(good->stdout_text, "out\n");
  EXPECT_EQ(good->stderr_text, "err\n");
  EXPECT_GE(good->millis, 60u);

  auto bad = execute(lean({"bad"}), 120, dir_.path());
  ASSERT_TRUE(bad) << bad.error();
  EXPECT_FALSE(bad->ok);
  EXPECT_EQ(bad->stdout_text, "half\n");
  // A second run in the same directory starts with empty logs.
  EXPECT_EQ(bad->stderr_text, "");
  EXPECT_EQ(slurp(dir_.path() / "logs" / "stderr"), "");

  auto sig = execute(lean({"signal"}), 120, dir_.path());
  ASSERT_TRUE(sig) << sig.error();
  // Death by a signal is still a result, with ok false; the error side is for runs that did not
  // start or were timed out.
  EXPECT_FALSE(sig->ok);
}

TEST_F(ProvenorRunner, TimeOutKillsTheWholeGroup) {
  bin_.add("lean", qy::testing::FakeProgram()
                       .on({"slow"}, FakeReply()
                                         .prints("before\n")
                                         .lingers(std::chrono::seconds(5))
                                         .sleeps(std::chrono::seconds(5))));
  auto started = std::chrono::steady_clock::now();
  auto r = execute(lean({"slow"}), 1, dir_.path());
  auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "timed out after 1s (raise --timeout for a heavier file)");
  // Both the fake and its lingering child last 5 s, so a return within 4 s shows that execute
  // waited for neither.
  EXPECT_LT(took, std::chrono::seconds(4));
  // The error carries no streams, but what was written before the kill stays in the log.
  EXPECT_EQ(slurp(dir_.path() / "logs" / "stdout"), "before\n");
  auto calls = bin_.calls("lean");
  ASSERT_EQ(calls.size(), 1u);
  // The recorded pid doubles as the group id, which relies on the program being started as leader
  // of its own group.
  pid_t pgid = calls[0].pid;
  // Polled, since killed processes may take a moment to go. After a return near 1 s the wait ends
  // near 4 s, before the 5 s sleepers would end by themselves, so zero still proves the kill.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (live_members(pgid) > 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(live_members(pgid), 0);
}

TEST_F(ProvenorRunner, TimeOutZeroKillsAtTheFirstLook) {
  // A time-out of 0 means no time at all, not no limit: the 5 s sleeper must end in the time-out
  // error.
  bin_.add("lean", FakeReply().sleeps(std::chrono::seconds(5)));
  auto r = execute(lean(), 0, dir_.path());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "timed out after 0s (raise --timeout for a heavier file)");
}

TEST_F(ProvenorRunner, StartAndLogFailures) {
  qy::proc::Command missing(std::string("/nonexistent/lean"), {});
  auto r = execute(missing, 5, dir_.path());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "spawn /nonexistent/lean: No such file or directory (os error 2)");

  // A regular file stands where the parent folder of logs should be, so creating logs fails even
  // for root, which a permission bit would not ensure.
  std::ofstream(dir_.path() / "file") << "x";
  auto no_logs = execute(lean(), 5, dir_.path() / "file");
  ASSERT_FALSE(no_logs);
  EXPECT_EQ(no_logs.error().rfind((dir_.path() / "file" / "logs").string() + ": ", 0), 0u) << no_logs.error();
}

TEST_F(ProvenorRunner, InvalidUtf8EmptiesOnlyThatStream) {
  // The bytes ff and fe never occur in UTF-8. One bad sequence drops the whole stream, the
  // readable "ok " included, and leaves the other stream alone.
  bin_.add("lean", FakeReply().prints("ok \xff\xfe\n").prints_err("fine\n"));
  auto r = execute(lean(), 5, dir_.path());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->stdout_text, "");
  EXPECT_EQ(r->stderr_text, "fine\n");
}

TEST_F(ProvenorRunner, FileSizeLimitStopsAWriter) {
  bin_.add("lean", FakeReply().floods(1 << 20, "line of output\n"));
  auto cmd = lean();
  // 1 MiB of output meets a limit of 65,536 bytes, so the run must fail with its log no larger
  // than that.
  cmd.limits.file_size = 64 * 1024;
  auto r = execute(cmd, 10, dir_.path());
  ASSERT_TRUE(r) << r.error();
  EXPECT_FALSE(r->ok);
  EXPECT_LE(std::filesystem::file_size(dir_.path() / "logs" / "stdout"), 64u * 1024);
}

TEST_F(ProvenorRunner, ProcessLimitStopsAForkLoop) {
  bin_.add("lean", FakeReply().hogs(qy::testing::Hog::processes, 2000));
  auto cmd = lean();
  // The kernel does not apply the limit to root: as root the loop runs as
  // an id of its own, as the service's runs do.
  uid_t uid = ::geteuid();
  if (uid == 0) {
    uid = qy::testing::idle_uid();
    cmd.user = qy::proc::Identity{uid, static_cast<gid_t>(uid)};
    bin_.open_to_all_users();
  }
  // The kernel counts all tasks of the user against this limit, so it is set 20 above what already
  // runs; a bare 20 could refuse even the first fork. The loop asks for 2000 and is sure to hit
  // it.
  cmd.limits.processes = user_task_count(uid) + 20;
  auto r = execute(cmd, 20, dir_.path());
  ASSERT_TRUE(r) << r.error();
  EXPECT_FALSE(r->ok);
  EXPECT_NE(r->stderr_text.find("fork failed after"), std::string::npos) << r->stderr_text;
  // The fake's sleeping children end with the run.
  for (const auto& c : bin_.calls("lean")) ::kill(-c.pid, SIGKILL);
}

// The counts the stop messages are read from, as the kernel writes them.
TEST_F(ProvenorRunner, EventCountsOfControlFiles) {
  struct Case {
    const char* text;
    const char* key;
    std::uint64_t want;
  };
  // The key must match a whole word: in the fifth row a prefix match on oom_kill would stop at
  // oom_kill_disable and give 0 instead of 4. The sixth row is the largest 64-bit value. An absent
  // key, an empty text and a missing file all count as 0.
  const Case cases[] = {
      {"max 17\n", "max", 17},
      {"max 0\n", "max", 0},
      {"low 0\nhigh 3\nmax 9\noom 2\noom_kill 2\noom_group_kill 1\n", "oom_kill", 2},
      {"low 0\nhigh 3\nmax 9\noom 2\noom_kill 2\noom_group_kill 1\n", "max", 9},
      {"oom_kill_disable 0\nunder_oom 0\noom_kill 4\n", "oom_kill", 4},
      {"max 18446744073709551615\n", "max", 18446744073709551615ull},
      {"oom_kill_disable 0\n", "oom_kill", 0},
      {"", "max", 0},
  };
  for (const auto& c : cases) {
    const auto file = dir_.path() / "events";
    qy::testing::put(file, c.text);
    EXPECT_EQ(event_count(file, c.key), c.want) << c.key << " in " << c.text;
  }
  EXPECT_EQ(event_count(dir_.path() / "missing", "max"), 0u);
}

TEST_F(ProvenorRunner, BuildLimits) {
  auto l = run_limits(120, 1024);
  long cpus = ::sysconf(_SC_NPROCESSORS_ONLN);
  // CPU time adds up over processors: with 8 of them, 120 s of wall time allow 960 CPU seconds.
  EXPECT_EQ(l.cpu_seconds, 120u * static_cast<std::uint64_t>(cpus));
  EXPECT_EQ(run_limits(0, 1024).cpu_seconds, 1u);
  // The product sticks at the largest value; with two or more processors a plain multiplication
  // would wrap round to a smaller limit.
  EXPECT_EQ(run_limits(~0ull, 1024).cpu_seconds, ~0ull);
  EXPECT_EQ(l.address_space, 16ull << 30);
  EXPECT_EQ(l.file_size, 256ull << 20);
  EXPECT_EQ(l.open_files, 4096u);
  EXPECT_EQ(run_limits(120, 37, 64).open_files, 64u);
  // Absolute: the same however many tasks the user runs now.
  EXPECT_EQ(l.processes, 1024u);
  EXPECT_EQ(run_limits(120, 37).processes, 37u);
}

TEST_F(ProvenorRunner, EverySleeperEndsWithTheRun) {
  qy::proc::Command script(std::string("/bin/sh"), {"-c", qy::testing::escaping_sleepers_script()});
  script.cwd = dir_.path();
  auto r = execute(script, 30, dir_.path());
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->ok) << r->stderr_text;
  auto pids = qy::testing::sleeper_pids(r->stdout_text);
  EXPECT_EQ(pids.size(), 3u) << r->stdout_text;
  EXPECT_EQ(qy::testing::alive_of(pids), std::vector<pid_t>{});

  // Past the deadline too, with the sleepers out of the group already.
  std::string hang = qy::testing::escaping_sleepers_script();
  // The script's last "exit 0\n" is 7 characters long; swapping it for a long sleep keeps the
  // shell alive past the 2 s deadline. If the script lost that line, replace would throw.
  hang.replace(hang.rfind("exit 0\n"), 7, "exec sleep 100\n");
  qy::proc::Command slow(std::string("/bin/sh"), {"-c", hang});
  auto timed = execute(slow, 2, dir_.path());
  ASSERT_FALSE(timed);
  auto late = qy::testing::sleeper_pids(slurp(dir_.path() / "logs" / "stdout"));
  EXPECT_EQ(late.size(), 3u);
  EXPECT_EQ(qy::testing::alive_of(late), std::vector<pid_t>{});
}

TEST_F(ProvenorRunner, LogsAreCutAtTheLastLineFeedPastTheCap) {
  const auto p = dir_.path() / "log";
  std::string big(kLogCap - 10, 'a');
  big += "\nbbbbbbbbbbbbbbbbbbbb\n";  // the cap falls inside this line
  std::ofstream(p, std::ios::binary) << big;
  std::string got = read_log(p);
  // The a's and their line feed make kLogCap - 9 bytes; the line that crosses the cap is dropped
  // whole.
  EXPECT_EQ(got.size(), kLogCap - 9);
  EXPECT_EQ(got.back(), '\n');
  std::string exact(kLogCap, 'c');
  std::ofstream(p, std::ios::binary | std::ios::trunc) << exact;
  // Exactly kLogCap bytes are not past the cap, so nothing is cut although there is no line feed
  // to cut at.
  EXPECT_EQ(read_log(p).size(), kLogCap);
  // The UTF-8 check applies to the kept part: a bad byte past the cut is gone.
  std::string tail_bad(kLogCap - 1, 'd');
  tail_bad += "\n\xff\xff";
  std::ofstream(p, std::ios::binary | std::ios::trunc) << tail_bad;
  EXPECT_EQ(read_log(p).size(), kLogCap);
  EXPECT_EQ(read_log(dir_.path() / "absent"), "");
}

}  // namespace
}  // namespace qy::provenor
