#include "drovemark/events.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "drovemark/tests/support/standins.hpp"
#include "lib/json/value.hpp"
#include "lib/text/text.hpp"
#include "tests/support/support.hpp"

namespace drovemark {
namespace {

using qy::testing::TempDir;
namespace fs = std::filesystem;

std::vector<std::string> lines_of(const fs::path& p) {
  const std::string text = qy::testing::slurp(p);
  std::vector<std::string> out;
  for (auto l : qy::text::split_lines(text)) out.emplace_back(l);
  return out;
}

TEST(Events, LineBytes) {
  EXPECT_EQ(event_line("2026-01-01T00:00:00.000000+00:00", "t\xc3\xa9\xf0\x9f\x98\x80", "r1", "capture_started",
                       {{"tmux_session", "task-x"}, {"vnc_display", nullptr}, {"dry_run", false}, {"exitcode", 3},
                        {"event", "again"}}),
            "{\"timestamp\": \"2026-01-01T00:00:00.000000+00:00\", \"task\": \"t\\u00e9\\ud83d\\ude00\", "
            "\"run_id\": \"r1\", \"event\": \"capture_started\", \"tmux_session\": \"task-x\", \"vnc_display\": null, "
            "\"dry_run\": false, \"exitcode\": 3, \"event\": \"again\"}\n");
  EXPECT_EQ(notice_text("t", "r", "capture_stopped", "T", {{"gui", true}}),
            "{\"task\": \"t\", \"run_id\": \"r\", \"status\": \"capture_stopped\", \"timestamp\": \"T\", \"gui\": true}");
}

TEST(Events, ThreeLocationsAndPrivateFolders) {
  TempDir dir;
  const fs::path runs = dir.path() / "runs";
  write_event(runs, "t", "claimed");
  write_event(runs, "t", "start_accepted", std::string("r1"), {{"gui", true}});
  write_event(runs, "system", "enrich_all_invoked");
  write_event(runs, "..", "x");
  write_event(runs, "t", "x", std::string("../r"));
  auto task_level = lines_of(runs / "t" / "events.jsonl");
  ASSERT_EQ(task_level.size(), 1u);
  auto v = qy::json::parse(task_level[0]);
  ASSERT_TRUE(v);
  EXPECT_EQ((*v)["run_id"], "");
  EXPECT_EQ((*v)["event"], "claimed");
  EXPECT_EQ(lines_of(runs / "t" / "r1" / "events.jsonl").size(), 1u);
  EXPECT_EQ(lines_of(runs / "system" / "events.jsonl").size(), 1u);
  EXPECT_FALSE(fs::exists(dir.path() / "events.jsonl"));
  EXPECT_FALSE(fs::exists(runs / "r"));
  struct stat st{};
  ASSERT_EQ(::stat((runs / "t" / "r1").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(Events, ConcurrentAppendsStayWhole) {
  TempDir dir;
  const fs::path runs = dir.path() / "runs";
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 1000; ++i)
        write_event(runs, "t", "tick", std::string("r"), {{"thread", t}, {"i", i}, {"pad", std::string(200, 'p')}});
    });
  for (auto& th : threads) th.join();
  auto lines = lines_of(runs / "t" / "r" / "events.jsonl");
  ASSERT_EQ(lines.size(), 8000u);
  std::size_t parsed = 0;
  for (const auto& l : lines) parsed += qy::json::parse(l).has_value();
  EXPECT_EQ(parsed, 8000u);
}

TEST(Events, AnUnwritableRunsFolderLosesTheEventQuietly) {
  TempDir dir;
  // A plain file where the runs folder should be: no folder can be made
  // below it, for root too.
  const fs::path runs = dir.path() / "runs";
  qy::testing::put(runs, "");
  write_event(runs, "t", "claimed");
  EXPECT_EQ(qy::testing::slurp(runs), "");
  if (::geteuid() != 0) {
    fs::remove(runs);
    fs::create_directories(runs);
    ::chmod(runs.c_str(), 0500);
    write_event(runs, "t", "claimed");
    ::chmod(runs.c_str(), 0700);
    EXPECT_FALSE(fs::exists(runs / "t"));
  }
}

TEST(Events, TheNoticeNamesThePool) {
  qy::testing::FakeBin bin;
  bin.add("shmem", testing::shmem_standin("tasks"));
  emit_shmem(bin.program("shmem"), "tasks", "t", "r1", "capture_started", {{"dry_run", false}});
  auto calls = bin.calls("shmem");
  ASSERT_EQ(calls.size(), 1u);
  auto args = calls[0].args();
  ASSERT_EQ(args.size(), 5u);
  EXPECT_EQ(std::vector<std::string>(args.begin(), args.begin() + 4),
            (std::vector<std::string>{"--pool", "tasks", "put", "task-run/t/r1"}));
  EXPECT_TRUE(args[4].starts_with("{\"task\": \"t\", \"run_id\": \"r1\", \"status\": \"capture_started\", \"timestamp\": \""))
      << args[4];
  EXPECT_TRUE(args[4].ends_with("+00:00\", \"dry_run\": false}")) << args[4];
  // A missing client costs nothing else.
  emit_shmem((bin.dir() / "missing").string(), "tasks", "t", "r1", "capture_stopped");
}

}  // namespace
}  // namespace drovemark
