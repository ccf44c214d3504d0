// The application as start-up assembles it, in process: every subsystem's
// rows bind cleanly, and the fixed registrations sit around the table.
#include <gtest/gtest.h>

#include "server/app/app.hpp"
#include "server/app/command_line.hpp"
#include "tests/support/support.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "lib/log/log.hpp"

namespace {

TEST(AppAssembly, AllSubsystemRowsBindAndOrderHolds) {
  qy::testing::TestHome home;
  // What start-up keeps under the home folder goes to this test's own.
  home.apply_env();
  auto settings = quillory::core::read_settings(
      [](const char*) -> std::optional<std::string> { return std::nullopt; }, home.spool());
  auto state = quillory::app::build_state(settings);
  ASSERT_TRUE(state) << state.error();
  ASSERT_TRUE((*state)->openapi);
  ASSERT_TRUE((*state)->sessions);

  // A wrong row binding in any subsystem fails here.
  quillory::core::RouteSink sink(*state);
  quillory::app::register_all_routes(sink);
  EXPECT_TRUE(sink.errors().empty()) << sink.errors().front();

  auto app = quillory::app::build_app(*state, {home.root() / "ui", home.root() / "static"});
  ASSERT_TRUE(app) << app.error();
  const auto& router = app->router();
  // Every bound row answers through a handler at a path its pattern matches.
  for (const auto& row : quillory::core::route_rows()) {
    if (!sink.bound(row.number)) continue;
    std::string path;
    for (std::size_t i = 0; i < row.pattern.size();) {
      if (row.pattern[i] == '{') {
        std::size_t close = row.pattern.find('}', i);
        path += row.pattern.substr(i, close - i).find(':') != std::string_view::npos ? "x/y" : "x";
        i = close + 1;
      } else {
        path += row.pattern[i++];
      }
    }
    EXPECT_NE(router.match(row.method, path).handler, nullptr) << row.number << " " << row.method << " " << path;
  }
  EXPECT_NE(router.match("GET", "/openapi.json").handler, nullptr);
  EXPECT_NE(router.match("GET", "/swagger-ui/").handler, nullptr);
  EXPECT_NE(router.match("GET", "/static/x.css").handler, nullptr);
  EXPECT_NE(router.match("GET", "/pad/samples/d0.raw").handler, nullptr);
  EXPECT_EQ(router.match("GET", "/swagger-ui").status, 404);
}

// The OpenAPI document is made from the route table: no row can be missing,
// and the rows that want an agent say so.
TEST(AppAssembly, OpenApiDocumentHoldsEveryRoute) {
  qy::testing::ScopedEnv env;
  env.unset("BASE_PATH");
  const auto doc = quillory::app::build_openapi();
  const auto& paths = doc.json()["paths"];
  std::size_t operations = 0;
  for (const auto& [path, item] : paths.items()) operations += item.size();
  // "/pad/" and "/splitter/" are told in the entries of "/pad" and
  // "/splitter"; the document, its UI's page and files and the static files
  // are served beside the table.
  EXPECT_EQ(operations, quillory::core::route_rows().size() - 2 + 4);
  for (const char* own : {"/openapi.json", "/swagger-ui/", "/swagger-ui/{file}", "/static/{file}"})
    EXPECT_EQ(paths[own]["get"]["security"], nlohmann::json::array()) << own;
  for (const auto& row : quillory::core::route_rows()) {
    std::string method(row.method);
    std::transform(method.begin(), method.end(), method.begin(), [](unsigned char c) { return std::tolower(c); });
    std::string path = quillory::core::openapi_path(row.pattern);
    if (path == "/pad/" || path == "/splitter/") {
      EXPECT_EQ(paths[path.substr(0, path.size() - 1)][method]["description"], "Also answered at " + path + ".");
      EXPECT_FALSE(paths.contains(path)) << path;
      continue;
    }
    ASSERT_TRUE(paths.contains(path)) << row.number << " " << path;
    EXPECT_TRUE(paths[path].contains(method)) << row.number << " " << row.method << " " << path;
    // Every operation says who may call.
    EXPECT_TRUE(paths[path][method].contains("security")) << row.number << " " << path;
  }
  // Each note names a row of the table, once.
  std::set<int> noted;
  for (const auto& d : quillory::app::route_docs()) {
    EXPECT_NE(quillory::core::route_row(d.number), nullptr) << d.number;
    EXPECT_TRUE(noted.insert(d.number).second) << d.number;
  }
  // Writes that refuse an anonymous caller carry the agent's schemes (and
  // its 401); open routes an empty list.
  const auto agent = quillory::core::security_of(quillory::core::Caller::agent);
  struct {
    std::string path, method;
    bool agent;
  } cases[] = {
      {"/paste", "post", true},          {"/paste-form", "post", true},     {"/upload", "post", true},
      {"/api/rooms", "post", true},      {"/api/rooms", "get", false},      {"/paste/{id}", "get", false},
      {"/api/account", "post", false},   {"/api/login", "post", false},     {"/mcp", "post", false},
      {"/api/ports/{name}/assign", "post", true},
      {"/ipfs/download", "post", true},  {"/api/ipfs/download", "post", true},
      {"/api/batch-import-ipfs", "post", true}, {"/allm/{session_id}", "post", true},
      {"/ipfs/download", "get", false},  {"/api/ipfs/download", "get", false},
  };
  for (const auto& c : cases) {
    const auto& op = paths[c.path][c.method];
    EXPECT_EQ(op["security"], c.agent ? agent : nlohmann::json::array()) << c.method << " " << c.path;
    EXPECT_EQ(op["responses"].contains("401"), c.agent || c.path == "/api/login") << c.method << " " << c.path;
  }
  // Mirroring wants an agent who also holds the IPFS write token.
  EXPECT_EQ(paths["/api/ipfs/mirror"]["post"]["security"],
            quillory::core::security_of(quillory::core::Caller::agent_and_ipfs_writer));
  EXPECT_EQ(paths["/paste"]["post"]["operationId"], "create_paste");
  EXPECT_EQ(paths["/paste"]["post"]["summary"], "POST /paste - Create paste (JSON body)");
  EXPECT_TRUE(paths["/paste"]["post"]["responses"].contains("400"));
  EXPECT_TRUE(paths["/paste/{id}"]["get"]["responses"].contains("404"));

  // The account, login and paste routes say what body they read.
  const std::string json_type = "application/json", form = "application/x-www-form-urlencoded";
  struct {
    std::string path, type, schema;
  } bodies[] = {
      {"/api/account", json_type, "Credentials"}, {"/api/login", json_type, "Credentials"},
      {"/account", form, "Credentials"},          {"/login", form, "Credentials"},
      {"/paste", json_type, "Paste"},             {"/paste-form", form, "PasteFields"},
      {"/paste-multipart", "multipart/form-data", "PasteFields"},
  };
  for (const auto& b : bodies) {
    const auto& body = paths[b.path]["post"]["requestBody"];
    EXPECT_EQ(body["content"][b.type]["schema"]["$ref"], "#/components/schemas/" + b.schema) << b.path;
    EXPECT_TRUE(doc.json()["components"]["schemas"].contains(b.schema)) << b.schema;
  }
  EXPECT_EQ(doc.json()["components"]["schemas"]["Credentials"]["required"], nlohmann::json({"name", "password"}));
  // Every other write says what it reads, each schema it names is there,
  // and a typed body names its 415; these read no body at all.
  const std::set<std::string> bodiless = {
      "post /api/rooms/{room}/link", "post /api/rooms/{room}/channel", "post /api/ostrevo/relate",
      "post /logout",                "post /upgrade",                  "post /api/priority/scan",
      "post /api/ipfs/pin/{cid}",    "post /api/ipfs/unpin/{cid}",     "post /blackboard/start",
      "post /blackboard/stop",       "post /archive-post-file/{session_id}/{idx}",
      "post /api/git-reindex",       "post /api/ports/{name}/share",   "post /api/tiles/reload",
      "post /api/tiles/logout",
  };
  // These read their body whatever its type, or look at the type by hand.
  const std::set<std::string> untyped = {"/gallery/mint",      "/upload-archive",   "/upload",
                                         "/ipfs/download",     "/api/ipfs/download", "/api/tiles/login",
                                         "/api/tiles/{name}"};
  std::set<std::string> without;
  for (const auto& [path, item] : paths.items())
    for (const auto& [method, op] : item.items()) {
      if (method != "post" && method != "put") continue;
      const std::string name = method + " " + path;
      if (!op.contains("requestBody")) {
        without.insert(name);
        continue;
      }
      EXPECT_FALSE(bodiless.contains(name)) << name;
      for (const auto& [type, media] : op["requestBody"]["content"].items()) {
        const std::string ref = media["schema"]["$ref"];
        EXPECT_TRUE(doc.json()["components"]["schemas"].contains(ref.substr(ref.rfind('/') + 1))) << name << " " << ref;
        const bool typed = type == json_type || type == form || type == "multipart/form-data";
        if (typed && !untyped.contains(path)) {
          EXPECT_TRUE(op["responses"].contains("415")) << name;
        }
      }
    }
  EXPECT_EQ(without, bodiless);

  // The search fields, with the one it cannot go without.
  const auto& search = paths["/api/search"]["get"]["parameters"];
  ASSERT_EQ(search.size(), 6u);
  EXPECT_EQ(search[0]["name"], "q");
  EXPECT_EQ(search[0]["required"], true);
  EXPECT_EQ(search[1]["name"], "limit");
  EXPECT_EQ(search[1]["schema"]["type"], "integer");
  EXPECT_EQ(search[1]["required"], false);
}

TEST(AppAssembly, StartupReportsEveryMountAndEveryBadDocument) {
  qy::testing::TestHome home;
  home.apply_env();
  auto mounts = home.root() / "mounts";
  std::filesystem::create_directories(mounts);
  std::ofstream(mounts / "good.json")
      << R"({"protocol":"jolv-tile/1","name":"notes","provider":{"kind":"builtin","route":"/x"}})";
  std::ofstream(mounts / "bad.json") << R"({"protocol":"jolv-tile/1","name":"Bad Name"})";
  qy::testing::ScopedEnv env;
  env.set("JOLV_TILE_MOUNTS", mounts.string());
  env.set("JOLV_TILE_PUBLISH_DIR", (home.root() / "published").string());

  qy::log::Capture log;
  auto settings = quillory::core::read_settings(
      [](const char*) -> std::optional<std::string> { return std::nullopt; }, home.spool());
  auto state = quillory::app::build_state(settings);
  ASSERT_TRUE(state) << state.error();
  auto lines = log.lines();
  auto has = [&](const std::string& needle) {
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(needle) != std::string::npos; });
  };
  EXPECT_TRUE(has("TILE MOUNT notes (builtin) from " + (mounts / "good.json").string()));
  EXPECT_TRUE(has("TILE MOUNT: " + (mounts / "bad.json").string())) << fmt::format("{}", fmt::join(lines, "\n"));
  EXPECT_TRUE(has("TILE MOUNTS: 1 dirs, publish dir " + (home.root() / "published").string()));
}

}  // namespace

namespace {

TEST(AppCommandLine, BatchResults) {
  using Kind = quillory::app::BatchResult::Kind;
  struct Case {
    Kind kind;
    std::optional<int> status;
    std::string err;
  } cases[] = {
      {Kind::serve, std::nullopt, ""},
      {Kind::done, 0, ""},
      {Kind::error, 1, "Error: invalid input: \"no such profile 'x'\"\n"},
  };
  for (const auto& c : cases) {
    testing::internal::CaptureStderr();
    auto status = quillory::app::finish_batch({c.kind, "no such profile 'x'"});
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err);
    EXPECT_EQ(status, c.status);
  }
}

}  // namespace
