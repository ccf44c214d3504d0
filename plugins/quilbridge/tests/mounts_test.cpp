/*
 * Exercises the step that turns a registry of plug-ins and their manifests into mount documents,
 * and the writing of those documents to a directory. Path folding and option parsing are checked
 * alone first. Then generate() is run over a prepared platform directory, and apply() is run on
 * top of it to see what is written, left alone or refused. Plug-ins that cannot be mounted are
 * listed with a reason, while a broken registry ends the whole call. Later tests compare the files
 * on disk as well as the returned report.
 */
#include "plugins/quilbridge/mounts.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "tests/support/guard_cases.hpp"
#include "tests/support/support.hpp"

namespace {

using quilbridge::Json;
namespace mounts = quilbridge::mounts;
namespace fs = std::filesystem;
using qy::testing::put;
using qy::testing::slurp;

// Folding works on the text, so the paths need not exist. For /a/./b//c/../d.so the dot and the
// empty part are dropped, c is removed again by the two dots, and /a/b/d.so is left. Going above
// the root stays at the root, and a relative or empty input is treated as starting there.
TEST(QuilbridgeMounts, Fold) {
  struct Case {
    const char* in;
    const char* out;
  };
  for (const Case& c : {Case{"/a/./b//c/../d.so", "/a/b/d.so"}, Case{"/..", "/"}, Case{"", "/"}, Case{"lib/x.so", "/lib/x.so"},
                        Case{"a/../b", "/a/b"}, Case{"/a/..", "/"}, Case{"//a//", "/a"}, Case{"./x", "/x"},
                        Case{"/a/b/../../..", "/"}, Case{"a/b/../../c", "/a/c"}})
    EXPECT_EQ(mounts::fold(c.in), c.out) << c.in;
}

// Parsing has three outcomes: an error, success without a request to write, and success with a
// directory and a force flag.
TEST(QuilbridgeMounts, WriteOptions) {
  quilbridge::Paths paths;
  paths.mounts = "/conf/mounts";
  struct Case {
    const char* args;
    const char* dir;  // nullptr: nothing written
    // Compared only in rows that expect a directory.
    bool force;
    // When set, it takes precedence over the other expectations.
    const char* error;
  };
  // Plain text is taken as a directory when it starts with a slash after trimming, so /srv/tiles
  // works and tiles is an error. Writing true selects paths.mounts, while a string is used as
  // given, even a relative one. force counts only as the JSON value true: 1 and "true" leave it
  // off. The row with a protocol key writes nothing although write is true.
  const Case cases[] = {
      {"  \n", nullptr, false, nullptr},
      {"{}", nullptr, false, nullptr},
      {R"({"write": false})", nullptr, false, nullptr},
      {R"({"write": ""})", nullptr, false, nullptr},
      {R"({"write": null, "force": true})", nullptr, false, nullptr},
      {R"({"protocol":"jolv-tile/1","write":true})", nullptr, false, nullptr},
      {" /srv/tiles ", "/srv/tiles", false, nullptr},
      {R"({"write": true, "force": 1})", "/conf/mounts", false, nullptr},
      {R"({"write": true, "force": true})", "/conf/mounts", true, nullptr},
      {R"({"write": "rel", "force": "true"})", "rel", false, nullptr},
      {"tiles", nullptr, false,
       R"(pastebin_config: options must be JSON, e.g. {"write": true} or {"write": "/dir", "force": true}; got "tiles")"},
      {"a\"\\\n{", nullptr, false,
       R"(pastebin_config: options must be JSON, e.g. {"write": true} or {"write": "/dir", "force": true}; got "a\"\\\n{")"},
      {"[1]", nullptr, false, R"(pastebin_config: options must be an object, e.g. {"write": true})"},
      {R"({"write": 3})", nullptr, false, "pastebin_config: `write` must be true or a path, got 3"},
      {R"({"write": ["a"]})", nullptr, false, R"(pastebin_config: `write` must be true or a path, got ["a"])"},
  };
  for (const auto& c : cases) {
    // The result has two layers: the outer one tells whether parsing succeeded, the inner one
    // whether writing was asked for.
    auto r = mounts::parse_write_opts(c.args, paths);
    if (c.error) {
      ASSERT_FALSE(r) << c.args;
      EXPECT_EQ(r.error(), c.error);
    } else if (!c.dir) {
      ASSERT_TRUE(r) << c.args << ": " << r.error();
      EXPECT_FALSE(*r) << c.args;
    } else {
      ASSERT_TRUE(r && *r) << c.args;
      EXPECT_EQ((*r)->dir, c.dir);
      EXPECT_EQ((*r)->force, c.force) << c.args;
    }
  }
}

// A plug-in platform directory: a registry and manifests in the format the
// repository queue's register verb writes, plus hand-made odd entries.
struct Platform {
  // Has to stay the first member: dir is initialised from it, and its directory must exist when
  // the constructor starts putting files there.
  qy::testing::TempDir tmp;
  std::string dir = tmp.path().string();
  quilbridge::Paths paths;

  // Gives each plug-in its own directory, which matters because a relative binary is resolved
  // against the directory of its manifest.
  void manifest(const std::string& name, const std::string& text) {
    fs::create_directories(tmp.path() / name);
    put(tmp.path() / name / "manifest.json", text);
  }
  // Builds the path only; the file exists if manifest() was called with the same name.
  std::string m(const std::string& name) { return dir + "/" + name + "/manifest.json"; }

  // Each manifest below stands for one rule of generate(), and the registry at the end ties them
  // together. Of its 18 entries, 9 become documents and 9 are skipped.
  Platform() {
    // Names its tile through mount instead of tile and gives no op, so the provider is expected
    // without an op key.
    manifest("queravel", R"({"binary":"libqueravel.so","crate-type":"cdylib","integration":{"pastebin":{"mount":"queravel","protocol":"jolv-tile/1"},"yeb":{"verbs":["all"]}},"name":"queravel","type":"ffi","version":"0.1.0"})");
    // The one shared object that gets created, which makes queravel the one plug-in expected to be
    // ready.
    put(tmp.path() / "queravel/libqueravel.so", "ELF");
    // Has no binary of its own; the registry entry supplies libdazu.so, which resolves to the dazu
    // directory. The empty description is deliberate, since it must win over the text in the
    // entry.
    manifest("dazu", R"({"integration":{"pastebin":{"tile":"dazu","op":"dazu_tile","title":"Dazu — proofs","description":"","tags":["proof",{"k":"é"}]}}})");
    // The 7 under integration is not an object, so the top-level block is used instead. Both
    // trailing slashes of the base are removed, and a timeout of 2.5 is replaced by 5000 because
    // it is not a whole number.
    manifest("web", R"({"integration":{"pastebin":7},"pastebin":{"base":"http://127.0.0.1:9000//","timeout_ms":2.5}})");
    // The block gives no base, so the one under service is used. The timeout of 250 is kept, and
    // tags, not being a list, becomes an empty list.
    manifest("svc", R"({"service":{"base":"http://s/"},"pastebin":{"timeout_ms":250,"tags":"no"}})");
    // A negative timeout is replaced by 5000 as well.
    manifest("neg", R"({"pastebin":{"base":"http://n","timeout_ms":-1}})");
    // An op needs a shared object, and the base does not rescue the plug-in: it is skipped rather
    // than mounted over HTTP.
    manifest("opnobin", R"({"pastebin":{"op":"x","base":"http://b"}})");
    manifest("nothing", R"({"pastebin":{}})");
    manifest("noblock", R"({"name":"noblock"})");
    manifest("emptytile", R"({"pastebin":{"tile":""}})");
    manifest("notjson", "{oops");
    manifest("list", "[1]");
    // An empty op still counts as an op and is passed on. The binary starts from the manifest's
    // directory and folds to emptyop/lib.so under the platform directory.
    manifest("emptyop", R"({"binary":"../emptyop/./lib.so","pastebin":{"op":""}})");
    // The registry entry carries its own block, which replaces this one as a whole: neither the
    // tile nor the op from here survives. Without an op, the base in the entry is preferred to the
    // binary, so the provider is HTTP.
    manifest("entrywins", R"({"integration":{"pastebin":{"tile":"from-manifest","op":"m"}},"binary":"/opt/m.so"})");
    // Its registry entry has a number as its name, so both plug-in and tile are expected as a
    // question mark.
    manifest("anon", R"({"binary":"/opt/anon.so","pastebin":{"op":"o"}})");
    // Generates a normal document; the slash only matters once the tile name has to become a file
    // name.
    manifest("slash", R"({"pastebin":{"tile":"a/b","base":"http://x"}})");
    // Besides the named plug-ins, the list holds an entry whose manifest file does not exist, one
    // without a manifest path and a bare number. The last two are skipped for the same reason, the
    // number under a question mark.
    put(tmp.path() / "registry.json", Json::array({
        Json{{"binary", dir + "/queravel/libqueravel.so"}, {"description", "Queravel, org activity trace and large-file plan"},
             {"integration", {{"pastebin", {{"mount", "queravel"}, {"protocol", "jolv-tile/1"}}}}},
             {"manifest", m("queravel")}, {"name", "queravel"}, {"path", dir + "/queravel"}, {"type", "ffi"},
             {"version", "0.1.0"}},
        Json{{"name", "dazu"}, {"manifest", m("dazu")}, {"binary", "libdazu.so"}, {"version", "0.2.0"},
             {"description", "entry text"}},
        Json{{"name", "web"}, {"manifest", m("web")}, {"description", "web entry"}, {"type", "ffi"}},
        Json{{"name", "svc"}, {"manifest", m("svc")}},
        Json{{"name", "neg"}, {"manifest", m("neg")}},
        Json{{"name", "opnobin"}, {"manifest", m("opnobin")}},
        Json{{"name", "nothing"}, {"manifest", m("nothing")}},
        Json{{"name", "noblock"}, {"manifest", m("noblock")}},
        Json{{"name", "emptytile"}, {"manifest", m("emptytile")}},
        Json{{"name", "notjson"}, {"manifest", m("notjson")}},
        Json{{"name", "list"}, {"manifest", m("list")}},
        Json{{"name", "gone"}, {"manifest", dir + "/gone/manifest.json"}},
        Json{{"name", "nomanifest"}},
        42,
        Json{{"name", "emptyop"}, {"manifest", m("emptyop")}},
        Json{{"name", "entrywins"}, {"manifest", m("entrywins")},
             {"integration", {{"pastebin", {{"tile", "from-entry"}, {"base", "http://e"}}}}}},
        Json{{"manifest", m("anon")}, {"name", 5}},
        Json{{"name", "slash"}, {"manifest", m("slash")}},
    }).dump());
    paths.registry = dir + "/registry.json";
    paths.mounts = dir + "/mounts";
  }
};

// Checks provider and readiness for each document, then the order, one complete document and the
// reasons for the skipped entries.
TEST(QuilbridgeMounts, GeneratesDocumentsAndReasons) {
  Platform p;
  auto a = mounts::generate(p.paths);
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ((*a)["ok"], true);
  EXPECT_EQ((*a)["registry"], p.paths.registry);
  // (plugin, tile, provider, ready).
  const std::string d = p.dir;
  // Ready is null for HTTP providers, which have no file to look for. For a shared object it is
  // true or false depending on whether the file exists.
  const std::vector<std::tuple<std::string, std::string, std::string, std::string>> want_generated = {
      {"?", "?", R"({"kind":"cdylib","op":"o","path":"/opt/anon.so"})", "false"},
      {"dazu", "dazu", R"({"kind":"cdylib","op":"dazu_tile","path":")" + d + R"(/dazu/libdazu.so"})", "false"},
      {"emptyop", "emptyop", R"({"kind":"cdylib","op":"","path":")" + d + R"(/emptyop/lib.so"})", "false"},
      {"entrywins", "from-entry", R"({"base":"http://e","kind":"http","timeout_ms":5000})", "null"},
      {"neg", "neg", R"({"base":"http://n","kind":"http","timeout_ms":5000})", "null"},
      {"queravel", "queravel", R"({"kind":"cdylib","path":")" + d + R"(/queravel/libqueravel.so"})", "true"},
      {"slash", "a/b", R"({"base":"http://x","kind":"http","timeout_ms":5000})", "null"},
      {"svc", "svc", R"({"base":"http://s","kind":"http","timeout_ms":250})", "null"},
      {"web", "web", R"({"base":"http://127.0.0.1:9000","kind":"http","timeout_ms":5000})", "null"},
  };
  const Json& gen = (*a)["generated"];
  ASSERT_EQ((*a)["count"], want_generated.size());
  ASSERT_EQ(gen.size(), want_generated.size()) << gen.dump(1);
  // Holds pointers into the result, so a must stay alive and unchanged while the map is used.
  std::map<std::string, const Json*> by_plugin;
  for (const auto& g : gen) by_plugin[g["plugin"].get<std::string>() + "|" + g["tile"].get<std::string>()] = &g;
  for (const auto& [plugin, tile, provider, ready] : want_generated) {
    // The lookup inserts a null pointer for a missing key; the assertion after it stops the test
    // before that pointer is followed.
    const Json* g = by_plugin[plugin + "|" + tile];
    ASSERT_TRUE(g) << plugin << " " << tile;
    EXPECT_EQ((*g)["document"]["provider"].dump(), provider) << tile;
    EXPECT_EQ((*g)["ready"].dump(), ready) << tile;
    // This prefix is what marks a document as generated from a manifest, followed by the
    // manifest's path.
    EXPECT_EQ((*g)["document"]["source"], "manifest:" + (*g)["manifest"].get<std::string>());
  }
  std::vector<std::string> tiles;
  for (const auto& g : gen) tiles.push_back(g["tile"]);
  // The order follows the tile and not the plug-in: a/b belongs to slash yet comes second, and
  // from-entry belongs to entrywins.
  EXPECT_EQ(tiles, (std::vector<std::string>{"?", "a/b", "dazu", "emptyop", "from-entry", "neg", "queravel", "svc", "web"}));

  // The golden document, written out by hand.
  std::string golden = slurp(fs::path(QL_SOURCE_DIR) / "plugins/quilbridge/tests/fixtures/dazu.json");
  // The fixture uses a marker of five characters where the temporary directory belongs. The search
  // restarts from the beginning each time, so it ends because the directory's path does not
  // contain the marker.
  for (auto at = golden.find("@DIR@"); at != std::string::npos; at = golden.find("@DIR@")) golden.replace(at, 5, d);
  EXPECT_EQ(mounts::document_text((*by_plugin["dazu|dazu"])["document"]), golden);
  // Descriptions: the block's (even empty) wins, then the entry's.
  EXPECT_EQ((*by_plugin["web|web"])["document"]["description"], "web entry");
  EXPECT_EQ((*by_plugin["queravel|queravel"])["document"]["description"], "Queravel, org activity trace and large-file plan");
  // Fields that are missing or of the wrong type still appear in the document, as an empty list or
  // an empty string.
  EXPECT_EQ((*by_plugin["svc|svc"])["document"]["tags"], Json::array());
  EXPECT_EQ((*by_plugin["svc|svc"])["document"]["version"], "");

  // Sorted by plug-in name. The keys differ with how far each entry got: manifest is added when
  // the file was read but gave no usable block or tile name, and tile is added once the name was
  // known but no provider could be chosen.
  EXPECT_EQ((*a)["skipped"].dump(),
            Json::array({
                Json{{"plugin", "?"}, {"reason", "registry entry has no manifest path"}},
                Json{{"plugin", "emptytile"}, {"manifest", p.m("emptytile")}, {"reason", "`pastebin` block has an empty `tile` name"}},
                Json{{"plugin", "gone"}, {"reason", "manifest unreadable: No such file or directory (os error 2)"}},
                Json{{"plugin", "list"}, {"reason", p.m("list") + " is not a JSON object"}},
                Json{{"plugin", "noblock"}, {"manifest", p.m("noblock")}, {"reason", "no `pastebin` block: this plugin has not asked to be a tile"}},
                Json{{"plugin", "nomanifest"}, {"reason", "registry entry has no manifest path"}},
                Json{{"plugin", "nothing"}, {"reason", "no op, no shared object and no base: this host cannot say how to call it"}, {"tile", "nothing"}},
                Json{{"plugin", "notjson"}, {"reason", p.m("notjson") + " is not a JSON object"}},
                Json{{"plugin", "opnobin"}, {"reason", "op x needs a shared object, and the entry names no binary"}, {"tile", "opnobin"}},
            }).dump());
}

// Without a readable list of entries there is nothing to report on, so these cases give an error
// instead of a skipped list.
TEST(QuilbridgeMounts, RegistryFailuresEndTheCall) {
  qy::testing::TempDir tmp;
  quilbridge::Paths paths;
  paths.registry = (tmp.path() / "r.json").string();
  EXPECT_EQ(mounts::generate(paths).error(), "read " + paths.registry + ": No such file or directory (os error 2)");
  // The text is three characters long and stops where a value should follow, hence column 3.
  put(paths.registry, "[1,");
  EXPECT_EQ(mounts::generate(paths).error(), paths.registry + " is not a registry: EOF while parsing a value at line 1 column 3");
  // Valid JSON of the wrong shape gets a message of its own.
  put(paths.registry, "{}");
  EXPECT_EQ(mounts::generate(paths).error(), paths.registry + " is not a list of entries");
  // Nothing is created when generation fails.
  paths.mounts = (tmp.path() / "m").string();
  // Generation has to come before the directory is made, otherwise a bad registry would leave an
  // empty directory behind.
  EXPECT_FALSE(mounts::apply(paths, mounts::WriteOpts{paths.mounts, false}));
  EXPECT_FALSE(fs::exists(paths.mounts));
  put(paths.registry, "[]");
  // An empty list is a success: the directory is created and the counts are zero.
  auto empty = mounts::apply(paths, mounts::WriteOpts{paths.mounts, false});
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_EQ(empty->dump(), R"({"count":0,"generated":[],"ok":true,"registry":")" + paths.registry +
                               R"(","skipped":[],"write":{"dir":")" + paths.mounts +
                               R"(","files":[],"not_built":[],"refused":0,"unchanged":0,"written":0}})");
  EXPECT_TRUE(fs::is_directory(paths.mounts));
  // A regular file in the place of a parent directory makes the creation fail, and the system's
  // reason is passed on.
  put(tmp.path() / "file", "x");
  auto blocked = mounts::apply(paths, mounts::WriteOpts{(tmp.path() / "file/sub").string(), false});
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error(), "mkdir " + (tmp.path() / "file/sub").string() + ": Not a directory (os error 20)");
}

// Tile names that are no file name are refused and touch nothing: the
// NUL-ended name once replaced bridge.json, which is not its own file.
TEST(QuilbridgeMounts, GuardRowsAsTileNamesWriteNothing) {
  qy::testing::TempDir tmp;
  const fs::path out = tmp.path() / "out";
  fs::create_directories(out);
  // Any change to this file shows that a tile name was turned into a path it should not reach.
  put(out / "bridge.json", "the bridge's own settings\n");
  Json registry = Json::array();
  for (const auto& row : qy::testing::refused_paths_and_names()) {
    // Numbered by the registry's size before the push, so the plug-ins are p0, p1 and so on. Their
    // own names are harmless, which leaves the tile as the sole cause of a refusal.
    const std::string name = "p" + std::to_string(registry.size());
    fs::create_directories(tmp.path() / name);
    // Written through the JSON library so that control characters in a row are escaped and come
    // back intact when the manifest is read.
    put(tmp.path() / name / "manifest.json", Json{{"pastebin", {{"tile", row}, {"base", "http://x"}}}}.dump());
    registry.push_back(Json{{"name", name}, {"manifest", (tmp.path() / name / "manifest.json").string()}});
  }
  put(tmp.path() / "registry.json", registry.dump());
  quilbridge::Paths paths;
  paths.registry = (tmp.path() / "registry.json").string();
  // Runs with force on, to show that force replaces differing files but does not lift the check on
  // names.
  auto r = mounts::apply(paths, mounts::WriteOpts{out.string(), true});
  ASSERT_TRUE(r) << r.error();
  const Json& w = (*r)["write"];
  // Each row must be counted as refused; a row that was skipped during generation would make this
  // number too small.
  EXPECT_EQ(w["refused"], qy::testing::refused_paths_and_names().size());
  EXPECT_EQ(w["written"], 0);
  EXPECT_EQ(w["unchanged"], 0);
  for (const Json& f : w["files"])
    EXPECT_TRUE(f["action"].get<std::string>().starts_with("refused: the tile name cannot be a file name (")) << f.dump();
  EXPECT_EQ(slurp(out / "bridge.json"), "the bridge's own settings\n");
  // Looks at the directory itself, since the report alone would not reveal a stray file.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(out)) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"bridge.json"});
  // A tile such as ../x would land here, next to the output directory.
  EXPECT_FALSE(fs::exists(tmp.path() / "x.json"));
}

// Runs apply() four times on one directory: a first write, a repeat, a run after two files were
// edited, and a forced run.
TEST(QuilbridgeMounts, WritesUnchangedRefusedAndForced) {
  Platform p;
  const std::string out = p.dir + "/out";
  auto first = mounts::apply(p.paths, mounts::WriteOpts{out, false});
  ASSERT_TRUE(first) << first.error();
  const Json& w = (*first)["write"];
  // Nine documents are generated and a/b is refused for its slash, which leaves eight files.
  EXPECT_EQ(w["written"], 8);
  EXPECT_EQ(w["refused"], 1);
  EXPECT_EQ(w["unchanged"], 0);
  // Documents for shared objects that do not exist yet are written all the same and listed here.
  EXPECT_EQ(w["not_built"].dump(), R"(["?","dazu","emptyop"])");
  // The files array follows the order of the tiles, so index 1 is a/b, 2 is dazu and 8, the last,
  // is web. The later checks rely on these positions.
  EXPECT_EQ(w["files"][1]["tile"], "a/b");
  EXPECT_EQ(w["files"][1]["action"], "refused: the tile name cannot be a file name (it holds \"/\")");
  EXPECT_EQ(w["files"][2].dump(),
            R"({"action":"written","path":")" + out + R"(/dazu.json","ready":false,"tile":"dazu"})");
  std::string golden = slurp(fs::path(QL_SOURCE_DIR) / "plugins/quilbridge/tests/fixtures/dazu.json");
  for (auto at = golden.find("@DIR@"); at != std::string::npos; at = golden.find("@DIR@")) golden.replace(at, 5, p.dir);
  EXPECT_EQ(slurp(out + "/dazu.json"), golden);
  // Only the documents are in the directory: no temporary is left.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(out)) names.push_back(e.path().filename().string());
  // Directory iteration has no guaranteed order, so the names are sorted before they are compared.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"?.json", "dazu.json", "emptyop.json", "from-entry.json", "neg.json",
                                             "queravel.json", "svc.json", "web.json"}));

  // Nothing changed in between, so the eight files match what would be written. The a/b tile is
  // refused again and is not part of the eight.
  auto second = mounts::apply(p.paths, mounts::WriteOpts{out, false});
  ASSERT_TRUE(second);
  EXPECT_EQ((*second)["write"]["unchanged"], 8);
  EXPECT_EQ((*second)["write"]["written"], 0);

  // Blank space around the document does not count as a difference, so neg must stay among the
  // unchanged.
  put(out + "/neg.json", "\n  " + slurp(out + "/neg.json") + "\n\n");  // white space only
  // A real difference: web is refused without force. Together with a/b that makes 2 refused and 7
  // unchanged.
  put(out + "/web.json", "{}\n");
  auto third = mounts::apply(p.paths, mounts::WriteOpts{out, false});
  ASSERT_TRUE(third);
  EXPECT_EQ((*third)["write"]["unchanged"], 7);
  EXPECT_EQ((*third)["write"]["refused"], 2);
  EXPECT_EQ((*third)["write"]["files"][8]["action"], "refused: differs from the file on disk (pass force to replace it)");
  EXPECT_EQ(slurp(out + "/web.json"), "{}\n");
  // Only web is replaced. The padded neg file still counts as equal, so force does not rewrite it,
  // and written is 1.
  auto forced = mounts::apply(p.paths, mounts::WriteOpts{out, true});
  ASSERT_TRUE(forced);
  EXPECT_EQ((*forced)["write"]["files"][8]["action"], "written (forced)");
  EXPECT_EQ((*forced)["write"]["written"], 1);
  EXPECT_EQ(Json::parse(slurp(out + "/web.json"))["name"], "web");
}

// Both plug-ins get a document, and they compete for same.json in registry order.
TEST(QuilbridgeMounts, TwoPluginsWithOneTile) {
  qy::testing::TempDir tmp;
  const std::string d = tmp.path().string();
  put(tmp.path() / "a.json", R"({"pastebin":{"tile":"same","base":"http://a"}})");
  put(tmp.path() / "b.json", R"({"pastebin":{"tile":"same","base":"http://b"}})");
  put(tmp.path() / "r.json", R"([{"name":"a","manifest":")" + d + R"(/a.json"},{"name":"b","manifest":")" + d + R"(/b.json"}])");
  quilbridge::Paths paths;
  paths.registry = d + "/r.json";
  // The first document creates the file. The second then finds different content there and is
  // refused, as if someone had edited it.
  auto r = mounts::apply(paths, mounts::WriteOpts{d + "/m", false});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["write"]["files"][0]["action"], "written");
  EXPECT_EQ((*r)["write"]["files"][1]["action"], "refused: differs from the file on disk (pass force to replace it)");
  // The file still holds the document of a, so a is unchanged and b then replaces it. With force
  // the later entry wins, which the base read back at the end confirms.
  r = mounts::apply(paths, mounts::WriteOpts{d + "/m", true});
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["write"]["files"][0]["action"], "unchanged");
  EXPECT_EQ((*r)["write"]["files"][1]["action"], "written (forced)");
  EXPECT_EQ(Json::parse(slurp(d + "/m/same.json"))["provider"]["base"], "http://b");
}

// The binary must come out as an absolute path even when the registry names the manifest by a
// relative one.
TEST(QuilbridgeMounts, ARelativeManifestCountsFromTheWorkingDirectory) {
  qy::testing::TempDir tmp;
  // Resolves symbolic links in the temporary path first, because the expected path is compared as
  // text.
  const fs::path real = fs::canonical(tmp.path());
  put(real / "m.json", R"({"binary":"x.so","pastebin":{"op":"run"}})");
  // Usually climbs with double dots. From /w/build to /tmp/t it is ../../tmp/t; joined to the
  // working directory and folded, that gives /tmp/t again, and x.so is placed there.
  const std::string rel = fs::relative(real, fs::current_path()).string();
  put(real / "r.json", R"([{"name":"rel","manifest":")" + rel + R"(/m.json"}])");
  quilbridge::Paths paths;
  paths.registry = (real / "r.json").string();
  auto r = mounts::generate(paths);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["generated"][0]["document"]["provider"]["path"], (real / "x.so").string());
}

}  // namespace
