// "/dead" over a fixture ledger and a planted GitHub cache: labels (exact
// case), ages, the filter and the limit, the HTML and JSON forms, the
// empty messages and the refusal while warming.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "harrowell/src/main/handlers.hpp"
#include "harrowell/src/main/pages.hpp"
#include "harrowell/tests/support/app_fixture.hpp"
#include "harrowell/tests/support/store_fixture.hpp"

namespace harrowell {
namespace {

using testing::call;

// Checks the "/dead" page from the age arithmetic up to whole responses. The fixture plants ledger
// rows and a set of names GitHub answered null for, builds an app over both and sends requests
// through the real route table. The names listed come from the GitHub side; the ledger merely
// supplies their status. A test calls build() or standard() first, since get() has no app to ask
// before that.
bool has(const std::string& page, const std::string& part) { return page.find(part) != std::string::npos; }

TEST(DeadPage, DaysAgo) {
  struct Case {
    std::int64_t now;
    std::uint64_t asked;
    std::uint64_t days;
  };
  // Ages are whole days rounded down: 86399 seconds is 0 and 86400 is 1. A time of asking that
  // lies ahead of now gives 0 instead of wrapping, and so does a negative now; 1000000 seconds is
  // 11 days.
  for (const Case& c : std::vector<Case>{{1000000, 1000000 - 86399, 0},
                                         {1000000, 1000000 - 86400, 1},
                                         {1000000, 1000000 - 3 * 86400 - 5, 3},
                                         {1000000, 1000001, 0},
                                         {1000000, 0, 11},
                                         {-5, 3, 0}})
    EXPECT_EQ(days_ago(c.now, c.asked), c.days) << c.now << " " << c.asked;
}

class Dead : public ::testing::Test {
 protected:
  // Each pair in gone is a repository name and the time GitHub was asked. The three ledger rows
  // are the same for all tests of the fixture.
  void build(const std::vector<std::pair<std::string, std::uint64_t>>& gone) {
    t.row({"checkout", "o", "gone1", t.at("absent/gone1")});
    // Differs from the planted "big/thing" in case alone, which is why that name must come out as
    // NOT_IN_LEDGER.
    t.row({"checkout", "Big", "Thing", t.at("absent/thing")});
    t.row({"mirror", "m", "mir", t.at("absent/mir.git")});
    testing::plant_github(t, {}, gone);
    app = testing::fixture_app(t);
    testing::attach_stores(*app, t);
    http = std::make_unique<qy::http::App>(http_app(app, route_table()));
  }
  // Ages lie 100 seconds past a whole day, so the time a test takes does not move them: 3 * 86400
  // + 100 stays at 3 for almost another day. "x/never" lies in the future and must show 0. The
  // names are planted out of order, so the sorting is tested too.
  void standard() {
    now = static_cast<std::uint64_t>(unix_now());
    build({{"o/gone1", now - 3 * 86400 - 100},
           {"big/thing", now - 86400 - 100},
           {"x/never", now + 5000},
           {"Big/Other", now - 10 * 86400 - 100},
           {"m/mir", now - 100}});
  }
  qy::http::Response get(const std::string& target) { return call(*http, "GET", target); }

  // Declared first and so destroyed last: http and app are gone before the tree they were built
  // over.
  testing::LedgerTree t;
  std::uint64_t now = 0;
  AppPtr app;
  std::unique_ptr<qy::http::App> http;
};

TEST_F(Dead, Json) {
  standard();
  auto r = get("/dead?format=json");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.headers.get("Content-Type"), "application/json");
  // Compared as one string, which pins the member names, the order of the rows and the absence of
  // extra members. Rows go by byte order, so "Big/Other" stands before "big/thing".
  EXPECT_EQ(r.body,
            R"({"count":5,"names":[)"
            R"({"days_ago":10,"github":"https://github.com/Big/Other","repo":"Big/Other","status":"NOT_IN_LEDGER"},)"
            R"({"days_ago":1,"github":"https://github.com/big/thing","repo":"big/thing","status":"NOT_IN_LEDGER"},)"
            R"({"days_ago":0,"github":"https://github.com/m/mir","repo":"m/mir","status":"MIRROR_MISSING"},)"
            R"({"days_ago":3,"github":"https://github.com/o/gone1","repo":"o/gone1","status":"MISSING"},)"
            R"({"days_ago":0,"github":"https://github.com/x/never","repo":"x/never","status":"NOT_IN_LEDGER"}],"shown":5})");
  struct Case {
    std::string query;
    std::uint64_t count, shown;
    std::string first;
  };
  // count is taken after the filter and before the limit: "q=o" finds Big/Other and o/gone1, so a
  // limit of 1 gives count 2 and shown 1. The filter ignores case, though the ledger lookup does
  // not. A limit of 0 shows one row, and one that is not a number acts as if it were absent.
  for (const Case& c : std::vector<Case>{{"&q=BIG", 2, 2, "Big/Other"},
                                         {"&q=big/T", 1, 1, "big/thing"},
                                         {"&limit=0", 5, 1, "Big/Other"},
                                         {"&limit=1&q=o", 2, 1, "Big/Other"},
                                         {"&limit=5000", 5, 5, "Big/Other"},
                                         {"&limit=abc", 5, 5, "Big/Other"},
                                         {"&q=zzz", 0, 0, ""}}) {
    auto doc = nlohmann::json::parse(get("/dead?format=json" + c.query).body);
    EXPECT_EQ(doc["count"], c.count) << c.query;
    EXPECT_EQ(doc["shown"], c.shown) << c.query;
    EXPECT_EQ(doc["names"].size(), c.shown) << c.query;
    // An empty list has no first name to compare.
    if (c.shown) EXPECT_EQ(doc["names"][0]["repo"], c.first) << c.query;
  }
}

TEST_F(Dead, Html) {
  standard();
  // The format value is matched by exact case, so "JSON" gets the HTML page.
  for (const std::string target : {"/dead", "/dead?format=JSON"}) {
    auto r = get(target);
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.headers.get("Content-Type"), "text/html; charset=utf-8") << target;
    const std::string& p = r.body;
    EXPECT_TRUE(p.starts_with("<!DOCTYPE html><html><head><meta charset=\"UTF-8\"><title>\xE2\x9A\xB0 GitHub has dropped these</title>"));
    EXPECT_TRUE(has(p, "<div><a href=\"/\">\xE2\x86\x90 back to the index</a> \xC2\xB7 <a href=\"/similar\">\xF0\x9F\x94\x81 "
                       "duplicate names</a> \xC2\xB7 <a href=\"/related\">\xF0\x9F\xA7\xAC README twins</a></div>"));
    EXPECT_TRUE(has(p, "<p><b>5</b> ledger names \xC2\xB7 GitHub answers <code>null</code> for these repositories"));
    EXPECT_TRUE(has(p, "<form method=\"GET\" action=\"/dead\"><input type=\"text\" name=\"q\" value=\"\" placeholder=\"owner/repo filter\">"));
    EXPECT_TRUE(has(p, "<a href=\"/dead?format=json\">json \xE2\x86\x97</a>"));
    // The slash is percent-encoded inside the query values, and the ampersand between parameters
    // is escaped for the attribute.
    EXPECT_TRUE(has(p, "<tr><td><a href=\"/repo?name=o%2Fgone1\">o/gone1</a></td><td>MISSING</td><td>3d</td>"
                       "<td><a href=\"https://github.com/search?q=o%2Fgone1&amp;type=repositories\">github search \xE2\x86\x97</a></td></tr>"));
    EXPECT_TRUE(has(p, ">big/thing</a></td><td>NOT_IN_LEDGER</td><td>1d</td>"));
    EXPECT_TRUE(has(p, ">x/never</a></td><td>NOT_IN_LEDGER</td><td>0d</td>"));
    EXPECT_LT(p.find(">Big/Other<"), p.find(">big/thing<"));
  }
  // The filter field shows q as sent, escaped; the note when the limit cuts.
  auto p = get("/dead?q=%3CBIG%22&limit=0").body;
  // The query decodes to <BIG", which no name contains, so this one request checks both the
  // escaped field and the message for an empty result.
  EXPECT_TRUE(has(p, "name=\"q\" value=\"&lt;BIG&quot;\""));
  EXPECT_TRUE(has(p, "<tr><td colspan=\"4\">no name matches that filter</td></tr>"));
  p = get("/dead?limit=0").body;
  EXPECT_TRUE(has(p, "<p><b>5</b> ledger names, 1 shown \xE2\x80\x94 raise <code>?limit=</code> for the rest \xC2\xB7 GitHub"));
}

TEST_F(Dead, NothingYetAndTheCap) {
  // The ledger still has its three rows here. The page stays empty because no null answer was
  // planted, and its message differs from the one for a filter without a match.
  build({});
  EXPECT_TRUE(has(get("/dead").body, "<tr><td colspan=\"4\">nothing yet: the GitHub pass has not answered null for any name</td></tr>"));
  EXPECT_EQ(get("/dead?format=json").body, R"({"count":0,"names":[],"shown":0})");
}

TEST_F(Dead, AThousandAndOne) {
  std::vector<std::pair<std::string, std::uint64_t>> gone;
  // Starting at 10000 gives all numbers five digits, so byte order equals number order. The
  // thousandth name is then n10999, and n11000 is the one left out.
  for (int i = 0; i < 1001; ++i) gone.push_back({"g/n" + std::to_string(10000 + i), 1});
  build(gone);
  // No limit is given, so this is the default of 1000 at work; count still reports all 1001.
  auto doc = nlohmann::json::parse(get("/dead?format=json").body);
  EXPECT_EQ(doc["count"], 1001);
  EXPECT_EQ(doc["shown"], 1000);
  EXPECT_EQ(doc["names"][999]["repo"], "g/n10999");
  EXPECT_TRUE(has(get("/dead").body, "<b>1001</b> ledger names, 1000 shown \xE2\x80\x94 raise"));
}

TEST(DeadPageWarming, RefusedInBothFormats) {
  auto app = std::make_shared<App>();
  // Drops the work it is handed, so the first scan never runs and the app stays in its warming
  // state.
  app->spawn = [](std::function<void()>) {};
  auto http = http_app(app, route_table());
  // The refusal is JSON for the HTML page as well.
  for (const char* target : {"/dead", "/dead?format=json"}) {
    auto r = call(http, "GET", target);
    EXPECT_EQ(r.status, 503) << target;
    EXPECT_EQ(r.headers.get("Content-Type"), "application/json");
    EXPECT_EQ(r.body, R"({"error":"warming: the first index scan is still running","status":"error"})");
  }
}

}  // namespace
}  // namespace harrowell
