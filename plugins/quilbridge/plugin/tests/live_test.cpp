// libquilbridge.so against the built paste server on a free port: the
// documents it writes are the server's mounts, its status counts what the
// server answers, and a posted paste is composed by its id.
#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "lib/http/client.hpp"
#include "tests/support/dead_service.hpp"
#include "tests/support/plugin_lib.hpp"
#include "tests/support/scripted_peer.hpp"
#include "tests/support/support.hpp"

namespace {

using nlohmann::json;
using qy::testing::put;
using qy::testing::ScriptPeer;
namespace fs = std::filesystem;

// The built paste server on `port` with its tile mounts in `mounts` and
// the given further settings.
auto start_server(const qy::testing::TestHome& home, std::uint16_t port, const fs::path& mounts,
                  const std::vector<std::string>& extra = {}) {
  qy::testing::SpawnOptions opts;
  opts.env = home.env();
  for (std::string e : {"BIND_ADDR=127.0.0.1:" + std::to_string(port), "JOLV_TILE_MOUNTS=" + mounts.string(),
                        std::string("TILES_DIR="), "IPFS_NODE_API=" + qy::testing::dead_url(),
                        std::string("PASTE_BLOCK_POOL=off"), std::string("QUILLORY_LOG=warn")})
    opts.env.push_back(e);
  for (const auto& e : extra) opts.env.push_back(e);
  opts.output_file = home.root() / "server.log";
  opts.working_dir = home.root();
  return qy::testing::Child::start(QL_QUILLORY_BIN, {}, port, opts);
}

// A new account's agent token ("" when the server refused it).
std::string agent_token(qy::http::Client& client, const std::string& base, const std::string& name) {
  auto made = client.send(qy::http::ClientRequest{
      .method = "POST", .url = base + "/api/account", .headers = {{"Content-Type", "application/json"}},
      .body = json{{"name", name}, {"password", name + "-password"}}.dump()});
  EXPECT_TRUE(made && made->status == 200) << (made ? made->body : made.error().message);
  return made && made->status == 200 ? json::parse(made->body)["token"].get<std::string>() : std::string();
}

TEST(QuilbridgeLive, MountsStatusDriftAndCompositionAgainstTheServer) {
  qy::testing::TestHome home;
  const fs::path mounts = home.root() / "mounts";
  const fs::path plugins = home.root() / "yeb-server/plugins";
  fs::create_directories(plugins / "queravel");
  fs::create_directories(plugins / "bridge");
  // A registry in the register verb's format: the queue plug-in's entry
  // (type ffi, a block without "op") and one that asks for an operation.
  put(plugins / "queravel/manifest.json",
      R"({"binary":"libqueravel.so","integration":{"pastebin":{"mount":"queravel","protocol":"jolv-tile/1"}},"name":"queravel","type":"ffi","version":"0.1.0"})");
  put(plugins / "bridge/manifest.json", R"({"pastebin":{"tile":"bridge","op":"pastebin_status","title":"Bridge"}})");
  const json registry = json::array(
      {json{{"binary", QUILBRIDGE_SO}, {"description", "Queravel, org activity trace and large-file plan"},
            {"integration", {{"pastebin", {{"mount", "queravel"}, {"protocol", "jolv-tile/1"}}}}},
            {"manifest", (plugins / "queravel/manifest.json").string()}, {"name", "queravel"},
            {"path", (plugins / "queravel").string()}, {"type", "ffi"}, {"version", "0.1.0"}},
       json{{"binary", QUILBRIDGE_SO}, {"manifest", (plugins / "bridge/manifest.json").string()}, {"name", "bridge"}}});
  put(plugins / "yeb-plugin-registry.json", registry.dump(2));

  const auto port = qy::testing::free_port();
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  ScriptPeer tessoran(ScriptPeer::Script{{{qy::testing::http_answer(422, R"({"ok":false,"diagnostics":[]})")}}, false});
  const json config{{"base", base},
                    {"compiler", tessoran.base()},
                    {"registry", (plugins / "yeb-plugin-registry.json").string()},
                    {"mounts", mounts.string()},
                    {"source", std::string(QL_SOURCE_DIR) + "/server"}};
  qy::testing::YebPlugin lib(QUILBRIDGE_SO);
  ASSERT_TRUE(lib.loaded()) << lib.error();
  auto call = [&](const char* method, const std::string& args) {
    auto a = lib.call(method, args.c_str(), config.dump().c_str());
    EXPECT_TRUE(a);
    return json::parse(a ? *a : std::string("null"));
  };

  json written = call("pastebin_config", R"({"write": true})");
  ASSERT_EQ(written["ok"], true) << written.dump();
  EXPECT_EQ(written["write"]["written"], 2) << written.dump();

  auto server = start_server(home, port, mounts);
  ASSERT_TRUE(server) << server.error();
  qy::http::Client client;

  // The written documents are the server's mounts; the queue's entry has no
  // "op", so the server wants the tile ABI from a plug-in-ABI object.
  auto tiles = client.get(base + "/api/tiles");
  ASSERT_TRUE(tiles && tiles->status == 200);
  json t = json::parse(tiles->body);
  std::map<std::string, json> by_name;
  for (const auto& m : t["mounts"]) by_name[m["name"]] = m;
  ASSERT_EQ(by_name.size(), 2u) << t.dump(1);
  EXPECT_EQ(by_name["queravel"]["error"], "missing exports for the tile ABI: tile_ping, tile_render, tile_free_result");
  EXPECT_EQ(by_name["queravel"]["source"], "manifest:" + (plugins / "queravel/manifest.json").string());
  EXPECT_EQ(by_name["bridge"]["error"], nullptr);
  EXPECT_EQ(by_name["bridge"]["title"], "Bridge");

  auto live = client.get(base + "/plugins");
  ASSERT_TRUE(live && live->status == 200);
  const std::size_t live_count = json::parse(live->body)["plugins"].size();
  ASSERT_GT(live_count, 0u);

  json status = call("pastebin_status", "");
  ASSERT_EQ(status["ok"], true) << status.dump();
  EXPECT_EQ(status["counts"]["plugins"], live_count);
  EXPECT_EQ(status["counts"]["mounts"], 2);
  EXPECT_EQ(status["counts"]["mount_documents"], 2);
  EXPECT_EQ(status["from_manifest"], (json{"bridge", "queravel"}));
  EXPECT_EQ(status["mount_dirs"], json::array({mounts.string()}));
  EXPECT_EQ(status["errors"], json::array());
  EXPECT_TRUE(status["health"].is_object()) << status.dump();

  // The built-in table of this checkout is what answers /plugins: no drift.
  json inv = call("pastebin_plugins", "");
  ASSERT_EQ(inv["ok"], true) << inv.dump();
  EXPECT_EQ(inv["live_count"], live_count);
  EXPECT_EQ(inv["registered_count"], live_count);
  EXPECT_EQ(inv["drift"]["count"], 0) << inv["drift"].dump();

  // The mounted plug-in answers through the server's tile route.
  auto tile = client.get(base + "/tile/bridge");
  ASSERT_TRUE(tile) << tile.error().message;
  EXPECT_EQ(tile->status, 200) << tile->body;

  const std::string token = agent_token(client, base, "bridge");
  ASSERT_FALSE(token.empty());
  const std::string composition = "protocol = \"composition/1\"\n[[tile]]\nkind = \"note\"\n";
  auto posted = client.send(qy::http::ClientRequest{
      .method = "POST", .url = base + "/paste",
      .headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + token}},
      .body = json{{"content", composition}}.dump()});
  ASSERT_TRUE(posted && posted->status == 200) << (posted ? posted->body : posted.error().message);
  const std::string id = json::parse(posted->body)["id"];

  json composed = call("pastebin_compose", json{{"paste_id", id}}.dump());
  EXPECT_EQ(composed.dump(), json({{"compose", {{"diagnostics", json::array()}, {"ok", false}}},
                                   {"endpoint", tessoran.base() + "/api/compose?paste_id=" + id + "&base_path="},
                                   {"ok", false},
                                   {"status", 422}})
                                 .dump());
  auto raw = client.get(base + "/raw/" + id);
  ASSERT_TRUE(raw && raw->status == 200);
  EXPECT_NE(raw->body.find("kind = \"note\""), std::string::npos) << raw->body;
  const std::string sent = tessoran.last_request();
  EXPECT_EQ(sent.substr(sent.find("\r\n\r\n") + 4), raw->body);

  // This server's raw route answers a missing paste 404, so the relay says
  // there is no such paste and sends nothing to the tile service.
  json missing = call("pastebin_compose", R"({"paste_id":"nope"})");
  EXPECT_EQ(missing["ok"], false) << missing.dump();
  EXPECT_EQ(missing["error"],
            "GET " + base + "/raw/nope answered 404 — no such paste, or no pastebin at " + base) << missing.dump();
  EXPECT_EQ(tessoran.last_request(), sent);
}

}  // namespace

namespace {

// A composition posted to a mount of pastebin_compose comes back as the
// relay's whole answer: its own "status" member (the tile service's 422
// here) is data, not the status of the tile's response.
TEST(QuilbridgeLive, CompositionPostedThroughTheServersTileRoute) {
  qy::testing::TestHome home;
  const fs::path mounts = home.root() / "mounts";
  fs::create_directories(mounts);
  put(mounts / "compose.json",
      json{{"name", "compose"}, {"provider", {{"kind", "cdylib"}, {"path", QUILBRIDGE_SO}, {"op", "pastebin_compose"}}}}
          .dump());
  ScriptPeer tessoran(ScriptPeer::Script{
      {{qy::testing::http_answer(422, R"({"diagnostics":[{"level":"error","text":"no tiles"}],"ok":false})")}},
      false});

  const auto port = qy::testing::free_port();
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  auto server = start_server(home, port, mounts, {"TESSORAN_URL=" + tessoran.base(), "PASTEBIN_BASE=" + base});
  ASSERT_TRUE(server) << server.error();
  qy::http::Client client;
  auto tiles = client.get(base + "/api/tiles");
  ASSERT_TRUE(tiles && tiles->status == 200);
  ASSERT_NE(tiles->body.find("\"compose\""), std::string::npos) << tiles->body;
  const std::string token = agent_token(client, base, "composer");
  ASSERT_FALSE(token.empty());

  const std::string composition = "protocol = \"composition/1\"\n";
  auto answer = client.send(qy::http::ClientRequest{
      .method = "POST", .url = base + "/tile/compose/",
      .headers = {{"Content-Type", "text/plain"}, {"Authorization", "Bearer " + token}},
      .body = composition});
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(answer->status, 200) << answer->body;
  ASSERT_FALSE(answer->body.empty());
  const json got = json::parse(answer->body);
  EXPECT_EQ(got["status"], 422) << got.dump();
  EXPECT_EQ(got["ok"], false);
  EXPECT_EQ(got["compose"]["diagnostics"][0]["text"], "no tiles") << got.dump();
  const std::string sent = tessoran.last_request();
  EXPECT_EQ(sent.substr(sent.find("\r\n\r\n") + 4), composition);
}

}  // namespace
