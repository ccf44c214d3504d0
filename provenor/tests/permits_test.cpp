/*
 * Checks the waiting queue of Permits and the per-key table of KeyLocks with real threads. The
 * main thread takes the only permit or key first, then starts threads that must block behind it.
 * Dropping the held value lets a waiter go on, and the threads are joined before the final counts
 * are read.
 */
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "provenor/permits.hpp"

namespace qy::provenor {
namespace {

using namespace std::chrono_literals;

void wait_until(const std::function<bool()>& ok) {
  auto until = std::chrono::steady_clock::now() + 5s;
  while (!ok() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(2ms);
}

TEST(ProvenorPermits, WaitersAreServedInArrivalOrder) {
  Permits permits(1);
  auto held = permits.acquire();
  ASSERT_TRUE(held);
  std::mutex mu;
  std::vector<int> order;
  std::vector<std::thread> waiters;
  for (int i = 0; i < 4; ++i) {
    waiters.emplace_back([&, i] {
      auto p = permits.acquire();
      std::lock_guard lk(mu);
      order.push_back(i);
    });
    // Thread i must be queued before thread i + 1 starts, or the expected 0, 1, 2, 3 would depend
    // on the scheduler.
    wait_until([&] { return permits.waiting() == static_cast<std::size_t>(i + 1); });
  }
  held.reset();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
  EXPECT_EQ(permits.available(), 1u);
}

TEST(ProvenorPermits, AWaiterWhoseCallerLeftGivesUpItsPlace) {
  Permits permits(1);
  auto held = permits.acquire();
  std::atomic<bool> gone{false};
  // Starts as true, so the check for false passes only if acquire came back empty.
  std::atomic<bool> got_first{true};
  std::thread first([&] { got_first = permits.acquire([&] { return gone.load(); }).has_value(); });
  wait_until([&] { return permits.waiting() == 1; });
  std::atomic<bool> second_got{false};
  std::thread second([&] { second_got = permits.acquire().has_value(); });
  wait_until([&] { return permits.waiting() == 2; });
  gone = true;
  first.join();
  EXPECT_FALSE(got_first);
  held.reset();
  second.join();
  EXPECT_TRUE(second_got);
  EXPECT_EQ(permits.waiting(), 0u);
}

TEST(ProvenorKeyLocks, OneHolderPerKeyAndEntriesGoAway) {
  KeyLocks keys;
  auto a = keys.lock("a");
  auto b = keys.lock("b");  // another key does not wait
  ASSERT_TRUE(a && b);
  std::atomic<bool> got{false};
  std::thread t([&] {
    auto again = keys.lock("a");
    got = true;
  });
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(got);
  a.reset();
  t.join();
  EXPECT_TRUE(got);
  EXPECT_EQ(keys.entries(), 1u);
  b.reset();
  EXPECT_EQ(keys.entries(), 0u);
  auto c = keys.lock("c");
  // c still holds the key and the caller counts as gone at once, so this try comes back empty and
  // only c's entry is left.
  EXPECT_FALSE(keys.lock("c", [] { return true; }));
  EXPECT_EQ(keys.entries(), 1u);
}

}  // namespace
}  // namespace qy::provenor
