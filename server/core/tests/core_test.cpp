/*
 * Checks the server's core against values worked out by hand: how settings are read, how slots are
 * counted, how the route table is numbered and mounted, and how the OpenAPI document is built from
 * such a table. Settings are read through a lookup over a map, except for BASE_PATH, which needs
 * the real process environment. The mounting tests bind handlers that answer with their own name,
 * so a response body tells which row was reached. Many documents are compared as whole JSON
 * values, so a changed wording in the generator fails here too.
 */
#include <algorithm>
#include <cstdlib>
#include <map>
#include <set>

#include <gtest/gtest.h>

#include "server/core/openapi.hpp"
#include "server/core/routes.hpp"
#include "server/core/settings.hpp"
#include "server/core/slot_gate.hpp"

namespace {

using quillory::core::read_settings;
using quillory::core::RouteKind;
using quillory::core::RouteSink;

// An environment held in a map, which also notes every name it is asked for, in order. The lookup
// keeps a pointer to this object, so the FakeEnv has to outlive it, and a later change of vars
// changes what the lookup answers.
struct FakeEnv {
  std::map<std::string, std::string> vars;
  // Mutable because lookup() is const and its lambda appends here through a const pointer.
  mutable std::vector<std::string> asked;
  qy::cli::EnvLookup lookup() const {
    return [this](const char* name) -> std::optional<std::string> {
      asked.emplace_back(name);
      auto it = vars.find(name);
      if (it == vars.end()) return std::nullopt;
      return it->second;
    };
  }
};

// With nothing set, optional fields stay empty and the others take their built-in values. The
// spool is passed in rather than asked for, and both state files are placed below it.
TEST(CoreSettings, DefaultsWithEmptyEnvironment) {
  FakeEnv env;
  auto s = read_settings(env.lookup(), "/mnt/data1/spool/uucp/pastebin");
  EXPECT_EQ(s.bind_addr, "127.0.0.1:8090");
  EXPECT_EQ(s.room_control_state, "/mnt/data1/spool/uucp/pastebin/.rooms/state.json");
  EXPECT_EQ(s.room_control_ipfs_api, "local");
  EXPECT_FALSE(s.ipfs_write_token);
  EXPECT_EQ(s.room_registry_url, "http://127.0.0.1:4000");
  EXPECT_EQ(s.package_routes_state, "/mnt/data1/spool/uucp/pastebin/.package-routes/state.json");
  EXPECT_FALSE(s.package_registry_url);
  EXPECT_FALSE(s.package_workflows_toml);
  EXPECT_EQ(s.tiles_dir, "");
  EXPECT_EQ(s.mesh_relay_id, "relay-local");
  EXPECT_EQ(s.mesh_relay_url, "http://127.0.0.1:8090");
  EXPECT_TRUE(s.mesh_peer_relays.empty());
  EXPECT_FALSE(s.mesh_data_dir);
  EXPECT_EQ(s.pg_host, "localhost");
  EXPECT_EQ(s.pg_port, 5432);
  EXPECT_EQ(s.pg_db, "postgres");
  // TILE_CHROOTS is only read with a tile directory.
  EXPECT_EQ(std::count(env.asked.begin(), env.asked.end(), "TILE_CHROOTS"), 0);
}

// Each variable hits one edge: blank text where blank falls back, padded text that must keep its
// padding, and set but empty values where empty is still a value.
TEST(CoreSettings, BlankAndSetValues) {
  FakeEnv env;
  env.vars = {{"ROOM_CONTROL_STATE", "   "},
              {"ROOM_CONTROL_IPFS_API", " http://127.0.0.1:5001 "},
              {"IPFS_WRITE_TOKEN", " \t"},
              {"PELMOR_URL", "  "},
              {"PACKAGE_ROUTES_STATE", " /x/state.json "},
              {"BIND_ADDR", ""},
              {"TILES_DIR", ""},
              {"TILE_CHROOTS", "ignored"},
              {"MESH_PEER_RELAYS", " http://a:1 , ,http://b:2 ,"},
              {"MESH_DATA_DIR", ""}};
  auto s = read_settings(env.lookup(), "/sp");
  EXPECT_EQ(s.room_control_state, "/sp/.rooms/state.json");
  EXPECT_EQ(s.room_control_ipfs_api, " http://127.0.0.1:5001 ");  // untrimmed
  EXPECT_FALSE(s.ipfs_write_token);
  EXPECT_EQ(s.room_registry_url, "http://127.0.0.1:4000");
  // One blank PELMOR_URL has two results: the room field above falls back to its default, while
  // this one keeps the two spaces.
  ASSERT_TRUE(s.package_registry_url);
  EXPECT_EQ(*s.package_registry_url, "  ");  // blank values are passed on
  EXPECT_EQ(s.package_routes_state, " /x/state.json ");
  EXPECT_EQ(s.bind_addr, "");
  // TILES_DIR is set but empty, which counts as no directory, so the value of TILE_CHROOTS is not
  // taken up.
  EXPECT_FALSE(s.tile_chroots);
  EXPECT_EQ(s.mesh_peer_relays, (std::vector<std::string>{"http://a:1", "http://b:2"}));
  ASSERT_TRUE(s.mesh_data_dir);
  EXPECT_EQ(*s.mesh_data_dir, "");

  env.vars = {{"TILES_DIR", "/tiles"}, {"TILE_CHROOTS", "git=/roots/git"}, {"IPFS_WRITE_TOKEN", " t "}};
  // A whole new Settings replaces the first one, so no field of the earlier reading is left over.
  s = read_settings(env.lookup(), "/sp");
  EXPECT_EQ(s.tile_chroots, "git=/roots/git");
  EXPECT_EQ(s.ipfs_write_token, " t ");
}

TEST(CoreSettings, BasePathReadAtEachCall) {
  const char* before = std::getenv("BASE_PATH");
  // Copied into a string because setenv and unsetenv may make the pointer from getenv invalid. The
  // saved value is put back at the end; otherwise later tests in this process would see what this
  // one set.
  std::optional<std::string> saved = before ? std::optional<std::string>(before) : std::nullopt;
  ::unsetenv("BASE_PATH");
  EXPECT_EQ(quillory::core::base_path(), "");
  ::setenv("BASE_PATH", "/pb/", 1);
  EXPECT_EQ(quillory::core::base_path(), "/pb/");  // kept as set
  ::setenv("BASE_PATH", "/p\xff", 1);
  EXPECT_EQ(quillory::core::base_path(), "");  // not UTF-8 counts as unset
  if (saved) ::setenv("BASE_PATH", saved->c_str(), 1);
  else ::unsetenv("BASE_PATH");
}

TEST(CoreSettings, BoundBaseUrl) {
  struct {
    const char* bind;
    std::uint16_t port;
    const char* url;
  } cases[] = {
      {"127.0.0.1:0", 43210, "http://127.0.0.1:43210"},  // the port bound, not the one asked for
      {"127.0.0.1:8091", 8091, "http://127.0.0.1:8091"},
      {"localhost:9", 9, "http://localhost:9"},
      {"0.0.0.0:8090", 8090, "http://127.0.0.1:8090"},  // the wildcard names no host to call
      {":8090", 8090, "http://127.0.0.1:8090"},
      {"[::1]:80", 80, "http://[::1]:80"},
      {"[::]:7000", 7000, "http://[::1]:7000"},
      {"[::1]", 5, "http://[::1]:5"},
  };
  for (const auto& c : cases) EXPECT_EQ(quillory::core::bound_base_url(c.bind, c.port), c.url) << c.bind;
  // Holds only while nothing in this process has called set_bound_address: the bound URL is one
  // value for the whole process and nothing here resets it. After this test default_base_url()
  // goes on giving port 40001, so another test that expects the default must run earlier.
  EXPECT_EQ(quillory::core::default_base_url(), "http://127.0.0.1:8090");
  quillory::core::set_bound_address("127.0.0.1:0", 40001);
  EXPECT_EQ(quillory::core::default_base_url(), "http://127.0.0.1:40001");
}

TEST(CoreSlotGate, AdmitsUpToItsSlots) {
  // A gate with zero slots would refuse every caller for good, so the constructor raises the count
  // to one.
  quillory::core::SlotGate none(0);
  EXPECT_EQ(none.slots(), 1u);
  quillory::core::SlotGate gate(2);
  {
    // The three are built from left to right: a and b take the two slots and c finds none.
    quillory::core::SlotGate::Slot a(gate), b(gate), c(gate);
    EXPECT_TRUE(a && b);
    EXPECT_FALSE(c);
    // A refused attempt leaves the count as it was, so it needs no matching leave().
    EXPECT_FALSE(gate.try_enter());
  }
  // The block has ended: a and b each gave a slot back and c gave none, so exactly two callers fit
  // again. Had c called leave() as well, the unsigned count would have wrapped from 0 to its
  // largest value and this call would be refused.
  EXPECT_TRUE(gate.try_enter());
  EXPECT_TRUE(gate.try_enter());
  EXPECT_FALSE(gate.try_enter());
}

// 65535 is the largest number that fits in 16 bits, and 65536 falls back to the default instead of
// wrapping to 0. A single plus sign is accepted, white space is not trimmed, and "0080" is read as
// decimal 80, not as octal. "0" is kept as a port of its own and does not stand for the default.
TEST(CoreSettings, PgPort) {
  struct Case {
    std::optional<std::string_view> in;
    std::uint16_t want;
  } cases[] = {{std::nullopt, 5432}, {"6543", 6543}, {"+6543", 6543}, {"0", 0},     {"65535", 65535},
               {"65536", 5432},      {"-1", 5432},   {"abc", 5432},   {"", 5432},   {"+", 5432},
               {"++1", 5432},        {" 1", 5432},   {"1 ", 5432},    {"0080", 80}};
  for (const auto& c : cases)
    EXPECT_EQ(quillory::core::parse_pg_port(c.in), c.want) << (c.in ? *c.in : "(unset)");
}

// Pins the shape of the real route table: numbers run from 1 without a gap, and no pair of method
// and pattern occurs twice. Adding or removing a route changes the counts and may shift the
// numbers checked at the end, so these have to be updated together with the table.
TEST(CoreRouteRows, TableShape) {
  auto rows = quillory::core::route_rows();
  ASSERT_EQ(rows.size(), 223u);
  std::set<std::string_view> resource_patterns;
  std::size_t resource_rows = 0;
  std::set<std::pair<std::string_view, std::string_view>> seen;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].number, static_cast<int>(i + 1));
    // insert reports false in second when the pair was already there. The same pattern under
    // another method is a different pair and is allowed.
    EXPECT_TRUE(seen.insert({rows[i].method, rows[i].pattern}).second) << rows[i].number;
    if (rows[i].kind == RouteKind::resource) {
      ++resource_rows;
      resource_patterns.insert(rows[i].pattern);
    }
  }
  EXPECT_EQ(resource_rows, 11u);
  // Fewer patterns than rows, because a resource gathers several methods under one pattern.
  EXPECT_EQ(resource_patterns.size(), 5u);
  // Numbers start at 1, so 0 and 224, one past the last row, give a null pointer. The lookups
  // below use the pointer unchecked, which is fine only because their numbers lie within the 223
  // rows asserted above.
  EXPECT_EQ(quillory::core::route_row(0), nullptr);
  EXPECT_EQ(quillory::core::route_row(224), nullptr);
  EXPECT_EQ(quillory::core::route_row(220)->pattern, "/tile/{mount}/{tail:.*}");
  EXPECT_EQ(quillory::core::route_row(221)->pattern, "/mcp");
  EXPECT_EQ(quillory::core::route_row(222)->method, "DELETE");
  EXPECT_EQ(quillory::core::route_row(223)->pattern, "/favicon.ico");
}

// Gives a handler whose answer is its own name. The name is captured by copy because the handler
// outlives this call.
qy::http::Handler tag(std::string name) {
  return [name](qy::http::Request&) { return qy::http::Response::text(200, name); };
}

// Runs one request with an empty body through the router alone, without a socket or a listener.
// The status is written only when the caller passes a place for it.
std::string served(const qy::http::Router& r, std::string_view method, std::string_view path,
                   int* status = nullptr) {
  auto req = qy::http::Request::with_body(std::string(method), std::string(path), "");
  auto res = r.handle(req);
  if (status) *status = res.status;
  return res.body;
}

// Row order matters where two patterns fit one path. Row 82 stands before 87, so "/ipfs/download"
// is not taken for a {cid}, and row 174 stands before 219, so "/tile/ipfs/status" is not taken for
// a mount. Here 219 and 87 are added before those rows, so a sink that followed the order of the
// calls would answer from the wrong ones.
TEST(CoreRouteSink, MountsInRowOrderWithResources) {
  RouteSink sink(nullptr);
  // Bound out of order on purpose: the table decides.
  sink.add(219, "GET", "/tile/{mount}/{tail:.*}", tag("219"));
  sink.add(174, "GET", "/tile/ipfs/status", tag("174"));
  sink.add(218, "GET", "/tile/{mount}", tag("218"));
  sink.add(87, "GET", "/ipfs/{cid}", tag("87"));
  sink.add(82, "GET", "/ipfs/download", tag("82"));
  sink.add(215, "GET", "/api/tiles/{name}", tag("215"));
  sink.add(207, "POST", "/api/tiles/reload", tag("207"));
  sink.add(42, "GET", "/login", tag("42"));
  // A wrong binding is recorded in errors() instead of being reported at the call, so the list is
  // checked before anything is mounted.
  ASSERT_TRUE(sink.errors().empty());
  EXPECT_EQ(sink.bound_count(), 8u);

  qy::http::Router router;
  ASSERT_TRUE(sink.mount(router));

  // A path that some bound pattern fits gives 405 when the method is wrong, and a path that fits
  // none gives 404. "/tile/other/" reaches row 219 because ".*" also matches an empty tail, while
  // "/tile/other" lacks the second slash and reaches row 218.
  struct Case {
    std::string_view method, path;
    int status;
    std::string_view body;
  } cases[] = {
      {"GET", "/ipfs/download", 200, "82"},
      {"GET", "/ipfs/bafkreiabc", 200, "87"},
      {"GET", "/tile/ipfs/status", 200, "174"},
      {"GET", "/tile/other/status", 200, "219"},
      {"DELETE", "/tile/other/status", 405, ""},
      {"POST", "/tile/other/x", 405, ""},  // row 220 not bound: the resource lacks POST
      {"GET", "/tile/other", 200, "218"},
      {"GET", "/tile/other/", 200, "219"},
      {"POST", "/api/tiles/reload", 200, "207"},
      {"PUT", "/api/tiles/reload", 405, ""},
      {"PUT", "/login", 405, ""},  // a known path asked with a method none of its rows has
      {"GET", "/nothing", 404, ""},
  };
  for (const auto& c : cases) {
    int status = 0;
    std::string body = served(router, c.method, c.path, &status);
    EXPECT_EQ(status, c.status) << c.method << " " << c.path;
    // A refusal has an empty body here, so a handler that ran by mistake would show its number.
    EXPECT_EQ(body, c.body) << c.method << " " << c.path;
  }
}

TEST(CoreRouteSink, RefusesWrongBindings) {
  RouteSink sink(nullptr);
  sink.add(96, "PUT", "/api/ipfs/block/{cid}", tag("x"));     // row 96 is GET
  sink.add(221, "GET", "/x", tag("x"));                        // no such row
  sink.add(90, "POST", "/api/ipfs/add", tag("x"));
  sink.add(90, "POST", "/api/ipfs/add", tag("y"));             // twice
  sink.add(91, "GET", "/api/ipfs/stats", qy::http::Handler{});  // no handler
  // Four of the five calls are refused. The first binding of row 90 is good and only its repeat is
  // an error, which is why row 90 still counts as bound below.
  ASSERT_EQ(sink.errors().size(), 4u);
  EXPECT_EQ(sink.errors()[0], "route row 96 is GET /api/ipfs/block/{cid}, not PUT /api/ipfs/block/{cid}");
  EXPECT_TRUE(sink.bound(90));
  EXPECT_FALSE(sink.bound(96));
  qy::http::Router router;
  // One recorded error is enough to refuse the whole mount. The message begins with the first
  // error, and the router stays empty, without even the good binding of row 90.
  auto mounted = sink.mount(router);
  ASSERT_FALSE(mounted);
  EXPECT_TRUE(mounted.error().starts_with("route table: route row 96 is GET")) << mounted.error();
  EXPECT_EQ(router.size(), 0u);
}

TEST(CoreOpenApi, HeadTagsAndStableOutput) {
  // Both documents get the same three paths, in opposite orders, to show that the order of
  // registration leaves no trace in the output. p1 and p3 name one path with different methods, so
  // each document also has to merge them into a single entry.
  quillory::core::OpenApiDoc a("quillory", "0.2.0"), b("quillory", "0.2.0");
  quillory::core::ApiPath p1{"/pastebin/paste",
                             {{"post", {{"operationId", "create_paste"}, {"summary", "s"}}}}};
  quillory::core::ApiPath p2{"/pastebin/api/ooda", {{"get", {{"operationId", "api"}}}}};
  // This operation brings its own tag, which is kept in place of the group name passed to
  // add_path. p1 brings none and receives "handlers".
  quillory::core::ApiPath p3{"/pastebin/paste", {{"get", {{"tags", {"own"}}}}}};
  a.add_path(p1, "handlers");
  a.add_path(p2, "ooda");
  a.add_path(p3, "handlers");
  b.add_path(p3, "handlers");
  b.add_path(p2, "ooda");
  b.add_path(p1, "handlers");
  a.add_schema({"Paste", {{"type", "object"}}});
  b.add_schema({"Paste", {{"type", "object"}}});
  // The text is compared, not only the JSON value, so the order of the printed keys has to agree
  // as well.
  EXPECT_EQ(a.text(), b.text());

  // The reference is const, so operator[] cannot insert a missing key and the checks leave the
  // document as it was. In return, each key used here has to exist, as the library requires for
  // const access.
  const auto& j = a.json();
  EXPECT_EQ(j["info"]["title"], "quillory");
  EXPECT_EQ(j["info"]["version"], "0.2.0");
  EXPECT_TRUE(j["info"]["description"].get<std::string>().starts_with("The paste server of one operator's host."));
  EXPECT_EQ(j["info"]["license"],
            nlohmann::json({{"name", "All rights reserved"}, {"identifier", "LicenseRef-All-Rights-Reserved"}}));
  // Every operation's tag is listed once, in name order, with what it is about.
  EXPECT_EQ(j["tags"], nlohmann::json::parse(R"([
      {"name": "handlers", "description": "Pastes: posting, viewing and browsing"},
      {"name": "ooda", "description": "The observe-orient-decide-act frame and the arrival feed"},
      {"name": "own", "description": "The own routes"}])"));
  // The bodies a refusal may carry.
  EXPECT_EQ(j["components"]["schemas"]["Error"]["required"], nlohmann::json::array({"error"}));
  EXPECT_EQ(j["components"]["schemas"]["RefusalText"], nlohmann::json::parse(R"({"type":"string","description":"A refusal as plain text"})"));
  // The paths hold the base path: the server is the host itself.
  EXPECT_EQ(j["servers"], nlohmann::json::parse(R"([{"url":"/","description":"This server"}])"));
  EXPECT_EQ(j["paths"]["/pastebin/paste"]["post"]["tags"], nlohmann::json::array({"handlers"}));
  EXPECT_EQ(j["paths"]["/pastebin/paste"]["get"]["tags"], nlohmann::json::array({"own"}));
  EXPECT_EQ(j["paths"]["/pastebin/api/ooda"]["get"]["tags"], nlohmann::json::array({"ooda"}));
  EXPECT_EQ(j["components"]["schemas"]["Paste"]["type"], "object");
  EXPECT_LT(a.text().find("\"components\""), a.text().find("\"info\""));  // keys in order
}

// Router patterns may limit a field with a regular expression, while an OpenAPI path holds only
// the field's name. So "{x:[0-9]+}" becomes "{x}", even in the middle of a path, and everything
// outside the braces stays, a final slash included.
TEST(CoreOpenApi, PathsOfPatterns) {
  struct {
    std::string_view pattern, path;
  } cases[] = {
      {"/", "/"},
      {"/paste/{id}", "/paste/{id}"},
      {"/tile/{mount}/{tail:.*}", "/tile/{mount}/{tail}"},
      {"/git-view/{mount_id}/{path:.*}", "/git-view/{mount_id}/{path}"},
      {"/n/{x:[0-9]+}/y", "/n/{x}/y"},
      {"/pad/", "/pad/"},
  };
  for (const auto& c : cases) EXPECT_EQ(quillory::core::openapi_path(c.pattern), c.path) << c.pattern;
}

TEST(CoreOpenApi, RoutesFromTheTable) {
  using quillory::core::Caller;
  using quillory::core::RouteKind;
  // A small table made for this test, not the server's own. Rows 4 and 5 share a pattern and
  // differ in method, rows 6 and 7 differ only in the final slash, and row 8 has such a slash
  // without a twin.
  const quillory::core::RouteRow rows[] = {
      {1, "POST", "/paste", "intake", RouteKind::single},
      {2, "GET", "/raw/{id}", "reading", RouteKind::single},
      {3, "GET", "/api/search", "search", RouteKind::single},
      {4, "GET", "/tile/{mount}/{tail:.*}", "tiles", RouteKind::resource},
      {5, "POST", "/tile/{mount}/{tail:.*}", "tiles", RouteKind::resource},
      {6, "GET", "/pad", "reading", RouteKind::single},
      {7, "GET", "/pad/", "reading", RouteKind::single},
      {8, "GET", "/only/", "reading", RouteKind::single},
      {9, "POST", "/login", "intake", RouteKind::single},
      {10, "GET", "/tile/ipfs/start", "ipfs", RouteKind::single},
  };
  // Entries are joined to rows by number, not by position: they are out of order here, and rows 4,
  // 7 and 10 have none. In a query text, fields are separated by spaces, "!" marks a required one,
  // ":" gives the kind and "<=50" the number at which a larger value is held. Where request names
  // two schemas, they pair up in order with the two media types of request_type.
  const quillory::core::RouteDoc docs[] = {
      {1, "", "", Caller::agent},
      {3, "Search", "q  limit", Caller::anyone, "Query", "Hits"},
      {5, "", "", Caller::agent},
      {.number = 2, .refusals = "404"},
      {.number = 6, .query = "q! limit:integer flag:boolean n!:integer page:integer<=50"},
      {.number = 8, .request = "Cid Text", .request_type = "application/json text/plain"},
      {.number = 9,
       .request = "Credentials",
       .request_type = "application/x-www-form-urlencoded",
       .refusals = "400 415 429",
       .answers = "303"},
  };
  // Written like the row patterns, without the base path. Row 10 is a GET, so only this list makes
  // it count as a request that changes state.
  const std::string_view acting[] = {"/tile/ipfs/start"};
  // Matched by the field's name and not by a row number, so one entry serves each pattern that has
  // a {mount}.
  const quillory::core::PathField fields[] = {{"mount", "^[a-z]+$", "A mount's name"}};
  // Rows 2 and 4 name the media type of their success. Row 10 is not listed and has no entry in
  // docs either, so it shows the plain JSON fallback below.
  const quillory::core::RowAnswer answers[] = {{2, "text/plain"}, {4, "*/*"}};
  quillory::core::OpenApiDoc doc("quillory", "0.2.0");
  // A hand-written entry keeps what it says and only learns who may call
  // and the refusal that goes with it.
  doc.add_path({"/pb/paste", {{"post", {{"operationId", "create_paste"}, {"summary", "by hand"}}}}}, "handlers");
  // The base ends with a slash and each pattern begins with one; they are joined with a single
  // slash. "/pb/paste" then equals the key of the entry added by hand, and the two become one
  // operation.
  doc.add_routes(rows, docs, "/pb/", acting, fields, answers);
  const auto& j = doc.json();
  const nlohmann::json agent = nlohmann::json::parse(R"([{"agentBearer":[]},{"agentToken":[]},{"loginCookie":[]}])");
  // A refusal's bodies, and the refusals every route shares.
  const std::string bodies = R"("content": {"application/json": {"schema": {"$ref": "#/components/schemas/Error"}},
      "text/plain": {"schema": {"$ref": "#/components/schemas/RefusalText"}},
      "text/html": {"schema": {"$ref": "#/components/schemas/Page"}}})";
  // Builds the response expected for one refusal; only the description varies, as the three bodies
  // are the same each time. The reason is pasted into JSON text without escaping, so it must not
  // contain a double quote or a backslash.
  auto refusal = [&](std::string_view reason) {
    return nlohmann::json::parse("{\"description\": \"" + std::string(reason) + "\", " + bodies + "}");
  };
  // Busy has a header on top of the common bodies. The 429 of the login row is later compared with
  // this same header.
  nlohmann::json busy = refusal("Busy: no room for more work now; ask again after the Retry-After seconds");
  busy["headers"] = nlohmann::json::parse(
      R"({"Retry-After": {"description": "Seconds to wait before asking again", "schema": {"type": "integer", "minimum": 0}}})");
  const std::string host = "A Host this server does not answer under (add it to QUILLORY_ALLOWED_HOSTS)";
  const std::string host_or_site = host + ", or a request that changes state from another site (an Origin not "
                                          "this server's own, or Sec-Fetch-Site: cross-site)";
  const std::string control = "a header field holds a control byte";

  // The derived summary would have been "POST /paste", so "by hand" shows that the entry's own
  // text was kept. No 200 is added to an entry that did not list one. The 401 comes with
  // Caller::agent, and the 408 appears for this POST but not for the GET rows compared below.
  EXPECT_EQ(j["paths"]["/pb/paste"]["post"],
            nlohmann::json({{"operationId", "create_paste"}, {"summary", "by hand"}, {"tags", {"handlers"}},
                            {"security", agent},
                            {"responses",
                             {{"400", refusal("Refused: " + control)},
                              {"401", refusal("No agent: log in or send an agent token")},
                              {"403", refusal(host_or_site)},
                              {"408", refusal("The body came too slowly: send it again")},
                              {"503", busy}}}}));
  // Open to anyone: an empty security list, not none. A name in the path
  // may name nothing or not read.
  nlohmann::json raw = nlohmann::json::parse(R"({
      "operationId": "get_raw_id", "summary": "GET /raw/{id}", "tags": ["reading"], "security": [],
      "parameters": [{"name": "id", "in": "path", "required": true, "schema": {"type": "string"}}],
      "responses": {"200": {"description": "Answered", "content": {"text/plain": {"schema": {"type": "string"}}}}}})");
  // The wording of a 400 varies with the row. This row has a field in its path, row 3 has none and
  // mentions only the control byte, and row 9, which lists 400 among its refusals, has a third
  // text.
  raw["responses"]["400"] =
      refusal("Refused: a name in the path is not UTF-8, or the query or body does not read; or " + control);
  // This GET is not in the acting list, so its 403 speaks of the Host check alone and leaves out
  // the part about other sites.
  raw["responses"]["403"] = refusal(host);
  raw["responses"]["404"] = refusal("Nothing under that name");
  raw["responses"]["503"] = busy;
  EXPECT_EQ(j["paths"]["/pb/raw/{id}"]["get"], raw);
  // Here limit is written without a kind and is documented as a string; row 6 writes limit:integer
  // and gets an integer. A GET with a request schema still gets a requestBody, but no 408.
  nlohmann::json search = nlohmann::json::parse(R"({
      "operationId": "get_api_search", "summary": "Search", "tags": ["search"], "security": [],
      "parameters": [{"name": "q", "in": "query", "required": false, "schema": {"type": "string"}},
                     {"name": "limit", "in": "query", "required": false, "schema": {"type": "string"}}],
      "requestBody": {"required": true, "content": {"application/json": {"schema": {"$ref": "#/components/schemas/Query"}}}},
      "responses": {"200": {"description": "Answered",
                            "content": {"application/json": {"schema": {"$ref": "#/components/schemas/Hits"}}}}}})");
  search["responses"]["400"] = refusal("Refused: " + control);
  search["responses"]["403"] = refusal(host);
  search["responses"]["503"] = busy;
  // 415 is listed by the rows whose reader checks the type, not for any body.
  EXPECT_EQ(j["paths"]["/pb/api/search"]["get"], search);
  // Rows 4 and 5 share this entry as its get and post operations, and the ".*" of the pattern is
  // gone from the key.
  const auto& tail = j["paths"]["/pb/tile/{mount}/{tail}"];
  EXPECT_EQ(tail["get"]["parameters"][1]["description"], "The rest of the path; may hold \"/\"");
  // A bounded path field, wherever a pattern names it; the rest of the path
  // keeps its own.
  EXPECT_EQ(tail["get"]["parameters"][0], nlohmann::json::parse(R"({"name": "mount", "in": "path", "required": true,
      "description": "A mount's name", "schema": {"type": "string", "pattern": "^[a-z]+$"}})"));
  // The ".*" of tail is not passed on as a schema pattern; only the fields list supplies one.
  EXPECT_FALSE(tail["get"]["parameters"][1]["schema"].contains("pattern"));
  // Row 4 has no entry in docs, and such a row is documented as open to anyone.
  EXPECT_EQ(tail["get"]["security"], nlohmann::json::array());
  // What a success carries: the row's media types, else JSON.
  EXPECT_EQ(tail["get"]["responses"]["200"]["content"], nlohmann::json::parse(R"({"*/*": {"schema": {}}})"));
  EXPECT_EQ(j["paths"]["/pb/tile/ipfs/start"]["get"]["responses"]["200"]["content"],
            nlohmann::json::parse(R"({"application/json": {"schema": {"$ref": "#/components/schemas/JsonValue"}}})"));
  // The id is made of the method and the path's words, with slashes turned into underscores and
  // braces removed.
  EXPECT_EQ(tail["post"]["operationId"], "post_tile_mount_tail");
  EXPECT_EQ(tail["post"]["security"], agent);
  EXPECT_EQ(tail["post"]["responses"]["401"]["description"], "No agent: log in or send an agent token");

  // Kinds and required fields of the query: required text is not empty; a
  // held number says where it is held.
  EXPECT_EQ(j["paths"]["/pb/pad"]["get"]["parameters"], nlohmann::json::parse(R"([
      {"name": "q", "in": "query", "required": true, "schema": {"type": "string", "minLength": 1}},
      {"name": "limit", "in": "query", "required": false, "schema": {"type": "integer", "minimum": 0}},
      {"name": "flag", "in": "query", "required": false, "schema": {"type": "boolean"}},
      {"name": "n", "in": "query", "required": true, "schema": {"type": "integer", "minimum": 0}},
      {"name": "page", "in": "query", "required": false, "schema": {"type": "integer", "minimum": 0},
       "description": "Digits only; more than 50 reads as 50"}])"));
  // A body of several media types, one schema each.
  EXPECT_EQ(j["paths"]["/pb/only/"]["get"]["requestBody"]["content"], nlohmann::json::parse(R"({
      "application/json": {"schema": {"$ref": "#/components/schemas/Cid"}},
      "text/plain": {"schema": {"$ref": "#/components/schemas/Text"}}})"));
  // A form body and the refusals of the row.
  const auto& login = j["paths"]["/pb/login"]["post"];
  EXPECT_EQ(login["requestBody"], nlohmann::json::parse(R"({"required": true, "content":
      {"application/x-www-form-urlencoded": {"schema": {"$ref": "#/components/schemas/Credentials"}}}})"));
  EXPECT_EQ(login["responses"]["400"]["description"],
            "Refused: the body, the query or a name in the path does not read; or " + control);
  // The text ends with the row's own request_type, so the caller learns what to send instead.
  EXPECT_EQ(login["responses"]["415"]["description"],
            "Not a content type this route reads: send application/x-www-form-urlencoded");
  // A form's redirect in place of 200, and pacing with the wait it names.
  EXPECT_FALSE(login["responses"].contains("200"));
  // The raw string needs the delimiter j because its text contains a closing parenthesis followed
  // by a double quote, which would end a plain one too early.
  EXPECT_EQ(login["responses"]["303"], nlohmann::json::parse(R"j({
      "description": "Redirected to the page that tells the outcome (Location)",
      "headers": {"Location": {"description": "Where to go next", "schema": {"type": "string"}}}})j"));
  EXPECT_EQ(login["responses"]["429"]["headers"], busy["headers"]);
  EXPECT_EQ(login["responses"]["403"]["description"], host_or_site);
  // A GET that acts is refused cross-site like a POST.
  EXPECT_EQ(j["paths"]["/pb/tile/ipfs/start"]["get"]["responses"]["403"]["description"], host_or_site);

  // "/pad/" beside "/pad" is one entry that names both; a trailing "/"
  // without a twin keeps its own entry.
  EXPECT_EQ(j["paths"]["/pb/pad"]["get"]["operationId"], "get_pad");
  // Row 7 gets no entry of its own, so this sentence is where the document still tells that the
  // path with the slash is answered.
  EXPECT_EQ(j["paths"]["/pb/pad"]["get"]["description"], "Also answered at /pb/pad/.");
  EXPECT_FALSE(j["paths"].contains("/pb/pad/"));
  // OpenAPI wants each operationId to be unique in a document. The added "index" keeps "/only/"
  // apart from a possible "/only", whose id would be get_only.
  EXPECT_EQ(j["paths"]["/pb/only/"]["get"]["operationId"], "get_only_index");
  // Every operation says who may call.
  for (const auto& [path, item] : j["paths"].items())
    for (const auto& [method, op] : item.items()) EXPECT_TRUE(op.contains("security")) << method << " " << path;

  // All six schemes are listed, although the rows of this test call for only the first three.
  EXPECT_EQ(j["components"]["securitySchemes"], nlohmann::json::parse(R"j({
      "agentBearer": {"type": "http", "scheme": "bearer",
                      "description": "The agent token of POST /api/account, as Authorization: Bearer"},
      "agentToken": {"type": "apiKey", "in": "header", "name": "X-Agent-Token",
                     "description": "The agent token in its own header field"},
      "loginCookie": {"type": "apiKey", "in": "cookie", "name": "jolv_session",
                      "description": "The session cookie of POST /login"},
      "tileSession": {"type": "apiKey", "in": "cookie", "name": "jolv_tile_session",
                      "description": "The tile session cookie of POST /api/tiles/login"},
      "deploymentToken": {"type": "apiKey", "in": "header", "name": "x-tile-token",
                          "description": "The deployment token (JOLV_TILE_PUBLISH_TOKEN)"},
      "ipfsWriteToken": {"type": "apiKey", "in": "header", "name": "x-ipfs-token",
                         "description": "The IPFS write token (IPFS_WRITE_TOKEN); also taken as Authorization: Bearer"}})j"));
}

// Who may call, as the document lists it, and the refusals that go with it.
TEST(CoreOpenApi, SecurityOfEachCaller) {
  using quillory::core::Caller;
  // In an OpenAPI security list the entries are alternatives, while the names inside one entry are
  // required together. So Caller::agent accepts any one of three proofs, and
  // Caller::agent_and_ipfs_writer repeats the write token inside each of the three. The refusals
  // column holds what the kind of caller brings with it; the shared ones are merged in below.
  struct {
    Caller caller;
    std::string security;
    std::vector<int> refusals;
  } cases[] = {
      {Caller::anyone, "[]", {}},
      {Caller::agent, R"([{"agentBearer":[]},{"agentToken":[]},{"loginCookie":[]}])", {401}},
      {Caller::tile, R"([{"agentBearer":[]},{"loginCookie":[]},{"tileSession":[]},{"deploymentToken":[]}])", {401}},
      {Caller::deployment, R"([{"deploymentToken":[]},{"tileSession":[]}])", {401, 403}},
      {Caller::publisher, R"([{"deploymentToken":[]}])", {401, 403}},
      {Caller::ipfs_writer, R"([{"ipfsWriteToken":[]}])", {403}},
      {Caller::ipfs_writer_or_agent,
       R"([{"ipfsWriteToken":[]},{"agentBearer":[]},{"agentToken":[]},{"loginCookie":[]}])", {403}},
      // Both at once: each alternative names two schemes.
      {Caller::agent_and_ipfs_writer,
       R"([{"agentBearer":[],"ipfsWriteToken":[]},{"agentToken":[],"ipfsWriteToken":[]},{"loginCookie":[],"ipfsWriteToken":[]}])",
       {401, 403}},
  };
  // Besides those, every route may answer 400 (a header with a control
  // byte), 403 (the Host check, and here the cross-site rule), 408 (a body
  // too slow) and 503 (busy).
  for (auto& c : cases) {
    // A 403 may already be in the row, so it is looked up before it is added. For
    // Caller::publisher, {401, 403} grows to {401, 403, 400, 408, 503} and is then sorted to {400,
    // 401, 403, 408, 503}.
    for (int shared : {400, 403, 408, 503})
      if (std::find(c.refusals.begin(), c.refusals.end(), shared) == c.refusals.end()) c.refusals.push_back(shared);
    // The document lists its statuses sorted as text, and numbers of three digits sort the same
    // way as text and as integers. The two lists can therefore be compared directly, without
    // sorting the one read from the document.
    std::sort(c.refusals.begin(), c.refusals.end());
  }
  for (const auto& c : cases) {
    EXPECT_EQ(quillory::core::security_of(c.caller), nlohmann::json::parse(c.security)) << c.security;
    // A POST row, because that is what brings the 408 into the list; a GET would leave it out.
    const quillory::core::RouteRow rows[] = {{1, "POST", "/x", "intake", quillory::core::RouteKind::single}};
    const quillory::core::RouteDoc docs[] = {{1, "", "", c.caller}};
    quillory::core::OpenApiDoc doc("quillory", "0.2.0");
    // With an empty base path the pattern itself is the key, hence "/x" below.
    doc.add_routes(rows, docs, "");
    std::vector<int> listed;
    for (const auto& [status, _] : doc.json()["paths"]["/x"]["post"]["responses"].items())
      if (status != "200") listed.push_back(std::stoi(status));
    EXPECT_EQ(listed, c.refusals) << c.security;
  }
}

// A route served beside the table is open to anyone and told the
// refusals every route shares; a file it names may be missing.
TEST(CoreOpenApi, OwnPathsLearnTheSharedRefusals) {
  quillory::core::OpenApiDoc doc("quillory", "0.2.0");
  const nlohmann::json get = {{"operationId", "get_static_file"}, {"responses", {{"200", {{"description", "A file"}}}}}};
  // The path is used as given, without a base path being added, and the last argument becomes the
  // tag.
  doc.add_own_path({"/static/{file}", {{"get", get}}}, "web_tiles");
  const auto& op = doc.json()["paths"]["/static/{file}"]["get"];
  // An empty list differs from a missing one: an OpenAPI operation without a security field takes
  // over the document's default, while an empty list asks for nothing.
  EXPECT_EQ(op["security"], nlohmann::json::array());
  EXPECT_EQ(op["tags"], nlohmann::json({"web_tiles"}));
  std::vector<std::string> listed;
  for (const auto& [status, _] : op["responses"].items()) listed.push_back(status);
  // The 200 written by hand must still be there beside the added refusals. There is no 408, as
  // this is a GET, and no 401, as no login is asked for.
  EXPECT_EQ(listed, (std::vector<std::string>{"200", "400", "403", "404", "503"}));
}

}  // namespace
