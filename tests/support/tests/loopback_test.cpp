/*
 * Serves a two-route app on a loopback port and calls it through the test helpers, checking
 * status, body and headers. A call to a port without a server must both fail the running test and
 * hand back an empty response.
 */
#include "tests/support/loopback.hpp"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "lib/http/body.hpp"
#include "tests/support/support.hpp"

namespace {

qy::http::App echo_app() {
  qy::http::Router router;
  router.post("/echo", [](qy::http::Request& r) {
    auto body = qy::http::raw_body(r);
    if (!body) return body.error();
    auto res = qy::http::Response::text(201, *body);
    // A request without x-in is answered with "none", so the header is present either way.
    res.header("x-seen", std::string(r.header("x-in").value_or("none")));
    return res;
  });
  router.get("/hi", [](qy::http::Request&) { return qy::http::Response::text(200, "hi"); });
  return qy::http::App(std::move(router));
}

TEST(SupportLoopback, ServesAndCalls) {
  qy::testing::LoopbackServer server(echo_app());
  ASSERT_TRUE(server.started());
  EXPECT_EQ(server.base_url(), "http://127.0.0.1:" + std::to_string(server.port()));

  auto hi = server.get("/hi");
  EXPECT_EQ(hi.status, 200);
  EXPECT_EQ(hi.body, "hi");

  auto echo = server.send("POST", "/echo", "payload", {{"x-in", "v"}});
  EXPECT_EQ(echo.status, 201);
  EXPECT_EQ(echo.body, "payload");
  // The handler set x-seen in lower case, so this lookup also shows that case is ignored.
  EXPECT_EQ(qy::testing::header_of(echo, "X-Seen"), "v");
  EXPECT_EQ(qy::testing::header_of(echo, "x-absent"), "");
}

TEST(SupportLoopback, TransportFailureFailsTheTest) {
  std::string dead = "http://127.0.0.1:" + std::to_string(qy::testing::free_port());
  qy::http::ClientResponse r;
  // The macro catches the one expected failure and keeps it from failing this test; the empty text
  // matches any message.
  EXPECT_NONFATAL_FAILURE(r = qy::testing::call(dead, "GET", "/"), "");
  EXPECT_EQ(r.status, 0);
}

}  // namespace
