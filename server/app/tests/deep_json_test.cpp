// The real program refuses JSON bodies nested a million levels deep with the
// strict reader's depth text, and keeps answering afterwards.
#include <gtest/gtest.h>

#include "lib/http/client.hpp"
#include "tests/support/support.hpp"

namespace {

TEST(AppDeepJson, MillionDeepBodiesAreRefusedAndTheServerStaysUp) {
  qy::testing::TestHome home;
  auto port = qy::testing::free_port();
  qy::testing::SpawnOptions opts;
  opts.env = home.env();
  opts.env.push_back("BIND_ADDR=127.0.0.1:" + std::to_string(port));
  opts.env.push_back("TILES_DIR=");
  opts.output_file = home.root() / "server.log";
  opts.working_dir = home.root();
  auto server = qy::testing::Child::start(QL_QUILLORY_BIN, {}, port, opts);
  ASSERT_TRUE(server) << server.error();
  const std::string base = server->base_url();

  const std::string deep = std::string(1'000'000, '[') + std::string(1'000'000, ']');
  struct Case {
    std::string path;
    int status;
    std::string body;  // the whole answer, or "" to check only the status
  } cases[] = {
      {"/api/blackboards/tasks", 400, "Json deserialize error: recursion limit exceeded at line 1 column 128"},
      {"/paste", 400, ""},
  };
  qy::http::Client client;
  for (const auto& c : cases) {
    qy::http::ClientRequest req;
    req.method = "POST";
    req.url = base + c.path;
    req.headers = {{"Content-Type", "application/json"}};
    req.body = deep;
    auto r = client.send(req);
    ASSERT_TRUE(r) << c.path << ": " << r.error().message;
    EXPECT_EQ(r->status, c.status) << c.path << ": " << r->body.substr(0, 200);
    if (!c.body.empty()) EXPECT_EQ(r->body, c.body) << c.path;
  }
  auto after = client.get(base + "/browse");
  ASSERT_TRUE(after) << after.error().message;
  EXPECT_EQ(after->status, 200);
}

}  // namespace
