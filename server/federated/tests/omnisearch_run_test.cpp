// The federated search end to end over one mount of each provider kind and a
// SPARQL stand-in, the merge on its own, the refusals, the session rule and
// a hanging mount.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "lib/http/router.hpp"
#include "lib/json/value.hpp"
#include "lib/json/writer.hpp"
#include "server/federated/omnisearch_api.hpp"
#include "server/federated/omnisearch_calls.hpp"
#include "server/federated/omnisearch_plan.hpp"
#include "server/tiles/mount_table.hpp"
#include "server/tiles/tile_routes.hpp"
#include "tests/support/loopback.hpp"
#include "tests/support/support.hpp"

namespace {

namespace os = quillory::omnisearch;
namespace fs = std::filesystem;
using nlohmann::json;
using qy::http::Request;
using qy::http::Response;

void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// A body that does not parse fails the test but does not stop it: the caller gets a null value,
// and the failure message shows the raw body.
json answer_of(const Response& r) {
  auto v = qy::json::parse(r.body);
  EXPECT_TRUE(v) << r.body;
  return v ? *v : json();
}

// Each test gets its own temporary directory for mounts, plans and the library cache, plus one
// loopback server that plays the remote mount, the builtin page and the SPARQL store. The counters
// and recorded bodies let a test prove that a call was made, or that none was.
class OmniRun : public ::testing::Test {
 protected:
  void SetUp() override {
    // Values inherited from the caller's environment would change the limits and time-outs that
    // the expected counts and costs rest on.
    for (const char* v : {"JOLV_OMNISEARCH_PER_SOURCE", "JOLV_OMNISEARCH_HTML_PAGES", "JOLV_OMNISEARCH_CONCURRENCY",
                          "JOLV_OMNISEARCH_API_TIMEOUT_MS", "JOLV_OMNISEARCH_FETCH_TIMEOUT_MS"})
      env.unset(v);
    // Plan files land under the test's own directory, so a test can check whether a run wrote one.
    env.set("JOLV_OMNISEARCH_PLAN_DIR", plans().string());
    qy::http::Router router;
    router.get("/api/search", [this](Request& r) {
      // The handler runs while the test thread waits inside the search, hence an atomic counter.
      ++remote_calls;
      // The query must arrive trimmed: the test that passes " alpha " relies on this check too.
      EXPECT_EQ(quillory::tile_mount::query_map(r)["q"], "alpha");
      return Response::json(200, R"({"results":[{"title":"Remote alpha","score":7,"url":"https://remote.example/x"}]})");
    });
    router.get("/web", [](Request&) {
      return Response::html(200, "<title>Builtin page</title><p>an alpha on the server itself</p>");
    });
    // Search API answers of other shapes, and the pages behind them.
    router.get("/shape/empty/api/search", [](Request&) { return Response::json(200, "[]"); });
    // Reached only if the empty array from this mount's API were taken for a missing answer and
    // the mount crawled, so a count above 0 is a failure.
    router.get("/shape/empty", [this](Request&) {
      ++shape_pages;
      return Response::html(200, "alpha");
    });
    // Valid JSON with status 200, but "results" is no array: the search has to fall back to the
    // page below.
    router.get("/shape/object/api/search", [](Request&) { return Response::json(200, R"({"results":{}})"); });
    router.get("/shape/object", [](Request&) { return Response::html(200, "<title>Obj</title>alpha"); });
    router.get("/shape/plain/api/search", [](Request&) { return Response::text(200, "not json"); });
    router.get("/shape/plain", [](Request&) {
      return Response::text(200, "alpha as text <a href=\"next.html\">never followed</a>");
    });
    // Counts a followed link. The page that names it is plain text, so its markup must not be read
    // for links.
    router.get("/shape/plain/next.html", [this](Request&) {
      ++shape_pages;
      return Response::html(200, "alpha");
    });
    // Keeps the request body for comparison with the planned query, then sends whatever
    // sparql_answer holds at that moment. A test can therefore change the answer between two runs.
    // The lock is there because the handler runs off the test thread.
    router.post("/api/sparql", [this](Request& r) {
      std::lock_guard lock(mu);
      sparql_bodies.push_back(r.read_all(1 << 20).value_or(""));
      return Response::json(200, sparql_answer);
    });
    // The router is moved into the app here, so all routes must be registered before this line.
    server = std::make_unique<qy::testing::LoopbackServer>(qy::http::App(std::move(router)));
    ASSERT_TRUE(server->started());
    // The extra slash at the end is deliberate: the reader of this variable strips it, so joined
    // URLs hold no double slash.
    env.set("JOLV_OMNISEARCH_SELF", server->base_url() + "/");
    env.set("JOLV_SPARQL_URL", server->base_url() + "/api/sparql");
    // The cdylib mount copies its library into the cache: this test's own.
    env.set("JOLV_TILE_LIB_CACHE", (dir.path() / "tile-libs").string());
  }

  fs::path plans() const { return dir.path() / "plans"; }
  fs::path mounts() const { return dir.path() / "mounts"; }
  // provider is raw JSON for the "provider" field. extra is raw JSON pasted after it and so has to
  // begin with a comma, as in ,"auth":"session". The title becomes "<name> tile", which shows up
  // again in the titles of hits that have none of their own.
  void mount(const std::string& name, const std::string& provider, const std::string& extra = "") {
    write(mounts() / (name + ".json"),
          R"({"name":")" + name + R"(","title":")" + name + R"( tile","provider":)" + provider + extra + "}");
  }
  // Reads the mounts directory anew at each call, so mounts must be written before it. With no
  // mount written the directory does not exist, and the table is simply empty.
  os::Table table() { return quillory::tile_mount::MountTable::discover_in({mounts().string()}); }

  // One mount of each kind.
  void five_mounts() {
    // All four files hold "alpha", but only the two HTML pages may give hits: style.css is an
    // asset, and notes.txt is no HTML page. The link to missing.html leads nowhere and must not
    // spoil the rest.
    fs::path site = dir.path() / "site";
    write(site / "index.html",
          "<html><title>Static home</title><body>alpha home <a href=\"docs/a.html\">a</a> "
          "<a href=\"style.css\">s</a> <a href=\"notes.txt\">t</a> <a href=\"missing.html\">m</a></body></html>");
    write(site / "docs/a.html", "<title>Doc A</title><p>alpha and alpha</p>");
    write(site / "notes.txt", "alpha in plain text");
    write(site / "style.css", "alpha {}");
    mount("site", R"({"kind":"static","dir":")" + site.string() + R"("})");
    mount("web", R"({"kind":"builtin","route":"/web"})");
    // The macro has to be a string literal, since it is joined to its neighbours by literal
    // concatenation.
    mount("lib", R"({"kind":"cdylib","path":")" QL_OMNI_TILE R"("})");
    fs::path script = dir.path() / "run.sh";
    // The script takes one line of input and prints one line of JSON. Its "body" is itself JSON
    // text, the array ["alpha from exec"], hence the layers of escaping: C++, then the JSON
    // string. The shell's single quotes and %s pass the backslashes through unchanged.
    write(script, "read line\nprintf '%s\\n' '{\"status\":200,\"content_type\":\"application/json\","
                  "\"body\":\"[\\\"alpha from exec\\\"]\"}'\n");
    mount("run", R"({"kind":"exec","command":["/bin/sh",")" + script.string() + R"("]})");
    // The base is the loopback server's root, so this mount's search API is the /api/search route
    // from SetUp.
    mount("remote", R"({"kind":"http","base":")" + server->base_url() + R"("})");
  }

  qy::testing::ScopedEnv env;
  qy::testing::TempDir dir;
  std::unique_ptr<qy::testing::LoopbackServer> server;
  std::atomic<int> remote_calls{0};
  std::atomic<int> shape_pages{0};
  std::mutex mu;
  std::vector<std::string> sparql_bodies;
  std::string sparql_answer =
      R"({"variables":["s","path","description"],"rows":[["urn:a","/notes/alpha.md","alpha notes"]]})";
};

TEST_F(OmniRun, EveryProviderKindAndSparql) {
  five_mounts();
  // The last argument says whether the caller has a tile session; false is the anonymous case.
  auto a = answer_of(os::run({{"q", " alpha "}}, table(), false));
  EXPECT_EQ(a["ok"], true);
  EXPECT_EQ(a["query"], "alpha");
  EXPECT_EQ(a["sources_total"], 5);
  // remote, lib and run answer through their API; site and web are crawled.
  EXPECT_EQ(a["sources_api"], 3);
  EXPECT_EQ(a["sources_html_fallback"], 2);
  // One hit from remote, two from lib, two from site, one each from run and web, and one SPARQL
  // row: 8.
  EXPECT_EQ(a["total_before_limit"], 8);
  EXPECT_EQ(a["sparql"]["error"], nullptr);
  EXPECT_EQ(a["sparql"]["enabled"], true);
  EXPECT_EQ(a["sparql"]["endpoint"], server->base_url() + "/api/sparql");
  const std::string digest = a["commitment"];
  // A SHA-256 digest in hex has 64 digits. The answer holds it bare, while the plan and the stamps
  // put "sha256:" in front.
  ASSERT_EQ(digest.size(), 64u);
  const auto& plan = a["plan"];
  EXPECT_EQ(plan["commitment"], "sha256:" + digest);
  EXPECT_EQ(plan["executed"], true);
  EXPECT_EQ(plan["sources_api"], 3);
  EXPECT_EQ(plan["sources_html"], 2);
  EXPECT_EQ(plan["source_errors"], json::array());

  // Hits: score, then source; SPARQL last. Each with its stamp.
  std::string rows;
  for (const auto& h : a["results"]) {
    const auto& cp = h["cost_plan"];
    EXPECT_EQ(cp["plan_id"], plan["plan_id"]);
    EXPECT_EQ(cp["commitment"], "sha256:" + digest);
    EXPECT_EQ(cp["executed"], true);
    // The stamp of a mount hit has a page count, even when its API answered and the count is 0; a
    // SPARQL hit has none.
    EXPECT_EQ(cp.contains("pages_fetched"), h["source"] != "sparql");
    rows += h["source"].get<std::string>() + " | " + h["title"].get<std::string>() + " | " +
            qy::json::dump(h["score"]) + " | " + h["url"].get<std::string>() + " | " +
            cp["step_id"].get<std::string>() + " " + qy::json::dump(cp["estimated_cost"]) + "\n";
  }
  // The ties at 1.0 go by source name: lib, run, site, web. By name alone sparql would stand
  // between site and web, so its last place shows that it is appended after the sorted mount hits.
  // Doc A gets 2.0 because the single term occurs twice.
  EXPECT_EQ(rows,
            "remote | Remote alpha | 7.0 | https://remote.example/x | api:remote 2\n"
            "lib | Library alpha | 4.0 | /tile/lib/notes/1 | api:lib 2\n"
            "site | Doc A | 2.0 | /tile/site/docs/a.html | html:site 4\n"
            "lib | lib tile: alpha as text | 1.0 | /tile/lib | api:lib 2\n"
            "run | run tile: alpha from exec | 1.0 | /tile/run | api:run 3\n"
            "site | Static home | 1.0 | /tile/site | html:site 4\n"
            "web | Builtin page | 1.0 | /tile/web | html:web 4\n"
            "sparql | sparql: /notes/alpha.md | 1.0 |  | sparql:letta 2\n");
  EXPECT_EQ(a["results"].size(), 8u);
  EXPECT_EQ(a["total"], 8);

  // Step marks: an API source, a crawled one, the SPARQL step.
  std::map<std::string, json> steps;
  // Looked up by id, so the checks below do not depend on the order of the steps. A missing id
  // would read as null and fail the comparison.
  for (const auto& s : plan["steps"]) steps[s["id"]] = s;
  EXPECT_EQ(steps["api:remote"]["status"], "executed");
  // Each mount has an api: and an html: step, and which one ran tells how it was searched. For
  // remote the crawl was not needed; for site the API step ends as "fallback" and the crawl is the
  // executed one.
  EXPECT_EQ(steps["html:remote"]["status"], "not_needed");
  EXPECT_EQ(steps["html:remote"]["actual_ms"], 0);
  EXPECT_EQ(steps["api:remote"]["api_status"], 200);
  EXPECT_EQ(steps["api:site"]["status"], "fallback");
  EXPECT_EQ(steps["api:site"]["actual_ms"], 0);
  EXPECT_EQ(steps["html:site"]["status"], "executed");
  // The crawl step also tells why it ran: the static mount has no search API and answered 404.
  EXPECT_EQ(steps["html:site"]["api_status"], 404);
  EXPECT_EQ(steps["html:site"]["pages_fetched"], 2);  // the index and docs/a.html; notes.txt used a place
  EXPECT_EQ(steps["api:web"]["api_status"], nullptr);  // a builtin mount is never asked its API
  EXPECT_EQ(steps["api:web"]["mode"], "html");
  EXPECT_EQ(steps["html:web"]["api_implemented"], false);
  EXPECT_EQ(steps["sparql:letta"]["status"], "executed");
  EXPECT_EQ(steps["sparql:letta"]["result_count"], 1);
  EXPECT_EQ(steps["sparql:letta"]["error"], nullptr);

  // The store got the plan's query; the plan file is the plan as planned.
  ASSERT_EQ(sparql_bodies.size(), 1u);
  EXPECT_EQ(json::parse(sparql_bodies[0])["query"], steps["sparql:letta"]["query"]);
  // Read back by id after the run has ended, so the marks checked above belong to the answer alone
  // and were not written into the stored plan.
  auto stored = answer_of(os::plan(plan["plan_id"].get<std::string>()));
  EXPECT_EQ(stored["executed"], false);
  EXPECT_EQ(stored["steps"][0]["status"], "planned");
}

TEST_F(OmniRun, RefusalsPlanOnlyAndSparqlOff) {
  five_mounts();
  // An absent q and a blank one must get the same refusal, byte for byte.
  for (const os::QueryMap& q : std::vector<os::QueryMap>{{}, {{"q", "  "}}}) {
    auto r = os::run(q, table(), false);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, R"({"error":"missing query parameter: q","ok":false,"protocol":"jolv-omnisearch/1",)"
                      R"("usage":"/api/omnisearch?q=<query>&source=<optional,mount,names>&limit=50"})");
  }
  // One byte over the limit.
  auto long_query = os::run({{"q", std::string(4097, 'x')}}, table(), false);
  EXPECT_EQ(long_query.status, 400);
  EXPECT_EQ(answer_of(long_query)["error"], "query longer than 4096 bytes");
  // Refusals come before planning, so not even the directory exists. This check has to stay ahead
  // of the plan_only run, which creates it.
  EXPECT_FALSE(fs::exists(plans()));

  // A plan_only run writes its plan file, named in "committed_to", and stops there: no step leaves
  // "planned", and neither the remote mount nor the store is called.
  auto p = answer_of(os::run({{"q", "alpha"}, {"plan_only", "1"}}, table(), false));
  EXPECT_EQ(p.size(), 5u);
  EXPECT_EQ(p["plan"]["executed"], false);
  for (const auto& s : p["plan"]["steps"]) EXPECT_EQ(s["status"], "planned");
  EXPECT_TRUE(fs::exists(p["plan"]["committed_to"].get<std::string>()));
  EXPECT_EQ(remote_calls.load(), 0);
  EXPECT_TRUE(sparql_bodies.empty());

  // With SPARQL off the endpoint is still reported, with no error and zero time. Naming a single
  // source leaves two steps, api:remote and html:remote.
  auto off = answer_of(os::run({{"q", "alpha"}, {"sparql", "0"}, {"source", "remote"}}, table(), false));
  EXPECT_EQ(off["sparql"], json::parse(R"({"enabled":false,"endpoint":")" + server->base_url() +
                                       R"(/api/sparql","error":null,"ms":0})"));
  EXPECT_EQ(off["plan"]["steps"].size(), 2u);
  EXPECT_EQ(off["results"].size(), 1u);
  EXPECT_TRUE(sparql_bodies.empty());
}

TEST_F(OmniRun, SparqlOnlyAndSparqlFailure) {
  // No mounts at all: the search still runs, and its only hit is the default SPARQL row.
  auto only = answer_of(os::run({{"q", "alpha"}}, table(), false));
  EXPECT_EQ(only["sources_total"], 0);
  ASSERT_EQ(only["results"].size(), 1u);
  EXPECT_EQ(only["results"][0]["source"], "sparql");

  // A failure reported with HTTP status 200: the message in the body must reach both the "sparql"
  // part and the step, which is steps[0] because no mount comes before it.
  sparql_answer = R"({"success":false,"error":"parse error in query"})";
  auto failed = answer_of(os::run({{"q", "alpha"}}, table(), false));
  EXPECT_EQ(failed["sparql"]["error"], "parse error in query");
  EXPECT_EQ(failed["plan"]["steps"][0]["status"], "failed");
  EXPECT_EQ(failed["plan"]["steps"][0]["error"], "parse error in query");
  EXPECT_TRUE(failed["results"].empty());

  // Nothing listens on this port, so the connection itself fails.
  qy::testing::ClosedPort closed;
  std::string url = "http://127.0.0.1:" + std::to_string(closed.port()) + "/api/sparql";
  env.set("JOLV_SPARQL_URL", url);
  auto down = answer_of(os::run({{"q", "alpha"}}, table(), false));
  // Only the beginning is compared, rfind with position 0 being a prefix test: the rest of the
  // message comes from the failed connection and may differ by platform.
  EXPECT_EQ(down["sparql"]["error"].get<std::string>().rfind("sparql " + url + ": ", 0), 0u)
      << down["sparql"]["error"];
}

TEST_F(OmniRun, AnswerShapesAndPlainIndexPages) {
  // The base has a path here, so the API is asked at /shape/<name>/api/search and the crawl starts
  // at /shape/<name>.
  for (const char* name : {"empty", "object", "plain"})
    mount(name, R"({"kind":"http","base":")" + server->base_url() + "/shape/" + name + R"("})");
  auto a = answer_of(os::run({{"q", "alpha"}, {"sparql", "0"}}, table(), false));
  std::map<std::string, json> steps;
  for (const auto& s : a["plan"]["steps"]) steps[s["id"]] = s;
  struct Case {
    std::string mount, mode;
    json api_status;
    int pages;
  };
  // api_status is 200 in all three cases: it records the HTTP status, while mode tells whether the
  // body was usable. "empty" needs no page; the other two fetch their index page and nothing more.
  for (const auto& c : std::vector<Case>{{"empty", "api", 200, 0}, {"object", "html", 200, 1}, {"plain", "html", 200, 1}}) {
    EXPECT_EQ(steps["api:" + c.mount]["mode"], c.mode) << c.mount;
    EXPECT_EQ(steps["api:" + c.mount]["api_status"], c.api_status) << c.mount;
    EXPECT_EQ(steps["html:" + c.mount]["pages_fetched"], c.pages) << c.mount;
  }
  // An empty API answer is an answer: no crawl. A plain-text index page is
  // scanned but its links are not followed.
  EXPECT_EQ(shape_pages.load(), 0);
  std::string rows;
  for (const auto& h : a["results"]) rows += h["source"].get<std::string>() + " " + h["title"].get<std::string>() + "\n";
  // Both hits come from crawled pages. The plain-text page has no title, so its hit takes the
  // mount's title, "plain tile".
  EXPECT_EQ(rows, "object Obj\nplain plain tile\n");
}

TEST_F(OmniRun, SourceTasksWaitForAPlaceInTheServer) {
  mount("remote", R"({"kind":"http","base":")" + server->base_url() + R"("})");
  auto t = table();
  std::vector<std::unique_ptr<os::SourceSlot>> held;
  // A slot holds its place as long as the object lives. Taking all of them leaves the search below
  // none; the pointers allow a single one to be released early.
  for (std::size_t i = 0; i < os::kMaxSourceTasks; ++i) held.push_back(std::make_unique<os::SourceSlot>());
  std::atomic<bool> done{false};
  // On its own thread, because this search must block until the test gives a place back.
  std::thread search([&] {
    os::run({{"q", "alpha"}, {"sparql", "0"}}, t, false);
    done = true;
  });
  // That something does not happen can only be checked by waiting a while. The remote counter
  // shows the search is held before its first call, not after it.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(done.load());
  EXPECT_EQ(remote_calls.load(), 0);
  // One place is enough, as there is one source. It must be freed before join, which would
  // otherwise wait without end.
  held.pop_back();
  search.join();
  EXPECT_TRUE(done.load());
  EXPECT_EQ(remote_calls.load(), 1);
}

// Works on hand-made outcomes without server or mounts, so hits can have shapes that a normal run
// would not give.
TEST(OmniMerge, OrderLimitAndStamps) {
  auto empty = quillory::tile_mount::MountTable::discover_in({});
  // Builds the outcome of a source whose API answered, which is why the stamps below name an api:
  // step.
  auto outcome = [](std::string source, std::vector<json> hits) {
    os::SourceOutcome o;
    o.source = source;
    o.mode = "api";
    o.api_implemented = true;
    o.results = std::move(hits);
    return o;
  };
  os::RunInput in;
  // The JSON library turns a brace list of pairs that start with a string into an object and other
  // lists into arrays, so "sources" becomes an array of three names.
  in.plan = {{"plan_id", "omni-x"}, {"query", "q"}, {"sources", {"a", "b", "c"}}, {"steps", json::array()}};
  in.digest = std::string(64, 'f');
  in.limit = 5;
  // The outcomes go in as b, c, a on purpose: an order by source in the result must then come from
  // the sort.
  in.outcomes.push_back(outcome("b", {{{"source", "b"}, {"score", 3}}, {{"source", "b"}}, "plain", 7}));
  in.outcomes.push_back(outcome("c", {{{"source", "c"}, {"score", 7}}}));
  in.outcomes.push_back(outcome("a", {{{"source", "a"}, {"score", 7}}, {{"source", "a"}, {"score", "9"}}}));
  os::SparqlOutcome sparql;
  sparql.results = {{{"source", "sparql"}, {"score", 1.0}}, {{"source", "sparql"}, {"score", 1.0}}};
  in.sparql = sparql;
  auto a = os::merge(std::move(in), *empty);
  // Four from b, one from c, two from a and two from SPARQL make 9, counted before the limit of 5
  // applies.
  EXPECT_EQ(a["total_before_limit"], 9);
  EXPECT_EQ(a["total"], 5);
  std::string order;
  for (const auto& h : a["results"]) order += (h.is_object() ? h["source"].dump() + "/" + h.value("score", json(0)).dump()
                                                           : h.dump()) + " ";
  // Non-numbers and missing scores count 0; ties by source (none counts as
  // ""), then merge order; the SPARQL hits come after the cut mount hits.
  EXPECT_EQ(order, R"("a"/7 "c"/7 "b"/3 "plain" 7 )");

  os::RunInput more;
  more.plan = {{"plan_id", "omni-x"}, {"steps", json::array()}};
  more.digest = std::string(64, 'f');
  // Only an object can carry a stamp, so the text and the number pass through unchanged. The third
  // hit names no source; its step id is taken from the outcome.
  more.outcomes.push_back(outcome("b", {"plain", 7, {{"title", "t"}}}));
  auto b = os::merge(std::move(more), *empty);
  EXPECT_EQ(qy::json::dump(b["results"]),
            R"(["plain",7,{"cost_plan":{"actual_ms":0,"commitment":"sha256:ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",)"
            R"("estimated_cost":1,"executed":true,"pages_fetched":0,"plan_id":"omni-x","step_id":"api:b"},"title":"t"}])");
}

TEST_F(OmniRun, SessionMountsSkippedForAnonymousCallers) {
  // The script creates this file when it runs, so its absence proves that the command was never
  // started, not merely that its answer was dropped.
  fs::path marker = dir.path() / "ran";
  fs::path script = dir.path() / "guarded.sh";
  write(script, "read line\ntouch " + marker.string() +
                    "\nprintf '%s\\n' '{\"status\":200,\"content_type\":\"application/json\",\"body\":\"[\\\"alpha\\\"]\"}'\n");
  mount("guarded", R"({"kind":"exec","command":["/bin/sh",")" + script.string() + R"("]})", R"(,"auth":"session")");
  auto anonymous = answer_of(os::run({{"q", "alpha"}, {"sparql", "0"}}, table(), false));
  // The skipped mount stays in the plan's sources and is reported as an error, so the caller can
  // see why it gave nothing.
  EXPECT_EQ(anonymous["plan"]["sources"], json::parse(R"(["guarded"])"));
  EXPECT_EQ(anonymous["plan"]["source_errors"], json::parse(R"(["guarded: needs a tile session"])"));
  EXPECT_TRUE(anonymous["results"].empty());
  EXPECT_FALSE(fs::exists(marker));

  // The same mount with a session: the script runs and its answer counts as an API source.
  auto allowed = answer_of(os::run({{"q", "alpha"}, {"sparql", "0"}}, table(), true));
  EXPECT_EQ(allowed["sources_api"], 1);
  EXPECT_TRUE(fs::exists(marker));
}

TEST_F(OmniRun, HangingMountCostsEachRequestItsTimeOutOnly) {
  mount("sleepy", R"({"kind":"cdylib","path":")" QL_SLEEP_TILE R"("})");
  // Both time-outs are set low: the API call and the page fetch that follows it each run into
  // their own.
  env.set("JOLV_OMNISEARCH_API_TIMEOUT_MS", "100");
  env.set("JOLV_OMNISEARCH_FETCH_TIMEOUT_MS", "100");
  auto t = table();
  auto start = std::chrono::steady_clock::now();
  auto first = answer_of(os::run({{"q", "alpha"}, {"sparql", "0"}}, t, false));
  EXPECT_EQ(first["plan"]["source_errors"], json::parse(R"(["sleepy/: timed out after 100 ms"])"));
  EXPECT_EQ(first["plan"]["steps"][0]["api_status"], nullptr);  // the API call timed out: no status
  // Giving up on a call does not end it. The API call and the page fetch are both still running
  // inside the library, which makes 2.
  EXPECT_EQ(os::running_calls("sleepy"), 2u);

  std::atomic<int> refused{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 10; ++i)
    threads.emplace_back([&] {
      for (int j = 0; j < 10; ++j) {
        auto a = answer_of(os::run({{"q", "alpha"}, {"sparql", "0"}}, t, false));
        // With two calls still running, a new request is turned away at once with this error
        // instead of starting a third. The count staying at 2 under ten threads shows that the
        // check holds under concurrency.
        if (a["plan"]["source_errors"] == json::parse(R"(["sleepy/: earlier calls still running"])")) ++refused;
        EXPECT_LE(os::running_calls("sleepy"), 2u);
      }
    });
  for (auto& th : threads) th.join();
  // Ten threads with ten requests each, every one refused.
  EXPECT_EQ(refused.load(), 100);
  EXPECT_EQ(os::running_calls("sleepy"), 2u);
  // A lower bound only, since this counter is not limited to one mount.
  EXPECT_GE(os::abandoned_calls(), 2u);
  // 101 requests, each bounded by its own time-outs (not the library's 30 s).
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

}  // namespace
