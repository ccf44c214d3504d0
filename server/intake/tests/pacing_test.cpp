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

// A full table drops a name between its waits, but not its count: a flood
// of other names before every guess gives the name no fresh free tries and
// no more than the hourly ceiling.
TEST(Pacing, AFullTableForgetsNoCount) {
  p::LoginPacing pace{p::Policy{.capacity = 8}, p::Policy{.free = 1'000'000, .capacity = 8}};
  int let = 0, held_for_name = 0;
  for (int s = 0; s < 3600; ++s) {
    const auto now = t0 + seconds(s);
    for (int i = 0; i < 20; ++i)
      pace.begin("spray" + std::to_string(s) + "-" + std::to_string(i), "198.51.100." + std::to_string(i), now);
    auto held = pace.begin("alice", "203.0.113." + std::to_string(s % 250), now);
    if (!held)
      ++let;
    else if (held->what == "for this account name")
      ++held_for_name;
  }
  EXPECT_GE(let, 5);
  EXPECT_LE(let, static_cast<int>(p::kNameGuessesPerHour));
  EXPECT_EQ(held_for_name, 3600 - let);

  // A table of one Policy: a key dropped between its waits comes back with
  // the guesses of its hour, so the ceiling holds it on its third.
  p::Table t(p::Policy{.free = 2, .first_wait = milliseconds(1000), .capacity = 2, .per_hour = 3});
  t.count("k", t0);
  t.count("k", t0);  // waits 1 s
  for (int i = 0; i < 10; ++i) t.count("other" + std::to_string(i), t0 + seconds(2));
  EXPECT_FALSE(t.known("k", t0 + seconds(2)));
  EXPECT_EQ(t.wait("k", t0 + seconds(2)), milliseconds(0));
  t.count("k", t0 + seconds(2));
  EXPECT_GE(t.wait("k", t0 + seconds(2)), seconds(3598));
  // Still when keys that hold too push it out again.
  for (int i = 0; i < 10; ++i)
    for (int j = 0; j < 3; ++j) t.count("more" + std::to_string(i), t0 + seconds(5));
  EXPECT_FALSE(t.known("k", t0 + seconds(5)));
  // Held at least to the end of the hour of its first guess, and at most
  // one slot of the sketch longer.
  EXPECT_GE(t.wait("k", t0 + seconds(5)), seconds(3595));
  EXPECT_LE(t.wait("k", t0 + seconds(5)), seconds(3895));
  EXPECT_EQ(t.wait("k", t0 + seconds(3905)), milliseconds(0));
}

// One key per IPv4 address and per IPv6 /64, however written: a client
// moving through its /64 is one client.
TEST(Pacing, AnIPv6ClientIsItsSlash64) {
  p::RegistrationPacing pace{p::Policy{}};
  struct Case {
    const char* peer;
    const char* key;
  } cases[] = {{"2001:DB8:0::1", "2001:db8::/64"},
               {"2001:db8::1", "2001:db8::/64"},
               {"2001:db8::ffff:2", "2001:db8::/64"},
               {"2001:db8:0:1::1", "2001:db8:0:1::/64"},
               {"::ffff:198.51.100.1", "198.51.100.1"},
               {"198.51.100.1", "198.51.100.1"}};
  for (const auto& c : cases) {
    qy::http::Request req;
    req.peer_address = c.peer;
    EXPECT_EQ(pace.client(req), c.key) << c.peer;
  }
  for (int i = 1; i <= 5; ++i) {
    qy::http::Request req;
    req.peer_address = "2001:db8::" + std::to_string(i);
    EXPECT_FALSE(pace.attempt(pace.client(req), t0)) << i;
  }
  qy::http::Request next, neighbour;
  next.peer_address = "2001:DB8::abcd:1";
  neighbour.peer_address = "2001:db8:0:1::1";
  EXPECT_TRUE(pace.attempt(pace.client(next), t0));
  EXPECT_FALSE(pace.attempt(pace.client(neighbour), t0));
}

// Registrations per address hold the same hourly ceiling, whatever the
// number of other addresses tried.
TEST(Pacing, RegistrationsOfADroppedAddressCountOn) {
  EXPECT_EQ(p::kRegistrationsPerHour, 20u);
  p::RegistrationPacing pace{p::Policy{.free = 0, .first_wait = milliseconds(1), .max_wait = milliseconds(1),
                                       .capacity = 4}};
  int let = 0;
  for (int s = 0; s < 3600; ++s) {
    const auto now = t0 + seconds(s);
    for (int i = 0; i < 10; ++i) pace.attempt("203.0.113." + std::to_string(s % 25) + "-" + std::to_string(i), now);
    if (!pace.attempt("198.51.100.1", now)) ++let;
  }
  EXPECT_GE(let, 5);
  EXPECT_LE(let, static_cast<int>(p::kRegistrationsPerHour));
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
  auto env = [](std::optional<std::string> proxies, std::optional<std::string> field) {
    return [proxies, field](const char* name) {
      if (std::string_view(name) == "TRUSTED_PROXIES") return proxies;
      if (std::string_view(name) == "TRUSTED_PROXY_FIELD") return field;
      return std::optional<std::string>();
    };
  };
  struct Case {
    std::optional<std::string> proxies, setting;
    const char* field;
    const char* client;
  } cases[] = {
      {std::nullopt, std::nullopt, "X-Forwarded-For", "127.0.0.1"},
      {std::nullopt, "X-Real-IP", "X-Real-IP", "127.0.0.1"},
      {"127.0.0.1", std::nullopt, "X-Forwarded-For", "198.51.100.7"},
      {"127.0.0.1", std::nullopt, "X-Real-IP", "127.0.0.1"},
      {"127.0.0.1", std::nullopt, "Forwarded", "127.0.0.1"},
      {"127.0.0.1", "X-Real-IP", "X-Real-IP", "198.51.100.7"},
      {"127.0.0.1", "X-Real-IP", "X-Forwarded-For", "127.0.0.1"},
      {"127.0.0.1", "forwarded", "Forwarded", "198.51.100.7"},
      {"127.0.0.1", "forwarded", "X-Forwarded-For", "127.0.0.1"},
      {"127.0.0.1", "Via", "X-Forwarded-For", "198.51.100.7"},  // unread: the default
  };
  for (const auto& c : cases) {
    const p::LoginPacing pace{p::Policy{}, p::Policy{}, p::trusted_proxies_from(env(c.proxies, c.setting))};
    qy::http::Request req;
    req.peer_address = "127.0.0.1";
    req.headers.add(c.field, std::string(c.field) == "Forwarded" ? "for=198.51.100.7" : "198.51.100.7");
    EXPECT_EQ(pace.client(req), c.client) << c.proxies.value_or("-") << " " << c.setting.value_or("-") << " " << c.field;
  }
  const p::LoginPacing behind{p::Policy{}, p::Policy{}, p::trusted_proxies_from(env("127.0.0.1", std::nullopt))};
  qy::http::Request far;
  far.peer_address = "203.0.113.5";
  far.headers.add("X-Forwarded-For", "198.51.100.7");
  EXPECT_EQ(behind.client(far), "203.0.113.5");
}

}  // namespace
