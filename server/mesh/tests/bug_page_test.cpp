// The bug report page: what the server fills in, and in chromium, a report
// posted from the form with its link shown.
#include <gtest/gtest.h>

#include <mutex>

#include <nlohmann/json.hpp>

#include "server/mesh/bug_page.hpp"
#include "server/mesh/mesh_state.hpp"
#include "tests/support/browser.hpp"
#include "tests/support/loopback.hpp"
#include "tests/support/mesh_standin.hpp"
#include "tests/support/support.hpp"

namespace {

using namespace quillory;
using namespace std::chrono_literals;

TEST(BugPage, ServerFilledParts) {
  qy::testing::TempDir dir;
  qy::testing::ScopedEnv env;
  env.unset("BASE_PATH");
  // Points at a directory that was never created, so the page shows its "no logs" text whatever
  // captures the machine holds.
  env.set("BUG_REPORT_CAPTURE_DIRS", (dir.path() / "none").string());
  auto r = handlers::report_bug_page(nullptr);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.headers.get("content-type").value_or(""), "text/html; charset=utf-8");
  const std::string& page = r.body;
  EXPECT_NE(page.find("<title>Report a Bug — Jolv Pastebin</title>"), std::string::npos);
  EXPECT_NE(page.find("<pre id=\"meshpeers\">[]</pre>"), std::string::npos);
  EXPECT_NE(page.find("<pre>(no recent tmux capture logs found)</pre>"), std::string::npos);
  EXPECT_NE(page.find("<a href=\"/\">🏠 Home</a>"), std::string::npos);
  EXPECT_NE(page.find("<a href=\"/browse\">📚 Browse</a>"), std::string::npos);
  EXPECT_NE(page.find("<a href=\"/api/diagnostics\">🩺 Diagnostics</a>"), std::string::npos);
  EXPECT_NE(page.find("var basePath = \"\";"), std::string::npos);
  for (std::string id : {"bugtitle", "bugdesc", "btn-reportbug", "bugmsg", "clientlog", "serverdiag", "meshpeers",
                         "relaybase"})
    EXPECT_NE(page.find("id=\"" + id + "\""), std::string::npos) << id;

  // A peer's name with markup, a base with a quote, a log name with slots.
  std::string filled =
      handlers::render_report_bug_page("/b\"</script>", "[{\"name\": \"<&\"}]", "- {{base}} (\"/x'\")");
  EXPECT_NE(filled.find("<pre id=\"meshpeers\">[{&quot;name&quot;: &quot;&lt;&amp;&quot;}]</pre>"), std::string::npos);
  // The log text contains a slot name of its own. It must come out literally: a filled value is
  // not searched for slots again, or a log could pull the base into itself.
  EXPECT_NE(filled.find("<pre>- {{base}} (&quot;/x&#39;&quot;)</pre>"), std::string::npos);
  EXPECT_NE(filled.find("<a href=\"/b&quot;&lt;/script&gt;/\">"), std::string::npos);
  EXPECT_NE(filled.find("var basePath = \"/b\\\"\\u003c/script\\u003e\";"), std::string::npos);
}

TEST(BugPage, PeerTableIsShownIndented) {
  qy::testing::TempDir dir;
  qy::testing::MeshStandIn relay;
  relay.set_peers("[" + qy::testing::peer_record("p1", "http://r", "Online", "a<b") + "]");
  mesh::MeshConfig c;
  c.peer_relays = {relay.base_url()};
  mesh::MeshState m(c, std::make_shared<storage::Storage>(storage::Storage::create(dir.path())),
                    mesh::MeshOptions{.request_timeout = 400ms});
  // The table is empty until discovery has asked the relay, so this has to run before the page is
  // rendered.
  m.discover_peers();
  auto r = handlers::report_bug_page(&m);
  EXPECT_NE(r.body.find("<pre id=\"meshpeers\">[\n  {\n    &quot;id&quot;: &quot;p1&quot;,"), std::string::npos);
  EXPECT_NE(r.body.find("&quot;name&quot;: &quot;a&lt;b&quot;"), std::string::npos);
}

// Empties title and description so the page's defaults get posted. The button is read right after
// click(), before the script yields, so no answer can have reset it yet. Then it polls every 25 ms
// and gives up after about 5 s, resolving with whatever is shown, so a stuck page fails on a
// comparison instead of hanging.
constexpr std::string_view kPostScript = R"(
  d.getElementById('bugtitle').value='';
  d.getElementById('bugdesc').value='';
  d.getElementById('clientlog').value='line one';
  var btn=d.getElementById('btn-reportbug');
  btn.click();
  var busy=btn.disabled+' '+btn.textContent;
  return new Promise(function(done){var n=0;(function wait(){
    var m=d.getElementById('bugmsg'),diag=d.getElementById('serverdiag').textContent;
    if((m.textContent&&diag!=='loading\u2026')||n++>200){var a=m.querySelector('a');
      done(JSON.stringify({busy:busy,msg:m.textContent,href:a?a.getAttribute('href'):null,label:btn.textContent,
        disabled:btn.disabled,diag:diag,relay:d.getElementById('relaybase').textContent}));}
    else setTimeout(wait,25);})();});)";

TEST(BugPageBrowser, PostsAReportAndShowsItsLink) {
  auto chromium = qy::testing::find_chromium();
  if (!chromium) GTEST_SKIP() << "chromium is not installed";
  qy::testing::ScopedEnv env;
  env.unset("BASE_PATH");
  // The route handler writes `posted` while serving and the test body reads it later, possibly on
  // another thread.
  std::mutex mu;
  std::string posted;
  qy::http::Router router;
  router.get("/report-bug", [](qy::http::Request&) { return handlers::report_bug_page(nullptr); });
  router.get("/api/diagnostics", [](qy::http::Request&) { return qy::http::Response::json(200, R"({"up":true})"); });
  router.get("/api/mesh/peers", [](qy::http::Request&) { return qy::http::Response::json(200, "[]"); });
  router.post("/api/report-bug", [&](qy::http::Request& req) {
    std::lock_guard lk(mu);
    posted = req.read_all(1 << 20).value_or("");
    // The id has angle brackets on purpose: the message must show them as text, and the link must
    // carry them as %3C and %3E.
    return qy::http::Response::json(200, R"({"id":"bug<1>","ipfs_cid":"bafyX"})");
  });
  router.get("/check", [](qy::http::Request&) {
    return qy::http::Response::html(200, qy::testing::browser_harness(kPostScript));
  });
  qy::testing::LoopbackServer server{qy::http::App(std::move(router))};
  qy::testing::Browser browser(*chromium);
  auto run = browser.run(server.base_url() + "/check", "/report-bug");
  ASSERT_TRUE(run.ok) << run.dom << run.log;
  EXPECT_TRUE(run.errors.empty()) << run.errors.size();
  auto seen = nlohmann::json::parse(run.result);
  EXPECT_EQ(seen["busy"], "true ⏳ Posting...");
  EXPECT_EQ(seen["msg"], "posted as bug<1> — link (IPFS: bafyX)");
  EXPECT_EQ(seen["href"], "/paste/bug%3C1%3E");
  EXPECT_EQ(seen["label"], "Report bug");
  EXPECT_EQ(seen["disabled"], false);
  EXPECT_EQ(seen["diag"], "{\n  \"up\": true\n}");
  EXPECT_EQ(seen["relay"], "see peers above");
  std::lock_guard lk(mu);
  // Compared as parsed JSON, so key order does not matter. The blank fields became the default
  // title and description, with the client log appended below the rule.
  EXPECT_EQ(nlohmann::json::parse(posted),
            nlohmann::json::parse(R"({"title":"Bug Report","description":"No description provided\n\n---\nEmbedded client log:\nline one"})"));
}

}  // namespace
