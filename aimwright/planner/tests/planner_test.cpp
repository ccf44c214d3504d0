// The planner report parser on written-out reports, and planner runs
// against fake planners.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "aimwright/planner/report.hpp"
#include "aimwright/planner/run.hpp"
#include "tests/support/escapees.hpp"
#include "tests/support/fake_program.hpp"
#include "tests/support/support.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using qy::testing::FakeBin;
using qy::testing::FakeProgram;
using qy::testing::FakeReply;

// What the state member looks like when no item was found: both lists present but empty.
const json kEmptyState = {{"done", json::array()}, {"pending", json::array()}};

// Missing and empty text give the error document, while text without headings gives the full
// document with empty lists.
TEST(PlannerReport, NoTextAndNoHeadings) {
  EXPECT_EQ(aimwright::parse_enriched(std::nullopt), json({{"error", "no output"}}));
  EXPECT_EQ(aimwright::parse_enriched(std::string()), json({{"error", "no output"}}));
  EXPECT_EQ(aimwright::parse_enriched(std::string("just words\nmore")),
            json({{"agents", json::array()}, {"plan", json::array()}, {"processes", json::array()},
                  {"state", kEmptyState}, {"tasks", json::array()}, {"tile_tasks", json::array()}}));
}

// One report runs through the sections in their usual order. Each section mixes good items with
// lines that just miss its rules, so the expected lists show what is skipped as well as what is
// kept.
TEST(PlannerReport, SectionsAndItems) {
  const std::string report =
      "Done:\n"
      "  \u2713 built the index\n"
      "\u2713x lost letter\n"
      "\u25CC not a done item\n"
      "  Done: indented heading is an item line, not a heading\n"
      "Pending:\n"
      "\u25CC ship it\n"
      "Prioritized Task Queue\n"
      "1. open  fix-login   with  inner  spacing\n"
      "2. only\n"
      "3... ready deploy\n"
      "Agent-Created Tasks\n"
      "scout \u2014 look around [alpha, beta] later\n"
      "late \u2014 ]x[ y\n"
      "Tile System Tasks\n"
      "12.  \u25CB  tiles/a  cost=7  atom=abc more words\n"
      "13. \u2713 tiles/b cost=1 atom=x\n"
      "14.  done  tiles/c  cost=  atom=y\n"
      "15.  done  tiles/d  cost=99999999999999999999\n"
      "GOAP Plan (Total: 12)\n"
      "1. deploy (cost:3)\n"
      "2. wait (cost: 4)\n"
      "Running Processes\n"
      "  worker PID=42 up\n";
  json doc = aimwright::parse_enriched(report);
  // The pending mark under Done and the indented "Done:" leave no item. The "x" right after the
  // check mark is lost because two characters are always dropped.
  EXPECT_EQ(doc["state"]["done"], json({"built the index", "lost letter"}));
  EXPECT_EQ(doc["state"]["pending"], json({"ship it"}));
  // "2. only" has two words where three are needed, so it is skipped. "3..." loses all its dots,
  // and a task without a fourth part has an empty info.
  EXPECT_EQ(doc["tasks"], json::parse(R"([
    {"info":"with  inner  spacing","name":"fix-login","num":"1","status":"open"},
    {"info":"","name":"deploy","num":"3","status":"ready"}])"));
  // In "]x[ y" the closing bracket comes first, so there are no sources; the info keeps its
  // brackets in both items.
  EXPECT_EQ(doc["agents"], json::parse(R"([
    {"info":"look around [alpha, beta] later","name":"scout","sources":"alpha, beta"},
    {"info":"]x[ y","name":"late","sources":""}])"));
  // Item 13 is missing because its line has no double space. The empty cost of 14 and the cost of
  // 15, too large for 64 bits, both read as 0. Item 15 has only four words, so its atom is empty.
  EXPECT_EQ(doc["tile_tasks"], json::parse(R"([
    {"atom":"abc","cost":7,"dir_name":"tiles/a","num":"12","status":"todo"},
    {"atom":"y","cost":0,"dir_name":"tiles/c","num":"14","status":"done"},
    {"atom":"","cost":0,"dir_name":"tiles/d","num":"15","status":"done"}])"));
  // "(cost:3)" is one word and gives 3. In "(cost: 4)" the third word is just "(cost:", which
  // leaves an empty text.
  EXPECT_EQ(doc["plan"], json::parse(R"([
    {"action":"deploy","cost":"3","num":"1"},
    {"action":"wait","cost":"","num":"2"}])"));
  EXPECT_EQ(doc["processes"], json({"worker PID=42 up"}));
}

// Goes one entry over each cap, 16 tasks against 15 and 13 processes against 12, then checks
// headings in an unusual order.
TEST(PlannerReport, CapsAndHeadingOrder) {
  std::string report = "Prioritized Task Queue\n";
  for (int i = 1; i <= 16; ++i) report += std::to_string(i) + ". open task" + std::to_string(i) + "\n";
  report += "Running Processes\n";
  for (int i = 1; i <= 13; ++i) report += "p PID=" + std::to_string(i) + "\n";
  json doc = aimwright::parse_enriched(report);
  EXPECT_EQ(doc["tasks"].size(), 15u);
  // The last task kept is number 15, so the cut takes entries from the end.
  EXPECT_EQ(doc["tasks"][14]["name"], "task15");
  EXPECT_EQ(doc["processes"].size(), 12u);
  // Both sections stay on when their headings come out of order.
  json both = aimwright::parse_enriched(std::string("Running Processes\nPrioritized Task Queue\n1. a PID=9 b\n"));
  // The queue heading does not switch the process section off, so the same line is read by both:
  // whole as a process, and in words as a task.
  EXPECT_EQ(both["processes"], json({"1. a PID=9 b"}));
  // The words are "1.", "a", "PID=9" and "b", so the fourth part is the info.
  EXPECT_EQ(both["tasks"][0]["info"], "b");
  // A line with both "GOAP Plan" and "Total:" opens the plan.
  EXPECT_EQ(aimwright::parse_enriched(std::string("GOAP Plan Total: 3\n1. go 2\n"))["plan"].size(), 1u);
}

TEST(PlannerReport, SplitMaxAndAfterMarker) {
  using V = std::vector<std::string>;
  // The fourth part is the rest of the text: it is trimmed at its end and not split further.
  EXPECT_EQ(aimwright::split_max("  a b  c   d e  ", 4), (V{"a", "b", "c", "d e"}));
  // U+3000 is white space of three bytes, and it separates words like a plain space.
  EXPECT_EQ(aimwright::split_max("a\u3000b c", 4), (V{"a", "b", "c"}));
  EXPECT_EQ(aimwright::split_max("one", 4), (V{"one"}));
  EXPECT_EQ(aimwright::split_max("   ", 4), V{});
  EXPECT_EQ(aimwright::after_marker("\u2713 done it "), "done it");
  // The mark and the "x" are the two dropped characters, so nothing is left.
  EXPECT_EQ(aimwright::after_marker("\u2713x"), "");
}


// Holds the fake programs and the planner directory of one test. It must outlive the runs started
// from its setups, which name paths inside it.
struct Planner {
  FakeBin bin;
  qy::testing::TempDir dir;
  aimwright::PlannerSetup setup(const FakeProgram& p, std::chrono::milliseconds limit = 90s,
                                const std::string& name = "tarquel-planner") {
    return {bin.add(name, p), dir.path().string(), limit};
  }
};

TEST(PlannerRun, OutcomesOfARun) {
  Planner p;
  // The blank lines and the indentation around the report go, and the line break inside it stays.
  auto ok = aimwright::run_planner(p.setup(FakeReply().prints("\n  Done:\n\u2713 a\n\n")));
  EXPECT_EQ(ok, std::optional<std::string>("Done:\n\u2713 a"));
  auto calls = p.bin.calls("tarquel-planner");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_TRUE(calls[0].args().empty());
  EXPECT_EQ(calls[0].cwd, p.dir.path().string());
  EXPECT_EQ(calls[0].getenv("HOME"), p.dir.path().string());
  EXPECT_EQ(calls[0].getenv("TARQUEL_ROOT"), p.dir.path().string());

  // A nonzero exit gives no report even though text was printed. The 600 characters of error
  // output are more than the 500 the log line keeps.
  EXPECT_FALSE(aimwright::run_planner(p.setup(FakeReply().prints("report\n").prints_err(std::string(600, 'e')).exits(1))));
  EXPECT_FALSE(aimwright::run_planner(p.setup(FakeReply().prints("\n \n\t\n"))));
  // One byte more than the cap makes the output truncated, and a truncated report is dropped
  // whole.
  EXPECT_FALSE(aimwright::run_planner(p.setup(FakeReply().floods(aimwright::kStdoutCap + 1))));
  auto missing = p.setup(FakeReply());
  // Only the directory is wrong here: the program exists, but it cannot be started in a directory
  // that does not exist.
  missing.dir = (p.dir.path() / "no-such-dir").string();
  EXPECT_FALSE(aimwright::run_planner(missing));
}

TEST(PlannerRun, TheLimitEndsTheRunAndItsChildren) {
  Planner p;
  const auto t0 = std::chrono::steady_clock::now();
  // The fake would go on for 30 s, so a return within 10 s shows that the 1 s limit ended it; the
  // gap leaves room for a slow machine.
  EXPECT_FALSE(aimwright::run_planner(p.setup(FakeReply().prints("x\n").lingers(30s).sleeps(30s), 1s)));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
  auto calls = p.bin.calls("tarquel-planner");
  ASSERT_EQ(calls.size(), 1u);
  // The group was killed: the fake and the child it left are gone (a
  // killed child not yet reaped by init counts as gone).
  const auto until = std::chrono::steady_clock::now() + 10s;
  // Killed processes may take a moment to disappear, so the count is polled for up to 10 s before
  // it is checked.
  while (qy::testing::live_group_members(calls[0].pid) != 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(20ms);
  EXPECT_EQ(qy::testing::live_group_members(calls[0].pid), 0);
}

TEST(PlannerRun, EverySleeperEndsWithTheRun) {
  Planner p;
  // The script goes into the planner directory because that is the working directory of the run,
  // where its bare name is found.
  qy::testing::put(p.dir.path() / "sleepers.sh", qy::testing::escaping_sleepers_script());
  auto report = aimwright::run_planner(p.setup(FakeReply().runs_script("sleepers.sh")));
  ASSERT_TRUE(report);
  // The script's output is the report, and the process ids of the sleepers are read from it.
  auto pids = qy::testing::sleeper_pids(*report);
  EXPECT_EQ(pids.size(), 3u) << *report;
  // Checked at once, without polling: the sleepers must be gone by the time run_planner returns.
  EXPECT_EQ(qy::testing::alive_of(pids), std::vector<pid_t>{});
}

TEST(PlannerRun, AtMostFourAtOnce) {
  Planner p;
  // Every run holds its slot until the test lets it go, so the count holds
  // under any load.
  const auto go = p.dir.path() / "go";
  const auto setup = p.setup(FakeReply().waits_for_file(go.string()).prints("ok\n"));
  // Declared after setup, which the tasks use by reference. A future from std::async waits for its
  // task when destroyed, so the tasks end before setup goes away.
  std::vector<std::future<std::optional<std::string>>> runs;
  for (int i = 0; i < 6; ++i)
    runs.push_back(std::async(std::launch::async, [&] { return aimwright::run_planner(setup); }));
  ASSERT_TRUE(p.bin.wait_for_calls("tarquel-planner", 4, 60s));
  // A fifth would have to be let in meanwhile.
  EXPECT_FALSE(p.bin.wait_for_calls("tarquel-planner", 5, 300ms));
  // The file lets the four holders finish. The two waiting runs then get slots and find the file
  // already there.
  qy::testing::put(go, "");
  for (auto& r : runs) EXPECT_EQ(r.get(), std::optional<std::string>("ok"));
  EXPECT_EQ(p.bin.calls("tarquel-planner").size(), 6u);
  // A run that cannot get a slot within its limit gives nothing.
  const auto hold = p.dir.path() / "hold";
  // The two fakes have different names so that their calls are counted apart.
  const auto slow = p.setup(FakeReply().waits_for_file(hold.string()).prints("ok\n"), 90s, "slow-planner");
  const auto quick = p.setup(FakeReply().prints("ok\n"), 300ms, "quick-planner");
  std::vector<std::future<std::optional<std::string>>> busy;
  for (int i = 0; i < 4; ++i)
    busy.push_back(std::async(std::launch::async, [&] { return aimwright::run_planner(slow); }));
  ASSERT_TRUE(p.bin.wait_for_calls("slow-planner", 4, 60s));
  // The slow runs hold all four slots, so this run spends its whole 300 ms waiting.
  EXPECT_FALSE(aimwright::run_planner(quick));
  // No call was recorded, so the run gave up at the slot and its planner was never started.
  EXPECT_TRUE(p.bin.calls("quick-planner").empty());
  // The holders are let go and must still succeed: the run that gave up took no slot and gave none
  // back.
  qy::testing::put(hold, "");
  for (auto& r : busy) EXPECT_EQ(r.get(), std::optional<std::string>("ok"));
}

}  // namespace
