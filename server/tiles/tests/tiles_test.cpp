/*
 * Exercises tile libraries from discovery through registration to calls, both loaded into the test
 * process and run through a separate sandbox helper. Fixture libraries are copied under chosen
 * file names into temporary directories, and the code under test finds them through the TILES_DIR
 * and TILE_CHROOTS variables or is handed their paths directly. Results are checked by returned
 * maps, error texts and captured log lines, so rewording a log message can break tests here. Tests
 * that really enter namespaces share one fixture class, which skips them on hosts that refuse.
 */
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include "lib/log/log.hpp"
#include "server/tiles/isolation.hpp"
#include "server/tiles/tiles.hpp"
#include "support.hpp"

using namespace quillory;
using tiles_test::fixture;
using tiles_test::ScopedEnv;
using tiles_test::TempDir;

namespace {

// Copies rather than links, so one fixture can stand under several file names in a directory.
// copy_file throws if the target already exists, so a name can be used once per directory.
void link_fixture(const TempDir& d, const std::string& fx, const std::string& as) {
  std::filesystem::copy_file(fixture(fx), d.path / as);
}

// Taking a std::string lets callers pass a length, as in std::string("ab\0", 3), where a bare
// literal would stop at the NUL.
plugin::PluginInput input(std::string content) {
  plugin::PluginInput in;
  in.content = std::move(content);
  return in;
}

// Whether this process may create the namespaces the sandbox needs.
bool namespaces_work() {
  // unshare changes the process that calls it, so the trial runs in a forked child and the test
  // process keeps its own namespaces. The child leaves with _exit, which skips the exit handlers
  // and stdio buffers inherited from the parent.
  pid_t pid = ::fork();
  // One call asks for all four, because the new user namespace is what lets an unprivileged
  // process create the other three.
  if (pid == 0) _exit(::unshare(CLONE_NEWUSER | CLONE_NEWNS | CLONE_NEWPID | CLONE_NEWNET) == 0 ? 0 : 1);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

// Directory a mixes files that must load with files that must not. libfoo.so gives foo and
// liblibdup.so gives dup, so a repeated lib prefix goes too; foo.so lacks the prefix and
// libbar.so.1 the .so ending, and neither yields a tile. Libraries whose ping returns 0 or 2, or
// that lack tile_free_result, are logged and left out.
TEST(TileDiscovery, NamesPingsAndMissingSymbols) {
  TempDir a, b;
  link_fixture(a, "fx_tile", "libfoo.so");
  link_fixture(a, "fx_tile", "foo.so");
  link_fixture(a, "fx_tile", "libbar.so.1");
  link_fixture(a, "fx_tile", "liblibdup.so");
  link_fixture(a, "fx_tile_ping0", "libzero.so");
  link_fixture(a, "fx_tile_ping2", "libtwo.so");
  link_fixture(a, "fx_tile_nofree", "libnofree.so");
  link_fixture(a, "fx_yeb", "libyeb.so");
  a.write("README", "x");
  a.write("libjunk.so", "not a library");
  link_fixture(b, "fx_tile", "libfoo.so");
  qy::log::Capture cap("info");
  // Four entries: a, a blank, a directory that does not exist, and b. Neither middle entry stops
  // the scan, and foo turns up twice because discovery keeps duplicates; replacing by name happens
  // at registration.
  auto found = tiles::discover_tiles(a.path.string() + ": :/nonexistent-tiles:" + b.path.string());
  std::vector<std::string> names;
  for (const auto& t : found) names.push_back(t.name);
  EXPECT_EQ(names, (std::vector<std::string>{"foo", "dup", "foo"}));  // listing order
  EXPECT_TRUE(cap.contains("Scanning tile dir: " + a.path.string()));
  EXPECT_TRUE(cap.contains("TILES_DIR not found: /nonexistent-tiles"));
  EXPECT_TRUE(cap.contains("Tile at \"" + (a.path / "libzero.so").string() + "\" ping returned 0"));
  EXPECT_TRUE(cap.contains("ping returned 2"));
  EXPECT_TRUE(cap.contains("Tile at \"" + (a.path / "libnofree.so").string() + "\" is missing tile_free_result — not loaded"));
  EXPECT_TRUE(cap.contains("TILE loaded: foo from \"" + (a.path / "libfoo.so").string() + "\" (ping=1)"));
  EXPECT_TRUE(cap.contains("Discovered 2 tile(s) in " + a.path.string()));
  // Two spaces after the colon would mean the blank entry was scanned as a directory named by a
  // single space.
  EXPECT_FALSE(cap.contains("Scanning tile dir:  "));
}

TEST(TilePlugin, AnswersBecomeMaps) {
  TempDir d;
  struct Case {
    std::string fx;
    std::map<std::string, std::string> want;
    std::string error;
  } cases[] = {
      {"fx_tile", {{"s", "x"}, {"t", "y"}, {"n", "3"}, {"len", "5"}}, ""},
      {"fx_tile_array", {}, ""},
      {"fx_tile_text", {}, "parse tile response: "},
      {"fx_tile_nullrender", {}, "tile returned null"},
      {"fx_tile_badutf8", {}, "CStr: "},
  };
  // An empty error marks a case that must succeed, which lets fx_tile_array stand for a success
  // with no entries; the three cases after it must fail.
  for (const auto& c : cases) {
    auto lib = tile_mount::open_library(fixture(c.fx));
    ASSERT_TRUE(lib);
    tiles::TilePlugin p({"t", fixture(c.fx), *lib});
    // Invalid bytes and NUL reach the library as U+FFFD: "a\xff\0" -> 1 + 3 + 3 bytes... here "ab\0" -> 5.
    auto r = p.execute(input(std::string("ab\0", 3)));
    if (c.error.empty()) {
      // ASSERT rather than EXPECT, because the next check dereferences r, which holds a value only
      // on success.
      ASSERT_TRUE(r) << c.fx << ": " << r.error();
      EXPECT_EQ(*r, c.want) << c.fx;
    } else {
      ASSERT_FALSE(r) << c.fx;
      EXPECT_TRUE(r.error().starts_with(c.error)) << r.error();
    }
  }
}

// Both directories offer a library named git. A registry size of 1 shows that the second
// registration replaced the first instead of adding to it, and the empty map tells which one
// stayed, since fx_tile answers with four entries.
TEST(TilePlugin, StartupRegistersAfterBuiltinsAndReplacesByName) {
  TempDir a, b;
  link_fixture(a, "fx_tile", "libgit.so");
  link_fixture(b, "fx_tile_array", "libgit.so");
  plugin::PluginRegistry reg;
  {
    // The inner block ends the lifetime of this setting and of the first capture before the second
    // run installs its own.
    ScopedEnv unset("TILES_DIR", std::nullopt);
    qy::log::Capture cap("info");
    tiles::register_tile_plugins(reg);
    EXPECT_TRUE(cap.contains("TILES_DIR not set — no tile plugins loaded"));
  }
  ScopedEnv dirs("TILES_DIR", a.path.string() + ":" + b.path.string());
  // Cleared so that a value set on the host cannot turn git into an isolated tile.
  ScopedEnv chroots("TILE_CHROOTS", std::nullopt);
  qy::log::Capture cap("info");
  tiles::register_tile_plugins(reg);
  EXPECT_TRUE(cap.contains("Registering tile plugin: git"));
  EXPECT_TRUE(cap.contains("Tile plugin discovery complete"));
  ASSERT_EQ(reg.size(), 1u);
  auto r = reg.execute("git", input("x"));
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->empty());  // the second directory's library won
}

TEST(TileChroots, ResolveTable) {
  using tile_executor::resolve_tile_config;
  using tile_isolation::TileConfig;
  // Entries read name:root:library, while TileConfig puts the library first. A bare name such as
  // foo takes the defaults. For two, the entry two:/r has a root but no library and is passed
  // over, so two:/r2:/l2:extra supplies /r2 and /l2, and its fourth field is ignored. The first
  // usable entry wins, so bar does not get /x and /y. Names are not trimmed: " baz" matches with
  // its space, and baz finds nothing.
  const std::string list = "foo,bar:/srv/bar:/lib/libbar.so, baz,two:/r,two:/r2:/l2:extra,bar:/x:/y";
  struct Case {
    std::string name;
    std::optional<TileConfig> want;
  } cases[] = {
      {"foo", TileConfig{"/lib/libtile.so", "/"}},
      {"bar", TileConfig{"/lib/libbar.so", "/srv/bar"}},
      {"baz", std::nullopt},
      {" baz", TileConfig{}},
      {"two", TileConfig{"/l2", "/r2"}},
      {"other", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(resolve_tile_config(c.name, list), c.want) << c.name;
  EXPECT_EQ(resolve_tile_config("foo", std::nullopt), std::nullopt);
}

// gtest builds a new object of this class for each test, so the directory in outside_tmp_ is not
// shared between tests.
class Isolated : public ::testing::Test {
 protected:
  // Making the namespaces of a call can take seconds on a busy host; a
  // call only meets this bound when it hangs.
  static constexpr std::chrono::milliseconds kCallBound{60000};
  void SetUp() override {
    if (!namespaces_work())
      GTEST_SKIP() << "isolated tiles need user, mount, PID and network namespaces (run as root, "
                      "or allow unprivileged user namespaces)";
  }
  void TearDown() override {
    // The path is empty when the test never called executor(), which includes a skipped one:
    // TearDown runs after a skip in SetUp too.
    if (!outside_tmp_.empty()) std::filesystem::remove_all(outside_tmp_);
  }
  // With the host root, the sandbox lays its own tmpfs over /tmp, so a
  // fixture built under /tmp would vanish: its copy goes under TMPDIR when
  // that lies outside /tmp, else under /var/tmp.
  static std::filesystem::path outside_tmp_parent() {
    const char* t = std::getenv("TMPDIR");
    // Symlinks and dot segments are resolved first, so the comparison sees the real location. An
    // unset or empty TMPDIR counts as /tmp and so ends in /var/tmp.
    const std::filesystem::path dir = std::filesystem::weakly_canonical(t && *t ? t : "/tmp");
    // Comparing path components avoids a false match on a shared text prefix: /tmp/x gives x and
    // counts as under /tmp, while /tmpfoo gives ../tmpfoo and counts as outside.
    const auto rel = dir.lexically_relative("/tmp");
    const bool under_tmp = !rel.empty() && *rel.begin() != "..";
    return under_tmp ? std::filesystem::path("/var/tmp") : dir;
  }
  // The root is /, so the library has the same path inside the sandbox as on the host. The
  // directory is made on the first call and reused by later ones in the same test;
  // overwrite_existing lets a test ask for the same fixture twice.
  tile_executor::TileExecutor executor(const std::string& fx, std::chrono::milliseconds timeout = kCallBound) {
    if (outside_tmp_.empty()) {
      std::string tmpl = (outside_tmp_parent() / "quillory-tiles-test.XXXXXX").string();
      // mkdtemp replaces the X characters in place, so it needs the string's own writable buffer,
      // and tmpl holds the real path afterwards.
      if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp " + tmpl + ": " + std::strerror(errno));
      outside_tmp_ = tmpl;
    }
    std::filesystem::path lib = outside_tmp_ / ("lib" + fx + ".so");
    std::filesystem::copy_file(fixture(fx), lib, std::filesystem::copy_options::overwrite_existing);
    tile_isolation::Limits limits;
    limits.timeout = timeout;
    return tile_executor::TileExecutor({"iso", lib.string(), nullptr}, {lib.string(), "/"}, limits, QL_TILE_SANDBOX);
  }

 private:
  std::filesystem::path outside_tmp_;
};

TEST_F(Isolated, CallAnswersThroughTheHelper) {
  auto ex = executor("fx_tile");
  EXPECT_EQ(ex.description(), "Dynamically loaded tile (isolated namespace)");
  // The byte \xff is not valid UTF-8 and grows to the three bytes of U+FFFD, so len is 2 + 3 = 5.
  auto r = ex.execute(input(std::string("ab\xff", 3)));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, (std::map<std::string, std::string>{{"s", "x"}, {"t", "y"}, {"n", "3"}, {"len", "5"}}));

  // Through the helper a null render is a successful call whose map carries an error entry,
  // whereas TilePlugin reports it as a failed call.
  auto null = executor("fx_tile_nullrender").execute(input("x"));
  ASSERT_TRUE(null) << null.error();
  EXPECT_EQ(*null, (std::map<std::string, std::string>{{"error", "tile_render returned null"}}));

  tile_isolation::Limits limits;
  limits.timeout = kCallBound;
  // The helper itself exists here, so a missing library shows up as output that cannot be parsed,
  // not as a spawn error.
  tile_executor::TileExecutor missing({"iso", "", nullptr}, {"/nonexistent/libtile.so", "/"}, limits, QL_TILE_SANDBOX);
  auto m = missing.execute(input("x"));
  ASSERT_FALSE(m);
  EXPECT_TRUE(m.error().starts_with("parse output: ")) << m.error();
}

TEST_F(Isolated, ChildRunsInItsOwnRootAndNamespaces) {
  TempDir root;
  std::filesystem::create_directories(root.path / "lib");
  std::filesystem::copy_file(fixture("fx_tile_probe"), root.path / "lib/libtile.so");
  tile_isolation::Limits limits;
  limits.timeout = kCallBound;
  // The library path is looked up inside the new root, so /lib/libtile.so is the file just copied
  // to lib under the temporary directory.
  tile_executor::TileExecutor ex({"iso", "", nullptr}, {"/lib/libtile.so", root.path.string()}, limits,
                                 QL_TILE_SANDBOX);
  auto r = ex.execute(input("x"));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, (std::map<std::string, std::string>{
                    {"pid", "1"}, {"uid", "0"}, {"fds", "0"}, {"devnull", "1"}, {"net", "0"}, {"tmp", "1"}}));

  tile_executor::TileExecutor bad_root({"iso", "", nullptr}, {"/lib/libtile.so", "/nonexistent-root"}, limits,
                                       QL_TILE_SANDBOX);
  auto bad = bad_root.execute(input("x"));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("parse output: ")) << bad.error();
}

TEST_F(Isolated, CallIsKilledAtItsTimeout) {
  // The 20 s bound below leaves a busy host ample time for setup yet stays under the library's
  // sleep.
  auto ex = executor("fx_tile_sleep", std::chrono::milliseconds(300));
  auto start = std::chrono::steady_clock::now();
  auto r = ex.execute(input("x"));
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "tile call timed out after 300 ms");
  // Killed, not waited out: the library sleeps for 30 s.
  EXPECT_LT(took, std::chrono::seconds(20));
}

// A plain TEST, because the call fails before a namespace is needed; it also runs on hosts where
// the Isolated tests skip.
TEST(IsolationSpawn, MissingHelperIsASpawnError) {
  tile_isolation::Limits limits;
  tile_executor::TileExecutor ex({"iso", "", nullptr}, {}, limits, "/nonexistent/quillory-tile-sandbox");
  auto r = ex.execute(input("x"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("spawn tile: spawn /nonexistent/quillory-tile-sandbox: ")) << r.error();
}

// TILE_CHROOTS decides per name: iso gets the isolated executor, while near, found in the same
// directory, becomes an ordinary plugin. No tile is called, so /srv/iso need not exist.
TEST(TilePlugin, ChrootsEntryRegistersAnIsolatedExecutor) {
  TempDir d;
  link_fixture(d, "fx_tile", "libiso.so");
  link_fixture(d, "fx_tile", "libnear.so");
  ScopedEnv dirs("TILES_DIR", d.path.string());
  ScopedEnv chroots("TILE_CHROOTS", "iso:/srv/iso:/lib/libiso.so");
  plugin::PluginRegistry reg;
  qy::log::Capture cap("info");
  tiles::register_tile_plugins(reg);
  EXPECT_TRUE(cap.contains("Registering isolated tile: iso in /srv/iso"));
  EXPECT_TRUE(cap.contains("Registering tile plugin: near"));
  EXPECT_TRUE(cap.contains("TILE loaded: iso from \"" + (d.path / "libiso.so").string() + "\" (isolated)"));
  auto listed = reg.list();
  auto iso = std::find_if(listed.begin(), listed.end(), [](auto& p) { return p.name == "iso"; });
  ASSERT_NE(iso, listed.end());
  EXPECT_EQ(iso->description, "Dynamically loaded tile (isolated namespace)");
}

// A tile's answer is read with the strict reader: nesting past its limit is
// a parse error, never a value the writer must descend.
TEST(TileAnswerMap, DeepAnswerIsAParseError) {
  struct Case {
    std::string text, want;
  } cases[] = {
      {std::string(100'000, '[') + std::string(100'000, ']'),
       "parse tile response: recursion limit exceeded at line 1 column 128"},
      {"{\"a\":1} x", "parse tile response: trailing characters at line 1 column 9"},
  };
  // The first text is 200,000 brackets, and the error at column 128 shows that reading stops at
  // the 128th opening one. In the second, the object takes columns 1 to 7 and the space column 8,
  // so the stray x is at 9.
  for (const auto& c : cases) {
    auto r = tiles::answer_map(c.text, "parse tile response: ");
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(r.error(), c.want);
  }
  auto ok = tiles::answer_map(R"({"s":"x","n":3,"o":{"b":[1]}})", "parse tile response: ");
  ASSERT_TRUE(ok) << ok.error();
  // Strings lose their quotes, while the number and the object arrive as compact JSON text.
  EXPECT_EQ(*ok, (std::map<std::string, std::string>{{"s", "x"}, {"n", "3"}, {"o", "{\"b\":[1]}"}}));
}
