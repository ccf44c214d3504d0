// The mesh's periodic passes against a scripted relay and recording peers on
// loopback, with short time-outs and periods.
#include <gtest/gtest.h>

#include <thread>

#include <nlohmann/json.hpp>

#include "lib/log/log.hpp"
#include "server/mesh/mesh_state.hpp"
#include "server/mesh/remote_rules.hpp"
#include "tests/support/mesh_standin.hpp"
#include "tests/support/support.hpp"

namespace {

using namespace std::chrono_literals;
using namespace quillory;
using mesh::MeshConfig;
using mesh::MeshOptions;
using mesh::MeshState;
using model::MeshPeerStatus;
using qy::testing::MeshStandIn;
using qy::testing::peer_record;

struct Mesh : ::testing::Test {
  qy::testing::TempDir dir;
  std::shared_ptr<storage::Storage> storage =
      std::make_shared<storage::Storage>(storage::Storage::create(dir.path() / "mesh"));

  std::unique_ptr<MeshState> make(std::vector<std::string> relays, MeshOptions opts = {}) {
    MeshConfig c;
    c.peer_relays = std::move(relays);
    if (opts.request_timeout == 10000ms) opts.request_timeout = 400ms;
    return std::make_unique<MeshState>(c, storage, opts);
  }
  static std::map<std::string, model::MeshPeer> table(const MeshState& m) {
    std::map<std::string, model::MeshPeer> out;
    for (auto& p : m.get_peers()) out[p.id] = p;
    return out;
  }
};

TEST_F(Mesh, DiscoveryMergesWhatRelaysAnswer) {
  MeshStandIn a, b, bad, slow, empty;
  a.set_peers("[" + peer_record("p1", "http://x1", "Online") + "," + peer_record("p2", "http://x2", "Offline") + "]",
              404);
  b.set_peers("[" + peer_record("p2", "http://b2", "Unknown") + "," + peer_record("p3", "http://old") + "," +
              peer_record("p3", "http://new") + "]");
  bad.set_peers(R"([{"id":"p9","identity":{"id":"p9","name":"n","relays":[],"created":1,"updated":2},"relay":"r","last_seen":1}])");
  slow.set_peers("[" + peer_record("p8", "http://slow") + "]", 200, 3000ms);
  empty.set_peers("[]");
  qy::log::Capture logs("debug");
  auto m = make({a.base_url() + "//", slow.base_url(), bad.base_url(), b.base_url() + "/", empty.base_url()});
  const auto t0 = std::chrono::steady_clock::now();
  m->discover_peers();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2500ms);
  auto t = table(*m);
  ASSERT_EQ(t.size(), 3u);
  EXPECT_EQ(t["p1"].status, MeshPeerStatus::Online);
  EXPECT_EQ(t["p2"].relay, "http://b2");  // the later relay wins
  EXPECT_EQ(t["p2"].status, MeshPeerStatus::Unknown);
  EXPECT_EQ(t["p3"].relay, "http://new");  // the later record wins
  EXPECT_EQ(slow.peer_list_requests(), 1);
  EXPECT_TRUE(logs.contains("Discovery from " + bad.base_url() + " failed: missing field `status`"));
  EXPECT_TRUE(logs.contains("Discovery from " + slow.base_url() + " failed: "));
  slow.release();
}

TEST_F(Mesh, DiscoveryLimitsAnswerSizeAndTableSize) {
  MeshStandIn big, many;
  big.set_peers("[" + std::string(mesh::kMaxDiscoveryBytes, ' ') + "]");
  std::string list = "[";
  for (int i = 0; i < 1030; ++i) list += (i ? "," : "") + peer_record("p" + std::to_string(i), "http://h");
  many.set_peers(list + "]");
  qy::log::Capture logs("debug");
  auto m = make({big.base_url(), many.base_url()});
  m->discover_peers();
  EXPECT_TRUE(logs.contains("Discovery from " + big.base_url() + " failed: discovery answer larger than 16777216 bytes"));
  EXPECT_EQ(m->get_peers().size(), mesh::kMaxPeers);
  EXPECT_TRUE(logs.contains("peer table full; "));
}

TEST_F(Mesh, PingMarksFailedPeersOffline) {
  MeshStandIn relay, good, failing;
  failing.set_post_answer(500);
  relay.set_peers("[" + peer_record("good", good.base_url() + "/") + "," + peer_record("bad", failing.base_url()) +
                  "," + peer_record("odd", "ftp://h/") + "," + peer_record("creds", "http://u:p@127.0.0.1:1") + "]");
  auto m = make({relay.base_url()});
  qy::log::Capture logs;
  m->discover_peers();
  m->ping_peers();
  auto t = table(*m);
  EXPECT_EQ(t["good"].status, MeshPeerStatus::Online);
  EXPECT_EQ(t["bad"].status, MeshPeerStatus::Offline);
  // URLs no request may go to never enter the table.
  EXPECT_EQ(t.count("odd") + t.count("creds"), 0u);
  EXPECT_TRUE(logs.contains("Ping to bad failed: answered 500 Internal Server Error"));
  EXPECT_TRUE(logs.contains("Peer odd refused: relay URL refused: not an http or https URL"));
  EXPECT_TRUE(logs.contains("Peer creds refused: relay URL refused: user information"));

  auto got = good.received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].path, "/api/mesh/ping");
  EXPECT_EQ(got[0].content_type, "application/json");
  auto msg = nlohmann::json::parse(got[0].body);
  EXPECT_EQ(msg["from"], "relay-local");
  EXPECT_EQ(msg["to"], "good");
  EXPECT_EQ(msg["kind"], "RelayPing");
  EXPECT_EQ(msg["payload"], "\"relay-local\"");
  EXPECT_EQ(msg["payload"].get<std::string>().size(), 13u);
  const std::string id = msg["id"];
  ASSERT_EQ(id.size(), 36u);
  EXPECT_EQ(id[14], '4');
  EXPECT_GT(msg["timestamp"].get<std::uint64_t>(), 1700000000u);
  EXPECT_EQ(got[0].body.substr(0, 7), R"({"id":")");

  // A later success leaves it Offline; the next discovery brings its status.
  failing.set_post_answer(200);
  m->ping_peers();
  EXPECT_EQ(table(*m)["bad"].status, MeshPeerStatus::Offline);
  m->discover_peers();
  EXPECT_EQ(table(*m)["bad"].status, MeshPeerStatus::Online);
}

TEST_F(Mesh, TasksRunAtOnceThenOnTheirPeriodsAndStop) {
  MeshStandIn relay, peer;
  relay.set_peers("[" + peer_record("on", peer.base_url(), "Online") + "," +
                  peer_record("off", peer.base_url(), "Offline") + "]");
  MeshOptions opts;
  opts.discovery_period = 40ms;
  opts.ping_period = 40ms;
  qy::log::Capture logs("debug");
  auto m = make({relay.base_url()}, opts);
  const auto started = std::chrono::steady_clock::now();
  m->start();
  std::this_thread::sleep_for(300ms);
  const auto t0 = std::chrono::steady_clock::now();
  m->stop();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1000ms);
  const int lists = relay.peer_list_requests();
  // Passes due until the stop, counted from the time really slept (a loaded
  // machine oversleeps), with one for a pass begun as the stop came.
  const auto due = static_cast<int>((t0 - started) / 40ms) + 2;
  EXPECT_GE(lists, 4);
  EXPECT_LE(lists, due);
  EXPECT_GE(peer.received().size(), 4u);
  EXPECT_TRUE(logs.contains("Syncing with peer: on"));
  EXPECT_FALSE(logs.contains("Syncing with peer: off"));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(relay.peer_list_requests(), lists);
}

TEST_F(Mesh, OverrunPassesAreMadeUpBackToBack) {
  MeshStandIn relay;
  // The first pass waits 250 ms: about five 50 ms periods are then overdue.
  relay.set_peers("[]", 200, 250ms);
  MeshOptions opts;
  opts.discovery_period = 50ms;
  opts.ping_period = 1000ms;
  auto m = make({relay.base_url()}, opts);
  const auto t0 = std::chrono::steady_clock::now();
  m->start();
  while (relay.peer_list_requests() == 0) std::this_thread::sleep_for(1ms);
  relay.set_peers("[]");
  std::this_thread::sleep_until(t0 + 400ms);
  m->stop();
  // The pass at 0 ms ends near 250 ms; those due at 50..250 ms then run
  // without waiting, and 300, 350 and 400 ms on time: about 9. Without the
  // catch-up there would be about 4.
  EXPECT_GE(relay.peer_list_requests(), 7);
}

TEST_F(Mesh, PublishGoesOnceToEachTargetInParallel) {
  MeshStandIn relay, online, offline, failing, hanging;
  failing.set_post_answer(500);
  hanging.set_post_answer(200, 5000ms);
  relay.set_peers("[" + peer_record("a", online.base_url(), "Online") + "," +
                  peer_record("a2", online.base_url(), "Online") + "," +
                  peer_record("b", offline.base_url(), "Offline") + "," +
                  peer_record("c", failing.base_url(), "Online") + "," +
                  peer_record("d", hanging.base_url(), "Online") + "," + peer_record("e", "file:///etc", "Online") +
                  "]");
  qy::log::Capture logs;
  auto m = make({relay.base_url(), relay.base_url() + "/", "", online.base_url()});
  m->discover_peers();
  const auto t0 = std::chrono::steady_clock::now();
  auto out = m->publish_port_route("relay-local", R"({"assignments":[]})");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2000ms);
  std::vector<std::string> targets;
  for (auto& [t, d] : out) targets.push_back(t);
  // Peer "e" was never taken into the table.
  std::vector<std::string> want = {"",
                                   relay.base_url(),
                                   relay.base_url() + "/",
                                   online.base_url(),
                                   failing.base_url(),
                                   hanging.base_url()};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(targets, want);
  for (auto& [t, d] : out) {
    const bool should = t == relay.base_url() || t == relay.base_url() + "/" || t == online.base_url();
    EXPECT_EQ(d, should) << t;
  }
  EXPECT_TRUE(logs.contains("Port route to  failed: "));
  EXPECT_TRUE(logs.contains("Port route to " + hanging.base_url() + " failed: "));
  EXPECT_FALSE(logs.contains("Port route to file:///etc"));
  EXPECT_FALSE(logs.contains("Port route to " + failing.base_url()));
  EXPECT_TRUE(offline.received().empty());
  auto at_relay = relay.received();
  ASSERT_EQ(at_relay.size(), 2u);
  auto m1 = nlohmann::json::parse(at_relay[0].body), m2 = nlohmann::json::parse(at_relay[1].body);
  EXPECT_EQ(at_relay[0].path, "/api/mesh/message");
  EXPECT_NE(m1["id"], m2["id"]);
  EXPECT_TRUE(m1["to"].is_null());
  EXPECT_EQ(m1["kind"], "PortRoute");
  EXPECT_EQ(m1["payload"], R"({"assignments":[]})");
  EXPECT_EQ(online.received().size(), 1u);
  hanging.release();

  EXPECT_TRUE(make({})->publish_port_route("r", "{}").empty());
}

TEST_F(Mesh, SecretGoesOutAndIsChecked) {
  MeshStandIn relay;
  relay.set_peers("[" + peer_record("a", relay.base_url(), "Online") + "]");
  MeshConfig c;
  c.peer_relays = {relay.base_url()};
  c.shared_secret = "s3cret";
  MeshState m(c, storage, MeshOptions{.request_timeout = 400ms});
  m.discover_peers();
  m.ping_peers();
  m.publish_port_route("r", "{}");
  auto got = relay.received();
  ASSERT_EQ(got.size(), 2u);
  for (auto& g : got) EXPECT_EQ(g.secret, "s3cret");
  EXPECT_TRUE(m.secret_accepted("s3cret"));
  EXPECT_FALSE(m.secret_accepted("s3cre"));
  EXPECT_FALSE(m.secret_accepted(std::nullopt));
  EXPECT_TRUE(make({})->secret_accepted(std::nullopt));
}

TEST_F(Mesh, PeerUrlsNameAServerAndPingsGoToTheMeshPathOnly) {
  MeshStandIn relay, peer;
  const std::string base = peer.base_url();
  struct Case {
    std::string id, url;
    bool taken;
  };
  const std::vector<Case> cases = {
      {"plain", base, true},
      {"slashes", base + "//", true},
      {"upper", "HTTP" + base.substr(4), true},
      {"path", base + "/internal/delete-everything?confirm=yes&x=", false},
      {"dir", base + "/x/", false},
      {"query", base + "?x=1", false},
      {"query-after-slash", base + "/?x=1", false},
      {"fragment", base + "#f", false},
      {"space", "http://127.0.0.1 :1", false},
  };
  std::string list = "[";
  for (const auto& c : cases) list += (list.size() > 1 ? "," : "") + peer_record(c.id, c.url);
  relay.set_peers(list + "]");
  qy::log::Capture logs;
  auto m = make({relay.base_url()});
  m->discover_peers();
  auto t = table(*m);
  for (const auto& c : cases) {
    EXPECT_EQ(t.count(c.id), c.taken ? 1u : 0u) << c.url;
    if (!c.taken) EXPECT_TRUE(logs.contains("Peer " + c.id + " refused: relay URL refused: ")) << c.url;
  }
  m->ping_peers();
  auto got = peer.received();
  ASSERT_EQ(got.size(), 3u);
  for (const auto& g : got) EXPECT_EQ(g.path, "/api/mesh/ping");
}

TEST(MeshUrls, RelayUrlRules) {
  EXPECT_EQ(mesh::relay_endpoint("http://a//", "/api/mesh/peers"), "http://a/api/mesh/peers");
  EXPECT_EQ(mesh::relay_endpoint("", "/x"), "/x");
  for (std::string ok : {"http://a", "HTTPS://a:1/p", "http://[::1]:8/"}) EXPECT_TRUE(mesh::usable_relay_url(ok)) << ok;
  for (std::string bad : {"", "ftp://a", "http://", "http://u@a", "https://u:p@a/x", "//a"})
    EXPECT_FALSE(mesh::usable_relay_url(bad)) << bad;
  const std::pair<std::string, std::string> origins[] = {
      {"http://a", "http://a"},         {"HTTPS://a:1//", "https://a:1"}, {"http://[::1]:8/", "http://[::1]:8"},
      {"https://a:1/p", ""},            {"http://a?q", ""},               {"http://a/#f", ""},
      {"http://a\\b", ""},             {"ftp://a", ""},
  };
  for (const auto& [url, want] : origins) {
    auto got = mesh::peer_origin(url);
    EXPECT_EQ(got.value_or(""), want) << url;
  }
}

TEST(MeshRules, BoundsIdsAndLogText) {
  std::map<std::string, std::string> vars = {{"MESH_PEER_RECORDS", " 7 "}, {"MESH_PEER_BYTES", "2K"},
                                             {"MESH_REMOTE_RECORDS", "0"},  {"MESH_REMOTE_BYTES", "lots"},
                                             {"MESH_PEER_MESSAGES", "-1"},  {"MESH_LOG_PER_MINUTE", "5"}};
  auto b = mesh::read_remote_bounds([&](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  });
  EXPECT_EQ(b.peer_records, 7u);
  EXPECT_EQ(b.peer_bytes, 2048u);
  EXPECT_EQ(b.total_records, 10000u);  // unreadable values keep their defaults
  EXPECT_EQ(b.total_bytes, 64u << 20);
  EXPECT_EQ(b.peer_messages, 1000u);
  EXPECT_EQ(b.log_per_minute, 5u);

  for (std::string plain : {"", "ident-b", "caf\u00e9", "a b", "\u05d0\u05d1"})
    EXPECT_FALSE(mesh::has_control_or_bidi(plain)) << plain;
  for (std::string bad : {std::string("a\0b", 3), std::string("\x7f"), std::string("\u0085"), std::string("\u202e"),
                          std::string("x\u2066y"), std::string("\u200f"), std::string("\u061c"), std::string("\t")})
    EXPECT_TRUE(mesh::has_control_or_bidi(bad)) << bad;

  EXPECT_EQ(mesh::log_cut(std::string(128, 'x')), std::string(128, 'x'));
  EXPECT_EQ(mesh::log_cut(std::string(129, 'x')), std::string(128, 'x') + "…");
  // A cut never splits a character.
  EXPECT_EQ(mesh::log_cut(std::string(127, 'x') + "\u00e9\u00e9"), std::string(127, 'x') + "…");
}

}  // namespace
