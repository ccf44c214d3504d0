// GET "/similar" and GET "/related" in-process through the route table:
// an App over hand-made index entries and real stores in a temporary cache
// directory (their cache files written first), fixture git checkouts for
// the goldens.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <latch>
#include <thread>

#include <nlohmann/json.hpp>

#include "harrowell/src/github/store.hpp"
#include "harrowell/src/main/handlers.hpp"
#include "harrowell/src/main/routes.hpp"
#include "harrowell/src/main/similar_common.hpp"
#include "harrowell/src/meta/store.hpp"
#include "harrowell/src/similar/similar.hpp"
#include "harrowell/src/text/store.hpp"
#include "harrowell/tests/support/app_fixture.hpp"
#include "harrowell/tests/support/fake_scan.hpp"
#include "tests/support/git_fixture.hpp"
#include "tests/support/needs.hpp"
#include "tests/support/support.hpp"

namespace harrowell {
namespace {

using nlohmann::json;
using qy::testing::GitRepo;

// Drives the two similarity routes through the real route table, without a network, and compares
// status codes, JSON bodies and HTML with exact expected text. Each Fix writes its GitHub facts
// and README fingerprints to disk, opens the stores over them and publishes a ready index
// snapshot, so requests through get or get_json find an app past its first scan. Later tests reach
// into that app to change the link prefix, hook the similarity tasks or swap the text store. This
// timestamp goes into the cache files as their generation time, so they are as old as the test
// process.
const std::string kNow = std::to_string(std::time(nullptr));

// Members are destroyed in reverse order, so the route handler and this reference to the app go
// before the temporary directory that holds the cache files. Tests may change app between
// requests, because http was built over the same shared object.
struct Fix {
  qy::testing::TempDir tmp;
  AppPtr app = std::make_shared<App>();
  qy::http::App http = http_app(app, route_table());

  // The order matters: both cache files are written before the stores that are created over them,
  // and the snapshot goes into the slot last. Facts and prints are keyed by owner/repo and need no
  // matching entry, which is how tests get repos that have a fingerprint but no ledger row.
  explicit Fix(std::vector<Entry> entries, const json& facts = json::object(), const json& prints = json::object()) {
    // The timestamp is joined in without quotes so that it parses as a JSON number, while dump()
    // renders the facts as an object.
    qy::testing::put(tmp.path() / "github.json", "{\"generated\":" + kNow + ",\"repos\":" + facts.dump() + "}");
    qy::testing::put(tmp.path() / "readmes.json", "{\"generated\":" + kNow + ",\"prints\":" + prints.dump() + "}");
    app->meta = meta::Store::create(tmp.path() / "meta.json");
    app->sizes = std::make_shared<similar::Sizes>();
    app->github = github::Store::create(tmp.path() / "github.json", std::nullopt);
    app->text = text::Store::create(tmp.path() / "readmes.json");
    auto s = std::make_shared<Snapshot>();
    s->index.entries = std::move(entries);
    // The snapshot takes its time from the app's own clock, so its age is measured on the same
    // scale the handlers use.
    s->at = app->now();
    app->slot = s;
  }
  // The target carries the query string already percent-encoded, and the request body is empty.
  // Headers are needed just where a test sends a forwarded prefix.
  qy::http::Response get(const std::string& target, qy::http::Headers h = {}) {
    return testing::call(http, "GET", target, "", std::move(h));
  }
  // Ignores the status. An HTML answer makes json::parse throw, so a route that forgets
  // format=json fails the test here instead of comparing wrong values.
  json get_json(const std::string& target) { return json::parse(get(target).body); }
};

// The two nullopt values leave the entry without a checkout or a mirror, so nothing on disk is
// read for it. Tests that want real files assign path or mirror afterwards.
Entry bare(std::string owner, std::string name, std::string status = "ONBOARDED") {
  return {std::move(owner), std::move(name), std::nullopt, std::nullopt, std::move(status), ""};
}

// Builds one fingerprint record as the README cache stores it: the simhash as hex text and the
// word count, which decides whether the print is used at all (50 words is the least).
json print(std::string sim, int words) { return {{"sim", std::move(sim)}, {"words", words}}; }

TEST(SimilarRoutes, ErrorsAreJsonWhateverTheFormat) {
  testing::FakeScan scan;
  auto warm = std::make_shared<App>();
  scan.install(*warm);
  // Replaces the start of the stores with a no-op, so this app has nothing but the held scan going
  // on in the background.
  warm->start_stores = [](App&, const DirList&, const std::vector<std::string>&) {};
  auto warm_http = http_app(warm, route_table());
  // The hold comes before the first request, so all four requests meet an app that has no finished
  // index. Neither a missing format nor a missing name changes the answer: the warming check comes
  // ahead of both.
  scan.hold();
  for (const char* t : {"/similar", "/similar?name=o/a", "/related", "/related?name=o/a&format=json"}) {
    auto r = testing::call(warm_http, "GET", t);
    EXPECT_EQ(r.status, 503) << t;
    EXPECT_EQ(r.headers.get("Content-Type"), "application/json") << t;
    EXPECT_EQ(r.body, "{\"error\":\"warming: the first index scan is still running\",\"status\":\"error\"}") << t;
  }
  // The scan has to be let go before it is joined; the other way round, join would wait for a scan
  // that is still held.
  scan.release();
  scan.join();

  // One ledger row is enough: the 400 cases fail on the shape of the name and the 404 cases on a
  // lookup of a repo that is not o/a.
  Fix f({bare("o", "a")});
  struct Case {
    std::string target;
    int status;
    std::string body;
  };
  // An empty name= is a malformed name, not a request for group mode. The %20 case shows that the
  // name is trimmed before the lookup, since the message has no spaces around o/zz. None of these
  // errors turns into HTML when format=json is absent.
  const std::vector<Case> cases = {
      {"/similar?name=a", 400, R"({"error":"name must be owner/repo"})"},
      {"/similar?name=a/b/c&format=json", 400, R"({"error":"name must be owner/repo"})"},
      {"/similar?name=", 400, R"({"error":"name must be owner/repo"})"},
      {"/similar?name=a&repo=o/a", 400, R"({"error":"name must be owner/repo"})"},  // name wins
      {"/similar?name=o/zz", 404, R"({"error":"no ledger row for o/zz"})"},
      {"/similar?repo=%20o/zz%20", 404, R"({"error":"no ledger row for o/zz"})"},
      {"/related?name=a", 400, R"({"error":"name must be owner/repo"})"},
      {"/related?repo=a/b/c&format=json", 400, R"({"error":"name must be owner/repo"})"},
  };
  for (const auto& c : cases) {
    auto r = f.get(c.target);
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_EQ(r.headers.get("Content-Type"), "application/json") << c.target;
    EXPECT_EQ(r.body, c.body) << c.target;
  }
}

TEST(SimilarRoutes, LimitAndMinClamps) {
  std::vector<Entry> es = {bare("o", "foo")};
  // 120 near names for o/foo, more than the candidate cap of 100, so limit=500 is stopped by the
  // cap and not by running out of rows.
  for (int i = 0; i < 120; ++i) es.push_back(bare("o", "foo" + std::to_string(i)));
  // 210 names with two owners each give 210 groups of two; with the "five" group that makes 211,
  // above the group cap of 200.
  for (int i = 0; i < 210; ++i) {
    es.push_back(bare("a", "g" + std::to_string(i)));
    es.push_back(bare("b", "g" + std::to_string(i)));
  }
  // Three plain "five" rows, then five-rs and Five, which normalise to the same name by losing the
  // suffix and the capital. The group has 5 members, so it is the largest and comes first.
  for (int i = 0; i < 3; ++i) es.push_back(bare("c" + std::to_string(i), "five"));
  es.push_back(bare("c4", "five-rs"));
  es.push_back(bare("c5", "Five"));
  Fix f(es);
  struct Case {
    std::string target;
    std::size_t count;
  };
  // Name mode: a limit of 0 is raised to 1, no limit means 12, and 500 is lowered to 100.
  for (const Case& c : std::vector<Case>{{"/similar?name=o/foo&format=json&limit=0", 1},
                                         {"/similar?name=o/foo&format=json", 12},
                                         {"/similar?name=o/foo&format=json&limit=500", 100}}) {
    EXPECT_EQ(f.get_json(c.target)["candidates"].size(), c.count) << c.target;
  }
  // Group mode has its own numbers: 0 is raised to 1, the default is 25 and 500 is lowered to 200.
  for (const Case& c : std::vector<Case>{{"/similar?format=json&limit=0", 1},
                                         {"/similar?format=json", 25},
                                         {"/similar?format=json&limit=500", 200}}) {
    EXPECT_EQ(f.get_json(c.target)["groups"].size(), c.count) << c.target;
  }
  // A first_count of 0 marks the case where no group at all is expected, so the loop checks for an
  // empty list instead of looking at groups[0].
  struct Min {
    std::string query;
    int min;
    std::size_t first_count;
  };
  // Values under 2 and text that is not a number both end at 2, as a group of one is no duplicate.
  // %2B5 decodes to "+5" and is read as 5, which the five-member group just meets; 6 is one too
  // many.
  for (const Min& c : std::vector<Min>{{"", 2, 5}, {"&min=0", 2, 5}, {"&min=1", 2, 5}, {"&min=word", 2, 5},
                                       {"&min=3", 3, 5}, {"&min=%2B5", 5, 5}, {"&min=6", 6, 0}}) {
    auto j = f.get_json("/similar?format=json" + c.query);
    EXPECT_EQ(j["min"], c.min) << c.query;
    if (c.first_count) {
      // A fatal check, because groups[0] on an empty list must not be reached.
      ASSERT_FALSE(j["groups"].empty()) << c.query;
      EXPECT_EQ(j["groups"][0]["name"], "five") << c.query;
      EXPECT_EQ(j["groups"][0]["count"], c.first_count) << c.query;
    } else {
      EXPECT_TRUE(j["groups"].empty()) << c.query;
    }
  }
  // q matches an owner only.
  auto j = f.get_json("/similar?format=json&q=C4");
  // The query is upper case and the owner is c4, so the match ignores case. No repo name here
  // contains "c4", which proves that the hit came from the owner.
  ASSERT_EQ(j["groups"].size(), 1u);
  EXPECT_EQ(j["groups"][0]["name"], "five");
  EXPECT_TRUE(f.get_json("/similar?format=json&q=nothing")["groups"].empty());
}

TEST(SimilarRoutes, ScoreAndDistanceColours) {
  struct Case {
    double v;
    std::string colour;
  };
  // Both thresholds are inclusive: 0.9 is still green and 0.89 is yellow, 0.6 is still yellow and
  // 0.59 is grey.
  for (const Case& c : std::vector<Case>{{1.0, "#0f0"}, {0.9, "#0f0"}, {0.89, "#cc0"}, {0.6, "#cc0"}, {0.59, "#777"}})
    EXPECT_EQ(similar_common::score_colour(c.v), c.colour) << c.v;

  // Prints 4, 5, 8 and 9 bits from o/q's.
  json prints = {{"o/q", print("0000000000000000", 80)},   {"o/d4", print("000000000000000f", 60)},
                 {"o/d5", print("000000000000001f", 61)},  {"o/d8", print("00000000000000ff", 62)},
                 {"o/d9", print("00000000000001ff", 63)}};
  // Only o/q has a ledger row. The other four exist as fingerprints alone and are still compared.
  Fix f({bare("o", "q")}, json::object(), prints);
  // max=9 is the smallest value that lets the 9-bit print in. The colours change after 4 bits
  // (green to yellow) and after 8 bits (yellow to grey), so each side of both limits is covered.
  auto page = f.get("/related?name=o/q&max=9").body;
  for (const char* want : {R"(<span style="color:#0f0" title="bits that differ">4 bits</span>)",
                           R"(<span style="color:#cc0" title="bits that differ">5 bits</span>)",
                           R"(<span style="color:#cc0" title="bits that differ">8 bits</span>)",
                           R"(<span style="color:#888" title="bits that differ">9 bits</span>)"})
    EXPECT_NE(page.find(want), std::string::npos) << want;
}

TEST(SimilarRoutes, PrefixTitleAndOutsideTextsEscaped) {
  // The facts cover three star cases against o/a with 7: a-rs has more (9), a_ has the same (7)
  // and a2 has no facts. The language is markup on purpose, to see it escaped.
  json facts = {{"o/a", {{"stars", 7}, {"language", "<b>"}, {"pushed", "2026-01-01T00:00:00Z"}}},
                {"o/a-rs", {{"stars", 9}}},
                {"o/a_", {{"stars", 7}}}};
  Fix f({bare("o", "a"), bare("o", "a-rs"), bare("o", "a_"), bare("o", "a2")}, facts);
  // Two trailing slashes, so that a link built by plain joining would hold "//repo"; the page is
  // checked below for the absence of that text.
  f.app->public_prefix = "/onboard//";
  auto page = f.get("/similar?name=o/a").body;
  EXPECT_NE(page.find("· ⭐7 · ⭐ 7 · ⑂ 0 · &lt;b&gt; ·"), std::string::npos) << page;
  // This works because the name-mode page has no bold markup of its own, so a raw tag could come
  // from nowhere but the language fact.
  EXPECT_EQ(page.find("<b>"), std::string::npos);
  EXPECT_NE(page.find(R"(<a href="/onboard/repo?name=o%2Fa-rs" style="color:#4af;text-decoration:none">o/a-rs</a>)"),
            std::string::npos);
  // The green span with the arrow is for strictly more stars, 9 against 7. An equal count keeps
  // the plain yellow form, which the next check pins down together with its cell.
  EXPECT_NE(page.find(R"(<span style="color:#0f0" title="more stars than this repo">⭐9 ↑</span>)"), std::string::npos);
  EXPECT_NE(page.find(R"(<td style="padding:4px 10px;border-bottom:1px solid #1e1e2e;white-space:nowrap;color:#ccc"><span style="color:#cc0">⭐7</span></td>)"),
            std::string::npos);
  EXPECT_NE(page.find(R"(<form method="get" action="/onboard/similar")"), std::string::npos);
  EXPECT_NE(page.find(R"(<input name="name" value="o/a")"), std::string::npos);
  EXPECT_EQ(page.find("//repo"), std::string::npos);
  EXPECT_NE(page.find(R"(<a href="/onboard/related?name=o%2Fa" style="color:#8ab4f8)"), std::string::npos);
  qy::http::Headers fwd;
  // The header wins over the public_prefix set above: the links start with /p/ and not /onboard/.
  // Its trailing slash is dropped too, giving /p/related.
  fwd.set("X-Forwarded-Prefix", "/p/");
  auto hdr = f.get("/related", fwd).body;
  EXPECT_NE(hdr.find(R"(<a href="/p/" style="color:#4af;text-decoration:none">← back to the index</a>)"),
            std::string::npos);
  EXPECT_NE(hdr.find(R"(action="/p/related")"), std::string::npos);

  // Shows which arguments the page escapes. The title, the form's route and the repo name are
  // escaped, the name also percent-encoded inside the link. The subtitle and the body go in as
  // they are, so callers must escape outside text before passing it.
  EXPECT_EQ(similar_page("/x/", "r<", "T <i>&", "<em>sub</em>", "<p>b</p>", "o/<a>"),
            "<!DOCTYPE html><html><head><meta charset=\"UTF-8\"><title>T &lt;i&gt;&amp;</title></head>\n"
            "<body style=\"background:#0d0d1a;color:#eee;font-family:ui-monospace,monospace;margin:0;padding:16px;"
            "font-size:13px;line-height:1.5\">\n"
            "<div style=\"max-width:1000px;margin:0 auto\">\n"
            "<div style=\"margin-bottom:10px\"><a href=\"/x/repo?name=o%2F%3Ca%3E\" style=\"color:#4af;"
            "text-decoration:none\">← o/&lt;a&gt;</a> · <a href=\"/x/\" style=\"color:#4af;text-decoration:none\">"
            "← back to the index</a></div>\n"
            "<h2 style=\"color:#4af;margin:0 0 2px\">T &lt;i&gt;&amp;</h2>\n"
            "<div style=\"color:#888;font-size:11px;margin-bottom:12px\"><em>sub</em></div>\n"
            "<form method=\"get\" action=\"/x/r&lt;\" style=\"margin:0 0 14px\"><input name=\"name\" "
            "value=\"o/&lt;a&gt;\" placeholder=\"owner/repo\" style=\"background:#12121f;color:#eee;border:1px solid "
            "#26263a;border-radius:4px;padding:4px 8px;font:inherit;font-size:11px;width:260px\"><button "
            "style=\"background:#2b3138;color:#ddd;border:1px solid #333;border-radius:4px;padding:4px 10px;"
            "font:inherit;font-size:11px;cursor:pointer;margin-left:6px\">compare</button></form>\n"
            "<p>b</p>\n"
            "</div></body></html>");
}

TEST(SimilarRoutes, BusyWhileEverySlotIsHeld) {
  Fix f({bare("o", "a"), bare("p", "a")});
  const unsigned slots = f.app->similar_tasks.limit();
  // Two slots at least, so that the i % 2 choice below has both routes holding one and shows that
  // they share the same limit.
  EXPECT_GE(slots, 2u);
  std::latch entered(slots);
  std::latch release(1);
  // The hook runs inside a task while it holds its slot. Each task first reports its arrival and
  // then blocks, so the test knows when the limit is reached without sleeping.
  f.app->on_similar_task = [&] {
    entered.count_down();
    release.wait();
  };
  std::vector<std::thread> held;
  // Sized before a thread starts, so the vector does not move while they run. Each thread writes
  // its own element, and the values are read after the joins, so no lock is needed.
  std::vector<int> statuses(slots);
  for (unsigned i = 0; i < slots; ++i)
    held.emplace_back([&, i] { statuses[i] = f.get(i % 2 ? "/similar?format=json" : "/related?name=o/a").status; });
  // Past this point each slot is taken by a blocked request, and the next request that needs one
  // must be refused.
  entered.wait();
  // Group mode, name mode and the related lookup are each refused, with JSON whatever format was
  // asked for. These are non-fatal checks; a fatal one would leave the test with unjoined threads,
  // and destroying those ends the process.
  for (const char* t : {"/similar", "/similar?name=o/a&format=json", "/related?name=o/a"}) {
    auto r = f.get(t);
    EXPECT_EQ(r.status, 503) << t;
    EXPECT_EQ(r.body, R"({"error":"busy: too many similarity requests are running","status":"error"})") << t;
  }
  EXPECT_EQ(f.get("/related?format=json").status, 200);  // the overview runs no task
  // One count opens the latch for all the waiting tasks, and the refused requests above have not
  // disturbed them: each held request must still end with 200.
  release.count_down();
  for (auto& t : held) t.join();
  for (unsigned i = 0; i < slots; ++i) EXPECT_EQ(statuses[i], 200) << i;
  // The hook has to go before the next request: entered is already at zero, and counting a
  // std::latch below zero is undefined. The last request then shows that the slots were given
  // back.
  f.app->on_similar_task = nullptr;
  EXPECT_EQ(f.get("/similar?format=json").status, 200);
}

TEST(SimilarRoutes, FailedTasks) {
  Fix f({bare("o", "a"), bare("p", "a")});
  // The exception is thrown inside the task and must come back as an answer with its text, not
  // escape from the handler. Each route puts its own words before the message.
  f.app->on_similar_task = [] { throw std::runtime_error("disk on fire"); };
  auto r = f.get("/related?name=o/a");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, R"({"error":"fingerprint task failed: disk on fire"})");
  r = f.get("/similar?name=o/a");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, R"({"error":"similarity task failed: disk on fire"})");
  // Group mode lists no groups instead.
  EXPECT_EQ(f.get("/similar?format=json").body, R"({"groups":[],"min":2})");
}

TEST(RelatedRoute, ClampsAndOverview) {
  // Exactly 50 words, the least that counts. The leading plus sign is accepted in the stored hex,
  // and the answers show the value as 16 digits without it.
  json prints = {{"o/q", print("+00000000000000a0", 50)}};
  // Numbering from 1000 keeps the names the same width, so text order and number order agree. "a0"
  // is the same value as o/q's print, which puts all 210 at distance 0.
  for (int i = 0; i < 210; ++i) prints["t/" + std::to_string(1000 + i)] = print("a0", 70);
  // The same print with 49 words, one below the minimum. It must not be counted, so the store
  // knows 1 + 210 = 211 prints.
  prints["t/few"] = print("a0", 49);
  Fix f({bare("o", "q")}, json::object(), prints);
  struct Case {
    std::string query;
    int max;
    std::size_t matches;
  };
  // max is held between 4 and 32: 3 becomes 4 and 33 becomes 32. A negative number or text falls
  // back to the default of 12, while "+8" is read as 8. limit has a default of 25 and is kept
  // between 1 and 200.
  for (const Case& c : std::vector<Case>{{"", 12, 25},
                                         {"&max=3", 4, 25},
                                         {"&max=33", 32, 25},
                                         {"&max=%2B8", 8, 25},
                                         {"&max=-1", 12, 25},
                                         {"&max=x", 12, 25},
                                         {"&limit=0", 12, 1},
                                         {"&limit=500", 12, 200}}) {
    auto r = f.get("/related?format=json&name=o/q" + c.query);
    EXPECT_EQ(r.status, 200) << c.query;
    auto j = json::parse(r.body);
    EXPECT_EQ(j["max"], c.max) << c.query;
    EXPECT_EQ(j["matches"].size(), c.matches) << c.query;
    EXPECT_EQ(j["fingerprint"], "00000000000000a0");
  }
  // With all distances equal, t/1000 comes first. It has no ledger row and no GitHub facts, hence
  // NOT_IN_LEDGER and null stars.
  auto first = f.get_json("/related?format=json&name=o/q&limit=1");
  EXPECT_EQ(first.dump(),
            R"({"fingerprint":"00000000000000a0","matches":[{"distance":0,"repo":"t/1000","stars":null,)"
            R"("status":"NOT_IN_LEDGER","words":70}],"max":12,"repo":"o/q","status":"ONBOARDED","words":50})");

  // The overview: "close" stays 12, before a run and while one runs.
  const std::string cache = (f.tmp.path() / "readmes.json").string();
  EXPECT_EQ(f.get("/related?format=json&max=20").body,
            R"({"close":12,"fingerprints":{"cache":")" + cache +
                R"(","done":0,"elapsed_secs":null,"known":211,"state":"idle","total":0},"min_words":50})");
  // Before a pass has run its total is 0, and the page shows the ledger's own count, here 1, as
  // the number of paths. Once a pass runs, the number comes from that pass, as the check for 2
  // further down shows.
  EXPECT_NE(f.get("/related?max=20").body.find(
                "Fingerprinted READMEs: <b>211</b> of the <b>1</b> ledger paths the pass can read (1 repos in the "
                "ledger). A repo with no README on this host has no fingerprint, and there is nothing to compare."
                "</p><p style=\"color:#888;font-size:11px\">A README of fewer than 50 words is a title and a badge; "
                "it is read once and not fingerprinted. State: <code>idle</code>.</p>"),
            std::string::npos);

  std::function<void()> body;
  text::Store::Options o;
  // Keeps the pass's function instead of running it on a thread. The store stays in its running
  // state for as long as the test likes, and ends when the test calls body.
  o.spawn = [&](std::function<void()> f) { body = std::move(f); };
  // Both clocks stand still, so the elapsed time of the running pass is exactly 0s and can be
  // compared as text.
  o.clock = store_kit::Clock{[] { return std::int64_t{1767225600}; }, [] { return store_kit::Instant{}; }};
  f.app->text = text::Store::create(f.tmp.path() / "readmes2.json", o);
  // Two directories go to the pass while the ledger has one repo, so the page's "2 ledger paths"
  // and "1 repos" can be told apart.
  text::Store::start(f.app->text, {{"o/q", "/nowhere"}, {"o/r", "/nowhere"}});
  auto running = f.get_json("/related?format=json&max=4");
  EXPECT_EQ(running["close"], 12);
  EXPECT_EQ(running["fingerprints"]["state"], "running");
  EXPECT_EQ(running["fingerprints"]["total"], 2);
  EXPECT_NE(f.get("/related").body.find("of the <b>2</b> ledger paths the pass can read (1 repos in the ledger)"),
            std::string::npos);
  EXPECT_NE(f.get("/related").body.find("State: <code>running</code>, 0s so far.</p>"), std::string::npos);
  // Stops the test if the store did not hand over its work, since calling an empty std::function
  // throws.
  ASSERT_TRUE(body);
  // Runs the whole pass on this thread, so the state is settled by the time the call returns.
  body();
  auto after = f.get_json("/related?format=json");
  EXPECT_EQ(after["close"], 12);
  EXPECT_EQ(after["fingerprints"]["state"], "done");
}

TEST(RelatedRoute, RepositoryAnswers) {
  qy::testing::TempDir tmp;
  // A README of 60 distinct words on disk; the store knows only 30.
  std::string sixty;
  // The two letters count in base 26, the low digit first: 0 gives "wordaa", 27 gives "wordbb" and
  // 59 gives "wordhc". No word repeats, so the README has 60 words and 60 distinct ones.
  for (int i = 0; i < 60; ++i) sixty += "word" + std::string(1, char('a' + i % 26)) + std::string(1, char('a' + i / 26)) + " ";
  std::filesystem::create_directories(tmp.path() / "fresh");
  qy::testing::put(tmp.path() / "fresh/README.md", sixty);
  std::filesystem::create_directories(tmp.path() / "empty");
  json facts = {{"t/b", {{"stars", 1200}}}};
  // Two of the seven prints are under 50 words and are not used: o/fresh's stored one (30) and t/c
  // (40), although t/c has the same bits as t/b. The five left are t/a, t/b, t/far, gone/x and
  // gone/y.
  json prints = {{"o/fresh", print("1", 30)},
                 {"t/a", print("2784bf7da512d05b", 55)},
                 {"t/b", print("2784bf7da512d05f", 66)},
                 {"t/c", print("2784bf7da512d05f", 40)},
                 {"t/far", print("2784bf7da51d2fa3", 90)},
                 {"gone/x", print("abcdef0123456789", 70)},
                 {"gone/y", print("abcdef0123456789", 70)}};
  Entry fresh = bare("o", "fresh");
  fresh.path = (tmp.path() / "fresh").string();
  Entry empty = bare("o", "empty", "MIRROR_ONLY");
  // The mirror directory exists but holds no README, so this repo can be looked up and yet has
  // nothing to compare.
  empty.mirror = (tmp.path() / "empty").string();
  Fix f({fresh, empty, bare("t", "a", "UNTRACKED"), bare("t", "b")}, facts, prints);
  f.app->public_prefix = "/ob/";

  // The fingerprint and the 60 words come from the file on disk, not from the stored print of 30
  // words. Its last digit c (1100) differs from t/b's f (1111) in 2 bits and from t/a's b (1011)
  // in 3, so t/b is first. t/far differs in 20 bits, beyond the default of 12.
  auto j = f.get_json("/related?name=o/fresh&format=json");
  EXPECT_EQ(j.dump(), R"({"fingerprint":"2784bf7da512d05c","matches":[{"distance":2,"repo":"t/b","stars":1200,)"
                      R"("status":"ONBOARDED","words":66},{"distance":3,"repo":"t/a","stars":null,)"
                      R"("status":"UNTRACKED","words":55}],"max":12,"repo":"o/fresh","status":"ONBOARDED",)"
                      R"("words":60})");
  // Outside the ledger, known from an earlier index.
  auto out = f.get_json("/related?repo=gone/x&format=json");
  EXPECT_EQ(out["status"], "NOT_IN_LEDGER");
  EXPECT_EQ(out["fingerprint"], "abcdef0123456789");
  // gone/y is the single match: it has the same print, and gone/x is not listed as its own twin.
  ASSERT_EQ(out["matches"].size(), 1u);
  EXPECT_EQ(out["matches"][0]["status"], "NOT_IN_LEDGER");

  // A known repo without a fingerprint is a 404 in JSON, with the usual keys still present. The
  // page for the same request answers 200 and explains the reason in words.
  auto none = f.get("/related?name=o/empty&format=json");
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(none.body,
            R"({"fingerprint":null,"matches":[],"max":12,"repo":"o/empty","status":"MIRROR_ONLY","words":0})");
  auto none_page = f.get("/related?name=o/empty");
  EXPECT_EQ(none_page.status, 200);
  EXPECT_NE(none_page.body.find(
                R"(<div style="color:#888;font-size:11px;margin-bottom:12px">Compared by README text alone)"
                R"( — the name is not a filter, so a renamed copy still shows up. Each README is reduced to a)"
                R"( 64-bit simhash; two fingerprints 12 bits apart or fewer are a candidate, nearest first.</div>)"),
            std::string::npos);
  // The count stays at 5 after the earlier request read o/fresh from disk, so that reading did not
  // add to the prints shown here. The 4 paths are the four ledger entries, as no pass has run.
  EXPECT_NE(none_page.body.find(
                "\n<p style=\"color:#f66\">No README on this host for o/empty — a directory the ledger names but "
                "nothing on disk, a bare repo with no README in HEAD, or one of fewer than 50 words. There is nothing "
                "to compare.</p><p style=\"color:#888;font-size:11px\">The pass has 5 fingerprints from the 4 ledger "
                "paths it can read.</p>\n"),
            std::string::npos);

  // max=2 is raised to 4, the lowest allowed, so the page says "within 4 bits" and both near
  // matches still appear.
  auto page = f.get("/related?name=o/fresh&max=2");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.headers.get("Content-Type"), "text/html; charset=utf-8");
  // Skips the page head, whose text is checked elsewhere; 8 is the length of "</form>" plus the
  // line break.
  const std::string body = page.body.substr(page.body.find("</form>\n") + 8);
  const std::string cell = "<td style=\"padding:4px 10px;border-bottom:1px solid #1e1e2e;white-space:nowrap\">";
  // Opens the row as well as its first cell, so each expected row below starts with this piece and
  // closes its own tag.
  const std::string first = "<tr><td style=\"padding:4px 10px 4px 0;border-bottom:1px solid #1e1e2e;vertical-align:top\">";
  const std::string last = "<td style=\"padding:4px 10px;border-bottom:1px solid #1e1e2e;color:#777;white-space:nowrap\">";
  EXPECT_EQ(body,
            "<p style=\"color:#888;font-size:11px;margin-bottom:8px\">this repo: ONBOARDED · 60 README words "
            "· fingerprint <code>2784bf7da512d05c</code> · 2 matches within 4 bits</p><table style=\"width:100%;"
            "border-collapse:collapse;font-size:11px\"><tr style=\"color:#777;text-align:left;font-size:10px\">"
            "<th style=\"padding:0 10px 4px 0\">repo</th><th style=\"padding:0 10px 4px\">README</th>"
            "<th style=\"padding:0 10px 4px\">stars</th><th style=\"padding:0 10px 4px\">ledger</th></tr>" +
                first + "<a href=\"/ob/repo?name=t%2Fb\" style=\"color:#4af;text-decoration:none\">t/b</a></td>" + cell +
                "<span style=\"color:#0f0\" title=\"bits that differ\">2 bits</span> · <span style=\"color:#777\">"
                "66 words</span></td>" + cell + "<span style=\"color:#cc0\">⭐1.2k</span></td>" + last +
                "ONBOARDED</td></tr>" + first +
                "<a href=\"/ob/repo?name=t%2Fa\" style=\"color:#4af;text-decoration:none\">t/a</a></td>" + cell +
                "<span style=\"color:#0f0\" title=\"bits that differ\">3 bits</span> · <span style=\"color:#777\">"
                "55 words</span></td>" + cell + "<span style=\"color:#666\">—</span></td>" + last +
                "UNTRACKED</td></tr></table>\n</div></body></html>");
  EXPECT_NE(page.body.find("<title>🧬 README twins of o/fresh</title>"), std::string::npos);
  EXPECT_NE(page.body.find(R"(<a href="/ob/repo?name=o%2Ffresh" style="color:#4af;text-decoration:none">← o/fresh</a> · )"),
            std::string::npos);
  // Both gone repos have the same bits, so one match is left even at the lowest max.
  auto lonely = f.get("/related?name=gone/x&max=4").body;
  EXPECT_NE(lonely.find("1 matches within 4 bits"), std::string::npos);
  // t/far's nearest print is t/a, 17 bits away, so nothing is within 4 and the table has a header
  // row alone, followed by the hint.
  auto no_match = f.get("/related?name=t/far&max=4").body;
  EXPECT_NE(no_match.find("</tr></table><p style=\"color:#777\">No fingerprint is within 4 bits. Raise "
                          "<code>?max=</code> if you want the near misses — past about 22 bits a 64-bit fingerprint "
                          "is chance, so what you get then is the ledger back.</p>"),
            std::string::npos);
}

}  // namespace
}  // namespace harrowell

namespace harrowell {
namespace {

// The text with every occurrence of `from` replaced by `to`.
std::string replaced(std::string s, const std::string& from, const std::string& to) {
  // The search goes on behind the inserted text, so a replacement that contains `from` is not
  // replaced again. `from` must not be empty, because an empty string is found at each position
  // and the loop would not end.
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
  return s;
}

TEST(SimilarGolden, NameModeJsonOverGitCheckouts) {
  QY_NEEDS_PROGRAM("git");
  qy::testing::TempDir tmp;
  const auto& t = tmp.path();
  auto tool = GitRepo::init(t / "tool");
  // The commit ids and object sizes expected below follow from these exact texts and messages, so
  // changing a letter here changes the golden values. The angle brackets in the subject are there
  // for the page's escaping check.
  tool.commit("Add the <tool> README", {{"README.md", "# Tool\n\nalpha bravo charlie delta\n"}});
  auto twin = GitRepo::init(t / "tool-rs");
  twin.commit("first", {{"README.md", "# Tool\n\nalpha bravo echo foxtrot\n"}});
  // A bare clone of tool itself, so its commit, object size and README words are the same as the
  // original's and just its name differs.
  auto mirror = tool.clone_bare(t / "tools.git");
  Entry a = bare("me", "tool");
  a.path = tool.dir().string();
  Entry b = bare("me", "tool-rs");
  b.path = twin.dir().string();
  Entry c = bare("me", "tools", "MIRROR_ONLY");
  c.mirror = mirror.dir().string();
  // you/tool has no files at all and is scored by name alone, with its facts from GitHub. me/other
  // is too far from "tool" by name and must not appear.
  Fix f({a, bare("you", "tool", "MISSING"), b, c, bare("me", "other")}, {{"you/tool", {{"stars", 1536}}}});
  auto r = f.get("/similar?name=me/tool&format=json");
  ASSERT_EQ(r.status, 200);
  // Read after the request, since it is the request that fills the meta store for me/tool. The
  // stored stamp is then used to mask the same value in the answer.
  auto stored = f.app->meta->get("me/tool");
  ASSERT_TRUE(stored);  // ensure kept what it read
  // Two parts of the body change from run to run, the temporary directory and the stamp. Both
  // become fixed marks so that the rest can be compared byte for byte.
  std::string got = replaced(replaced(r.body, t.string(), "{T}"), stored->stamp, "{stamp}");
  // Candidates go from the highest score down: 1.0, 0.86, 0.84. For tool-rs, the size score is 233
  // / 248 = 0.94, and the README score 0.43 is 3 shared words of 7 (tool, alpha, bravo against
  // charlie, delta, echo, foxtrot as well).
  EXPECT_EQ(got,
            R"({"candidates":[)"
            R"({"commit":null,"name":1.0,"pushed":null,"readme":null,"readme_bytes":null,"readme_score":null,)"
            R"("repo":"you/tool","score":1.0,"size":null,"size_human":null,"size_score":null,"size_source":null,)"
            R"("stars":1536,"stars_human":"1.5k","status":"MISSING"},)"
            R"({"commit":{"date":"2026-01-01T00:00:00+00:00","sha":"889e37197d290d6dd6cf6debf099f843289a1c11",)"
            R"("subject":"Add the <tool> README"},"name":0.73,"pushed":null,"readme":"README.md","readme_bytes":null,)"
            R"("readme_score":1.0,"repo":"me/tools","score":0.86,"size":248,"size_human":"248 B","size_score":1.0,)"
            R"("size_source":"disk","stars":null,"stars_human":null,"status":"MIRROR_ONLY"},)"
            R"({"commit":{"date":"2026-01-01T00:00:00+00:00","sha":"1d6bff9fa418d3a6f48224fcd77f68126cbb4a23",)"
            R"("subject":"first"},"name":1.0,"pushed":null,"readme":"README.md","readme_bytes":33,"readme_score":0.43,)"
            R"("repo":"me/tool-rs","score":0.84,"size":233,"size_human":"233 B","size_score":0.94,"size_source":"disk",)"
            R"("stars":null,"stars_human":null,"status":"ONBOARDED"}],)"
            R"("meta":{"branch":"main","branches":1,"commit":{"author":"Quillory Test","date":"2026-01-01T00:00:00+00:00",)"
            R"("sha":"889e37197d290d6dd6cf6debf099f843289a1c11","subject":"Add the <tool> README"},"detached":false,)"
            R"("dir":"{T}/tool","error":null,"git_dir":"{T}/tool/.git","readme":{"bytes":34,)"
            R"("excerpt":"alpha bravo charlie delta","file":"README.md","path":"{T}/tool/README.md","title":"Tool"},)"
            R"("remotes":[],"sha":"889e37197d29","stamp":"{stamp}","tags":0},"repo":"me/tool"})");
  // The page of the same request: the subject cut and escaped, the date in words.
  auto page = f.get("/similar?name=me/tool").body;
  EXPECT_NE(page.find("This repo: 248 B · README.md · 34 bytes. A copy under a different name"), std::string::npos)
      << page;
  EXPECT_NE(page.find("Add the &lt;tool&gt; README</td></tr>"), std::string::npos);
  // The mirror's three part scores, to two decimals and coloured by the thresholds tested earlier:
  // 0.73 is yellow, 1.00 is green.
  EXPECT_NE(page.find(R"(<span style="color:#cc0" title="name">name 0.73</span> · <span style="color:#0f0" title="object store">size 1.00</span> · <span style="color:#0f0" title="README words">readme 1.00</span>)"),
            std::string::npos);
  EXPECT_NE(page.find("<code>README.md</code> · 33 B</td>"), std::string::npos);
}

TEST(SimilarGolden, GroupModePage) {
  Entry mirrored = bare("c", "tile_map", "MIRROR_ONLY");
  // Nothing needs to exist at this path. The README cell says "in the object store" while the size
  // stays null.
  mirrored.mirror = "/nonexistent/tile_map.git";
  // e/Foo< has stars but no push date, which comes out as an empty string; repos with no facts at
  // all give null. The angle bracket tests escaping in text and encoding in links.
  json facts = {{"b/tilemap-rs", {{"stars", 1200}, {"pushed", "2026-01-01T00:00:00Z"}}}, {"e/Foo<", {{"stars", 3}}}};
  // The rows are out of order on purpose. Three names reduce to "tilemap" and two to "foo", while
  // "solo" has no partner and must stay out of the groups.
  Fix f({bare("a", "tile-map", "UNTRACKED"), bare("d", "foo"), mirrored, bare("x", "solo"), bare("b", "tilemap-rs"),
         bare("e", "Foo<")},
        facts);
  f.app->public_prefix = "/ob";
  auto j = f.get("/similar?format=json");
  // The larger group comes first and, within a group, the starred repo comes first, whatever the
  // ledger order. Both byte sums are 0 because no member has a known size.
  EXPECT_EQ(j.body,
            R"({"groups":[{"bytes":0,"bytes_human":"0 B","count":3,"members":[)"
            R"({"path":null,"pushed":"2026-01-01T00:00:00Z","readme":"—","repo":"b/tilemap-rs","size":null,)"
            R"("size_human":null,"stars":1200,"stars_human":"1.2k","status":"ONBOARDED"},)"
            R"({"path":null,"pushed":null,"readme":"—","repo":"a/tile-map","size":null,"size_human":null,"stars":null,)"
            R"("stars_human":null,"status":"UNTRACKED"},)"
            R"({"path":null,"pushed":null,"readme":"<span style=\"color:#666\">in the object store</span>",)"
            R"("repo":"c/tile_map","size":null,"size_human":null,"stars":null,"stars_human":null,"status":"MIRROR_ONLY"}],)"
            R"("name":"tilemap"},)"
            R"({"bytes":0,"bytes_human":"0 B","count":2,"members":[)"
            R"({"path":null,"pushed":"","readme":"—","repo":"e/Foo<","size":null,"size_human":null,"stars":3,)"
            R"("stars_human":"3","status":"ONBOARDED"},)"
            R"({"path":null,"pushed":null,"readme":"—","repo":"d/foo","size":null,"size_human":null,"stars":null,)"
            R"("stars_human":null,"status":"ONBOARDED"}],"name":"foo"}],"min":2})");
  auto page = f.get("/similar").body;
  // The whole page is compared, so a change of style or wording anywhere has to be made here too.
  // The raw pieces are cut at a fixed width, often inside a word, and join without a gap; line
  // breaks are separate ordinary strings because a raw string would keep the backslash as text.
  EXPECT_EQ(page,
            R"(<!DOCTYPE html><html><head><meta charset="UTF-8"><title>🔁 Duplicate names in the ledger</title></head>)"
            "\n"
            R"(<body style="background:#0d0d1a;color:#eee;font-family:ui-monospace,monospace;margin:0;padding:16px;font)"
            R"(-size:13px;line-height:1.5">)"
            "\n"
            R"(<div style="max-width:1000px;margin:0 auto">)"
            "\n"
            R"(<div style="margin-bottom:10px"><a href="/ob/" style="color:#4af;text-decoration:none">← back to the ind)"
            R"(ex</a></div>)"
            "\n"
            R"(<h2 style="color:#4af;margin:0 0 2px">🔁 Duplicate names in the ledger</h2>)"
            "\n"
            R"(<div style="color:#888;font-size:11px;margin-bottom:12px">Repos whose normalised name is the same — the )"
            R"(suffix and punctuation dropped, so <code>tilemap-rs</code> and <code>tile_map</code> are compared. 2 gro)"
            R"(ups with at least 2 members.</div>)"
            "\n"
            R"(<form method="get" action="/ob/similar" style="margin:0 0 14px"><input name="name" value="" placeholder=)"
            R"("owner/repo" style="background:#12121f;color:#eee;border:1px solid #26263a;border-radius:4px;padding:4px)"
            R"( 8px;font:inherit;font-size:11px;width:260px"><button style="background:#2b3138;color:#ddd;border:1px so)"
            R"(lid #333;border-radius:4px;padding:4px 10px;font:inherit;font-size:11px;cursor:pointer;margin-left:6px">)"
            R"(compare</button></form>)"
            "\n"
            R"(<h3 style="color:#4af;margin:18px 0 6px;font-size:13px">tilemap <span style="color:#777;font-weight:norm)"
            R"(al">· 3 repos · 0 B</span></h3><table style="width:100%;border-collapse:collapse;font-size:11px"><tr><td)"
            R"( style="padding:3px 10px 3px 0;border-bottom:1px solid #1e1e2e"><a href="/ob/repo?name=b%2Ftilemap-rs" s)"
            R"(tyle="color:#4af;text-decoration:none">b/tilemap-rs</a></td><td style="padding:3px 10px;border-bottom:1p)"
            R"(x solid #1e1e2e;color:#cc0;white-space:nowrap">⭐1.2k</td><td style="padding:3px 10px;border-bottom:1px s)"
            R"(olid #1e1e2e;color:#777;white-space:nowrap">ONBOARDED</td><td style="padding:3px 10px;border-bottom:1px )"
            R"(solid #1e1e2e;color:#ccc;white-space:nowrap">—</td><td style="padding:3px 10px;border-bottom:1px solid #)"
            R"(1e1e2e;color:#999;white-space:nowrap">—</td><td style="padding:3px 0;border-bottom:1px solid #1e1e2e;col)"
            R"(or:#666;font-size:10px;word-break:break-all"></td></tr><tr><td style="padding:3px 10px 3px 0;border-bott)"
            R"(om:1px solid #1e1e2e"><a href="/ob/repo?name=a%2Ftile-map" style="color:#4af;text-decoration:none">a/til)"
            R"(e-map</a></td><td style="padding:3px 10px;border-bottom:1px solid #1e1e2e;color:#cc0;white-space:nowrap")"
            R"(>—</td><td style="padding:3px 10px;border-bottom:1px solid #1e1e2e;color:#777;white-space:nowrap">UNTRAC)"
            R"(KED</td><td style="padding:3px 10px;border-bottom:1px solid #1e1e2e;color:#ccc;white-space:nowrap">—</td)"
            R"(><td style="padding:3px 10px;border-bottom:1px solid #1e1e2e;color:#999;white-space:nowrap">—</td><td st)"
            R"(yle="padding:3px 0;border-bottom:1px solid #1e1e2e;color:#666;font-size:10px;word-break:break-all"></td>)"
            R"(</tr><tr><td style="padding:3px 10px 3px 0;border-bottom:1px solid #1e1e2e"><a href="/ob/repo?name=c%2Ft)"
            R"(ile_map" style="color:#4af;text-decoration:none">c/tile_map</a></td><td style="padding:3px 10px;border-b)"
            R"(ottom:1px solid #1e1e2e;color:#cc0;white-space:nowrap">—</td><td style="padding:3px 10px;border-bottom:1)"
            R"(px solid #1e1e2e;color:#777;white-space:nowrap">MIRROR_ONLY</td><td style="padding:3px 10px;border-botto)"
            R"(m:1px solid #1e1e2e;color:#ccc;white-space:nowrap">—</td><td style="padding:3px 10px;border-bottom:1px s)"
            R"(olid #1e1e2e;color:#999;white-space:nowrap"><span style="color:#666">in the object store</span></td><td )"
            R"(style="padding:3px 0;border-bottom:1px solid #1e1e2e;color:#666;font-size:10px;word-break:break-all"></t)"
            R"(d></tr></table><h3 style="color:#4af;margin:18px 0 6px;font-size:13px">foo <span style="color:#777;font-)"
            R"(weight:normal">· 2 repos · 0 B</span></h3><table style="width:100%;border-collapse:collapse;font-size:11)"
            R"(px"><tr><td style="padding:3px 10px 3px 0;border-bottom:1px solid #1e1e2e"><a href="/ob/repo?name=e%2FFo)"
            R"(o%3C" style="color:#4af;text-decoration:none">e/Foo&lt;</a></td><td style="padding:3px 10px;border-botto)"
            R"(m:1px solid #1e1e2e;color:#cc0;white-space:nowrap">⭐3</td><td style="padding:3px 10px;border-bottom:1px )"
            R"(solid #1e1e2e;color:#777;white-space:nowrap">ONBOARDED</td><td style="padding:3px 10px;border-bottom:1px)"
            R"( solid #1e1e2e;color:#ccc;white-space:nowrap">—</td><td style="padding:3px 10px;border-bottom:1px solid )"
            R"(#1e1e2e;color:#999;white-space:nowrap">—</td><td style="padding:3px 0;border-bottom:1px solid #1e1e2e;co)"
            R"(lor:#666;font-size:10px;word-break:break-all"></td></tr><tr><td style="padding:3px 10px 3px 0;border-bot)"
            R"(tom:1px solid #1e1e2e"><a href="/ob/repo?name=d%2Ffoo" style="color:#4af;text-decoration:none">d/foo</a>)"
            R"(</td><td style="padding:3px 10px;border-bottom:1px solid #1e1e2e;color:#cc0;white-space:nowrap">—</td><t)"
            R"(d style="padding:3px 10px;border-bottom:1px solid #1e1e2e;color:#777;white-space:nowrap">ONBOARDED</td><)"
            R"(td style="padding:3px 10px;border-bottom:1px solid #1e1e2e;color:#ccc;white-space:nowrap">—</td><td styl)"
            R"(e="padding:3px 10px;border-bottom:1px solid #1e1e2e;color:#999;white-space:nowrap">—</td><td style="padd)"
            R"(ing:3px 0;border-bottom:1px solid #1e1e2e;color:#666;font-size:10px;word-break:break-all"></td></tr></ta)"
            R"(ble>)"
            "\n"
            R"(</div></body></html>)");
  // Name mode with no name near: the header row and the paragraph only.
  auto none = f.get("/similar?name=x/solo").body;
  EXPECT_NE(none.find("<th style=\"padding:0 0 4px\">last commit</th></tr><p style=\"color:#777\">Nothing in the "
                      "ledger has a name within 0.5 of this one.</p></table>\n</div></body></html>"),
            std::string::npos);
  // The key must hold an empty array: a missing key would read as null, which is not equal to it.
  EXPECT_EQ(f.get_json("/similar?name=x/solo&format=json")["candidates"], json::array());
}

}  // namespace
}  // namespace harrowell
