#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>

#include <nlohmann/json.hpp>

#include "lib/http/server.hpp"
#include "server/core/routes.hpp"
#include "server/core/state.hpp"
#include "server/intake/sessions.hpp"
#include "server/intake/tile_access.hpp"
#include "server/tiles/tile_host.hpp"
#include "server/tiles/tile_routes.hpp"
#include "server/web_tiles/routes.hpp"
#include "server/web_tiles/web_tiles.hpp"
#include "tests/support/loopback.hpp"
#include "tests/support/support.hpp"

namespace wt = quillory::web_tiles;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// A listening loopback socket; backlog 0 with one connection left
// unaccepted makes further connection attempts hang (their SYNs are
// dropped), like a port behind a dropping firewall.
struct Listener {
  int fd = -1;
  std::uint16_t port = 0;
  int filler = -1;
  explicit Listener(bool full = false) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd, full ? 0 : 16), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    if (full) {
      filler = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      EXPECT_EQ(::connect(filler, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    }
  }
  // Connections that reached the queue since the last call.
  int accepted() {
    int n = 0;
    for (;;) {
      int c = ::accept4(fd, nullptr, nullptr, SOCK_NONBLOCK);
      if (c < 0) break;
      ::close(c);
      ++n;
    }
    return n;
  }
  ~Listener() {
    if (filler >= 0) ::close(filler);
    ::close(fd);
  }
};

wt::WebTile http_tile(std::string name, std::uint16_t port) {
  wt::WebTile t;
  t.name = std::move(name);
  t.kind = "http";
  t.target = "http://127.0.0.1:" + std::to_string(port);
  t.port = port;
  t.mounted = true;
  return t;
}

TEST(WebTileProbe, OpenClosedAndDroppedPortsWithinTheLimit) {
  Listener open;
  ::fcntl(open.fd, F_SETFL, O_NONBLOCK);
  Listener full(true);
  qy::testing::ClosedPort held;
  std::uint16_t closed = held.port();
  wt::WebTile remote = http_tile("r", closed);
  remote.remote = true;
  wt::WebTile stat;
  stat.kind = "static";
  auto begin = std::chrono::steady_clock::now();
  auto result = wt::probe_ports({http_tile("a", open.port), http_tile("b", open.port), http_tile("c", closed),
                                 http_tile("d", full.port), remote, stat});
  auto took = std::chrono::steady_clock::now() - begin;
  EXPECT_EQ(result, (wt::ProbeResult{{open.port, true}, {closed, false}, {full.port, false}}));
  // The dropped port costs the whole limit, never more than a little past it.
  EXPECT_GE(took, std::chrono::milliseconds(200));
  EXPECT_LT(took, std::chrono::milliseconds(1500));
  // Two tiles on one port made one connection.
  EXPECT_EQ(open.accepted(), 1);
  EXPECT_TRUE(wt::probe_ports({remote, stat}).empty());
}

TEST(WebTileRecord, ReachableProbeAndMount) {
  qy::testing::ScopedEnv env;
  qy::testing::TempDir dir;
  env.unset("BASE_PATH");
  wt::WebTile local = http_tile("app", 9000);
  local.title = "🌐 /";
  local.route = "/";
  local.file = "/etc/nginx/services.d/app.conf";
  local.line = 2;
  EXPECT_EQ(wt::record(local, {}, false).dump(),
            R"({"file":"/etc/nginx/services.d/app.conf","kind":"http","line":2,"mount":"/tile/app/","name":"app",)"
            R"("port":9000,"probe":false,"reachable":null,"remote":false,"route":"/","self":false,)"
            R"("shadowed":false,"target":"http://127.0.0.1:9000","title":"🌐 /","tree":"services"})");
  wt::ProbeResult up{{9000, true}};
  EXPECT_EQ(wt::record(local, up, true)["reachable"], true);
  EXPECT_EQ(wt::record(local, up, true)["probe"], true);
  EXPECT_EQ(wt::record(local, {{9001, true}}, true)["reachable"], nullptr);

  wt::WebTile self = local;
  self.self = true;
  self.mounted = false;
  auto s = wt::record(self, {}, true);
  EXPECT_EQ(s["reachable"], true);
  EXPECT_EQ(s["probe"], false);
  EXPECT_EQ(s["mount"], nullptr);

  wt::WebTile remote = local;
  remote.remote = true;
  remote.mounted = false;
  auto r = wt::record(remote, up, true);
  EXPECT_EQ(r["reachable"], nullptr);
  EXPECT_EQ(r["probe"], false);
  EXPECT_EQ(r["mount"], nullptr);

  wt::WebTile shadowed = local;
  shadowed.shadowed = true;
  EXPECT_EQ(wt::record(shadowed, {}, false)["mount"], nullptr);

  wt::WebTile there;
  there.name = "files";
  there.kind = "static";
  there.target = dir.path().string();
  there.tree = true;
  there.mounted = true;
  auto st = wt::record(there, {}, true);
  EXPECT_EQ(st["reachable"], true);
  EXPECT_EQ(st["probe"], false);
  EXPECT_EQ(st["port"], nullptr);
  EXPECT_EQ(st["tree"], "locations");
  there.target = (dir.path() / "absent").string();
  EXPECT_EQ(wt::record(there, {}, false)["reachable"], false);

  for (auto [base, want] : {std::pair{"/pastebin", "/pastebin/tile/app/"}, std::pair{"/pastebin/", "/pastebin//tile/app/"}}) {
    env.set("BASE_PATH", base);
    EXPECT_EQ(wt::record(local, {}, false)["mount"], want);
  }
}

TEST(WebTileRecord, EntriesCarryEveryField) {
  wt::WebTile t = http_tile("x", 81);
  t.title = "🌐 /x";
  t.route = "/x";
  t.file = "/f.conf";
  t.line = 7;
  t.tree = true;
  t.self = true;
  auto e = wt::to_entry(t);
  e.shadowed = true;
  auto back = wt::from_entry(e);
  ASSERT_TRUE(back);
  t.shadowed = true;
  EXPECT_EQ(*back, t);
}

// The whole road: an nginx fixture tree read by the tile host, the listing
// with its probe, and the generated mounts served under /tile/{name}.
class WebTileRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    env.set("UUCP_SPOOL", (dir.path() / "spool").string());
    env.set("JOLV_TILE_MOUNTS", (dir.path() / "mounts").string());
    env.set("JOLV_TILE_PUBLISH_DIR", (dir.path() / "published").string());
    env.set("JOLV_TILE_LIB_CACHE", (dir.path() / "libs").string());
    env.set("JOLV_NGINX_TILE_DIRS", (dir.path() / "nginx/services.d").string());
    env.unset("BASE_PATH");
    env.unset("BIND_ADDR");
    env.unset("JOLV_WEB_TILES_REMOTE");
    fs::create_directories(dir.path() / "mounts");
    fs::create_directories(dir.path() / "www");
    std::ofstream(dir.path() / "www/index.html") << "<p>static tile</p>";
    // A mount document that owns the name of one web tile.
    std::ofstream(dir.path() / "mounts/site.owned.json")
        << R"({"name":"site.owned","provider":{"kind":"static","dir":"/nonexistent"}})";

    qy::http::Router up;
    up.get("/ping", [](qy::http::Request&) { return qy::http::Response::json(200, R"({"pong":true})"); });
    upstream = std::make_unique<qy::testing::LoopbackServer>(qy::http::App(std::move(up)));
    fs::create_directories(dir.path() / "nginx/services.d");
    std::ofstream(dir.path() / "nginx/services.d/site.conf")
        << "server {\n"
           "  location /svc/ { proxy_pass http://127.0.0.1:" << upstream->port() << "/; }\n"
           "  location /down/ { proxy_pass http://127.0.0.1:" << closed.port() << "; }\n"
           "  location /www/ { alias " << (dir.path() / "www").string() << "/; }\n"
           "  location /owned/ { proxy_pass http://127.0.0.1:" << upstream->port() << "; }\n"
           "  location /far/ { proxy_pass http://user:token@far.example:8443/; }\n"
           "  location /admin/ { auth_request /auth; proxy_pass http://127.0.0.1:1; }\n"
           "}\n";

    auto state = std::make_shared<quillory::core::State>();
    quillory::tile_host::set_agents(std::make_shared<quillory::accounts::Sessions>());
    state->sessions = quillory::tile_host::agents();
    state->tile_host = std::make_shared<quillory::tile_host::TileHost>(wt::discover_hooks());
    quillory::core::RouteSink sink(state);
    quillory::tile_mount::register_tile_routes(sink);
    wt::register_routes(sink);
    qy::http::Router router;
    ASSERT_TRUE(sink.mount(router));
    server = std::make_unique<qy::testing::LoopbackServer>(qy::http::App(std::move(router)));
  }
  void TearDown() override { quillory::tile_mount::install_web_tiles_answer({}); }

  qy::testing::ScopedEnv env;
  qy::testing::TempDir dir;
  std::unique_ptr<qy::testing::LoopbackServer> upstream, server;
  qy::testing::ClosedPort closed;
};

TEST_F(WebTileRoutes, ListingProbesAndServesGeneratedMounts) {
  auto begin = std::chrono::steady_clock::now();
  auto probed = server->get("/api/web-tiles?probe=1");
  auto took = std::chrono::steady_clock::now() - begin;
  EXPECT_LT(took, std::chrono::milliseconds(1500));
  ASSERT_EQ(probed.status, 200);
  EXPECT_EQ(probed.body.find("token"), std::string::npos) << probed.body;
  auto j = json::parse(probed.body);
  EXPECT_EQ(j["probe"], true);
  EXPECT_EQ(j["protocol"], "jolv-tile/1");
  ASSERT_EQ(j["tiles"].size(), 5u);
  std::vector<std::string> names;
  for (const auto& t : j["tiles"]) names.push_back(t["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"site.svc", "site.down", "site.www", "site.owned", "site.far"}));
  EXPECT_EQ(j["tiles"][0]["reachable"], true);
  EXPECT_EQ(j["tiles"][0]["mount"], "/tile/site.svc/");
  EXPECT_EQ(j["tiles"][1]["reachable"], false);
  EXPECT_EQ(j["tiles"][2]["reachable"], true);
  EXPECT_EQ(j["tiles"][3]["shadowed"], true);
  EXPECT_EQ(j["tiles"][3]["mount"], nullptr);
  EXPECT_EQ(j["tiles"][4]["remote"], true);
  EXPECT_EQ(j["tiles"][4]["reachable"], nullptr);
  EXPECT_EQ(j["tiles"][4]["mount"], nullptr);
  EXPECT_EQ(j["tiles"][4]["target"], "http://far.example:8443");

  auto plain = json::parse(server->get("/api/web-tiles").body);
  EXPECT_EQ(plain["probe"], false);
  EXPECT_EQ(plain["tiles"][0]["reachable"], nullptr);

  auto svc = server->get("/tile/site.svc/ping");
  EXPECT_EQ(svc.status, 200);
  EXPECT_EQ(svc.body, R"({"pong":true})");
  auto www = server->get("/tile/site.www/");
  EXPECT_EQ(www.status, 200);
  EXPECT_EQ(www.body, "<p>static tile</p>");
  // Neither the guarded location nor the remote one is mounted.
  EXPECT_EQ(server->get("/tile/site.admin/").status, 404);
  EXPECT_EQ(server->get("/tile/site.far/").status, 404);

  auto tiles = json::parse(server->get("/api/tiles").body);
  EXPECT_EQ(tiles.dump().find("token"), std::string::npos);
  bool noted = false;
  for (const auto& n : tiles["notes"]) noted = noted || n.get<std::string>().find("auth_request") != std::string::npos;
  EXPECT_TRUE(noted) << tiles.dump();
}

}  // namespace
