// The compose and compiler API, the plug-in actions and the hash-chain
// worker routes, called in process against loopback stand-ins.
#include <gtest/gtest.h>

#include <chrono>

#include "tessoran/compose/backends.hpp"
#include "tessoran/shell/api.hpp"
#include "tessoran/shell/routes.hpp"
#include "tessoran/tests/support/catenox.hpp"
#include "tessoran/tiles/analyse.hpp"
#include "tests/support/full_backlog.hpp"
#include "tests/support/scripted_peer.hpp"
#include "tests/support/support.hpp"

namespace {

using qy::testing::http_answer;
using qy::testing::ScriptPeer;
using tessoran::Json;

struct Call {
  std::string method = "POST";
  std::string target;
  std::string body;
  std::string content_type;
  std::string prefix;
};

qy::http::Response call(const tessoran::AppPtr& app, const Call& c) {
  qy::http::Headers h;
  if (!c.prefix.empty()) h.add("X-Forwarded-Prefix", c.prefix);
  if (!c.content_type.empty()) h.add("Content-Type", c.content_type);
  auto req = qy::http::Request::with_body(c.method, c.target, c.body, std::move(h));
  return tessoran::http_app(app).handle(req);
}

std::string type_of(const qy::http::Response& r) { return std::string(r.headers.get("Content-Type").value_or("")); }

const std::string kGood = R"(protocol = "composition/1"
name = "Demo Stack"

[[tiles]]
name = "git"
body = """
commit 3f2a1c0
"""
)";
const std::string kBad = "[composition]\nname = \"x\"\n";

TEST(ApiCompose, StatusFollowsTheReportAndBasePathFallsBack) {
  auto app = std::make_shared<tessoran::App>();
  auto ok = call(app, {.target = "/api/compose?paste_id=p7&base_path=/pb", .body = "\n" + kGood + "\n"});
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(type_of(ok), "application/json");
  auto good = Json::parse(ok.body);
  EXPECT_EQ(good["ok"], true);
  EXPECT_EQ(good["name"], "demo-stack");
  EXPECT_EQ(good["protocol"], "composition/1");
  // The body is compiled as sent, surrounding blank lines included.
  EXPECT_EQ(ok.body, tessoran::compose::report_json(tessoran::compose::analyse("\n" + kGood + "\n", "p7", "/pb")).dump());

  auto bad = call(app, {.target = "/api/compose", .body = kBad});
  EXPECT_EQ(bad.status, 422);
  auto report = Json::parse(bad.body);
  EXPECT_EQ(report["ok"], false);
  ASSERT_EQ(report["diagnostics"].size(), 1u);
  EXPECT_EQ(report["diagnostics"][0]["level"], "error");

  // An empty base_path is missing: the forwarded prefix is used instead.
  auto fwd = call(app, {.target = "/api/compose?paste_id=p7&base_path=", .body = kGood, .prefix = "/pb/"});
  EXPECT_EQ(fwd.body, tessoran::compose::report_json(tessoran::compose::analyse(kGood, "p7", "/pb")).dump());
  EXPECT_NE(Json::parse(fwd.body)["fragment"].get<std::string>().find("/pb/"), std::string::npos);
  // A base path that would link off the host is refused.
  auto off = call(app, {.target = "/api/compose?base_path=//evil.example", .body = kGood});
  EXPECT_EQ(off.status, 400);
}

TEST(ApiCompiler, ProbesOnlyForTrueOrOne) {
  ScriptPeer up(qy::testing::PeerScript{{{http_answer(200, "up"), {}}}, false});
  ScriptPeer missing(tessoran::testing::not_found());
  qy::testing::ClosedPort closed;
  qy::testing::ScopedEnv env;
  env.set("SNIX_EVAL_URL", up.base() + "/eval");
  env.set("DOREDOREV_URL", missing.base());
  env.set("PELMOR_URL", "http://127.0.0.1:" + std::to_string(closed.port()));
  env.set("LUMBREL_URL", up.base() + "/api");
  env.set("KAGENTI_URL", up.base());
  auto app = std::make_shared<tessoran::App>();
  const Json plain_list = tessoran::compose::backends_json(tessoran::compose::backends());
  for (std::string q : {"", "?probe=yes", "?probe=TRUE", "?probe=", "?probe=0"}) {
    auto r = call(app, {.method = "GET", .target = "/api/compiler" + q});
    EXPECT_EQ(r.status, 200) << q;
    auto v = Json::parse(r.body);
    EXPECT_EQ(v["probed"], false) << q;
    EXPECT_EQ(v["measured"], Json::array()) << q;
    EXPECT_EQ(v["backends"], plain_list) << q;
    EXPECT_FALSE(v["backends"][1].contains("reachable")) << q;
  }
  EXPECT_EQ(up.connections() + missing.connections(), 0u);

  const std::string closed_url = "http://127.0.0.1:" + std::to_string(closed.port()) + "/health";
  for (std::string q : {"?probe=true", "?probe=1"}) {
    auto r = call(app, {.method = "GET", .target = "/api/compiler" + q});
    EXPECT_EQ(r.status, 200);
    auto v = Json::parse(r.body);
    EXPECT_EQ(v["probed"], true);
    const Json measured = Json::parse(R"([{"backend":"snix-eval","reachable":true,"url":")" + up.base() +
                                      R"(/eval"},{"backend":"doredorev","reachable":true,"url":")" + missing.base() +
                                      R"("},{"backend":"pelmor","reachable":false,"url":")" + closed_url +
                                      R"("},{"backend":"pipelight","reachable":true,"url":")" + up.base() +
                                      R"(/api/pipelines"},{"backend":"kagenti","reachable":true,"url":")" + up.base() +
                                      R"(/apis/kagenti/v1/namespaces/default/agents"}])");
    EXPECT_EQ(v["measured"], measured) << q;
    const Json& b = v["backends"];
    ASSERT_EQ(b.size(), 7u);
    // No probe URL: unchanged.
    EXPECT_EQ(b[0], plain_list[0]);
    EXPECT_EQ(b[5], plain_list[5]);
    EXPECT_EQ(b[1]["http"], 200);
    EXPECT_EQ(b[2]["reachable"], true);
    EXPECT_EQ(b[2]["http"], 404);
    EXPECT_FALSE(b[2].contains("error"));
    EXPECT_EQ(b[3]["reachable"], false);
    EXPECT_TRUE(b[3]["http"].is_null());
    EXPECT_FALSE(b[3]["error"].get<std::string>().empty());
  }
  EXPECT_EQ(missing.connections(), 2u);
}

TEST(ApiCompiler, AHangingBackEndIsGivenUpAfterTwoSeconds) {
  qy::testing::FullBacklog hung;
  qy::testing::ScopedEnv env;
  env.set("SNIX_EVAL_URL", "http://127.0.0.1:" + std::to_string(hung.port()) + "/eval");
  for (const char* v : {"DOREDOREV_URL", "PELMOR_URL", "LUMBREL_URL", "KAGENTI_URL"}) env.set(v, "http://[::1");
  auto app = std::make_shared<tessoran::App>();
  const auto t0 = std::chrono::steady_clock::now();
  auto r = call(app, {.method = "GET", .target = "/api/compiler?probe=1"});
  const auto took = std::chrono::steady_clock::now() - t0;
  auto v = Json::parse(r.body);
  EXPECT_EQ(v["backends"][1]["reachable"], false);
  EXPECT_TRUE(v["backends"][1]["http"].is_null());
  EXPECT_FALSE(v["backends"][1]["error"].get<std::string>().empty());
  // A bad URL fails at once, unreachable with the client's text.
  EXPECT_EQ(v["backends"][2]["reachable"], false);
  EXPECT_GE(took, std::chrono::milliseconds(1'800));
  EXPECT_LT(took, std::chrono::milliseconds(4'000));
}

}  // namespace
