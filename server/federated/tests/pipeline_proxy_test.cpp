// The pipeline API proxy against a recording stand-in for the pipeline
// front: who gets through, what goes up, what comes back.
#include <gtest/gtest.h>

#include "lib/json/writer.hpp"
#include "server/core/routes.hpp"
#include "server/federated/pipeline_proxy.hpp"
#include "server/federated/routes.hpp"
#include "server/federated/tests/recording_standin.hpp"
#include "server/intake/accounts.hpp"
#include "tests/support/support.hpp"

using namespace quillory;
using federated_test::RecordingStandin;
using qy::http::Response;
using qy::testing::header_of;

namespace {

constexpr std::string_view kToken = "deployment-token-for-the-proxy-test";

// Runs the real federated routes on a loopback server, with the proxy's upstream pointed at
// front_. A test sends through server_ and then reads from front_ what was passed on. Members are
// destroyed in reverse order, so server_ goes before the front it calls and before the environment
// is restored.
class PipelineProxy : public ::testing::Test {
 protected:
  void SetUp() override {
    home_.apply_env();
    env_.set("JOLV_TILE_PUBLISH_TOKEN", std::string(kToken));
    // These targets are the ones the front sees, after the proxy has rewritten the path: a caller
    // reaches "/api/notfound" by asking for "/pipeline-api/notfound".
    front_.answer([](const federated_test::Seen& s) {
      if (s.target == "/api/notfound") return Response::text(404, "nope");
      if (s.target == "/api/bare") {
        // Built by hand so that no content type is set here; WhatGoesUpAndWhatComesBack checks
        // which one the proxy then fills in.
        Response r(200);
        r.body = "bare";
        return r;
      }
      // Only a POST with a run= query is redirected, and the next line answers the page it points
      // to. A plain POST of "/" falls through to the JSON answer.
      if (s.method == "POST" && s.target.starts_with("/?run=")) return Response::redirect("/?pipeline=x");
      if (s.target == "/?pipeline=x") return Response::html(200, "front x");
      return Response::json(200, R"({"ok":1})");
    });
    // The upstream is set through a free function and outlives the fixture object, which is why
    // TearDown has to put the regular base back.
    pipeline_proxy::set_upstream_for_tests(front_.url(), std::chrono::milliseconds(5000));

    core::RouteSink sink(std::make_shared<const core::State>());
    federated::register_routes(sink);
    qy::http::Router router;
    // A fatal failure here ends SetUp with server_ still null; gtest then skips the test body,
    // which would dereference it.
    ASSERT_TRUE(sink.mount(router));
    server_ = std::make_unique<qy::testing::LoopbackServer>(qy::http::App(std::move(router)));
  }
  void TearDown() override {
    pipeline_proxy::set_upstream_for_tests(std::string(pipeline_proxy::kUpstreamBase), std::chrono::seconds(120));
  }
  // Takes the headers by value and appends the token, so a test can add its own headers without
  // losing the right to pass.
  qy::http::HeaderPairs deploy(qy::http::HeaderPairs more = {}) {
    more.emplace_back("x-tile-token", std::string(kToken));
    return more;
  }

  qy::testing::TestHome home_;
  qy::testing::ScopedEnv env_;
  RecordingStandin front_;
  std::unique_ptr<qy::testing::LoopbackServer> server_;
};

// Two mappings are checked: "/pipeline-api/<tail>" becomes "/api/<tail>", and "/run" becomes "/".
// The query is kept, a doubled slash before the tail collapses, and escapes stay escaped: "c%3Fd"
// must not turn into a path "c" with a query "d".
TEST_F(PipelineProxy, UpstreamAddresses) {
  struct {
    std::string method;
    std::string path;
    // Method, a space and the target, the form in which targets() lists requests.
    std::string asked;
  } cases[] = {
      {"GET", "/pipeline-api/pipelines?limit=5", "GET /api/pipelines?limit=5"},
      {"GET", "/pipeline-api//x", "GET /api/x"},
      {"GET", "/pipeline-api/a%20b/c%3Fd", "GET /api/a%20b/c%3Fd"},
      {"GET", "/pipeline-api/", "GET /api/"},
      {"GET", "/run", "GET /"},
      {"GET", "/run?a=1", "GET /?a=1"},
      {"POST", "/pipeline-api/approvals/7?x=%20", "POST /api/approvals/7?x=%20"},
  };
  for (const auto& c : cases) {
    // Emptied for each case, so comparing with a one-element list also proves that the proxy
    // called the front exactly once.
    front_.clear();
    auto r = server_->send(c.method, c.path, "", deploy());
    EXPECT_EQ(r.status, 200) << c.path;
    EXPECT_EQ(header_of(r, "cache-control"), "no-store");
    EXPECT_EQ(front_.targets(), std::vector<std::string>{c.asked}) << c.path;
  }
  // Called directly, the builder takes an already decoded tail: both leading slashes are dropped
  // and the space is encoded again, giving "/api/a%20b".
  EXPECT_EQ(pipeline_proxy::upstream_url("//a b", ""), front_.url() + "/api/a%20b");
  // The deployment token is sent here too, so the 405 comes from the method and not from a missing
  // right.
  EXPECT_EQ(server_->send("PUT", "/run", "", deploy()).status, 405);
  EXPECT_EQ(server_->send("DELETE", "/pipeline-api/x", "", deploy()).status, 405);
  EXPECT_EQ(server_->get("/pipeline-api/%ff", deploy()).status, 400);
}

// After decoding, a "." or ".." segment would take the call (and the
// deployment token) out of "/api/" on the front: refused, nothing sent.
TEST_F(PipelineProxy, TailsThatLeaveTheApiAreRefused) {
  // The escapes matter: "..%2Fadmin" is a single segment until %2F is decoded, and hex digits come
  // in both cases. The last two paths show that an encoded backslash and an encoded NUL are
  // refused as well, the NUL even without any dots.
  for (const char* path : {"/pipeline-api/..%2Fadmin%2Fsecret", "/pipeline-api/%2E%2E/%2E%2E/etc",
                           "/pipeline-api/a/.%2e/.%2E/admin", "/pipeline-api/%2e/x", "/pipeline-api/x/%2E",
                           "/pipeline-api//..%2F", "/pipeline-api/a%5C..%5Cb", "/pipeline-api/a%00b"}) {
    front_.clear();
    auto r = server_->get(path, deploy());
    EXPECT_EQ(r.status, 400) << path;
    // quote() returns the text with its JSON quotes; the insert and the closing brace wrap it into
    // an object with the single key "error".
    EXPECT_EQ(r.body, qy::json::quote(pipeline_proxy::kBadTail).insert(0, "{\"error\":") + "}") << path;
    EXPECT_EQ(header_of(r, "cache-control"), "no-store") << path;
    EXPECT_TRUE(front_.seen().empty()) << path;
  }
  // Dots inside a segment are a name like any other.
  for (const char* path : {"/pipeline-api/v1.2/..x/.y", "/pipeline-api/a..b"}) {
    front_.clear();
    EXPECT_EQ(server_->get(path, deploy()).status, 200) << path;
    EXPECT_EQ(front_.seen().size(), 1u) << path;
  }
}

// Crosses what the caller presents with whether the server holds a token. Identity is judged
// first: an unknown caller gets 401 either way, while a known account gets 501 without a server
// token and 403 with one.
TEST_F(PipelineProxy, OnlyTheDeploymentRightGetsThrough) {
  auto account = accounts::create("proxyagent", "proxy-agent-password");
  ASSERT_TRUE(account) << account.error();
  const std::string agent = "Bearer " + account->token;

  // The session row cuts the Set-Cookie text at its first ';', leaving the bare name=value pair a
  // browser would send back, and puts it behind an unrelated cookie.
  struct {
    std::string label;
    // Whether the server's environment has the token in this case, not whether the caller sends
    // it.
    bool token_set;
    qy::http::HeaderPairs headers;
    int status;
    std::string error;  // "" when passed on
  } cases[] = {
      // Told what the proxy wants, and that nothing passes while the
      // server has no token.
      {"nobody", true, {}, 401, std::string(pipeline_proxy::kNoDeploymentIdentity)},
      {"nobody, no token", false, {}, 401,
       std::string(pipeline_proxy::kNoDeploymentIdentity) + std::string(pipeline_proxy::kNoTokenYet)},
      {"wrong tile token", true, {{"x-tile-token", "guess"}}, 401, std::string(pipeline_proxy::kNoDeploymentIdentity)},
      {"account, no token", false, {{"Authorization", agent}}, 501, std::string(pipeline_proxy::kNoToken)},
      {"account only", true, {{"Authorization", agent}}, 403, std::string(pipeline_proxy::kNeedsDeploymentRight)},
      {"tile token", true, {{"x-tile-token", std::string(kToken)}}, 200, ""},
      {"tile session", true, {{"Cookie", "a=b; " + tile_host::login_cookie().set_cookie.substr(0, tile_host::login_cookie().set_cookie.find(';'))}}, 200, ""},
  };
  for (const auto& c : cases) {
    // The server has been running since SetUp, so these rows hold only if the proxy notices a
    // change of the variable between requests.
    if (c.token_set) env_.set("JOLV_TILE_PUBLISH_TOKEN", std::string(kToken));
    else env_.unset("JOLV_TILE_PUBLISH_TOKEN");
    front_.clear();
    auto r = server_->get("/pipeline-api/pipelines", c.headers);
    EXPECT_EQ(r.status, c.status) << c.label;
    EXPECT_EQ(header_of(r, "cache-control"), "no-store") << c.label;
    if (c.error.empty()) {
      EXPECT_EQ(front_.seen().size(), 1u) << c.label;
    } else {
      EXPECT_EQ(r.body, qy::json::quote(c.error).insert(0, "{\"error\":") + "}") << c.label;
      EXPECT_TRUE(front_.seen().empty()) << c.label;
    }
  }
}

TEST_F(PipelineProxy, WhatGoesUpAndWhatComesBack) {
  // The caller sends an Authorization, a cookie and a forwarding header of its own. The front must
  // get the server's token in place of the first and neither of the others; the body and content
  // type pass unchanged.
  auto r = server_->send("POST", "/pipeline-api/pipelines/p/plan", R"({"a":1})",
                         deploy({{"Content-Type", "application/json; charset=utf-8"},
                                 {"Authorization", "Bearer callers-own"},
                                 {"Cookie", "jolv_session=s"},
                                 {"X-Forwarded-For", "10.0.0.9"}}));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"ok":1})");
  EXPECT_EQ(header_of(r, "content-type"), "application/json");
  // seen() returns a copy, so this record survives the later clear(). at() throws if nothing was
  // recorded, which fails the test instead of reading past the end.
  auto up = front_.seen().at(0);
  EXPECT_EQ(up.method, "POST");
  EXPECT_EQ(up.body, R"({"a":1})");
  EXPECT_EQ(up.headers.get("authorization").value_or(""), "Bearer " + std::string(kToken));
  EXPECT_EQ(up.headers.get("content-type").value_or(""), "application/json; charset=utf-8");
  for (const char* absent : {"cookie", "x-forwarded-for", "x-tile-token"})
    EXPECT_FALSE(up.headers.get(absent)) << absent;

  front_.clear();
  // Without a body the proxy must not invent a content type for the front.
  server_->send("POST", "/run", "", deploy());
  EXPECT_EQ(front_.seen().at(0).body, "");
  EXPECT_FALSE(front_.seen().at(0).headers.get("content-type"));

  // An error status from the front is passed on with its own body and type; only the no-store
  // header is added.
  auto missing = server_->get("/pipeline-api/notfound", deploy());
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "nope");
  EXPECT_EQ(header_of(missing, "content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(header_of(missing, "cache-control"), "no-store");
  auto bare = server_->get("/pipeline-api/bare", deploy());
  EXPECT_EQ(bare.body, "bare");
  EXPECT_EQ(header_of(bare, "content-type"), "application/json");

  // The front's form pages answer 303: the proxy follows to the page.
  front_.clear();
  auto form = server_->send("POST", "/run?run=1", "pipeline=x",
                            deploy({{"Content-Type", "application/x-www-form-urlencoded"}}));
  EXPECT_EQ(form.status, 200);
  EXPECT_EQ(form.body, "front x");
  EXPECT_EQ(header_of(form, "cache-control"), "no-store");
  EXPECT_EQ(front_.targets(), (std::vector<std::string>{"POST /?run=1", "GET /?pipeline=x"}));
  EXPECT_EQ(front_.seen().at(0).headers.get("authorization").value_or(""), "Bearer " + std::string(kToken));
  // The GET after the 303 carries the token, but no body and no content type.
  EXPECT_EQ(front_.seen().at(1).headers.get("authorization").value_or(""), "Bearer " + std::string(kToken));
  EXPECT_FALSE(front_.seen().at(1).headers.get("content-type"));
  EXPECT_EQ(front_.seen().at(1).body, "");

  qy::testing::ClosedPort closed;
  // Points the proxy at a port where nothing listens, so the connection fails and the 502 branch
  // is reached.
  pipeline_proxy::set_upstream_for_tests("http://127.0.0.1:" + std::to_string(closed.port()), std::chrono::seconds(2));
  auto down = server_->get("/pipeline-api/pipelines", deploy());
  EXPECT_EQ(down.status, 502);
  EXPECT_EQ(header_of(down, "cache-control"), "no-store");
  // Only the start is compared, since the text after the colon describes the connection error.
  EXPECT_TRUE(down.body.starts_with(R"({"error":"lumbrel unreachable: )")) << down.body;
}

}  // namespace
