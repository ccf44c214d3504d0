/*
 * Tests how a config text becomes optional settings and how these, the environment and built-in
 * defaults become the resolved paths. The first test only parses. The path tests begin by clearing
 * the plug-in's variables, then change HOME, the environment and the handle step by step and
 * resolve again after each change. Values set earlier stay in force, so the last checks of the
 * final test rely on variables set further up.
 */
#include "plugins/quilbridge/paths.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "lib/proc/account.hpp"
#include "tests/support/support.hpp"

namespace {

using quilbridge::Config;
using quilbridge::Paths;

// Blank text, a null value and an unknown key are all accepted and leave the settings unset. In
// the case with a wrong compiler and a wrong base, the refusal names base although compiler is
// written first, so the report doesn't follow the order of the text.
TEST(QuilbridgeConfig, ReadsTheFiveKeysOrRefuses) {
  struct Case {
    const char* text;
    const char* refusal;  // nullptr: accepted
  };
  const Case cases[] = {
      {"", nullptr},
      {"  \n\t ", nullptr},
      {"{}", nullptr},
      {R"({"base":null})", nullptr},
      {R"({"other":1})", nullptr},
      {"[]", "config is not an object"},
      {"null", "config is not an object"},
      {"{", "config is not JSON: EOF while parsing an object at line 1 column 1"},
      {"{} {}", "config is not JSON: trailing characters at line 1 column 4"},
      {R"({"mounts":["a"]})", R"(config mounts must be a string, got ["a"])"},
      {R"({"compiler":1,"base":true})", "config base must be a string, got true"},
      {R"({"base":5})", "config base must be a string, got 5"},
  };
  for (const auto& c : cases) {
    auto r = quilbridge::read_config(c.text);
    if (!c.refusal) {
      ASSERT_TRUE(r) << c.text << ": " << r.error();
      EXPECT_FALSE((*r)->base || (*r)->compiler || (*r)->registry || (*r)->source || (*r)->mounts) << c.text;
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error(), c.refusal) << c.text;
    }
  }
  // Reading does no clean-up. The slashes and blanks seen here are dealt with when the paths are
  // resolved.
  auto set = quilbridge::read_config(R"({"base":"http://h:1//","mounts":" /m ","registry":"r","source":"s","compiler":"c/"})");
  ASSERT_TRUE(set);
  EXPECT_EQ(*(*set)->base, "http://h:1//");  // kept as given
  EXPECT_EQ(*(*set)->mounts, " /m ");
  EXPECT_EQ(*(*set)->compiler, "c/");
}

// Clears the variables the plug-in consults, so the shell that starts the tests can't change a
// result. HOME is left alone, and each test sets or unsets it itself.
struct Env {
  qy::testing::ScopedEnv env;
  Env() {
    for (const char* v : {"PASTEBIN_BASE", "TESSORAN_URL", "YEB_PLUGIN_REGISTRY", "PASTEBIN_SOURCE", "JOLV_TILE_MOUNTS"})
      env.unset(v);
  }
};

TEST(QuilbridgePaths, DefaultsWithoutHome) {
  Env e;
  e.env.unset("HOME");
  Paths p = quilbridge::resolve(Config{});
  EXPECT_EQ(p.base, "http://127.0.0.1:8090");
  EXPECT_EQ(p.compiler, "http://127.0.0.1:8870");
  // The running account's home stands in, never one fixed when the plug-in was built.
  const std::string account = qy::proc::account_home();
  EXPECT_EQ(quilbridge::home(), account);
  EXPECT_EQ(p.registry, account + "/yeb-server/plugins/yeb-plugin-registry.json");
  if (!std::filesystem::exists("/mnt/data3/projects_real/pastebin/src"))
    EXPECT_EQ(p.source, account + "/projects/pastebin/src");
  // An empty HOME counts as none.
  e.env.set("HOME", "");
  EXPECT_EQ(quilbridge::home(), account);
  e.env.set("HOME", "/srv/h");
  EXPECT_EQ(quilbridge::resolve(Config{}).registry, "/srv/h/yeb-server/plugins/yeb-plugin-registry.json");
  EXPECT_EQ(p.mounts, "/mnt/data3/jolv/pastebin-cidrefs/tiles/mounts");
}

TEST(QuilbridgePaths, EnvironmentThenDefaultsAndTheFirstExistingCandidate) {
  Env e;
  qy::testing::TempDir home;
  e.env.set("HOME", home.path().string());
  // Both files below HOME really exist here, so the source check needs no condition on the /mnt
  // directory, unlike the one in the test above.
  std::filesystem::create_directories(home.path() / "yeb-server/plugins");
  qy::testing::put(home.path() / "yeb-server/plugins/yeb-plugin-registry.json", "[]");
  std::filesystem::create_directories(home.path() / "projects/pastebin/src");
  Paths p = quilbridge::resolve(Config{});
  EXPECT_EQ(p.registry, home.path().string() + "/yeb-server/plugins/yeb-plugin-registry.json");
  EXPECT_EQ(p.source, home.path().string() + "/projects/pastebin/src");

  struct Case {
    const char* mounts;
    const char* want;
  };
  // The list is split at ':' and trimmed, and the first entry that isn't blank wins: " : :  /a b
  // :c" skips two blank entries and gives "/a b", its inner blank kept. With no such entry the
  // default applies.
  for (const Case& c : {Case{" : :  /a b  :c", "/a b"}, Case{":", "/mnt/data3/jolv/pastebin-cidrefs/tiles/mounts"},
                        Case{"", "/mnt/data3/jolv/pastebin-cidrefs/tiles/mounts"}, Case{"/x:/y", "/x"}}) {
    e.env.set("JOLV_TILE_MOUNTS", c.mounts);
    EXPECT_EQ(quilbridge::resolve(Config{}).mounts, c.want) << c.mounts;
  }
  e.env.set("PASTEBIN_BASE", "http://e:1///");
  // Only slashes: stripping them leaves an empty address, which stands and isn't replaced by the
  // default.
  e.env.set("TESSORAN_URL", "///");
  e.env.set("YEB_PLUGIN_REGISTRY", " /r ");
  e.env.set("PASTEBIN_SOURCE", "rel/src");
  p = quilbridge::resolve(Config{});
  EXPECT_EQ(p.base, "http://e:1");
  EXPECT_EQ(p.compiler, "");
  EXPECT_EQ(p.registry, " /r ");  // no trimming, no existence test
  EXPECT_EQ(p.source, "rel/src");

  // The handle wins over the environment; a mounts list from the handle is split too.
  Config c;
  // The handle leaves compiler and source unset, so these two still come from the environment, as
  // the JSON below shows.
  c.base = "http://h:2/";
  c.mounts = "  : /m1 :/m2";
  c.registry = "/reg.json";
  p = quilbridge::resolve(c);
  EXPECT_EQ(p.base, "http://h:2");
  EXPECT_EQ(p.mounts, "/m1");
  EXPECT_EQ(p.registry, "/reg.json");
  EXPECT_EQ(quilbridge::as_json(p).dump(),
            R"({"base":"http://h:2","compiler":"","mounts":"/m1","registry":"/reg.json","source":"rel/src"})");
}

}  // namespace
