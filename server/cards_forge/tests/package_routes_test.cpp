// The package routes store: opening, the state file, routing, tagging
// against a registry stand-in, listing, and failed saves that change
// nothing.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "lib/text/text.hpp"
#include "server/cards_forge/package_routes.hpp"
#include "tests/support/registry_standin.hpp"
#include "tests/support/support.hpp"

namespace {

namespace fs = std::filesystem;
using quillory::package_routes::PackageRoutes;
using nlohmann::json;

// Six tables, of which the Workflows test expects four back: the blank name and the table with no
// name at all are dropped. The padded step name must come out trimmed, and the number 5 among the
// commands must not break the parse.
constexpr std::string_view kWorkflows = R"(
[[pipelines]]
name = "publish"
[[pipelines.steps]]
name = "build"
commands = ["cargo build"]
[[pipelines.steps]]
name = " publish "
commands = ["cargo publish --registry x", 5]

[[pipelines]]
name = "deploy"

[[pipelines]]
name = "  "

[[pipelines]]
steps = []

[[pipelines]]
name = "Export docs"

[[pipelines]]
name = "build"
[[pipelines.steps]]
name = "dry"
commands = ["cargo publish --dry-run"]
)";

// Reads the whole file as one string; a file that can't be opened gives an empty string.
std::string read(const fs::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

unsigned mode_of(const fs::path& p) {
  struct stat st{};
  ::stat(p.c_str(), &st);
  // The mask drops the file-type bits but keeps setuid, setgid and sticky beside the permissions,
  // so a stray special bit also fails the comparison with 0700 or 0600.
  return st.st_mode & 07777;
}

// Member order matters: state and toml are built from dir, so dir has to be declared before them.
// The routes folder is deliberately not made here, which leaves it to the store to create it.
struct Fixture {
  qy::testing::TempDir dir;
  qy::testing::RegistryStandIn reg;
  fs::path state = dir.path() / "routes" / "state.json";
  fs::path toml = dir.path() / "pipelight.toml";
  // The stream is a temporary, so it is flushed and closed at the end of this statement and the
  // TOML is complete on disk before open() runs.
  Fixture() { std::ofstream(toml) << kWorkflows; }
  // Records a failed open with its message and returns null instead of throwing.
  std::shared_ptr<PackageRoutes> open() {
    auto s = PackageRoutes::open(state, reg.base_url(), toml.string());
    EXPECT_TRUE(s) << (s ? "" : s.error());
    return s ? *s : nullptr;
  }
};

// Flattens a result to one string so that a table can hold successes and failures alike. The "ok "
// prefix keeps a returned value from being mistaken for an error message.
std::string err(const std::expected<json, quillory::core::Failure>& r) { return r ? "ok " + r->dump() : r.error().message; }

TEST(PackageRoutes, FirstRouteWritesTheStateFile) {
  Fixture f;
  auto store = f.open();
  EXPECT_TRUE(store->snapshot().packages.empty());
  // Tags given as one string are split at commas, trimmed, stripped of '#' and lowercased, so
  // "Rust, #Crates" becomes rust and crates. The padding around the workflow name goes too.
  auto r = store->route_tag(R"({"tags": "Rust, #Crates", "workflow": " publish "})");
  ASSERT_TRUE(r) << r.error();
  // nlohmann's default object keeps its keys sorted, so comparing the dumped text doesn't depend
  // on the order in which the store sets them.
  EXPECT_EQ(r->dump(), R"({"ok":true,"packages":[],"tags":["rust","crates"],"workflow":"publish"})");
  // Both the folder and the file are for the owner alone.
  EXPECT_EQ(mode_of(f.state.parent_path()), 0700u);
  EXPECT_EQ(mode_of(f.state), 0600u);
  EXPECT_EQ(read(f.state),
            "{\n  \"packages\": {},\n  \"routes\": [\n    {\n      \"tag\": \"rust\",\n      \"workflow\": \"publish\"\n"
            "    },\n    {\n      \"tag\": \"crates\",\n      \"workflow\": \"publish\"\n    }\n  ]\n}");
  // The same again adds nothing.
  ASSERT_TRUE(store->route_tag(R"({"tags": ["rust"], "workflow": "publish"})"));
  // A route is the pair of tag and workflow; repeating a known pair succeeds but leaves the count
  // at two.
  EXPECT_EQ(store->snapshot().routes.size(), 2u);
  // Leftover temporaries: none.
  EXPECT_EQ(std::distance(fs::directory_iterator(f.state.parent_path()), fs::directory_iterator()), 1);
}

TEST(PackageRoutes, EmptyStateIsFourLines) {
  EXPECT_EQ(quillory::package_routes::write_state({}), "{\n  \"packages\": {},\n  \"routes\": []\n}");
}

TEST(PackageRoutes, OpeningStateFiles) {
  struct Case {
    std::string text, out;
  };
  // A good file is summed up as package count and route count, then the first package's key, name,
  // version and tag count. In "1 1 k n  0" the double space is the empty version: version and tags
  // may be absent, while `updated` and `workflow` may not. Blank text opens as an empty state, and
  // the unknown key x is ignored.
  const std::vector<Case> cases = {
      {"{}", "0 0"},
      {"  \n ", "0 0"},
      {R"({"packages":{"k":{"name":"n","updated":"t"}},"routes":[{"tag":"a","workflow":"w"}],"x":1})", "1 1 k n  0"},
      {R"({"packages":{"k":{"name":"n"}}})", "error: missing field `updated`"},
      {R"({"routes":[{"tag":"a"}]})", "error: missing field `workflow`"},
      {"[", "error: "},
  };
  for (const auto& c : cases) {
    qy::testing::TempDir dir;
    fs::path p = dir.path() / "s.json";
    std::ofstream(p) << c.text;
    auto s = PackageRoutes::open(p, std::nullopt, std::nullopt);
    std::string got;
    if (!s) {
      got = s.error();
      std::string head = p.string() + " is not valid state JSON: ";
      ASSERT_EQ(got.rfind(head, 0), 0u) << got;
      // "error: " is seven characters, so the message is cut to the length of the expected text
      // after that prefix. For "[" that length is zero: only the path and the fixed wording are
      // compared, not the JSON library's own message.
      got = "error: " + got.substr(head.size(), c.out.size() - 7);
    } else {
      auto st = (*s)->snapshot();
      got = std::to_string(st.packages.size()) + " " + std::to_string(st.routes.size());
      if (!st.packages.empty()) {
        const auto& [k, r] = *st.packages.begin();
        got += " " + k + " " + r.name + " " + r.version + " " + std::to_string(r.tags.size());
      }
    }
    EXPECT_EQ(got, c.out) << c.text;
  }
}

TEST(PackageRoutes, SettingsFallBackInOrder) {
  qy::testing::TempDir dir;
  qy::testing::ScopedEnv env;
  // Blank settings count as not set at every level: the blank argument falls to the blank
  // variable, and that falls to the built-in registry address. The workflows path likewise passes
  // over its argument and its own variable and is built from PIPELIGHT_ROOT.
  env.set("PELMOR_URL", "  ");
  env.set("PACKAGE_WORKFLOWS_TOML", "");
  env.set("PIPELIGHT_ROOT", "/srv/pl");
  auto s = PackageRoutes::open(dir.path() / "s.json", std::string(" "), std::string(""));
  ASSERT_TRUE(s);
  EXPECT_EQ((*s)->registry(), "http://127.0.0.1:4000");
  EXPECT_EQ((*s)->workflows_path(), "/srv/pl/pipelight.toml");
  // With no argument the variable now wins, and without PIPELIGHT_ROOT the path falls to its last
  // built-in value.
  env.set("PELMOR_URL", "http://r:1");
  env.unset("PIPELIGHT_ROOT");
  s = PackageRoutes::open(dir.path() / "s.json", std::nullopt, std::nullopt);
  EXPECT_EQ((*s)->registry(), "http://r:1");
  EXPECT_EQ((*s)->workflows_path(), "/mnt/data3/jolv/pastebin-tiles-prod/pipelight.toml");
}

TEST(PackageRoutes, Workflows) {
  Fixture f;
  auto store = f.open();
  auto w = store->workflows_json();
  ASSERT_TRUE(w) << w.error();
  EXPECT_EQ((*w)["total"], 4);
  // Pipelines keep their order in the file. The publishes flag is true for "build", whose command
  // is only a dry run, and for "Export docs", which has no steps, so neither a real publish
  // command nor any command is required for it.
  EXPECT_EQ((*w)["workflows"].dump(),
            R"([{"name":"publish","parts":["build","publish"],"publishes":true},)"
            R"({"name":"deploy","parts":[],"publishes":false},)"
            R"({"name":"Export docs","parts":[],"publishes":true},)"
            R"({"name":"build","parts":["dry"],"publishes":true}])");
  EXPECT_EQ((*w)["source"], f.toml.string());

  // The store is not reopened between these edits, so each call has to read the TOML afresh. A
  // pipelines value of the wrong type gives an empty list, whereas broken syntax and a missing
  // file are errors.
  std::ofstream(f.toml) << "pipelines = \"x\"";
  EXPECT_EQ(store->workflows()->size(), 0u);
  std::ofstream(f.toml) << "[[pipelines]\n";
  auto bad = store->workflows();
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().rfind(f.toml.string() + " is not valid TOML: ", 0), 0u) << bad.error();
  fs::remove(f.toml);
  EXPECT_EQ(store->workflows().error(),
            "read workflows " + f.toml.string() + ": No such file or directory (os error 2)");
}

TEST(PackageRoutes, RoutingErrors) {
  Fixture f;
  auto store = f.open();
  struct Case {
    std::string body, out;
  };
  // An empty tags array falls through to tag, and an empty workflow to pipeline. A value of the
  // wrong type does not fall through: workflow 5 is an error even though pipeline is usable. The
  // singular tag is one tag whose comma is dropped, so "x,y" becomes xy and not two tags. Workflow
  // names are matched with their case, so Deploy is refused where deploy is declared.
  const std::vector<Case> cases = {
      {R"({"tags": [], "tag": "#Build", "workflow": "deploy"})", R"(ok {"ok":true,"packages":[],"tags":["build"],"workflow":"deploy"})"},
      {R"({"workflow": "", "pipeline": "deploy", "tag": "x,y"})", R"(ok {"ok":true,"packages":[],"tags":["xy"],"workflow":"deploy"})"},
      {R"({"workflow": 5, "pipeline": "deploy", "tag": "x"})", "workflow must be a string, got 5"},
      {R"({"tag": "x"})", R"(routing needs a workflow: {"tag": "...", "workflow": "..."})"},
      {R"({"workflow": "deploy"})", "routing needs at least one tag"},
      {R"({"workflow": "deploy", "tags": [1]})", "tags entries must be strings, got 1"},
      {R"({"workflow": "Deploy", "tag": "x"})",
       "workflow 'Deploy' is not declared in " + f.toml.string() + " (declared: publish, deploy, Export docs, build)"},
      {"[1]", "input must be a JSON object"},
  };
  for (const auto& c : cases) EXPECT_EQ(err(store->route_tag(c.body)), c.out) << c.body;
  // With nothing declared the message says none, where a list of names would otherwise stand.
  std::ofstream(f.toml) << "pipelines = []";
  EXPECT_EQ(err(store->route_tag(R"({"workflow": "x", "tag": "x"})")),
            "workflow 'x' is not declared in " + f.toml.string() + " (declared: none)");
}

TEST(PackageRoutes, TaggingChecksTheIndexFirst) {
  Fixture f;
  // 1.10.0 sits between two copies of 1.9.0, so neither the last line nor a plain text comparison
  // would pick it; the parts have to be compared as numbers.
  f.reg.set_index("ti/le/tiles", "{\"vers\":\"1.9.0\"}\n{\"vers\":\"1.10.0\"}\n{\"vers\":\"1.9.0\"}\n");
  f.reg.set_index("al/ph/alpha", "{\"vers\":\"1.0.0\"}\n{\"vers\":\"1.0.0-alpha\"}\n");
  // This crate exists in the index but no line carries a version, a case reported differently from
  // a 404.
  f.reg.set_index("em/pt/empty", "{\"name\":\"empty\"}\n\n");
  auto store = f.open();
  ASSERT_TRUE(store->route_tag(R"({"tags": "rust", "workflow": "publish"})"));
  // The empty package falls back to name, which is trimmed. After clean-up "#Rust" and "rust" are
  // the same tag, so the list is rust and cli, in order of first appearance.
  auto r = store->tag_package(R"({"package": "", "name": " tiles ", "tags": "#Rust, cli , rust"})");
  ASSERT_TRUE(r) << r.error();
  // The timestamp can't be known beforehand, so it is taken from the answer and put back into the
  // expected text; only its offset is checked separately below.
  const std::string updated = (*r)["package"]["updated"];
  EXPECT_EQ(r->dump(), R"({"ok":true,"package":{"name":"tiles","routes":[{"tag":"rust","workflow":"publish"}],)"
                       R"("tags":["rust","cli"],"updated":")" + updated +
                           R"(","version":"1.10.0","workflows":["publish"]},"routes":[{"tag":"rust","workflow":"publish"}],)"
                           R"("version":"1.10.0","workflows":["publish"]})");
  EXPECT_NE(updated.find("+00:00"), std::string::npos);
  // With 1.0.0 and 1.0.0-alpha both in the index, the pre-release is the one recorded. A change to
  // the version ordering shows up here.
  EXPECT_EQ((*store->tag_package(R"({"name": "alpha"})"))["version"], "1.0.0-alpha");
  // Tagging again replaces the tags.
  ASSERT_TRUE(store->tag_package(R"({"package": "tiles", "tags": ["new"]})"));
  EXPECT_EQ(store->tags_for_package("tiles"), std::vector<std::string>{"new"});
  // Package names keep their case in this lookup, unlike tags.
  EXPECT_TRUE(store->tags_for_package("Tiles").empty());

  // Counted before the bad inputs, so that the check after the loop can show they were refused
  // without an index request.
  const int before = f.reg.requests("/cargo/index/");
  const std::string index = f.reg.base_url() + "/cargo/index/";
  struct Case {
    std::string body, out;
  };
  // The number in name is an error although package alone would do. The 65-letter name is one over
  // the limit and gets the same message as a forbidden character.
  const std::vector<Case> cases = {
      {R"({"package": "tiles", "name": 5})", "name must be a string, got 5"},
      {R"({"tags": ["x"]})", R"(tagging needs a package name: {"package": "...", "tags": ["..."]})"},
      {R"({"package": "a.b"})", "'a.b' is not a crate name: letters, digits, '-' and '_' only"},
      {R"({"package": ")" + std::string(65, 'a') + "\"}",
       "'" + std::string(65, 'a') + "' is not a crate name: letters, digits, '-' and '_' only"},
      {R"({"package": "tiles", "tags": 3})", "tags must be an array of strings, got 3"},
  };
  for (const auto& c : cases) EXPECT_EQ(err(store->tag_package(c.body)), c.out) << c.body;
  EXPECT_EQ(f.reg.requests("/cargo/index/"), before);  // none of those asked the registry

  // The index path is the first two letters, the next two, then the name: nope becomes no/pe/nope.
  EXPECT_EQ(err(store->tag_package(R"({"package": "nope"})")),
            "package 'nope' is not published in Pelmor (GET /cargo/index/no/pe/nope → 404)");
  EXPECT_EQ(err(store->tag_package(R"({"package": "empty"})")),
            "package 'empty' is published in Pelmor but the index lists no version");
  // The error body is trimmed and then cut, so of 300 letters 200 reach the message.
  f.reg.fail_all(500, "  " + std::string(300, 'z') + " ");
  EXPECT_EQ(err(store->tag_package(R"({"package": "tiles"})")),
            "Pelmor index /cargo/index/ti/le/tiles answered HTTP 500: " + std::string(200, 'z'));
  // Only tiles and alpha were stored; none of the failures left a package behind.
  EXPECT_EQ(store->snapshot().packages.size(), 2u);
}

TEST(PackageRoutes, ADownRegistryNamesTheUrl) {
  qy::testing::TempDir dir;
  qy::testing::ClosedPort closed;
  const std::string base = "http://127.0.0.1:" + std::to_string(closed.port());
  // Opening succeeds with nothing listening on the port, so the registry is first needed when a
  // package is tagged.
  auto store = *PackageRoutes::open(dir.path() / "s.json", base, std::nullopt);
  auto r = store->tag_package(R"({"package": "tiles"})");
  ASSERT_FALSE(r);
  // Only the start is compared, because the rest is the connection error's own wording.
  EXPECT_EQ(r.error().message.rfind("Pelmor index " + base + "/cargo/index/ti/le/tiles: ", 0), 0u) << r.error();
}

TEST(PackageRoutes, ListingAndTagLookups) {
  Fixture f;
  fs::create_directories(f.state.parent_path());
  // Written before open(), which loads it. Packages b and c share a timestamp to show how ties are
  // ordered, and the web route spells Deploy with a capital to test matching without case.
  std::ofstream(f.state) << R"({"packages":{
    "a":{"name":"a","version":"1","tags":["rust-tools"],"updated":"2025-01-02T00:00:00+00:00"},
    "b":{"name":"b","version":"2","tags":["rust","web"],"updated":"2025-01-03T00:00:00+00:00"},
    "c":{"name":"c","version":"3","tags":["web"],"updated":"2025-01-03T00:00:00+00:00"}},
    "routes":[{"tag":"web","workflow":"Deploy"},{"tag":"rust","workflow":"publish"},{"tag":"web","workflow":"publish"}]})";
  auto store = f.open();
  // Package names are one letter long, so the joined text is as long as the number of packages and
  // can be compared with total. The routes are always the full three, whatever the filter.
  auto names = [&](std::optional<std::string> tag, std::optional<std::string> wf) {
    auto r = store->list_packages(tag, wf);
    std::string out;
    for (const auto& p : (*r)["packages"]) out += p["name"].get<std::string>();
    EXPECT_EQ((*r)["total"], out.size());
    EXPECT_EQ((*r)["routes"].size(), 3u);
    return out;
  };
  // Newest update first, and b before c where the times are equal.
  EXPECT_EQ(names(std::nullopt, std::nullopt), "bca");
  EXPECT_EQ(names("#", "   "), "bca");
  // The tag filter is cleaned like a stored tag and then matches part of one, so rust also finds a
  // through rust-tools.
  EXPECT_EQ(names(" #RUST", std::nullopt), "ba");
  // The workflow filter ignores case and goes through the routes: Deploy belongs to web, which b
  // and c carry. When both filters are given, a package has to meet both.
  EXPECT_EQ(names(std::nullopt, " deploy "), "bc");
  EXPECT_EQ(names("rust", "DEPLOY"), "b");
  auto b = (*store->list_packages("web", std::nullopt))["packages"][0];
  // The routes stand in stored order, but the workflows follow the package's tags: rust brings
  // publish, then web brings Deploy, and web's own publish is dropped as a repeat.
  EXPECT_EQ(b.dump(), R"({"name":"b","routes":[{"tag":"web","workflow":"Deploy"},{"tag":"rust","workflow":"publish"},)"
                      R"({"tag":"web","workflow":"publish"}],"tags":["rust","web"],"updated":"2025-01-03T00:00:00+00:00",)"
                      R"("version":"2","workflows":["publish","Deploy"]})");

  // Unlike the listing filter, this lookup wants whole tags, so rust finds b but not a.
  auto exact = store->packages_for_tags({"Rust"});
  ASSERT_TRUE(exact);
  ASSERT_EQ(exact->size(), 1u);
  EXPECT_EQ((*exact)[0]["name"], "b");
  EXPECT_EQ((*exact)[0]["matched_tags"], json::array({"rust"}));
  // One entry may hold several tags split by commas, and a package needs only one of them: b and c
  // both match.
  EXPECT_EQ(store->packages_for_tags({"web, rust"})->size(), 2u);
  // A tag that is empty after clean-up finds nothing here, while in the listing it means no
  // filter.
  EXPECT_EQ(store->packages_for_tags({"#"})->size(), 0u);
}

TEST(PackageRoutes, AFailedSaveChangesNothing) {
  Fixture f;
  f.reg.set_index("ti/le/tiles", "{\"vers\":\"1.0.0\"}\n");
  auto store = f.open();
  ASSERT_TRUE(store->route_tag(R"({"tag": "rust", "workflow": "publish"})"));
  const std::string file_before = read(f.state);
  // A directory where the state file is: every rename over it fails.
  fs::remove(f.state);
  // rename() can't put a regular file over a directory, so the save fails at its last step.
  fs::create_directory(f.state);
  auto r = store->route_tag(R"({"tag": "more", "workflow": "publish"})");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message.rfind("rename " + f.state.string() + ": ", 0), 0u) << r.error();
  // The index answers for tiles, so this call gets past the registry check and fails only at the
  // save.
  auto t = store->tag_package(R"({"package": "tiles", "tags": "rust"})");
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().message.rfind("rename " + f.state.string() + ": ", 0), 0u) << t.error();
  // The copy in memory must match what was last saved: neither the route "more" nor the package
  // may show.
  auto snap = store->snapshot();
  EXPECT_EQ(snap.routes.size(), 1u);
  EXPECT_TRUE(snap.packages.empty());
  EXPECT_TRUE(store->tags_for_package("tiles").empty());
  // Once the file can be written again, only later changes show.
  fs::remove(f.state);
  // This route is already known, yet the file has to be written again. Its text equals the first
  // save, so nothing from the two failed calls was kept back and written later.
  ASSERT_TRUE(store->route_tag(R"({"tag": "rust", "workflow": "publish"})"));
  EXPECT_EQ(read(f.state), file_before);
}

TEST(PackageRoutes, CrateNames) {
  using quillory::package_routes::valid_crate_name;
  // A lone underscore and a leading hyphen are allowed; only the characters and a length of 1 to
  // 64 count.
  EXPECT_TRUE(valid_crate_name("_"));
  EXPECT_TRUE(valid_crate_name("-x"));
  EXPECT_TRUE(valid_crate_name(std::string(64, 'a')));
  EXPECT_FALSE(valid_crate_name(""));
  EXPECT_FALSE(valid_crate_name(std::string(65, 'a')));
  // An accented letter in UTF-8 is two bytes outside ASCII, and is refused.
  EXPECT_FALSE(valid_crate_name("caf\xC3\xA9"));
  EXPECT_FALSE(valid_crate_name("a.b"));
}

}  // namespace
