// The budget of work on whole pastes: shares never add up past it, callers
// wait their turn in arrival order within their size class, a client and
// the anonymous callers hold at most their parts, and a wait ends at its
// bound or when the client has gone.
#include "server/core/paste_work.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

namespace quillory::core {
namespace {

using namespace std::chrono_literals;

TEST(PasteWork, SharesInFlightStayWithinTheBudget) {
  WorkBudget budget(100, 32);
  std::atomic<std::uint64_t> held{0}, most{0};
  std::atomic<int> ran{0};
  std::vector<std::thread> callers;
  // 32 callers of 30, 40 or 70 bytes at once: at most two fit together.
  for (int i = 0; i < 32; ++i)
    callers.emplace_back([&, i] {
      const std::uint64_t want = i % 3 == 0 ? 70 : i % 3 == 1 ? 40 : 30;
      auto share = budget.take(want, 10s);
      ASSERT_TRUE(share.has_value());
      const std::uint64_t now = held += want;
      for (std::uint64_t m = most; now > m && !most.compare_exchange_weak(m, now);) {
      }
      std::this_thread::sleep_for(2ms);
      held -= want;
      ++ran;
    });
  for (auto& t : callers) t.join();
  EXPECT_EQ(ran, 32);
  EXPECT_LE(most.load(), 100u);
  EXPECT_LE(budget.peak(), 100u);
  EXPECT_EQ(budget.in_flight(), 0u);
}

TEST(PasteWork, ALargerShareRunsAloneAndOthersWaitOrAreRefused) {
  WorkBudget budget(100);
  auto big = budget.take(1000, 0ms);  // cut to what large work may hold
  ASSERT_TRUE(big.has_value());
  EXPECT_EQ(big->bytes(), 88u);
  // No room and no wait: refused at once.
  auto none = budget.take(20, 0ms);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error(), WorkBudget::Refusal::busy);
  // A bounded wait ends refused too.
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(budget.take(20, 60ms).has_value());
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 60ms);
  // A waiter whose client has gone gives up within a poll.
  std::atomic<bool> left{false};
  std::thread leave([&] {
    std::this_thread::sleep_for(30ms);
    left = true;
  });
  const auto t1 = std::chrono::steady_clock::now();
  auto gone = budget.take(20, 10s, [&] { return left.load(); });
  leave.join();
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error(), WorkBudget::Refusal::gone);
  EXPECT_LT(std::chrono::steady_clock::now() - t1, 1s);
  // Room given back lets a waiter in.
  std::thread free_it([&] {
    std::this_thread::sleep_for(30ms);
    big->release();
  });
  auto later = budget.take(60, 10s);
  free_it.join();
  ASSERT_TRUE(later.has_value());
  EXPECT_EQ(budget.in_flight(), 60u);
}

TEST(PasteWork, WaitersAreServedInArrivalOrder) {
  WorkBudget budget(100);
  auto first = budget.take(100, 0ms);
  ASSERT_TRUE(first.has_value());
  std::vector<int> order;
  std::mutex mu;
  std::vector<std::thread> waiters;
  // A large waiter first, then small ones: the small ones do not pass it.
  for (int i = 0; i < 4; ++i) {
    waiters.emplace_back([&, i] {
      auto s = budget.take(i == 0 ? 100 : 10, 10s);
      ASSERT_TRUE(s.has_value());
      std::lock_guard lk(mu);
      order.push_back(i);
    });
    std::this_thread::sleep_for(20ms);
  }
  first->release();
  for (auto& t : waiters) t.join();
  ASSERT_EQ(order.size(), 4u);
  EXPECT_EQ(order.front(), 0);
}

TEST(PasteWork, NoMoreWaitersThanItsBound) {
  WorkBudget budget(100, 2);
  auto all = budget.take(100, 0ms);
  ASSERT_TRUE(all.has_value());
  std::vector<std::thread> waiters;
  std::atomic<int> served{0};
  for (int i = 0; i < 2; ++i)
    waiters.emplace_back([&] {
      if (budget.take(10, 10s)) ++served;
    });
  std::this_thread::sleep_for(50ms);
  // Two wait already: a third is refused at once, not after the wait.
  const auto t0 = std::chrono::steady_clock::now();
  auto third = budget.take(10, 10s);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  ASSERT_FALSE(third.has_value());
  EXPECT_EQ(third.error(), WorkBudget::Refusal::busy);
  all->release();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(served, 2);
}

TEST(PasteWork, TheBusyAnswerSaysWhenToComeBack) {
  auto r = paste_work_busy();
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.headers.get("retry-after").value_or(""), "2");
}

TEST(PasteWork, AShareGrowsWhileItIsHeld) {
  const std::uint64_t before = paste_work_budget().in_flight();
  qy::http::Request req;
  auto share = take_paste_work(req, 1u << 20);
  ASSERT_TRUE(share);
  EXPECT_FALSE(grow_paste_work(req, *share, 3u << 20));
  EXPECT_EQ(share->bytes(), 3u << 20);
  EXPECT_EQ(paste_work_budget().in_flight() - before, 3u << 20);
  // Large enough already: left alone.
  EXPECT_FALSE(grow_paste_work(req, *share, 2u << 20));
  EXPECT_EQ(share->bytes(), 3u << 20);
  share->release();
  EXPECT_EQ(paste_work_budget().in_flight(), before);
  EXPECT_EQ(html_escape_growth("a\"b&<>'"), 25u);
}

TEST(PasteWork, ASmallShareIsNeverQueuedBehindALargeOne) {
  // 640 bytes: shares up to 10 are small, large work holds at most 560.
  WorkBudget budget(640);
  auto big = budget.take(560, 0ms);
  ASSERT_TRUE(big.has_value());
  std::thread large([&] { EXPECT_TRUE(budget.take(100, 10s).has_value()); });
  std::this_thread::sleep_for(50ms);
  // A large one waits; small ones go past it at once, up to the whole budget.
  std::vector<WorkBudget::Share> small;
  for (int i = 0; i < 8; ++i) {
    auto s = budget.take(10, 0ms);
    ASSERT_TRUE(s.has_value()) << i;
    small.push_back(std::move(*s));
  }
  EXPECT_EQ(budget.in_flight(), 640u);
  EXPECT_FALSE(budget.take(10, 0ms).has_value());
  big->release();
  large.join();
}

TEST(PasteWork, AClientAndTheAnonymousHoldAtMostTheirParts) {
  // 2000 bytes (large work holds 1750 at most): one client 25 %, all
  // anonymous callers 20 %.
  WorkBudget budget(2000, 8, {25, 20});
  const WorkBudget::Caller alice{"account alice"}, bob{"account bob"}, x{"address 10.0.0.1", true},
      y{"address 10.0.0.2", true}, z{"address 10.0.0.3", true}, server{};
  auto first = budget.take(600, 0ms, {}, alice);  // a first share may be any size
  ASSERT_TRUE(first.has_value());
  struct Case {
    const char* what;
    const WorkBudget::Caller& who;
    std::uint64_t bytes;
    bool served;
  } cases[] = {
      {"alice past her part", alice, 100, false},
      {"bob within his", bob, 400, true},
      {"bob past his", bob, 101, false},
      {"an anonymous caller", x, 300, true},
      {"another past the anonymous part", y, 101, false},
      {"another within it", y, 100, true},
      {"small work past it", z, 31, true},
      {"the server's own work", server, 10, true},
  };
  std::vector<WorkBudget::Share> held;
  for (const auto& c : cases) {
    auto s = budget.take(c.bytes, 0ms, {}, c.who);
    EXPECT_EQ(s.has_value(), c.served) << c.what;
    if (s) held.push_back(std::move(*s));
  }
  // Waiting for its own work to end, a client stands before nobody, and
  // waits with four callers at most (half of a line of eight).
  held.clear();
  std::vector<std::thread> waiting;
  for (int i = 0; i < 4; ++i) waiting.emplace_back([&] { EXPECT_TRUE(budget.take(100, 10s, {}, alice).has_value()); });
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(budget.take(100, 0ms, {}, bob).has_value());
  EXPECT_TRUE(budget.take(100, 0ms, {}, x).has_value());
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(budget.take(100, 10s, {}, alice).has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  first->release();
  for (auto& t : waiting) t.join();
  EXPECT_EQ(budget.in_flight(), 0u);
}

TEST(PasteWork, ARefusedCallerWaitsForARelease) {
  WorkBudget budget(100);
  auto all = budget.take(88, 0ms);
  ASSERT_TRUE(all.has_value());
  std::thread free_it([&] {
    std::this_thread::sleep_for(30ms);
    all->release();
  });
  budget.await_release(10s);
  EXPECT_EQ(budget.in_flight(), 0u);
  free_it.join();
}

}  // namespace
}  // namespace quillory::core
