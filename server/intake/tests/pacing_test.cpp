// Pacing of logins and registrations: the waits, the bounded tables, who is
// held back and who is not, and the client address behind a proxy.
#include <gtest/gtest.h>

#include "server/intake/pacing.hpp"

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

TEST(Pacing, LoginsHoldTheGuesserNotTheOwner) {
  p::LoginPacing pace{p::Policy{}, p::Policy{}};
  // Five failures from one address hold that address back, for any name.
  for (int i = 0; i < 5; ++i) {
    EXPECT_FALSE(pace.check("Alice", "198.51.100.1", t0)) << i;
    pace.failed("Alice", "198.51.100.1", t0);
  }
  auto held = pace.check("alice", "198.51.100.1", t0);
  ASSERT_TRUE(held);
  EXPECT_EQ(held->retry_after, 1u);
  EXPECT_EQ(held->what, "from this address");
  EXPECT_TRUE(pace.check("bob", "198.51.100.1", t0));
  // The name is held too, but an address that never failed may still try:
  // the owner's right password goes through.
  EXPECT_FALSE(pace.check(" ALICE ", "203.0.113.9", t0));
  // A wrong one from there counts, and then that address is held for the name.
  pace.failed("alice", "203.0.113.9", t0);
  held = pace.check("alice", "203.0.113.9", t0);
  ASSERT_TRUE(held);
  EXPECT_EQ(held->what, "for this account name");
  EXPECT_EQ(held->retry_after, 2u);
  EXPECT_FALSE(pace.check("bob", "203.0.113.9", t0));
  // A success forgets the name, not the addresses.
  pace.succeeded("alice");
  EXPECT_FALSE(pace.check("alice", "203.0.113.9", t0));
  EXPECT_TRUE(pace.check("alice", "198.51.100.1", t0));
  // Waits pass.
  EXPECT_FALSE(pace.check("alice", "198.51.100.1", t0 + seconds(1)));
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

TEST(Pacing, ClientAddressBehindTheLocalProxy) {
  struct Case {
    std::string peer;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string address;
  } cases[] = {
      {"203.0.113.5", {}, "203.0.113.5"},
      // Only the local proxy's word counts: a far peer names itself.
      {"203.0.113.5", {{"X-Real-IP", "198.51.100.7"}, {"X-Forwarded-For", "198.51.100.8"}}, "203.0.113.5"},
      {"127.0.0.1", {}, "127.0.0.1"},
      {"127.0.0.1", {{"X-Real-IP", " 198.51.100.7 "}}, "198.51.100.7"},
      // The proxy appends what it saw; what the client sent comes first.
      {"127.0.0.1", {{"X-Forwarded-For", "10.0.0.1, 198.51.100.8"}}, "198.51.100.8"},
      {"::1", {{"X-Forwarded-For", "10.0.0.1"}, {"X-Forwarded-For", "198.51.100.9"}}, "198.51.100.9"},
      {"127.0.0.1", {{"Forwarded", "for=10.0.0.1, for=\"[2001:db8::1]:4711\";proto=https"}}, "2001:db8::1"},
      {"127.0.0.1", {{"Forwarded", "proto=http;for=198.51.100.10:8080"}}, "198.51.100.10"},
      {"127.0.0.1", {{"X-Forwarded-For", "unknown"}}, "unknown"},
      {"127.0.0.1", {{"X-Real-IP", std::string(100, 'x')}}, std::string(64, 'x')},
      {"", {}, ""},
  };
  for (const auto& c : cases) {
    qy::http::Request req;
    req.peer_address = c.peer;
    for (const auto& [k, v] : c.headers) req.headers.add(k, v);
    EXPECT_EQ(p::client_address(req), c.address) << c.peer << " " << (c.headers.empty() ? "" : c.headers[0].second);
  }
}

}  // namespace
