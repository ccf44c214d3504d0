// The action catalogue (confirmations, command lines) and run_action with
// fake scripts: argv, cwd, environment, exit codes, signals, the time
// limit with a grandchild, a missing program, long output, the record.
#include <gtest/gtest.h>

#include <signal.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include <nlohmann/json.hpp>

#include "harrowell/src/actions/actions.hpp"
#include "lib/fs/fs.hpp"
#include "tests/support/fake_program.hpp"
#include "tests/support/support.hpp"

namespace harrowell {
namespace {

using namespace std::chrono_literals;
using K = Action::Kind;
using qy::testing::FakeReply;

TEST(Catalogue, Confirmations) {
  struct Case {
    Action action;
    Params params;
    std::optional<std::string> refusal;
  };
  const Action audit{K::audit, {}};
  const Action tool{K::tool, "onboard-x"};
  // "abc", "-5" and " 5" are not numbers to param_number, so they ask for no confirmation, like 0.
  // "007" and "+5" do parse, and the refusal shows the parsed 7 and 5. confirm takes only the
  // exact "true". The tool row with size_gb and no approve shows the size check answering first.
  const std::vector<Case> cases = {
      {audit, {}, std::nullopt},
      {audit, {{"size_gb", "abc"}}, std::nullopt},
      {audit, {{"size_gb", "-5"}}, std::nullopt},
      {audit, {{"size_gb", " 5"}}, std::nullopt},
      {audit, {{"size_gb", "0"}}, std::nullopt},
      {audit, {{"size_gb", "007"}}, "size threshold 7 GB set, add confirm=true to proceed"},
      {audit, {{"size_gb", "+5"}, {"confirm", "yes"}}, "size threshold 5 GB set, add confirm=true to proceed"},
      {audit, {{"size_gb", "5"}, {"confirm", "TRUE"}}, "size threshold 5 GB set, add confirm=true to proceed"},
      {audit, {{"size_gb", "5"}, {"confirm", "true"}}, std::nullopt},
      {tool, {{"size_gb", "2"}}, "size threshold 2 GB set, add confirm=true to proceed"},
      {tool, {}, "approval required to run tool onboard-x"},
      {tool, {{"approve", "True"}}, "approval required to run tool onboard-x"},
      {tool, {{"approve", "on"}}, "approval required to run tool onboard-x"},
      {tool, {{"approve", "1"}}, std::nullopt},
      {tool, {{"approve", "yes"}}, std::nullopt},
      {tool, {{"approve", "true"}}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal(c.action, c.params), c.refusal) << c.params.size();
}

TEST(Catalogue, CommandLines) {
  struct Case {
    Action action;
    std::string repo;
    Params params;
    std::vector<std::string> argv;
  };
  // Parameters that a kind does not use are ignored, such as force for audit. stars_only and
  // forks_only accept "1" and "true" but not "yes", which force does accept. Empty values and
  // values starting with a dash are left out. 18446744073709551615 is the largest 64-bit number
  // and passes; one more overflows, so --jobs is dropped together with its value.
  const std::vector<Case> cases = {
      {{K::audit, {}}, "", {{"force", "1"}}, {"/t/check-onboarded.sh", "--problems", "--summary", "--no-mirrors"}},
      {{K::check, {}}, "o/r", {}, {"/t/check-onboarded.sh", "o/r", "--deep"}},
      {{K::dry_run, {}}, "o/r", {}, {"/t/onboard-recent-repos.sh", "--dry-run", "o/r"}},
      {{K::onboard, {}}, "o/r", {}, {"/t/onboard-recent-repos.sh", "o/r"}},
      {{K::recent, {}}, "", {}, {"time-tools", "--dry-run", "onboard-recent"}},
      {{K::recent, {}},
       "",
       {{"since", "2024-01-01"}, {"stars_only", "1"}, {"forks_only", "true"}, {"owner", "me"}},
       {"time-tools", "--dry-run", "onboard-recent", "--since", "2024-01-01", "--stars-only", "--forks-only",
        "--owner", "me"}},
      {{K::recent, {}},
       "",
       {{"since", "-x"}, {"stars_only", "yes"}, {"forks_only", "on"}, {"owner", ""}},
       {"time-tools", "--dry-run", "onboard-recent"}},
      {{K::recent, {}}, "", {{"since", ""}, {"owner", "-rf"}}, {"time-tools", "--dry-run", "onboard-recent"}},
      {{K::refresh, {}}, "", {}, {"/t/refresh-repos.sh"}},
      {{K::refresh, {}},
       "",
       {{"force", "yes"}, {"recent", "+7"}, {"jobs", "004"}},
       {"/t/refresh-repos.sh", "--force", "--recent", "+7", "--jobs", "004"}},
      {{K::refresh, {}},
       "",
       {{"force", "on"}, {"recent", "12a"}, {"jobs", "18446744073709551616"}},
       {"/t/refresh-repos.sh"}},
      {{K::refresh, {}}, "", {{"recent", "-x"}, {"jobs", "18446744073709551615"}},
       {"/t/refresh-repos.sh", "--jobs", "18446744073709551615"}},
      {{K::tool, "onboard-x"}, "", {{"approve", "1"}, {"since", "x"}}, {"/t/onboard-x"}},
  };
  for (const auto& c : cases) EXPECT_EQ(command_line(c.action, c.repo, c.params, "/t"), c.argv) << c.action.name();
  EXPECT_EQ((Action{K::dry_run, {}}.name()), "dry-run");
  EXPECT_EQ((Action{K::tool, "onboard-x"}.name()), "onboard-x");
}

TEST(Catalogue, RecordConfigKeepsItsKeysAsReceived) {
  // force and approve are put in to show that they are left out, and " 4" that values are not
  // trimmed or checked.
  Params p = {{"jobs", " 4"}, {"since", "s"}, {"owner", "o"}, {"recent", "r"}, {"size_gb", "g"},
              {"confirm", "c"}, {"stars_only", "1"}, {"forks_only", "0"}, {"force", "1"}, {"approve", "1"}};
  EXPECT_EQ(record_config(p).dump(),
            R"({"confirm":"c","forks_only":"0","jobs":" 4","owner":"o","recent":"r","since":"s","size_gb":"g","stars_only":"1"})");
  EXPECT_EQ(record_config({}).dump(), "{}");
}

// Runs run_action against fake scripts in temporary directories. The constructor points the
// context at a home with a cache directory, a tools directory and a separate directory on the
// child's PATH; a test then adds the fakes it needs, may change a limit, the token or the log's
// place, and reads back the recorded calls and the telemetry lines. gtest builds a new fixture for
// each test, so calls and records do not carry over.
class Runs : public ::testing::Test {
 protected:
  Runs() {
    std::filesystem::create_directories(home.path() / "cache");
    ctx.home = home.path();
    ctx.tools = tools.dir();
    ctx.search_path = path.dir().string() + ":/usr/bin:/bin";
    ctx.telemetry_log = home.path() / "cache/telemetry.jsonl";
  }
  std::vector<nlohmann::json> records() const {
    std::vector<nlohmann::json> out;
    // A log that cannot be read counts as empty, so a run without a record gives no entries.
    auto text = qy::fs::read_file(ctx.telemetry_log).value_or("");
    std::size_t start = 0;
    while (start < text.size()) {
      auto nl = text.find('\n', start);
      // Counts on each record ending in LF, as append_record writes it; the parse throws if a line
      // is not whole JSON.
      out.push_back(nlohmann::json::parse(text.substr(start, nl - start)));
      start = nl + 1;
    }
    return out;
  }
  std::string script(const std::string& name) const { return tools.program(name); }

  qy::testing::TempDir home;
  qy::testing::FakeBin tools;  // the tools directory
  qy::testing::FakeBin path;   // a directory on the child's PATH
  RunContext ctx;
};

TEST_F(Runs, ACompletedRunAndItsRecord) {
  // Three things to see in the result: the byte FF replaced, trailing white space trimmed from
  // both streams, and a non-zero exit code reported rather than treated as an error.
  tools.add("check-onboarded.sh", FakeReply().ignores_stdin().prints("out \xFF line\n\n").prints_err("warn  \n").exits(3));
  // Whole seconds, like ts, so a run within the same second still passes the later comparison.
  const auto before = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch()).count();
  // force reaches neither the command line of check nor the config; jobs is kept in the config
  // although check does not use it.
  auto doc = run_action({K::check, {}}, ctx, "o/r", {{"jobs", "2"}, {"force", "1"}});
  auto calls = tools.calls("check-onboarded.sh");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].argv, (std::vector<std::string>{script("check-onboarded.sh"), "o/r", "--deep"}));
  EXPECT_EQ(calls[0].cwd, home.path().string());
  EXPECT_EQ(calls[0].getenv("PATH"), ctx.search_path);
  EXPECT_EQ(calls[0].getenv("GITHUB_TOKEN"), "");
  ASSERT_TRUE(doc["elapsed_ms"].is_number_unsigned());
  // The time differs from run to run, so it is read back and put into both expected documents.
  const auto ms = doc["elapsed_ms"].get<std::uint64_t>();
  nlohmann::json want = {{"action", "check"},  {"argv", {script("check-onboarded.sh"), "o/r", "--deep"}},
                         {"elapsed_ms", ms},   {"exit", 3},
                         {"ok", false},        {"repo", "o/r"},
                         {"stderr", "warn"},   {"stdout", "out \xEF\xBF\xBD line"}};
  EXPECT_EQ(doc, want);
  auto rec = records();
  ASSERT_EQ(rec.size(), 1u);
  EXPECT_GE(rec[0]["ts"].get<std::int64_t>(), before);
  rec[0].erase("ts");
  EXPECT_EQ(rec[0].dump(), nlohmann::json({{"action", "check"},
                                           {"argv", {script("check-onboarded.sh"), "o/r", "--deep"}},
                                           {"config", {{"jobs", "2"}}},
                                           {"elapsed_ms", ms},
                                           {"exit", 3},
                                           {"ok", false},
                                           {"repo", "o/r"}})
                               .dump());
}

TEST_F(Runs, TokenTimeToolsAndASignal) {
  ctx.github_token = "gh-tok";
  // Added to the PATH directory, not to tools: recent is the kind whose program is looked up by
  // name.
  path.add("time-tools", FakeReply().ignores_stdin().kills_itself(9));
  auto doc = run_action({K::recent, {}}, ctx, "", {{"since", "2024-01-01"}});
  auto calls = path.calls("time-tools");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].args(), (std::vector<std::string>{"--dry-run", "onboard-recent", "--since", "2024-01-01"}));
  EXPECT_EQ(calls[0].getenv("GITHUB_TOKEN"), "gh-tok");
  EXPECT_EQ(doc["argv"][0], "time-tools");
  // A child ended by a signal has no exit code, so exit is null and ok is false, in the result and
  // in the record.
  EXPECT_TRUE(doc["exit"].is_null());
  EXPECT_EQ(doc["ok"], false);
  ASSERT_EQ(records().size(), 1u);
  EXPECT_TRUE(records()[0]["exit"].is_null());
  EXPECT_EQ(records()[0]["config"].dump(), R"({"since":"2024-01-01"})");
}

TEST_F(Runs, TheLimitKillsTheScriptAndItsGrandchild) {
  // Both the script and the process it leaves behind would last 30 seconds, so a prompt answer can
  // only come from the limit.
  tools.add("refresh-repos.sh", FakeReply().ignores_stdin().lingers(30s).sleeps(30s));
  // The limits array is in the order of Action::Kind, which makes the cast a valid index. A whole
  // second also keeps timeout_s exact, since it is cast down to seconds.
  ctx.limits[static_cast<std::size_t>(K::refresh)] = 1000ms;
  const auto t0 = std::chrono::steady_clock::now();
  auto doc = run_action({K::refresh, {}}, ctx, "", {});
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  const pid_t pid = tools.calls("refresh-repos.sh").at(0).pid;
  // The whole group, grandchild included (reaped by init soon after).
  const auto until = std::chrono::steady_clock::now() + 5s;
  // A negative pid asks about the process group and signal 0 sends nothing, so ESRCH means that no
  // member is left. A killed grandchild still counts until it is reaped, hence the wait of up to 5
  // seconds.
  while (!(::kill(-pid, 0) == -1 && errno == ESRCH) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(::kill(-pid, 0), -1);
  EXPECT_EQ(doc["error"], "timed out; the script was killed");
  EXPECT_EQ(doc["timeout_s"], 1);
  EXPECT_GE(doc["elapsed_ms"].get<std::uint64_t>(), 1000u);
  // The result leaves out ok and exit after a timeout, while the record below holds them as false
  // and null.
  EXPECT_FALSE(doc.contains("ok"));
  EXPECT_FALSE(doc.contains("exit"));
  ASSERT_EQ(records().size(), 1u);
  EXPECT_TRUE(records()[0]["exit"].is_null());
  EXPECT_EQ(records()[0]["ok"], false);
}

TEST_F(Runs, AScriptThatLeavesASleeperHoldingItsOutputAnswersAtItsExit) {
  // The sleeper keeps stdout and stderr open; the answer comes at the
  // script's exit, with its output, and the sleeper does not outlive it.
  tools.add("check-onboarded.sh", FakeReply().ignores_stdin().lingers(60s).prints("checked\n").sleeps(300ms).exits(0));
  ctx.limits[static_cast<std::size_t>(K::check)] = 60s;
  const auto t0 = std::chrono::steady_clock::now();
  auto doc = run_action({K::check, {}}, ctx, "o/r", {});
  // Waiting for the sleeper to close the streams would take 60 seconds; under 20 shows that the
  // script's exit ended the run.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 20s);
  EXPECT_EQ(doc["ok"], true) << doc;
  EXPECT_EQ(doc["exit"], 0);
  EXPECT_EQ(doc["stdout"], "checked");
  EXPECT_FALSE(doc.contains("error"));
  const pid_t pid = tools.calls("check-onboarded.sh").at(0).pid;
  // No polling here: the group must be gone by the time run_action returns. errno is read right
  // after, before another call can change it.
  EXPECT_EQ(::kill(-pid, 0), -1);  // no process of its group is left
  EXPECT_EQ(errno, ESRCH);
}

TEST_F(Runs, RefusedOrMissingLeavesNoRecord) {
  auto doc = run_action({K::tool, "onboard-x"}, ctx, "", {});
  // The refusal comes before the clock starts, so elapsed_ms is exactly 0 and the whole text can
  // be compared.
  EXPECT_EQ(doc.dump(),
            R"({"action":"onboard-x","argv":[],"elapsed_ms":0,"error":"approval required to run tool onboard-x","repo":""})");
  doc = run_action({K::audit, {}}, ctx, "", {});
  const std::string program = script("check-onboarded.sh");
  EXPECT_TRUE(doc["error"].get<std::string>().starts_with("could not exec " + program + ": ")) << doc;
  // action, argv, repo, elapsed_ms and error; without a started child there is no exit, ok or
  // output.
  EXPECT_EQ(doc.size(), 5u);
  doc = run_action({K::recent, {}}, ctx, "", {});  // no time-tools on the child's PATH
  EXPECT_TRUE(doc["error"].get<std::string>().starts_with("could not exec time-tools: ")) << doc;
  EXPECT_FALSE(std::filesystem::exists(ctx.telemetry_log));
}

TEST_F(Runs, LongOutputKeepsItsTail) {
  tools.add("onboard-recent-repos.sh", FakeReply().ignores_stdin().floods(1000000, "abcdefghij").floods_err(9000, "0123456789"));
  auto doc = run_action({K::onboard, {}}, ctx, "o/r", {});
  const std::string out = doc["stdout"], err = doc["stderr"];
  std::string want_out = "\xE2\x80\xA6";
  // 20000 bytes of a 10-byte pattern are 2000 repeats after the mark; for stderr, 8000 bytes are
  // 800.
  for (int i = 0; i < 2000; ++i) want_out += "abcdefghij";
  std::string want_err = "\xE2\x80\xA6";
  for (int i = 0; i < 800; ++i) want_err += "0123456789";
  EXPECT_EQ(out, want_out);
  EXPECT_EQ(err, want_err);
  EXPECT_EQ(doc["ok"], true);
  EXPECT_EQ(doc["exit"], 0);
}

TEST_F(Runs, ATelemetryFailureChangesNothingElse) {
  tools.add("check-onboarded.sh", FakeReply().ignores_stdin().prints("fine"));
  // A plain file where the log's directory should be: neither creating the directory nor opening
  // the log can succeed.
  qy::testing::put(home.path() / "file", "");
  ctx.telemetry_log = home.path() / "file/telemetry.jsonl";
  ::testing::internal::CaptureStderr();
  auto doc = run_action({K::audit, {}}, ctx, "", {});
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(doc["ok"], true);
  EXPECT_EQ(doc["stdout"], "fine");
  EXPECT_EQ(err, "telemetry write failed: Not a directory (os error 20)\n");
}

TEST_F(Runs, AMissingCacheDirectoryIsMade) {
  tools.add("check-onboarded.sh", FakeReply().ignores_stdin());
  // Neither new nor new/cache exists, so run_action has to make both levels before it appends.
  ctx.telemetry_log = home.path() / "new/cache/telemetry.jsonl";
  run_action({K::audit, {}}, ctx, "", {});
  EXPECT_EQ(records().size(), 1u);
}

TEST(Telemetry, AppendsOneLinePerRecord) {
  qy::testing::TempDir d;
  const auto log = d.path() / "t.jsonl";
  ASSERT_TRUE(append_record(log, {{"b", 1}, {"a", "x"}}));
  ASSERT_TRUE(append_record(log, {{"ok", true}}));
  EXPECT_EQ(qy::fs::read_file(log).value_or(""), "{\"a\":\"x\",\"b\":1}\n{\"ok\":true}\n");
  // append_record makes no directories itself; run_action does that beforehand.
  EXPECT_FALSE(append_record(d.path() / "no/t.jsonl", {}));
  // A link planted at the log: refused, the outside file untouched.
  qy::testing::put(d.path() / "outside", "keep\n");
  std::filesystem::create_symlink(d.path() / "outside", d.path() / "linked.jsonl");
  auto linked = append_record(d.path() / "linked.jsonl", {{"ok", true}});
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error(), "a symbolic link, not followed");
  EXPECT_EQ(qy::fs::read_file(d.path() / "outside").value_or(""), "keep\n");
}

}  // namespace
}  // namespace harrowell
