/*
 * Exercises the plug-in inventory against throwaway directory trees and a scripted HTTP peer. The
 * early tests feed its parts one at a time: the text search for registrations and name literals,
 * the walk over a source tree, and the reader of mount documents. The later ones call status() and
 * plugins(), which join those parts with what the server answers; the Paths value they are given
 * says where to look. Most results are compared as dumped JSON, so record order, nulls and number
 * types count as well as the values.
 */
#include "plugins/quilbridge/inventory.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/scripted_peer.hpp"
#include "tests/support/support.hpp"

namespace {

using qy::testing::put;
using qy::testing::ScriptPeer;
using quilbridge::Json;
namespace inventory = quilbridge::inventory;
namespace fs = std::filesystem;

// Both searches work on plain text without parsing Rust, so the rows mix accepted spellings with
// near misses.
TEST(QuilbridgeInventory, RegistrationsAndNameLiterals) {
  struct Reg {
    const char* text;
    std::vector<std::string> types;
  };
  // In the second row just a::BPlugin counts: Bare and x::Thing do not end in Plugin, and
  // y::ZPlugin is built with default() instead of new(). Spaces and line breaks around the path
  // are tolerated. The last row has no path in front of ::new and yields nothing.
  const Reg regs[] = {
      {"registry.register(Box::new(plugins::dazu::DazuPlugin::new()));", {"plugins::dazu::DazuPlugin"}},
      {"registry.register(Box::new( a::BPlugin::new ( ));\nregistry.register(Box::new(Bare::new()));"
       "registry.register(Box::new(x::Thing::new()));registry.register(Box::new(y::ZPlugin::default()));",
       {"a::BPlugin"}},
      {"registry.register(Box::new(q::QPlugin::new", {"q::QPlugin"}},  // up to the end of the text
      {"registry.register(Box::new(::new()))", {}},
  };
  for (const auto& r : regs) EXPECT_EQ(inventory::find_registrations(r.text), r.types) << r.text;
  struct Name {
    const char* text;
    std::optional<std::string> name;
  };
  // The search moves on past a signature without a literal body: the declaration ending in a
  // semicolon and the body returning NAME are both passed over for a later match. A literal ends
  // at the first double quote even when a backslash precedes it, so the source text a\"b gives a
  // followed by one backslash.
  const Name names[] = {
      {R"(fn name(&self) -> &str { "dazu" })", "dazu"},
      {"fn name(&self) -> &str;\nfn name(&self) -> &str {\n  \"second\"\n}", "second"},
      {R"(fn name(&self) -> &str { NAME } fn name(&self) -> &str { "later" })", "later"},
      {R"(fn name(&self) -> &str { "a\"b" })", "a\\"},
      {"fn name(&self) -> &str", std::nullopt},
      {"no method here", std::nullopt},
  };
  for (const auto& n : names) EXPECT_EQ(inventory::name_literal(n.text), n.name) << n.text;
}

// One tree holds a file for each outcome of the scan, and the full record list is then compared in
// order. A file that cannot be read or a module that cannot be found becomes a record with a
// reason; it does not end the scan.
TEST(QuilbridgeInventory, SourceScan) {
  qy::testing::TempDir tmp;
  const fs::path src = tmp.path() / "src";
  const std::string s = src.string();
  fs::create_directories(src / "plugins");
  fs::create_directories(src / "app");
  // Five registrations with different fates: dazu resolves under plugins/, top resolves beside
  // main.rs, gone has no file, NoModPlugin has no module segment to look up, and quiet has a file
  // whose name() returns a constant.
  put(src / "main.rs",
      "fn main() {\n registry.register(Box::new(plugins::dazu::DazuPlugin::new()));\n"
      " registry.register(Box::new(plugins::gone::GonePlugin::new()));\n"
      " registry.register(Box::new(top::TopPlugin::new()));\n"
      " registry.register(Box::new(plugins::NoModPlugin::new()));\n"
      " registry.register(Box::new(plugins::quiet::QuietPlugin::new()));\n}\n");
  // The bodiless declaration comes first, so the name is found only if the search goes on to the
  // second signature.
  put(src / "plugins/dazu.rs", "impl Plugin for DazuPlugin { fn name(&self) -> &str; fn name(&self) -> &str { \"dazu\" } }");
  put(src / "top.rs", R"(fn name(&self) -> &str { "top" })");
  put(src / "plugins/quiet.rs", "fn name(&self) -> &str { NAME }");
  // Registers dazu a second time from another file. Duplicates are kept, which is why two equal
  // dazu records are expected below.
  put(src / "app/again.rs", "registry.register(Box::new(plugins::dazu::DazuPlugin::new()));");
  // This code base's table form.
  put(src / "app/builtin_plugins.cpp",
      "constexpr BuiltinPlugin kBuiltins[] = {\n    {1, \"screenshot\", &plugins::screenshot::make_plugin},\n"
      "    { 2 ,\"git\",&plugins::git::make_plugin },\n    {3, \"bad\", &make_plugin},\n};\n");
  // The row has the same shape as those in builtin_plugins.cpp, but hidden must not appear among
  // the records.
  put(src / "app/other.cpp", "{1, \"hidden\", &plugins::hidden::make_plugin}");
  // Each of these directories holds a valid registration, so entering one of them would add a
  // plugins::skipped record and break the comparison.
  for (const char* skipped : {".git", "target", "vendor", "node_modules"}) {
    fs::create_directories(src / skipped);
    put(src / skipped / "x.rs", "registry.register(Box::new(plugins::skipped::SkippedPlugin::new()));");
  }
  // The text registers nothing, so the file shows up in the result only through its unreadable
  // record.
  put(src / "locked.rs", "x");
  ::chmod((src / "locked.rs").c_str(), 0);
  fs::create_symlink(src / "absent.rs", src / "dangling.rs");  // unreadable for root too
  // Following this link would read main.rs again under app/loop and repeat its records.
  fs::create_symlink(src, src / "app/loop");                  // a link back into the tree
  const bool root = ::geteuid() == 0;          // root reads mode-0 files

  auto records = inventory::registered_plugins(s);
  Json want = Json::array();
  // The parameters run path, name, file, reason, while the keys are written in alphabetical order.
  // A null path marks a file that could not be read; an empty file marks a module that was not
  // found.
  auto rec = [](Json path, Json name, Json file, Json reason) {
    return Json{{"file", file}, {"name", name}, {"path", path}, {"reason", reason}};
  };
  // Records are expected in order of path, nulls first and then by byte value: the capital N of
  // NoModPlugin comes before dazu, and git comes before gone.
  want.push_back(rec(nullptr, nullptr, s + "/dangling.rs", "unreadable: No such file or directory (os error 2)"));
  // Root can read the file, and since its text registers nothing there is then no record for it.
  if (!root) want.push_back(rec(nullptr, nullptr, s + "/locked.rs", "unreadable: Permission denied (os error 13)"));
  want.push_back(rec("plugins::NoModPlugin", nullptr, "", "no source file for this module"));
  want.push_back(rec("plugins::dazu::DazuPlugin", "dazu", s + "/plugins/dazu.rs", nullptr));
  want.push_back(rec("plugins::dazu::DazuPlugin", "dazu", s + "/plugins/dazu.rs", nullptr));
  want.push_back(rec("plugins::git", "git", s + "/app/builtin_plugins.cpp", nullptr));
  want.push_back(rec("plugins::gone::GonePlugin", nullptr, "", "no source file for this module"));
  want.push_back(rec("plugins::quiet::QuietPlugin", nullptr, s + "/plugins/quiet.rs",
                     s + "/plugins/quiet.rs has no `fn name(&self)` returning a literal"));
  want.push_back(rec("plugins::screenshot", "screenshot", s + "/app/builtin_plugins.cpp", nullptr));
  want.push_back(rec("top::TopPlugin", "top", s + "/top.rs", nullptr));
  EXPECT_EQ(Json(records).dump(1), want.dump(1));

  // A root that is a file is reported as one record whose reason is its sole non-null field, not
  // as an empty list.
  auto file = inventory::registered_plugins(s + "/top.rs");
  EXPECT_EQ(Json(file).dump(), R"([{"file":null,"name":null,"path":null,"reason":")" + s +
                                   R"(/top.rs is not a directory: the source inventory is empty"}])");
  // A module found at the top of the checkout when plugins/ lacks it.
  fs::remove(src / "plugins/dazu.rs");
  // The new literal differs from the old one, so a match on dazu-top proves that this file was
  // read and not just that some file was found.
  put(src / "dazu.rs", R"(fn name(&self) -> &str { "dazu-top" })");
  auto moved = inventory::registered_plugins(s);
  bool found = false;
  for (const auto& r : moved)
    if (r["path"] == "plugins::dazu::DazuPlugin") found = r["file"] == s + "/dazu.rs" && r["name"] == "dazu-top";
  EXPECT_TRUE(found) << Json(moved).dump(1);
}

// Three files survive: those with the exact lower-case .json extension that hold a JSON object. A
// file called just .json has no extension in std::filesystem terms. The array and the broken text
// are dropped without an error. The result is ordered by the name inside the document, a missing
// name first, so only-name.json (a) comes before b.json (b).
TEST(QuilbridgeInventory, MountDocuments) {
  qy::testing::TempDir tmp;
  const fs::path d = tmp.path();
  put(d / "list.json", "[1]");
  put(d / "b.json", R"({"name":"b","source":"manifest:","provider":{"kind":"cdylib"}})");
  put(d / "only-name.json", R"({"name":"a"})");
  put(d / "other.txt", R"({"name":"txt"})");
  put(d / ".json", R"({"name":"dot"})");
  put(d / "x.JSON", R"({"name":"upper"})");
  put(d / "bad.json", "{");
  put(d / "noname.json", R"({"source":"manifest:/m.json"})");
  auto docs = inventory::read_mounts(d.string());
  EXPECT_EQ(Json(docs).dump(),
            R"([{"source":"manifest:/m.json"},{"name":"a"},{"name":"b","provider":{"kind":"cdylib"},"source":"manifest:"}])");
  // A missing directory is the same as one without mounts, not an error.
  EXPECT_TRUE(inventory::read_mounts((d / "absent").string()).empty());
}

// A paste server stand-in answering its routes from a table.
struct Server {
  // Declared before peer because the handler reads it: the table exists before the peer is built
  // and is destroyed after it. The handler captures this, so a Server has to stay where it was
  // constructed.
  std::map<std::string, std::string> routes;  // request line -> whole answer
  // The key is the text up to the first line break, so headers do not take part in the lookup. A
  // request that is not in the table is answered 404. The lookup runs for each request, which lets
  // a test change an answer between two calls.
  ScriptPeer peer{[this](const std::string& req) {
    auto it = routes.find(req.substr(0, req.find("\r\n")));
    return ScriptPeer::Script{{{it != routes.end() ? it->second : qy::testing::http_answer(404, "")}}, false};
  }};
  // Assigning through the key replaces an earlier answer for the same path. The tests below use
  // this to make a working route fail.
  void route(const std::string& path, int status, const std::string& body) {
    routes["GET " + path + " HTTP/1.1"] = qy::testing::http_answer(status, body);
  }
};

// Goes from a healthy server to ever worse answers. A failing /plugins is listed under errors,
// while a failing /health ends status() with an error.
TEST(QuilbridgeInventory, StatusCountsAndErrors) {
  qy::testing::TempDir tmp;
  // The manifest: prefix of source decides what counts as generated: gen has it and hand does not,
  // hence from_manifest 1 out of 2 mount documents.
  put(tmp.path() / "a.json", R"({"name":"gen","source":"manifest:/x/manifest.json","provider":{"kind":"http"}})");
  put(tmp.path() / "b.json", R"({"name":"hand","source":"/etc/x"})");
  Server s;
  s.route("/health", 200, R"({"service":"quillory","status":"ok"})");
  s.route("/plugins", 200, R"({"plugins":[{"name":"a"},{"name":"b"}]})");
  // Mixed types on purpose: the number in dirs is dropped, the object in errors is passed through,
  // and mounts is counted by its length, giving 3.
  s.route("/api/tiles", 200, R"({"dirs":["/d1",5,"/d2"],"errors":["e1",{"x":1}],"mounts":[1,2,3]})");
  quilbridge::Paths paths;
  paths.base = s.peer.base();
  paths.mounts = tmp.path().string();
  auto r = inventory::status(paths);
  ASSERT_TRUE(r) << r.error();
  Json want = Json::parse(R"({"counts":{"from_manifest":1,"mount_documents":2,"mounts":3,"plugins":2},"errors":[],
    "from_manifest":["gen"],"health":{"service":"quillory","status":"ok"},"mount_dirs":["/d1","/d2"],
    "mount_errors":["e1",{"x":1}],"ok":true,"plugin":"quilbridge"})");
  // These two depend on the port and the temporary directory of this run, so they cannot be part
  // of the literal.
  want["base"] = paths.base;
  want["resolved"] = quilbridge::as_json(paths);
  EXPECT_EQ(r->dump(), want.dump());

  // /plugins 404 and /api/tiles without "dirs": counted as 0, one error.
  s.route("/plugins", 404, "");
  s.route("/api/tiles", 200, R"({"mounts":"no"})");
  r = inventory::status(paths);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["counts"]["plugins"], 0);
  EXPECT_EQ((*r)["counts"]["mounts"], 0);
  EXPECT_EQ((*r)["mount_dirs"], Json::array());
  EXPECT_EQ((*r)["errors"].dump(), "[\"GET " + paths.base + "/plugins answered 404\"]");
  // The same 404 that status() merely listed is fatal here, because plugins() has nothing to
  // compare without the live list.
  auto p = inventory::plugins(paths);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error(), "GET " + paths.base + "/plugins answered 404");

  // A 200 is not enough: the body has to parse, and the message carries the parser's position and
  // the body itself.
  s.route("/health", 200, "<html>up</html>");
  EXPECT_EQ(inventory::status(paths).error(), "GET " + paths.base +
                                                  "/health answered 200 and the body is not JSON (expected value at line 1 "
                                                  "column 1): <html>up</html>");
  // The body is valid JSON this time, so the status code alone causes the error.
  s.route("/health", 503, "{}");
  EXPECT_EQ(inventory::status(paths).error(), "GET " + paths.base + "/health answered 503 — is quillory running?");
  // With nothing listening, the path in each message shows which request ended the call: /health
  // for status(), /plugins for plugins().
  qy::testing::ClosedPort closed;
  paths.base = "http://127.0.0.1:" + std::to_string(closed.port());
  EXPECT_EQ(inventory::status(paths).error(), "GET " + paths.base + "/health: connect 127.0.0.1:" +
                                                  std::to_string(closed.port()) + ": Connection refused (os error 111)");
  EXPECT_EQ(inventory::plugins(paths).error(), "GET " + paths.base + "/plugins: connect 127.0.0.1:" +
                                                   std::to_string(closed.port()) + ": Connection refused (os error 111)");
}

// Compares what the source registers with what the server reports, matching by name.
TEST(QuilbridgeInventory, PluginsAndTheirDrift) {
  qy::testing::TempDir tmp;
  const fs::path src = tmp.path() / "src";
  fs::create_directories(src / "plugins");
  // Four registrations: dazu twice, live, and lost, which has no source file. Only live is also
  // reported by the server.
  put(src / "main.rs",
      "registry.register(Box::new(plugins::dazu::DazuPlugin::new()));\n"
      "registry.register(Box::new(plugins::dazu::DazuPlugin::new()));\n"
      "registry.register(Box::new(plugins::live::LivePlugin::new()));\n"
      "registry.register(Box::new(plugins::lost::LostPlugin::new()));\n");
  put(src / "plugins/dazu.rs", R"(fn name(&self) -> &str { "dazu" })");
  put(src / "plugins/live.rs", R"(fn name(&self) -> &str { "live" })");
  put(tmp.path() / "m.json", R"({"name":"gen","source":"manifest:/m","provider":{"kind":"cdylib"}})");
  // Neither field has the expected type, so name and kind both fall back to a question mark and
  // source to an empty string.
  put(tmp.path() / "n.json", R"({"name":7,"provider":"x"})");
  Server s;
  // zeta is live without being registered. The entry without a name sorts first and counts towards
  // live_count, but is not listed as drift.
  s.route("/plugins", 200, R"({"plugins":[{"name":"zeta","version":"1"},{"name":"live"},{"id":3}]})");
  quilbridge::Paths paths;
  paths.base = s.peer.base();
  paths.mounts = tmp.path().string();
  paths.source = src.string();
  auto r = inventory::plugins(paths);
  ASSERT_TRUE(r) << r.error();
  const std::string f = src.string();
  // The drift count of 4 is one live name not registered (zeta), two registered but not live
  // (dazu, once per registration) and one registration without a name (lost).
  Json want = Json::parse(R"({
    "drift":{"count":4,"live_not_registered":["zeta"],"registered_not_live":["dazu","dazu"],
             "registered_without_a_name":[{"file":"","path":"plugins::lost::LostPlugin","reason":"no source file for this module"}]},
    "from_manifest":[{"name":"gen","source":"manifest:/m"}],
    "live":[{"id":3},{"name":"live"},{"name":"zeta","version":"1"}],
    "live_count":3,"mount_count":2,
    "mounts":[{"from_manifest":false,"kind":"?","name":"?","source":""},
              {"from_manifest":true,"kind":"cdylib","name":"gen","source":"manifest:/m"}],
    "ok":true,"registered_count":4})");
  want["note"] =
      "a name in `live_not_registered` was registered at runtime, not by a `registry.register` in the source: "
      "`TILES_DIR` discovery does that, and so does any registration outside the ones scanned here. A name in "
      "`registered_not_live` is compiled in but did not answer /plugins, which is the drift that needs a rebuild or a "
      "fix.";
  // Ordered by path, like the output of registered_plugins(), with one row per registration.
  want["registered"] = Json::array(
      {Json{{"file", f + "/plugins/dazu.rs"}, {"name", "dazu"}, {"path", "plugins::dazu::DazuPlugin"}, {"reason", nullptr}},
       Json{{"file", f + "/plugins/dazu.rs"}, {"name", "dazu"}, {"path", "plugins::dazu::DazuPlugin"}, {"reason", nullptr}},
       Json{{"file", f + "/plugins/live.rs"}, {"name", "live"}, {"path", "plugins::live::LivePlugin"}, {"reason", nullptr}},
       Json{{"file", ""}, {"name", nullptr}, {"path", "plugins::lost::LostPlugin"}, {"reason", "no source file for this module"}}});
  want["resolved"] = quilbridge::as_json(paths);
  EXPECT_EQ(r->dump(1), want.dump(1));

  // A plain file as the source: one nameless record.
  paths.source = (tmp.path() / "m.json").string();
  // The drift list shows the missing path as a question mark and the missing file as an empty
  // string, where registered_plugins() itself gives null for both.
  r = inventory::plugins(paths);
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["registered_count"], 1);
  EXPECT_EQ((*r)["drift"]["registered_without_a_name"].dump(),
            R"([{"file":"","path":"?","reason":")" + paths.source + R"( is not a directory: the source inventory is empty"}])");
}

}  // namespace
