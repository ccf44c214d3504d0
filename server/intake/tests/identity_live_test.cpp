#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <regex>

#include <nlohmann/json.hpp>

#include "server/core/routes.hpp"
#include "server/intake/guard.hpp"
#include "server/intake/identity_routes.hpp"
#include "server/intake/sessions.hpp"
#include "server/intake/tile_access.hpp"
#include "server/intake/tests/identity_fixture.hpp"
#include "tests/support/loopback.hpp"
#include "tests/support/support.hpp"

namespace acc = quillory::accounts;
using qy::http::HeaderPairs;
using qy::testing::header_of;

namespace {

// The identity rows and the guard served on a loopback port, spoken to over
// HTTP; stand-in routes behind the guarded paths count how often they ran.
class IdentityLive : public ::testing::Test {
 protected:
  void SetUp() override {
    intake_test::identity_env(env, home);
    auto rows = intake_test::identity_rows();
    ASSERT_TRUE(rows.router);
    qy::http::Router& router = *rows.router;
    auto stand_in = [this](qy::http::Request&) {
      ++reached;
      return qy::http::Response::text(200, "reached");
    };
    for (const char* p : {"/upgrade", "/upgrade/", "/UPGRADE", "/api/tiles/reload", "/plugin/{name}/{id}"})
      router.route("POST", p, stand_in);
    qy::http::App app(std::move(router));
    app.set_guard(quillory::mutation_guard::Guard{});
    server = std::make_unique<qy::testing::LoopbackServer>(std::move(app));
    ASSERT_TRUE(server->started());
  }
  qy::http::ClientResponse send(const std::string& method, const std::string& path,
                                std::string body = "", HeaderPairs headers = {}) {
    return server->send(method, path, std::move(body), std::move(headers));
  }

  qy::testing::TestHome home;
  qy::testing::ScopedEnv env;
  std::atomic<int> reached{0};  // outlives the server, whose routes count into it
  std::unique_ptr<qy::testing::LoopbackServer> server;
};

const HeaderPairs kJson = {{"Content-Type", "application/json"}};
const HeaderPairs kForm = {{"Content-Type", "application/x-www-form-urlencoded"}};

TEST_F(IdentityLive, AccountLoginWhoamiLogout) {
  auto made = send("POST", "/api/account", R"({"name":"Ivy","password":"password1"})", kJson);
  ASSERT_EQ(made.status, 200) << made.body;
  std::string token = nlohmann::json::parse(made.body)["token"];
  // The name is folded to lower case before the lookup, so IVY collides with ivy, and the error
  // quotes the folded form.
  auto again = send("POST", "/api/account", R"({"name":"IVY","password":"password2"})", kJson);
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(again.body, R"({"error":"account 'ivy' already exists"})");

  auto login = send("POST", "/login", "name=ivy&password=password1", kForm);
  EXPECT_EQ(login.status, 303);
  EXPECT_EQ(header_of(login, "location"), "/");
  std::smatch m;
  // `m` keeps iterators into this string, so the header needs a named variable that lives as long
  // as the match.
  std::string set = header_of(login, "set-cookie");
  ASSERT_TRUE(std::regex_match(
      set, m, std::regex("jolv_session=([0-9a-f]{64}); Path=/; HttpOnly; SameSite=Lax; Max-Age=604800")));
  HeaderPairs with_cookie = {{"Cookie", "jolv_session=" + m[1].str()}};
  EXPECT_EQ(send("GET", "/api/whoami", "", with_cookie).body, R"({"agent":"ivy"})");
  // The token from account creation still works after the form login above, so a browser login
  // does not replace it.
  EXPECT_EQ(send("GET", "/api/whoami", "", {{"Authorization", "Bearer " + token}}).body,
            R"({"agent":"ivy"})");

  // The session cookie opens the guarded routes too, until logout.
  EXPECT_EQ(send("POST", "/upgrade", "", with_cookie).status, 200);
  auto out = send("POST", "/logout", "", with_cookie);
  EXPECT_EQ(out.status, 303);
  EXPECT_EQ(header_of(out, "set-cookie"), "jolv_session=; Path=/; HttpOnly; SameSite=Lax; Max-Age=0");
  // The same cookie is sent again on purpose: logout ends the session on the server and does not
  // rely on the client dropping its cookie.
  EXPECT_EQ(send("GET", "/api/whoami", "", with_cookie).body, R"({"agent":null})");
  EXPECT_EQ(send("POST", "/upgrade", "", with_cookie).status, 401);
}

TEST_F(IdentityLive, GuardOnTheWire) {
  struct Case {
    const char* method;
    const char* path;
    int status;
    bool ran;
  };
  const Case cases[] = {
      {"POST", "/api/tiles/reload", 401, false},
      {"POST", "/api/tiles/reload?all=1", 401, false},
      {"PUT", "/api/tiles/reload", 401, false},
      {"GET", "/api/tiles/reload", 405, false},  // passes the guard; only POST is routed here
      {"POST", "/upgrade/", 401, false},
      {"POST", "/UPGRADE", 200, true},
      {"DELETE", "/plugin/github/x", 401, false},
      {"POST", "/upgr%61de", 404, false},  // no route matches the raw spelling
  };
  for (const auto& c : cases) {
    int before = reached;
    auto r = send(c.method, c.path);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(reached > before, c.ran) << c.path;
    if (c.status == 401) {
      EXPECT_EQ(header_of(r, "x-tile-auth"), "required") << c.path;
      // The message starts with the path without its query: "/api/tiles/reload?all=1" is cut at
      // the question mark. With no question mark, `find` gives npos and `substr` keeps the whole
      // path.
      EXPECT_EQ(r.body.find(std::string(c.path).substr(0, std::string(c.path).find('?')) +
                            " is a mutation that needs a session: "),
                0u)
          << r.body;
    }
  }
}

}  // namespace
