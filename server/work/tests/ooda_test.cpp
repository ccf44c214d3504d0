// The OODA frame over fixture indexes: markers, closing phrases, counts and
// tallies, the search, the caps; the page's sections, action tiles and
// escaping; the routes' query refusals; the documented entries.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include <fmt/format.h>

#include "lib/json/writer.hpp"
#include "server/core/routes.hpp"
#include "server/work/arrivals.hpp"
#include "server/work/ooda.hpp"
#include "tests/support/loopback.hpp"
#include "tests/support/support.hpp"

using namespace quillory;
using nlohmann::json;

namespace {

namespace fs = std::filesystem;

// Builds one index row, ending in a newline so that rows can be concatenated. `keywords` and
// `description` are JSON text, not plain strings: a description needs its own quotes, as in
// R"("Release notes")", and the default "null" becomes a JSON null. Malformed text would throw
// from the parse.
std::string line(const std::string& id, const std::string& title, const std::string& author, const std::string& stamp,
                 const std::string& keywords, const std::string& description = "null") {
  json r = {{"id", id},           {"title", title}, {"author", author},  {"client", "cli"},
            {"keywords", json::parse(keywords)},   {"cid", "bafk"},     {"timestamp", stamp},
            {"reply_to", nullptr}, {"size", 7}};
  r["description"] = json::parse(description);
  return r.dump() + "\n";
}

using qy::testing::put;

// 2025-01-03 12:00:00 UTC.
const auto kNow = std::chrono::sys_days{std::chrono::year{2025} / 1 / 3} + std::chrono::hours{12};

// Reduces a list of rows to its ids, keeping their order, so one comparison checks both membership
// and sorting.
std::vector<std::string> ids(const json& list) {
  std::vector<std::string> out;
  for (const auto& b : list) out.push_back(b["id"]);
  return out;
}

// The shared index holds eight readable rows and one broken line. Its rows are picked to sit on
// the edges of the rules: o2 and x1 lie one second apart around the 24-hour limit, d1 and d2 share
// a stamp, "up" differs from an open marker by case alone, and "bad" has a stamp that is no time
// and a repeated keyword. Changing a row shifts the expected counts in the tests below.
class Frame : public ::testing::Test {
 protected:
  void SetUp() override {
    spool = dir.path().string();
    put(dir.path() / "index.jsonl",
        line("o1", "Fix login", "ann", "20250101_100000", R"(["ooda:open"])") +
            line("o2", "Ship <docs>", "", "20250102_120000", R"(["ooda:open","docs"])", R"("Release notes")") +
            line("x1", "Tune cache", "bob", "20250102_115959", R"(["ooda:open"])") +
            "not a record\n" +
            line("d1", "Decision on login", "ann", "20250103_090000", R"(["ooda:decision"])") +
            line("d2", "Other decision", "bob", "20250103_090000", R"(["ooda:decision"])") +
            line("bo", "Both", "cy", "20250103_100000", R"(["ooda:open","ooda:decision"])") +
            line("up", "Upper", "ann", "20250104_000000", R"(["OODA:open"])") +
            line("bad", "Bad stamp", "ann", "yesterday", R"(["docs","docs"])"));
    // The decision names the item as "O1" while the index has "o1", so the match has to ignore
    // case.
    put(dir.path() / "d1.txt", "Title: Decision on login\n\nWe agreed.\nCloses: O1\n");
    // No space after the colon, "closed", and a longer id: only the last closes (x1).
    put(dir.path() / "d2.txt", "closes:o2 closed o2 closes x12\n");
    // This row is both an open item and a decision, and its own text closes it. It therefore shows
    // up among the decisions but not in the open list.
    put(dir.path() / "bo.txt", "CLOSES: BO");
  }
  // Fixes the clock at kNow and the base at "/b", so a test varies the search and the limit alone.
  json at_now(ooda::FrameParams p = {}) { return ooda::frame(p, spool, "/b", kNow); }

  qy::testing::TempDir dir;
  std::string spool;
};

// One unfiltered frame checks the whole fixture: the order of the lists first, then the numbers,
// then the full form of a single row.
TEST_F(Frame, OpenItemsDecisionsAndCounts) {
  using V = std::vector<std::string>;
  json f = at_now();
  EXPECT_EQ(f["as_of"], "2025-01-03 12:00:00Z");
  EXPECT_EQ(f["steps"], json::parse(R"(["observe","orient","decide","act"])"));
  // Newest first by stamp text ("yesterday" sorts above digits); d1 and d2
  // share a stamp and keep file order.
  EXPECT_EQ(ids(f["recent"]), (V{"bad", "up", "bo", "d1", "d2", "o2", "x1", "o1"}));
  // o1 is closed by d1, x1 by d2 and "bo" by itself. "up" was not open to begin with, because the
  // marker is matched with its case, which leaves o2.
  EXPECT_EQ(ids(f["open"]), V{"o2"});
  EXPECT_EQ(ids(f["decisions"]), (V{"bo", "d1", "d2"}));
  // The day starts at 2025-01-02 12:00:00, and that second belongs to it: o2 counts and x1, at
  // 11:59:59, does not. With d1, d2, "bo" and "up" that makes 5; "up" counts although its stamp is
  // later than kNow, while "yesterday" is left out. The line that is no record is missing from the
  // 8 pastes.
  EXPECT_EQ(qy::json::dump(f["counts"]), R"({"decisions":3,"last_24h":5,"matched":8,"open":1,"pastes":8})");
  // o2 has an empty author and is tallied as "unattributed"; ann's four are o1, d1, "up" and
  // "bad".
  EXPECT_EQ(qy::json::dump(f["by_author"]), R"({"ann":4,"bob":2,"cy":1,"unattributed":1})");
  // Occurrences are counted, not rows: "docs" is 3 because "bad" lists it twice and o2 once.
  // Spellings that differ in case keep separate tallies.
  EXPECT_EQ(qy::json::dump(f["by_keyword"]), R"({"OODA:open":1,"docs":3,"ooda:decision":3,"ooda:open":4})");
  // The row itself keeps the empty author; the "unattributed" label belongs to the tally. The dump
  // has its members in sorted order, so the text can be compared exactly.
  EXPECT_EQ(qy::json::dump(f["next"]),
            R"({"author":"","description":"Release notes","id":"o2","keywords":["ooda:open","docs"],)"
            R"("reply_to":null,"size":7,"stamp":"20250102_120000","title":"Ship <docs>","url":"/b/paste/o2"})");
}

// `matched` counts the rows that pass the search before the limit cuts the list: a limit of 0
// still matches 8 and returns one row. For "ooda:" with a limit of 2, seven rows match, all but
// "bad", and the two newest come back. "up" is among them because the search ignores case, unlike
// the open marker.
TEST_F(Frame, SearchAndLimit) {
  using V = std::vector<std::string>;
  struct {
    ooda::FrameParams p;
    V recent;
    std::uint64_t matched;
  } cases[] = {
      {{.q = "SHIP"}, {"o2"}, 1},              // title, any case
      {{.q = "docs"}, {"bad", "o2"}, 2},       // title or keyword
      {{.q = "NOTES"}, {"o2"}, 1},             // description
      {{.q = "ann"}, {}, 0},                   // authors are not searched
      {{.q = "o1"}, {}, 0},                    // nor ids
      {{.limit = 0}, {"bad"}, 8},
      {{.limit = 2, .q = "ooda:"}, {"up", "bo"}, 7},
  };
  for (const auto& c : cases) {
    json f = at_now(c.p);
    EXPECT_EQ(ids(f["recent"]), c.recent) << c.p.q.value_or("");
    EXPECT_EQ(f["counts"]["matched"], c.matched) << c.p.q.value_or("");
    // The number of pastes describes the whole index, so a search must not change it.
    EXPECT_EQ(f["counts"]["pastes"], 8);
  }
  // The search narrows the open list too: o2 is not among "login" matches.
  json f = at_now({.q = "login"});
  // "login" matches o1 and d1, and d1 closes o1, so nothing is left to be next.
  EXPECT_TRUE(f["open"].empty());
  EXPECT_TRUE(f["next"].is_null());
  EXPECT_EQ(qy::json::dump(f["by_author"]), R"({"ann":2})");
}

// A spool without an index still gives a complete frame: the lists and tallies are present but
// empty, and `next` is null, so a reader of the frame needs no special case for missing members.
TEST(FrameEdges, EmptyIndexAndUnsafeIds) {
  qy::testing::TempDir dir;
  json f = ooda::frame({}, (dir.path() / "missing").string(), "", kNow);
  EXPECT_EQ(qy::json::dump(f["counts"]), R"({"decisions":0,"last_24h":0,"matched":0,"open":0,"pastes":0})");
  EXPECT_TRUE(f["recent"].empty() && f["open"].empty() && f["decisions"].empty());
  EXPECT_TRUE(f["next"].is_null());
  EXPECT_EQ(qy::json::dump(f["by_author"]), "{}");
  EXPECT_EQ(qy::json::dump(f["by_keyword"]), "{}");

  // An id from the index never names a file outside the spool, and a FIFO
  // is not waited on.
  fs::create_directories(dir.path() / "spool");
  // The file really exists at the place "../secret" plus ".txt" would lead to. An empty answer
  // below thus shows that the id was refused, not that nothing was found.
  put(dir.path() / "secret.txt", "closes: o1");
  // Opening a FIFO for reading normally blocks until a writer appears, and there is none here. A
  // plain blocking open would hang the test instead of failing it.
  ASSERT_EQ(::mkfifo((dir.path() / "spool" / "fifo.txt").c_str(), 0600), 0);
  const std::string spool = (dir.path() / "spool").string();
  EXPECT_EQ(ooda::body_of(spool, "../secret"), "");
  EXPECT_EQ(ooda::body_of(spool, "fifo"), "");
  EXPECT_EQ(ooda::body_of(spool, "nothing"), "");
  put(dir.path() / "spool" / "ok.txt", "Title: t\n\nbody");
  // An ordinary body comes back whole, with its title line, which shows that the empty answers
  // above are not the answer to everything.
  EXPECT_EQ(ooda::body_of(spool, "ok"), "Title: t\n\nbody");
}

// Each cap is exceeded by a small margin: 201 decisions against the 200 whose texts are
// considered, and 51 items left open against a list of 50. The closing lines sit in the newest and
// the oldest decision, so the result shows from which end the cap cuts.
TEST(FrameEdges, CapsOnOpenItemsDecisionsAndRecent) {
  qy::testing::TempDir dir;
  std::string index;
  // The running number is padded to six digits in the stamp, so text order equals creation order
  // and it051 is the newest item.
  for (int i = 0; i < 52; ++i)
    index += line(fmt::format("it{:03}", i), "item", "a", fmt::format("20240102_{:06}", i), R"(["ooda:open"])");
  for (int i = 0; i < 201; ++i) {
    const std::string id = fmt::format("dec{:03}", i);
    index += line(id, "decision", "a", fmt::format("20240103_{:06}", i), R"(["ooda:decision"])");
    // Decision 200, the newest, closes it050. Decision 0, the oldest, tries to close it051.
    put(dir.path() / (id + ".txt"), i == 200 ? "closes: it050" : i == 0 ? "closes: it051" : "nothing");
  }
  put(dir.path() / "index.jsonl", index);
  json f = ooda::frame({.limit = 201}, dir.path().string(), "", kNow);
  // The request asks for 201 rows and gets 200; the limit is clamped rather than refused.
  EXPECT_EQ(f["recent"].size(), 200u);
  EXPECT_EQ(f["decisions"].size(), 20u);
  EXPECT_EQ(f["decisions"][0]["id"], "dec200");
  // dec000 is not among the 200 newest decisions, so it051 stays open;
  // dec200 closes it050; it000 is the 51st open item and is left out.
  const auto open = ids(f["open"]);
  // Of 52 items one is closed, which leaves 51. The list runs it051, it049, it048 and so on down
  // to it001, which is 50 entries.
  ASSERT_EQ(open.size(), 50u);
  EXPECT_EQ(open.front(), "it051");
  EXPECT_EQ(open[1], "it049");
  EXPECT_EQ(open.back(), "it001");
  // This count is that of the capped list, 50, not the 51 items that are really open. The paste
  // count beside it has no such cap: 52 + 201 = 253.
  EXPECT_EQ(f["counts"]["open"], 50);
  EXPECT_EQ(f["counts"]["pastes"], 253);
}

// Decision pastes are anyone's to make: each is read up to kBodyPrefix,
// all of them up to kReadBudget, and what they give is kept for the index
// snapshot it came from.
TEST(FrameEdges, DecisionTextsAreReadWithinBounds) {
  // Three open items serve as probes: "far" tests the limit for one text, "old" the limit for the
  // sum, and "new" shows that a closing phrase inside both limits works. The stamps of the
  // decisions matter as much as their texts, since reading goes from newest to oldest.
  qy::testing::TempDir dir;
  const std::string spool = dir.path().string();
  const std::string filler(ooda::kBodyPrefix, 'x');
  std::string index = line("far", "far", "a", "20240101_000000", R"(["ooda:open"])") +
                      line("old", "old", "a", "20240101_000001", R"(["ooda:open"])") +
                      line("new", "new", "a", "20240101_000002", R"(["ooda:open"])");
  // Newest first: "big" closes "far" only past its first 64 KiB; then 64
  // full-size decisions spend the 4 MiB; the oldest one, which closes
  // "old", is past the budget. "first" closes "new" within its prefix.
  index += line("big", "d", "a", "20240103_000000", R"(["ooda:decision"])");
  // The title and the filler together are longer than the prefix, so the closing phrase starts
  // beyond the part that is read.
  put(dir.path() / "big.txt", "Title: big\n\n" + filler + "\ncloses: far\n");
  index += line("first", "d", "a", "20240102_235959", R"(["ooda:decision"])");
  put(dir.path() / "first.txt", "closes: new");
  for (int i = 0; i < 64; ++i) {
    const std::string id = fmt::format("fill{:03}", i);
    // Places the fillers one minute apart, going back from 23:00: i = 0 gives 82740 seconds, or
    // 22:59:00, and i = 63 gives 78960, or 21:56:00. They all fall between "first" at 23:59:59 and
    // "last" at midnight, so the budget is spent after the one and before the other.
    const int at = 23 * 3600 - 60 * (i + 1);
    const std::string stamp = fmt::format("20240102_{:02}{:02}{:02}", at / 3600, at / 60 % 60, at % 60);
    index += line(id, "d", "a", stamp, R"(["ooda:decision"])");
    put(dir.path() / (id + ".txt"), filler);
  }
  index += line("last", "d", "a", "20240102_000000", R"(["ooda:decision"])");
  // By now "big" has used 64 KiB and "first" a few bytes, so the 64 fillers alone ask for more
  // than what is left of the 4 MiB. Nothing remains for this text.
  put(dir.path() / "last.txt", "closes: old");
  put(dir.path() / "index.jsonl", index);
  EXPECT_EQ(ooda::body_of(spool, "big").size(), ooda::kBodyPrefix);

  using V = std::vector<std::string>;
  json f = ooda::frame({}, spool, "", kNow);
  // "new" is gone, closed by "first". The other two stay, newest first.
  EXPECT_EQ(ids(f["open"]), (V{"old", "far"}));

  // Kept for this index: a rewritten decision is not read again...
  put(dir.path() / "first.txt", "nothing closed");
  // The file on disk no longer closes "new", yet the answer is the same. A change to a paste's
  // text alone does not refresh what was kept.
  EXPECT_EQ(ids(ooda::frame({}, spool, "", kNow)["open"]), (V{"old", "far"}));
  // ...until the index changes.
  put(dir.path() / "index.jsonl", index + line("more", "m", "a", "20230101_000000", R"(["x"])"));
  // The added row is older than the rest and has no marker, so it changes the index without
  // touching the open list itself. "new" reopens because "first" was read again.
  EXPECT_EQ(ids(ooda::frame({}, spool, "", kNow)["open"]), (V{"new", "old", "far"}));
  // The time of the call still moves the day count.
  EXPECT_EQ(ooda::frame({}, spool, "", kNow)["counts"]["last_24h"], 0);
  const auto then = std::chrono::sys_days{std::chrono::year{2024} / 1 / 3} + std::chrono::hours{12};
  // The same index is asked with a clock set to noon on 2024-01-03. The day then begins at noon on
  // the 2nd and holds "big", "first" and the 64 fillers, 66 in total; "last", at midnight, falls
  // outside. The count must therefore not be kept along with the closings.
  EXPECT_EQ(ooda::frame({}, spool, "", then)["counts"]["last_24h"], 66);
}

// Pins the whole page byte for byte, so a change to the style, the links or the footer has to be
// made here too. With an empty base the links start at the root.
TEST(OodaPage, EmptyIndex) {
  qy::testing::TempDir dir;
  EXPECT_EQ(ooda::page({}, dir.path().string(), "", kNow),
            "<!doctype html><html><head><meta charset=\"utf-8\"><title>Open items</title>\n"
            "<style>body{background:#001400;color:#0f0;font-family:ui-monospace,monospace;max-width:900px;"
            "margin:24px auto;padding:0 16px}a{color:#0f0}</style>\n"
            "</head><body>\n"
            "<p><a href=\"/browse\">browse</a> \u00b7 <a href=\"/ooda\">this page</a> \u00b7 <a "
            "href=\"/api/ooda\">frame</a></p>"
            "<h1>Open items</h1>\n"
            "<p style=\"color:#080\">0 pastes \u00b7 0 open \u00b7 0 decisions \u00b7 as of 2025-01-03 12:00:00Z</p>\n"
            "<p>Nothing is open. The next pass starts from `/api/pastes?since=`.</p>\n"
            "<p style=\"margin-top:28px;color:#080\">frame: <a href=\"/api/ooda\">/api/ooda</a></p></body></html>");
}

TEST(OodaPage, SectionsActionTilesAndEscaping) {
  qy::testing::TempDir dir;
  const std::string hostile = "x\"><b>1";
  put(dir.path() / "index.jsonl",
      line(hostile, "Hello <world>", "a&b", "20250102_000000", R"(["ooda:open"])") +
          line("plain", "Plain & simple", "", "20250101_000000", R"(["ooda:open"])"));
  // The id is also a valid file name here, as it has no slash. The list of actions ends at the
  // first line that is not an item, so "after" must not become a button.
  put(dir.path() / (hostile + ".txt"), "Title: Hello\n\nintro\n@actions\n- Ship it\n- Wait <a bit>\nafter\n");
  const std::string page = ooda::page({}, dir.path().string(), "/b\"x", kNow);
  const std::string want_parts[] = {
      "<p><a href=\"/b&quot;x/browse\">browse</a>",
      "<p style=\"color:#080\">2 pastes \u00b7 2 open \u00b7 0 decisions \u00b7 as of 2025-01-03 12:00:00Z</p>\n",
      "<section style=\"margin:22px 0;padding:14px;border:1px solid #0f0;border-radius:6px\">\n"
      "  <h2 style=\"margin:0 0 4px;font-size:1.05em\"><a href=\"/b&quot;x/paste/x%22%3E%3Cb%3E1\" "
      "style=\"color:#0f0\">Hello &lt;world&gt;</a></h2>\n"
      "  <div style=\"font-size:0.8em;color:#080\">a&amp;b \u00b7 20250102_000000</div>\n"
      "<div id=\"actions-x&quot;&gt;&lt;b&gt;1\" class=\"actions-tile\"",
      "<button class=\"action-btn\" data-action=\"Ship it\">Ship it</button>"
      "<button class=\"action-btn\" data-action=\"Wait &lt;a bit&gt;\">Wait &lt;a bit&gt;</button></div>",
      R"(var id="x\"\u003e\u003cb\u003e1",base="/b\"x";)",
      // No action lines: the default item; an empty author stays empty.
      "<div style=\"font-size:0.8em;color:#080\"> \u00b7 20250101_000000</div>\n",
      "data-action=\"take this item: Plain &amp; simple\"",
      "</section>\n<p style=\"margin-top:28px;color:#080\">frame: <a href=\"/b&quot;x/api/ooda\">/b&quot;x/api/ooda</a>"
      "</p></body></html>",
  };
  // The parts are searched for one by one, so their order in the array is not checked; a failure
  // prints the part and then the page.
  for (const auto& w : want_parts) EXPECT_NE(page.find(w), std::string::npos) << w << "\n---\n" << page;
  EXPECT_EQ(page.find("<b>"), std::string::npos) << "the id never lands raw";
}

// The routes are registered at the root while the links they write carry BASE_PATH, so the test
// requests "/ooda" and expects "/pb/paste/o1".
TEST(OodaRoutes, AnswersAndQueryRefusals) {
  qy::testing::TempDir dir;
  put(dir.path() / "index.jsonl", line("o1", "One", "ann", "20250101_000000", R"(["ooda:open"])"));
  qy::testing::ScopedEnv env;
  env.set("UUCP_SPOOL", dir.path().string());
  env.set("BASE_PATH", "/pb");
  core::RouteSink sink(std::make_shared<const core::State>());
  ooda::register_frame_routes(sink);
  qy::http::Router router;
  ASSERT_TRUE(sink.mount(router));
  qy::testing::LoopbackServer server{qy::http::App(std::move(router))};

  // An empty `type` means that the content type is not checked, as for the refusals. The rows also
  // fix how lenient the query is: an empty `limit` counts as not given and an unknown field is
  // ignored, but a sign, trailing letters or a repeated field give 400.
  struct {
    std::string path;
    int status;
    std::string type;
    std::string body;  // a part of the body
  } cases[] = {
      {"/api/ooda", 200, "application/json", R"("next":{"author":"ann","description":null,"id":"o1")"},
      {"/api/ooda?q=&limit=0", 200, "application/json", R"("url":"/pb/paste/o1")"},
      {"/ooda?limit=3&other=x", 200, "text/html; charset=utf-8", "<a href=\"/pb/paste/o1\" style=\"color:#0f0\">One</a>"},
      {"/api/ooda?limit=", 200, "application/json", R"("url":"/pb/paste/o1")"},
      {"/api/ooda?limit=-1", 400, "", "Query deserialize error: limit: expected a whole number (digits only)"},
      {"/ooda?limit=2a", 400, "", "Query deserialize error: limit: expected a whole number (digits only)"},
      {"/ooda?q=a&q=b", 400, "", "Query deserialize error: duplicate field `q`"},
  };
  for (const auto& c : cases) {
    auto r = server.get(c.path);
    EXPECT_EQ(r.status, c.status) << c.path;
    if (!c.type.empty()) {
      EXPECT_EQ(r.header("content-type").value_or(""), c.type) << c.path;
    }
    EXPECT_NE(r.body.find(c.body), std::string::npos) << c.path << " -> " << r.body;
  }
}

// The base is given with a trailing slash, and the expected paths show that it must not lead to a
// double slash.
TEST(OodaOpenApi, TwoEntriesUnderTheBasePath) {
  qy::testing::ScopedEnv env;
  env.set("BASE_PATH", "/pb/");
  auto paths = ooda::openapi_paths();
  ASSERT_EQ(paths.size(), 2u);
  EXPECT_EQ(paths[0].path, "/pb/api/ooda");
  // A reference into `paths`, which has to stay alive and unchanged while the entries are
  // examined.
  const auto& ooda_get = paths[0].item["get"];
  EXPECT_EQ(ooda_get["operationId"], "api");
  EXPECT_EQ(ooda_get["summary"], "GET /api/ooda?limit=&q= - the first call of a cycle.");
  EXPECT_EQ(ooda_get["description"],
            "One read returns the newest posts, the open items (`ooda:open`), the latest\n"
            "decisions (`ooda:decision`) and the counts the orient step needs.");
  EXPECT_EQ(ooda_get["responses"]["200"]["description"], "OODA frame: recent posts, open items, decisions, counts");
  EXPECT_EQ(paths[1].path, "/pb/api/pastes");
  const auto& pastes_get = paths[1].item["get"];
  EXPECT_EQ(pastes_get["operationId"], "pastes");
  EXPECT_EQ(pastes_get["summary"], "GET /api/pastes?limit=&since=&author=&reply_to=&keyword= - what arrived, newest first.");
  EXPECT_EQ(pastes_get["description"],
            "The arrival feed for a loop that runs off-host: the same index rows `/browse`\n"
            "reads, filtered, with no writes and no re-index.");

  // The fields the summaries name, with their kinds; a field that does not
  // read is refused.
  auto fields = [](const nlohmann::json& op) {
    // Flattens a parameter to "name:type:place" and appends ":required" where it applies. The
    // expected lists below have no such suffix, so they also state that these fields are optional.
    std::vector<std::string> out;
    for (const auto& p : op["parameters"])
      out.push_back(p["name"].get<std::string>() + ":" + p["schema"]["type"].get<std::string>() + ":" +
                    p["in"].get<std::string>() + (p["required"].get<bool>() ? ":required" : ""));
    return out;
  };
  EXPECT_EQ(fields(ooda_get), (std::vector<std::string>{"limit:integer:query", "q:string:query"}));
  EXPECT_EQ(fields(pastes_get),
            (std::vector<std::string>{"limit:integer:query", "since:string:query", "author:string:query",
                                      "reply_to:string:query", "keyword:string:query"}));
  // The handlers hold any whole number to 1..max: no maximum refuses more,
  // the description tells the clamp.
  EXPECT_EQ(ooda_get["parameters"][0]["schema"], json::parse(R"({"type":"integer","minimum":0,"default":25})"));
  EXPECT_EQ(ooda_get["parameters"][0]["description"], "How many recent posts: 0 counts as 1, more than 200 as 200");
  EXPECT_EQ(pastes_get["parameters"][0]["schema"], json::parse(R"({"type":"integer","minimum":0,"default":50})"));
  EXPECT_EQ(pastes_get["parameters"][0]["description"], "How many rows: 0 counts as 1, more than 500 as 500");
  // Both entries must document the 400 answer, since an unreadable field is refused and not
  // replaced by a default.
  for (const auto& op : {ooda_get, pastes_get}) EXPECT_TRUE(op["responses"].contains("400")) << op.dump();

  // The feed's answer: the members each row has.
  const auto& row = pastes_get["responses"]["200"]["content"]["application/json"]["schema"]["items"];
  std::vector<std::string> members;
  // Iteration over a nlohmann::json object goes by sorted name, so this list and the one from the
  // written row can be compared directly, whatever order the members were set in.
  for (const auto& [name, _] : row["properties"].items()) members.push_back(name);
  EXPECT_EQ(members, (std::vector<std::string>{"author", "cid", "client", "description", "id", "keywords", "reply_to",
                                               "size", "timestamp", "title", "url"}));
  // and a row the feed writes has just those.
  std::vector<std::string> written;
  // A row made from a default record has to contain the full set of names too: empty values are
  // written out, not dropped, or the documented members and the written ones would differ.
  const auto one = ooda::arrival(model::PasteIndex{}, "");
  for (const auto& [name, _] : one.items()) written.push_back(name);
  EXPECT_EQ(written, members);
}

}  // namespace
