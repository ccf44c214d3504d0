// libmarrowcap.so and libaimwright.so as a tile host drives them: through
// the dlopen harness, from many threads, and through the server's loader.
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "lib/proc/proc.hpp"
#include "server/tiles/tiles.hpp"
#include "tests/support/plugin_lib.hpp"
#include "tests/support/support.hpp"

namespace {

// Checks the two tile libraries against answers the test builds for itself. Each row of libs()
// holds a library's path, name, title and markup lines; html_of joins the lines and expected
// serialises the result with the title, so what the raw C entry points return is compared byte for
// byte. The loader test compares the title and html fields instead, since execute hands back a
// document rather than text.
struct Lib {
  std::string path;
  std::string name;
  std::string title;
  std::vector<std::string> lines;
};

// The fixed documents, from their lines.
const std::vector<Lib>& libs() {
  // The loader test picks rows by position, marrowcap at 0 and aimwright at 1, and expects two
  // tiles in all, so a reordered or added row needs changes there too.
  static const std::vector<Lib> all = {
      {MARROWCAP_SO, "marrowcap", "Lirrow \u2014 Zantor Launch Dialog Proof",
       {"<div class=\"marrowcap\">", "        <h2>Lirrow \u2014 Zantor Launch Dialog Proof</h2>",
        "        <p><strong>Status:</strong> querying Zantor dashboard</p>",
        "        <div id=\"lirrow-state\">loading\u2026</div>", "        <div id=\"lirrow-proofs\">loading\u2026</div>",
        "    </div>"}},
      {AIMWRIGHT_SO, "aimwright", "GOAP Planner Tile View",
       {"<div class=\"goap-planner-tile\">", "        <h2>GOAP Planner Tile View</h2>",
        "        <p><strong>Status:</strong> querying tarquel-planner</p>",
        "        <div id=\"goap-state\">loading\u2026</div>", "        <div id=\"goap-plan\">loading\u2026</div>",
        "        <div id=\"aimwright-tasks\">loading\u2026</div>", "        <div id=\"goap-agents\">loading\u2026</div>",
        "    </div>"}},
  };
  return all;
}

std::string html_of(const Lib& l) {
  std::string html;
  // The newline goes before each line but the first, so six lines give five newlines and none at
  // the end.
  for (std::size_t k = 0; k < l.lines.size(); ++k) html += (k ? "\n" : "") + l.lines[k];
  return html;
}

std::string expected(const Lib& l) {
  // ordered_json keeps html before title, and dump() without an indent writes compact text.
  nlohmann::ordered_json doc = {{"html", html_of(l)}, {"title", l.title}};
  return doc.dump();
}

TEST(TileLibraries, FixedAnswersForEveryRequest) {
  for (const auto& l : libs()) {
    SCOPED_TRACE(l.name);
    qy::testing::TileLib lib(l.path);
    ASSERT_TRUE(lib.loaded()) << lib.error();
    auto ping = lib.sym<int (*)()>("tile_ping");
    auto render = lib.sym<char* (*)(const char*)>("tile_render");
    auto free_result = lib.sym<void (*)(char*)>("tile_free_result");
    ASSERT_TRUE(ping && render && free_result);
    EXPECT_EQ(ping(), 1);
    // The cast gives the list one element type; a bare nullptr beside string literals would not
    // deduce.
    for (const char* request : {static_cast<const char*>(nullptr), "x", "\xff", "{\"tile\":\"x\"}"}) {
      char* a = render(request);
      char* b = render(request);
      ASSERT_TRUE(a && b);
      // Both answers are still held here, so equal addresses would mean one shared buffer, which
      // the two frees below would release twice.
      EXPECT_NE(a, b);
      EXPECT_EQ(std::string(a), expected(l));
      free_result(a);
      free_result(b);
    }
    free_result(nullptr);
  }
}

TEST(TileLibraries, ManyThreads) {
  for (const auto& l : libs()) {
    qy::testing::TileLib lib(l.path);
    auto render = lib.sym<char* (*)(const char*)>("tile_render");
    auto free_result = lib.sym<void (*)(char*)>("tile_free_result");
    const std::string want = expected(l);
    std::vector<std::thread> threads;
    // One slot per thread, so counting needs no lock; the slots are read only after the joins.
    std::vector<int> bad(8, 0);
    for (int t = 0; t < 8; ++t)
      threads.emplace_back([&, t] {
        for (int i = 0; i < 1000; ++i) {
          char* a = render(i % 2 ? "{}" : nullptr);
          if (!a || want != a) ++bad[t];
          free_result(a);
        }
      });
    for (auto& th : threads) th.join();
    for (int b : bad) EXPECT_EQ(b, 0) << l.name;
  }
}

TEST(TileLibraries, ExportExactlyTheThree) {
  for (const auto& l : libs()) {
    qy::proc::Command nm("nm", {"-D", "--defined-only", l.path});
    nm.search_path = true;
    auto out = qy::proc::run(nm);
    ASSERT_TRUE(out) << out.error();
    std::set<std::string> names;
    std::istringstream lines(out->out.bytes);
    // On a 64-bit build nm prints 16 hex digits, a space, the type letter and the name: in
    // "0000000000001120 T tile_ping" index 17 is T and the text after the last space is tile_ping.
    // Symbols of other types are left out of the set.
    for (std::string line; std::getline(lines, line);)
      if (line.size() > 17 && (line[17] == 'T' || line[17] == 'D' || line[17] == 'B' || line[17] == 'W'))
        names.insert(line.substr(line.rfind(' ') + 1));
    EXPECT_EQ(names, (std::set<std::string>{"tile_free_result", "tile_ping", "tile_render"})) << out->out.bytes;
  }
}

TEST(TileLibraries, ThroughTheServersLoader) {
  qy::testing::TempDir dir;
  for (const auto& l : libs())
    std::filesystem::copy_file(l.path, dir.path() / std::filesystem::path(l.path).filename());
  auto tiles = quillory::tiles::discover_tiles(dir.path().string());
  ASSERT_EQ(tiles.size(), 2u);
  std::set<std::string> names;
  for (auto& t : tiles) {
    names.insert(t.name);
    const Lib& l = t.name == "marrowcap" ? libs()[0] : libs()[1];
    // Moves from t, so its name is read above; l refers into libs(), not into t, and stays valid.
    quillory::tiles::TilePlugin plugin(std::move(t));
    quillory::plugin::PluginInput in;
    in.id = "p1";
    in.content = "hello";
    auto result = plugin.execute(in);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ((*result)["title"], l.title);
    EXPECT_EQ((*result)["html"], html_of(l));
  }
  EXPECT_EQ(names, (std::set<std::string>{"aimwright", "marrowcap"}));
}

}  // namespace
