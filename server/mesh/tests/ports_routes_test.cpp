// The ports pages and read routes over fixture files, served in process.
#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "server/core/routes.hpp"
#include "server/mesh/port_mesh.hpp"
#include "tests/support/loopback.hpp"
#include "tests/support/support.hpp"

namespace {

using namespace quillory;
namespace fs = std::filesystem;
using nlohmann::json;

void put(const fs::path& p, const std::string& t) { std::ofstream(p, std::ios::binary) << t; }

const std::vector<std::string> kCss = {
    "",
    "  body { font-family: -apple-system, BlinkMacSystemFont, 'Segoe UI', sans-serif; margin: 0; padding: 20px; "
    "background: #1a1a2e; color: #e0e0e0; }",
    "  h1 { color: #4cc9f0; border-bottom: 2px solid #4cc9f0; padding-bottom: 10px; }",
    "  h2 { color: #4cc9f0; font-size: 1.05em; margin-top: 28px; }",
    "  .muted { color: #6c757d; }",
    "  table { width: 100%; border-collapse: collapse; font-size: 0.9em; }",
    "  th, td { text-align: left; padding: 6px 8px; border-bottom: 1px solid #0f3460; }",
    "  th { color: #4cc9f0; font-weight: 600; }",
    "  .mono { font-family: ui-monospace, monospace; }",
    "  .tag { display: inline-block; padding: 2px 8px; margin: 2px; background: #0f3460; border-radius: 12px; "
    "font-size: 0.8em; }",
    "  pre { background: #0f0f1e; padding: 10px; border-radius: 6px; overflow-x: auto; font-size: 0.8em; }",
    "  a { color: #4cc9f0; }",
    "",
};

std::string lines(const std::vector<std::string>& v) {
  std::string out;
  for (std::size_t i = 0; i < v.size(); ++i) out += (i ? "\n" : "") + v[i];
  return out;
}

struct Ports : ::testing::Test {
  qy::testing::TempDir dir;
  qy::testing::ScopedEnv env;
  fs::path registry = dir.path() / "ports.json";
  fs::path assignments = dir.path() / "assignments.json";
  ports::AssignmentStore store{assignments};
  std::unique_ptr<qy::testing::LoopbackServer> server;

  void SetUp() override {
    env.set("HARBORD_REGISTRY", registry.string());
    env.set("BIND_ADDR", "0.0.0.0:9000");
    put(registry, R"({"allocations":[
      {"name":"web","port":8080,"owner":"me","scope":"lan","note":"it's <b>"},
      {"name":"db<&","port":5432},
      {"name":"assignments","port":1}],
      "routes":[{"alloc":"web","upstream":"127.0.0.1:3000"},{"alloc":"web","upstream":"second"}]})");
    put(assignments, R"([{"port":"web","kind":"task","id":"t1","created_at":"c"}])");
    core::RouteSink sink(std::make_shared<core::State>());
    ports::register_port_routes(sink, ports::PortsContext{&store, nullptr, nullptr});
    qy::http::Router router;
    ASSERT_TRUE(sink.mount(router));
    server = std::make_unique<qy::testing::LoopbackServer>(qy::http::App(std::move(router)));
  }
};

const std::vector<std::array<std::string, 3>> kEndpoints = {
    {"tile-ports", "/tile/ports", "harbord's registry as a tile: this table"},
    {"tile-ipfs", "/tile/ipfs", "IPFS daemon state, pins and peers"},
    {"tile-nginx-fronts", "/tile/nginx-fronts", "every live front from nginx-fronts.service"},
    {"tile-task-attachments", "/tile/task-attachments", "files attached to tasks, with their CIDs"},
    {"tile-sparql-query", "/tile/sparql-query", "SPARQL 1.1 over the nginx-fronts model"},
    {"tile-ipld-query", "/tile/ipld-query", "IPLD path queries over stored CARs"},
    {"tile-web-tiles", "/web-tiles", "every web surface in the nginx tree, with its generated mount"},
};

TEST_F(Ports, RegistryPageByteForByte) {
  std::string tile_rows;
  for (const auto& [name, path, note] : kEndpoints)
    tile_rows += "<tr><td><a href=\"/tile/ports/" + name + "\">" + name + "</a></td><td class=\"mono\"><a href=\"" +
                 path + "\">" + path + "</a></td><td class=\"mono\">http://127.0.0.1:9000" + path + "</td><td>" + note +
                 "</td><td><span class=\"muted\">-</span></td></tr>";
  const std::string port_rows =
      "<tr><td><a href=\"/tile/ports/web\">web</a></td><td class=\"mono\">127.0.0.1:8080</td><td>tcp</td><td>lan</td>"
      "<td>me</td><td>→ <span class=\"mono\">127.0.0.1:3000</span></td><td><span class=\"tag\">task:t1</span></td></tr>"
      "<tr><td><a href=\"/tile/ports/db%3C%26\">db&lt;&amp;</a></td><td class=\"mono\">127.0.0.1:5432</td><td>tcp</td>"
      "<td>loopback</td><td></td><td><span class=\"muted\">-</span></td><td><span class=\"muted\">-</span></td></tr>"
      "<tr><td><a href=\"/tile/ports/assignments\">assignments</a></td><td class=\"mono\">127.0.0.1:1</td><td>tcp</td>"
      "<td>loopback</td><td></td><td><span class=\"muted\">-</span></td><td><span class=\"muted\">-</span></td></tr>";
  const std::string want = lines({
      "<!DOCTYPE html>",
      "<html lang=\"en\">",
      "<head>",
      "<meta charset=\"UTF-8\">",
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1.0\">",
      "<title>Ports Tile</title>",
      "<style>" + lines(kCss) + "</style>",
      "</head>",
      "<body>",
      "  <h1>🔌 Ports (3 in ports.json)</h1>",
      "  <p class=\"muted\">Read from harbord's registry. Nothing here writes it — harbord is the owner. Share one as an "
      "IPFS post with <span class=\"mono\">POST /api/ports/&lt;name&gt;/share</span>, and attach a task or post with "
      "<span class=\"mono\">POST /api/ports/&lt;name&gt;/assign</span>.</p>",
      "  <h2>Ports, as tiles</h2>",
      "  <table>",
      "    <tr><th>name</th><th>socket</th><th>proto</th><th>scope</th><th>owner</th><th>route</th><th>assignments</th></tr>",
      "    " + port_rows,
      "  </table>",
      "  <h2>Tiles, as ports (7)</h2>",
      "  <p class=\"muted\">These have no berth of their own: they answer on this process's socket and are addressed by "
      "path. They are assignable and routable exactly like the ports above.</p>",
      "  <table>",
      "    <tr><th>name</th><th>path</th><th>url</th><th>note</th><th>assignments</th></tr>",
      "    " + tile_rows,
      "  </table>",
      "</body>",
      "</html>",
  });
  auto r = server->get("/tile/ports");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(qy::testing::header_of(r, "content-type"), "text/html; charset=utf-8");
  EXPECT_EQ(r.body, want);

  fs::remove(registry);
  r = server->get("/tile/ports");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "<!DOCTYPE html><html><body><h1>ports tile</h1><p style=\"color:#f44336\">registry unreadable: "
                    "cannot read ports.json: No such file or directory (os error 2)</p></body></html>");
}

TEST_F(Ports, AddressPageByteForByte) {
  fs::remove(registry);  // endpoints still have pages
  const std::string tile = lines({
      "{",
      "  &quot;justification&quot;: &quot;served by this process on its own port; addressed by path&quot;,",
      "  &quot;kind&quot;: &quot;tile&quot;,",
      "  &quot;links&quot;: {",
      "    &quot;assignments&quot;: &quot;/api/ports/tile-ipfs/assignments&quot;,",
      "    &quot;page&quot;: &quot;/tile/ports/tile-ipfs&quot;,",
      "    &quot;render&quot;: &quot;/tile/ipfs&quot;,",
      "    &quot;self&quot;: &quot;/api/ports/tile-ipfs&quot;,",
      "    &quot;tile&quot;: &quot;/api/ports/tile-ipfs/tile&quot;",
      "  },",
      "  &quot;managed&quot;: true,",
      "  &quot;name&quot;: &quot;tile-ipfs&quot;,",
      "  &quot;note&quot;: &quot;IPFS daemon state, pins and peers&quot;,",
      "  &quot;owner&quot;: &quot;pastebin&quot;,",
      "  &quot;path&quot;: &quot;/tile/ipfs&quot;,",
      "  &quot;port&quot;: null,",
      "  &quot;proto&quot;: &quot;http&quot;,",
      "  &quot;renderer&quot;: &quot;/tile/ipfs&quot;,",
      "  &quot;route&quot;: null,",
      "  &quot;schema&quot;: &quot;tarquel.tile.port/1&quot;,",
      "  &quot;scope&quot;: &quot;loopback&quot;,",
      "  &quot;socket&quot;: null,",
      "  &quot;title&quot;: &quot;tile-ipfs → /tile/ipfs&quot;,",
      "  &quot;url&quot;: &quot;http://127.0.0.1:9000/tile/ipfs&quot;",
      "}",
  });
  const std::string want = lines({
      "<!DOCTYPE html>",
      "<html lang=\"en\">",
      "<head>",
      "<meta charset=\"UTF-8\">",
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1.0\">",
      "<title>tile-ipfs — port tile</title>",
      "<style>" + lines(kCss) + "</style>",
      "</head>",
      "<body>",
      "  <h1>🔌 tile-ipfs</h1>",
      "  <p class=\"muted\">kind <span class=\"mono\">tile</span> · path <span class=\"mono\">/tile/ipfs</span> · <a "
      "href=\"http://127.0.0.1:9000/tile/ipfs\">http://127.0.0.1:9000/tile/ipfs</a></p>",
      "  <p>IPFS daemon state, pins and peers</p>",
      "  <p>assignments: <span class=\"muted\">-</span></p>",
      "  <h2>Tile</h2>",
      "  <pre>" + tile + "</pre>",
      "  <h2>Routes</h2>",
      "  <pre>curl -X POST http://127.0.0.1:9000/api/ports/tile-ipfs/share",
      "curl -X POST http://127.0.0.1:9000/api/ports/tile-ipfs/assign -H 'content-type: application/json' -d "
      "'{\"kind\":\"task\",\"id\":\"task-1\"}'",
      "curl http://127.0.0.1:9000/api/ports/tile-ipfs/tile</pre>",
      "</body>",
      "</html>",
  });
  auto r = server->get("/tile/ports/tile-ipfs");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, want);

  r = server->get("/tile/ports/web");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "<!DOCTYPE html><html><body><h1>no address named 'web'</h1><p><a href=\"/tile/ports\">ports "
                    "tile</a></p></body></html>");
  r = server->get("/tile/ports/%3C%26");
  EXPECT_EQ(r.status, 404);
  EXPECT_NE(r.body.find("no address named '&lt;&amp;'"), std::string::npos);
}

TEST_F(Ports, PortPageEscapesAndKeepsTheApostrophe) {
  auto r = server->get("/tile/ports/web");
  ASSERT_EQ(r.status, 200);
  EXPECT_NE(r.body.find("  <p>it's &lt;b&gt;</p>\n"), std::string::npos);
  EXPECT_NE(r.body.find("socket <span class=\"mono\">127.0.0.1:8080</span>"), std::string::npos);
  EXPECT_NE(r.body.find("assignments: <span class=\"tag\">task:t1</span>"), std::string::npos);
  r = server->get("/tile/ports/db%3C%26");
  ASSERT_EQ(r.status, 200);
  EXPECT_NE(r.body.find("<h1>🔌 db&lt;&amp;</h1>"), std::string::npos);
  EXPECT_NE(r.body.find("curl http://127.0.0.1:9000/api/ports/db%3C%26/tile</pre>"), std::string::npos);
}

TEST_F(Ports, JsonRoutes) {
  auto r = server->get("/api/ports");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(qy::testing::header_of(r, "content-type"), "application/json");
  json j = json::parse(r.body);
  EXPECT_EQ(j["count"], 3);
  EXPECT_EQ(j["registry"], "ports.json");
  EXPECT_EQ(r.body.find(dir.path().string()), std::string::npos) << "no host path in the answer";
  EXPECT_EQ(j["tiles"].size(), 7u);
  EXPECT_EQ(j["ports"][0].dump(),
            json::parse(R"({"name":"web","owner":"me","port":8080,"proto":"tcp","scope":"lan","socket":"127.0.0.1:8080",
              "tile":{"justification":null,"kind":"port","links":{"assignments":"/api/ports/web/assignments",
              "page":"/tile/ports/web","self":"/api/ports/web","tile":"/api/ports/web/tile"},"managed":false,
              "name":"web","note":"it's <b>","owner":"me","port":8080,"proto":"tcp","renderer":"/tile/ports",
              "route":{"note":null,"upstream":"127.0.0.1:3000"},"schema":"tarquel.tile.port/1","scope":"lan",
              "socket":"127.0.0.1:8080","title":"web :8080","url":"http://127.0.0.1:8080"}})")
                .dump());
  EXPECT_EQ(j["assignments"].size(), 1u);

  r = server->get("/api/ports/web");
  ASSERT_EQ(r.status, 200);
  j = json::parse(r.body);
  EXPECT_EQ(j["kind"], "port");
  EXPECT_TRUE(j["allocation"]["managed"].is_null());
  EXPECT_EQ(j["tile"]["managed"], false);
  EXPECT_EQ(j["assignments"].size(), 1u);
  EXPECT_EQ(j.size(), 6u);

  r = server->get("/api/ports/%2Ftile%2Fports");
  ASSERT_EQ(r.status, 200);
  j = json::parse(r.body);
  EXPECT_EQ(j["kind"], "tile");
  EXPECT_TRUE(j["allocation"].is_null());

  r = server->get("/api/ports/no<&");
  EXPECT_EQ(r.status, 404);
  j = json::parse(r.body);
  EXPECT_EQ(j["error"], "no allocation named 'no<&'");
  EXPECT_EQ(j["tiles"].dump(),
            R"(["tile-ports","tile-ipfs","tile-nginx-fronts","tile-task-attachments","tile-sparql-query","tile-ipld-query","tile-web-tiles"])");

  // The literal path lists assignments; an allocation of that name has its tile.
  r = server->get("/api/ports/assignments");
  j = json::parse(r.body);
  EXPECT_EQ(j["source"], assignments.filename().string());
  EXPECT_EQ(j["assignments"].size(), 1u);
  r = server->get("/api/ports/assignments/tile");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(json::parse(r.body)["kind"], "port");
  r = server->get("/api/ports/nope/tile");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, R"({"error":"no allocation or tile named 'nope'"})");

  r = server->get("/api/ports/web/assignments");
  EXPECT_EQ(json::parse(r.body)["assignments"].size(), 1u);
  r = server->get("/api/ports/%2Ftile-ports/assignments");
  EXPECT_EQ(json::parse(r.body)["port"], "tile-ports");
  r = server->get("/api/ports/unknown/assignments");
  EXPECT_EQ(r.body, R"({"assignments":[],"port":"unknown"})");

  put(registry, "{");
  for (std::string path : {"/api/ports", "/api/ports/web", "/api/ports/web/tile"}) {
    r = server->get(path);
    EXPECT_EQ(r.status, 500) << path;
    j = json::parse(r.body);
    EXPECT_EQ(j.contains("registry"), path == "/api/ports") << path;
    EXPECT_EQ(j["error"].get<std::string>().substr(0, 13), "cannot parse ") << path;
  }
  // An unreadable registry only skips the name normalisation.
  EXPECT_EQ(server->get("/api/ports/web/assignments").status, 200);

  // No registry at all is one this server was not given: 501, not "retry".
  fs::remove(registry);
  for (std::string path : {"/api/ports", "/api/ports/web", "/api/ports/web/tile"}) {
    r = server->get(path);
    EXPECT_EQ(r.status, 501) << path;
    EXPECT_EQ(qy::testing::header_of(r, "retry-after"), "") << path;
    EXPECT_EQ(json::parse(r.body)["error"], "cannot read ports.json: No such file or directory (os error 2)") << path;
  }
}

TEST_F(Ports, ShareAddsTheTileToTheBlockStore) {
  env.set("IPFS_PATH", (dir.path() / "ipfs").string());
  fs::create_directories(dir.path() / "ipfs" / "blocks");
  auto r = server->send("POST", "/api/ports/%2Ftile-ports/share");
  ASSERT_EQ(r.status, 200) << r.body;
  json j = json::parse(r.body);
  EXPECT_EQ(j["shared"], true);
  EXPECT_EQ(j["port"], "tile-ports");
  EXPECT_EQ(j["post"]["tile_url"], "/api/ports/tile-ports/tile");
  EXPECT_EQ(j["post"]["ipfs_cid"], j["post"]["local_cid"]);
  EXPECT_EQ(j["post"]["url"], "/ipfs/" + j["post"]["local_cid"].get<std::string>());
  EXPECT_EQ(json::parse(j["post"]["body"].get<std::string>()), j["tile"]);

  env.set("IPFS_PATH", (dir.path() / "missing").string());
  r = server->send("POST", "/api/ports/web/share");
  ASSERT_EQ(r.status, 200);
  j = json::parse(r.body);
  EXPECT_EQ(j["shared"], false);
  EXPECT_TRUE(j["post"]["url"].is_null());
  EXPECT_TRUE(j["post"]["ipfs_cid"].is_null());
  EXPECT_TRUE(j["post"]["local_cid"].is_string());

  r = server->send("POST", "/api/ports/nope/share");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, R"({"error":"no allocation or tile named 'nope'"})");
}

}  // namespace
