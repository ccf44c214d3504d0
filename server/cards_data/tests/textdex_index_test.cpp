// The textdex card over a real full-text index.
#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "server/cards_data/cards.hpp"
#include "server/search/tests/fixture.hpp"
#include "server/search/textdex.hpp"

namespace {

namespace td = quillory::textdex_search;
using quillory::plugin::PluginOutput;

PluginOutput run(std::map<std::string, std::string> params) {
  auto plugin = quillory::plugins::textdex::make_plugin();
  quillory::plugin::PluginInput in{"x", "", "text/plain", "", std::move(params)};
  return *plugin->execute(in);
}

class TextdexCard : public ::testing::Test {
 protected:
  void SetUp() override { td::reset_for_tests(); }
  void TearDown() override {
    while (td::rebuild_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    td::reset_for_tests();
  }
  qy::testing::TempDir dir{"quillory-textdex-card"};
};

TEST_F(TextdexCard, SearchStatsAndIndexUseTheIndex) {
  quillory::search::testing::Spool spool;
  for (int i = 0; i < 120; ++i)
    spool.add({.id = "p" + std::to_string(i), .title = "pancake " + std::to_string(i), .body = "maple syrup"});
  spool.add({.id = "otter", .title = "River otters", .body = "rivers"});
  ASSERT_TRUE(td::initialize_search_index_at(dir.path().string()));
  ASSERT_TRUE(td::reindex_spool(spool.path()));

  EXPECT_EQ(run({{"action", "search"}, {"query", "otters"}}),
            (PluginOutput{{"status", "ok"}, {"output", "\u2705 Textdex search for 'otters' (10)\n  1. otter - River otters\n"}}));
  auto none = run({{"action", "search"}, {"query", "zebra"}, {"limit", "+3"}});
  EXPECT_EQ(none["output"], "\u2705 Textdex search for 'zebra' (3)\n  no matching paste\n");
  for (std::string bad : {"-3", "3.0", "abc", ""})
    EXPECT_TRUE(run({{"action", "search"}, {"query", "zebra"}, {"limit", bad}})["output"].starts_with(
        "\u2705 Textdex search for 'zebra' (10)\n"))
        << bad;
  // One request never asks for more than 100 results.
  auto many = run({{"action", "search"}, {"query", "pancake"}, {"limit", "1000000000"}});
  ASSERT_EQ(many["status"], "ok");
  EXPECT_TRUE(many["output"].starts_with("\u2705 Textdex search for 'pancake' (100)\n"));
  EXPECT_EQ(std::count(many["output"].begin(), many["output"].end(), '\n'), 101);

  auto stats = run({{"action", "stats"}});
  EXPECT_EQ(stats["status"], "ok");
  EXPECT_NE(stats["output"].find("- Index path: " + dir.path().string() + "\n- Documents: 121\n"), std::string::npos)
      << stats["output"];

  std::atomic<bool> rebuilt{false};
  td::set_rebuild_hook([&] { rebuilt = true; });
  auto index = run({{"action", "index"}});
  EXPECT_EQ(index["status"], "ok");
  EXPECT_TRUE(index["output"].starts_with("\u2705 Textdex index rebuild started\nIndex path: " + dir.path().string()))
      << index["output"];
  // The rebuild runs on a thread of its own; it ends before the spool goes.
  for (int i = 0; i < 2000 && (!rebuilt || td::rebuild_running()); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(rebuilt);
  EXPECT_FALSE(td::rebuild_running());
  td::set_rebuild_hook(nullptr);
}

}  // namespace
