/*
 * Checks how the pool sizes itself, orders its rows, reports progress and turns an exception into
 * an error. Each run gets its own Recorder, whose env keeps the progress lines and whose measure
 * callback notes thread ids, both under one mutex because several workers may call them at once.
 * The tests read what was recorded only after run_pool has returned.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <tuple>

#include "queravel/queue/pool.hpp"

namespace queravel::queue {
namespace {

TEST(Pool, WorkerCounts) {
  // No setting gives 8, and a given one is held within 1 to 32, so -5 becomes 1 and 100 becomes
  // 32.
  const std::pair<std::optional<std::int64_t>, unsigned> cases[] = {
      {std::nullopt, 8}, {0, 1}, {-5, 1}, {1, 1}, {2, 2}, {32, 32}, {100, 32}};
  for (auto [given, want] : cases) EXPECT_EQ(worker_count(given), want) << given.value_or(-999);
  // Threads never outnumber the items, but even 0 items leave one thread.
  EXPECT_EQ(pool_threads(8, 3), 3u);
  EXPECT_EQ(pool_threads(8, 0), 1u);
  EXPECT_EQ(pool_threads(32, 120), 32u);
  EXPECT_EQ(pool_threads(1, 120), 1u);
}

struct Recorder {
  std::mutex mu;
  std::vector<std::string> lines;
  std::set<std::thread::id> threads;
  Env env;
  Recorder() {
    // This callback and the one from measure() hold a pointer to the Recorder, so it must outlive
    // the run.
    env.progress = [this](std::string_view l) {
      std::lock_guard g(mu);
      lines.emplace_back(l);
    };
  }
  std::function<Row(std::size_t)> measure() {
    return [this](std::size_t i) {
      {
        std::lock_guard g(mu);
        threads.insert(std::this_thread::get_id());
      }
      // Later indices finish first, so completion order is not index order.
      std::this_thread::sleep_for(std::chrono::microseconds((200 - i % 200) * 5));
      Row r;
      r.repo = "orvanel/r" + std::to_string(i);
      return r;
    };
  }
};

TEST(Pool, RowsComeBackInListingOrder) {
  for (auto [n, workers, most_threads] :
       {std::tuple{3u, 8u, 3u}, std::tuple{60u, 1u, 1u}, std::tuple{120u, 8u, 8u}}) {
    Recorder rec;
    auto rows = run_pool(n, workers, rec.measure(), rec.env);
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), n);
    for (std::size_t i = 0; i < n; ++i) EXPECT_EQ((*rows)[i].repo, "orvanel/r" + std::to_string(i));
    // Only a bound can be checked, because a quick thread may take several indices before another
    // gets its first.
    EXPECT_LE(rec.threads.size(), most_threads);
    EXPECT_GE(rec.threads.size(), 1u);
  }
}

TEST(Pool, ProgressEveryTwentyFifth) {
  struct Case {
    std::size_t n;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {0, {}},
      {24, {}},
      {60, {"  fetched 25/60", "  fetched 50/60"}},
      {120, {"  fetched 25/120", "  fetched 50/120", "  fetched 75/120", "  fetched 100/120"}},
  };
  for (const auto& c : cases) {
    Recorder rec;
    auto rows = run_pool(c.n, 8, rec.measure(), rec.env);
    ASSERT_TRUE(rows);
    EXPECT_EQ(rows->size(), c.n);
    auto lines = rec.lines;
    // Workers may deliver their lines out of order. Sorting by length first puts 75/120 before
    // 100/120, which plain text order would reverse.
    std::sort(lines.begin(), lines.end(), [](const std::string& a, const std::string& b) {
      return a.size() != b.size() ? a.size() < b.size() : a < b;
    });
    EXPECT_EQ(lines, c.lines) << c.n;
  }
}

TEST(Pool, AFailingWorkerFailsTheRun) {
  Recorder rec;
  auto rows = run_pool(
      40, 4,
      [](std::size_t i) -> Row {
        if (i == 17) throw std::runtime_error("boom");
        return Row{};
      },
      rec.env);
  ASSERT_FALSE(rows);
  // The caller gets this fixed text, not the exception's "boom".
  EXPECT_EQ(rows.error(), "fetch worker");
}

}  // namespace
}  // namespace queravel::queue
