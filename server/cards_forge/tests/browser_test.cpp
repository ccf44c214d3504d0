// The cards' scripts in headless chromium against same-origin stand-ins of
// the zone API, the pipeline API, the plan service and paste creation: no
// script error, and each card shows what its stand-in answered.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include <nlohmann/json.hpp>

#include "lib/http/router.hpp"
#include "lib/text/text.hpp"
#include "server/cards_forge/cards.hpp"
#include "tests/support/browser.hpp"
#include "tests/support/loopback.hpp"

namespace {

namespace p = quillory::plugins;
using qy::http::Request;
using qy::http::Response;

std::string page(const std::string& cards) {
  return "<!DOCTYPE html><html><head><meta charset=\"UTF-8\"></head><body>" + cards + "</body></html>";
}

// The route handlers and the test body share posted and script, and both take mu to touch them.
// GoogleTest builds a new fixture for each test, so the log and the poll count start empty every
// time.
class CardScripts : public ::testing::Test {
 protected:
  void SetUp() override {
    auto chromium = qy::testing::find_chromium();
    // A skip raised in SetUp keeps the test body from running, so no test meets an unset browser
    // or server.
    if (!chromium) GTEST_SKIP() << "chromium is not installed";
    browser.emplace(*chromium);
    qy::http::Router router;
    // The body is captured by value because the handler is called long after this lambda's
    // argument is gone.
    auto json = [](std::string body) { return [body](Request&) { return Response::json(200, body); }; };
    auto record = [this](std::string body) {
      return [this, body](Request& req) {
        std::lock_guard lock(mu);
        // Logged as path, one space, then body; the space is there even when the body is empty. A
        // body that cannot be read within 1 MiB is logged as empty.
        posted.push_back(req.path + " " + req.read_all(1 << 20).value_or(""));
        return Response::json(200, body);
      };
    };
    // Zone API behind the same-origin forward.
    router.get("/gh-api/health", json("{}"));
    // The second record has a key but no title, to exercise the fallback in the preview.
    router.get("/gh-api/state", json(R"({"result":{"records":[{"title":"T1","number":7,"branch":"b1","task":"k"},
      {"key":"K2"}],"state_file":"/zone/state.json"}})"));
    // There is no module_count, so the card has to count the list itself. "extra<1>" checks that
    // module names are escaped.
    router.get("/gh-api/selinux/status", json(R"({"result":{"enforcing_config":"enforcing","policy":"targeted",
      "modules":["gh_zone","extra<1>"],"updated_unix":1}})"));
    router.get("/gh-api/vantre/status", json(R"({"result":{"dir":"/bench","files":["access.json","p.te"],
      "shards":["s1","s2"],"commitment":"c0ffee"}})"));
    router.post("/gh-api/vantre/verify",
                record(R"({"result":{"compliant":true,"root_commitment":"0123456789abcdefXYZ","total_shards":2}})"));
    // The J delimiter is needed because the url value contains a parenthesis followed by a quote,
    // which would end a plain raw string early. That url is also the case for links that are not
    // http(s).
    const std::string queue = R"J({"result":{"queue":[{"priority":3,"owner":"o","repo":"r","number":5,
      "title":"Fix <b>it</b>","tests":{"state":"success","passed":2,"failed":1},"execution_ready":true,
      "branch":"main","head_repo":"f/r","base_repo":"o/r","security":[{"severity":"high","kind":"secret"}],
      "url":"javascript:alert(1)"}],"repos":["o/r"],"generated_at":"G1"}})J";
    router.get("/gh-api/pr-queue", json(queue));
    router.post("/gh-api/triage", record(queue));
    router.post("/gh-api/dispatch", record(R"({"result":{"strategy":"rerun","run":{"id":42,"status":"queued",
      "url":"https://ci.example/run/42"},"ref":"main","why":"failed before"}})"));
    // Pipeline API behind the server's proxy.
    router.get("/pipeline-api/pipelines", json(R"({"pipelines":["build"]})"));
    router.post("/pipeline-api/pipelines/{name}/run", record(R"({"started":"build"})"));
    router.get("/pipeline-api/pipelines/{name}/logs", [this](Request&) {
      // The first request is answered "running" and later ones "done", so the card must ask at
      // least twice to reach the final text.
      int n = ++polls;
      return Response::json(200, n < 2 ? R"({"state":"running","output":""})"
                                       : R"({"state":"done","exit":0,"output":"built ok","artifact":"a.tar"})");
    });
    router.get("/pipeline-api/approvals/{id}", json(R"({"id":"ship-1","state":"pending"})"));
    router.post("/pipeline-api/approvals/{id}/decide", record(R"({"decision":"approve","recorded":true})"));
    // The plan service through its tile mount.
    router.get("/tile/plan/api/state", json(R"({"plan":"plan","state":"idle"})"));
    // Paste creation for the restore card.
    router.post("/paste", record(R"({"id":"20250101_000000_restore_decision"})"));
    router.get("/check", [this](Request&) {
      std::lock_guard lock(mu);
      return Response::html(200, qy::testing::browser_harness(script));
    });
    // Cards are rendered with an empty base path, so their requests go to this same server.
    router.get("/cards/{name}", [](Request& req) {
      std::string name(req.param("name").value_or(""));
      // The vantre card appears twice so that a test can show a click on one leaving the other
      // alone.
      if (name == "zone")
        return Response::html(200, page(p::ghzone::render_ghzone_tile_html("") +
                                        p::selinux::render_selinux_tile_html("") +
                                        p::vantre::render_vantre_tile_html("") + p::vantre::render_vantre_tile_html("")));
      if (name == "pipelight") return Response::html(200, page(p::pipelight::render_tile_html("p1", "", {"build"})));
      if (name == "approval")
        return Response::html(200, page(p::approval::render_tile_html("p1", "", {"ship-1", "deploy", "Ship?"})));
      if (name == "plan") return Response::html(200, page(p::plan::render_tile_html("p1", "", "plan")));
      if (name == "prq") return Response::html(200, page(p::pr_queue::render_pr_queue_tile_html("")));
      if (name == "restore") {
        auto r = p::restore::parse("[[restore-approval]]\nid = ops\na.git\t/srv/a.git\tweb\nb.git\t/srv/b.git\tdb\n");
        return Response::html(200, page(p::restore::render_tile_html("p1", "", *r)));
      }
      return Response::text(404, "no such page");
    });
    server = std::make_unique<qy::testing::LoopbackServer>(qy::http::App(std::move(router)));
    // A fatal failure here also stops the test body from running.
    ASSERT_TRUE(server->started());
  }

  qy::testing::PageRun run(const std::string& page_path, const std::string& script) {
    {
      std::lock_guard lock(mu);
      this->script = script;
    }
    auto r = browser->run(server->base_url() + "/check", page_path);
    EXPECT_TRUE(r.ok) << r.log;
    // EXPECT and not ASSERT, since ASSERT needs a function returning void. The front of the list
    // is read only when it is not empty.
    EXPECT_TRUE(r.errors.empty()) << page_path << ": " << (r.errors.empty() ? "" : r.errors.front());
    return r;
  }

  std::optional<qy::testing::Browser> browser;
  std::unique_ptr<qy::testing::LoopbackServer> server;
  std::mutex mu;
  std::vector<std::string> posted;
  std::string script;
  std::atomic<int> polls{0};
};

// Waits ms of (virtual) time, then answers the value of f().
std::string later(int ms, std::string_view expr) {
  // If expr is itself a promise, the outer one waits for it, which the pull request test uses to
  // chain further steps.
  return "return new Promise(function(done){setTimeout(function(){done(" + std::string(expr) + ");}," +
         std::to_string(ms) + ");});";
}

// Answers the value of expr once cond holds, or after ms of (virtual) time:
// a card that polls on its own timer is not raced against a fixed wait.
std::string once(std::string_view cond, int ms, std::string_view expr) {
  // The condition is tried at once and then every 100 ms. On timeout expr is still answered, so a
  // failing comparison prints what the card showed at that moment.
  return "return new Promise(function(done){var t0=Date.now();(function p(){if((" + std::string(cond) +
         ")||Date.now()-t0>" + std::to_string(ms) + ")done(" + std::string(expr) + ");else setTimeout(p,100);})();});";
}

TEST_F(CardScripts, ZoneCardsPollTheZone) {
  auto r = run("/cards/zone",
               "var t=function(c){return d.querySelector('.'+c).textContent;};"
               "d.querySelectorAll('.vt-verify')[1].click();" +
                   later(1500,
                         "JSON.stringify({gz:t('gz-status'),count:t('gz-count'),prev:t('gz-preview'),"
                         "ss:t('ss-enf')+'|'+t('ss-pol')+'|'+t('ss-count'),chips:d.querySelector('.ss-chips').innerHTML,"
                         "vt:t('vt-status')+'|'+t('vt-shards')+'|'+t('vt-commit'),phases:t('vt-phases'),"
                         "out0:d.querySelectorAll('.vt-out')[0].textContent,out1:d.querySelectorAll('.vt-out')[1].textContent})"));
  // Parsing without exceptions gives a discarded value on bad input; the next line then fails and
  // prints the raw result.
  auto j = nlohmann::json::parse(r.result, nullptr, false);
  ASSERT_TRUE(j.is_object()) << r.result;
  EXPECT_EQ(j["gz"], "healthy · /zone/state.json");
  EXPECT_EQ(j["count"], "2");
  // The record without a title shows its key, "K2", and gets no branch line.
  EXPECT_EQ(j["prev"], "▪ T1  #7\n   branch b1 · task k\n▪ K2");
  EXPECT_EQ(j["ss"], "enforcing|targeted|2");
  std::string chips = j["chips"];
  EXPECT_NE(chips.find("✓ gh_zone"), std::string::npos);
  EXPECT_NE(chips.find("✗ kagenti_agents"), std::string::npos);
  EXPECT_NE(chips.find("extra&lt;1&gt;"), std::string::npos);
  EXPECT_EQ(j["vt"], "bench dir located|2|c0ffee");
  EXPECT_EQ(j["phases"], "✓ record  ·  ✓ generate  ·  ○ lean  ·  ○ semodule  ·  ✓ chain");
  // The button of the second card writes only that card's output.
  EXPECT_EQ(j["out0"], "");
  EXPECT_EQ(j["out1"], "✓ COMPLIANT — root 0123456789abcdef · 2 shards");
}

TEST_F(CardScripts, PipelightRunsAndFollowsTheLogs) {
  auto r = run("/cards/pipelight",
               "d.querySelectorAll('.pipelight-btn')[1].click();" +
                   once("d.getElementById('pipelight-out-p1').textContent.indexOf('done')>=0", 9000,
                        "d.getElementById('pipelight-out-p1').textContent"));
  // This text can only come from the second log answer, as the first has no exit code, output or
  // artifact.
  EXPECT_EQ(r.result, "build — done (exit 0)\n\nbuilt ok\n\n--- artifact ---\na.tar");
  std::lock_guard lock(mu);
  ASSERT_EQ(posted.size(), 1u);
  // The trailing space is the log's separator before an empty body.
  EXPECT_EQ(posted[0], "/pipeline-api/pipelines/build/run ");
}

TEST_F(CardScripts, ApprovalRecordsADecision) {
  auto r = run("/cards/approval",
               "d.querySelector('.approval-btn').click();" +
                   once("d.getElementById('approval-out-p1').textContent.indexOf('\"recorded\"')>=0", 5000,
                        "d.getElementById('approval-out-p1').textContent"));
  EXPECT_EQ(r.result, "{\n  \"decision\": \"approve\",\n  \"recorded\": true\n}");
  std::lock_guard lock(mu);
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0], "/pipeline-api/approvals/ship-1/decide {\"decision\":\"approve\"}");
}

TEST_F(CardScripts, PlanReadsTheState) {
  auto r = run("/cards/plan",
               "d.querySelector('.plan-btn').click();" +
                   once("d.getElementById('plan-out-p1').textContent.indexOf('\"state\"')>=0", 5000,
                        "d.getElementById('plan-out-p1').textContent"));
  EXPECT_EQ(r.result, "{\n  \"plan\": \"plan\",\n  \"state\": \"idle\"\n}");
}

TEST_F(CardScripts, PrQueueLoadsTriagesAndDispatches) {
  // confirm is replaced so that no dialog holds up the clicks. The steps run one after another
  // with 600 ms between them: load, dispatch, then triage, with the status line read after each
  // because the next step overwrites it.
  auto r = run("/cards/prq",
               "w.confirm=function(){return true;};var t=function(c){return d.querySelector('.'+c).textContent;};" +
                   later(600,
                         "(function(){var s={load:t('prq-status'),row:t('prq-row'),href:d.querySelector('.prq-row a')"
                         ".getAttribute('href')};d.querySelector('.prq-row button').click();"
                         "return new Promise(function(ok){setTimeout(function(){s.dispatch=t('prq-status');"
                         "s.out=t('prq-out');s.button=d.querySelector('.prq-row button').textContent;"
                         "d.querySelector('.prq-triage').click();setTimeout(function(){s.triage=t('prq-status');"
                         "ok(JSON.stringify(s));},600);},600);});})()"));
  auto j = nlohmann::json::parse(r.result, nullptr, false);
  ASSERT_TRUE(j.is_object()) << r.result;
  EXPECT_EQ(j["load"], "1 PRs · built G1 · o/r");
  EXPECT_EQ(j["row"], "[3]  o/r #5  Fix <b>it</b>actions success (2✓ 1✗ 0⏳) · ready yes · branch main (fork f/r → re-run) "
                      "· high:secret▶ DispatchPR ↗");
  EXPECT_EQ(j["href"], "#");  // only http(s) links leave the card
  EXPECT_EQ(j["dispatch"], "re-ran run 42 on main — failed before");
  EXPECT_EQ(j["out"], "run queued: 42 queued\nhttps://ci.example/run/42");
  EXPECT_EQ(j["button"], "✅ re-running");
  // Only the start is compared, because the rest of the line depends on elapsed time.
  EXPECT_TRUE(std::string(j["triage"]).starts_with("triaged 1 PRs in ")) << j["triage"];
  std::lock_guard lock(mu);
  // The initial queue load is a GET and is not logged, leaving the dispatch first and the triage
  // second.
  ASSERT_EQ(posted.size(), 2u);
  EXPECT_EQ(posted[0], "/gh-api/dispatch {\"owner\":\"o\",\"repo\":\"r\",\"branch\":\"main\",\"head_repo\":\"f/r\"}");
  EXPECT_EQ(posted[1], "/gh-api/triage {\"repos\":[\"o/r\"],\"max_prs\":10}");
}

TEST_F(CardScripts, RestoreRecordsTheSelection) {
  // Pressing the "db" chip hides a.git, so selecting all shown rows ticks b.git alone. The status
  // is read before the record button is clicked.
  auto r = run("/cards/restore",
               "var t=d.querySelector('.ra-tile');t.querySelector('.ra-chip[data-tag=\"db\"]').click();"
               "t.querySelector('.ra-all').click();var stat=t.querySelector('.ra-stat').textContent;"
               "t.querySelector('.ra-go').click();" +
                   later(800, "stat+'|'+t.querySelector('.ra-out').textContent+'|'+t.querySelector('.ra-out a')"
                              ".getAttribute('href')"));
  EXPECT_EQ(r.result, "1 selected · 1 of 2 shown|recorded ✓ 20250101_000000_restore_decision|/paste/"
                      "20250101_000000_restore_decision");
  std::lock_guard lock(mu);
  ASSERT_EQ(posted.size(), 1u);
  // The path has no space in it, so everything after the first one is the JSON body.
  auto body = nlohmann::json::parse(posted[0].substr(posted[0].find(' ') + 1), nullptr, false);
  ASSERT_TRUE(body.is_object()) << posted[0];
  std::string content = body["content"];
  // The paste's id "ops" gains the "-decision" suffix. The approval time changes on every run, so
  // the check stops at its opening quote.
  EXPECT_TRUE(content.starts_with("[[restore-approval]]\nid = \"ops-decision\"\nquestion = \"approved 1 of 2 items\"\n"
                                  "approved = \""))
      << content;
  // The row is written with name and path only; its "db" tag is not carried over.
  EXPECT_TRUE(content.ends_with("\"\n\nb.git\t/srv/b.git\n")) << content;
  // The decision paste is a restore block again.
  auto again = p::restore::parse(content);
  ASSERT_TRUE(again);
  // The script writes the id in quotes, and it reads back without them.
  EXPECT_EQ(again->id, "ops-decision");
  EXPECT_EQ(again->items.size(), 1u);
}

}  // namespace
