// The real program refuses JSON bodies nested a million levels deep with the
// strict reader's depth text (an unidentified poster gets 401 before the body
// is read), and keeps answering afterwards.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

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

  qy::http::Client client;
  qy::http::ClientRequest account;
  account.method = "POST";
  account.url = base + "/api/account";
  account.headers = {{"Content-Type", "application/json"}};
  account.body = R"({"name":"deep","password":"deep-password"})";
  auto made = client.send(account);
  ASSERT_TRUE(made && made->status == 200) << (made ? made->body : made.error().message);
  const std::string token = nlohmann::json::parse(made->body)["token"];

  const std::string deep = std::string(1'000'000, '[') + std::string(1'000'000, ']');
  struct Case {
    std::string path;
    bool identified;
    int status;
    std::string body;  // the whole answer, or "" to check only the status
  } cases[] = {
      {"/api/blackboards/tasks", false, 400, "Json deserialize error: recursion limit exceeded at line 1 column 128"},
      {"/paste", true, 400, ""},
      // Posting needs an agent: without one, 401 before the body is read.
      {"/paste", false, 401, ""},
  };
  for (const auto& c : cases) {
    qy::http::ClientRequest req;
    req.method = "POST";
    req.url = base + c.path;
    req.headers = {{"Content-Type", "application/json"}};
    if (c.identified) req.headers.push_back({"Authorization", "Bearer " + token});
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
