// Two real servers and a relay stand-in that lists both as online: an
// assignment made on A reaches B as a remote one over the mesh.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "lib/http/client.hpp"
#include "tests/support/mesh_standin.hpp"
#include "tests/support/support.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using nlohmann::json;

struct Node {
  qy::testing::TestHome home;
  std::uint16_t port = qy::testing::free_port();
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port); }
  fs::path assignments() const { return home.state() / "ports" / "assignments.json"; }
  std::optional<qy::testing::Child> child;

  std::string start(const std::string& id, const std::string& relay, const fs::path& registry) {
    qy::testing::SpawnOptions opts;
    opts.env = home.env();
    for (std::string e : {"BIND_ADDR=127.0.0.1:" + std::to_string(port), "MESH_RELAY_ID=" + id,
                          "MESH_PEER_RELAYS=" + relay, "HARBORD_REGISTRY=" + registry.string(),
                          "HARBORD_ASSIGNMENTS=" + assignments().string(), std::string("IPFS_GATEWAYS=,"),
                          std::string("PASTE_BLOCK_POOL=off"), std::string("TILES_DIR="),
                          std::string("QUILLORY_LOG=info")})
      opts.env.push_back(e);
    opts.output_file = home.root() / "server.log";
    auto c = qy::testing::Child::start(QL_QUILLORY_BIN, {}, port, opts);
    if (!c) return c.error();
    child.emplace(std::move(*c));
    return "";
  }
};

qy::http::ClientResponse send(const std::string& url, const std::string& method, std::string body = {},
                              qy::http::HeaderPairs headers = {}) {
  qy::http::ClientRequest r;
  r.method = method;
  r.url = url;
  r.body = std::move(body);
  r.headers = std::move(headers);
  r.timeout = 10s;
  auto a = qy::http::Client().send(r);
  EXPECT_TRUE(a) << (a ? "" : a.error().message);
  return a ? *a : qy::http::ClientResponse{};
}

TEST(MeshEndToEnd, AnAssignmentOnOneServerIsRecordedOnTheOther) {
  qy::testing::TempDir dir;
  const fs::path registry = dir.path() / "ports.json";
  std::ofstream(registry) << R"({"allocations":[{"name":"web","port":8080}]})";
  qy::testing::MeshStandIn relay;
  Node a, b;
  // The peer list is held until both servers listen: a server pings the
  // peers it knows at once, and one found before the other listened would
  // stay offline until the next discovery, a minute later.
  relay.set_peers("[" + qy::testing::peer_record("A", a.url()) + "," + qy::testing::peer_record("B", b.url()) + "]",
                  200, 8s);
  ASSERT_EQ(a.start("A", relay.base_url(), registry), "");
  ASSERT_EQ(b.start("B", relay.base_url(), registry), "");
  relay.release();
  // Both have asked the relay once they listen (discovery runs at start).
  // Each must know the other before A routes: a loaded machine can take seconds.
  for (int i = 0; i < 1000 && relay.peer_list_requests() < 2; ++i) std::this_thread::sleep_for(10ms);
  for (int i = 0; i < 1000 && send(b.url() + "/api/mesh/peers", "GET").body.find("\"A\"") == std::string::npos; ++i)
    std::this_thread::sleep_for(10ms);
  for (int i = 0; i < 1000 && send(a.url() + "/api/mesh/peers", "GET").body.find("\"B\"") == std::string::npos; ++i)
    std::this_thread::sleep_for(10ms);

  auto made = send(a.url() + "/api/account", "POST", R"({"name":"meshop","password":"mesh-password"})",
                   {{"Content-Type", "application/json"}});
  ASSERT_EQ(made.status, 200) << made.body;
  const qy::http::HeaderPairs auth{{"Content-Type", "application/json"},
                                   {"Authorization", "Bearer " + json::parse(made.body)["token"].get<std::string>()}};
  auto r = send(a.url() + "/api/ports/web/assign", "POST", R"({"kind":"task","id":"t-e2e"})", auth);
  ASSERT_EQ(r.status, 200) << r.body;
  json answer = json::parse(r.body);
  std::vector<std::string> want = {relay.base_url(), a.url(), b.url()};
  std::sort(want.begin(), want.end());
  ASSERT_EQ(answer["relays"].size(), 3u) << r.body;
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(answer["relays"][i]["relay"], want[i]);
    EXPECT_EQ(answer["relays"][i]["delivered"], true);
  }

  auto on_b = json::parse(send(b.url() + "/api/ports/assignments", "GET").body);
  ASSERT_EQ(on_b["assignments"].size(), 1u) << on_b.dump();
  EXPECT_EQ(on_b["assignments"][0]["id"], "t-e2e");
  EXPECT_EQ(on_b["assignments"][0]["source"], "remote:A");
  EXPECT_EQ(on_b["source"], b.assignments().filename().string());
  auto on_a = json::parse(send(a.url() + "/api/ports/assignments", "GET").body);
  ASSERT_EQ(on_a["assignments"].size(), 1u);
  EXPECT_EQ(on_a["assignments"][0]["source"], "local");

  // Again: B records nothing new and leaves its file alone.
  const auto stamp = fs::last_write_time(b.assignments());
  r = send(a.url() + "/api/ports/web/assign", "POST", R"({"kind":"task","id":"t-e2e"})", auth);
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(json::parse(send(b.url() + "/api/ports/assignments", "GET").body)["assignments"].size(), 1u);
  EXPECT_EQ(fs::last_write_time(b.assignments()), stamp);

  // A stranger is refused on B; the message routes answer pings from anyone.
  const std::string stranger = R"({"id":"x","from":"Z","kind":"PortRoute","payload":"{}","timestamp":1})";
  EXPECT_EQ(send(b.url() + "/api/mesh/message", "POST", stranger, {{"Content-Type", "application/json"}}).status, 403);
  a.child->stop();
  b.child->stop();
  std::ifstream log(b.home.root() / "server.log");
  std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("Mesh networking started (relay B)"), std::string::npos);
  EXPECT_NE(text.find("Port route from A: 1 new assignment(s)"), std::string::npos);
  EXPECT_NE(text.find("Port route from A: 0 new assignment(s)"), std::string::npos);
}

}  // namespace
