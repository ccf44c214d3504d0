// The cards on the card fragment route and on the paste page, over a
// fixture spool on a loopback server; crafted ids never reach a card.
#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "lib/text/text.hpp"
#include "server/cards_forge/cards.hpp"
#include "server/core/routes.hpp"
#include "server/intake/sessions.hpp"
#include "server/intake/tile_access.hpp"
#include "server/reading/routes.hpp"
#include "server/tiles/plugin.hpp"
#include "server/tiles/tile_host.hpp"
#include "server/tiles/tile_routes.hpp"
#include "tests/support/loopback.hpp"
#include "tests/support/support.hpp"

namespace {

namespace p = quillory::plugins;

// One paste per card, named after the card's tag.
const std::vector<std::pair<std::string, std::string>>& pastes() {
  // Each tag serves as plug-in name in the URL and as part of the paste's file name, and its body
  // holds the text that triggers that card. The table is static, so the returned reference stays
  // valid for the loops that bind to its rows.
  static const std::vector<std::pair<std::string, std::string>> rows = {
      {"pipelight", "pipelines:\n  - name: build\n"},
      {"pipeline", "stages:\n  pipeline: deploy\nname = deploy\n"},
      {"zozodira", "[[pipelite]] stages"},
      {"git", "diff --git a/x b/x"},
      {"forgejo", "see https://example.org/o/r/pull/2"},
      {"sops", "[[sops]] ENC[x]"},
      {"pr_queue", "[[pr-queue]]"},
      {"ghzone", "gh-zone://main"},
      {"selinux", "neverallow a b"},
      {"vantre", "vantre-audit run"},
      {"deck", "[[deck]]"},
      {"approval", "[[approval]]\nid = ship-1\nquestion: ship?\n"},
      {"plan", "[[plan]]\nmount: plan\n"},
      {"restore", "[[restore-approval]]\nid = r1\na.git\t/srv/a.git\tweb\n"},
      {"git2pelmor", "```rust\npub fn add() {}\npub struct S;\n```\n"},
      {"pelmor", "[[pelmor]]\nname = \"tiles\"\n"},
  };
  return rows;
}

// Two cards shorten their CSS class, so the tag alone can't be used to find them: pr_queue becomes
// prq-tile and restore ra-tile.
std::string class_of(const std::string& tag) {
  if (tag == "pr_queue") return "prq-tile";
  if (tag == "restore") return "ra-tile";
  return tag + "-tile";
}

// Builds a complete server for each test: a spool of pastes, the plug-in registry, both route
// groups and a loopback listener.
class CardPages : public ::testing::Test {
 protected:
  void SetUp() override {
    spool = home.spool().string();
    // The paths are set before any state or route is built, and all lie inside this test's own
    // spool. Both base settings are cleared so that a value from the surrounding environment can't
    // change the links.
    env.set("UUCP_SPOOL", spool);
    env.set("JOLV_ACCOUNTS", spool + "/accounts.jsonl");
    env.set("YEB_EXPORTS_LEDGER", spool + "/no-ledger.jsonl");
    env.unset("BASE_PATH");
    env.unset("BASE_URL");
    // A header with its sheaf line, then the body as intake writes it.
    for (const auto& [tag, body] : pastes())
      put("card_" + tag + ".txt", "Title: " + tag + "\nSheaf: s\n\n" + body + "\n");
    // Holds no card's marker, so it serves as the refusal case for each plug-in.
    put("plain.txt", "Title: plain\n\nnothing to see\n");
    // A longer id with a date and a token part, to show that the checks on ids still let such a
    // paste through.
    put("20250101_000000_g_abcdefghijkl.txt", "Title: g\n\nclone the .git dir\n");

    quillory::cards_forge::install_cards();
    auto state = std::make_shared<quillory::core::State>();
    state->tile_host = std::make_shared<quillory::tile_host::TileHost>();
    // The session store is handed to the tile host and read back from it, so the tile code and the
    // server state share one object.
    quillory::tile_host::set_agents(std::make_shared<quillory::accounts::Sessions>());
    state->sessions = quillory::tile_host::agents();
    state->plugins = std::make_shared<quillory::plugin::SharedRegistry>();
    // Twelve makers for sixteen pastes: approval, plan, git2pelmor and pelmor are not in this
    // list, yet the tests expect their cards to answer as well.
    for (auto make : {p::pipelight::make_plugin, p::git::make_plugin, p::forgejo::make_plugin,
                      p::pipelite::make_plugin, p::sops::make_plugin, p::ghzone::make_plugin,
                      p::selinux::make_plugin, p::restore::make_plugin, p::vantre::make_plugin,
                      p::pr_queue::make_plugin, p::pipeline::make_plugin, p::deck::make_plugin})
      state->plugins->registry.register_plugin(make());
    // Handlers are first collected in the sink and then mounted on the router in one step. A
    // failed mount stops the set-up before a server is started.
    quillory::core::RouteSink sink(state);
    quillory::handlers::register_reading_routes(sink);
    quillory::tile_mount::register_tile_routes(sink);
    qy::http::Router router;
    ASSERT_TRUE(sink.mount(router));
    // The router is moved into the app here, so any route has to be mounted before this line.
    server = std::make_unique<qy::testing::LoopbackServer>(qy::http::App(std::move(router)));
    ASSERT_TRUE(server->started());
    base = server->base_url();
  }

  // Binary mode writes the bytes as given, with no line-end translation.
  void put(const std::string& name, const std::string& bytes) {
    std::ofstream(spool + "/" + name, std::ios::binary) << bytes;
  }
  qy::http::ClientResponse get(const std::string& path) { return qy::testing::call(base, "GET", path); }

  // Members are destroyed in reverse order, so the server goes first, while the environment and
  // the spool it reads are still in place. Keep it declared last.
  qy::testing::TestHome home;
  qy::testing::ScopedEnv env;
  std::string spool, base;
  std::unique_ptr<qy::testing::LoopbackServer> server;
};

TEST_F(CardPages, FragmentRouteShowsEachCardAndRefusesOthers) {
  for (const auto& [tag, body] : pastes()) {
    // The same plug-in is asked twice: for the paste with its marker, and below for the plain one.
    // That shows the paste's content decides, not just the name in the URL.
    auto r = get("/plugin/" + tag + "/card_" + tag);
    EXPECT_EQ(r.status, 200) << tag;
    EXPECT_EQ(qy::testing::header_of(r, "cache-control"), "no-store") << tag;
    // The closing quote is part of the search, so the class must be the whole attribute value.
    EXPECT_NE(r.body.find("class=\"" + class_of(tag) + "\""), std::string::npos) << tag;
    auto miss = get("/plugin/" + tag + "/plain");
    EXPECT_EQ(miss.status, 404) << tag;
    auto j = nlohmann::json::parse(miss.body);
    EXPECT_EQ(j["error"], "this paste does not ask for that card") << tag;
    EXPECT_EQ(j["hint"], "the card is content-triggered: its marker has to be in the paste") << tag;
  }
  // The card names the paste it was read from.
  EXPECT_NE(get("/plugin/git/card_git").body.find("runGit('card_git','log')"), std::string::npos);
}

TEST_F(CardPages, CraftedIdsNeverReachACard) {
  const std::string token_paste = "20250101_000000_g_abcdefghijkl";
  // The real paste answers, by id and by its whole CID-shaped alias file.
  EXPECT_EQ(get("/plugin/git/" + token_paste).status, 200);
  // The ids try a quote or a tag to break out of an attribute, a script string or the markup. Two
  // begin like a content id, so a check on the prefix alone would not stop them.
  for (std::string id : {std::string("card_git'"), std::string("card_git\""), std::string("card_git<b>"),
                         std::string("<img src=x onerror=alert(1)>"), std::string("card_git'-alert(1)-'"),
                         std::string("bafkreiabcdefghijkl<img src=x onerror=alert(1)>"),
                         std::string("bafkreiabcdefghijkl'onmouseover='alert(1)")}) {
    // Encoded so that the quotes and angle brackets arrive as part of the id and don't break the
    // request line.
    auto r = get("/plugin/git/" + qy::text::percent_encode(id));
    EXPECT_NE(r.status, 200) << id;
    // The status alone is not enough: no button markup may appear in the error body either.
    EXPECT_EQ(r.body.find("<button"), std::string::npos) << id;
  }
}

TEST_F(CardPages, PastePageShowsEachCard) {
  for (const auto& [tag, body] : pastes()) {
    auto r = get("/paste/card_" + tag);
    ASSERT_EQ(r.status, 200) << tag;
    // The page draws its own pipelite card for zozodira pastes.
    std::string cls = tag == "zozodira" ? "pipelite-tile" : class_of(tag);
    // No closing quote here, so the page may add further classes after the card's own.
    EXPECT_NE(r.body.find("class=\"" + cls), std::string::npos) << tag;
  }
  // The page's own pipelite card posts to the plug-in registered as zozodira.
  auto zozo = get("/paste/card_zozodira").body;
  EXPECT_NE(zozo.find("pipelite-tile"), std::string::npos);
  EXPECT_NE(zozo.find("/plugin/zozodira/"), std::string::npos);
  EXPECT_EQ(zozo.find("/plugin/pipelite/"), std::string::npos);
  // The plain page is searched for any class that ends in -tile, so a card drawn without its
  // marker would be found whatever its name.
  EXPECT_EQ(get("/paste/plain").body.find("-tile\""), std::string::npos);
}

}  // namespace
