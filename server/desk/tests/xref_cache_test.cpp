// Shared builds of the cross-reference graph: one build for a crowd of
// callers, none running beside another, results kept while the stamps
// hold, and the stamps themselves.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "server/desk/xref_cache.hpp"
#include "tests/support/support.hpp"

namespace quillory::xref {
namespace {

namespace fs = std::filesystem;

void put(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  qy::testing::put(p, text);
}

// Counts builds and records the highest number running at once. The builder captures this, so a
// Counting must outlive the SharedBuilds that uses it.
struct Counting {
  std::atomic<int> builds{0}, running{0}, most{0};
  std::shared_future<void> release;
  Builder builder() {
    return [this](const std::string& spool, std::string_view q, std::string_view, std::uint64_t limit) {
      ++builds;
      const int now = ++running;
      // Raises most to now without a lock. A failed exchange reloads m, so the loop ends once this
      // thread has stored its value or another has stored one at least as high.
      for (int m = most.load(); now > m && !most.compare_exchange_weak(m, now);) {
      }
      // Without a release future the build returns at once.
      if (release.valid()) release.wait();
      --running;
      Graph g;
      g.spool = spool;
      g.q = std::string(q);
      g.counts.matched = limit;
      return g;
    };
  }
};

TEST(XrefSharedBuilds, ACrowdOfCallersWaitsForOneBuild) {
  Counting c;
  std::promise<void> go;
  c.release = go.get_future().share();
  SharedBuilds builds(c.builder(), [](const std::string&) { return InputStamp{}; });
  std::atomic<int> entered{0};
  std::vector<std::future<Graph>> answers;
  // launch::async is required: a deferred call would not start before get(), and the wait for 16
  // entries would never end.
  for (int i = 0; i < 16; ++i)
    answers.push_back(std::async(std::launch::async, [&] {
      ++entered;
      return builds.get("/s", "q", "", 120);
    }));
  while (entered < 16) std::this_thread::yield();
  // entered rises just before get, so a late caller may arrive after the build is done; it must
  // then be served the kept result for the count to stay at 1.
  go.set_value();
  for (auto& a : answers) {
    Graph g = a.get();
    EXPECT_EQ(g.q, "q");
    EXPECT_EQ(g.counts.matched, 120u);
  }
  EXPECT_EQ(c.builds, 1);
}

TEST(XrefSharedBuilds, FormsBuildOneAtATimeAndStampsDecide) {
  Counting c;
  InputStamp stamp{qy::fs::FileStamp{1, 1, 10, 0, 0}};
  std::mutex stamp_mu;
  SharedBuilds builds(c.builder(), [&](const std::string&) {
    std::lock_guard lock(stamp_mu);
    return stamp;
  });
  std::vector<std::thread> crowd;
  // Twelve callers over q0 to q3, three for each form.
  for (int i = 0; i < 12; ++i)
    crowd.emplace_back([&, i] { builds.get("/s", "q" + std::to_string(i % 4), "", 120); });
  for (auto& t : crowd) t.join();
  EXPECT_EQ(c.most, 1);      // never two builds at once
  EXPECT_EQ(c.builds, 4);    // one per form
  builds.get("/s", "q0", "", 120);
  builds.get("/s", "q0", "", 500);  // another limit is another form
  EXPECT_EQ(c.builds, 5);
  {
    // The lock ends with this block because get calls the stamp function, which takes the same
    // mutex.
    std::lock_guard lock(stamp_mu);
    stamp[0].size = 11;
  }
  builds.get("/s", "q0", "", 120);
  EXPECT_EQ(c.builds, 6);

  // Inputs without a stamp are looked at again once a result is too old.
  Counting fresh;
  // With a maximum age of -1 ms any result is already too old, so the second call builds again.
  SharedBuilds ageless(fresh.builder(), [](const std::string&) { return InputStamp{}; }, std::chrono::milliseconds(-1));
  ageless.get("/s", "", "", 1);
  ageless.get("/s", "", "", 1);
  EXPECT_EQ(fresh.builds, 2);
}

TEST(XrefSharedBuilds, TheStampFollowsTheIndexAndTheTaskDocuments) {
  qy::testing::TempDir spool, tasks;
  qy::testing::ScopedEnv env;
  env.set("JOLV_TASKS_DIR", tasks.path().string());
  put(spool.path() / "index.jsonl", "{}\n");
  put(tasks.path() / "alpha" / "TASK.md", "# Task: alpha\n");
  put(tasks.path() / "loose.md", "# Task: loose\n");
  const std::string s = spool.path().string();
  const InputStamp first = input_stamp(s);
  EXPECT_EQ(input_stamp(s), first);
  // Each rewrite is longer than the text before it, so the size differs even if file times are too
  // coarse to.
  struct {
    const char* what;
    fs::path file;
    std::string text;
  } changes[] = {
      {"an index line", spool.path() / "index.jsonl", "{}\n{}\n"},
      {"a task document", tasks.path() / "alpha" / "TASK.md", "# Task: alpha, longer\n"},
      {"a loose task", tasks.path() / "loose.md", "# Task: loose, longer\n"},
      {"a new task", tasks.path() / "beta" / "SYSTEM.md", "# Task: beta\n"},
  };
  InputStamp before = first;
  for (const auto& c : changes) {
    put(c.file, c.text);
    const InputStamp now = input_stamp(s);
    EXPECT_NE(now, before) << c.what;
    // Each change is compared with the state just before it, so one change cannot hide behind an
    // earlier one.
    before = now;
  }
}

}  // namespace
}  // namespace quillory::xref
