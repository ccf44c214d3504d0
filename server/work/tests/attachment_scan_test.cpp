// The task attachment scan over a fixture spool and two task roots, and the
// cached view with a hand-driven clock.
#include <gtest/gtest.h>

#include <fstream>

#include "lib/fs/fs.hpp"
#include "server/work/attachment_scan.hpp"
#include "server/work/tests/attachments_fixture.hpp"
#include "tests/support/support.hpp"

namespace quillory::task_attachments {
namespace {

namespace fs = std::filesystem;
using testing::AttachmentTree;

struct Want {
  std::string slug, title, status, priority;
  std::vector<std::pair<std::string, std::string>> posts;  // id, reason
};

void expect_matched(const Scan& s, const std::vector<Want>& want) {
  ASSERT_EQ(s.matched.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    const auto& m = s.matched[i];
    SCOPED_TRACE(want[i].slug);
    EXPECT_EQ(m.slug, want[i].slug);
    EXPECT_EQ(m.title, want[i].title);
    EXPECT_EQ(m.status, want[i].status);
    EXPECT_EQ(m.priority, want[i].priority);
    std::vector<std::pair<std::string, std::string>> got;
    for (const auto& p : m.posts) got.emplace_back(p.id, p.reason);
    EXPECT_EQ(got, want[i].posts);
  }
}

TEST(AttachmentScan, FixtureSpoolAndTwoRoots) {
  AttachmentTree tree;
  const Scan s = scan();
  EXPECT_EQ(s.records, 9u);  // p01-p08 and p10; the skipped lines count nowhere
  EXPECT_EQ(s.tasks, 6u);    // the second root's fix-login is dropped
  EXPECT_EQ(s.posts, 11u);
  EXPECT_EQ(s.spool, tree.spool().string());
  EXPECT_EQ(s.tasks_dir, tree.roots_text());
  const std::string names = "names tasks/<slug>", dated = "mentions a dated slug";
  expect_matched(s, {
                        {"fix-login", "Undated", "", "", {{"p08", names}, {"p06", names}, {"p05", names}, {"p01", names}}},
                        {"other-task", "Other", "", "", {{"p10", names}, {"p08", names}, {"p07", names}, {"p05", names}}},
                        {"2025-01-15-fix-login", "Fix login", "open", "high", {{"p03", names}, {"p02", dated}}},
                        // Matched by its trimmed slug, which no task has exactly.
                        {"spaced-slug", "", "", "", {{"p08", names}}},
                    });
  const Post& first = s.matched[0].posts[3];
  EXPECT_EQ(first.title, "About tasks/fix-login");
  EXPECT_EQ(first.cid, "bafyone");
  EXPECT_EQ(s.matched[2].posts[1].title, "");  // a null title
  EXPECT_EQ(s.matched[2].posts[1].cid, std::nullopt);
}

TEST(AttachmentScan, KeepsTheFirstHundredOfATask) {
  qy::testing::TempDir dir;
  qy::testing::ScopedEnv env;
  env.set("UUCP_SPOOL", (dir.path() / "spool").string());
  env.set("JOLV_TASKS_DIR", (dir.path() / "tasks").string());
  env.set("PRIORITY_DIR", (dir.path() / "prio").string());
  surface::testing::put(dir.path() / "tasks/busy-task/TASK.md", "# Task: Busy\n");
  std::string index;
  for (int i = 0; i < 101; ++i) {
    char id[8];
    std::snprintf(id, sizeof id, "q%03d", i);
    index += std::string(R"({"id":")") + id + "\"}\n";
    surface::testing::put(dir.path() / "spool" / (std::string(id) + ".txt"), "tasks/busy-task");
  }
  surface::testing::put(dir.path() / "spool/index.jsonl", index);
  const Scan s = scan();
  EXPECT_EQ(s.records, 101u);
  EXPECT_EQ(s.posts, 100u);
  ASSERT_EQ(s.matched.size(), 1u);
  ASSERT_EQ(s.matched[0].posts.size(), 100u);
  EXPECT_EQ(s.matched[0].posts.front().id, "q099");  // q100, the 101st, is dropped
  EXPECT_EQ(s.matched[0].posts.back().id, "q000");
}

TEST(AttachmentScan, SlugRules) {
  EXPECT_TRUE(dated_slug("2025-01-15-x"));
  EXPECT_FALSE(dated_slug("2025-01-15-"));  // 11 bytes
  EXPECT_FALSE(dated_slug("2025-1-15-fix-it"));
  EXPECT_FALSE(dated_slug("fix-login-today"));
  for (char c : std::string("aZ09_-")) EXPECT_TRUE(slug_byte(c)) << c;
  for (char c : std::string("/. (\xc3")) EXPECT_FALSE(slug_byte(c)) << c;
}

TEST(AttachmentScan, CacheFileReadsBack) {
  AttachmentTree tree;
  const Scan s = scan();
  auto back = read_scan(write_scan(s));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(write_scan(*back), write_scan(s));
  auto partial = read_scan(R"({"scanned_at":"t","spool":"s","tasks_dir":"d","records":1,"tasks":1,"matched":[]})");
  ASSERT_FALSE(partial);
  EXPECT_EQ(partial.error(), "missing field `posts` at line 1 column 81");
  // Unknown members are skipped; status and priority default.
  auto loose = read_scan(
      R"({"x":1,"scanned_at":"t","spool":"s","tasks_dir":"d","records":1,"tasks":1,"posts":1,)"
      R"("matched":[{"slug":"a","title":"","posts":[{"id":"i","title":"","reason":"r"}]}]})");
  ASSERT_TRUE(loose) << loose.error();
  EXPECT_EQ(loose->matched[0].status, "");
  EXPECT_EQ(loose->matched[0].posts[0].cid, std::nullopt);
}

// A steady clock moved by hand.
struct FakeClock {
  std::shared_ptr<std::atomic<std::int64_t>> seconds = std::make_shared<std::atomic<std::int64_t>>(1000);
  Cache::Now now() const {
    auto s = seconds;
    return [s] { return std::chrono::steady_clock::time_point(std::chrono::seconds(s->load())); };
  }
  void advance(int s) { *seconds += s; }
};

void append(const fs::path& index, const std::string& line) {
  std::ofstream(index, std::ios::app | std::ios::binary) << line << "\n";
}

TEST(AttachmentCache, RefreshRules) {
  AttachmentTree tree;
  FakeClock clock;
  Cache cache(clock.now());
  const fs::path index = tree.spool() / "index.jsonl";

  Scan first = cache.view();  // no cache file yet: scanned while waiting
  EXPECT_EQ(cache.scans(), 1u);
  EXPECT_EQ(first.records, 9u);
  ASSERT_TRUE(fs::exists(cache_path()));
  // The file's time is the newest input's when the scan began, not when it
  // was written, so a change made during the scan is newer than it.
  EXPECT_EQ(fs::last_write_time(cache_path()), inputs_stamp());

  surface::testing::put(tree.spool() / "p11.txt", "tasks/fix-login");
  append(index, R"({"id":"p11"})");
  fs::last_write_time(index, fs::last_write_time(index) + std::chrono::seconds(5));
  clock.advance(30);
  EXPECT_EQ(write_scan(cache.view()), write_scan(first));  // fresh for 60 s: no file looked at
  EXPECT_FALSE(cache.refreshing());

  clock.advance(31);
  EXPECT_EQ(write_scan(cache.view()), write_scan(first));  // the old scan, and one rescan started
  cache.join();
  EXPECT_EQ(cache.scans(), 2u);
  EXPECT_FALSE(cache.refreshing());
  Scan second = cache.view();
  EXPECT_EQ(second.records, 10u);
  EXPECT_EQ(cache.scans(), 2u);

  // Nothing changed since: checked after 60 s, no rescan.
  clock.advance(61);
  EXPECT_EQ(write_scan(cache.view()), write_scan(second));
  cache.join();
  EXPECT_EQ(cache.scans(), 2u);
  EXPECT_FALSE(cache.refreshing());

  // A rescan that cannot start leaves the flag clear for the next call.
  fs::last_write_time(index, fs::last_write_time(index) + std::chrono::seconds(5));
  cache.fail_thread_start_for_test(true);
  cache.view();
  EXPECT_FALSE(cache.refreshing());
  EXPECT_EQ(cache.scans(), 2u);
  cache.fail_thread_start_for_test(false);
  cache.view();
  cache.join();
  EXPECT_EQ(cache.scans(), 3u);

  // Other task roots: a rescan after 60 s though no file changed.
  clock.advance(61);
  tree.env.set("JOLV_TASKS_DIR", (tree.root() / "tasks2").string());
  cache.view();
  cache.join();
  EXPECT_EQ(cache.scans(), 4u);
  EXPECT_EQ(cache.view().tasks, 2u);
}

TEST(AttachmentCache, FirstViewStartsFromTheCacheFile) {
  AttachmentTree tree;
  const std::string stored =
      R"({"scanned_at":"2025-01-01T00:00:00+00:00","spool":"elsewhere","tasks_dir":")" + tree.roots_text() +
      R"(","records":3,"tasks":1,"posts":0,"matched":[]})";
  ASSERT_TRUE(qy::fs::make_dirs(cache_path().parent_path()));
  ASSERT_TRUE(qy::fs::write_atomic(cache_path(), stored));
  FakeClock clock;
  Cache cache(clock.now());
  EXPECT_EQ(write_scan(cache.view()), stored);  // however old the file is
  EXPECT_EQ(cache.scans(), 0u);

  ASSERT_TRUE(qy::fs::write_atomic(cache_path(), "{not a scan"));
  Cache other(clock.now());
  EXPECT_EQ(other.view().records, 9u);
  EXPECT_EQ(other.scans(), 1u);
}

TEST(AttachmentCache, InputsMadeAfterAnEmptyScanAreSeen) {
  qy::testing::TempDir dir;
  qy::testing::ScopedEnv env;
  env.set("UUCP_SPOOL", (dir.path() / "spool").string());
  env.set("JOLV_TASKS_DIR", (dir.path() / "tasks").string());
  env.set("PRIORITY_DIR", (dir.path() / "prio").string());
  FakeClock clock;
  Cache cache(clock.now());
  EXPECT_EQ(cache.view().records, 0u);
  EXPECT_EQ(fs::last_write_time(cache_path()),
            fs::file_time_type::clock::from_sys(std::chrono::system_clock::time_point{}));
  surface::testing::put(dir.path() / "tasks/new-task/TASK.md", "# Task: New\n");
  surface::testing::put(dir.path() / "spool/p1.txt", "tasks/new-task");
  surface::testing::put(dir.path() / "spool/index.jsonl", R"({"id":"p1"})");
  clock.advance(60);
  cache.view();
  cache.join();
  EXPECT_EQ(cache.scans(), 2u);
  EXPECT_EQ(cache.view().posts, 1u);
}

}  // namespace
}  // namespace quillory::task_attachments
