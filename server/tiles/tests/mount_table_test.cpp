/*
 * Checks how mount documents become a table: rules for names and request tails, directories taken
 * from the environment, discovery over several directories, pasted documents and the JSON view of
 * a mount. The discovery tests write small JSON files into temporary directories, run discover_in
 * on them and read back mounts and errors. Faults land in two places: a document that can't enter
 * the table adds a line to the table's errors, while one whose provider is unusable stays in the
 * table with its own error set.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "server/tiles/mount_table.hpp"
#include "support.hpp"

using namespace quillory::tile_mount;
using tiles_test::ScopedEnv;
using tiles_test::TempDir;

TEST(MountRules, Names) {
  // The first character must be a lower-case letter or a digit; dots, underscores and hyphens may
  // follow. 64 characters still pass, 65 do not.
  for (std::string ok : std::vector<std::string>{"a", "0x", "a.b_c-d", std::string(64, 'z')}) EXPECT_TRUE(valid_name(ok)) << ok;
  for (std::string bad : std::vector<std::string>{"", "A", "-a", ".a", "_a", "a/b", "a b", "\xc3\xa9", std::string(65, 'z')})
    EXPECT_FALSE(valid_name(bad)) << bad;
}

TEST(MountRules, Tails) {
  for (std::string ok : std::vector<std::string>{"", "a/b", "a/./b", "a//b", "a..b"}) EXPECT_TRUE(valid_tail(ok)) << ok;
  // A whole segment of two dots is refused, while a..b above passes because its dots are part of a
  // longer segment. The NUL case needs the explicit length 3, since a plain literal would end at
  // the NUL.
  for (std::string bad : std::vector<std::string>{"/a", "../a", "a/..", "a/b\\c", std::string("a\0b", 3)})
    EXPECT_FALSE(valid_tail(bad)) << bad;
}

TEST(MountRules, DirectorySettings) {
  TempDir tmp;
  ScopedEnv cwd_guard("JOLV_TILE_PUBLISH_DIR", std::nullopt);
  {
    // The value splits into three pieces at the colons; each is trimmed and the blank middle one
    // dropped, leaving a and b. With no publish directory set, /published is appended to the first
    // of them.
    ScopedEnv m("JOLV_TILE_MOUNTS", " a : \t : b ");
    EXPECT_EQ(mount_dirs_raw(), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(publish_dir(), "a/published");
  }
  {
    ScopedEnv m("JOLV_TILE_MOUNTS", "");
    EXPECT_TRUE(mount_dirs_raw().empty());
    EXPECT_EQ(publish_dir(), "tiles/mounts/published");
  }
  {
    ScopedEnv m("JOLV_TILE_MOUNTS", tmp.path.string());
    ScopedEnv p("JOLV_TILE_PUBLISH_DIR", "  " + (tmp.path / "pub").string() + " ");
    EXPECT_EQ(publish_dir(), (tmp.path / "pub").string());
    EXPECT_EQ(mount_dirs().size(), 1u);  // publish dir does not exist yet
    // Existence is looked up at call time, so the same call now gives one more entry. The publish
    // directory comes last, and discovery lets the first document with a name win, so a published
    // one can't displace a configured one.
    std::filesystem::create_directories(tmp.path / "pub");
    EXPECT_EQ(mount_dirs().back(), (tmp.path / "pub").string());
  }
  {
    // Unlike the publish directory, the cache path keeps its outer spaces. A value of nothing but
    // spaces, as in the next block, counts as unset.
    ScopedEnv c("JOLV_TILE_LIB_CACHE", " /x ");
    EXPECT_EQ(cache_dir(), " /x ");
  }
  {
    ScopedEnv c("JOLV_TILE_LIB_CACHE", "   ");
    ScopedEnv h("HOME", "/home/q");
    EXPECT_EQ(cache_dir(), "/home/q/.quillory/tile-libs");
  }
}

TEST(MountRules, CidOfIsContentAddressed) {
  EXPECT_EQ(cid_of(""), "bafkreihdwdcefgh4dqkjv67uzcmw7ojee6xedzdetojuzjevtenxquvyku");
  EXPECT_EQ(cid_of("{\"a\":1}"), cid_of("{\"a\":1}"));
  EXPECT_NE(cid_of("{\"a\":1}"), cid_of("{\"a\":2}"));
}

TEST(MountTable, DiscoveryErrorsDuplicatesAndSubstitution) {
  TempDir a, b;
  a.write("x.json", R"({"name":"x","provider":{"kind":"static","dir":"${MOUNT_DIR}/www"}})");
  // The suffix match is exact: neither b.JSON nor c.json.bak is read, so they show up in neither
  // the names nor the errors below.
  a.write("b.JSON", R"({"name":"upper","provider":{"kind":"builtin","route":"/u"}})");
  a.write("c.json.bak", R"({"name":"bak","provider":{"kind":"builtin","route":"/u"}})");
  a.write("p.json", R"({"name":"p","protocol":"other/2","provider":{"kind":"builtin","route":"/u"}})");
  a.write("n.json", R"({"name":"Bad","provider":{"kind":"builtin","route":"/u"}})");
  a.write("q.json", "{\n\"name\": 1}");
  // From here to l.json the documents parse, but their providers can't work. Each keeps its place
  // in the table and carries the reason.
  a.write("r.json", R"({"name":"r","provider":{"kind":"builtin","route":"r"}})");
  a.write("s.json", R"({"name":"s","provider":{"kind":"static","dir":"data"}})");
  a.write("e.json", R"({"name":"e","provider":{"kind":"exec","command":[]}})");
  a.write("h.json", R"({"name":"h","provider":{"kind":"http","base":"ftp://x"}})");
  a.write("l.json", R"({"name":"l","provider":{"kind":"cdylib","path":"/nonexistent/lib.so"}})");
  b.write("x.json", R"({"name":"x","provider":{"kind":"builtin","route":"/second"}})");
  // Duplicates are judged by the name inside the document, not by the file name. The r in the
  // first directory keeps its name although its own route is faulty.
  b.write("y.json", R"({"name":"r","provider":{"kind":"builtin","route":"/dup"}})");
  auto t = MountTable::discover_in({a.path.string(), "/nonexistent-mounts", b.path.string()});
  std::vector<std::string> names;
  for (const auto& m : t->mounts) names.push_back(m.doc.name);
  EXPECT_EQ(names, (std::vector<std::string>{"e", "h", "l", "r", "s", "x"}));
  auto has_error = [&](const std::string& needle) {
    return std::any_of(t->errors.begin(), t->errors.end(), [&](auto& e) { return e.find(needle) != std::string::npos; });
  };
  EXPECT_TRUE(has_error("mounts dir not found: /nonexistent-mounts"));
  EXPECT_TRUE(has_error((a.path / "p.json").string() + ": protocol 'other/2' is not jolv-tile/1"));
  EXPECT_TRUE(has_error((a.path / "n.json").string() + ": invalid mount name 'Bad'"));
  // Columns count from 1: on the second line the quoted key takes 1 to 6, the colon 7 and the
  // space 8, so the number sits at 9.
  EXPECT_TRUE(has_error((a.path / "q.json").string() + ": parse: invalid type: integer `1`, expected a string at line 2 column 9"));
  EXPECT_TRUE(has_error("duplicate mount 'x' in " + (b.path / "x.json").string() + " (first one wins)"));
  EXPECT_TRUE(has_error("duplicate mount 'r' in " + (b.path / "y.json").string()));
  // Six lines: the missing directory, the protocol, the name, the parse failure and two
  // duplicates. The five provider faults are not among them.
  EXPECT_EQ(t->errors.size(), 6u);

  auto err = [&](std::string_view n) { return t->find(n)->error.value_or(""); };
  EXPECT_EQ(err("r"), "builtin route 'r' must start with /");
  EXPECT_EQ(err("s"), "static dir 'data' must be absolute");
  EXPECT_EQ(err("e"), "exec provider has an empty command");
  EXPECT_EQ(err("h"), "http base 'ftp://x' must be an http(s) URL");
  EXPECT_TRUE(err("l").starts_with("load /nonexistent/lib.so: "));
  EXPECT_EQ(std::get<StaticProvider>(t->find("x")->doc.provider.v).dir, (a.path / "www").string());
  EXPECT_EQ(t->find("x")->error, std::nullopt);
  // The id is taken over the bytes of the stored document, whose dir already has the mount
  // directory filled in.
  EXPECT_EQ(t->find("x")->cid, cid_of(doc_bytes(t->find("x")->doc)));
}

TEST(MountTable, MountDirIsSubstitutedAsJsonString) {
  TempDir root;
  // A directory name holding a quote must not change the document's shape.
  auto dir = root.path / "we\"ird";
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "m.json") << R"({"name":"m","provider":{"kind":"cdylib","path":"${MOUNT_DIR}/lib.so"}})";
  auto t = MountTable::discover_in({dir.string()});
  ASSERT_EQ(t->mounts.size(), 1u) << (t->errors.empty() ? "" : t->errors[0]);
  EXPECT_EQ(std::get<CdylibProvider>(t->mounts[0].doc.provider.v).path, (dir / "lib.so").string());
}

TEST(MountTable, MissingLibraryExportsAndWebTiles) {
  TempDir d;
  // A cdylib document without op is checked against the tile ABI, one with op against the plugin
  // ABI. Each document here names a library that lacks the exports it needs.
  d.write("t.json", R"({"name":"t","provider":{"kind":"cdylib","path":")" + tiles_test::fixture("fx_yeb") + R"("}})");
  d.write("p.json", R"({"name":"p","provider":{"kind":"cdylib","path":")" + tiles_test::fixture("fx_tile") + R"(","op":"x"}})");
  DiscoverHooks hooks;
  hooks.validate_hydration = [](const std::vector<HydrationSlot>&) { return std::vector<std::string>{}; };
  hooks.web_tiles = [] {
    GeneratedTiles g;
    MountDoc w1, w2;
    w1.name = "t";
    w1.provider.v = BuiltinProvider{"/w"};
    w2.name = "web";
    w2.source = "/etc/web.conf";
    w2.provider.v = BuiltinProvider{"/w"};
    g.docs = {w1, w2};
    g.tiles = {{"t", false, {}}, {"web", false, {}}};
    g.notes = {"read 2 files"};
    return g;
  };
  auto t = MountTable::discover_in({d.path.string()}, hooks);
  // The document t fails to load yet still owns its name, so the generated t is marked shadowed
  // and skipped.
  EXPECT_EQ(t->find("t")->error, "missing exports for the tile ABI: tile_ping, tile_render, tile_free_result");
  EXPECT_EQ(t->find("p")->error, "missing exports for the plugin ABI: yeb_plugin_init, yeb_plugin_invoke, yeb_plugin_free_string");
  ASSERT_TRUE(t->find("web"));
  EXPECT_EQ(t->find("web")->origin, "/etc/web.conf");
  EXPECT_TRUE(t->web_tiles[0].shadowed);
  EXPECT_FALSE(t->web_tiles[1].shadowed);
  EXPECT_EQ(t->notes, (std::vector<std::string>{"read 2 files",
                                                "web tile 't' skipped: a mount document already owns that name"}));

  TempDir h;
  h.write("h.json", R"({"name":"h","hydration":[{"id":"x","status":"missing"}],"provider":{"kind":"builtin","route":"/h"}})");
  // The document has one slot, so s[0] is valid. The two problems are joined with a semicolon into
  // one table error.
  hooks.validate_hydration = [](const std::vector<HydrationSlot>& s) {
    return std::vector<std::string>{"unknown component '" + s[0].id + "'", "second"};
  };
  auto th = MountTable::discover_in({h.path.string()}, hooks);
  ASSERT_EQ(th->errors.size(), 1u);
  EXPECT_EQ(th->errors[0], (h.path / "h.json").string() + ": hydration: unknown component 'x'; second");
}

TEST(MountTable, DocFromPaste) {
  auto mid = doc_from_paste(R"(Here is a tile {"name":"clock","provider":{"kind":"builtin","route":"/c"}} enjoy)");
  ASSERT_TRUE(mid);
  EXPECT_EQ(mid->name, "clock");
  EXPECT_EQ(mid->protocol, "jolv-tile/1");
  // The first object has an invalid name, so the search goes on to the second. A paste that is one
  // document from end to end is taken as it stands, even without a name, as the next case shows.
  auto skip = doc_from_paste(R"(x {"name":"Bad","provider":{"kind":"builtin","route":"/c"}} {"name":"ok","provider":{"kind":"builtin","route":"/c"}})");
  ASSERT_TRUE(skip);
  EXPECT_EQ(skip->name, "ok");
  auto whole = doc_from_paste(R"(  {"protocol":"v9","provider":{"kind":"builtin","route":"/c"}}  )");
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->protocol, "v9");
  EXPECT_FALSE(doc_from_paste("no braces here"));
  EXPECT_FALSE(doc_from_paste("x {not json"));
}

TEST(MountTable, MountJsonIsSorted) {
  // Built by hand without discovery, so fields left unset show their defaults. The exact text is
  // compared because the key order is part of the check.
  Mount m;
  m.doc.name = "m";
  m.doc.provider.v = CdylibProvider{"/l.so", "op"};
  m.cid = "bcid";
  m.origin = "/d/m.json";
  std::string j = mount_json(m).dump();
  EXPECT_EQ(j,
            R"({"a11y":[],"auth":null,"cid":"bcid","description":"","endpoint":"/tile/m","error":null,)"
            R"("forward_auth":false,"hydration":[],"name":"m","origin":"/d/m.json",)"
            R"("protocol":"jolv-tile/1","provider":{"kind":"cdylib","op":"op","path":"/l.so"},)"
            R"("provider_detail":"/l.so · op op","provider_kind":"cdylib","source":"","tags":[],"title":"","version":""})");
}
