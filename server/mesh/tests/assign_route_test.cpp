// POST "/api/ports/{name}/assign" in process: the agent rule, the refusals,
// the published payload, and a hanging peer that holds an assign no longer
// than its deadline while a quick route keeps answering.
#include <gtest/gtest.h>

#include <fstream>
#include <future>

#include <nlohmann/json.hpp>

#include "server/core/routes.hpp"
#include "server/intake/sessions.hpp"
#include "server/mesh/mesh_state.hpp"
#include "server/mesh/port_mesh.hpp"
#include "tests/support/loopback.hpp"
#include "tests/support/mesh_standin.hpp"
#include "tests/support/support.hpp"

namespace {

using namespace std::chrono_literals;
using namespace quillory;
namespace fs = std::filesystem;
using nlohmann::json;

struct Assign : ::testing::Test {
  qy::testing::TempDir dir;
  qy::testing::ScopedEnv env;
  qy::testing::MeshStandIn peer, hanging;
  ports::AssignmentStore store{dir.path() / "assignments.json"};
  std::shared_ptr<accounts::Sessions> sessions = std::make_shared<accounts::Sessions>();
  std::shared_ptr<mesh::MeshState> state;
  std::unique_ptr<qy::testing::LoopbackServer> server;
  qy::http::HeaderPairs auth;

  // Builds the port routes over a mesh with the given relays. The tests call it themselves because
  // relays and server options differ.
  void start(std::vector<std::string> relays, qy::http::ServerOptions opts = {}) {
    env.set("HARBORD_REGISTRY", (dir.path() / "ports.json").string());
    env.unset("MESH_RELAY_ID");
    env.set("BIND_ADDR", "127.0.0.1:9000");
    // The temporary stream closes at the end of this statement, so the registry is complete on
    // disk before a request needs it.
    std::ofstream(dir.path() / "ports.json") << R"({"allocations":[{"name":"web","port":8080}]})";
    mesh::MeshConfig c;
    c.peer_relays = std::move(relays);
    auto storage = std::make_shared<storage::Storage>(storage::Storage::create(dir.path() / "mesh"));
    // The short limits let the hanging-peer test finish quickly: 600 ms for one request, 900 ms
    // for the whole publish.
    state = std::make_shared<mesh::MeshState>(
        c, storage, mesh::MeshOptions{.request_timeout = 600ms, .publish_deadline = 900ms, .assignments = &store});
    core::RouteSink sink(std::make_shared<core::State>());
    ports::register_port_routes(sink, ports::PortsContext{&store, state, sessions});
    qy::http::Router router;
    ASSERT_TRUE(sink.mount(router));
    // A route that needs no mesh, used to see whether the server still answers while assigns wait.
    router.get("/raw/{id}", [](qy::http::Request&) { return qy::http::Response::text(200, "raw"); });
    server = std::make_unique<qy::testing::LoopbackServer>(qy::http::App(std::move(router)), opts);
    auth = {{"Content-Type", "application/json"}, {"Cookie", "jolv_session=" + sessions->issue("agent")}};
  }
};

TEST_F(Assign, NeedsAnAgentAndRefusesBadInput) {
  start({});
  // The body is valid and only the cookie is missing, so the 401 comes from the agent rule.
  auto r = server->send("POST", "/api/ports/web/assign", R"({"kind":"task","id":"t1"})",
                        {{"Content-Type", "application/json"}});
  EXPECT_EQ(r.status, 401);
  struct Case {
    std::string path, body;
    int status;
    std::string error;
  };
  // Each row breaks one rule: an unknown name, a kind in the wrong case, an id of one space, and a
  // name whose %01 decodes to a control character.
  const std::vector<Case> cases = {
      {"/api/ports/nope/assign", R"({"kind":"task","id":"t1"})", 404, "no allocation named 'nope'"},
      {"/api/ports/web/assign", R"({"kind":"Task","id":"t1"})", 400, "kind must be 'task' or 'post', not 'Task'"},
      {"/api/ports/web/assign", R"({"kind":"task","id":" "})", 400, "id must not be empty"},
      {"/api/ports/we%01b/assign", R"({"kind":"task","id":"t"})", 400, "name must not hold control characters"},
  };
  for (const auto& c : cases) {
    r = server->send("POST", c.path, c.body, auth);
    EXPECT_EQ(r.status, c.status) << c.path << " " << r.body;
    EXPECT_EQ(json::parse(r.body)["error"], c.error);
  }
  r = server->send("POST", "/api/ports/web/assign", R"({"kind":"task"})", auth);
  EXPECT_EQ(r.status, 400);
  EXPECT_NE(r.body.find("missing field `id`"), std::string::npos);
  // Checked before the first good request, so it covers all the refusals above.
  EXPECT_TRUE(store.all().empty());

  // No targets: still 200 with an empty delivery list.
  r = server->send("POST", "/api/ports/web/assign", R"({"kind":"task","id":"t1","note":"n"})", auth);
  ASSERT_EQ(r.status, 200);
  json j = json::parse(r.body);
  EXPECT_EQ(j["ok"], true);
  EXPECT_EQ(j["kind"], "port");
  EXPECT_EQ(j["relays"], json::array());
  EXPECT_EQ(j["assignment"]["source"], "local");
  EXPECT_EQ(j["tile"]["name"], "web");
  // Five keys are read above; the count catches a field that is added or dropped.
  EXPECT_EQ(j.size(), 6u);
}

TEST_F(Assign, PublishesThePayloadToEveryTarget) {
  start({peer.base_url(), peer.base_url() + "/"});
  auto r = server->send("POST", "/api/ports/tile-ports/assign", R"({"kind":"post","id":"p1"})", auth);
  ASSERT_EQ(r.status, 200) << r.body;
  json j = json::parse(r.body);
  // The JSON library sorts object keys, so the dumped text is stable and can be compared whole.
  // The second relay keeps its slash.
  EXPECT_EQ(j["relays"].dump(), R"([{"delivered":true,"relay":")" + peer.base_url() +
                                    R"("},{"delivered":true,"relay":")" + peer.base_url() + R"(/"}])");
  auto got = peer.received();
  ASSERT_EQ(got.size(), 2u);
  json m = json::parse(got[0].body);
  EXPECT_EQ(m["from"], "relay-local");
  // The payload is JSON inside a string, so its exact text is compared. The time stamp is copied
  // from the answer because it depends on the clock.
  const std::string payload = m["payload"];
  const json a = j["assignment"];
  EXPECT_EQ(payload, R"({"assignments":[{"addr_kind":"tile","created_at":")" + a["created_at"].get<std::string>() +
                         R"(","id":"p1","kind":"post","note":null,"port":"tile-ports","source":"local"}],"relay":"relay-local","tile":)" +
                         j["tile"].dump() + "}");
  EXPECT_EQ(j["tile"]["kind"], "tile");
  // Again: the same assignment, published again.
  r = server->send("POST", "/api/ports/tile-ports/assign", R"({"kind":"post","id":"p1","note":"later"})", auth);
  // The repeat keeps the first note, null, and drops the new one, yet it goes out again: two more
  // posts make four.
  EXPECT_EQ(json::parse(r.body)["assignment"]["note"], nullptr);
  EXPECT_EQ(peer.received().size(), 4u);
}

TEST_F(Assign, AHangingPeerHoldsAnAssignOnlyUntilItsDeadline) {
  hanging.set_post_answer(200, 30000ms);
  qy::http::ServerOptions opts;
  // Two threads against eight assigns: if a waiting assign held a thread, the quick route below
  // would stall.
  opts.handler_threads = 2;
  start({hanging.base_url()}, opts);
  std::vector<std::future<std::pair<int, std::chrono::milliseconds>>> held;
  for (int i = 0; i < 8; ++i)
    held.push_back(std::async(std::launch::async, [&, i] {
      const auto t0 = std::chrono::steady_clock::now();
      auto r = server->send("POST", "/api/ports/web/assign", R"({"kind":"task","id":"h)" + std::to_string(i) + R"("})",
                            auth);
      return std::pair{r.status, std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now() - t0)};
    }));
  // Gives the assigns time to reach the server and start waiting on the peer.
  std::this_thread::sleep_for(150ms);
  // More assigns wait than the request pool has threads; quick routes answer.
  for (int i = 0; i < 3; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    auto raw = server->get("/raw/x");
    EXPECT_EQ(raw.status, 200);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2000ms);
  }
  for (auto& f : held) {
    auto [status, took] = f.get();
    EXPECT_EQ(status, 200);
    // The peer holds each post for 30 s; the 0.9 s deadline ends it far
    // sooner (with room for a loaded or sanitized build).
    EXPECT_LT(took, 12000ms);
    // The lower bound, a little under the 600 ms request limit, shows that the assign did wait for
    // the peer.
    EXPECT_GE(took, 500ms);
  }
  hanging.release();
  for (const auto& a : store.all()) EXPECT_EQ(a.source, "local");
}

}  // namespace
