// The host pages through the route table: always 200, never cached.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tessoran/shell/routes.hpp"

namespace {

// Each call builds a new App with its default settings and hands the request straight to the
// handler, so no socket is opened and nothing carries over from one case to the next.
qy::http::Response get(const std::string& target) {
  auto app = std::make_shared<tessoran::App>();
  auto req = qy::http::Request::with_body("GET", target, "", {});
  return tessoran::http_app(app).handle(req);
}

TEST(HostPages, AnswerFreshWhateverTheNode) {
  struct Case {
    std::string target, type, starts;
  };
  const std::vector<Case> cases = {
      {"/ipfs", "text/html; charset=utf-8", "<div class=\"ipfs-node\""},
      {"/ipfs.json", "application/json", "{\"apiError\":"},
      {"/status", "text/html; charset=utf-8", "<style>\n.fs{"},
      {"/status.json", "application/json", "{\"ci\":{"},
  };
  for (const auto& c : cases) {
    auto r = get(c.target);
    EXPECT_EQ(r.status, 200) << c.target;
    EXPECT_EQ(r.headers.get("content-type").value_or(""), c.type) << c.target;
    EXPECT_EQ(r.headers.get("cache-control").value_or(""), "no-store") << c.target;
    // rfind from position 0 can match at the start only, which makes this a prefix test.
    EXPECT_EQ(r.body.rfind(c.starts, 0), 0u) << c.target << ": " << r.body.substr(0, 80);
  }
  auto doc = nlohmann::json::parse(get("/ipfs.json").body);
  // The size is asserted first because operator[] on a non-const JSON array grows it with nulls
  // for an index past its end.
  ASSERT_EQ(doc["ports"].size(), 3u);
  EXPECT_EQ(doc["ports"][0]["port"], 5001);
  EXPECT_EQ(doc["ports"][1]["port"], 8118);
  EXPECT_EQ(doc["ports"][2]["port"], 4501);
}

}  // namespace
