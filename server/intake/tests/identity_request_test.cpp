/*
 * Checks how a caller is identified from request headers, by two separate paths: `current_agent`
 * for ordinary routes and `session_allowed` for the tile host. The suite creates two accounts and
 * one session once, in the process-wide session table, and the cases reuse them. Using two names
 * shows which credential won when a request carries several. The last test covers the cookie
 * lookup on its own.
 */
#include <gtest/gtest.h>

#include <memory>

#include "lib/log/log.hpp"
#include "server/intake/accounts.hpp"
#include "server/intake/identity.hpp"
#include "server/intake/sessions.hpp"
#include "server/intake/tile_access.hpp"
#include "tests/support/support.hpp"

namespace acc = quillory::accounts;
namespace h = quillory::handlers;
namespace th = quillory::tile_host;

namespace {

// Two accounts and a live session for the first, shared by the cases.
class RequestIdentity : public ::testing::Test {
 protected:
  // JOLV_ACCOUNTS has to be set before the accounts are created, so that they are written to the
  // temporary directory.
  static void SetUpTestSuite() {
    dir = new qy::testing::TempDir();
    env = new qy::testing::ScopedEnv();
    env->set("JOLV_ACCOUNTS", (dir->path() / "accounts.jsonl").string());
    amy = acc::create("amy", "password").value().token;
    bo = acc::create("bo", "password").value().token;
    // The slot is filled once per process; every fixture shares its table.
    th::set_agents(std::make_shared<acc::Sessions>());
    // The table is read back and not kept from the line above, because an earlier fixture in the
    // process may have filled the slot already. A cookie issued in any other table would be
    // unknown to `session_allowed`.
    sessions = th::agents();
    cookie = sessions->issue("amy");
  }
  static void TearDownTestSuite() {
    delete env;
    delete dir;
  }
  static inline qy::testing::TempDir* dir;
  static inline qy::testing::ScopedEnv* env;
  static inline std::string amy, bo, cookie;
  static inline std::shared_ptr<acc::Sessions> sessions;
};

TEST_F(RequestIdentity, SourcesInOrder) {
  // An empty optional means the header is absent; an empty `expected` means that nobody is
  // identified.
  struct Case {
    std::string what;
    std::optional<std::string> cookie, authorization, agent_token, expected;
  };
  const std::string live = "jolv_session=" + cookie;
  const std::string stale = "jolv_session=" + std::string(64, 'f');
  // The order is cookie, then bearer, then agent token, and a source that yields nobody falls
  // through to the next. With a stale cookie and bo's bearer token the answer is bo; with an
  // unusable authorization header and amy's agent token it is amy. "Bearer" and "bearer" are
  // accepted but "BEARER" is not. A non-ASCII byte discards the whole header, even when a valid
  // credential precedes it.
  const std::vector<Case> cases = {
      {"nothing", {}, {}, {}, {}},
      {"cookie", live, {}, {}, "amy"},
      {"cookie among others", "a=1; jolv_session = " + cookie + " ; b=2", {}, {}, "amy"},
      {"cookie wins over bearer", live, "Bearer " + bo, {}, "amy"},
      {"stale cookie, bearer", stale, "Bearer " + bo, {}, "bo"},
      {"lower-case scheme", {}, "bearer " + bo, {}, "bo"},
      {"capital scheme ignored", {}, "BEARER " + bo, amy, "amy"},
      {"no space ignored", {}, "Bearer" + bo, amy, "amy"},
      {"other scheme ignored", {}, "Token " + bo, amy, "amy"},
      {"bearer unknown token", {}, "Bearer " + std::string(64, '0'), amy, "amy"},
      {"agent token trimmed", {}, {}, "  " + bo + " ", "bo"},
      {"agent token too short", {}, {}, bo.substr(0, 31), {}},
      {"non-ASCII cookie skipped", live + "\xc3\xa9", "Bearer " + bo, {}, "bo"},
      {"non-ASCII authorization skipped", {}, "Bearer " + bo + "\xc3\xa9", amy, "amy"},
      {"non-ASCII agent token", {}, {}, amy + "\x80", {}},
  };
  for (const auto& c : cases) {
    h::Credentials cr;
    if (c.cookie) cr.cookie = *c.cookie;
    if (c.authorization) cr.authorization = *c.authorization;
    if (c.agent_token) cr.agent_token = *c.agent_token;
    EXPECT_EQ(h::current_agent(cr, *sessions), c.expected) << c.what;
  }
}

TEST_F(RequestIdentity, TileHostCheck) {
  // A separate scope for this test, since it changes the deployment token while the suite's own
  // environment stays in place.
  qy::testing::ScopedEnv e;
  e.unset("JOLV_TILE_PUBLISH_TOKEN");
  const std::string live = "jolv_session=" + cookie;
  th::CallerHeaders none;
  auto r = th::session_allowed(none);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().status, 401);
  EXPECT_EQ(r.error().message, th::kNoIdentity);

  qy::log::Capture cap;
  th::CallerHeaders bearer;
  // Spaces around the whole header value are tolerated.
  std::string auth = "  Bearer " + bo + "  ";
  bearer.authorization = auth;
  EXPECT_TRUE(th::session_allowed(bearer));
  EXPECT_TRUE(cap.contains("tile execution authorised for agent bo"));

  th::CallerHeaders session;
  std::string bad = "x=\xc3\xa9";
  // The session is in the third cookie header. A non-ASCII header and one without the session
  // cookie come first, and neither may stop the search.
  session.cookies = {bad, "theme=x", live};
  EXPECT_TRUE(th::session_allowed(session));

  // The agent-token header is not a credential here, nor is a deployment
  // token while none is configured.
  th::CallerHeaders tile;
  tile.tile_token = "secret-deploy";
  EXPECT_FALSE(th::session_allowed(tile));
  // Nothing but the setting changes between the refusal above and the acceptance below, so the
  // variable is read on each check and not cached.
  e.set("JOLV_TILE_PUBLISH_TOKEN", "secret-deploy");
  EXPECT_TRUE(th::session_allowed(tile));
  // The deployment token must match exactly. This value has the right length and differs in its
  // last letter; the next one adds a trailing space, which is not trimmed here although the agent
  // token's spaces are.
  tile.tile_token = "secret-deplox";
  EXPECT_FALSE(th::session_allowed(tile));
  tile.tile_token = "secret-deploy ";
  EXPECT_FALSE(th::session_allowed(tile));

  // After logout the cookie is refused at once.
  std::string other = sessions->issue("amy");
  std::string c2 = "jolv_session=" + other;
  th::CallerHeaders s2;
  s2.cookies = {c2};
  EXPECT_TRUE(th::session_allowed(s2));
  // Only this second session of amy's is revoked. The shared `cookie` stays live, so the other
  // cases do not depend on the order in which tests run.
  sessions->revoke(other);
  EXPECT_FALSE(th::session_allowed(s2));
  h::Credentials cr;
  cr.cookie = c2;
  EXPECT_EQ(h::current_agent(cr, *sessions), std::nullopt);
}

// The first match wins, both within a header and across headers, so v1 is returned although v2 and
// v3 follow. Spaces around the name and value are dropped.
TEST(CookieNamed, AcrossHeaders) {
  std::vector<std::string_view> hs = {"a=1", "jolv_tile_session = v1 ; jolv_tile_session=v2",
                                      "jolv_tile_session=v3"};
  EXPECT_EQ(th::cookie_named(hs, "jolv_tile_session"), "v1");
  EXPECT_EQ(th::cookie_named(hs, "a"), "1");
  EXPECT_EQ(th::cookie_named(hs, "b"), std::nullopt);
}

}  // namespace
