// The federated search page in headless chromium against a same-origin
// stand-in of /api/omnisearch: the request under the base path, the status
// line, the plan box, at most eight source errors, links by their kind, and
// values shown as text.
#include <gtest/gtest.h>

#include <mutex>

#include <nlohmann/json.hpp>

#include "lib/http/router.hpp"
#include "server/federated/omnisearch_page.hpp"
#include "tests/support/browser.hpp"
#include "tests/support/loopback.hpp"

namespace {

namespace os = quillory::omnisearch;
using qy::http::Request;
using qy::http::Response;

// Supplies twelve source errors against the page's limit of eight, and five results that differ in
// their link: a path on this site, a full https URL, no url, a url that starts with two slashes,
// and an element that is not an object. The first title holds markup, so a page that inserted it
// as HTML would show a bold element.
std::string answer() {
  nlohmann::json errors = nlohmann::json::array();
  for (int i = 1; i <= 12; ++i) errors.push_back("e" + std::to_string(i));
  // nlohmann makes an object of a braced list only when each element is a pair led by a string,
  // otherwise an array. So steps and results become arrays here, while plan and sparql become
  // objects.
  nlohmann::json a = {
      {"ok", true},
      {"total", 3},
      {"sources_api", 1},
      {"sources_html_fallback", 2},
      {"sources_total", 3},
      {"sparql", {{"error", "sparql down"}}},
      {"plan",
       {{"plan_id", "omni-0123456789abcdef"},
        {"commitment", "sha256:ab"},
        {"total_estimated_cost", 9},
        {"sources", {"a", "b", "c"}},
        {"executed", true},
        {"actual_ms", 42},
        {"source_errors", errors},
        {"steps", {{{"id", "api:a"}, {"kind", "source"}, {"status", "executed"}, {"estimated_cost", 2}, {"actual_ms", 5}},
                   {{"id", "sparql:letta"}, {"kind", "sparql"}, {"status", "planned"}, {"estimated_cost", 2}}}}}},
      {"results",
       {{{"title", "<b>local</b>"}, {"url", "/tile/a/x"}, {"preview", "p1"}, {"source", "a"}, {"mode", "api"},
         {"cost_plan", {{"plan_id", "omni-0123456789abcdef"}, {"estimated_cost", 2}, {"actual_ms", 5}}}},
        {{"title", "remote"}, {"url", "https://e.example/a"}, {"source", "b"}, {"mode", "html"}},
        {{"title", "plain"}, {"source", "c"}, {"mode", "sparql"}},
        {{"title", "odd"}, {"url", "//evil.example/x"}},
        "just text"}}};
  return a.dump();
}

// Serves the page under test and its api from one loopback server. The /check route hands out the
// harness around the current script, the /page routes give the page with three base paths, and the
// api handler records each target. The handlers share script and asked with the test body, so both
// sides take mu.
class OmniPage : public ::testing::Test {
 protected:
  void SetUp() override {
    auto chromium = qy::testing::find_chromium();
    // A skip in SetUp also keeps gtest from running the test body, so run() does not meet an empty
    // browser or server.
    if (!chromium) GTEST_SKIP() << "chromium is not installed";
    browser.emplace(*chromium);
    qy::http::Router router;
    router.get("/check", [this](Request&) {
      std::lock_guard lock(mu);
      return Response::html(200, qy::testing::browser_harness(script));
    });
    router.get("/page/plain", [](Request&) { return Response::html(200, os::page_html("")); });
    // The doubled trailing slash must vanish: the expected request is /p/api/omnisearch, with
    // single slashes.
    router.get("/page/base", [](Request&) { return Response::html(200, os::page_html("/p//")); });
    router.get("/page/odd", [](Request&) { return Response::html(200, os::page_html("/a\"b\\c</script>")); });
    // One handler serves both paths, and the recorded target, prefix and query included, tells
    // which one the page called.
    auto api = [this](Request& r) {
      std::lock_guard lock(mu);
      asked.push_back(r.target);
      return Response::json(200, answer());
    };
    router.get("/api/omnisearch", api);
    router.get("/p/api/omnisearch", api);
    // The router is moved away here, so routes have to be added before this line.
    server = std::make_unique<qy::testing::LoopbackServer>(qy::http::App(std::move(router)));
    ASSERT_TRUE(server->started());
  }

  std::string run(const std::string& page, const std::string& body) {
    {
      // The lock ends with this block, before the browser starts. Held any longer, it would block
      // the /check handler while run() waits for that handler's page.
      std::lock_guard lock(mu);
      script = body;
    }
    auto r = browser->run(server->base_url() + "/check", page);
    // These checks don't stop the test, so a failed run still returns its result, and the log
    // explains a later parse error.
    EXPECT_TRUE(r.ok) << r.log;
    EXPECT_TRUE(r.errors.empty()) << page << ": " << (r.errors.empty() ? "" : r.errors.front());
    return r.result;
  }

  std::optional<qy::testing::Browser> browser;
  std::unique_ptr<qy::testing::LoopbackServer> server;
  std::mutex mu;
  std::string script;
  std::vector<std::string> asked;
};

// Submits the form with the given query, then answers what the page shows
// once the status line has left "planning and executing…".
std::string search_and_read(const std::string& query) {
  // JSON quoting turns the query into a valid script string. The poll looks every 50 ms and passes
  // over "ready" as well, the status before a search starts. After 4 seconds it reports whatever
  // is there, so a stuck page fails on its values instead of hanging. The tags are read from the
  // first hit box, so the answer needs at least one result.
  return "d.getElementById('q').value = " + nlohmann::json(query).dump() + R"(;
  d.getElementById('go').click();
  return new Promise(function(done) {
    var t0 = Date.now();
    (function poll() {
      var s = d.getElementById('status').textContent;
      if ((s !== 'planning and executing…' && s !== 'ready') || Date.now() - t0 > 4000) {
        var hits = Array.from(d.querySelectorAll('#hits h3')).map(function(h) {
          var a = h.querySelector('a');
          return (a ? a.getAttribute('href') + ' ' : '') + h.textContent;
        });
        done(JSON.stringify({status: s, errors: d.getElementById('errors').textContent,
          plan: d.getElementById('plan').firstChild ? d.getElementById('plan').firstChild.textContent : '',
          planLink: d.querySelector('#plan a') ? d.querySelector('#plan a').getAttribute('href') : '',
          rows: d.querySelectorAll('#plan tr').length, hits: hits,
          bold: d.querySelectorAll('#hits b').length,
          tags: Array.from(d.querySelectorAll('#hits .box')[0].querySelectorAll('.tags span')).map(function(t) { return t.textContent; }).join('|'),
          button: d.getElementById('go').disabled}));
      } else setTimeout(poll, 50);
    })();
  });)";
}

TEST_F(OmniPage, SearchShowsPlanErrorsAndHits) {
  auto out = nlohmann::json::parse(run("/page/base", search_and_read("alpha beta")));
  EXPECT_EQ(out["status"], "3 results · 1 api · 2 html fallback · 3 sources · 42 ms · SPARQL failed");
  EXPECT_EQ(out["errors"], "e1\ne2\ne3\ne4\ne5\ne6\ne7\ne8");
  EXPECT_EQ(out["plan"], "committed plan omni-0123456789abcdef · commitment sha256:ab · cost 9 · sources 3 · executed true");
  EXPECT_EQ(out["planLink"], "/p/api/omnisearch/plan/omni-0123456789abcdef");
  // The plan has two steps, and the table shows one row more than that.
  EXPECT_EQ(out["rows"], 3);
  // The local path gains the base path and the https URL stays as it is. The url with two leading
  // slashes would lead to another host, so its title stands without a link. The bare string still
  // takes a place, with an empty title.
  EXPECT_EQ(out["hits"], nlohmann::json::parse(
                             R"(["/p/tile/a/x <b>local</b>","https://e.example/a remote","plain","odd",""])"));
  EXPECT_EQ(out["bold"], 0);
  EXPECT_EQ(out["tags"], "a|api|plan omni-0123456789abcdef|cost 2|5 ms");
  EXPECT_EQ(out["button"], false);
  std::lock_guard lock(mu);
  // One click gives exactly one request, with the space sent as %20.
  EXPECT_EQ(asked, std::vector<std::string>{"/p/api/omnisearch?q=alpha%20beta"});
}

TEST_F(OmniPage, BlankQuerySendsNothingAndBasePathIsOneLiteral) {
  // Half a second gives an unwanted request time to arrive before the status and the recorded
  // targets are checked.
  auto blank = run("/page/plain", R"(d.getElementById('q').value = '   ';
    d.getElementById('go').click();
    return new Promise(function(done) { setTimeout(function() { done(d.getElementById('status').textContent); }, 500); });)");
  EXPECT_EQ(blank, "ready");
  {
    std::lock_guard lock(mu);
    EXPECT_TRUE(asked.empty());
  }
  auto plain = nlohmann::json::parse(run("/page/plain", search_and_read("x&y")));
  EXPECT_EQ(plain["planLink"], "/api/omnisearch/plan/omni-0123456789abcdef");
  {
    std::lock_guard lock(mu);
    // The ampersand must be escaped, or y would become a parameter of its own. Comparing the whole
    // list shows again that the blank click added nothing.
    EXPECT_EQ(asked, std::vector<std::string>{"/api/omnisearch?q=x%26y"});
  }
  // The base path holds a quote, a backslash and a closing script tag. Reading bp back unchanged
  // shows that none of them ended the string or the script element early.
  EXPECT_EQ(run("/page/odd", "return w.eval('bp');"), "/a\"b\\c</script>");
}

}  // namespace
