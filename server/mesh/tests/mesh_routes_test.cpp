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

std::uint64_t now() { return mesh::unix_seconds().value(); }

// The payload is a string field, so a record travels as JSON encoded inside JSON. The time stamp
// defaults to now because one outside the last hour is refused, and `to` is null unless given.
// Tests that send several record messages from one sender need a new id for each, as a repeated
// one is answered 409.
std::string message(const std::string& from, const std::string& kind, const std::string& payload,
                    const std::string& id = "m1", std::optional<std::uint64_t> timestamp = std::nullopt,
                    const std::optional<std::string>& to = std::nullopt) {
  return nlohmann::json{{"id", id},          {"from", from}, {"to", to ? nlohmann::json(*to) : nlohmann::json()},
                        {"kind", kind},      {"payload", payload},
                        {"timestamp", timestamp.value_or(now())}}
      .dump();
}

// `updated` decides which of two records is newer, while `created` stays 1. A long name is the way
// to make a record of a chosen size.
std::string identity(const std::string& id, std::uint64_t updated, const std::string& name = "n") {
  return nlohmann::json{{"id", id},      {"name", name},      {"display_name", nullptr}, {"avatar_id", nullptr},
                        {"bio", nullptr}, {"relays", nlohmann::json::array()}, {"created", 1},
                        {"updated", updated}}
      .dump();
}

// The owner is an identity's id, not a peer's. Whether a sender may store the avatar depends on
// that identity being its own.
std::string avatar(const std::string& id, const std::string& owner) {
  return nlohmann::json{{"id", id},           {"owner", owner}, {"data_url", nullptr}, {"ipfs_cid", nullptr},
                        {"mime_type", "image/png"}, {"size_bytes", 3}, {"created", 4}}
      .dump();
}

// The default port "w" is the one allocation that SetUp writes to the registry.
std::string route(const std::string& id, const std::string& port = "w") {
  return R"({"assignments":[{"port":")" + port + R"(","kind":"task","id":")" + id +
         R"(","created_at":"2025-01-02T03:04:05+00:00"}]})";
}

const std::string kIdentity = identity("i1", 2);
// Owned by i1, so a sender can store it only after i1 is its own. Tests must send kIdentity first.
const std::string kAvatar = avatar("a1", "i1");

// A peer as a relay lists it, its identity under another id than its own.
std::string peer(const std::string& id, const std::string& ident, const std::string& relay) {
  return R"({"id":")" + id + R"(","identity":)" + identity(ident, 2) + R"(,"relay":")" + relay +
         R"(","last_seen":5,"status":"Online"})";
}

// Member order matters, since members are destroyed in reverse: the server goes first, then the
// state, and only then the store that the state holds a plain pointer to. The directory goes last,
// after everything that uses files in it.
struct MeshRoutes : ::testing::Test {
  qy::testing::TempDir dir;
  qy::testing::ScopedEnv env;
  qy::testing::MeshStandIn relay;
  // Made once per test and not in build(), so assignments outlive a rebuild of the state.
  ports::AssignmentStore store{dir.path() / "assignments.json"};
  std::shared_ptr<mesh::MeshState> state;
  std::unique_ptr<qy::testing::LoopbackServer> server;
  const qy::http::HeaderPairs json{{"Content-Type", "application/json"}};

  void SetUp() override {
    std::ofstream(dir.path() / "ports.json") << R"({"allocations":[{"name":"w","port":8080}]})";
    env.set("HARBORD_REGISTRY", (dir.path() / "ports.json").string());
    build({});
  }
  // Replaces state and server but keeps the directory and the store. What a new state still knows
  // after a second call must therefore have come from disk or from the store; the peer table has
  // to be discovered again.
  void build(mesh::MeshConfig c) {
    // Stops the old server before its state is replaced, so no request is still running during the
    // swap.
    server.reset();
    c.peer_relays = {relay.base_url()};
    auto storage = std::make_shared<storage::Storage>(storage::Storage::create(dir.path() / "mesh"));
    state = std::make_shared<mesh::MeshState>(c, storage, mesh::MeshOptions{.request_timeout = 400ms,
                                                                                 .assignments = &store});
    core::RouteSink sink(std::make_shared<core::State>());
    mesh::register_mesh_routes(sink, state);
    qy::http::Router router;
    // A fatal assertion needs a function returning void, so build() hands its results over through
    // the members.
    ASSERT_TRUE(sink.mount(router));
    server = std::make_unique<qy::testing::LoopbackServer>(qy::http::App(std::move(router)));
  }
  void know(const std::string& id) {
    relay.set_peers("[" + qy::testing::peer_record(id, "http://127.0.0.1:1", "Online", "<&") + "]");
    state->discover_peers();
  }
  // Requests come through 127.0.0.1, a listed proxy, for the address given.
  qy::http::ClientResponse post(const std::string& path, const std::string& body, const std::string& from_address) {
    return server->send("POST", path, body, {{"Content-Type", "application/json"}, {"X-Forwarded-For", from_address}});
  }
  fs::path file(const std::string& folder, const std::string& id) const { return dir.path() / "mesh" / folder / (id + ".json"); }
  // A missing file reads as an empty string, so a later search for a name in it fails the test
  // instead of throwing.
  std::string read(const fs::path& p) const {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  std::size_t records(const std::string& folder) const {
    std::size_t n = 0;
    std::error_code ec;
    // With the error code given, a folder that does not exist yields an empty range, so the count
    // is 0. Only .json files count, because the note of who sent a record lies beside it with a
    // ".from" name.
    for (const auto& e : fs::directory_iterator(dir.path() / "mesh" / folder, ec))
      if (e.path().extension() == ".json") ++n;
    return n;
  }
};

TEST_F(MeshRoutes, PeerListIsCompact) {
  EXPECT_EQ(server->get("/api/mesh/peers").body, "[]");
  know("p1");
  auto r = server->get("/api/mesh/peers");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(qy::testing::header_of(r, "content-type"), "application/json");
  // The answer must equal the relay's record byte for byte: no indentation, and "<&" left as it
  // is, unlike on an HTML page.
  EXPECT_EQ(r.body, "[" + qy::testing::peer_record("p1", "http://127.0.0.1:1", "Online", "<&") + "]");
}

// Sends each row to both the message and the ping route, which must answer alike. Pings, room
// syncs and paste syncs are answered for an unlisted sender; identities, avatars and port routes
// need a listed one.
TEST_F(MeshRoutes, MessagesByKindAndSender) {
  struct Case {
    bool known;
    std::string kind, payload;
    int status;
    std::string body_part;  // a piece of the answer
    std::string log;        // a log line that must appear ("" for none)
  };
  // The order of rows counts. `known` only ever adds p1, so the rows that expect 403 must precede
  // the first known one, and the avatar must follow the identity i1 that owns it. The last row
  // fails while the message is parsed, before it matters that p1 is listed by then.
  const std::vector<Case> cases = {
      {false, "RelayPing", "\"x\"", 200, R"({"ok":true})", "Ping from p1"},
      {false, "RoomSync", "anything", 200, R"({"ok":true})", "Room sync message from p1"},
      {false, "PasteSync", "", 200, R"({"ok":true})", "Paste sync message from p1"},
      {false, "IdentityAnnounce", kIdentity, 403, "sender is not a known peer", ""},
      {false, "AvatarSync", kAvatar, 403, "sender is not a known peer", ""},
      {false, "PortRoute", "{}", 403, "sender is not a known peer", ""},
      {true, "IdentityAnnounce", kIdentity, 200, R"({"ok":true})", "Received identity announcement: i1"},
      {true, "AvatarSync", kAvatar, 200, R"({"ok":true})", "Received avatar sync: a1"},
      {true, "IdentityAnnounce", R"({"id":"i2","name":"n","created":1,"updated":2})", 400, "missing field `relays`", ""},
      {true, "IdentityAnnounce", R"({"id":"../x","name":"n","relays":[],"created":1,"updated":2})", 400,
       "record id cannot be a file name", ""},
      {true, "IdentityAnnounce", identity("\u202Egpj.exe", 2), 400, "record id cannot be a file name", ""},
      {true, "IdentityAnnounce", std::string(70000, ' '), 413, "identity record larger than 65536 bytes", ""},
      {true, "AvatarSync", "{}", 400, "missing field `id`", ""},
      {true, "PortRoute", "not json", 400, "payload: ", "Port route from p1 rejected: payload: "},
      {true, "PortRoute", route("t"), 200, R"({"ok":true})", "new assignment(s)"},
      {false, "relayping", "", 400, "Json deserialize error: unknown variant `relayping`", ""},
  };
  for (const std::string path : {"/api/mesh/message", "/api/mesh/ping"}) {
    int n = 0;
    for (const auto& c : cases) {
      if (c.known) know("p1");
      // Starts after know(), so lines logged by discovery stay out. The 403 rows depend on that,
      // as they expect no line at all, even at debug level.
      qy::log::Capture logs("debug");
      auto r = server->send("POST", path, message("p1", c.kind, c.payload, "m" + std::to_string(n++)), json);
      EXPECT_EQ(r.status, c.status) << path << " " << c.kind << " " << r.body;
      EXPECT_NE(r.body.find(c.body_part), std::string::npos) << c.kind << " " << r.body;
      if (!c.log.empty()) EXPECT_TRUE(logs.contains(c.log)) << c.kind << " " << c.log;
      if (c.status == 403) EXPECT_TRUE(logs.lines().empty()) << c.kind;
    }
    // Fresh table for the next path.
    SetUp();
  }
  // The same assignment arrived once per path, and the second delivery added nothing. That is why
  // its log text is matched without the number, which differs between the two passes.
  EXPECT_EQ(store.all().size(), 1u);
  EXPECT_EQ(store.all()[0].source, "remote:p1");
  EXPECT_TRUE(fs::exists(dir.path() / "mesh" / "identities" / "i1.json"));
  EXPECT_TRUE(fs::exists(dir.path() / "mesh" / "avatars" / "a1.json"));
  EXPECT_FALSE(fs::exists(dir.path() / "mesh" / "identities" / "i2.json"));
}

// Expects exactly two lines in this order, so receipt is reported only after the record was saved.
// The peer is made known before the capture starts, to keep discovery out of the count.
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
  // An announce is a bare identity with no `from`, so the sender is told by the identity's id. The
  // listed peer therefore has to be i1 and not p1.
  know("i1");
  r = server->send("POST", "/api/mesh/announce", kIdentity, json);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"ok":true})");
  EXPECT_TRUE(fs::exists(dir.path() / "mesh" / "identities" / "i1.json"));
  r = server->send("POST", "/api/mesh/announce", kIdentity, {{"Content-Type", "text/plain"}});
  EXPECT_EQ(r.status, 415);
  // Blanks are not valid JSON either, so 413 instead of 400 shows that the size is judged before
  // the body is parsed.
  r = server->send("POST", "/api/mesh/announce", std::string(70000, ' '), json);
  EXPECT_EQ(r.status, 413);
}

// The same body is sent twice and only the header differs, so the secret alone turns 403 into 200.
// No peer is listed: a ping with the secret needs no known sender.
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

// Gives b and evil one address each, so a claimed sender can be set against the place a message
// came from. SetUp builds twice: the base class makes a server without a proxy, then configure()
// replaces it.
struct MeshPeers : MeshRoutes {
  static constexpr const char* kB = "10.0.0.2";
  static constexpr const char* kEvil = "10.0.0.9";
  void SetUp() override {
    MeshRoutes::SetUp();
    configure({});
  }
  // Builds a new state with these bounds on the existing files, then discovers both peers again.
  // Tests call it a second time to act out a restart.
  void configure(mesh::RemoteBounds bounds) {
    mesh::MeshConfig c;
    c.bounds = bounds;
    c.proxies = qy::http::TrustedProxies::from_setting("127.0.0.1");
    build(c);
    // Peer ids and identity ids differ here ("b" and "ident-b"), so a check that mixes up the two
    // would show.
    relay.set_peers("[" + peer("b", "ident-b", "http://" + std::string(kB) + ":1") + "," +
                    peer("evil", "ident-evil", "http://" + std::string(kEvil) + ":1") + "]");
    state->discover_peers();
  }
};

// Works in three steps: b stores its records, a table of refused requests must leave them
// untouched, and then the rightful writes go through. Ownership comes either from the peer list
// (ident-b) or from having stored a record first (shared).
TEST_F(MeshPeers, APeerWritesOnlyWhatIsItsOwn) {
  const std::string path = "/api/mesh/message";
  // What b stored first.
  const std::string seed = message("b", "IdentityAnnounce", identity("ident-b", 200, "B"), "seed");
  ASSERT_EQ(post(path, seed, kB).status, 200);
  // No listed peer has "shared" as its identity. It becomes b's only because b stored it first.
  ASSERT_EQ(post(path, message("b", "IdentityAnnounce", identity("shared", 5, "B"), "s2"), kB).status, 200);
  ASSERT_EQ(post(path, message("b", "AvatarSync", avatar("av-b", "ident-b"), "s3"), kB).status, 200);
  ASSERT_EQ(post(path, message("b", "AvatarSync", avatar("av-s", "shared"), "s4"), kB).status, 200);
  // Snapshots of the file contents, compared after the refusals to show that not a byte has
  // changed.
  const std::string held_b = read(file("identities", "ident-b")), held_shared = read(file("identities", "shared"));
  ASSERT_NE(held_b.find("\"name\": \"B\""), std::string::npos) << held_b;

  struct Case {
    std::string what, route, body, address;
    int status;
    std::string reason;  // a piece of the answer
  };
  // The forged records carry `updated` 300, above the stored 200 and 5, so they are not refused
  // for being old and the 403 must come from the ownership or address check. The replayed message
  // works the same way: its record is newer at 400, so only the reused id "seed" can cause the
  // 409.
  const std::vector<Case> cases = {
      {"a listed peer announcing another peer's identity", path,
       message("evil", "IdentityAnnounce", identity("ident-b", 300, "FORGED"), "e1"), kEvil, 403,
       "identity \"ident-b\" is peer \"b\"'s"},
      {"a listed peer replacing what another stored first", path,
       message("evil", "IdentityAnnounce", identity("shared", 300, "FORGED"), "e2"), kEvil, 403,
       "identity \"shared\" was first stored from \"b\""},
      {"an avatar of another peer's identity", path, message("evil", "AvatarSync", avatar("av-x", "ident-b"), "e3"),
       kEvil, 403, "avatar owner \"ident-b\" is not an identity of \"evil\""},
      {"an avatar of an identity another stored", path,
       message("evil", "AvatarSync", avatar("av-y", "shared"), "e4"), kEvil, 403,
       "avatar owner \"shared\" is not an identity of \"evil\""},
      {"an avatar of no known identity", path, message("evil", "AvatarSync", avatar("av-z", "nobody"), "e5"), kEvil,
       403, "avatar owner \"nobody\" is not an identity of \"evil\""},
      {"a spoofed from", path, message("b", "IdentityAnnounce", identity("ident-b", 300, "FORGED"), "e6"), kEvil, 403,
       "sender \"b\" is not at an address the peer list gives: \"10.0.0.9\""},
      {"a spoofed from of a port route", path, message("b", "PortRoute", route("t1"), "e7"), kEvil, 403,
       "sender \"b\" is not at an address"},
      {"an unknown sender", path, message("server-z", "PortRoute", route("t1"), "e8"), kB, 403,
       "sender is not a known peer"},
      {"an announce without a provable sender", "/api/mesh/announce", identity("shared", 300, "FORGED"), kB, 403,
       "identity \"shared\" is no listed peer's, so its sender cannot be told"},
      {"an announce from another address than the peer's", "/api/mesh/announce",
       identity("ident-b", 300, "FORGED-via-announce"), kEvil, 403,
       "identity \"ident-b\" is peer \"b\"'s and did not come from its address"},
      {"an older updated", path, message("b", "IdentityAnnounce", identity("ident-b", 100, "OLD"), "o1"), kB, 409,
       "a newer identity \"ident-b\" is stored (200, not 100)"},
      {"an older updated by announce", "/api/mesh/announce", identity("ident-b", 199, "OLD"), kB, 409,
       "a newer identity"},
      {"a replayed message id", path, message("b", "IdentityAnnounce", identity("ident-b", 400, "AGAIN"), "seed"), kB,
       409, "message \"seed\" from \"b\" was handled already"},
      {"a time stamp of 0", path, message("b", "IdentityAnnounce", identity("ident-b", 400, "T"), "t0", 0), kB, 400,
       "timestamp 0 is not within the last hour"},
      {"a time stamp far ahead", path,
       message("b", "IdentityAnnounce", identity("ident-b", 400, "T"), "t1", UINT64_MAX), kB, 400,
       "timestamp 18446744073709551615 is not within the last hour"},
      {"a message addressed to another server", path,
       message("b", "IdentityAnnounce", identity("ident-b", 400, "T"), "t2", std::nullopt, "server-z"), kB, 400,
       "message is addressed to \"server-z\", not to this server"},
      {"an overlong message id", path,
       message("b", "IdentityAnnounce", identity("ident-b", 400, "T"), std::string(129, 'i')), kB, 400,
       "message id must be 1 to 128 bytes"},
  };
  for (const auto& c : cases) {
    qy::log::Capture logs;
    auto r = post(c.route, c.body, c.address);
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
    EXPECT_NE(r.body.find(c.reason), std::string::npos) << c.what << ": " << r.body;
    // Catches a write that the file comparison would miss, such as one that stores the same
    // content again.
    EXPECT_FALSE(logs.contains("Saved ")) << c.what;
  }
  EXPECT_EQ(read(file("identities", "ident-b")), held_b);
  EXPECT_EQ(read(file("identities", "shared")), held_shared);
  // Just the seeded records: ident-b and shared, av-b and av-s.
  EXPECT_EQ(records("identities"), 2u);
  EXPECT_EQ(records("avatars"), 2u);
  EXPECT_TRUE(store.all().empty());

  // Its own sender may: a newer record by message and by announce, from
  // its address; so may a listed relay, which passes messages on.
  EXPECT_EQ(post(path, message("b", "IdentityAnnounce", identity("ident-b", 300, "B3"), "n1"), kB).status, 200);
  // 301 follows the 300 stored by the message above. Both routes compare with the same stored
  // record, so a number below 300 would be refused here.
  EXPECT_EQ(post("/api/mesh/announce", identity("ident-b", 301, "B4"), kB).status, 200);
  EXPECT_NE(read(file("identities", "ident-b")).find("\"name\": \"B4\""), std::string::npos);
  // Sent without a forwarded address, so it comes from the relay's own host and not from b's. It
  // is still accepted as b's message.
  EXPECT_EQ(server->send("POST", path, message("b", "IdentityAnnounce", identity("shared", 6, "B5"), "n2"), json).status,
            200);
  EXPECT_EQ(post(path, message("evil", "IdentityAnnounce", identity("ident-evil", 9, "E"), "n3"), kEvil).status, 200);
  // Who stored what first is kept across a restart.
  configure({});
  // After the rebuild the record's `updated` is 6, so evil's 300 would win on age. Only an owner
  // read back from disk can refuse it.
  auto r = post(path, message("evil", "IdentityAnnounce", identity("shared", 300, "FORGED"), "e9"), kEvil);
  EXPECT_EQ(r.status, 403) << r.body;
  EXPECT_NE(read(file("identities", "shared")).find("\"name\": \"B5\""), std::string::npos);
}

// Ranks the claims to an identity: the peer that lists it as its own comes before whoever stored
// it first, and a record with no noted sender that no peer lists is open to no one.
TEST_F(MeshPeers, APeersOwnIdentityIsItsWhoeverCameFirst) {
  const std::string path = "/api/mesh/message";
  // Kept from before senders were recorded: no ".from" beside them.
  fs::create_directories(dir.path() / "mesh" / "identities");
  fs::create_directories(dir.path() / "mesh" / "avatars");
  // Written directly, past the storage, in compact JSON. The storage writes indented JSON, which
  // later tells a replaced file from an untouched one.
  std::ofstream(file("identities", "ident-b")) << identity("ident-b", 1, "OLD");
  std::ofstream(file("identities", "old")) << identity("old", 1, "OLD");
  std::ofstream(file("avatars", "av-old")) << avatar("av-old", "ident-b");
  configure({});
  // At this point no peer lists "newcomer", so evil may store it and counts as its first sender
  // until c appears in the list below.
  EXPECT_EQ(post(path, message("evil", "IdentityAnnounce", identity("newcomer", 1, "E"), "c1"), kEvil).status, 200);
  relay.set_peers("[" + peer("b", "ident-b", "http://" + std::string(kB) + ":1") + "," +
                  peer("evil", "ident-evil", "http://" + std::string(kEvil) + ":1") + "," +
                  peer("c", "newcomer", "http://10.0.0.3:1") + "," +
                  peer("relay-local", "ident-a", "http://10.0.0.4:1") + "]");
  state->discover_peers();
  struct Case {
    std::string from, address, kind, payload;
    int status;
  };
  // In turn: b takes over its own identity although no sender was noted; "old" and av-old stay
  // closed to b, the avatar even though its owner is b's identity; c takes "newcomer" from evil,
  // and evil then cannot take it back with a newer record.
  const std::vector<Case> cases = {
      {"b", kB, "IdentityAnnounce", identity("ident-b", 2, "B"), 200},
      {"b", kB, "IdentityAnnounce", identity("old", 2, "B"), 403},
      {"b", kB, "AvatarSync", avatar("av-old", "ident-b"), 403},
      {"c", "10.0.0.3", "IdentityAnnounce", identity("newcomer", 2, "C"), 200},
      {"evil", kEvil, "IdentityAnnounce", identity("newcomer", 3, "E"), 403},
      // This server's own id, listed by the relay, sends no records.
      {"relay-local", "10.0.0.4", "IdentityAnnounce", identity("ident-a", 3, "A"), 403},
      {"relay-local", "10.0.0.4", "AvatarSync", avatar("av-a", "ident-a"), 403},
  };
  int n = 0;
  for (const auto& c : cases) {
    auto r = post(path, message(c.from, c.kind, c.payload, "k" + std::to_string(n++)), c.address);
    EXPECT_EQ(r.status, c.status) << c.from << " " << c.payload << ": " << r.body;
  }
  EXPECT_NE(read(file("identities", "ident-b")).find("\"name\": \"B\""), std::string::npos);
  // No space after the colon means the file still has the text written at the start. The other two
  // show the space that the storage's indented output puts there.
  EXPECT_NE(read(file("identities", "old")).find("\"name\":\"OLD\""), std::string::npos);
  EXPECT_NE(read(file("identities", "newcomer")).find("\"name\": \"C\""), std::string::npos);
}

// Fills b's allowance, then the common one, and checks that each further new record is refused
// while replacements and local assignments keep working.
TEST_F(MeshPeers, RemoteRecordsPastTheBoundsAreRefusedAndLocalOnesStay) {
  mesh::RemoteBounds bounds;
  // Three records per peer and five in total: b uses three and evil two, so evil meets the total
  // while one of its own three is still free. The total byte limit of 1 MiB is never reached, so
  // byte refusals come from the 4000 per peer.
  bounds.peer_records = 3;
  bounds.total_records = 5;
  bounds.peer_bytes = 4000;
  bounds.total_bytes = 1u << 20;
  configure(bounds);
  const ports::Registry reg{{ports::Allocation{"w", 8080}}, {}};
  // A local assignment must not use up remote room. If it counted, evil's second record would be
  // the sixth and be refused.
  ASSERT_TRUE(store.add(reg, "w", "task", "local-task-1", std::nullopt, std::string("local")));
  const std::string path = "/api/mesh/message";
  int n = 0;
  // Picks the address that belongs to the sender and a new message id per call, so neither the
  // address check nor the replay check can cause a refusal here.
  auto send = [&](const std::string& from, const std::string& kind, const std::string& payload) {
    const char* at = from == "b" ? kB : kEvil;
    return post(path, message(from, kind, payload, "f" + std::to_string(n++)), at).status;
  };
  // b: two identities and one assignment fill its three records.
  EXPECT_EQ(send("b", "IdentityAnnounce", identity("b0", 1)), 200);
  EXPECT_EQ(send("b", "IdentityAnnounce", identity("b1", 1)), 200);
  EXPECT_EQ(send("b", "PortRoute", route("rb0")), 200);
  // Identities, avatars and assignments share one count: with b0, b1 and rb0 held, a fourth record
  // of whichever kind is refused.
  EXPECT_EQ(send("b", "IdentityAnnounce", identity("b2", 1)), 429);
  EXPECT_EQ(send("b", "AvatarSync", avatar("ab", "ident-b")), 429);
  EXPECT_EQ(send("b", "PortRoute", route("rb1")), 429);
  // Replacing a record takes no new one, only the bytes it grows by.
  EXPECT_EQ(send("b", "IdentityAnnounce", identity("b0", 2)), 200);
  // Takes no new record, but the name alone uses up the 4000 bytes a peer may hold. It is still
  // well under 64 KiB, so the answer is 429 and not 413.
  EXPECT_EQ(send("b", "IdentityAnnounce", identity("b0", 3, std::string(4000, 'x'))), 429);
  // evil: its own room, then the room of all is used up.
  EXPECT_EQ(send("evil", "IdentityAnnounce", identity("e0", 1)), 200);
  EXPECT_EQ(send("evil", "PortRoute", route("re0")), 200);
  // evil holds only two records here, so this refusal comes from the total: 3 + 2 = 5.
  EXPECT_EQ(send("evil", "IdentityAnnounce", identity("e1", 1)), 429);
  EXPECT_EQ(send("evil", "PortRoute", route("re1")), 429);
  // A record over 64 KiB is too large whatever the room.
  EXPECT_EQ(send("evil", "IdentityAnnounce", identity("e2", 1, std::string(70000, 'x'))), 413);

  // b0, b1 and e0.
  EXPECT_EQ(records("identities"), 3u);
  EXPECT_EQ(records("avatars"), 0u);
  auto all = store.all();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].id, "local-task-1");
  EXPECT_EQ(all[1].source, "remote:b");
  EXPECT_EQ(all[2].source, "remote:evil");
  std::uintmax_t bytes = 0;
  for (const auto& e : fs::directory_iterator(dir.path() / "mesh" / "identities"))
    if (e.path().extension() == ".json") bytes += e.file_size();
  // The sum covers both peers' identities, so it also shows that the 4000-byte name was never
  // written.
  EXPECT_LT(bytes, 4000u);
  // The files count after a restart too.
  configure(bounds);
  // Only three identity files are on disk, which would leave room for a fourth. The refusal shows
  // that the two remote assignments in the store are counted again as well.
  EXPECT_EQ(send("evil", "IdentityAnnounce", identity("e3", 1)), 429);
}

// A message and an announce draw on the same hourly count, so b's third request is refused even
// though its record is newer than the stored one. evil has a count of its own and still gets
// through.
TEST_F(MeshPeers, APeersMessagesAreBoundedPerHour) {
  mesh::RemoteBounds bounds;
  bounds.peer_messages = 2;
  configure(bounds);
  const std::string path = "/api/mesh/message";
  EXPECT_EQ(post(path, message("b", "IdentityAnnounce", identity("ident-b", 1), "h1"), kB).status, 200);
  EXPECT_EQ(post("/api/mesh/announce", identity("ident-b", 2), kB).status, 200);
  auto r = post(path, message("b", "IdentityAnnounce", identity("ident-b", 3), "h3"), kB);
  EXPECT_EQ(r.status, 429);
  EXPECT_NE(r.body.find("peer \"b\" sent 2 messages in the last hour"), std::string::npos) << r.body;
  EXPECT_EQ(post(path, message("evil", "IdentityAnnounce", identity("ident-evil", 1), "h4"), kEvil).status, 200);
}

// These kinds are accepted from unlisted senders and logged, so the length of a line and the
// number of lines per sender are both limited. The three kinds share one allowance: one of each
// uses up the 3, and the next ping gets 429.
TEST_F(MeshPeers, LoggedKindsAreCutAndLimitedPerSender) {
  mesh::RemoteBounds bounds;
  bounds.log_per_minute = 3;
  configure(bounds);
  const std::string loud(2000, 'x');
  qy::log::Capture logs("debug");
  for (const std::string kind : {"RelayPing", "RoomSync", "PasteSync"})
    EXPECT_EQ(post("/api/mesh/ping", message(loud, kind, ""), kEvil).status, 200) << kind;
  auto r = post("/api/mesh/ping", message(loud, "RelayPing", ""), kEvil);
  EXPECT_EQ(r.status, 429);
  // The 2000-character sender is cut to 128 characters and an ellipsis in the answer, as it is in
  // the log.
  EXPECT_NE(r.body.find("too many messages from \"" + std::string(128, 'x') + "…\" in the last minute"),
            std::string::npos)
      << r.body;
  // Comes from the same address as the refused message, so the limit goes by the name in `from`,
  // not by address.
  EXPECT_EQ(post("/api/mesh/ping", message("quiet", "RelayPing", ""), kEvil).status, 200);
  std::size_t longest = 0;
  for (const auto& l : logs.lines()) longest = std::max(longest, l.size());
  // An uncut sender would make a line of over 2000 characters.
  EXPECT_LT(longest, 400u);
  EXPECT_TRUE(logs.contains("Ping from " + std::string(128, 'x') + "…"));
  EXPECT_TRUE(logs.contains("Ping from quiet"));
  // Three lines from the loud sender and one from "quiet"; the refused message left none.
  EXPECT_EQ(logs.lines().size(), 4u);
}

}  // namespace
