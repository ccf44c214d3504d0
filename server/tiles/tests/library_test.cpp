#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "lib/log/log.hpp"
#include "server/tiles/mount_table.hpp"
#include "support.hpp"

using namespace quillory::tile_mount;
using tiles_test::fixture;
using tiles_test::ScopedEnv;
using tiles_test::TempDir;

namespace {

using CallsFn = const char* (*)();
using ResetFn = void (*)();

std::string calls_of(const SharedLibrary& lib) {
  auto fn = reinterpret_cast<CallsFn>(find_symbol(lib, "fx_calls"));
  return fn ? fn() : "?";
}
void reset(const SharedLibrary& lib) {
  if (auto fn = reinterpret_cast<ResetFn>(find_symbol(lib, "fx_reset"))) fn();
}

const std::string kRequest = TileRequest::make("m", "GET", "", {}, std::nullopt).to_json();

struct CacheFixture : ::testing::Test {
  TempDir tmp;
  ScopedEnv cache{"JOLV_TILE_LIB_CACHE", (tmp.path / "cache").string()};
};

}  // namespace

TEST_F(CacheFixture, PluginAbiCallCycleOrder) {
  auto lib = LoadedLibrary::load(fixture("fx_yeb"), std::nullopt);
  ASSERT_TRUE(lib) << lib.error();
  EXPECT_TRUE(lib->has_search);
  EXPECT_FALSE(lib->has_find);
  reset(lib->library);
  for (int i = 0; i < 2; ++i) {
    auto r = render_cdylib(lib->library, "stats", kRequest);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->status, 201);
    EXPECT_EQ(r->body, "<p>answer</p>");
  }
  EXPECT_EQ(calls_of(lib->library),
            "init:{},invoke:stats,free,destroy,init:{},invoke:stats,free,destroy");
}

TEST_F(CacheFixture, AbiFailurePaths) {
  struct Case {
    std::string library;
    std::optional<std::string> op;
    std::string error, calls;
  } cases[] = {
      {"fx_yeb_initnull", "stats", "yeb_plugin_init returned null", "init:{}"},
      {"fx_yeb_invokenull", "stats", "yeb_plugin_invoke(stats) returned null", "init:{},invoke:stats,destroy"},
      {"fx_yeb_badutf8", "stats", "plugin output: ", "init:{},invoke:stats,free,destroy"},
      {"fx_yeb_nodestroy", "stats", "", "init:{},invoke:stats,free"},
      {"fx_tile", "x", "yeb_plugin_init: ", "?"},
      {"fx_tile_ping0", std::nullopt, "tile_ping did not return 1", "ping"},
      {"fx_tile_nullrender", std::nullopt, "tile returned null", "ping,render"},
      {"fx_tile_badutf8", std::nullopt, "tile output: ", "ping,render,free"},
      {"fx_tile_nofree", std::nullopt, "tile_free_result: ", "ping"},
      {"fx_yeb", std::nullopt, "tile_ping: ", ""},
  };
  for (const auto& c : cases) {
    auto lib = LoadedLibrary::load(fixture(c.library), std::nullopt);
    ASSERT_TRUE(lib) << c.library;
    reset(lib->library);
    auto r = render_cdylib(lib->library, c.op, kRequest);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.library;
    } else {
      ASSERT_FALSE(r) << c.library;
      EXPECT_TRUE(r.error().starts_with(c.error)) << c.library << ": " << r.error();
    }
    if (c.calls != "?") {
      EXPECT_EQ(calls_of(lib->library), c.calls) << c.library;
    }
  }
  auto lib = LoadedLibrary::load(fixture("fx_yeb"), std::nullopt);
  EXPECT_EQ(render_cdylib(lib->library, std::string("a\0b", 3), kRequest).error().substr(0, 11), "operation: ");
  EXPECT_EQ(render_cdylib(lib->library, "x", std::string("a\0b", 3)).error().substr(0, 9), "request: ");
}

TEST_F(CacheFixture, CopiesAreContentAddressedReusedAndPruned) {
  std::filesystem::path src = tmp.path / "libfoo.so";
  std::filesystem::copy_file(fixture("fx_tile"), src);
  std::filesystem::path copy;
  {
    auto first = LoadedLibrary::load(src.string(), qy::fs::file_stamp(src));
    ASSERT_TRUE(first) << first.error();
    ASSERT_TRUE(first->copy);
    std::string name = first->copy->filename().string();
    EXPECT_TRUE(name.starts_with("libfoo.so-") && name.ends_with(".so") && name.size() == 10 + 16 + 3) << name;
    struct stat st {};
    ASSERT_EQ(::stat((tmp.path / "cache").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    auto before = qy::fs::file_stamp(*first->copy);
    auto second = LoadedLibrary::load(src.string(), std::nullopt);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->copy, first->copy);
    EXPECT_EQ(qy::fs::file_stamp(*first->copy), before);  // not written again

    copy = *first->copy;
  }
  // A tampered copy is not trusted: it is written afresh.
  {
    std::ofstream(tmp.path / "junk") << "junk";
    std::filesystem::rename(tmp.path / "junk", copy);
  }
  auto third = LoadedLibrary::load(src.string(), std::nullopt);
  ASSERT_TRUE(third) << third.error();
  EXPECT_EQ(third->copy, copy);
  EXPECT_GT(std::filesystem::file_size(*third->copy), 4u);

  // Pruning keeps used copies, other files, and removes stale copies only.
  auto cache = tmp.path / "cache";
  std::ofstream(cache / "libold.so-0123456789abcdef.so") << "x";
  std::ofstream(cache / ".libold.so.0123456789abcdef.abcd.tmp") << "x";
  std::ofstream(cache / "notes.so") << "x";
  LibraryMap map;
  map["cid"] = *third;
  prune_copies(map);
  EXPECT_TRUE(std::filesystem::exists(*third->copy));
  EXPECT_FALSE(std::filesystem::exists(cache / "libold.so-0123456789abcdef.so"));
  EXPECT_TRUE(std::filesystem::exists(cache / ".libold.so.0123456789abcdef.abcd.tmp"));
  EXPECT_TRUE(std::filesystem::exists(cache / "notes.so"));
}

TEST_F(CacheFixture, UnsafeCacheDirectoryFallsBackToTheFile) {
  auto cache = tmp.path / "cache";
  std::filesystem::create_directories(cache);
  ::chmod(cache.c_str(), 0777);  // writable by others: refused
  auto lib = LoadedLibrary::load(fixture("fx_tile"), std::nullopt);
  ASSERT_TRUE(lib) << lib.error();
  EXPECT_FALSE(lib->copy);
  EXPECT_TRUE(std::filesystem::is_empty(cache));

  ScopedEnv file_cache("JOLV_TILE_LIB_CACHE", tmp.write("plain", "x").string());
  auto lib2 = LoadedLibrary::load(fixture("fx_tile"), std::nullopt);
  ASSERT_TRUE(lib2);
  EXPECT_FALSE(lib2->copy);
  EXPECT_TRUE(LoadedLibrary::load("/nonexistent/libz.so", std::nullopt).error().starts_with("load /nonexistent/libz.so: "));
}

TEST_F(CacheFixture, ChangedLibraryReloadsAndTableChangeAdopts) {
  TempDir mounts;
  auto lib_path = mounts.path / "libm.so";
  std::filesystem::copy_file(fixture("fx_tile"), lib_path);
  mounts.write("m.json", R"({"name":"m","provider":{"kind":"cdylib","path":"${MOUNT_DIR}/libm.so"}})");
  auto table = MountTable::discover_in({mounts.path.string()});
  const Mount* m = table->find("m");
  ASSERT_TRUE(m && !m->error) << (m && m->error ? *m->error : "no mount");
  auto req = TileRequest::make("m", "GET", "", {}, std::nullopt);

  auto r1 = table->call_cdylib(*m, req);
  ASSERT_TRUE(r1) << r1.error();
  EXPECT_EQ(r1->content_type, "application/json");
  auto lib1 = table->library_for(*m);
  ASSERT_TRUE(lib1);
  EXPECT_EQ(lib1->get(), table->library_for(*m)->get());  // same stamp: reused
  auto copy1 = table->libraries.at(m->cid).copy;

  // New content under the same name: the next call loads the new copy.
  qy::log::Capture cap("info");
  std::filesystem::remove(lib_path);
  std::filesystem::copy_file(fixture("fx_tile_text"), lib_path);
  auto r2 = table->call_cdylib(*m, req);
  ASSERT_TRUE(r2) << r2.error();
  EXPECT_EQ(r2->body, "not json\n");
  EXPECT_TRUE(cap.contains("tile m: reloaded"));
  auto copy2 = table->libraries.at(m->cid).copy;
  EXPECT_NE(copy1, copy2);
  EXPECT_FALSE(std::filesystem::exists(*copy1));  // pruned

  // A rebuilt table keeps the library of an unchanged document.
  auto fresh = MountTable::discover_in({mounts.path.string()});
  MountTable::adopt_libraries(*fresh, *table);
  EXPECT_EQ(fresh->libraries.size(), 1u);
  EXPECT_TRUE(fresh->yeb_search_library() == nullptr);
  // A table without the mount drops it and prunes its copy.
  std::filesystem::remove(mounts.path / "m.json");
  auto empty = MountTable::discover_in({mounts.path.string()});
  MountTable::adopt_libraries(*empty, *fresh);
  EXPECT_TRUE(empty->libraries.empty());
  EXPECT_FALSE(std::filesystem::exists(*copy2));
}

TEST(ProcAccounting, Parsers) {
  EXPECT_EQ(parse_rss_kb("Name:\tx\nVmRSS:\t   1234 kB\r\nVmRSS: 9 kB\n"), 1234u);
  EXPECT_EQ(parse_rss_kb("VmRSS:\t   1234\n"), 0u);
  EXPECT_EQ(parse_rss_kb("Name: x\n"), 0u);
  auto t = parse_cpu_time("12 (a b) c) S 1 2 3 4 5 6 7 8 9 10 +11 12 13 14");
  EXPECT_EQ(t.user, 11u);
  EXPECT_EQ(t.system, 12u);
  EXPECT_EQ(parse_cpu_time("12 (x) S 1 2").user, 0u);
  EXPECT_EQ(parse_cpu_time("no paren").system, 0u);
  EXPECT_GT(proc_rss_kb(), 0u);
}
