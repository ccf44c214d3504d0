// The run engine: how runs end, how output is captured, one run per
// pipeline, the end of a run whose pipes stay open, the run deadline, the
// child's environment, the approval gate and the artifact.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "lumbrel/engine.hpp"
#include "lumbrel/front.hpp"
#include "lumbrel/tests/support/pipelight.hpp"
#include "tests/support/escapees.hpp"
#include "tests/support/guard_cases.hpp"
#include "tests/support/support.hpp"

namespace {

using namespace std::chrono_literals;
using lumbrel::testing::FakeProgram;
using lumbrel::testing::FakeReply;
using lumbrel::testing::Fixture;
using lumbrel::testing::run_args;

// start answers 202 while the run goes on, and finished then supplies the final record. The status
// is checked with EXPECT, so the helper carries on to finished even when the start was refused.
nlohmann::json run_to_end(Fixture& f, const std::string& name) {
  auto s = lumbrel::start(f.app, name);
  EXPECT_EQ(s.status, 202) << s.body.dump();
  return f.finished(name);
}

// The exit code decides the state: 0 is ok and 3 is failed. A death by signal has no code and is
// recorded as failed with exit -1.
TEST(LumbrelEngine, HowRunsEnd) {
  FakeProgram p;
  p.on(run_args("zero"), FakeReply().prints("fine\n"));
  p.on(run_args("three"), FakeReply().exits(3));
  p.on(run_args("signal"), FakeReply().prints("before\n").kills_itself(9));
  Fixture f(p, {"zero", "three", "signal"});
  struct Case {
    std::string name, state;
    int exit;
  };
  for (const auto& c : std::vector<Case>{{"zero", "ok", 0}, {"three", "failed", 3}, {"signal", "failed", -1}}) {
    auto rec = run_to_end(f, c.name);
    EXPECT_EQ(rec["state"], c.state) << c.name;
    EXPECT_EQ(rec["exit"], c.exit) << c.name;
    EXPECT_TRUE(rec["finished"].is_number()) << c.name;
    EXPECT_TRUE(rec["pid"].is_number_integer()) << c.name;
    EXPECT_EQ(rec["run_id"].get<std::string>().size(), 12u);
    EXPECT_FALSE(rec.contains("paste"));
  }
  EXPECT_EQ(f.app->snapshot("zero")["output"], "fine\n");
  EXPECT_EQ(f.app->snapshot("signal")["output"], "before\n");
  // A name that has never run gets a record made up on the spot, holding just the name and the
  // state.
  EXPECT_EQ(f.app->snapshot("never"), (nlohmann::json{{"name", "never"}, {"state", "never run"}}));
  auto calls = f.pipelight.calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].cwd, f.root.path().string());
}

// The start is still accepted with 202, and the failure appears later in the record. The state is
// "error" rather than "failed", the exit is null and there is no pid, because no process came into
// being.
TEST(LumbrelEngine, CannotExec) {
  Fixture f;
  f.app->pipelight_bin = (f.root.path() / "missing").string();
  auto rec = run_to_end(f, "build");
  EXPECT_EQ(rec["state"], "error");
  EXPECT_EQ(rec["output"], "could not exec " + f.app->pipelight_bin + ": No such file or directory (os error 2)\n");
  EXPECT_TRUE(rec["exit"].is_null());
  EXPECT_FALSE(rec.contains("pid"));
}

TEST(LumbrelEngine, LinesOfBothStreams) {
  FakeProgram p;
  // A carriage return before the newline is dropped, the empty line is kept, and the unfinished
  // "two" gains a newline.
  p.on(run_args("crlf"), FakeReply().prints("one\r\n\ntwo").prints_err("err\r\n"));
  // An invalid line is kept with U+FFFD, and the stream read on: the
  // stand-in's later writes succeed and the run is "ok".
  p.on(run_args("bad"), FakeReply().prints("a\xff" "b\n").sleeps(50ms).prints("after\n").floods(300'000, "y"));
  Fixture f(p, {"crlf", "bad"});
  auto rec = run_to_end(f, "crlf");
  EXPECT_EQ(rec["state"], "ok");
  std::string out = rec["output"];
  // The two streams are unmarked; their relative order is not fixed.
  EXPECT_TRUE(out == "one\n\ntwo\nerr\n" || out == "err\none\n\ntwo\n" || out == "one\nerr\n\ntwo\n" ||
              out == "one\n\nerr\ntwo\n")
      << out;
  rec = run_to_end(f, "bad");
  EXPECT_EQ(rec["state"], "ok");
  EXPECT_EQ(rec["exit"], 0);
  // The flood is one line of 300,000 bytes: its first 200,000 are kept.
  EXPECT_EQ(rec["output"], "a\ufffd" "b\nafter\n" + std::string(200'000, 'y') + "\n");
}

// The size is tested before a line is added, and its newline counts. In "below" the first line
// takes 199,998 + 1 = 199,999 bytes, so "next" still goes in, bringing the total to 200,004, and
// "last" is dropped. In "at" the first line takes exactly 200,000, so "next" is already too late.
TEST(LumbrelEngine, OutputThreshold) {
  FakeProgram p;
  p.on(run_args("below"), FakeReply().prints(std::string(199'998, 'a') + "\nnext\nlast\n"));
  p.on(run_args("at"), FakeReply().prints(std::string(199'999, 'a') + "\nnext\n"));
  Fixture f(p, {"below", "at"});
  auto below = run_to_end(f, "below");
  EXPECT_EQ(below["output"], std::string(199'998, 'a') + "\nnext\n");
  auto at = run_to_end(f, "at");
  EXPECT_EQ(at["output"], std::string(199'999, 'a') + "\n");
  EXPECT_EQ(at["state"], "ok");
}

TEST(LumbrelEngine, FloodIsDrainedPastTheThreshold) {
  // 100 MB of 80-byte lines: read to the end (the child never blocks on a
  // full pipe), kept up to the threshold.
  std::string line(79, 'f');
  // The newline brings the line to 80 bytes, the margin used in the upper bound below.
  line.push_back('\n');
  Fixture f(FakeProgram(FakeReply().floods(100'000'000, line).prints_err("tail\n")));
  auto rec = run_to_end(f, "build");
  EXPECT_EQ(rec["state"], "ok");
  std::string out = rec["output"];
  EXPECT_GE(out.size(), lumbrel::kOutputThreshold);
  // A line is added whole once the size test passes, so the output may run past the threshold, but
  // by no more than the one line that crossed it.
  EXPECT_LE(out.size(), lumbrel::kOutputThreshold + 80);
}

// The sleep keeps the first run alive while the other requests come in, so they meet a running
// pipeline and not a finished one.
TEST(LumbrelEngine, OneRunPerPipeline) {
  Fixture f(FakeProgram(FakeReply().sleeps(1500ms)));
  // The requests go through dispatch, as real ones do, so the app has a token and the requests
  // carry it.
  f.app->token = "t";
  // std::launch::async gives every request a thread of its own. With the default policy the calls
  // could be put off until get() and then run one after another, and nothing would compete.
  std::vector<std::future<int>> posts;
  for (int i = 0; i < 50; ++i)
    posts.push_back(std::async(std::launch::async, [&] {
      qy::http::Headers h;
      h.add("Authorization", "Bearer t");
      auto req = qy::http::Request::with_body("POST", "/api/pipelines/build/run", "", h);
      return lumbrel::dispatch(f.app, req).status;
    }));
  int accepted = 0, refused = 0;
  for (auto& p : posts) {
    int s = p.get();
    accepted += s == 202;
    refused += s == 409;
  }
  EXPECT_EQ(accepted, 1);
  EXPECT_EQ(refused, 49);
  // The refusal carries the record of the run in progress, so the caller can see what is in the
  // way.
  auto busy = lumbrel::start(f.app, "build");
  EXPECT_EQ(busy.status, 409);
  EXPECT_EQ(busy.body["error"], "already running");
  EXPECT_EQ(busy.body["run"]["state"], "running");
  auto rec = f.finished("build");
  EXPECT_EQ(rec["state"], "ok");
  // The 202 and 409 counts come from the answers. This checks the effect: a single process was
  // started for all fifty requests and the extra call.
  EXPECT_EQ(f.pipelight.calls().size(), 1u);
  // A finished pipeline starts again with a new record.
  auto again = lumbrel::start(f.app, "build");
  EXPECT_EQ(again.status, 202);
  EXPECT_NE(again.body["run_id"], rec["run_id"]);
  // The second run is waited for as well, so it is not still going when the fixture is destroyed.
  f.finished("build");
}

TEST(LumbrelEngine, LeftoverChildDoesNotHoldTheRun) {
  // The program exits at once but leaves a process that lives for 60 s. While that process holds
  // the pipes open they do not reach end of file, so waiting for that alone would keep the run
  // going for a minute.
  Fixture f(FakeProgram(FakeReply().prints("started\n").lingers(60s)));
  // Once the child has exited, reading goes on for this long at most. The run then ends by the
  // child's own exit code, hence "ok", with the output read so far.
  f.app->drain_after_exit = 500ms;
  auto t0 = std::chrono::steady_clock::now();
  auto rec = run_to_end(f, "build");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  EXPECT_EQ(rec["state"], "ok");
  EXPECT_EQ(rec["output"], "started\n");
}

TEST(LumbrelEngine, DeadlineKillsTheGroup) {
  // Both the program and the process it leaves behind would last 60 s, so a finish within the
  // bound must come from the deadline.
  Fixture f(FakeProgram(FakeReply().prints("working\n").lingers(60s).sleeps(60s)));
  f.app->run_timeout = 500ms;
  auto t0 = std::chrono::steady_clock::now();
  auto rec = run_to_end(f, "build");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
  EXPECT_EQ(rec["state"], "failed");
  // The -1 is the same value a run ended by a signal gets in HowRunsEnd.
  EXPECT_EQ(rec["exit"], -1);
  // The group went with it: nobody is left in it.
  pid_t pid = rec["pid"].get<pid_t>();
  // The run's pid is also its process group id, so -pid addresses the whole group, and signal 0
  // tests for members without sending anything. A killed process counts until it is reaped, which
  // is why the check is repeated for up to 5 s.
  auto until = std::chrono::steady_clock::now() + 5s;
  while (::kill(-pid, 0) == 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(::kill(-pid, 0), -1);
}

TEST(LumbrelEngine, EverySleeperEndsWithTheRun) {
  // The pipeline's cwd is the root: the script lives there, and runs there.
  Fixture f(FakeProgram(FakeReply().runs_script("sleepers.sh")));
  // The root exists once the fixture is built, so the script is written after that, and before the
  // start that runs it.
  qy::testing::put(f.root.path() / "sleepers.sh", qy::testing::escaping_sleepers_script());
  auto rec = run_to_end(f, "build");
  EXPECT_EQ(rec["state"], "ok") << rec.dump();
  auto pids = qy::testing::sleeper_pids(rec["output"].get<std::string>());
  // The pids are read from the run's own output. The count is checked first, since an empty list
  // would let the next check pass without proving anything.
  EXPECT_EQ(pids.size(), 3u) << rec.dump();
  EXPECT_EQ(qy::testing::alive_of(pids), std::vector<pid_t>{});
}

TEST(LumbrelEngine, ChildEnvironmentLacksTheTokens) {
  // The variables are set in the test process itself, because the child's environment is derived
  // from it.
  qy::testing::ScopedEnv env;
  env.set("LUMBREL_TOKEN", "api-secret");
  env.set("LUMBREL_APPROVER_TOKEN", "approver-secret");
  env.set("LUMBREL_PASTEBIN_TOKEN", "paste-secret");
  env.set("LUMBREL_KEEP", "kept");
  Fixture f;
  run_to_end(f, "build");
  auto calls = f.pipelight.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].args(), (std::vector<std::string>{"--attach", "run", "build"}));
  EXPECT_FALSE(calls[0].getenv("LUMBREL_TOKEN"));
  EXPECT_FALSE(calls[0].getenv("LUMBREL_APPROVER_TOKEN"));
  EXPECT_FALSE(calls[0].getenv("LUMBREL_PASTEBIN_TOKEN"));
  // This one shares the LUMBREL_ prefix and must get through: the tokens are removed by name, not
  // by prefix.
  EXPECT_EQ(calls[0].getenv("LUMBREL_KEEP"), std::optional<std::string>("kept"));
}

// A pipeline on the approve list needs an approved, unconsumed request. The test goes through the
// gate's answers in turn: nothing on file, one pending, one approved, and that one used up.
TEST(LumbrelEngine, ApprovalGate) {
  Fixture f;
  f.app->approve = {"build"};
  auto r = lumbrel::start(f.app, "build");
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body["error"], "approval required");
  EXPECT_EQ(r.body["hint"].get<std::string>().size(), 79u);
  {
    // The lock lasts for this block alone, so this thread no longer holds it when start is called
    // again.
    std::lock_guard lock(f.app->approvals_mu);
    f.app->approvals["p1"] = {{"pipeline", "build"}, {"kind", "pipeline"}, {"state", "pending"}, {"consumed", false}};
    // This entry is approved and unused but of kind agent, so it must not open the gate for a
    // pipeline run.
    f.app->approvals["a1"] = {{"pipeline", "build"}, {"kind", "agent"}, {"state", "approved"}, {"consumed", false}};
  }
  r = lumbrel::start(f.app, "build");
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body["error"], "approval pending");
  // The answer names the pending request, so the caller knows which one to wait for. Its paste is
  // null because the p1 entry has none.
  EXPECT_EQ(r.body["approval"], "p1");
  EXPECT_TRUE(r.body["paste"].is_null());
  {
    std::lock_guard lock(f.app->approvals_mu);
    // The entry has no kind and is still accepted as a pipeline approval. It also takes effect
    // while p1 is pending.
    f.app->approvals["ok"] = {{"pipeline", "build"}, {"state", "approved"}, {"consumed", false}};
  }
  EXPECT_EQ(lumbrel::start(f.app, "build").status, 202);
  f.finished("build");
  {
    std::lock_guard lock(f.app->approvals_mu);
    // Starting the run marks the approval as consumed and records when. The agent entry is left
    // untouched.
    EXPECT_EQ(f.app->approvals["ok"]["consumed"], true);
    EXPECT_TRUE(f.app->approvals["ok"]["consumed_at"].is_number());
    EXPECT_EQ(f.app->approvals["a1"]["consumed"], false);
  }
  // An approval is good for one run. With it spent, the gate falls back to p1, which is still
  // pending.
  EXPECT_EQ(lumbrel::start(f.app, "build").body["error"], "approval pending");
}

TEST(LumbrelEngine, Artifact) {
  Fixture f;
  auto logs = f.root.path() / "logs";
  std::filesystem::create_directories(logs);
  // A pipeline without a log file has no artifact, which is an empty result and not an error.
  EXPECT_FALSE(f.app->artifact("build"));
  // 300,000 bytes ending in two-byte characters: the last 200,000 start on a boundary.
  std::string big = std::string(100'001, 'x');
  // Each of these characters takes two bytes, so the last 200,000 bytes are exactly this run of
  // characters and the window opens on the first of them.
  for (int i = 0; i < 100'000; ++i) big += "\u00e9";
  qy::testing::put(logs / "build.txt", big);
  auto a = f.app->artifact("build");
  ASSERT_TRUE(a);
  // The pair holds the text first and the path it was read from second.
  EXPECT_EQ(a->second, (logs / "build.txt").string());
  EXPECT_EQ(a->first.size(), 200'000u);
  EXPECT_TRUE(big.ends_with(a->first));
  big += "z";  // now the window starts inside a character
  qy::testing::put(logs / "build.txt", big);
  a = f.app->artifact("build");
  ASSERT_TRUE(a);
  // The added byte moves the window's start to the second byte of a character. That stray byte is
  // skipped, leaving 199,999, and the text begins with the next lead byte, 0xC3.
  EXPECT_EQ(a->first.size(), 199'999u);
  EXPECT_TRUE(big.ends_with(a->first));
  EXPECT_EQ(static_cast<unsigned char>(a->first[0]), 0xC3u);

  qy::testing::put(f.root.path() / "secret.txt", "do not serve");
  // The target is an ordinary readable file outside logs, so the refusal is due to the link
  // itself.
  std::filesystem::create_symlink(f.root.path() / "secret.txt", logs / "link.txt");
  EXPECT_FALSE(f.app->artifact("link"));
  std::filesystem::create_directories(logs / "dir.txt");
  EXPECT_FALSE(f.app->artifact("dir"));
  // Opening a FIFO for reading normally blocks until a writer appears, and there is none here. The
  // refusal therefore has to come without such a wait.
  ASSERT_EQ(::mkfifo((logs / "fifo.txt").c_str(), 0600), 0);
  EXPECT_FALSE(f.app->artifact("fifo"));
  // The name with a NUL is built with an explicit length, since construction from the literal
  // alone would stop at "a".
  for (std::string bad : std::vector<std::string>{"", ".", "..", "../secret", std::string("a\0b", 3)}) EXPECT_FALSE(f.app->artifact(bad)) << bad;
  for (const auto& row : qy::testing::refused_paths_and_names()) EXPECT_FALSE(f.app->artifact(row)) << row;
  // The literal is split because a hex escape takes in all the hex digits that follow, and b is
  // one of them.
  qy::testing::put(logs / "small.txt", "a\xff" "b");
  EXPECT_EQ(f.app->artifact("small")->first, "a\ufffd" "b");
}

TEST(LumbrelEngine, SmallFunctions) {
  for (int i = 0; i < 20; ++i) {
    auto id = lumbrel::run_id();
    ASSERT_EQ(id.size(), 12u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  }
  EXPECT_EQ(lumbrel::tail("short", 10), "short");
  // The euro sign takes three bytes, so the string has five. Its last three start inside the sign,
  // and the two stray bytes are skipped, leaving "b". With four the window opens exactly on the
  // sign, as the next line checks.
  EXPECT_EQ(lumbrel::tail("a\u20acb", 3), "b");
  EXPECT_EQ(lumbrel::tail("a\u20acb", 4), "\u20acb");
  EXPECT_EQ(lumbrel::tail("abc", 0), "");
  // The bound holds for seconds counted from the Unix epoch and would fail for a clock that counts
  // from boot.
  EXPECT_GT(lumbrel::now_seconds(), 1.6e9);
}

}  // namespace
