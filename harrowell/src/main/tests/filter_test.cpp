// The row filter over a hand-made entry list, and "/index.json": member
// orders, the limit through the query, the stores' records per entry, and
// the refusal while warming.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "harrowell/src/main/handlers.hpp"
#include "harrowell/src/main/pages.hpp"
#include "harrowell/tests/support/app_fixture.hpp"
#include "harrowell/tests/support/store_fixture.hpp"
#include "tests/support/needs.hpp"

namespace harrowell {
namespace {

using testing::call;

// Tests the row filter directly and then through "/index.json". The direct tests run a table of
// queries over seven hand-made entries; the route tests put the same entries into an app's slot,
// so no scan is needed, and compare the JSON that comes back. Two more tests leave the slot unset:
// one to see the refusals, the other to build a real ledger with stores and check what each entry
// carries from them.
Entry entry(std::string owner, std::string name, std::string status, std::string url = "") {
  Entry e;
  e.owner = std::move(owner);
  e.name = std::move(name);
  e.status = std::move(status);
  e.url = std::move(url);
  return e;
}

// One entry for each of seven statuses. "foo" occurs as an owner, inside a name and in a url, so
// that a search shows which of these it looks at. The expected strings below depend on this order.
std::vector<Entry> sample() {
  return {entry("foo", "bar", "UNTRACKED"),
          entry("bar", "xfoox", "OFF_LAYOUT"),
          entry("zed", "q", "NO_CHECKOUT", "https://example.org/foo/q"),
          entry("m", "one", "MIRROR_ONLY"),
          entry("m", "two", "MIRROR_MISSING"),
          entry("Big", "Cap", "MISSING"),
          entry("ok", "done", "ONBOARDED")};
}

// Joins the keys in the order given, so one string comparison checks both the choice and the
// order.
std::string keys(const std::vector<const Entry*>& got) {
  std::string out;
  for (const Entry* e : got) out += (out.empty() ? "" : ",") + e->key();
  return out;
}

TEST(Filter, Table) {
  // Kept in a variable because filter() returns pointers, which must not outlive the entries.
  const auto entries = sample();
  struct Case {
    std::string q, status;
    std::uint64_t limit;
    bool mirrors;
    std::string want;
  };
  // Query and status are trimmed and matched without regard to case, the query against
  // "owner/name". With no status, the two mirror statuses are hidden unless mirrors is set; "all"
  // or a mirror status named outright brings them in regardless. An unknown status matches
  // nothing. A limit of 0 means no limit, and the limit counts matches, so "all" with 5 ends at
  // m/two.
  const std::vector<Case> cases = {
      {"", "", 0, false, "foo/bar,bar/xfoox,zed/q,Big/Cap,ok/done"},
      {"", "", 0, true, "foo/bar,bar/xfoox,zed/q,m/one,m/two,Big/Cap,ok/done"},
      {"Foo", "", 0, false, "foo/bar,bar/xfoox"},  // not zed/q, whose url alone holds foo
      {"  big/c ", "", 0, false, "Big/Cap"},
      {"", "all", 0, false, "foo/bar,bar/xfoox,zed/q,m/one,m/two,Big/Cap,ok/done"},
      {"", " ALL", 0, false, "foo/bar,bar/xfoox,zed/q,m/one,m/two,Big/Cap,ok/done"},
      {"", " mirror_only ", 0, false, "m/one"},
      {"", "Mirror_Missing", 0, true, "m/two"},
      {"", "onboarded", 0, false, "ok/done"},
      {"", "untracked", 0, false, "foo/bar"},
      {"", "off_layout", 0, false, "bar/xfoox"},
      {"", "no_checkout", 0, false, "zed/q"},
      {"", "missing", 0, false, "Big/Cap"},
      {"", "nonsense", 0, true, ""},
      {"", "", 2, false, "foo/bar,bar/xfoox"},
      {"", "all", 5, false, "foo/bar,bar/xfoox,zed/q,m/one,m/two"},
      {"m/", "", 0, false, ""},
      {"m/", "", 0, true, "m/one,m/two"},
      {"x", "", 1, false, "bar/xfoox"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(keys(filter(entries, c.q, c.status, c.limit, c.mirrors)), c.want)
        << "q=" << c.q << " status=" << c.status << " limit=" << c.limit << " mirrors=" << c.mirrors;
}

// An App whose slot holds the sample entries (and n more untracked ones).
AppPtr sample_app(std::size_t extra = 0) {
  auto app = std::make_shared<App>();
  app->master_list = "/srv/git/master-list.tsv";
  Snapshot s;
  s.index.entries = sample();
  for (std::size_t i = 0; i < extra; ++i) s.index.entries.push_back(entry("x", "r" + std::to_string(i), "UNTRACKED"));
  // The other entries keep an empty path.
  s.index.entries[0].path = "/srv/git/time-2025/01-jan/01/bar";
  // Differs from the seven entries on purpose of the check: ledger_rows must come from here and
  // not from the length of the list.
  s.index.rows = 9;
  Tool t;
  t.name = "onboard-a.sh";
  t.path = "/srv/tools/onboard-a.sh";
  t.description = "does a";
  t.flags = {{"--days N", "how far back"}};
  s.tools = {t};
  // The clock is frozen at this moment, so the snapshot is exactly 12 seconds old however long the
  // test runs.
  const auto now = std::chrono::steady_clock::now();
  s.at = now - std::chrono::seconds(12);
  app->now = [now] { return now; };
  // A filled slot is what takes the app out of warming. The snapshot is moved from here, so all
  // its fields must be set above.
  app->slot = std::make_shared<const Snapshot>(std::move(s));
  return app;
}

// Status and content type are checked without stopping the test; the body must be JSON even for a
// refusal.
nlohmann::json get_json(const qy::http::App& http, const std::string& target, int status = 200) {
  auto r = call(http, "GET", target);
  EXPECT_EQ(r.status, status) << target;
  EXPECT_EQ(r.headers.get("Content-Type"), "application/json");
  return nlohmann::json::parse(r.body);
}

TEST(IndexJson, WholeDocument) {
  auto app = sample_app();
  auto http = http_app(app, route_table());
  // The status narrows repos to one entry, while total, problems and onboarded still describe the
  // whole index.
  auto doc = get_json(http, "/index.json?status=untracked");
  ASSERT_TRUE(doc["generated"].is_number_unsigned());
  EXPECT_GT(doc["generated"].get<std::uint64_t>(), 1767225600u);
  // The time of the answer changes from run to run, so it is checked against a lower bound and
  // then set to 0 for the comparison.
  doc["generated"] = 0;
  // Of the 7 entries one is ONBOARDED, which leaves 6 problems. This app has no stores attached,
  // hence the empty github and meta objects at the top and the nulls in the entry.
  EXPECT_EQ(doc.dump(),
            R"({"generated":0,"github":{},"index_age_s":12,"ledger":"/srv/git/master-list.tsv","ledger_error":null,)"
            R"("ledger_rows":9,"meta":{},"onboarded":1,"problems":6,"repos":[{"github":null,"meta":null,"mirror":null,)"
            R"("name":"bar","owner":"foo","path":"/srv/git/time-2025/01-jan/01/bar","repo":"foo/bar","status":"UNTRACKED",)"
            R"("url":""}],"shown":1,"tools":[{"description":"does a","flags":[{"flag":"--days N","help":"how far back"}],)"
            R"("name":"onboard-a.sh","path":"/srv/tools/onboard-a.sh"}],"total":7})");
}

TEST(IndexJson, LimitsThroughTheQuery) {
  auto app = sample_app(1200);
  auto http = http_app(app, route_table());
  struct Case {
    std::string query;
    std::size_t shown;
  };
  // 1205 entries below MIRROR_ONLY; with mirrors or "all", 1207.
  for (const Case& c : std::vector<Case>{{"", 1205},
                                         {"?limit=0", 1205},
                                         {"?limit=2", 2},
                                         {"?limit=+20", 1205},
                                         {"?limit=abc", 1205},
                                         {"?limit=5000", 1000},
                                         {"?status=all", 1207},
                                         {"?mirrors=1", 1207},
                                         {"?status=bogus", 0}}) {
    // A limit of 5000 is cut to 1000, yet no limit, 0 and values that cannot be read give every
    // match. Neither filter nor limit touches total, which is 7 + 1200, or problems, which is one
    // less.
    auto doc = get_json(http, "/index.json" + c.query);
    EXPECT_EQ(doc["shown"], c.shown) << c.query;
    EXPECT_EQ(doc["repos"].size(), c.shown) << c.query;
    EXPECT_EQ(doc["total"], 1207) << c.query;
    EXPECT_EQ(doc["problems"], 1206) << c.query;
  }
  // A limit keeps the first matches in index order.
  auto two = get_json(http, "/index.json?limit=2");
  EXPECT_EQ(two["repos"][0]["repo"], "foo/bar");
  EXPECT_EQ(two["repos"][1]["repo"], "bar/xfoox");
}

TEST(IndexJson, RefusedWhileWarmingAndAfterAFailedScan) {
  auto app = std::make_shared<App>();
  app->spawn = [](std::function<void()>) {};  // the first scan never ends
  auto http = http_app(app, route_table());
  auto r = call(http, "GET", "/index.json");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, R"({"error":"warming: the first index scan is still running","status":"error"})");
  // spawn still drops its work, so the error text in the answer shows that the POST ran the scan
  // itself. The exception becomes a 503 and does not escape the handler.
  app->scan = [](const App&) -> Snapshot { throw std::runtime_error("disk gone"); };
  r = call(http, "POST", "/index.json");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, R"({"error":"index task: disk gone","status":"error"})");
}

TEST(IndexJson, StoreRecordsPerEntry) {
  // git_checkout below makes a real repository.
  QY_NEEDS_PROGRAM("git");
  testing::LedgerTree t;
  const std::string a = testing::git_checkout(t, "time-2025/01-jan/01/a", {{"README.md", "# A\n\nthe a tool\n"}});
  t.time_root("time-2025", {"01-jan/01/a"});
  t.row({"checkout", "o", "a", a, "https://github.com/o/a"});
  // No checkout is made for "o/b", so it can have a GitHub record but no meta, the reverse of
  // "o/a".
  t.row({"checkout", "o", "b", t.at("none"), "https://github.com/o/b"});
  // The same text is put into the planted record and later compared with "fetched".
  const std::string now = std::to_string(unix_now());
  testing::plant_github(t, {{"o/b", R"({"stars":1234,"forks":2,"pushed":"2026-01-01T00:00:00Z","fetched":)" + now + "}"}},
                        {});
  auto app = testing::fixture_app(t);
  testing::attach_stores(*app, t);
  // Records the checkout's branch and README before the request; "o/b" is left out, which is why
  // its meta must be null.
  app->meta->ensure("o/a", a);
  auto http = http_app(app, route_table());
  auto doc = get_json(http, "/index.json");
  ASSERT_EQ(doc["repos"].size(), 2u);
  // Picks the two entries by name, so the test does not depend on which comes first.
  const auto& ra = doc["repos"][0]["repo"] == "o/a" ? doc["repos"][0] : doc["repos"][1];
  const auto& rb = doc["repos"][0]["repo"] == "o/a" ? doc["repos"][1] : doc["repos"][0];
  std::string order;
  // nlohmann::json walks an object in key order, so this string pins the exact set of members: one
  // added or dropped changes it.
  for (const auto& [k, v] : ra.items()) order += k + " ";
  EXPECT_EQ(order, "github meta mirror name owner path repo status url ");
  EXPECT_TRUE(ra["github"].is_null());
  EXPECT_EQ(ra["meta"]["dir"], a);
  EXPECT_EQ(ra["meta"]["branch"], "main");
  EXPECT_EQ(ra["meta"]["readme"]["file"], "README.md");
  EXPECT_TRUE(rb["meta"].is_null());
  EXPECT_EQ(rb["github"]["stars"], 1234);
  EXPECT_EQ(rb["github"]["fetched"], std::stoull(now));
  order.clear();
  for (const auto& [k, v] : doc.items()) order += k + " ";
  EXPECT_EQ(order,
            "generated github index_age_s ledger ledger_error ledger_rows meta onboarded problems repos shown tools total ");
  // One checkout was recorded and one GitHub answer planted, so each store knows one name.
  EXPECT_EQ(doc["meta"]["known"], 1);
  EXPECT_EQ(doc["github"]["known"], 1);
}

}  // namespace
}  // namespace harrowell
