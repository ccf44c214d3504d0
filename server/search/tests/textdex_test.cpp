// The full-text index over a fixture spool.
#include "server/search/textdex.hpp"

#include <atomic>
#include <filesystem>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "server/search/tests/fixture.hpp"

namespace td = quillory::textdex_search;
using quillory::search::testing::Spool;

namespace {

class Textdex : public ::testing::Test {
 protected:
  void SetUp() override { td::reset_for_tests(); }
  void TearDown() override {
    td::set_rebuild_hook(nullptr);
    td::reset_for_tests();
  }
  std::vector<std::string> ids(std::string_view q, std::uint64_t limit = 10) {
    auto hits = td::search_entries(q, limit);
    EXPECT_TRUE(hits) << hits.error();
    std::vector<std::string> out;
    if (hits)
      for (const auto& h : *hits) out.push_back(h.id);
    return out;
  }
  qy::testing::TempDir dir{"quillory-textdex"};
};

TEST_F(Textdex, NotOpenedAndMissingDirectory) {
  auto r = td::search_entries("x", 5);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "index not initialized");
  Spool spool;
  EXPECT_EQ(td::reindex_spool(spool.path()).error(), "index not initialized");
  EXPECT_FALSE(td::rebuild_running());
  auto missing = td::initialize_search_index_at((dir.path() / "nope").string());
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("No such file or directory (os error 2)"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "nope"));
}

TEST_F(Textdex, FieldsHitsAndDuplicates) {
  Spool spool;
  spool.add({.id = "p1", .title = "Quantum pancakes", .keywords = {"breakfast"}, .body = "maple syrup", .size = 9});
  spool.add({.id = "p2", .title = "Other", .description = "about otters", .body = "rivers"});
  spool.add({.id = "p2", .title = "Other again", .body = "rivers"});
  ASSERT_TRUE(td::initialize_search_index_at(dir.path().string()));
  ASSERT_TRUE(td::reindex_spool(spool.path()));
  EXPECT_EQ(ids("pancakes"), std::vector<std::string>{"p1"});
  EXPECT_EQ(ids("syrup"), std::vector<std::string>{"p1"});       // content
  EXPECT_EQ(ids("breakfast"), std::vector<std::string>{"p1"});   // keywords
  EXPECT_EQ(ids("otters"), std::vector<std::string>{"p2"});      // description
  EXPECT_EQ(ids("rivers"), std::vector<std::string>{"p2"});      // one hit for two lines
  EXPECT_EQ(ids("nothing matches"), std::vector<std::string>{});
  EXPECT_EQ(ids("id:p1"), std::vector<std::string>{"p1"});       // a named field
  EXPECT_EQ(ids("pancakes OR otters", 1).size(), 1u);
  auto hit = td::search_entries("pancakes", 5);
  ASSERT_TRUE(hit);
  ASSERT_EQ(hit->size(), 1u);
  const auto& r = (*hit)[0];
  EXPECT_EQ(r.match_type, "content");
  EXPECT_EQ(r.excerpt, "");
  EXPECT_TRUE(r.keywords.empty());
  EXPECT_EQ(r.size, 0u);
  EXPECT_EQ(r.source, "paste");
  EXPECT_EQ(r.url, "/paste/p1");
  EXPECT_EQ(r.description, "");  // absent in the index: empty, not null
  EXPECT_EQ(r.timestamp, "20250101_000000");
}

TEST_F(Textdex, RebuildCapAndReopen) {
  Spool spool;
  spool.add({.id = "first", .title = "alpha"});
  spool.add({.id = "second", .title = "alpha beta"});
  ASSERT_TRUE(td::initialize_search_index_at(dir.path().string()));
  ASSERT_TRUE(td::reindex_spool(spool.path(), 1));
  EXPECT_EQ(ids("alpha"), std::vector<std::string>{"first"});
  // A paste added after the rebuild is found only after the next one.
  spool.add({.id = "third", .title = "gamma"});
  EXPECT_TRUE(ids("gamma").empty());
  // Opening again finds the generation the last rebuild left.
  td::reset_for_tests();
  ASSERT_TRUE(td::initialize_search_index_at(dir.path().string()));
  EXPECT_EQ(ids("alpha"), std::vector<std::string>{"first"});
  ASSERT_TRUE(td::reindex_spool(spool.path()));
  EXPECT_EQ(ids("gamma"), std::vector<std::string>{"third"});
  // Only the live generation stays on disk.
  std::vector<std::string> gens;
  for (const auto& e : std::filesystem::directory_iterator(dir.path()))
    if (e.is_directory()) gens.push_back(e.path().filename().string());
  EXPECT_EQ(gens.size(), 1u);
}

TEST_F(Textdex, SearchesAnswerFromTheOldIndexDuringARebuild) {
  Spool spool;
  spool.add({.id = "old", .title = "lantern"});
  ASSERT_TRUE(td::initialize_search_index_at(dir.path().string()));
  ASSERT_TRUE(td::reindex_spool(spool.path()));
  spool.add({.id = "new", .title = "lantern"});
  std::promise<void> built, release;
  auto released = release.get_future().share();
  td::set_rebuild_hook([&] {
    built.set_value();
    released.wait();
  });
  auto rebuild = std::async(std::launch::async, [&] { return td::reindex_spool(spool.path()); });
  built.get_future().wait();
  EXPECT_TRUE(td::rebuild_running());
  EXPECT_EQ(ids("lantern"), std::vector<std::string>{"old"});
  // A second rebuild meanwhile does nothing and says so by succeeding.
  EXPECT_TRUE(td::reindex_spool(spool.path()));
  release.set_value();
  ASSERT_TRUE(rebuild.get());
  EXPECT_FALSE(td::rebuild_running());
  auto after = ids("lantern");
  std::sort(after.begin(), after.end());
  EXPECT_EQ(after, (std::vector<std::string>{"new", "old"}));
}

TEST_F(Textdex, BusyFlagIsClearedWhenTheRebuildThrows) {
  Spool spool;
  spool.add({.id = "a", .title = "x"});
  ASSERT_TRUE(td::initialize_search_index_at(dir.path().string()));
  td::set_rebuild_hook([] { throw std::runtime_error("disk went away"); });
  auto r = td::reindex_spool(spool.path());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "disk went away");
  EXPECT_FALSE(td::rebuild_running());
  td::set_rebuild_hook(nullptr);
  EXPECT_TRUE(td::reindex_spool(spool.path()));
}

}  // namespace
