/*
 * Checks how registry text becomes rows, how a name becomes an address, and how text is escaped
 * for HTML. Tests that need a file write it to a temporary directory and point HARBORD_REGISTRY at
 * it before calling load(); the others hand JSON straight to parse_registry(). Addresses of
 * built-in tiles also depend on BIND_ADDR, so the resolve test sets it first. Error texts and JSON
 * dumps are compared literally, which makes their wording and key order part of the contract.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "server/mesh/registry.hpp"
#include "tests/support/support.hpp"

namespace {

using namespace quillory::ports;

// The temporary stream is destroyed at the end of the statement, so the text is flushed and closed
// before the next load() reads it. Opening truncates, so nothing of the previous case remains.
void write(const std::filesystem::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

TEST(Registry, LoadGivesTheRowsOrTheExactError) {
  qy::testing::TempDir dir;
  qy::testing::ScopedEnv env;
  const auto p = dir.path() / "ports.json";
  // Answers name the file alone; its place on the host goes to the log.
  const std::string ps = "ports.json";
  struct Case {
    std::string text;
    std::string error_prefix;  // "" when it loads
  };
  // Port 65535 loads and 65536 fails, which pins the u16 limit. Unknown keys such as "other" and
  // "mdns" are ignored, while a repeated known key is an error.
  const std::vector<Case> cases = {
      {"{}", ""},
      {R"({"allocations":[{"name":"a","port":1}],"other":5})", ""},
      {R"({"allocations":[{"name":"a","port":65535,"mdns":{"x":1}}]})", ""},
      {R"({"allocations":[{"name":"a","port":65536}]})",
       "cannot parse " + ps + ": invalid value: integer `65536`, expected u16"},
      {R"({"allocations":[{"name":"a","port":-1}]})", "cannot parse " + ps + ": invalid value: integer `-1`, expected u16"},
      {R"({"allocations":[{"name":"a","port":1,"owner":null}]})", "cannot parse " + ps + ": invalid type: null"},
      {R"({"allocations":[{"name":"a","port":1,"name":"b"}]})", "cannot parse " + ps + ": duplicate field `name`"},
      {R"({"allocations":[{"port":1}]})", "cannot parse " + ps + ": missing field `name`"},
      {R"({"allocations":[["a",1]]})", "cannot parse " + ps + ": invalid type: sequence"},
      {"[]", "cannot parse " + ps + ": invalid type: sequence"},
      {"{", "cannot parse " + ps + ": "},
  };
  env.set("HARBORD_REGISTRY", p.string());
  // The variable stays the same while the file changes, so this also shows that load() reads the
  // file again on each call.
  for (const auto& c : cases) {
    write(p, c.text);
    auto r = load();
    if (c.error_prefix.empty()) {
      EXPECT_TRUE(r) << c.text << " " << (r ? "" : r.error());
    } else {
      // This must be an ASSERT, because calling error() on a result that holds a value is
      // undefined.
      ASSERT_FALSE(r) << c.text;
      // Only the prefix is compared, so the parser's own wording may follow it; for "{" nothing
      // after the file name is fixed.
      EXPECT_EQ(r.error().substr(0, c.error_prefix.size()), c.error_prefix) << r.error();
      EXPECT_NE(r.error().find(" at line 1 column "), std::string::npos) << r.error();
    }
  }

  write(p, R"({"allocations":[{"name":"a","port":7}],"routes":[{"alloc":"a"},{"upstream":"u","note":null}]})");
  auto r = load();
  ASSERT_TRUE(r);
  ASSERT_EQ(r->allocations.size(), 1u);
  const Allocation& a = r->allocations[0];
  EXPECT_EQ(a.proto, "tcp");
  EXPECT_EQ(a.owner, "");
  EXPECT_FALSE(a.scope || a.managed || a.note || a.justification || a.addr);
  EXPECT_EQ(socket(a), "127.0.0.1:7");
  ASSERT_EQ(r->routes.size(), 2u);
  EXPECT_EQ(r->routes[0].upstream, "");
  EXPECT_EQ(r->routes[1].alloc, "");

  std::filesystem::remove(p);
  ASSERT_FALSE(load());
  EXPECT_EQ(load().error(), "cannot read " + ps + ": No such file or directory (os error 2)");
  // A variable set to the empty string counts as an empty path, not as unset, so the error has
  // nothing between "read " and the colon.
  env.set("HARBORD_REGISTRY", "");
  EXPECT_EQ(load().error().substr(0, 14), "cannot read : ");
  env.unset("HARBORD_REGISTRY");
  EXPECT_EQ(source(), "ports.json");
}

// An explicit null and a left-out key both read as no value, and both are written back as null.
// The dump lists keys alphabetically because nlohmann::json keeps objects sorted by default.
TEST(Registry, ManagedNullAndAbsentAreBothAbsent) {
  auto r = parse_registry(R"({"allocations":[{"name":"a","port":1,"managed":null},{"name":"b","port":2,"managed":true}]})");
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->allocations[0].managed.has_value());
  EXPECT_EQ(allocation_json(r->allocations[0]).dump(),
            R"({"addr":null,"justification":null,"managed":null,"name":"a","note":null,"owner":"","port":1,"proto":"tcp","scope":null})");
  EXPECT_EQ(allocation_json(r->allocations[1])["managed"], true);
}

TEST(Registry, SelfBaseFromBindAddr) {
  qy::testing::ScopedEnv env;
  const std::vector<std::pair<std::optional<std::string>, std::string>> cases = {
      {std::nullopt, "127.0.0.1:8090"},
      {"0.0.0.0:8090", "127.0.0.1:8090"},
      {"http://0.0.0.0:9000/", "127.0.0.1:9000"},
      {"http://http://0.0.0.0:9000//", "127.0.0.1:9000"},
      {"[::]:8090", "[::]:8090"},
      {"https://h/", "https://h"},
      {"", ""},
  };
  for (const auto& [v, want] : cases) {
    if (v) env.set("BIND_ADDR", *v); else env.unset("BIND_ADDR");
    EXPECT_EQ(self_base(), want) << v.value_or("(unset)");
  }
}

TEST(Registry, ResolveTriesAllocationsThenEndpoints) {
  qy::testing::ScopedEnv env;
  env.set("BIND_ADDR", "http://0.0.0.0:9000/");
  // The duplicate "web" rows show that the first one wins. The names "tile-ipfs" and "/x" look
  // like tile spellings but are plain allocations, and must match exactly as written.
  auto reg = parse_registry(R"({"allocations":[
    {"name":"web","port":80,"note":"first"},{"name":"web","port":81},
    {"name":"tile-ipfs","port":5001},{"name":"/x","port":9},
    {"name":"zero","port":1,"addr":"0.0.0.0"},{"name":"six","port":8080,"addr":"::1"}]})");
  ASSERT_TRUE(reg);
  struct Case {
    std::string name;
    // An empty want_name means the name must not resolve, and the loop then skips the other
    // fields. Rows that do resolve must fill kind and url, which are dereferenced.
    std::optional<std::string> want_name, kind, url, socket, path;
  };
  const std::vector<Case> cases = {
      {"tile-ports", "tile-ports", "tile", "http://127.0.0.1:9000/tile/ports", std::nullopt, "/tile/ports"},
      {"/tile-ports", "tile-ports", "tile", "http://127.0.0.1:9000/tile/ports", std::nullopt, "/tile/ports"},
      {"tile/ports", "tile-ports", "tile", "http://127.0.0.1:9000/tile/ports", std::nullopt, "/tile/ports"},
      {"/tile/ports", "tile-ports", "tile", "http://127.0.0.1:9000/tile/ports", std::nullopt, "/tile/ports"},
      {"web-tiles", "tile-web-tiles", "tile", "http://127.0.0.1:9000/web-tiles", std::nullopt, "/web-tiles"},
      {"tile-web-tiles", "tile-web-tiles", "tile", "http://127.0.0.1:9000/web-tiles", std::nullopt, "/web-tiles"},
      {"tile-ipfs", "tile-ipfs", "port", "http://127.0.0.1:5001", "127.0.0.1:5001", std::nullopt},
      {"web", "web", "port", "http://127.0.0.1:80", "127.0.0.1:80", std::nullopt},
      {"/x", "/x", "port", "http://127.0.0.1:9", "127.0.0.1:9", std::nullopt},
      {"x", std::nullopt},
      {"zero", "zero", "port", "http://0.0.0.0:1", "0.0.0.0:1", std::nullopt},
      // The socket keeps the address as written; the URL brackets it.
      {"six", "six", "port", "http://[::1]:8080", "::1:8080", std::nullopt},
      {"Tile-Ports", std::nullopt},
      {"nothing", std::nullopt},
  };
  for (const auto& c : cases) {
    auto a = resolve(*reg, c.name);
    ASSERT_EQ(a.has_value(), c.want_name.has_value()) << c.name;
    if (!a) continue;
    EXPECT_EQ(a->name, *c.want_name) << c.name;
    EXPECT_EQ(a->kind, *c.kind) << c.name;
    EXPECT_EQ(a->url, *c.url) << c.name;
    EXPECT_EQ(a->socket, c.socket) << c.name;
    EXPECT_EQ(a->path, c.path) << c.name;
  }
  EXPECT_EQ(resolve(*reg, "web")->note, "first");
  EXPECT_EQ(address_json(*resolve(*reg, "/tile/ports")).dump(),
            R"({"kind":"tile","name":"tile-ports","note":"harbord's registry as a tile: this table","path":"/tile/ports","socket":null,"url":"http://127.0.0.1:9000/tile/ports"})");
}

TEST(Registry, HtmlEscapeLeavesTheApostrophe) {
  // Since the apostrophe passes through, escaped text belongs in double-quoted attributes, not
  // single-quoted ones. An existing "&lt;" is escaped again, so callers must escape exactly once.
  EXPECT_EQ(html_escape("<a href=\"x\">&'</a>"), "&lt;a href=&quot;x&quot;&gt;&amp;'&lt;/a&gt;");
  EXPECT_EQ(html_escape("&lt;"), "&amp;lt;");
}

}  // namespace
