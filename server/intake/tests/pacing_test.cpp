// Pacing of logins and registrations: the waits, the bounded tables, who is
// held back and who is not, and the client address behind a proxy.
#include <gtest/gtest.h>

#include "server/intake/pacing.hpp"

#include <atomic>
#include <thread>
#include <vector>

namespace {

namespace p = quillory::pacing;
using std::chrono::milliseconds;
using std::chrono::seconds;

const p::Clock::time_point t0{};

TEST(Pacing, WaitsStartAfterTheFreeTriesAndDouble) {
  const p::Policy policy;  // five free, 1 s doubling to 15 min
  struct Case {
    std::uint64_t tries;
    milliseconds wait;
  } cases[] = {{0, milliseconds(0)},     {1, milliseconds(0)},      {4, milliseconds(0)},
               {5, milliseconds(1000)},  {6, milliseconds(2000)},   {7, milliseconds(4000)},
               {14, milliseconds(512000)}, {15, milliseconds(900000)}, {1'000'000, milliseconds(900000)}};
  for (const auto& c : cases) EXPECT_EQ(p::wait_after(policy, c.tries), c.wait) << c.tries;
  EXPECT_EQ(p::wait_after(p::Policy{.free = 0}, 1), milliseconds(1000));
}

TEST(Pacing, TableHoldsForgetsAndStaysBounded) {
  p::Table t(p::Policy{.free = 2, .first_wait = milliseconds(1000), .forget = milliseconds(60000), .capacity = 3});
  EXPECT_EQ(t.count("k", t0), milliseconds(0));
  EXPECT_EQ(t.wait("k", t0), milliseconds(0));
  EXPECT_EQ(t.count("k", t0), milliseconds(1000));
  EXPECT_EQ(t.wait("k", t0 + milliseconds(400)), milliseconds(600));
  EXPECT_EQ(t.wait("k", t0 + milliseconds(1000)), milliseconds(0));
  EXPECT_TRUE(t.known("k", t0 + milliseconds(1000)));
  // Forgotten a minute after its wait ended: the next try is free again.
  EXPECT_FALSE(t.known("k", t0 + milliseconds(61000)));
  EXPECT_EQ(t.count("k", t0 + milliseconds(61000)), milliseconds(0));

  // A full table drops the key touched longest ago.
  t.count("a", t0);
  t.count("b", t0);
  t.wait("k", t0);  // touched: kept
  t.count("c", t0);
  EXPECT_EQ(t.size(), 3u);
  EXPECT_TRUE(t.known("k", t0));
  EXPECT_FALSE(t.known("a", t0));
  t.forget("k");
  EXPECT_FALSE(t.known("k", t0));
  EXPECT_EQ(t.size(), 2u);
}

TEST(Pacing, TryingManyOtherKeysDoesNotWashAHeldOneClean) {
  p::Table t(p::Policy{.free = 2, .first_wait = milliseconds(1000), .capacity = 4, .per_hour = 3});
  t.count("held", t0);
  t.count("held", t0);  // waits 1 s
  t.count("ceiling", t0);
  t.count("ceiling", t0 + seconds(2));
  t.count("ceiling", t0 + seconds(8));  // its third try this hour: no more until t0 + 1 h
  // A thousand other keys, each tried once, long after the waits began.
  const auto later = t0 + milliseconds(500);
  for (int i = 0; i < 1000; ++i) t.count("spray" + std::to_string(i), later);
  EXPECT_EQ(t.size(), 4u);
  EXPECT_EQ(t.wait("held", later), milliseconds(500));
  EXPECT_EQ(t.wait("ceiling", t0 + seconds(10)), seconds(3590));
  EXPECT_FALSE(t.known("spray0", later));
  EXPECT_TRUE(t.known("spray999", later));
}

TEST(Pacing, AHeldNameIsHeldForEveryAddress) {
  p::LoginPacing pace{p::Policy{}, p::Policy{}};
  // Five failures from one address hold that address back, for any name.
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(pace.begin("Alice", "198.51.100.1", t0)) << i;
  auto held = pace.begin("alice", "198.51.100.1", t0);
  ASSERT_TRUE(held);
  EXPECT_EQ(held->retry_after, 1u);
  EXPECT_EQ(held->what, "from this address");
  EXPECT_TRUE(pace.begin("bob", "198.51.100.1", t0));
  // The name is held for every address: no fresh address gets a guess, and
  // nothing held is counted.
  for (int i = 0; i < 12; ++i) {
    held = pace.begin(" ALICE ", "203.0.113." + std::to_string(i), t0);
    ASSERT_TRUE(held) << i;
    EXPECT_EQ(held->what, "for this account name");
    EXPECT_EQ(held->retry_after, 1u);
    EXPECT_FALSE(pace.begin("bob" + std::to_string(i), "203.0.113." + std::to_string(i), t0)) << i;
  }
  // The hold passes; the next guess doubles it, from wherever it comes.
  EXPECT_FALSE(pace.begin("alice", "192.0.2.1", t0 + seconds(1)));
  held = pace.begin("alice", "192.0.2.2", t0 + seconds(1));
  ASSERT_TRUE(held);
  EXPECT_EQ(held->retry_after, 2u);
  // The owner, once the hold passed: the right password forgets the name's
  // guesses and takes the owner's own try back from the address.
  ASSERT_FALSE(pace.begin("alice", "192.0.2.3", t0 + seconds(3)));
  pace.succeeded("alice", "192.0.2.3", t0 + seconds(3));
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(pace.begin("alice", "192.0.2.3", t0 + seconds(3))) << i;
  EXPECT_FALSE(pace.begin("alice", "192.0.2.3", t0 + seconds(3)));  // the fifth failure of the address and name
  EXPECT_TRUE(pace.begin("alice", "192.0.2.4", t0 + seconds(3)));
  // A success does not wash an address clean: its earlier failures stay.
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(pace.begin("carol", "198.51.100.9", t0)) << i;
  ASSERT_FALSE(pace.begin("dave", "198.51.100.9", t0));
  pace.succeeded("dave", "198.51.100.9", t0);
  EXPECT_FALSE(pace.begin("erin", "198.51.100.9", t0));  // its fifth failure
  held = pace.begin("dave", "198.51.100.9", t0);
  ASSERT_TRUE(held);
  EXPECT_EQ(held->what, "from this address");
}

// Guesses sent at once are counted as they are let through: the burst does
// not pass whole.
TEST(Pacing, ParallelGuessesCountBeforeAnyIsAnswered) {
  p::LoginPacing pace{p::Policy{}, p::Policy{}};
  std::atomic<int> through{0}, held{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> guessers;
  for (int i = 0; i < 30; ++i)
    guessers.emplace_back([&, i] {
      while (!go.load()) std::this_thread::yield();
      if (pace.begin("alice", "198.51.100." + std::to_string(i), t0))
        ++held;
      else
        ++through;
    });
  go = true;
  for (auto& t : guessers) t.join();
  EXPECT_EQ(through.load(), 5);
  EXPECT_EQ(held.load(), 25);
}

// However many addresses guess and however short the waits, one name takes
// at most kNameGuessesPerHour guesses in any hour.
TEST(Pacing, AnHourlyCeilingPerName) {
  EXPECT_EQ(p::kNameGuessesPerHour, 20u);
  p::LoginPacing pace{p::Policy{.free = 0, .first_wait = milliseconds(1), .max_wait = milliseconds(1)}, p::Policy{}};
  int let = 0;
  p::Clock::time_point last_let{};
  for (int s = 0; s < 3600; ++s) {
    const auto now = t0 + seconds(s);
    if (!pace.begin("alice", "198.51.100." + std::to_string(s % 250) + "." + std::to_string(s), now)) {
      ++let;
      last_let = now;
    }
  }
  EXPECT_EQ(let, 20);
  EXPECT_EQ(last_let, t0 + seconds(19));
  auto held = pace.begin("alice", "192.0.2.1", t0 + seconds(3599));
  ASSERT_TRUE(held);
  EXPECT_EQ(held->retry_after, 1u);
  EXPECT_EQ(held->what, "for this account name");
  EXPECT_FALSE(pace.begin("alice", "192.0.2.1", t0 + seconds(3600)));  // the first guess's hour is over
  EXPECT_TRUE(pace.begin("alice", "192.0.2.1", t0 + seconds(3600)));
  // Free tries set above the ceiling raise it (tests that fail many logins).
  p::LoginPacing lenient{p::Policy{.free = 100}, p::Policy{.free = 1000}};
  for (int i = 0; i < 99; ++i) EXPECT_FALSE(lenient.begin("bob", "198.51.100.1", t0)) << i;
}

TEST(Pacing, RegistrationsPerAddress) {
  p::RegistrationPacing pace{p::Policy{}};
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(pace.attempt("198.51.100.1", t0)) << i;
  auto held = pace.attempt("198.51.100.1", t0);
  ASSERT_TRUE(held);
  EXPECT_EQ(held->retry_after, 1u);
  EXPECT_FALSE(pace.attempt("198.51.100.2", t0));
  EXPECT_FALSE(pace.attempt("198.51.100.1", t0 + seconds(1)));
  EXPECT_EQ(pace.attempt("198.51.100.1", t0 + seconds(1))->retry_after, 2u);
}

TEST(Pacing, SettingsRaiseTheFreeTries) {
  auto env = [](std::optional<std::string> v) {
    return [v](const char*) { return v; };
  };
  EXPECT_EQ(p::LoginPacing::policy_from(env(std::nullopt)).free, 5u);
  EXPECT_EQ(p::LoginPacing::policy_from(env("100000")).free, 100000u);
  EXPECT_EQ(p::LoginPacing::policy_from(env("many")).free, 5u);
  EXPECT_EQ(p::RegistrationPacing::policy_from(env(" 40 ")).free, 40u);
}

// The pacing counts the client qy::http::client_address names with the
// proxies of TRUSTED_PROXIES: rotating forwarding fields from an unlisted
// peer are one client.
TEST(Pacing, TheClientBehindListedProxiesOnly) {
  auto env = [](std::optional<std::string> v) {
    return [v](const char* name) { return std::string_view(name) == "TRUSTED_PROXIES" ? v : std::nullopt; };
  };
  const p::LoginPacing open{p::Policy{}, p::Policy{}, p::trusted_proxies_from(env(std::nullopt))};
  const p::LoginPacing behind{p::Policy{}, p::Policy{}, p::trusted_proxies_from(env("127.0.0.1"))};
  for (const char* field : {"X-Forwarded-For", "X-Real-IP", "Forwarded"}) {
    qy::http::Request req;
    req.peer_address = "127.0.0.1";
    req.headers.add(field, std::string(field) == "Forwarded" ? "for=198.51.100.7" : "198.51.100.7");
    EXPECT_EQ(open.client(req), "127.0.0.1") << field;
    EXPECT_EQ(behind.client(req), "198.51.100.7") << field;
  }
  qy::http::Request far;
  far.peer_address = "203.0.113.5";
  far.headers.add("X-Forwarded-For", "198.51.100.7");
  EXPECT_EQ(behind.client(far), "203.0.113.5");
}

}  // namespace
