/*
 * Exercises the CID pages and JSON routes against a small spool that is written anew for each
 * test. The fixture sets the environment, stores one raw block, writes two paste files and a
 * three-row index, and starts the server last, so the server finds all of it in place. GET routes
 * go through the running server, while the collection handler and the paste page box are called
 * directly on the same spool. Answers are compared as whole JSON bodies where the shape matters
 * and by fragments elsewhere.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "server/cids/routes/routes.hpp"
#include "server/cids/routes/tests/live_server.hpp"
#include "server/cids/scan.hpp"
#include "server/intake/sessions.hpp"
#include "server/ipfs/tests/support/repo_blocks.hpp"
#include "tests/support/support.hpp"

namespace cc = quillory::cid_collection;
namespace h = quillory::handlers;
using qy::testing::call;

namespace {

// The three CIDs play different parts: kA has no index row and no block, kB is the ipfs_cid of p2
// and its block is stored, and kC is the ipfs_cid of p1 with no block.
const std::string kA = "bafkreia7utbblkyvyamt4ibyij6blfrpek5ibzlty3e76yegbdxur4os54";
const std::string kB = "bafkreif2pall7dybz7vecqka3zo24irdwabwdi4wc55jznaq75q7eaavvu";  // "abc", local
const std::string kC = "bafkreihz3tz4xjsflrlpu2upwh24zq2sxvm3banrmfca7v3ifrrzucjh6u";

using qy::testing::put;

// Members are destroyed in reverse order, so the server goes before the environment and the home
// directory it was started with. Keep server declared after them.
struct CidRoutes : ::testing::Test {
  qy::testing::TestHome home;
  qy::testing::ScopedEnv env;
  std::unique_ptr<qy::testing::LoopbackServer> server;
  std::string spool;
  void SetUp() override {
    home.apply_env();
    env.set("BASE_PATH", "/base");
    env.set("PASTE_BLOCK_POOL", "off");
    spool = home.spool().string();
    quillory::ipfs_test::put_raw(home.state() / "ipfs", "abc");
    put(home.spool() / "p1.txt", "--- p1 ---\nTitle: One\n\n" + kA + " " + kB + "\n");
    put(home.spool() / "p2.txt", "--- p2 ---\n\nplain words\n");
    // p3 has neither an ipfs_cid nor a paste file: the scan counts it as unreadable and the IPFS
    // index leaves it out of its matches. The empty title and padded description of p2 feed the
    // title fallback checked in IpfsIndex.
    put(home.spool() / "index.jsonl",
        "{\"id\":\"p1\",\"title\":\"One\",\"timestamp\":\"2025-01-01\",\"ipfs_cid\":\"" + kC + "\",\"size\":5}\n"
        "{\"id\":\"p2\",\"title\":\"\",\"description\":\"  second paste  \",\"timestamp\":\"2025-01-02\","
        "\"ipfs_cid\":\"" + kB + "\",\"cid\":\"c2\",\"size\":3}\n"
        "{\"id\":\"p3\",\"title\":\"Three\",\"timestamp\":\"2025-01-03\"}\n");
    server = quillory::cids_test::start_cid_rows();
    // A fatal failure in SetUp keeps the test body from running, so the tests may use server
    // without a null check.
    ASSERT_TRUE(server);
  }
};

}  // namespace

TEST_F(CidRoutes, RefsOfAPaste) {
  auto r = call(server->base_url(), "GET", "/api/cid/refs/p1");
  EXPECT_EQ(r.status, 200);
  // kA resolves to nothing, so its paste_id, title and url are null, while the empty title of p2
  // stays an empty string. The url carries no /base prefix here, unlike the one in the IPFS index
  // answer.
  EXPECT_EQ(r.body, "{\"available\":1,\"count\":2,\"ipfs_cid\":null,\"linked\":1,\"paste_id\":\"p1\",\"refs\":["
                    "{\"available\":false,\"cid\":\"" + kA + "\",\"paste_id\":null,\"title\":null,\"url\":null},"
                    "{\"available\":true,\"cid\":\"" + kB + "\",\"paste_id\":\"p2\",\"title\":\"\",\"url\":\"/paste/p2\"}]}");
  r = call(server->base_url(), "GET", "/api/cid/refs/nope");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, R"({"error":"no paste or CID in spool: nope"})");
  // The escaped slash is decoded into the id and does not split the path, as the a/b in the
  // message shows.
  r = call(server->base_url(), "GET", "/api/cid/refs/a%2Fb");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, R"({"error":"no paste or CID in spool: a/b"})");
}

TEST_F(CidRoutes, SavedScan) {
  auto r = call(server->base_url(), "GET", "/api/cid/scan");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "{\"error\":\"no scan for " + spool + ": run `quillory cids scan`\"}");
  // The scan runs in the test itself and reaches the server through the two files that write_scan
  // leaves in the spool.
  auto res = cc::scan(spool, cc::load_entries(spool));
  ASSERT_TRUE(cc::write_scan(spool, std::nullopt, res.rows, res.report,
                             std::chrono::system_clock::time_point(std::chrono::seconds(1740819900))));
  // The query ignores case and keeps the row of p1 because one of its refs leads to p2. The outer
  // pastes is the filtered count, 1, while the report still describes the whole scan: 2 pastes
  // read and 1 unreadable, p3.
  r = call(server->base_url(), "GET", "/api/cid/scan?q=P2");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"generated\":\"2025-03-01T09:05:00Z\",\"pastes\":1,\"report\":{\"available\":1,\"linked\":1,"
                    "\"pastes\":2,\"pastes_with_refs\":1,\"refs\":2,\"unique_cids\":2,\"unlinked\":[\"" + kA + "\"],"
                    "\"unreadable\":1},\"rows\":[{\"paste_id\":\"p1\",\"refs\":[{\"available\":false,\"cid\":\"" + kA +
                    "\",\"paste_id\":null,\"title\":null},{\"available\":true,\"cid\":\"" + kB +
                    "\",\"paste_id\":\"p2\",\"title\":\"\"}]}],\"rows_path\":\"" + spool + "/cid-scan.jsonl\",\"spool\":\"" +
                    spool + "\"}");
  // No trimming here: " p2" matches nothing; p2 itself (no refs) is never listed.
  r = call(server->base_url(), "GET", "/api/cid/scan?q=%20p2");
  EXPECT_NE(r.body.find("\"pastes\":0,"), std::string::npos) << r.body;
  auto page = call(server->base_url(), "GET", "/cids?f=linked");
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("<a href=\"/base/paste/p2\">p2</a>"), std::string::npos);
}

TEST_F(CidRoutes, IpfsIndex) {
  // A limit of 0 is raised to 1. Two of the three scanned rows match because they have an
  // ipfs_cid, and p2 comes first though its row is later in the file. Its empty title gives way to
  // the trimmed description.
  auto r = call(server->base_url(), "GET", "/api/ipfs-index?limit=0");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body,
            "{\"available\":1,\"count\":1,\"limit\":1,\"matched\":2,\"offset\":0,\"query\":\"\",\"results\":["
            "{\"available\":true,\"block_bytes\":3,\"cid\":\"c2\",\"id\":\"p2\",\"ipfs_cid\":\"" + kB +
            "\",\"size\":3,\"timestamp\":\"2025-01-02\",\"title\":\"second paste\",\"url\":\"/base/paste/p2\"}],"
            "\"scanned\":3,\"source\":\"index.jsonl\"}");
  // A limit is capped at 500 and falls back to 100 when it is not a number. Offset 5 is pulled
  // back to the 2 matches, which gives an empty page. This query is trimmed, unlike that of the
  // scan route.
  struct Case {
    std::string qs;
    std::string has;
  } cases[] = {
      {"limit=9999", "\"limit\":500"},
      {"limit=x", "\"limit\":100"},
      {"offset=5", "\"count\":0,\"limit\":100,\"matched\":2,\"offset\":2"},
      {"q=%20ONE%20", "\"count\":1,"},
      {"q=c2", "\"count\":0,"},  // the content CID is not searched
  };
  for (const auto& c : cases) {
    r = call(server->base_url(), "GET", "/api/ipfs-index?" + c.qs);
    EXPECT_NE(r.body.find(c.has), std::string::npos) << c.qs << ": " << r.body;
  }
  // The HTML page still shows both rows for an offset past the end, where the JSON route answers
  // with no results.
  auto page = call(server->base_url(), "GET", "/ipfs?offset=50");
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("/base/paste/p1"), std::string::npos);
  EXPECT_NE(page.body.find("/base/paste/p2"), std::string::npos);
}

TEST_F(CidRoutes, CollectionNeedsAnAgentAndKeepsItsLimits) {
  // The handler is called directly so that the test owns the session table and can issue a token
  // for its cookie.
  quillory::accounts::Sessions sessions;
  const std::string token = sessions.issue("alice");
  auto post = [&](const std::string& body, bool signed_in) {
    qy::http::Headers hs;
    hs.add("Content-Type", "application/json");
    if (signed_in) hs.add("Cookie", "jolv_session=" + token);
    auto req = qy::http::Request::with_body("POST", "/api/cid/collection", body, hs);
    return h::api_cid_collection(req, &sessions, cc::default_store());
  };
  EXPECT_EQ(post("{\"cids\":[\"" + kA + "\"]}", false).status, 401);
  // The third body holds one string with a comma in it: it is judged whole and rejected whole, not
  // split into two CIDs.
  struct Case {
    std::string body;
    int status;
    std::string answer;
  } cases[] = {
      {R"({"cids":[" ",""]})", 400, R"({"error":"no CIDs to collect"})"},
      {"{\"cids\":[\"" + kA + "\",\"x\"]}", 400, R"({"error":"not valid CIDs: x"})"},
      {"{\"cids\":[\"" + kA + "," + kC + "\"]}", 400, "{\"error\":\"not valid CIDs: " + kA + "," + kC + "\"}"},
  };
  for (const auto& c : cases) {
    auto r = post(c.body, true);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.body, c.answer) << c.body;
  }
  // The list repeats one CID 10001 times and is still refused, so the limit counts the entries as
  // sent, before repeats are dropped.
  std::string many = "{\"cids\":[";
  for (int i = 0; i < 10001; ++i) many += (i ? ",\"" : "\"") + kA + "\"";
  many += "]}";
  auto r = post(many, true);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, R"x({"error":"too many CIDs: 10001 (at most 10000)"})x");

  r = post("{\"cids\":[\"" + kA + "\",\" " + kC + "\"],\"title\":\"Set\"}", true);
  ASSERT_EQ(r.status, 200) << r.body;
  // Cuts the id out of the body: 6 is the length of the text "id":" including its quotes, and the
  // id ends at the next quote.
  auto id = r.body.substr(r.body.find("\"id\":\"") + 6);
  id = id.substr(0, id.find('"'));
  EXPECT_NE(r.body.find("\"cids\":2,"), std::string::npos) << r.body;
  EXPECT_NE(r.body.find("\"refs\":\"/api/cid/refs/" + id + "\""), std::string::npos) << r.body;
  // The handler stored the collection in the spool the server reads, so the new paste resolves
  // there at once to both CIDs.
  auto refs = call(server->base_url(), "GET", "/api/cid/refs/" + id);
  EXPECT_NE(refs.body.find("\"count\":2,"), std::string::npos) << refs.body;
}

TEST_F(CidRoutes, ThePastePageBoxComesFromTheSharedCatalogue) {
  // Both CIDs of p1 are counted, but kB alone is linked and local. The empty title of p2 is shown
  // as (untitled), and a paste that mentions no CID gives an empty string, not an empty box.
  const std::string box = h::cid_refs_box(spool, "p1", "/base");
  EXPECT_NE(box.find("<h3>🔗 Referenced pastes (2 CIDs, 1 linked, 1 local)</h3>"), std::string::npos) << box;
  EXPECT_NE(box.find("<a href=\"/base/paste/p2\">(untitled)</a>"), std::string::npos) << box;
  EXPECT_EQ(h::cid_refs_box(spool, "p2", "/base"), "");
}
