// The four mesh routes in process: peer list, announce, message and ping,
// with the sender check, over a peer table seeded through discovery.
#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "lib/log/log.hpp"
#include "server/core/routes.hpp"
#include "server/mesh/assignments.hpp"
#include "server/mesh/mesh_state.hpp"
#include "server/mesh/routes.hpp"
#include "tests/support/loopback.hpp"
#include "tests/support/mesh_standin.hpp"
#include "tests/support/support.hpp"

namespace {

using namespace std::chrono_literals;
using namespace quillory;
namespace fs = std::filesystem;

std::string message(const std::string& from, const std::string& kind, const std::string& payload) {
  return nlohmann::json{{"id", "m1"}, {"from", from}, {"to", nullptr}, {"kind", kind}, {"payload", payload},
                        {"timestamp", 1}}
      .dump();
}

const std::string kIdentity =
    R"({"id":"i1","name":"n","display_name":null,"avatar_id":null,"bio":null,"relays":[],"created":1,"updated":2})";
const std::string kAvatar =
    R"({"id":"a1","owner":"i1","data_url":null,"ipfs_cid":null,"mime_type":"image/png","size_bytes":3,"created":4})";

struct MeshRoutes : ::testing::Test {
  qy::testing::TempDir dir;
  qy::testing::MeshStandIn relay;
  ports::AssignmentStore store{dir.path() / "assignments.json"};
  std::shared_ptr<mesh::MeshState> state;
  std::unique_ptr<qy::testing::LoopbackServer> server;
  const qy::http::HeaderPairs json{{"Content-Type", "application/json"}};

  void SetUp() override {
    mesh::MeshConfig c;
    c.peer_relays = {relay.base_url()};
    auto storage = std::make_shared<storage::Storage>(storage::Storage::create(dir.path() / "mesh"));
    state = std::make_shared<mesh::MeshState>(c, storage, mesh::MeshOptions{.request_timeout = 400ms,
                                                                                 .assignments = &store});
    core::RouteSink sink(std::make_shared<core::State>());
    mesh::register_mesh_routes(sink, state);
    qy::http::Router router;
    ASSERT_TRUE(sink.mount(router));
    server = std::make_unique<qy::testing::LoopbackServer>(qy::http::App(std::move(router)));
  }
  void know(const std::string& id) {
    relay.set_peers("[" + qy::testing::peer_record(id, "http://127.0.0.1:1", "Online", "<&") + "]");
    state->discover_peers();
  }
};

TEST_F(MeshRoutes, PeerListIsCompact) {
  EXPECT_EQ(server->get("/api/mesh/peers").body, "[]");
  know("p1");
  auto r = server->get("/api/mesh/peers");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(qy::testing::header_of(r, "content-type"), "application/json");
  EXPECT_EQ(r.body, "[" + qy::testing::peer_record("p1", "http://127.0.0.1:1", "Online", "<&") + "]");
}

TEST_F(MeshRoutes, MessagesByKindAndSender) {
  struct Case {
    bool known;
    std::string kind, payload;
    int status;
    std::string body_part;  // a piece of the answer
    std::string log;        // a log line that must appear ("" for none)
  };
  const std::vector<Case> cases = {
      {false, "RelayPing", "\"x\"", 200, R"({"ok":true})", "Ping from p1"},
      {false, "RoomSync", "anything", 200, R"({"ok":true})", "Room sync message from p1"},
      {false, "PasteSync", "", 200, R"({"ok":true})", "Paste sync message from p1"},
      {false, "IdentityAnnounce", kIdentity, 403, "sender is not a known peer", ""},
      {false, "AvatarSync", kAvatar, 403, "sender is not a known peer", ""},
      {false, "PortRoute", "{}", 403, "sender is not a known peer", ""},
      {true, "IdentityAnnounce", kIdentity, 200, R"({"ok":true})", "Received identity announcement: i1"},
      {true, "AvatarSync", kAvatar, 200, R"({"ok":true})", "Received avatar sync: a1"},
      {true, "IdentityAnnounce", R"({"id":"i2","name":"n","created":1,"updated":2})", 500, "missing field `relays`", ""},
      {true, "IdentityAnnounce", R"({"id":"../x","name":"n","relays":[],"created":1,"updated":2})", 500,
       "record id cannot be a file name", ""},
      {true, "IdentityAnnounce", std::string(70000, ' '), 500, "identity record larger than 65536 bytes", ""},
      {true, "PortRoute", "not json", 200, R"({"ok":true})", "Port route from p1 rejected: payload: "},
      {true, "PortRoute", R"({"assignments":[{"port":"w","kind":"task","id":"t","created_at":"c"}]})", 200,
       R"({"ok":true})", "new assignment(s)"},
      {false, "relayping", "", 400, "Json deserialize error: unknown variant `relayping`", ""},
  };
  for (const std::string path : {"/api/mesh/message", "/api/mesh/ping"}) {
    for (const auto& c : cases) {
      if (c.known) know("p1");
      qy::log::Capture logs("debug");
      auto r = server->send("POST", path, message("p1", c.kind, c.payload), json);
      EXPECT_EQ(r.status, c.status) << path << " " << c.kind << " " << r.body;
      EXPECT_NE(r.body.find(c.body_part), std::string::npos) << c.kind << " " << r.body;
      if (!c.log.empty()) EXPECT_TRUE(logs.contains(c.log)) << c.kind << " " << c.log;
      if (c.status == 403) EXPECT_TRUE(logs.lines().empty()) << c.kind;
    }
    // Fresh table for the next path.
    SetUp();
  }
  EXPECT_EQ(store.all().size(), 1u);
  EXPECT_EQ(store.all()[0].source, "remote:p1");
  EXPECT_TRUE(fs::exists(dir.path() / "mesh" / "identities" / "i1.json"));
  EXPECT_TRUE(fs::exists(dir.path() / "mesh" / "avatars" / "a1.json"));
  EXPECT_FALSE(fs::exists(dir.path() / "mesh" / "identities" / "i2.json"));
}

TEST_F(MeshRoutes, AStoredLogLineFollowsTheStoragesOwn) {
  know("p1");
  qy::log::Capture logs;
  auto r = server->send("POST", "/api/mesh/message", message("p1", "IdentityAnnounce", kIdentity), json);
  ASSERT_EQ(r.status, 200);
  auto lines = logs.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("Saved identity: i1"), std::string::npos);
  EXPECT_NE(lines[1].find("Received identity announcement: i1"), std::string::npos);
}

TEST_F(MeshRoutes, AnnounceIsTakenFromKnownPeersOnly) {
  auto r = server->send("POST", "/api/mesh/announce", kIdentity, json);
  EXPECT_EQ(r.status, 403);
  know("i1");
  r = server->send("POST", "/api/mesh/announce", kIdentity, json);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"ok":true})");
  EXPECT_TRUE(fs::exists(dir.path() / "mesh" / "identities" / "i1.json"));
  r = server->send("POST", "/api/mesh/announce", kIdentity, {{"Content-Type", "text/plain"}});
  EXPECT_EQ(r.status, 415);
  r = server->send("POST", "/api/mesh/announce", std::string(70000, ' '), json);
  EXPECT_EQ(r.status, 413);
}

TEST(MeshRoutesSecret, MessagesWithoutTheSecretAreRefused) {
  qy::testing::TempDir dir;
  mesh::MeshConfig c;
  c.shared_secret = "k";
  auto storage = std::make_shared<storage::Storage>(storage::Storage::create(dir.path()));
  auto state = std::make_shared<mesh::MeshState>(c, storage);
  core::RouteSink sink(std::make_shared<core::State>());
  mesh::register_mesh_routes(sink, state);
  qy::http::Router router;
  ASSERT_TRUE(sink.mount(router));
  qy::testing::LoopbackServer server{qy::http::App(std::move(router))};
  const std::string ping = message("x", "RelayPing", "");
  EXPECT_EQ(server.send("POST", "/api/mesh/ping", ping, {{"Content-Type", "application/json"}}).status, 403);
  EXPECT_EQ(server.send("POST", "/api/mesh/ping", ping, {{"Content-Type", "application/json"}, {"X-Mesh-Secret", "k"}})
                .status,
            200);
}

}  // namespace
