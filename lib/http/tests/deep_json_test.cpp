// JSON from outside is read with the strict reader: a body nested a million
// levels deep (2,000,000 bytes, under the body limit) is refused with the
// depth text instead of being built and then overflowing the writer.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "lib/http/body.hpp"
#include "lib/json/value.hpp"
#include "tests/support/loopback.hpp"

using namespace qy::http;

TEST(DeepJson, MillionDeepBodyIsRefusedWithTheDepthText) {
  Router r;
  r.post("/echo", [](Request& req) {
    auto v = json_body<nlohmann::json>(req, &qy::json::parse);
    if (!v) return std::move(v.error());
    return Response::text(200, v->dump());
  });
  qy::testing::LoopbackServer server{App(std::move(r))};
  ASSERT_TRUE(server.started());
  const HeaderPairs json_type = {{"Content-Type", "application/json"}};

  struct Case {
    std::string body;
    int status;
    std::string answer;
  } cases[] = {
      {std::string(1'000'000, '[') + std::string(1'000'000, ']'), 400,
       "Json deserialize error: recursion limit exceeded at line 1 column 128"},
      {[] {
         std::string s;
         for (int i = 0; i < 400'000; ++i) s += "{\"\":";
         return s + "0" + std::string(400'000, '}');
       }(),
       400, "Json deserialize error: recursion limit exceeded at line 1 column 509"},
      {std::string(127, '[') + std::string(127, ']'), 200, std::string(127, '[') + std::string(127, ']')},
  };
  for (const auto& c : cases) {
    auto res = server.send("POST", "/echo", c.body, json_type);
    EXPECT_EQ(res.status, c.status) << c.body.size();
    EXPECT_EQ(res.body, c.answer) << c.body.size();
  }
}
