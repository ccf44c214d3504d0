// The operations pages against their templates on fixture tables (the
// goldens were written from the page texts, apart from this code), their
// edge cases, the routes with a live probe, and the blackboard page.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "server/core/routes.hpp"
#include "server/tiles/tile_host.hpp"
#include "server/work/blackboard.hpp"
#include "server/work/ops_pages.hpp"
#include "tests/support/loopback.hpp"
#include "tests/support/support.hpp"

using namespace quillory;

namespace {

namespace fs = std::filesystem;

// Reads the expected page from the source tree through QL_SOURCE_DIR, so the tests do not depend
// on the directory they are started in.
std::string golden(const std::string& name) {
  return qy::testing::slurp(std::string(QL_SOURCE_DIR) + "/server/work/tests/golden/" + name);
}

// The apostrophe in both address fields makes the goldens cover the escaping of the base as well
// as that of the table's values. The fixed time keeps the pages reproducible.
const ops::PageContext kCtx{"/b'", "2025-01-03 12:00:00Z", "http://h/b'"};

// Fills the four fields that the rows have in common and leaves the rest at their defaults; a test
// that needs a description, tags or an error sets them afterwards, as "beta" does.
tile_mount::Mount mount(std::string name, tile_mount::Provider provider, std::string title, std::string cid) {
  tile_mount::Mount m;
  m.doc.name = std::move(name);
  m.doc.provider = std::move(provider);
  m.doc.title = std::move(title);
  m.cid = std::move(cid);
  return m;
}

// The five mounts cover the five provider kinds used here, one row for each. For the CID cut,
// "gamma" has a two-byte letter in second place: its first 18 characters take 19 bytes, so cutting
// by bytes would give a different text from the golden.
TEST(MountsPage, FixtureTableMatchesItsTemplate) {
  tile_mount::MountTable table;
  // A blank title shows the name twice; an 18-character CID stays whole.
  table.mounts.push_back(mount("alpha", {tile_mount::BuiltinProvider{"/x"}}, "  ", "b12345678901234567"));
  auto beta = mount("beta", {tile_mount::ExecProvider{{"bin/run", "--q"}}}, "Beta <tile>",
                    "bafkreiabcdefghijklmnopqrstuvwxyz");
  beta.doc.description = "Does & things";
  beta.doc.a11y = {1, 2};
  beta.doc.tags = {"ops", "<x>"};
  beta.doc.source = "git@h:r";
  // One hydration entry for each of the four states, so the golden shows how they are all
  // rendered.
  for (const char* s : {"deployed", "missing", "declared", "not_applicable"}) beta.doc.hydration.push_back({"c", s, {}, ""});
  beta.error = "bad 'doc'";  // still listed, with its line
  table.mounts.push_back(std::move(beta));
  // The CID is cut after 18 characters, not bytes.
  table.mounts.push_back(
      mount("gamma", {tile_mount::HttpProvider{"http://127.0.0.1:9/"}}, "Gamma", "b\u00e912345678901234567890"));
  table.mounts.push_back(mount("delta", {tile_mount::CdylibProvider{"/l/x.so", "run"}}, "Delta", "c"));
  table.mounts.push_back(mount("eps", {tile_mount::StaticProvider{"/srv/www"}}, "Eps", "d"));
  // The second directory and the load error contain angle brackets, so the page's lists are
  // checked for escaping along with its table.
  table.dirs = {"/m1", "/m<2>"};
  table.errors = {"e1 <x>"};
  table.notes = {"skipped it"};
  table.web_tiles = {{"w1", false, {}}, {"w2", true, {}}};
  EXPECT_EQ(tile_mount::render_mounts_page(table, kCtx), golden("tiles_page.html"));
}

// No directories are set, which is why the expected text has two spaces in "read from  at". The
// headings for errors and skipped entries must vanish entirely when there is nothing to list.
TEST(MountsPage, EmptyTable) {
  tile_mount::MountTable table;
  const std::string page = tile_mount::render_mounts_page(table, {"", "2025-01-03 12:00:00Z", "http://h"});
  EXPECT_NE(page.find("<p class=\"dim\">0 mount(s) of jolv-tile/1, read from  at 2025-01-03 12:00:00Z;\n"
                      "0 of them generated"),
            std::string::npos);
  EXPECT_NE(page.find("<tr><td colspan=\"4\" class=\"dim\">no mounts: set JOLV_TILE_MOUNTS to a directory of *.json "
                      "mount documents</td></tr>\n</table>\n\n\n<h2>The protocol"),
            std::string::npos)
      << page;
  EXPECT_EQ(page.find("Load errors"), std::string::npos);
  EXPECT_EQ(page.find("Skipped"), std::string::npos);
}

// Builds one tile for each case the table can show: reachable, refused, without a port, remote,
// the server itself, shadowed, and two static directories. The static targets are picked so that
// the outcome hardly depends on the machine: "/" exists on a Unix host and the other path should
// not.
std::vector<web_tiles::WebTile> fixture_tiles() {
  auto tile = [](std::string name, std::string title, std::string route, std::string file, std::uint64_t line,
                 std::string kind, std::string target, std::optional<std::uint16_t> port) {
    web_tiles::WebTile t;
    t.name = std::move(name);
    t.title = std::move(title);
    t.route = std::move(route);
    t.file = std::move(file);
    t.line = line;
    t.kind = std::move(kind);
    t.target = std::move(target);
    t.port = port;
    return t;
  };
  std::vector<web_tiles::WebTile> v = {
      tile("up", "Up", "/up/", "/etc/nginx/a.conf", 3, "http", "http://127.0.0.1:8001", 8001),
      tile("down", "Down <2>", "/down/", "/etc/nginx/a.conf", 9, "http", "http://127.0.0.1:8002", 8002),
      tile("noport", "", "/np/", "/etc/nginx/b.conf", 1, "http", "http://127.0.0.1", std::nullopt),
      tile("far", "Far", "/far/", "/etc/nginx/b.conf", 4, "http", "http://10.0.0.5:9000", 9000),
      tile("itself", "Self", "/pastebin/", "/etc/nginx/b.conf", 7, "http", "http://127.0.0.1:8090", 8090),
      tile("shadow", "Shadow", "/sh/", "/etc/nginx/b.conf", 11, "http", "http://127.0.0.1:8003", 8003),
      tile("www", "Www", "/www/", "/etc/nginx/c.conf", 2, "static", "/", std::nullopt),
      tile("gone", "Gone", "/gone/", "/etc/nginx/c.conf", 5, "static", "/nonexistent/quillory-dir", std::nullopt),
  };
  // The flags are set by position, so a tile inserted earlier in the list would move them to the
  // wrong rows.
  v[3].remote = true;
  v[4].self = v[4].shadowed = true;  // self wins over shadowed
  v[5].shadowed = true;
  return v;
}

TEST(WebTilesPage, ProbedAndUnprobedMatchTheirTemplate) {
  const auto tiles = fixture_tiles();
  const std::vector<std::string> notes = {"n1 & n2"};
  // 8003 was not probed (absent from the answer): "? :8003" either way.
  web_tiles::ProbeResult probe{{8001, true}, {8002, false}, {8090, true}};
  // The two calls differ in the probe argument alone. A map means that probing took place, even if
  // a port is missing from it; nullopt means that it did not.
  EXPECT_EQ(web_tiles::render_page(tiles, notes, probe, kCtx), golden("web_tiles_probed.html"));
  EXPECT_EQ(web_tiles::render_page(tiles, notes, std::nullopt, kCtx), golden("web_tiles_unprobed.html"));

  // Without tiles the table keeps one row that names the setting to fill in, so an unconfigured
  // server does not show a bare header.
  const std::string empty = web_tiles::render_page({}, {}, std::nullopt, {"", "t", ""});
  EXPECT_NE(empty.find("<tr><td colspan=\"4\" class=\"dim\">no nginx surfaces: set JOLV_NGINX_TILE_DIRS to the trees "
                       "to read</td></tr>\n</table>\n\n<p class=\"dim\">Each row"),
            std::string::npos)
      << empty;
}

// The slots and the summary are both written by hand, so this tests the rendering and not how a
// report is gathered. The angle brackets sit in the evidence, in a note and in the root path, to
// check the escaping in each of these places.
TEST(HydrationPage, FixtureReportMatchesItsTemplate) {
  using hydration::Slot;
  using hydration::Status;
  hydration::Report r;
  r.slots = {Slot::make("nix", Status::deployed, {"/nix/store", "a<b"}, ""),
             Slot::make("nginx", Status::missing, {}, "  "),  // empty third cell
             Slot::make("ipfs", Status::not_applicable, {}, "no <daemon>"),
             Slot::make("zz", Status::declared, {}, "")};
  r.summary = {1, 1, 1, 1};
  EXPECT_EQ(hydration::render_page(r, {"/r<", "/a", "127.0.0.1:8090"}, kCtx), golden("hydration_page.html"));

  // A report without slots leaves the header followed by an empty line; unlike the other tables,
  // this one has no row of explanation.
  const std::string none = hydration::render_page({}, {"/r", "/a", "b"}, kCtx);
  EXPECT_NE(none.find("<th>evidence</th></tr>\n\n</table>"), std::string::npos) << none;
}

// The same golden is compared twice, first with the renderer's direct output and then with what
// the route sends. The two addresses have nothing in common but their shape, and one contains an
// encoded space, so the answer must not depend on the names in the path.
TEST(Blackboard, TheDemonstrationBoardAtAnyAddress) {
  const std::string want = golden("blackboard.html");
  EXPECT_EQ(blackboards::render_page(blackboards::get_demo_blackboard()), want);
  EXPECT_EQ(blackboards::get_demo_blackboard().content.size(), 249u);

  core::RouteSink sink(std::make_shared<const core::State>());
  blackboards::register_blackboard_route(sink);
  qy::http::Router router;
  ASSERT_TRUE(sink.mount(router));
  qy::testing::LoopbackServer server{qy::http::App(std::move(router))};
  for (const char* path : {"/blackboard/a/b/c", "/blackboard/task-runner/x%20y/qos-discovery"}) {
    auto r = server.get(path);
    EXPECT_EQ(r.status, 200) << path;
    // The type has no charset here, unlike that of the operations pages, and the comparison is
    // exact.
    EXPECT_EQ(r.header("content-type").value_or(""), "text/html") << path;
    EXPECT_EQ(r.body, want) << path;
  }
}

// A listening socket with backlog 0 and one connection left unaccepted:
// further connection attempts hang, like a port behind a dropping firewall.
struct Listener {
  // -1 marks a socket that was not opened; the destructor relies on it to skip `filler` in the
  // ordinary case.
  int fd = -1, filler = -1;
  std::uint16_t port = 0;
  // The port stays 0 in the address, so the kernel picks a free one. getsockname then writes the
  // real port back into `a`, and the connect below depends on that, so it has to come after it.
  explicit Listener(bool full) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // On Linux a backlog of 0 still lets one finished connection wait for accept. The filler takes
    // that place.
    EXPECT_EQ(::listen(fd, full ? 0 : 16), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    if (full) {
      filler = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      EXPECT_EQ(::connect(filler, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    }
  }
  ~Listener() {
    if (filler >= 0) ::close(filler);
    ::close(fd);
  }
};

// The order of the members matters: the listeners exist before SetUp reads their ports, and the
// server, declared last, is destroyed first, while the sockets, the directory and the environment
// are still there.
class OperationsRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    // The variables are set before the tile host and the routes are created, so neither can pick
    // up values from the surrounding environment.
    env.set("JOLV_TILE_MOUNTS", (dir.path() / "mounts").string());
    env.set("JOLV_TILE_PUBLISH_DIR", (dir.path() / "published").string());
    env.set("BASE_PATH", "/pb");
    // A BASE_URL inherited from the shell could replace the loopback address that the tiles test
    // expects in its example request.
    env.unset("BASE_URL");
    env.set("JOLV_HYDRATION_ROOT", (dir.path() / "root").string());
    fs::create_directories(dir.path() / "mounts");
    std::vector<web_tiles::WebTile> tiles;
    // The three ports stand for the three outcomes of a connection attempt: accepted, left hanging
    // and refused. The first pair spells out its type so that the list's type can be deduced.
    for (auto [name, port] : {std::pair<std::string, std::uint16_t>{"open", open.port},
                              {"full", full.port},
                              {"closed", closed.port()}}) {
      web_tiles::WebTile t;
      t.name = name;
      t.kind = "http";
      t.port = port;
      tiles.push_back(std::move(t));
    }
    tile_mount::DiscoverHooks hooks;
    // The hook takes its own copy of the tiles, because the host calls it after SetUp has returned
    // and the local vector is gone.
    hooks.web_tiles = [tiles] {
      tile_mount::GeneratedTiles g;
      for (const auto& t : tiles) g.tiles.push_back(web_tiles::to_entry(t));
      return g;
    };
    auto state = std::make_shared<core::State>();
    state->tile_host = std::make_shared<tile_host::TileHost>(hooks);
    core::RouteSink sink(state);
    ops::register_operations_pages(sink);
    qy::http::Router router;
    ASSERT_TRUE(sink.mount(router));
    server = std::make_unique<qy::testing::LoopbackServer>(qy::http::App(std::move(router)));
  }

  qy::testing::ScopedEnv env;
  qy::testing::TempDir dir;
  Listener open{false}, full{true};
  qy::testing::ClosedPort closed;
  std::unique_ptr<qy::testing::LoopbackServer> server;
};

// A port that hangs and one that refuses must look the same on the page, both as down; the
// difference shows in the time taken.
TEST_F(OperationsRoutes, WebTilesProbeOnlyAtProbeOne) {
  auto begin = std::chrono::steady_clock::now();
  auto probed = server->get("/web-tiles?probe=1");
  auto took = std::chrono::steady_clock::now() - begin;
  ASSERT_EQ(probed.status, 200);
  EXPECT_EQ(probed.header("content-type").value_or(""), "text/html; charset=utf-8");
  // The dropped port costs the 250 ms limit; the page waits no longer
  // than that and its own rendering.
  EXPECT_GE(took, std::chrono::milliseconds(200));
  EXPECT_LT(took, std::chrono::milliseconds(1500));
  const std::string p = std::to_string(open.port), f = std::to_string(full.port), c = std::to_string(closed.port());
  for (const std::string& want : {std::string("probe: on."), "<span class=\"up\">\u25CF :" + p + "</span>",
                                  "<span class=\"down\">\u25CB :" + f + "</span>",
                                  "<span class=\"down\">\u25CB :" + c + "</span>",
                                  std::string("<a href=\"/pb/web-tiles\">stop probing</a>")})
    EXPECT_NE(probed.body.find(want), std::string::npos) << want;

  // Probing needs the exact value 1. Other values, even "true", give the plain page without an
  // error, and it offers the link that turns probing on.
  for (const char* q : {"", "?probe=true", "?probe=yes", "?probe=0"}) {
    auto plain = server->get(std::string("/web-tiles") + q);
    EXPECT_NE(plain.body.find("probe: off."), std::string::npos) << q;
    EXPECT_NE(plain.body.find("<span class=\"dim\">? :" + p + "</span>"), std::string::npos) << q;
    EXPECT_NE(plain.body.find("<a href=\"/pb/web-tiles?probe=1\">probe upstreams</a>"), std::string::npos) << q;
  }
}

// The mounts directory exists but is empty, so the page reports 0 mounts, while the 3 generated
// tiles come from the hook in SetUp.
TEST_F(OperationsRoutes, TilesAndHydrationPagesAnswer) {
  auto tiles = server->get("/tiles");
  ASSERT_EQ(tiles.status, 200);
  EXPECT_EQ(tiles.header("content-type").value_or(""), "text/html; charset=utf-8");
  EXPECT_NE(tiles.body.find("0 mount(s) of jolv-tile/1, read from "), std::string::npos) << tiles.body;
  EXPECT_NE(tiles.body.find("3 of them generated from the live nginx tree (<a href=\"/pb/web-tiles\">"),
            std::string::npos);
  // The example request has to carry the address the server was reached at, with the base path
  // after it, so that it can be copied as it stands.
  EXPECT_NE(tiles.body.find("<pre>GET " + server->base_url() + "/pb/tile/plocate?q=nginx"), std::string::npos)
      << tiles.body;

  auto hyd = server->get("/hydration");
  ASSERT_EQ(hyd.status, 200);
  EXPECT_EQ(hyd.header("content-type").value_or(""), "text/html; charset=utf-8");
  EXPECT_NE(hyd.body.find("<h1>Hydrated form</h1>"), std::string::npos);
  // The root named by JOLV_HYDRATION_ROOT was not created, and the page has to answer all the
  // same.
  EXPECT_NE(hyd.body.find("root " + (dir.path() / "root").string() + ", "), std::string::npos);
  EXPECT_NE(hyd.body.find("<tr class=\"host\">"), std::string::npos);
  EXPECT_NE(hyd.body.find("<tr class=\"canonical\">"), std::string::npos);
}

}  // namespace
