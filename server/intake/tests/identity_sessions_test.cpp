/*
 * Checks how sessions are issued, looked up, expired and revoked, and how their cookie is read and
 * written. The expiry tests pass their own time points to issue_at and lookup_at, so a whole
 * lifetime goes by without sleeping. The cookie tests need no Sessions object: they compare exact
 * header text and give secure_cookies a lambda to read settings from.
 */
#include <gtest/gtest.h>

#include <regex>

#include "server/intake/sessions.hpp"

namespace acc = quillory::accounts;

namespace {

TEST(Sessions, LifetimeAndRevocation) {
  acc::Sessions s;
  auto t0 = acc::Sessions::Clock::now();
  std::string tok = s.issue_at("  Bob ", t0);
  EXPECT_TRUE(std::regex_match(tok, std::regex("[0-9a-f]{64}")));
  EXPECT_EQ(s.lookup_at(tok, t0), "bob");
  // One nanosecond before the end still counts, so the lifetime includes its start and excludes
  // its end.
  EXPECT_EQ(s.lookup_at(tok, t0 + acc::kSessionLifetime - std::chrono::nanoseconds(1)), "bob");
  std::string upper = tok;
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  EXPECT_EQ(s.lookup_at(upper, t0), std::nullopt);
  // At exactly the expiry instant the session is over and removed.
  EXPECT_EQ(s.lookup_at(tok, t0 + acc::kSessionLifetime), std::nullopt);
  // The failed lookup itself erased the entry; no issue or revoke ran in between.
  EXPECT_EQ(s.size(), 0u);

  std::string t2 = s.issue("carol");
  EXPECT_EQ(s.lookup(t2), "carol");
  s.revoke(t2);
  // Revoking a token that was never issued must do nothing.
  s.revoke("unknown");
  EXPECT_EQ(s.lookup(t2), std::nullopt);
}

TEST(Sessions, IssuePurgesExpiredEntries) {
  acc::Sessions s;
  auto t0 = acc::Sessions::Clock::now();
  s.issue_at("a", t0);
  s.issue_at("b", t0 + std::chrono::hours(1));
  EXPECT_EQ(s.size(), 2u);
  s.issue_at("c", t0 + acc::kSessionLifetime);  // "a" ends at this instant
  // Issuing "c" drops "a" and keeps "b", which has an hour left: 2 - 1 + 1 = 2.
  EXPECT_EQ(s.size(), 2u);
}

TEST(Sessions, CookieHeaderReading) {
  struct Case {
    const char* header;
    std::optional<std::string> token;
  };
  // Names match whole and by case, blanks around name and value are dropped, the first match wins,
  // and only the first "=" splits. An empty value is still a token, unlike a missing "=".
  const Case cases[] = {
      {"jolv_session=abc", "abc"},
      {"theme=dark; jolv_session = abc ; lang=en", "abc"},
      {"a=1;jolv_session=first;jolv_session=second", "first"},
      {"jolv_session", std::nullopt},
      {"jolv_session=", ""},
      {"Jolv_Session=abc", std::nullopt},
      {"xjolv_session=abc; other", std::nullopt},
      {"jolv_session=a=b", "a=b"},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(acc::session_token(c.header), c.token) << c.header;
}

TEST(Sessions, CookieTexts) {
  // Max-Age is in seconds: 7 * 24 * 3600 = 604800.
  EXPECT_EQ(acc::session_set_cookie("tok"),
            "jolv_session=tok; Path=/; HttpOnly; SameSite=Lax; Max-Age=604800");
  EXPECT_EQ(acc::kSessionClearCookie, "jolv_session=; Path=/; HttpOnly; SameSite=Lax; Max-Age=0");
  EXPECT_EQ(acc::session_set_cookie("tok", true),
            "jolv_session=tok; Path=/; HttpOnly; Secure; SameSite=Lax; Max-Age=604800");
  EXPECT_EQ(acc::session_clear_cookie(true), "jolv_session=; Path=/; HttpOnly; Secure; SameSite=Lax; Max-Age=0");
  EXPECT_EQ(acc::session_clear_cookie(false), acc::kSessionClearCookie);
}

// The cookie is Secure exactly when the server is reached over https.
TEST(Sessions, SecureUnderAnHttpsBaseUrl) {
  struct Case {
    std::optional<std::string> base;
    bool secure;
  } cases[] = {
      {"https://paste.example.org/pastebin", true},
      {" HTTPS://paste.example.org", true},
      {"http://paste.example.org", false},
      {"https://", false},
      {"", false},
      {std::nullopt, false},
  };
  for (const auto& c : cases) {
    // Answers for BASE_URL alone, so the real environment cannot sway the result.
    auto env = [&](const char* name) -> std::optional<std::string> {
      return std::string_view(name) == "BASE_URL" ? c.base : std::nullopt;
    };
    EXPECT_EQ(acc::secure_cookies(env), c.secure) << c.base.value_or("(unset)");
  }
}

}  // namespace
