// The real program with FIFOs where configured files are expected: the port
// registry, a file in a search root, the search configuration and a name in
// the spool. Each read answers at once (a blocking open would wait for a
// writer for good), other routes keep answering, and a terminate signal
// still ends the program.
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "lib/http/client.hpp"
#include "tests/support/support.hpp"

namespace {

using namespace std::chrono_literals;

TEST(FifoPaths, ReadsOfConfiguredPathsNeverWaitOnAFifo) {
  qy::testing::TestHome home;
  const auto root = home.root() / "docs";
  std::filesystem::create_directories(root);
  const auto registry = home.root() / "registry.json";
  const auto config = home.root() / "search-config.json";
  for (const auto& p : {registry, root / "held.md", config, home.spool() / "held.txt"})
    ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0) << p;

  const auto port = qy::testing::free_port();
  qy::testing::SpawnOptions opts;
  opts.env = home.env();
  for (std::string e : {"BIND_ADDR=127.0.0.1:" + std::to_string(port), "HARBORD_REGISTRY=" + registry.string(),
                        "SEARCH_DIRS=" + root.string(), "SEARCH_CONFIG=" + config.string(),
                        std::string("PASTE_BLOCK_POOL=off"), std::string("TILES_DIR="),
                        std::string("IPFS_GATEWAYS=,"), std::string("QUILLORY_LOG=warn")})
    opts.env.push_back(e);
  opts.output_file = home.root() / "server.log";
  auto server = qy::testing::Child::start(QL_QUILLORY_BIN, {}, port, opts);
  ASSERT_TRUE(server) << server.error();

  qy::http::Client client;
  auto send = [&](std::string method, std::string path, std::string body = {}, qy::http::HeaderPairs headers = {}) {
    qy::http::ClientRequest r;
    r.method = std::move(method);
    r.url = server->base_url() + path;
    r.body = std::move(body);
    r.headers = std::move(headers);
    r.timeout = 5s;
    return client.send(r);
  };
  auto made = send("POST", "/api/account", R"({"name":"fifo","password":"fifo-password"})",
                   {{"Content-Type", "application/json"}});
  ASSERT_TRUE(made && made->status == 200) << (made ? made->body : made.error().message);
  const qy::http::HeaderPairs auth{{"Content-Type", "application/json"},
                                   {"Authorization", "Bearer " + nlohmann::json::parse(made->body)["token"].get<std::string>()}};

  // More requests than the handler pool has threads: with blocking opens
  // every one would stay parked and the pool would starve.
  std::vector<std::thread> callers;
  std::atomic<int> ports_answered{0};
  for (int i = 0; i < 80; ++i)
    callers.emplace_back([&] {
      auto r = send("GET", "/api/ports");
      if (r && r->status == 500 && r->body.find("not a regular file") != std::string::npos) ++ports_answered;
    });
  for (auto& t : callers) t.join();
  EXPECT_EQ(ports_answered.load(), 80);

  struct Case {
    std::string method, path;
    int status;
    std::string holds;
  } cases[] = {
      {"GET", "/api/search-doc?path=" + (root / "held.md").string(), 404, "Cannot read file: "},
      {"GET", "/raw/held", 404, "Paste not found"},
      {"GET", "/paste/held", 404, ""},
      {"GET", "/browse", 200, ""},
      {"GET", "/api/ports/x", 500, "not a regular file"},
  };
  for (const auto& c : cases) {
    auto r = send(c.method, c.path);
    ASSERT_TRUE(r) << c.path << ": " << r.error().message;
    EXPECT_EQ(r->status, c.status) << c.path << ": " << r->body;
    EXPECT_NE(r->body.find(c.holds), std::string::npos) << c.path << ": " << r->body;
  }
  auto posted = send("POST", "/paste", R"({"content":"still posting"})", auth);
  ASSERT_TRUE(posted) << posted.error().message;
  EXPECT_EQ(posted->status, 200) << posted->body;

  // A terminate signal ends the program by itself, well inside the wait.
  const auto asked = std::chrono::steady_clock::now();
  int status = server->stop(20s);
  EXPECT_TRUE(WIFEXITED(status)) << "status " << status;
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 20s);
}

}  // namespace
