/*
 * Exercises the tile access checks through their public functions: computing the MAC, issuing a
 * login cookie, judging cookies and admitting publish requests. The fixture puts a known
 * deployment token into the environment, which the checks read again on each call, so a test can
 * rotate or unset the token halfway and see the effect at once. Expected cookies are assembled by
 * hand from an expiry and session_mac, so the text format is checked separately from login_cookie.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "lib/crypto/crypto.hpp"
#include "server/intake/tile_access.hpp"
#include "tests/support/support.hpp"

namespace th = quillory::tile_host;

namespace {

std::int64_t now_s() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The result holds views into c, not copies. A temporary argument is fine only while the call sits
// inside the same full expression as the check that reads it.
th::CallerHeaders with_cookie(const std::string& c) {
  th::CallerHeaders h;
  h.cookies = {c};
  return h;
}

// A new fixture is built for each test, so a token changed in one test does not carry over in
// these members. env is declared after home and is therefore destroyed first, while the directory
// its path points into still exists.
class TileSession : public ::testing::Test {
 protected:
  void SetUp() override {
    env.set("JOLV_ACCOUNTS", (home.state() / "accounts.jsonl").string());
    env.set("JOLV_TILE_PUBLISH_TOKEN", "deploy-secret");
  }
  qy::testing::TestHome home;
  qy::testing::ScopedEnv env;
};

}  // namespace

TEST_F(TileSession, MacIsKeyedHexOfTheExpiry) {
  std::string mac = th::session_mac("deploy-secret", 1700000000);
  EXPECT_EQ(mac.size(), 64u);
  EXPECT_EQ(mac.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(mac, th::session_mac("deploy-secret", 1700000000));
  // One changed character in the key, then one changed second in the message, must each give a
  // different MAC.
  EXPECT_NE(mac, th::session_mac("deploy-secreu", 1700000000));
  EXPECT_NE(mac, th::session_mac("deploy-secret", 1700000001));
  // The sign is part of the signed text, so -5 and 5 must not share a MAC.
  EXPECT_NE(th::session_mac("s", -5), th::session_mac("s", 5));
  // Not the bare digest of the token and the expiry.
  EXPECT_NE(mac, qy::crypto::sha256_hex(std::string("deploy-secret") + "1700000000"));
}

TEST_F(TileSession, LoginCookieIsGrantedUntilItsExpiry) {
  auto c = th::login_cookie();
  // login_cookie read the clock before this line does, so its expiry can lag but not lead: issued
  // at second 100 it is 2592100, and checked at second 101 the accepted range is 2592099 to
  // 2592101.
  EXPECT_GE(c.expires, now_s() + th::kTileSessionLifetime - 2);
  EXPECT_LE(c.expires, now_s() + th::kTileSessionLifetime);
  std::string value = std::to_string(c.expires) + "." + th::session_mac("deploy-secret", c.expires);
  EXPECT_EQ(c.set_cookie,
            "jolv_tile_session=" + value + "; Path=/; Max-Age=2592000; HttpOnly; SameSite=Strict");
  auto granted = th::session_allowed(with_cookie("jolv_tile_session=" + value));
  ASSERT_TRUE(granted);
  // A cookie grant reports the expiry written in the cookie, not a fresh lifetime counted from the
  // check.
  EXPECT_EQ(*granted, c.expires);
  // A new deployment token ends every tile session.
  env.set("JOLV_TILE_PUBLISH_TOKEN", "rotated");
  EXPECT_FALSE(th::session_allowed(with_cookie("jolv_tile_session=" + value)));
  // Without a deployment token the cookie is not even looked at.
  env.unset("JOLV_TILE_PUBLISH_TOKEN");
  EXPECT_FALSE(th::session_allowed(with_cookie("jolv_tile_session=" + value)));
}

TEST_F(TileSession, CookieForms) {
  // Far enough ahead that the cookie cannot run out while the table is being checked.
  std::int64_t e = now_s() + 1000;
  std::string mac = th::session_mac("deploy-secret", e);
  std::string upper = mac;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  std::int64_t past = now_s() - 10;
  // The rows for the past expiry and for -5 carry a correct MAC, so only the expiry comparison can
  // refuse them. The other refused rows fail earlier, in parsing or in the MAC comparison.
  struct Case {
    std::string cookie;
    bool granted;
  } cases[] = {
      {"jolv_tile_session=" + std::to_string(e) + "." + mac, true},
      {"a=b; jolv_tile_session = " + std::to_string(e) + "." + mac + " ; c=d", true},
      {"jolv_tile_session=+" + std::to_string(e) + "." + mac, true},    // sign read, MAC of the plain number
      {"jolv_tile_session=" + std::to_string(e) + ".  " + mac, true},   // white space around the MAC
      {"jolv_tile_session=" + std::to_string(e) + "." + upper, false},  // upper-case hex
      {"jolv_tile_session=." + mac, false},
      {"jolv_tile_session=+." + mac, false},
      {"jolv_tile_session=" + std::to_string(e) + "x." + mac, false},
      {"jolv_tile_session=" + std::to_string(e) + mac, false},  // no dot
      {"jolv_tile_session=" + std::to_string(past) + "." + th::session_mac("deploy-secret", past), false},
      {"jolv_tile_session=-5." + th::session_mac("deploy-secret", -5), false},
      {"jolv_tile_session=99999999999999999999." + mac, false},  // beyond 64 bits
      {"jolv_tile_session=" + std::to_string(e) + "." + th::session_mac("other", e), false},
  };
  for (const auto& c : cases) {
    auto r = th::session_allowed(with_cookie(c.cookie));
    EXPECT_EQ(r.has_value(), c.granted) << c.cookie;
    if (r) {
      // Every granted row spells the same number e, whatever sign or spacing surrounds it.
      EXPECT_EQ(*r, e) << c.cookie;
    } else {
      EXPECT_EQ(r.error().status, 401);
    }
  }
  // Only the first cookie of the name counts, over all headers.
  th::CallerHeaders two;
  std::string good = "jolv_tile_session=" + std::to_string(e) + "." + mac;
  // The first value has no dot and fails, and the sound cookie in the second header must not
  // rescue it.
  two.cookies = {"jolv_tile_session=garbage", good};
  EXPECT_FALSE(th::session_allowed(two));
}

TEST_F(TileSession, PublishNeedsLoopbackPeerAndToken) {
  // A token of nullopt leaves the header out altogether, and an empty peer stands for a connection
  // whose address is not known.
  auto request = [](std::string peer, std::optional<std::string> token,
                    std::optional<std::pair<std::string, std::string>> extra = {}) {
    qy::http::Request r;
    r.method = "PUT";
    r.peer_address = std::move(peer);
    if (token) r.headers.add("x-tile-token", *token);
    if (extra) r.headers.add(extra->first, extra->second);
    return r;
  };
  const std::string local_act = "publishing is a local act: peer ";
  const std::string tail = " is not loopback (a published document can name an exec provider)";
  // An empty message on a refused row means the proxy refusal, which is matched by a fragment
  // because its text also names the header found.
  struct Case {
    qy::http::Request req;
    int status;  // 0: allowed
    std::string message;
  } cases[] = {
      {request("127.0.0.1", "deploy-secret"), 0, ""},
      {request("127.0.0.2", "deploy-secret"), 0, ""},
      {request("::1", "deploy-secret"), 0, ""},
      {request("10.0.0.5", "deploy-secret"), 403, local_act + "Some(10.0.0.5)" + tail},
      {request("::ffff:127.0.0.1", "deploy-secret"), 403, local_act + "Some(::ffff:127.0.0.1)" + tail},
      {request("", "deploy-secret"), 403, local_act + "None" + tail},
      {request("127.0.0.1", std::nullopt), 401, std::string(th::kPublishTokenMismatch)},
      {request("127.0.0.1", "deploy-secreT"), 401, std::string(th::kPublishTokenMismatch)},
      {request("127.0.0.1", " deploy-secret"), 401, std::string(th::kPublishTokenMismatch)},
      {request("127.0.0.1", "deploy-secret", std::pair{"X-Forwarded-For", "198.51.100.7"}), 403, ""},
      {request("127.0.0.1", "deploy-secret", std::pair{"Forwarded", "for=198.51.100.7"}), 403, ""},
      {request("127.0.0.1", "deploy-secret", std::pair{"X-Real-IP", "198.51.100.7"}), 403, ""},
  };
  for (const auto& c : cases) {
    auto r = th::publish_allowed(c.req);
    SCOPED_TRACE(c.req.peer_address);
    if (c.status == 0) {
      // The streamed message is evaluated only when the expectation fails, which is when r really
      // holds an error.
      EXPECT_TRUE(r) << r.error().message;
      continue;
    }
    // Must be an ASSERT: reading error() below is valid only if r holds no value.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().status, c.status);
    if (!c.message.empty()) {
      EXPECT_EQ(r.error().message, c.message);
    } else {
      EXPECT_NE(r.error().message.find("through a proxy"), std::string::npos) << r.error().message;
    }
  }
  // Loopback peer and matching header are kept, so the refusal can come only from the missing
  // deployment token.
  env.unset("JOLV_TILE_PUBLISH_TOKEN");
  auto off = th::publish_allowed(request("127.0.0.1", "deploy-secret"));
  ASSERT_FALSE(off);
  EXPECT_EQ(off.error().status, 501);
  EXPECT_EQ(off.error().message, th::kPublishDisabled);
}
