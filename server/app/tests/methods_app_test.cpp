// The real program asked as monitors and link checkers ask it: HEAD where
// GET answers, and a known path asked with another method.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "lib/http/tests/method_table.hpp"
#include "server/app/tests/program.hpp"

namespace {

TEST(AppMethods, HeadAnswersLikeGetAndAKnownPathNamesItsMethods) {
  qy::testing::TestHome home;
  const auto port = qy::testing::free_port();
  auto server = quillory::testing::start_program(home, port, {"QUILLORY_LOG=warn"});
  ASSERT_TRUE(server) << server.error();
  quillory::testing::Caller caller{server->base_url()};
  const std::string token = caller.sign_up("header");
  ASSERT_FALSE(token.empty());
  auto posted = caller.send("POST", "/paste", R"({"content":"asked by a link checker"})",
                            {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + token}});
  ASSERT_TRUE(posted && posted->status == 200) << (posted ? posted->body : posted.error().message);
  const std::string id = nlohmann::json::parse(posted->body)["id"];

  wire::expect_head_like_get(port, {"/health", "/", "/paste/" + id, "/raw/" + id, "/openapi.json", "/login",
                                    "/raw/nosuchpaste", "/no/such/page"},
                             "", {"set-cookie"});
  const wire::NotAllowed rows[] = {
      {"PUT", "/health", "GET, HEAD"},
      {"GET", "/paste", "POST"},
      {"TRACE", "/", "GET, HEAD"},
      {"DELETE", "/raw/abc", "GET, HEAD"},
      {"PATCH", "/api/tiles/x", "GET, HEAD, PUT, DELETE"},
      // The tile's own route and the render resource beside it.
      {"DELETE", "/tile/ipfs/status", "GET, HEAD, POST"},
  };
  wire::expect_not_allowed(port, rows);
  server->stop();
}

}  // namespace
