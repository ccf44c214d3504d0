#include <gtest/gtest.h>

#include <fstream>

#include "server/tiles/mount_doc.hpp"
#include "server/web_tiles/web_tiles.hpp"
#include "tests/support/support.hpp"

namespace wt = quillory::web_tiles;
namespace fs = std::filesystem;

namespace {

class Trees : public ::testing::Test {
 protected:
  void SetUp() override {
    env.unset("JOLV_WEB_TILES_REMOTE");
    env.unset("BIND_ADDR");
    env.unset("BASE_PATH");
  }
  fs::path write(const std::string& rel, const std::string& text) {
    fs::path p = dir.path() / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
    return p;
  }
  fs::path services() const { return dir.path() / "nginx/services.d"; }
  fs::path locations() const { return dir.path() / "nginx/locations.d"; }
  wt::Generated read(std::optional<std::uint16_t> own = std::nullopt) {
    return wt::generated_in({services(), locations()}, own, true);
  }
  static std::vector<std::string> names(const wt::Generated& g) {
    std::vector<std::string> out;
    for (const auto& t : g.tiles) out.push_back(t.name);
    return out;
  }
  qy::testing::TempDir dir;
  qy::testing::ScopedEnv env;
};

TEST_F(Trees, OneProxyLocationGivesOneTileAndItsDocument) {
  auto file = write("nginx/services.d/app.conf", "# app\nlocation / {\n  proxy_pass http://127.0.0.1:9000/;\n}\n");
  fs::create_directories(locations());
  auto g = read();
  EXPECT_TRUE(g.warnings.empty());
  ASSERT_EQ(g.tiles.size(), 1u);
  const auto& t = g.tiles[0];
  EXPECT_EQ(t.name, "app");
  EXPECT_EQ(t.title, "🌐 /");
  EXPECT_EQ(t.kind, "http");
  EXPECT_EQ(t.target, "http://127.0.0.1:9000");
  EXPECT_EQ(t.port, 9000);
  EXPECT_FALSE(t.remote || t.tree || t.self || t.shadowed);
  EXPECT_EQ(t.line, 2u);
  ASSERT_EQ(g.mounts.size(), 1u);
  std::string f = file.string();
  EXPECT_EQ(quillory::tile_mount::write_mount_doc_compact(g.mounts[0]),
            R"({"protocol":"jolv-tile/1","name":"app","title":"🌐 /","version":"0.1.0",)"
            R"("description":"nginx services · / http · )" + f + R"(:2",)"
            R"("provider":{"kind":"http","base":"http://127.0.0.1:9000","timeout_ms":30000},"a11y":[],)"
            R"("tags":["web","nginx","services","generated"],"source":")" + f + R"(",)"
            R"("hydration":[{"id":"nginx","status":"declared","evidence":[")" + f +
                R"(:2 location / → http://127.0.0.1:9000"],"note":""}]})");
}

// The record and its evidence show where a tile points without user
// information or query; the provider keeps the query to proxy to it.
TEST_F(Trees, RecordsAndEvidenceLoseUserAndQuery) {
  auto file = write("nginx/services.d/q.conf",
                    "location /a/ { proxy_pass http://u:pw@127.0.0.1:9100/base?key=secret; }\n"
                    "location /b/ { proxy_pass https://tok@remote.example/x?sig=1; }\n");
  fs::create_directories(locations());
  auto g = read();
  struct {
    std::string target, provider;  // provider empty: not mounted
  } want[] = {{"http://127.0.0.1:9100/base", "http://127.0.0.1:9100/base?key=secret"},
              {"https://remote.example/x", ""}};
  ASSERT_EQ(g.tiles.size(), 2u);
  std::size_t doc = 0;
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(g.tiles[i].target, want[i].target) << i;
    if (want[i].provider.empty()) continue;
    ASSERT_LT(doc, g.mounts.size());
    const auto& m = g.mounts[doc++];
    EXPECT_EQ(std::get<quillory::tile_mount::HttpProvider>(m.provider.v).base, want[i].provider);
    ASSERT_EQ(m.hydration.size(), 1u);
    EXPECT_EQ(m.hydration[0].evidence,
              std::vector<std::string>{file.string() + ":" + std::to_string(i + 1) + " location /a/ → " + want[i].target});
  }
  EXPECT_EQ(doc, g.mounts.size());
  EXPECT_EQ(g.warnings, std::vector<std::string>{file.string() + ": web tile 'q.b' not mounted: its target "
                                                                 "https://remote.example/x is not on this host "
                                                                 "(JOLV_WEB_TILES_REMOTE=1 mounts it)"});
  for (const auto& w : g.warnings) EXPECT_EQ(w.find("secret"), std::string::npos);
}

// A location that serves all of "/" is listed, never mounted.
TEST_F(Trees, WholeFileSystemLocationsAreListedNotMounted) {
  auto file = write("nginx/locations.d/fs.conf",
                    "location /all/ { root /; }\n"
                    "location /fs/ { alias /; }\n"
                    "location / { root //; }\n"
                    "location /ok/ { alias /srv/ok/; }\n");
  auto g = read();
  std::string f = file.string() + ": ";
  EXPECT_EQ(g.warnings, (std::vector<std::string>{
                            "nginx tree not found: " + services().string(),
                            f + "line 1: location /all/ not mounted (it serves the whole file system)",
                            f + "line 2: location /fs/ not mounted (it serves the whole file system)",
                            f + "line 3: location / not mounted (it serves the whole file system)",
                        }));
  ASSERT_EQ(g.tiles.size(), 4u);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_FALSE(g.tiles[i].mounted) << g.tiles[i].route;
  EXPECT_EQ(g.tiles[0].target, "/all");
  EXPECT_EQ(g.tiles[1].target, "/");
  EXPECT_EQ(g.tiles[2].target, "/");
  EXPECT_TRUE(g.tiles[3].mounted);
  ASSERT_EQ(g.mounts.size(), 1u);
  EXPECT_EQ(std::get<quillory::tile_mount::StaticProvider>(g.mounts[0].provider.v).dir, "/srv/ok");
}

TEST_F(Trees, StaticLocationsNestedRoutesAndSkippedOnes) {
  auto file = write("nginx/locations.d/files.conf",
                    "server {\n"
                    "  location /files/ { alias /srv/files/; }\n"
                    "  location /docs/ { root /srv/www; }\n"
                    "  location /static/ {\n"
                    "    location images/ { root /srv/img/; }\n"
                    "  }\n"
                    "  location ~* \\.php$ { location /inner/ { root /x; } }\n"
                    "  location @named { proxy_pass http://127.0.0.1:1; }\n"
                    "  location /v$x { root /srv; }\n"
                    "  location /var/ { proxy_pass http://$upstream; alias /srv/var; }\n"
                    "  location = /exact { proxy_pass https://backend/; }\n"
                    "}\n");
  auto g = read();
  ASSERT_EQ(g.warnings.size(), 3u);
  EXPECT_EQ(g.warnings[0], "nginx tree not found: " + services().string());
  EXPECT_EQ(g.warnings[2], file.string() + ": web tile 'files.exact' not mounted: its target https://backend is not on "
                                           "this host (JOLV_WEB_TILES_REMOTE=1 mounts it)");
  EXPECT_EQ(g.warnings[1],
            file.string() + ": line 7: location ~ \\.php$ not mounted (nginx rewrites from its captures)");
  EXPECT_EQ(names(g), (std::vector<std::string>{"files.root", "files.docs", "files.static.images", "files.exact"}));
  ASSERT_EQ(g.tiles.size(), 4u);
  EXPECT_EQ(g.tiles[0].kind, "static");
  EXPECT_EQ(g.tiles[0].target, "/srv/files");
  EXPECT_EQ(g.tiles[0].port, std::nullopt);
  EXPECT_TRUE(g.tiles[0].tree);
  EXPECT_EQ(g.tiles[1].target, "/srv/www/docs");
  EXPECT_EQ(g.tiles[2].route, "/static/images/");
  EXPECT_EQ(g.tiles[2].target, "/srv/img/static/images");
  EXPECT_EQ(g.tiles[3].target, "https://backend");
  EXPECT_EQ(g.tiles[3].port, 443);
  EXPECT_TRUE(g.tiles[3].remote);
  // The remote tile is listed but has no document.
  ASSERT_EQ(g.mounts.size(), 3u);
  const auto& doc = g.mounts[0];
  EXPECT_EQ(std::get<quillory::tile_mount::StaticProvider>(doc.provider.v).dir, "/srv/files");
  EXPECT_EQ(std::get<quillory::tile_mount::StaticProvider>(doc.provider.v).index, "index.html");
  ASSERT_EQ(doc.hydration.size(), 2u);
  EXPECT_EQ(doc.hydration[1].id, "interface");
  EXPECT_EQ(doc.hydration[1].status, "deployed");
  EXPECT_EQ(doc.hydration[1].evidence, std::vector<std::string>{"served by this binary from /srv/files"});
}

TEST_F(Trees, GuardedLocationsAreSkippedWithAWarning) {
  write("nginx/snippets/auth.conf", "auth_basic \"team\";\nauth_basic_user_file /etc/htpasswd;\n");
  auto file = write("nginx/services.d/guard.conf",
                    "location /open/ { proxy_pass http://127.0.0.1:7001; }\n"
                    "location /basic/ { auth_basic \"x\"; proxy_pass http://127.0.0.1:7002; }\n"
                    "location /snippet/ { include snippets/auth.conf; proxy_pass http://127.0.0.1:7003; }\n"
                    "location /method/ { limit_except GET { deny all; } proxy_pass http://127.0.0.1:7004; }\n"
                    "location /internal/ { internal; alias /srv/secret; }\n"
                    "server {\n  allow 10.0.0.0/8;\n  location /inner/ { location /deeper/ { root /srv; } }\n}\n");
  fs::create_directories(locations());
  auto g = read();
  EXPECT_EQ(names(g), std::vector<std::string>{"guard"});
  std::string f = file.string() + ": ";
  EXPECT_EQ(g.warnings, (std::vector<std::string>{
                            f + "line 2: location /basic/ not mounted (nginx guards it with auth_basic)",
                            f + "line 3: location /snippet/ not mounted (nginx guards it with auth_basic)",
                            f + "line 4: location /method/ not mounted (nginx guards it with deny)",
                            f + "line 5: location /internal/ not mounted (nginx guards it with internal)",
                            f + "line 8: location /inner/ not mounted (nginx guards it with allow)",
                        }));
}

TEST_F(Trees, IncludedLocationsCountForTheIncludingFile) {
  auto snippet = write("nginx/snippets/api.conf", "\nlocation /api/ { proxy_pass http://127.0.0.1:7100; }\n"
                                                  "location ~ ^/x { }\n");
  auto file = write("nginx/services.d/site.conf", "location / { proxy_pass http://127.0.0.1:7000; }\n"
                                                 "include snippets/api.conf;\n");
  fs::create_directories(locations());
  auto g = read();
  EXPECT_EQ(names(g), (std::vector<std::string>{"site.root", "site.api"}));
  EXPECT_EQ(g.tiles[1].file, snippet);
  EXPECT_EQ(g.tiles[1].line, 2u);
  EXPECT_EQ(g.mounts[1].source, snippet.string());
  EXPECT_EQ(g.warnings, std::vector<std::string>{file.string() + ": " + snippet.string() +
                                                 ": line 3: location ~ ^/x not mounted (nginx rewrites from its captures)"});
}

TEST_F(Trees, NamesAcrossFilesAndDirectories) {
  write("nginx/services.d/app.conf", "location / { proxy_pass http://127.0.0.1:1; }\n"
                                     "location /api/ { proxy_pass http://127.0.0.1:2; }\n");
  write("nginx/locations.d/app.conf", "location / { proxy_pass http://127.0.0.1:3; }\n"
                                      "location /api/ { proxy_pass http://127.0.0.1:4; }\n");
  write("nginx/locations.d/---.conf", "location /w { root /srv; }\n");
  write("nginx/locations.d/Ünïcode Name.conf", "location /u { root /srv; }\n");
  write("nginx/locations.d/notes.txt", "location /t { root /srv; }\n");
  std::string long_route = "/" + std::string(50, 'r') + "/";
  write("nginx/locations.d/zz" + std::string(40, 'z') + ".conf",
        "location " + long_route + " { root /a; }\nlocation " + long_route + "x { root /a; }\n"
        "location " + long_route + "/ { root /a; }\n");
  auto g = read();
  std::string base = "zz" + std::string(40, 'z');
  std::string cut = (base + "." + std::string(40, 'r')).substr(0, 62);
  EXPECT_EQ(names(g), (std::vector<std::string>{"app.root", "app.api", "web", "app.root-2", "app.api-2",
                                                cut + "-2", cut + "-3", cut + "-4", "n-code-name"}));
  for (const auto& n : names(g)) EXPECT_LE(n.size(), 64u);
}

TEST_F(Trees, Utf8RoutesAndSeparators) {
  // A no-break space and an ideographic space separate words like blanks.
  write("nginx/services.d/intl.conf",
        "location\u00a0/café/\u3000{ proxy_pass http://127.0.0.1:7200; }\n"
        "location /日本/ { alias /srv/日本/; }\n");
  fs::create_directories(locations());
  auto g = read();
  EXPECT_TRUE(g.warnings.empty());
  EXPECT_EQ(names(g), (std::vector<std::string>{"intl.caf", "intl.root"}));
  ASSERT_EQ(g.tiles.size(), 2u);
  EXPECT_EQ(g.tiles[0].title, "🌐 /café/");
  EXPECT_EQ(g.tiles[1].target, "/srv/日本");
}

TEST_F(Trees, SelfProxyAndTheOwnPort) {
  write("nginx/services.d/self.conf", "location / { proxy_pass http://localhost:8090/x; }\n");
  fs::create_directories(locations());
  auto own = read(8090);
  ASSERT_EQ(own.tiles.size(), 1u);
  EXPECT_TRUE(own.tiles[0].self);
  EXPECT_TRUE(own.mounts.empty());
  auto other = read(std::nullopt);
  EXPECT_FALSE(other.tiles[0].self);
  EXPECT_EQ(other.mounts.size(), 1u);

  struct {
    const char* bind;
    std::optional<std::uint16_t> port;
  } binds[] = {{"127.0.0.1:8090", 8090}, {"[::1]:+80", 80}, {"h:+", std::nullopt}, {"h:-1", std::nullopt},
               {"h:99999", std::nullopt}, {"h:", std::nullopt}, {"localhost", std::nullopt}};
  for (const auto& b : binds) {
    env.set("BIND_ADDR", b.bind);
    EXPECT_EQ(wt::own_port(), b.port) << b.bind;
  }
  env.unset("BIND_ADDR");
  EXPECT_EQ(wt::own_port(), std::nullopt);
}

TEST_F(Trees, RemoteTargetsMountOnlyWhenAllowed) {
  write("nginx/services.d/up.conf", "location / { proxy_pass http://user:token@backend:8080/; }\n");
  fs::create_directories(locations());
  auto g = read();
  ASSERT_EQ(g.tiles.size(), 1u);
  EXPECT_EQ(g.tiles[0].target, "http://backend:8080");
  EXPECT_TRUE(g.mounts.empty());
  ASSERT_EQ(g.warnings.size(), 1u);
  EXPECT_NE(g.warnings[0].find("web tile 'up' not mounted: its target http://backend:8080 is not on this host"),
            std::string::npos);
  env.set("JOLV_WEB_TILES_REMOTE", "1");
  auto allowed = read();
  EXPECT_EQ(allowed.mounts.size(), 1u);
  EXPECT_TRUE(allowed.warnings.empty());
}

TEST_F(Trees, DirectoryListAndBrokenFiles) {
  auto bad = write("nginx/services.d/bad.conf", "location / { proxy_pass http://127.0.0.1:1; }\n}\n");
  write("nginx/services.d/good.conf", "location / { proxy_pass http://127.0.0.1:2; }\n");
  fs::create_directories(services() / "dir.conf");
  auto g = wt::generated_in({services()}, std::nullopt, false);
  EXPECT_EQ(names(g), std::vector<std::string>{"good"});
  ASSERT_EQ(g.warnings.size(), 2u);
  EXPECT_EQ(g.warnings[0], bad.string() + ": line 2: unexpected '}'");
  EXPECT_NE(g.warnings[1].find((services() / "dir.conf").string() + ": "), std::string::npos);
  EXPECT_TRUE(wt::generated_in({dir.path() / "absent"}, std::nullopt, false).warnings.empty());

  env.set("JOLV_NGINX_TILE_DIRS", " /a :: /b");
  EXPECT_EQ(wt::tile_dirs(), (std::vector<fs::path>{"/a", "/b"}));
  env.set("JOLV_NGINX_TILE_DIRS", "");
  EXPECT_TRUE(wt::tile_dirs().empty());
  auto none = wt::generated();
  EXPECT_TRUE(none.tiles.empty() && none.warnings.empty());
  env.unset("JOLV_NGINX_TILE_DIRS");
  EXPECT_EQ(wt::tile_dirs(), (std::vector<fs::path>{"/etc/nginx/services.d", "/etc/nginx/locations.d"}));
}

TEST(WebTileNaming, SlugsAndSuffixes) {
  struct {
    const char* text;
    std::size_t limit;
    const char* want;
  } slugs[] = {{"My App", 64, "my-app"}, {"--a..b--", 64, "a..b"}, {"Café au lait", 64, "caf-au-lait"},
               {"abc-def", 4, "abc"}, {"...", 64, ""}, {"a_b.c", 64, "a_b.c"}};
  for (const auto& s : slugs) EXPECT_EQ(wt::slug(s.text, s.limit), s.want) << s.text;
  std::string sixty_four(64, 'n');
  EXPECT_EQ(wt::with_suffix(sixty_four, 2), std::string(62, 'n') + "-2");
  EXPECT_EQ(wt::with_suffix(std::string(61, 'n') + "-x", 10), std::string(61, 'n') + "-10");
  EXPECT_EQ(wt::with_suffix("short", 3), "short-3");
  std::set<std::string> taken;
  EXPECT_EQ(wt::unique("a", taken), "a");
  EXPECT_EQ(wt::unique("a", taken), "a-2");
  EXPECT_EQ(wt::unique("a", taken), "a-3");
}

TEST(WebTileUrls, LoopbackAndPorts) {
  struct {
    const char* url;
    bool loopback;
    std::optional<std::uint16_t> port;
  } cases[] = {
      {"http://127.0.0.1:9000", true, 9000}, {"http://localhost", true, 80},  {"https://backend", false, 443},
      {"http://backend", false, 80},         {"http://[::1]:7000", true, 7000}, {"http://[::1]", true, 80},
      {"http://u@localhost:1/x", true, 1},   {"ftp://localhost", true, std::nullopt}, {"localhost:80", false, std::nullopt},
      {"http://", false, 80},                {"http://h:+8", false, 8},        {"http://h:99999", false, 80},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(wt::is_loopback(c.url), c.loopback) << c.url;
    EXPECT_EQ(wt::url_port(c.url), c.port) << c.url;
  }
}

}  // namespace
