#include <gtest/gtest.h>

#include "queravel/base/gh.hpp"
#include "tests/support/github/github_standin.hpp"

namespace queravel::gh {
namespace {

using qy::testing::Answer;
using qy::testing::GithubStandin;

struct Fixture {
  GithubStandin hub;
  std::vector<int> waits;
  // The sleep hook captures this, so the returned Api must not be used after the fixture is gone.
  Api api() {
    Options o;
    o.root = hub.root();
    o.sleep = [this](std::chrono::seconds s) { waits.push_back(static_cast<int>(s.count())); };
    return *Api::make("tok-123", o);
  }
};

TEST(GhApi, HeadersLinkAndRemaining) {
  Fixture f;
  f.hub.answer("/orgs/o/repos?page=1", Answer{200, "[1,2]", "<https://x/?page=2>; rel=\"next\"", "4321"});
  f.hub.answer("/x", Answer{200, "{}"});
  Api api = f.api();
  // Until some answer carries the header, the remainder is unknown rather than zero.
  EXPECT_EQ(api.remaining, std::nullopt);
  auto r = api.get("/orgs/o/repos?page=1");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->json, nlohmann::json::parse("[1,2]"));
  EXPECT_EQ(r->link, "<https://x/?page=2>; rel=\"next\"");
  EXPECT_EQ(api.remaining, 4321u);
  // An answer without the header keeps the earlier remainder.
  r = api.get("/x");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->link, std::nullopt);
  EXPECT_EQ(api.remaining, 4321u);
  const auto seen = f.hub.requests();
  ASSERT_EQ(seen.size(), 2u);
  for (const auto& s : seen) {
    EXPECT_EQ(s.authorization, "Bearer tok-123");
    EXPECT_EQ(s.accept, "application/vnd.github+json");
    EXPECT_EQ(s.user_agent, "queravel");
  }
  EXPECT_TRUE(f.waits.empty());
}

TEST(GhApi, ErrorsAndRetries) {
  // In each row requests is one more than the number of waits, because every wait is followed by
  // another attempt.
  struct Case {
    std::vector<Answer> answers;
    std::string want_prefix;
    std::vector<int> waits;
    std::size_t requests;
  };
  const std::string page = "<html>\n  <body>   Not   here </body>\n</html>";
  const Case cases[] = {
      {{Answer{404, R"({"message": "Not Found"})"}}, R"(HTTP 404: {"message": "Not Found"})", {}, 1},
      {{Answer{500, "boom"}}, "HTTP 500: boom", {}, 1},
      {{Answer{403, "slow down"}}, "HTTP 403: slow down", {20, 40}, 3},
      {{Answer{429, "a"}, Answer{429, "b"}, Answer{200, "[]"}}, "", {20, 40}, 3},
      {{Answer{403, "a"}, Answer{200, "{\"ok\":1}"}}, "", {20}, 2},
      {{Answer{200, page, {}, {}, "text/html"}}, "/p: not JSON (", {}, 1},
  };
  for (const auto& c : cases) {
    Fixture f;
    for (const auto& a : c.answers) f.hub.answer("/p", a);
    Api api = f.api();
    auto r = api.get("/p");
    // An empty prefix marks a row that must succeed.
    if (c.want_prefix.empty()) {
      EXPECT_TRUE(r) << r.error();
    } else {
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().find(c.want_prefix), std::string::npos) << r.error();
    }
    EXPECT_EQ(f.waits, c.waits) << c.want_prefix;
    EXPECT_EQ(f.hub.requests().size(), c.requests) << c.want_prefix;
  }
  // The loop looks for the front of the message only; here its end is checked, where runs of
  // spaces and line breaks in the page have shrunk to one space.
  Fixture f;
  f.hub.answer("/p", Answer{200, page, {}, {}, "text/html"});
  auto r = f.api().get("/p");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().ends_with("): <html> <body> Not here </body> </html>")) << r.error();
}

TEST(GhApi, TransportFailuresWaitFiveSeconds) {
  Fixture f;
  Options o;
  // Nothing is expected to listen on port 1, so each attempt fails before any HTTP status exists.
  // Two waits mean three attempts, with a fixed 5 seconds instead of the 20 and 40 used for
  // refusals.
  o.root = "http://127.0.0.1:1";
  o.sleep = [&](std::chrono::seconds s) { f.waits.push_back(static_cast<int>(s.count())); };
  auto api = *Api::make("t", o);
  auto r = api.get("/x");
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().empty());
  EXPECT_EQ(f.waits, (std::vector<int>{5, 5}));
}

constexpr std::int64_t kNow = 1000000;  // 1970-01-12T13:46:40Z

// Builds an answer with rate-limit headers. Status 200 gets a body that parses as JSON, so a
// successful call can also report a used-up limit.
Answer limited(int status, std::string remaining, std::int64_t reset,
               std::optional<std::string> retry_after = {}) {
  Answer a{status, status == 200 ? "[]" : "rate limited", {}, std::move(remaining)};
  a.headers.emplace_back("X-RateLimit-Reset", std::to_string(reset));
  if (retry_after) a.headers.emplace_back("Retry-After", *retry_after);
  return a;
}

TEST(GhApi, RateLimitHeadersSetTheWaits) {
  struct Case {
    const char* what;
    std::vector<Answer> answers;
    bool ok;
    std::vector<int> waits;
    std::size_t requests;
  };
  // Retry-After can lengthen the 20 second wait but not shorten it: 30 gives 30, 3 gives 20. With
  // nothing remaining, the wait runs to one second past the reset, so a reset in 100 seconds gives
  // 101. A wait that would pass the deadline is not started, and the call fails after its first
  // request.
  const Case cases[] = {
      {"retry-after longer than 20 s", {limited(403, "7", kNow + 5, "30"), Answer{200, "[]"}}, true, {30}, 2},
      {"retry-after shorter than 20 s", {limited(403, "7", kNow + 5, "3"), Answer{200, "[]"}}, true, {20}, 2},
      {"used up, reset in 100 s", {limited(429, "0", kNow + 100), Answer{200, "[]"}}, true, {101}, 2},
      {"used up, reset past the deadline", {limited(403, "0", kNow + 3600)}, false, {}, 1},
  };
  for (const auto& c : cases) {
    Fixture f;
    for (const auto& a : c.answers) f.hub.answer("/p", a);
    Options o;
    o.root = f.hub.root();
    o.sleep = [&](std::chrono::seconds s) { f.waits.push_back(static_cast<int>(s.count())); };
    o.now = [] { return kNow; };
    auto api = *Api::make("t", o);
    auto r = api.get("/p");
    EXPECT_EQ(r.has_value(), c.ok) << c.what;
    if (!c.ok) {
      EXPECT_EQ(r.error(), "HTTP 403: rate limited") << c.what;
    }
    EXPECT_EQ(f.waits, c.waits) << c.what;
    EXPECT_EQ(f.hub.requests().size(), c.requests) << c.what;
  }
}

TEST(GhApi, AUsedUpLimitHoldsTheNextCall) {
  // The call to /a succeeds in both rounds, so the hold on /b comes from what the Api remembered
  // of that answer. A reset in 50 seconds costs a wait of 51 before the request goes out.
  for (std::int64_t reset : {kNow + 50, kNow + 3600}) {
    Fixture f;
    f.hub.answer("/a", limited(200, "0", reset));
    f.hub.answer("/b", Answer{200, "{}", {}, "4999"});
    Options o;
    o.root = f.hub.root();
    o.sleep = [&](std::chrono::seconds s) { f.waits.push_back(static_cast<int>(s.count())); };
    o.now = [] { return kNow; };
    auto api = *Api::make("t", o);
    ASSERT_TRUE(api.get("/a"));
    EXPECT_EQ(api.remaining, 0u);
    auto r = api.get("/b");
    if (reset == kNow + 50) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(f.waits, std::vector<int>{51});
      EXPECT_EQ(api.remaining, 4999u);
    } else {
      // An hour is past the call's deadline: no request, an honest error.
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), "rate limit used up until 1970-01-12T14:46:40Z");
      EXPECT_TRUE(f.waits.empty());
      EXPECT_EQ(f.hub.count("/b"), 0u);
    }
  }
}

TEST(GhApi, TheOverallDeadlineBoundsWaitsAndAttempts) {
  Fixture f;
  f.hub.answer("/p", Answer{403, "no"});
  Options o;
  o.root = f.hub.root();
  o.sleep = [&](std::chrono::seconds s) { f.waits.push_back(static_cast<int>(s.count())); };
  // The fake sleep returns at once, so hardly any real time passes. The 40 second wait would fit
  // into 50 seconds by itself; it is refused because the 20 seconds already asked for count too.
  o.overall = std::chrono::seconds(50);
  auto api = *Api::make("t", o);
  auto r = api.get("/p");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "HTTP 403: no");
  EXPECT_EQ(f.waits, std::vector<int>{20});  // 20 + 40 would pass 50 s
  EXPECT_EQ(f.hub.requests().size(), 2u);

  // A server that answers late is cut off at the deadline, not at 30 s.
  Fixture slow;
  Answer late{200, "[]"};
  // The answer comes after 1800 ms and the deadline is 1000 ms, so the 1600 ms bound below
  // separates a call cut off in time from one that waited for the answer.
  late.delay_ms = 1800;
  slow.hub.answer("/late", late);
  o.root = slow.hub.root();
  o.overall = std::chrono::seconds(1);
  // The earlier hook records into f, so it is replaced before the second server is used.
  o.sleep = [&](std::chrono::seconds s) { slow.waits.push_back(static_cast<int>(s.count())); };
  auto api2 = *Api::make("t", o);
  const auto t0 = std::chrono::steady_clock::now();
  r = api2.get("/late");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1600));
  ASSERT_FALSE(r);
  EXPECT_TRUE(slow.waits.empty());  // a 5 s wait does not fit either
}

TEST(GhApi, TokenStaysWithTheApiRoot) {
  // A plain prefix comparison is not enough, since the two lookalike addresses also begin with the
  // root. In the one with @, the text before that sign is user information and the real host
  // follows it.
  const std::string root = "https://api.github.com";
  EXPECT_TRUE(sends_token(root, "https://api.github.com/repos/o/x/pulls?page=2"));
  EXPECT_TRUE(sends_token(root, "https://api.github.com"));
  EXPECT_FALSE(sends_token(root, "https://api.github.com.evil.example/x"));
  EXPECT_FALSE(sends_token(root, "https://api.github.com@evil.example/x"));
  EXPECT_FALSE(sends_token(root, "https://uploads.github.com/x"));
}

TEST(GhApi, Snippet) {
  EXPECT_EQ(snippet("  a\n\n b\t\tc  "), "a b c");
  EXPECT_EQ(snippet(std::string(200, 'x')), std::string(160, 'x'));
  // The limit counts characters, not bytes, so the cut cannot split a two-byte character.
  std::string wide;
  for (int i = 0; i < 200; ++i) wide += "\u00e9";
  EXPECT_EQ(snippet(wide).size(), 320u);  // 160 characters of two bytes
}

TEST(GhApi, PathParts) {
  // Slash and colon pass unchanged, so a branch name may span path segments. The characters below
  // would end the path, start a query or be read as an escape; the percent sign itself has to
  // become %25 for that reason.
  EXPECT_EQ(path_part("feature/x:y"), "feature/x:y");
  EXPECT_EQ(path_part("a#b?c%d e"), "a%23b%3Fc%25d%20e");
  EXPECT_EQ(path_part("n\nl"), "n%0Al");
}

}  // namespace
}  // namespace queravel::gh
