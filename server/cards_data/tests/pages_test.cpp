// The IPFS and links cards on the paste page and the card fragment route,
// over a fixture spool on a loopback server.
#include <gtest/gtest.h>


#include "server/cards_data/cards.hpp"
#include "server/core/routes.hpp"
#include "server/intake/sessions.hpp"
#include "server/intake/tile_access.hpp"
#include "server/reading/routes.hpp"
#include "server/tiles/plugin.hpp"
#include "server/tiles/tile_host.hpp"
#include "server/tiles/tile_routes.hpp"
#include "tests/support/loopback.hpp"
#include "tests/support/scripted_peer.hpp"
#include "tests/support/support.hpp"

namespace {

const std::string kDir = "bafybeigdyrztrdwgsrdlo3ojt4v5rzozbkqjmchuqyeoe6xbd5qmgrvyay";

class DataCardPages : public ::testing::Test {
 protected:
  void SetUp() override {
    home.apply_env();
    spool = home.spool().string();
    env.set("UUCP_SPOOL", spool);
    env.set("JOLV_ACCOUNTS", spool + "/accounts.jsonl");
    env.unset("BASE_PATH");
    env.unset("BASE_URL");
    put("cards_links.txt", "Title: l\n\nbuild https://github.com/o/r/tree/main please\n");
    put("cards_ipfs.txt", "Title: i\n\n" + kDir + " is the tree\n");
    put("cards_plain.txt", "Title: p\n\nnothing to see\n");
    quillory::cards::install_cards();
    auto state = std::make_shared<quillory::core::State>();
    state->tile_host = std::make_shared<quillory::tile_host::TileHost>();
    quillory::tile_host::set_agents(std::make_shared<quillory::accounts::Sessions>());
    state->sessions = quillory::tile_host::agents();
    state->plugins = std::make_shared<quillory::plugin::SharedRegistry>();
    quillory::core::RouteSink sink(state);
    quillory::handlers::register_reading_routes(sink);
    quillory::tile_mount::register_tile_routes(sink);
    qy::http::Router router;
    ASSERT_TRUE(sink.mount(router));
    server = std::make_unique<qy::testing::LoopbackServer>(qy::http::App(std::move(router)));
    ASSERT_TRUE(server->started());
    base = server->base_url();
  }
  void put(const std::string& name, const std::string& bytes) {
    qy::testing::put(spool + "/" + name, bytes);
  }
  std::string get(const std::string& path, int want = 200) {
    auto r = qy::testing::call(base, "GET", path);
    EXPECT_EQ(r.status, want) << path;
    return r.body;
  }

  qy::testing::TestHome home;
  qy::testing::ScopedEnv env;
  std::string spool, base;
  std::unique_ptr<qy::testing::LoopbackServer> server;
};

TEST_F(DataCardPages, PageAndFragmentShowTheCards) {
  auto links = get("/paste/cards_links");
  EXPECT_NE(links.find("class=\"links-tile\""), std::string::npos);
  EXPECT_NE(links.find("linkTile('cards_links','','approve')"), std::string::npos);
  auto ipfs = get("/paste/cards_ipfs");
  EXPECT_NE(ipfs.find("class=\"ipfs-tile\""), std::string::npos);
  EXPECT_NE(ipfs.find("runIpfs('cards_ipfs','stat','" + kDir + "')"), std::string::npos);
  auto plain = get("/paste/cards_plain");
  EXPECT_EQ(plain.find("class=\"links-tile\""), std::string::npos);
  EXPECT_EQ(plain.find("class=\"ipfs-tile\""), std::string::npos);

  EXPECT_NE(get("/plugin/links/cards_links").find("\U0001F419 o/r (main)</a>"), std::string::npos);
  EXPECT_NE(get("/plugin/ipfs/cards_ipfs").find("CID <code>" + kDir + "</code>"), std::string::npos);
  get("/plugin/ipfs/cards_plain", 404);
  get("/plugin/links/cards_plain", 404);
}

// The paste page asks the tile service for the composition view: compiled,
// declined and unreachable each show in the page.
TEST_F(DataCardPages, CompositionViewOnThePage) {
  put("cards_comp_ok.txt", "Title: c\n\nprotocol = \"composition/1\"\n");
  put("cards_comp_no.txt", "Title: c\n\n[composition]\nname = 1\n");
  qy::testing::ScriptPeer peer([](const std::string& req) {
    if (req.find("paste_id=cards_comp_ok") != std::string::npos)
      return qy::testing::ScriptPeer::Script{{{qy::testing::http_answer(200, "<div id=\"plan-ok\">tiles</div>")}}};
    return qy::testing::ScriptPeer::Script{{{qy::testing::http_answer(422, "no <tiles>")}}};
  });
  env.set("TESSORAN_URL", peer.base());
  auto ok = get("/paste/cards_comp_ok");
  EXPECT_NE(ok.find("<div id=\"plan-ok\">tiles</div>\n</section>"), std::string::npos);
  EXPECT_NE(ok.find("compiled by the tile service in "), std::string::npos);
  auto no = get("/paste/cards_comp_no");
  EXPECT_NE(no.find("declined by the compiler"), std::string::npos);
  EXPECT_NE(no.find("no &lt;tiles&gt;</pre>"), std::string::npos);
  EXPECT_EQ(peer.last_request().substr(peer.last_request().find("\r\n\r\n")), "\r\n\r\n[composition]\nname = 1\n");
  qy::testing::ClosedPort closed;
  env.set("TESSORAN_URL", "http://127.0.0.1:" + std::to_string(closed.port()));
  auto down = get("/paste/cards_comp_ok");
  EXPECT_NE(down.find("compiler unreachable</h3>"), std::string::npos);
  EXPECT_EQ(get("/paste/cards_plain").find("composition-view"), std::string::npos);
}

}  // namespace

namespace {

// The paste page draws its own lean-ctx card; the fragment route serves the
// plug-in's, and only for a paste whose text (not its header) asks for it.
TEST_F(DataCardPages, LeanCtxCardOnThePageAndThroughTheFragmentRoute) {
  put("cards_lean.txt", "Title: l\n\nnotes on the ctx_read tool\n");
  put("cards_lean_title.txt", "Title: lean-ctx\n\nnothing here\n");
  EXPECT_NE(get("/paste/cards_lean").find("id=\"lean-ctx-tool-cards_lean\""), std::string::npos);
  auto fragment = get("/plugin/lean_ctx/cards_lean");
  EXPECT_NE(fragment.find("<div class=\"lean-ctx-tile\""), std::string::npos) << fragment;
  EXPECT_NE(fragment.find("runLeanCtx('cards_lean','session_status')"), std::string::npos);
  get("/plugin/lean_ctx/cards_lean_title", 404);
  get("/plugin/lean_ctx/cards_plain", 404);
}

TEST_F(DataCardPages, FsDedupCardOnThePageAndAsAFragment) {
  put("cards_fsdedup.txt",
      "Title: f\n\n{\"fs-dedup-version\": 1, \"metadata\": {\"files\": 40, \"reclaimable_bytes\": 1048576}}\n");
  auto page = get("/paste/cards_fsdedup");
  EXPECT_NE(page.find("<div class=\"tile\" data-tile=\"fs-dedup\">"), std::string::npos);
  EXPECT_NE(page.find("<td>40 names · 0 unique inodes</td>"), std::string::npos);
  EXPECT_EQ(get("/paste/cards_plain").find("data-tile=\"fs-dedup\""), std::string::npos);
  EXPECT_NE(get("/plugin/fs_dedup/cards_fsdedup").find("<b>1.0 MiB reclaimable</b>"), std::string::npos);
  get("/plugin/fs_dedup/cards_plain", 404);
}

}  // namespace
