/*
 * Tests the TileHost that keeps a table of mounts read from JSON documents on disk. The fixture
 * points the environment at temporary mount and publish directories and injects a clock, so the
 * recheck interval can be crossed without sleeping. The tests follow a document from file to
 * table: by polling with get(), by a forced reload(), and by publish() and unpublish(), which
 * change the disk and refresh the table themselves. The reloads() counter shows which calls
 * rebuilt the table; the first build is not counted.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "lib/fs/fs.hpp"
#include "lib/text/text.hpp"
#include "server/tiles/tests/support.hpp"
#include "server/tiles/tile_host.hpp"

namespace mt = quillory::tile_mount;
namespace th = quillory::tile_host;
using tiles_test::ScopedEnv;
using tiles_test::TempDir;

namespace {

const std::string kStatic = R"({"name":"NAME","provider":{"kind":"static","dir":"/srv"}})";

// The search is case-sensitive, so it skips the "name" key and replaces the four-letter
// placeholder: doc_named("x") yields {"name":"x",...}.
std::string doc_named(const std::string& name) {
  std::string s = kStatic;
  s.replace(s.find("NAME"), 4, name);
  return s;
}

// A parse failure is recorded without stopping the test, and an empty document is returned so that
// the caller can go on.
mt::MountDoc parsed(const std::string& text) {
  auto d = mt::read_mount_doc(text);
  EXPECT_TRUE(d) << d.error();
  return d ? *d : mt::MountDoc{};
}

// A host over one mount directory and a publish directory beside it, with a
// clock the test moves by hand.
class Host : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(mounts());
    now = th::TileHost::Clock::now();
    // The clock lambda reads the fixture's own field, so a later change to now is seen by the host
    // at its next look.
    host = std::make_unique<th::TileHost>(mt::DiscoverHooks{}, [this] { return now; });
  }
  std::filesystem::path mounts() const { return dir.path / "mounts"; }
  std::filesystem::path published() const { return dir.path / "pub"; }
  // 300 ms is enough to pass the recheck interval, while the 100 ms step used below stays within
  // it.
  void later() { now += std::chrono::milliseconds(300); }

  // Declaration order matters: the two directory variables below take their values from dir.path,
  // and reverse destruction restores the environment before the tree is deleted.
  TempDir dir;
  ScopedEnv mounts_env{"JOLV_TILE_MOUNTS", (dir.path / "mounts").string()};
  ScopedEnv pub_env{"JOLV_TILE_PUBLISH_DIR", (dir.path / "pub").string()};
  ScopedEnv bp{"BASE_PATH", std::nullopt};
  th::TileHost::Clock::time_point now;
  std::unique_ptr<th::TileHost> host;
};

}  // namespace

TEST(TileFingerprint, DirectoriesAndJsonFiles) {
  TempDir dir;
  dir.write("a/x.json", "{}");
  dir.write("a/b.json", "{}");
  dir.write("a/notes.JSON", "{}");
  dir.write("a/x.json.bak", "{}");
  dir.write("a/sub/y.json", "{}");
  std::string a = (dir.path / "a").string(), gone = (dir.path / "gone").string();
  // A directory that does not exist still gets an entry, with exists false and time 0, so its
  // later creation changes the fingerprint.
  auto fp = th::fingerprint_in({gone, a});
  ASSERT_EQ(fp.dirs.size(), 2u);
  EXPECT_EQ(fp.dirs[0], (th::DirEntry{gone, false, 0}));
  EXPECT_TRUE(fp.dirs[1].exists);
  EXPECT_GT(fp.dirs[1].modified, 0u);
  // Two of the five files count: the match is case-sensitive, wants .json at the very end and does
  // not descend into sub. They come back sorted, b.json first although it was written second.
  ASSERT_EQ(fp.files.size(), 2u);
  EXPECT_EQ(fp.files[0].path, a + "/b.json");
  EXPECT_EQ(fp.files[1].path, a + "/x.json");
  EXPECT_EQ(fp.files[1].size, 2u);
  EXPECT_EQ(fp, th::fingerprint_in({gone, a}));
  std::filesystem::create_directories(gone);
  EXPECT_NE(fp, th::fingerprint_in({gone, a}));
}

TEST_F(Host, GetRebuildsOnlyOnAChangeSeenAfterTheInterval) {
  auto first = host->get();
  EXPECT_TRUE(first->mounts.empty());
  // The temporary stream is closed at the end of the statement, so the document is on disk before
  // the next get().
  std::ofstream(mounts() / "x.json") << doc_named("x");
  // Within the interval the disk is not looked at.
  now += std::chrono::milliseconds(100);
  EXPECT_EQ(host->get(), first);
  later();
  auto second = host->get();
  EXPECT_NE(second, first);
  ASSERT_NE(second->find("x"), nullptr);
  EXPECT_EQ(host->reloads(), 1u);
  // Unchanged directories: same table.
  later();
  EXPECT_EQ(host->get(), second);
  // A file outside the document pattern still changes the directory.
  std::ofstream(mounts() / "x.json.bak") << "{}";
  later();
  auto third = host->get();
  EXPECT_NE(third, second);
  EXPECT_EQ(third->mounts.size(), 1u);
  EXPECT_EQ(host->reloads(), 2u);
  // The old handle still answers from its own table.
  EXPECT_EQ(first->find("x"), nullptr);
  // A forced reload rebuilds and counts even though neither the clock nor the disk has moved.
  EXPECT_EQ(host->reload()->mounts.size(), 1u);
  EXPECT_EQ(host->reloads(), 3u);
}

TEST_F(Host, PublishWritesReplacesAndUnpublishRemoves) {
  // The host was built while BASE_PATH was unset, so the prefix in the endpoint shows that the
  // variable is read when publishing.
  ScopedEnv base("BASE_PATH", "/pastebin");
  auto p = host->publish(parsed(doc_named("demo")));
  ASSERT_TRUE(p) << p.error().message;
  EXPECT_EQ(p->document, published() / "demo.json");
  EXPECT_EQ(p->endpoint, "/pastebin/tile/demo/");
  EXPECT_FALSE(p->error);
  auto text = qy::fs::read_file(p->document);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, mt::write_mount_doc_pretty(parsed(doc_named("demo"))) + "\n");
  // publish() rebuilt the table once, so the get() below finds the mount although the clock has
  // not moved.
  EXPECT_EQ(host->reloads(), 1u);
  auto table = host->get();
  ASSERT_NE(table->find("demo"), nullptr);
  EXPECT_EQ(p->cid, table->find("demo")->cid);
  for (const auto& e : std::filesystem::directory_iterator(published()))
    EXPECT_EQ(e.path().filename(), "demo.json");  // no temporary file left

  // Publishing again replaces the document.
  auto doc = parsed(doc_named("demo"));
  doc.title = "second";
  ASSERT_TRUE(host->publish(doc));
  EXPECT_EQ(host->get()->find("demo")->doc.title, "second");

  // A document that does not load is still published, with its error.
  auto lib = parsed(R"({"name":"lib","provider":{"kind":"cdylib","path":"/nonexistent/lib.so"}})");
  auto broken = host->publish(lib);
  ASSERT_TRUE(broken);
  ASSERT_TRUE(broken->error);
  EXPECT_TRUE(broken->error->starts_with("load /nonexistent/lib.so")) << *broken->error;

  auto removed = host->unpublish("demo");
  ASSERT_TRUE(removed);
  EXPECT_EQ(*removed, published() / "demo.json");
  EXPECT_EQ(host->get()->find("demo"), nullptr);
  // Taken after the successful removal, to show that a refused unpublish does not rebuild the
  // table.
  std::uint64_t before = host->reloads();
  auto again = host->unpublish("demo");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().status, 404);
  EXPECT_EQ(again.error().message, "nothing published as 'demo' in " + published().string() +
                                       " (documents elsewhere in the mount list are not ours to remove)");
  EXPECT_EQ(host->reloads(), before);
}

TEST_F(Host, PublishRefusals) {
  auto wrong = parsed(R"({"protocol":"jolv-tile/2","name":"demo","provider":{"kind":"static","dir":"/s"}})");
  auto name = parsed(doc_named("Demo"));
  struct Case {
    mt::MountDoc doc;
    int status;
    std::string message;
  } cases[] = {
      {wrong, 400, "protocol 'jolv-tile/2' is not jolv-tile/1"},
      {name, 400, "'Demo' is not one URL segment: lowercase, [a-z0-9._-], starting with a letter or digit"},
  };
  for (const auto& c : cases) {
    auto r = host->publish(c.doc);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().status, c.status);
    EXPECT_EQ(r.error().message, c.message);
  }
  // Refusal comes before any write, so not even the publish directory has been created.
  EXPECT_FALSE(std::filesystem::exists(published()));
  // The explicit length 3 keeps the NUL byte inside the string. The last name is well formed but
  // was never published, and it gets the same 404 as the malformed ones.
  for (const std::string& bad : {std::string("a/b"), std::string("a\0b", 3), std::string("x")}) {
    auto r = host->unpublish(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().status, 404);
  }

  // An earlier mount directory keeps its name; the publish still succeeds.
  std::ofstream(mounts() / "demo.json") << R"({"name":"demo","title":"operator","provider":{"kind":"static","dir":"/o"}})";
  auto p = host->publish(parsed(doc_named("demo")));
  ASSERT_TRUE(p);
  const auto* m = host->get()->find("demo");
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->doc.title, "operator");
  // The cid returned is that of the mount that won the name, not that of the document just
  // written.
  EXPECT_EQ(p->cid, m->cid);
  // The operator's document is not the host's to remove.
  std::filesystem::remove(published() / "demo.json");
  EXPECT_FALSE(host->unpublish("demo"));
  EXPECT_TRUE(std::filesystem::exists(mounts() / "demo.json"));
}

TEST_F(Host, HydrationProblemsRefusePublishing) {
  mt::DiscoverHooks hooks;
  hooks.validate_hydration = [](const std::vector<mt::HydrationSlot>& slots) {
    std::vector<std::string> out;
    for (const auto& s : slots)
      if (s.id != "known") out.push_back("unknown component '" + s.id + "'");
    return out;
  };
  th::TileHost checked(hooks);
  auto doc = parsed(doc_named("h"));
  // Neither slot id is known to the hook, so both complaints must appear in the one message,
  // joined by a semicolon.
  doc.hydration = {{"odd", "deployed", {}, ""}, {"other", "missing", {}, ""}};
  auto r = checked.publish(doc);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().status, 400);
  EXPECT_EQ(r.error().message, "hydration: unknown component 'odd'; unknown component 'other'");
}
