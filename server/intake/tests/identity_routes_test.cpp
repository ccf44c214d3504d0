/*
 * Exercises the identity routes and the mutation guard through the app's full request chain,
 * without a socket. Each test gets a new temporary tree and router, but the session table is the
 * process-wide one and outlives the test. Requests are built by `call`, with `post_json` and
 * `post_form` setting the content type, and `whoami` serves as the probe for which credentials
 * currently work. Several tests change an environment variable after the routes are mounted and
 * expect the next request to follow it. Guard tests watch the `reached` counter to see whether a
 * handler ran.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>

#include <nlohmann/json.hpp>

#include "lib/http/router.hpp"
#include "lib/log/log.hpp"
#include "server/core/routes.hpp"
#include "server/intake/accounts.hpp"
#include "server/intake/guard.hpp"
#include "server/intake/identity.hpp"
#include "server/intake/identity_routes.hpp"
#include "server/intake/sessions.hpp"
#include "server/intake/tile_access.hpp"
#include "server/intake/tests/identity_fixture.hpp"
#include "server/model/index.hpp"
#include "tests/support/support.hpp"

namespace acc = quillory::accounts;
namespace h = quillory::handlers;
using qy::http::Headers;
using qy::http::Request;
using qy::http::Response;

namespace {

// The identity rows and the guard in the HTTP layer's chain, driven in
// process; a stand-in route behind each guarded path records whether it ran.
class IdentityRoutes : public ::testing::Test {
 protected:
  // The routes go on before the router is moved into the app. A failed assertion here is fatal and
  // skips the test body, so `call` is not reached with a null app.
  void SetUp() override {
    intake_test::identity_env(env, home);
    auto rows = intake_test::identity_rows();
    ASSERT_TRUE(rows.router);
    sessions = rows.sessions;
    qy::http::Router& router = *rows.router;
    // The list mixes guarded paths with near misses such as /UPGRADE, /api/tiles/reloadx and
    // /plugin. The near misses need routes of their own: without one, a request the guard lets
    // through would end unrouted and leave the counter unchanged.
    for (const char* p : {"/upgrade", "/upgrade/", "/UPGRADE", "/api/tiles/reload",
                          "/api/tiles/reload/{rest:.*}", "/api/tiles/reloadx", "/plugin/{name}/{id}",
                          "/plugin"})
      router.route("POST", p, [this](Request&) {
        ++reached;
        return Response::text(200, "reached");
      });
    // GET on the guarded path has its own handler, so the table can show that a read passes the
    // guard without credentials.
    router.get("/api/tiles/reload", [this](Request&) {
      ++reached;
      return Response::text(200, "reached");
    });
    app = std::make_unique<qy::http::App>(std::move(router));
    app->set_guard(quillory::mutation_guard::Guard{});
  }

  Response call(const std::string& method, const std::string& target, const std::string& body = "",
                std::vector<std::pair<std::string, std::string>> headers = {}) {
    Headers hs;
    for (auto& [k, v] : headers) hs.add(k, v);
    Request req = Request::with_body(method, target, body, std::move(hs));
    return app->handle(req);
  }
  // The content type has to suit the route: /api/login and /api/account take JSON, /login and
  // /account take forms. Using the wrong helper gets 415 before the fields are looked at.
  Response post_json(const std::string& target, const std::string& body,
                     std::vector<std::pair<std::string, std::string>> headers = {}) {
    headers.emplace_back("Content-Type", "application/json");
    return call("POST", target, body, std::move(headers));
  }
  Response post_form(const std::string& target, const std::string& body,
                     std::vector<std::pair<std::string, std::string>> headers = {}) {
    headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
    return call("POST", target, body, std::move(headers));
  }
  // A missing header reads as an empty string, so a test that cares about absence has to ask
  // `headers.has`. The result is a copy and may outlive a temporary response.
  static std::string hdr(const Response& r, std::string_view name) {
    return std::string(r.headers.get(name).value_or(""));
  }
  // Creates the account with the password "password1", which later logins in these tests rely on,
  // and returns its first token. The name is pasted into the JSON as it is, so it must not need
  // escaping.
  std::string token_for(const std::string& name) {
    auto r = post_json("/api/account", R"({"name":")" + name + R"(","password":"password1"})");
    EXPECT_EQ(r.status, 200) << r.body;
    return nlohmann::json::parse(r.body).value("token", "");
  }
  std::string whoami(std::vector<std::pair<std::string, std::string>> headers) {
    return call("GET", "/api/whoami", "", std::move(headers)).body;
  }

  qy::testing::TestHome home;
  qy::testing::ScopedEnv env;
  std::shared_ptr<acc::Sessions> sessions;
  std::unique_ptr<qy::http::App> app;
  std::atomic<int> reached{0};
};

TEST_F(IdentityRoutes, BrowserLoginAndLogout) {
  token_for("alice");
  auto bad = post_form("/login", "name=alice&password=nope");
  // A failed form login is a redirect back to the form with the reason in the query, not a 401. It
  // has no body and sets no cookie.
  EXPECT_EQ(bad.status, 303);
  EXPECT_EQ(hdr(bad, "Location"), "/login?err=wrong%20name%20or%20password");
  EXPECT_FALSE(bad.headers.has("Set-Cookie"));
  EXPECT_EQ(bad.body, "");

  // In a form body a plus sign is a space, so the name arrives as " ALICE " and is trimmed and
  // lower-cased to alice.
  auto ok = post_form("/login", "name=+ALICE+&password=password1");
  EXPECT_EQ(ok.status, 303);
  EXPECT_EQ(hdr(ok, "Location"), "/");
  std::smatch m;
  // Kept in a variable because the match holds iterators into it. Max-Age is in seconds: 7 days of
  // 86400 make 604800.
  std::string set = hdr(ok, "Set-Cookie");
  ASSERT_TRUE(std::regex_match(
      set, m, std::regex("jolv_session=([0-9a-f]{64}); Path=/; HttpOnly; SameSite=Lax; Max-Age=604800")))
      << set;
  // The session is placed after another cookie, so the lookup has to search the header and not
  // just its start.
  std::string cookie = "theme=dark; jolv_session=" + m[1].str();
  EXPECT_EQ(whoami({{"Cookie", cookie}}), R"({"agent":"alice"})");
  EXPECT_EQ(whoami({}), R"({"agent":null})");

  auto out = call("POST", "/logout", "", {{"Cookie", cookie}});
  EXPECT_EQ(out.status, 303);
  EXPECT_EQ(hdr(out, "Location"), "/");
  EXPECT_EQ(hdr(out, "Set-Cookie"), "jolv_session=; Path=/; HttpOnly; SameSite=Lax; Max-Age=0");
  // The session is gone on the server: replaying the old cookie identifies nobody.
  EXPECT_EQ(whoami({{"Cookie", cookie}}), R"({"agent":null})");
  // Logging out again, or without any cookie, answers the same.
  EXPECT_EQ(call("POST", "/logout").status, 303);
  // A cookie header holding just a control byte still gets the clearing cookie, so logout does not
  // depend on being able to read a session.
  EXPECT_EQ(hdr(call("POST", "/logout", "", {{"Cookie", "\x01"}}), "Set-Cookie"),
            std::string(acc::kSessionClearCookie));
}

// Reached over https, the session never goes over plain http.
TEST_F(IdentityRoutes, TheSessionCookieIsSecureUnderAnHttpsBaseUrl) {
  token_for("alice");
  // Set after the routes were mounted, so the Secure attribute has to be decided per response. The
  // clearing cookie must carry the same attribute.
  env.set("BASE_URL", "https://paste.example.org");
  auto ok = post_form("/login", "name=alice&password=password1");
  ASSERT_EQ(ok.status, 303);
  EXPECT_TRUE(std::regex_match(
      hdr(ok, "Set-Cookie"),
      std::regex("jolv_session=[0-9a-f]{64}; Path=/; HttpOnly; Secure; SameSite=Lax; Max-Age=604800")))
      << hdr(ok, "Set-Cookie");
  EXPECT_EQ(hdr(call("POST", "/logout"), "Set-Cookie"),
            "jolv_session=; Path=/; HttpOnly; Secure; SameSite=Lax; Max-Age=0");
}

TEST_F(IdentityRoutes, ScriptLoginRotatesTheToken) {
  std::string first = token_for("bob");
  EXPECT_EQ(whoami({{"Authorization", "Bearer " + first}}), R"({"agent":"bob"})");
  auto wrong = post_json("/api/login", R"({"name":"bob","password":"password2"})");
  EXPECT_EQ(wrong.status, 401);
  EXPECT_EQ(wrong.body, R"({"error":"wrong name or password"})");
  // An unknown name gets the same 401 status as a wrong password.
  EXPECT_EQ(post_json("/api/login", R"({"name":"nobody","password":"password1"})").status, 401);

  // The name is trimmed and folded as in the form login, and the unknown field "extra" is ignored,
  // not refused.
  auto r1 = post_json("/api/login", R"({"name":" Bob","password":"password1","extra":1})");
  ASSERT_EQ(r1.status, 200) << r1.body;
  auto j1 = nlohmann::json::parse(r1.body);
  // Position 0 pins the start of the body, including the key order; the token itself varies and is
  // left out.
  EXPECT_EQ(r1.body.find(R"({"agent":"bob","header":"Authorization: Bearer <token>","token":")"), 0u);
  std::size_t open_sessions = sessions->size();
  auto r2 = post_json("/api/login", R"({"name":"bob","password":"password1"})");
  EXPECT_EQ(sessions->size(), open_sessions);  // a script login opens no session
  auto j2 = nlohmann::json::parse(r2.body);
  // Three tokens have been issued by now: one at creation and one for each script login. Each
  // login replaces the one before, so only the token from `r2` still names bob.
  EXPECT_EQ(whoami({{"x-agent-token", first}}), R"({"agent":null})");
  EXPECT_EQ(whoami({{"x-agent-token", j1["token"]}}), R"({"agent":null})");
  EXPECT_EQ(whoami({{"x-agent-token", j2["token"]}}), R"({"agent":"bob"})");
}

TEST_F(IdentityRoutes, AccountCreation) {
  auto r = post_json("/api/account", R"({"name":"  Carol ","password":"password1"})");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(hdr(r, "Content-Type"), "application/json");
  // The keys come out in alphabetical order and the name in its trimmed, lower-case form. The
  // token is 64 lower-case hex digits.
  std::regex shape(
      R"(\{"login":"/login","name":"carol","note":"this token is shown once; send it as Authorization: Bearer <token>","token":"[0-9a-f]{64}"\})");
  EXPECT_TRUE(std::regex_match(r.body, shape)) << r.body;

  struct Case {
    std::string body, error;
  };
  // The second entry breaks both rules, a bad name and a 5-character password, and reports the
  // name, so the name is checked first. In the third, "1234567" has 7 characters, one short of the
  // minimum.
  const Case errors[] = {
      {R"({"name":"CAROL","password":"password1"})", "account 'carol' already exists"},
      {R"({"name":"-x","password":"short"})",
       "invalid name: use 1-32 of a-z, 0-9, '-', '_' or '.', starting with a letter or digit"},
      {R"({"name":"dan","password":"1234567"})", "password must be at least 8 characters"},
  };
  for (const auto& c : errors) {
    auto e = post_json("/api/account", c.body);
    EXPECT_EQ(e.status, 400);
    EXPECT_EQ(nlohmann::json::parse(e.body), nlohmann::json({{"error", c.error}}));
  }

  // An accounts file that cannot be made is the server's fault: 500 naming the setting, not the path.
  std::ofstream(home.state() / "plain-file") << "x";
  // The parent of this path is a regular file, so opening it fails with "Not a directory". The
  // accounts path is looked up per request, so the app built in `SetUp` sees the change.
  env.set("JOLV_ACCOUNTS", (home.state() / "plain-file" / "accounts.jsonl").string());
  auto broken = post_json("/api/account", R"({"name":"erin","password":"password1"})");
  EXPECT_EQ(broken.status, 500);
  EXPECT_EQ(nlohmann::json::parse(broken.body),
            nlohmann::json({{"error", "accounts cannot be stored here now: the accounts file (JOLV_ACCOUNTS) cannot "
                                      "open: Not a directory (os error 20)"}}));
  // The good path must be back before the form requests below, which expect an account to be
  // stored.
  env.set("JOLV_ACCOUNTS", (home.state() / "accounts.jsonl").string());
  std::filesystem::remove(home.state() / "plain-file");

  auto form = post_form("/account", "name=Dana&password=password1");
  EXPECT_EQ(form.status, 303);
  // The folded name and the whole message are percent-encoded for the query; the dash is three
  // UTF-8 bytes, %E2%80%94.
  EXPECT_EQ(hdr(form, "Location"),
            "/login?msg=account%20%27dana%27%20created%20%E2%80%94%20log%20in");
  EXPECT_EQ(form.body, "");
  auto dup = post_form("/account", "name=DANA&password=password1");
  EXPECT_EQ(hdr(dup, "Location"), "/account?err=account%20%27dana%27%20already%20exists");
  // Follows the redirect by hand. The query is decoded first and then escaped for HTML, so %27
  // becomes a quote and then &#39;. The empty msg yields no note box.
  auto page = call("GET", "/account?err=account%20%27dana%27%20already%20exists&msg=");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(hdr(page, "Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(page.body.find("<div class=\"err\">account &#39;dana&#39; already exists</div>"),
            std::string::npos);
  EXPECT_EQ(page.body.find("class=\"note\""), std::string::npos);
  auto login = call("GET", "/login?err=%3Cscript%3E");
  EXPECT_NE(login.body.find("<div class=\"err\">&lt;script&gt;</div>"), std::string::npos);
}

TEST_F(IdentityRoutes, BasePathPrefixesLinksAndRedirects) {
  // Changed after mounting: the prefix affects the links and redirects that are written, while
  // requests still use the unprefixed paths.
  env.set("BASE_PATH", "/pb");
  token_for("erin");
  EXPECT_EQ(hdr(post_form("/login", "name=erin&password=password1"), "Location"), "/pb/");
  EXPECT_EQ(hdr(post_form("/login", "name=erin&password=x"), "Location"),
            "/pb/login?err=wrong%20name%20or%20password");
  EXPECT_EQ(hdr(call("POST", "/logout"), "Location"), "/pb/");
  // `rfind` with position 0 tests for a prefix, so the rest of the error text is left open.
  EXPECT_EQ(hdr(post_form("/account", "name=&password=x"), "Location").rfind("/pb/account?err=invalid%20name", 0), 0u);
  // Called directly, with no request. The account and login fields carry the base path; the "how"
  // sentence keeps the bare /login.
  Response anon = h::login_required();
  EXPECT_EQ(anon.status, 401);
  EXPECT_EQ(anon.body,
            R"({"account":"/pb/account","error":"login required to post","how":"POST /login {name, password} and send the jolv_session cookie, or create an account and send Authorization: Bearer <token>","login":"/pb/login"})");
  EXPECT_NE(call("GET", "/login").body.find("action=\"/pb/login\""), std::string::npos);
}

TEST_F(IdentityRoutes, UnreadableBodiesAreRefusedByTheReaders) {
  EXPECT_EQ(post_form("/api/login", "name=a&password=b").status, 415);
  auto missing = post_json("/api/login", R"({"name":"a"})");
  EXPECT_EQ(missing.status, 400);
  EXPECT_NE(missing.body.find("missing field `password`"), std::string::npos) << missing.body;
  // A repeated field is refused outright; neither the first nor the last value wins.
  auto twice = post_form("/login", "name=a&name=b&password=c");
  EXPECT_EQ(twice.status, 400);
  EXPECT_NE(twice.body.find("duplicate field `name`"), std::string::npos) << twice.body;
  EXPECT_EQ(post_json("/login", R"({"name":"a","password":"b"})").status, 415);  // the form reader
  // 16385 is 16 × 1024 + 1. The body has no name or password field either, so 413 and not 400
  // shows that size is judged before content.
  EXPECT_EQ(post_form("/account", std::string(16385, 'a')).status, 413);
}

TEST_F(IdentityRoutes, AgentsPageCountsPastes) {
  token_for("fay");
  token_for("gus");
  token_for("hal");
  // Writes index records straight to the spool, so authors can be given spellings and blanks at
  // will. The assertion inside the lambda leaves just the lambda; the test itself carries on.
  auto add = [&](const std::string& id, const std::string& author) {
    quillory::model::PasteIndex rec;
    rec.id = id;
    rec.author = author;
    ASSERT_TRUE(quillory::handlers::append_index_record(home.spool().string(), rec));
  };
  add("p1", "fay");
  add("p2", "gus");
  add("p3", "gus");
  add("p4", "Hal");
  add("p5", "  ");
  add("p6", "");
  auto page = call("GET", "/agents");
  EXPECT_EQ(page.status, 200);
  const std::string& b = page.body;
  EXPECT_NE(b.find("✍️ fay</a> <span class=\"dim\">1 paste · since "), std::string::npos);
  EXPECT_NE(b.find("✍️ gus</a> <span class=\"dim\">2 pastes · since "), std::string::npos);
  EXPECT_NE(b.find("✍️ hal</a> <span class=\"dim\">0 pastes · since "), std::string::npos);
  // The two are p5 and p6: an author made of spaces counts as none. "Hal" matches no account,
  // leaving hal at 0, but it is still an author and is not counted here.
  EXPECT_NE(b.find(">2 pastes in the spool predate accounts and carry no <code>Author:</code>."),
            std::string::npos);
  // Both positions were found above, so this compares real offsets and not npos.
  EXPECT_LT(b.find("✍️ fay"), b.find("✍️ gus"));
}

TEST_F(IdentityRoutes, GuardTableOnTheWire) {
  std::string bob = token_for("bob");
  // The session is issued straight into the table the guard consults, without going through a
  // login.
  std::string live = "jolv_session=" + sessions->issue("bob");
  struct Case {
    std::string method, target;
    std::vector<std::pair<std::string, std::string>> headers;
    bool pass;  // reaches its route
  };
  // The guard covers a path and what lies beneath it, so /api/tiles/reload/more is refused while
  // /api/tiles/reloadx is a different path and passes. The same bob token opens /upgrade as a
  // bearer but not as x-agent-token, which the guard does not accept.
  const std::vector<Case> cases = {
      {"GET", "/api/tiles/reload", {}, true},
      {"POST", "/api/tiles/reload", {}, false},
      {"POST", "/api/tiles/reload?force=1", {}, false},
      {"POST", "/api/tiles/reload/", {}, false},
      {"POST", "/api/tiles/reload/more", {}, false},
      {"POST", "/api/tiles/reloadx", {}, true},
      {"POST", "/upgrade", {}, false},
      {"POST", "/upgrade/", {}, false},
      {"POST", "/UPGRADE", {}, true},
      {"POST", "/plugin/github/abc", {}, false},
      {"POST", "/plugin", {}, true},
      {"POST", "/upgrade", {{"Cookie", live}}, true},
      {"POST", "/upgrade", {{"Authorization", "Bearer " + bob}}, true},
      {"POST", "/upgrade", {{"x-agent-token", bob}}, false},
      {"POST", "/upgrade", {{"x-tile-token", "deploy-secret"}}, true},
  };
  // Set for the whole table, so the rows without headers also show that configuring a deployment
  // token does not open the routes by itself.
  env.set("JOLV_TILE_PUBLISH_TOKEN", "deploy-secret");
  for (const auto& c : cases) {
    // The counter keeps growing across rows, so the difference is what matters.
    int before = reached;
    Response r = call(c.method, c.target, "", c.headers);
    bool ran = reached > before;
    EXPECT_EQ(ran, c.pass) << c.method << " " << c.target;
    if (!c.pass) {
      EXPECT_EQ(r.status, 401) << c.target;
      EXPECT_EQ(hdr(r, "x-tile-auth"), "required");
      EXPECT_EQ(hdr(r, "Content-Type"), "text/plain; charset=utf-8");
    }
  }
  // An encoded letter never slips past: the router matches the raw path,
  // so it reaches no guarded route either way.
  int before = reached;
  Response enc = call("POST", "/upgr%61de");
  EXPECT_EQ(reached, before);
  EXPECT_NE(enc.status, 200);

  // Started after the table, so that the refusals logged there do not satisfy the checks below.
  qy::log::Capture cap;
  Response r = call("POST", "/api/tiles/reload?x=1");
  // The body has two lines: the path without its query and the reason for guarding it, then the
  // reason the caller was not accepted. The log line names the same path and reason.
  EXPECT_EQ(r.body, "/api/tiles/reload is a mutation that needs a session: it rebuilds the mount table.\n" +
                        std::string(quillory::tile_host::kNoIdentity) + "\n");
  EXPECT_TRUE(cap.contains("refused /api/tiles/reload: it rebuilds the mount table"));
  EXPECT_TRUE(cap.contains("quillory::mutation_guard"));
}

}  // namespace
