// The cards in a real headless chromium: a page carrying every card loads
// without a script error, the QR forge draws what a split answers, and the
// task-enricher and repo-onboard rows run an operation through a stand-in
// tile that wants a tile session first.
#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "lib/http/body.hpp"
#include "lib/http/router.hpp"
#include "lib/http/server.hpp"
#include "lib/text/text.hpp"
#include "server/cards_data/cards.hpp"
#include "server/cards_data/fs_dedup.hpp"
#include "server/cards_data/ipfs_card.hpp"
#include "server/cards_data/lean_ctx.hpp"
#include "tests/support/browser.hpp"
#include "tests/support/loopback.hpp"

namespace {

namespace p = quillory::plugins;

// args is JSON kept inside a text, because value_to_string gives empty text for a real object. It
// fills the row's input field and comes back from the tile as 'ran document {"path":"x"}'.
const std::string kEnricher =
    R"({"tile":"task-enricher","plugin":{"name":"task-enricher","version":"0.2"},"ops":[{"name":"document","does":"d","args":"{\"path\":\"x\"}"}]})";
const std::string kOnboard =
    R"({"tile":"repo-onboard","plugin":{"name":"ro","version":"1","loaded":true},"ops":[{"name":"scan","does":"d","input":"{\"deep\":true}"}],"next":[{"title":"t","why":"w","cmd":"make it"}]})";

// Renders a card through its detect action. at throws when tile_html is missing, so content that
// its plug-in no longer recognises raises an exception here instead of quietly leaving the card
// out; only a failed execute gives empty text.
std::string run_card(std::unique_ptr<quillory::plugin::Plugin> plugin, const std::string& content) {
  quillory::plugin::PluginInput in{"p1", content, "text/plain", "", {{"action", "detect"}}};
  auto out = plugin->execute(in);
  return out ? out->at("tile_html") : "";
}

// The scripts of all these cards share one window, so a global name used by two of them can show
// up here as a script error.
std::string every_card() {
  std::string html = "<!DOCTYPE html><html><head><meta charset=\"utf-8\"></head><body>";
  html += p::screenshot::render_screenshot_tile_html("p1", "");
  html += p::textdex::render_textdex_tile_html("p1", "");
  html += p::doredorev::render_doredorev_tile_html("p1", "");
  html += p::lirrow::render_tile_html("p1", "");
  // The second card of this kind, with another id, lets kLirrow check that the resolved base is
  // shared within the page.
  html += p::lirrow::render_tile_html("p2", "");
  html += p::goap::render_tile_html("p1", "");
  html += p::p2p::render_p2p_tile_html("p1", "");
  html += quillory::github_refs::render_tile_html("p1", "", quillory::github_refs::parse_refs("github.com/o/r/pull/7"));
  html += p::task_enricher::render_tile_html(kEnricher, "");
  html += p::repo_onboard::render_tile_html(kOnboard, "");
  html += p::qr::render_forge_html("");
  html += p::lean_ctx::render_lean_ctx_tile_html("p1", "");
  html += p::qr::render_telemetry_html("");
  html += run_card(p::task::make_plugin(), "todo");
  html += run_card(p::planner::make_plugin(), "plan");
  html += run_card(p::provenor::make_plugin(), "task");
  return html + "</body></html>";
}

// The script helpers every check uses.
const std::string kUntil =
    "function until(f,ms){return new Promise(function(res,rej){var t0=Date.now();(function loop(){var v;try{v=f();}"
    "catch(e){}if(v)return res(v);if(Date.now()-t0>(ms||30000))return rej(new Error('timed out'));setTimeout(loop,20);})();});}\n";

// Lists the root classes that are absent, so a failure names the card. The planner press then
// proves a round trip to its plug-in, and the wait for "events" that the telemetry panel fills
// without a press. until retries every 20 ms, for 30 seconds by default, and swallows exceptions,
// so an element that is not there yet counts as not ready.
const std::string kEveryCard = kUntil + R"JS(
var kinds=['screenshot-tile','textdex-tile','doredorev-tile','marrowcap','aimwright','p2p-tile','github-tile','task-enricher-tile','repo-harrowell','qr-forge','qr-telemetry','lean-ctx-tile','task-tile','planner-tile','provenor-tile'];
var missing=kinds.filter(function(k){return !d.querySelector('.'+k);});
d.querySelector('.planner-btn').click();
return until(function(){var o=d.getElementById('planner-output-p1');return o&&o.textContent.indexOf('Error')>=0&&o.textContent;}).then(function(t){
return until(function(){var c=d.getElementById('qr-tel-counts');return c&&c.textContent.indexOf('events')>=0;}).then(function(){
return 'missing=['+missing.join(',')+'] planner='+t.split('\n')[0]+' panel=ok';});});)JS";

// Draws 21 modules directly, then probes pixels. With 5 pixels a module and a border of 4 modules,
// the top left module covers 20 to 24: (20,20) and (24,24) must be black, while (25,20) in the
// next module and (2,2) in the border are white, hence kkww. The Split press waits until the
// status reads "config loaded", so that message is already past when the split writes its own.
const std::string kQr = kUntil + R"JS(
var cv=d.createElement('canvas');var side=w.qrDraw(cv,21,'gAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=');
var g=cv.getContext('2d');function px(x,y){var p=g.getImageData(x,y,1,1).data;return p[0]===0?'k':'w';}
var drawn=side+' '+cv.width+' '+px(20,20)+px(24,24)+px(25,20)+px(2,2);
var big=d.createElement('canvas');var s2=w.qrDraw(big,46,'');var s3=w.qrDraw(d.createElement('canvas'),78,'');
d.getElementById('qr-text').value='hello';
return until(function(){return d.getElementById('qr-status').textContent.indexOf('config loaded')===0;}).then(function(){
d.querySelector('button[onclick="qrSplit()"]').click();
return until(function(){return d.querySelector('#qr-grid canvas');});}).then(function(c){
return drawn+' '+s2+' '+s3+' split='+c.width+' status='+d.getElementById('qr-status').textContent;});)JS";

// The lean-ctx card posts its inputs for "call" and "snapshot" and shows the
// answer as text.
const std::string kLeanCtx = kUntil + R"JS(
function shown(word){return until(function(){var o=d.getElementById('lean-ctx-output-p1');return o&&o.textContent.indexOf(word)>=0&&o.textContent;});}
d.getElementById('lean-ctx-tool-p1').value='ctx_read';
d.getElementById('lean-ctx-args-p1').value='{"path":"a"}';
d.querySelector('.lean-ctx-btn[onclick*="call"]').click();
return shown('OK').then(function(t){
d.querySelector('.lean-ctx-btn[onclick*="snapshot"]').click();
return shown('Error').then(function(u){
return t+'|'+u+'|'+(d.getElementById('lean-ctx-output-p1').querySelector('b')?'markup':'text');});});)JS";

// Two proof cards share one resolved base: the second press sends no probe
// (the one health request after the first probe is the Health button's own).
const std::string kLirrow = kUntil + R"JS(
var b=d.querySelectorAll('.lirrow-btn');b[2].click();
return until(function(){var o=d.getElementById('lirrow-out-p1');return o.textContent.indexOf('"checks"')>=0&&o.textContent;}).then(function(one){
b[4].click();return until(function(){var o=d.getElementById('lirrow-out-p2');return o.textContent==='up'&&o.textContent;}).then(function(two){
return fetch('/probe-count').then(function(r){return r.text();}).then(function(n){return one+'|'+two+'|'+n;});});});)JS";

// The IPFS card's Stat button posts the CID the card shows; a failed action
// (500 with an error member) shows as its "error: " line.
const std::string kIpfs = kUntil + R"JS(
var b=d.querySelectorAll('.ipfs-btn');b[0].click();
return until(function(){var o=d.getElementById('ipfs-output-p1');return o.textContent.indexOf('cid')===0&&o.textContent;}).then(function(one){
b[1].click();return until(function(){var o=d.getElementById('ipfs-output-p1');return o.textContent.indexOf('error')===0&&o.textContent;}).then(function(two){
return one+'|'+two;});});)JS";

// The fs-dedup card shows an answer's "html" as markup and its "error" as
// text, and gives the button back.
const std::string kInventory =
    R"({"fs-dedup-version":1,"reclaimable_bytes":0,"top_groups":[{"sha256":"abcdef0123","paths":["/a","/b"]}]})";
// Both waits include the disabled flag, so the labels are read after the card has handed the
// buttons back. b[2] gets the lookup answer, which holds bold tags; finding no b element in the
// output shows that it was set as text.
const std::string kFsDedup = kUntil + R"JS(
var b=d.querySelectorAll('.tile[data-tile="fs-dedup"] button');var out=d.querySelector('.tile-output');
b[0].click();
return until(function(){return out.querySelector('table.fsd')&&!b[0].disabled;}).then(function(){
var one=out.querySelectorAll('code').length+' '+b[0].textContent;b[2].click();
return until(function(){return out.textContent.indexOf('gone')>=0&&!b[2].disabled;}).then(function(){
return one+'|'+out.textContent+'|'+(out.querySelector('b')?'markup':'text')+'|'+b[2].textContent;});});)JS";

// One row's flow: run (refused), log in, the run repeats and answers.
std::string flow(const std::string& prefix) {
  // With "te" the selectors become .te-op, .te-run, .te-login and so on; a card fits this flow
  // only if its rows follow that naming. seen gathers four entries: the 401 text, the failed login
  // after 'wrong', the answer after 't0k', and the display value of the login block. The waits
  // look for the text of their own stage because the stages reuse one result element.
  return kUntil + "var row=d.querySelector('." + prefix + "-op');row.querySelector('." + prefix + "-run').click();\n" +
         "var seen=[];return until(function(){return row.querySelector('." + prefix +
         "-login').style.display==='block';}).then(function(){seen.push(row.querySelector('." + prefix +
         "-res').textContent);row.querySelector('." + prefix + "-token').value='wrong';row.querySelector('." + prefix +
         "-login-go').click();return until(function(){return row.querySelector('." + prefix +
         "-res').textContent.indexOf('login failed')===0;});}).then(function(){seen.push(row.querySelector('." + prefix +
         "-res').textContent);row.querySelector('." + prefix + "-token').value='t0k';row.querySelector('." + prefix +
         "-login-go').click();return until(function(){return row.querySelector('." + prefix +
         "-res').textContent.indexOf('ran ')===0;});}).then(function(){seen.push(row.querySelector('." + prefix +
         "-res').textContent);seen.push(row.querySelector('." + prefix +
         "-login').style.display);return seen.join(' | ');});";
}

// GoogleTest builds a new fixture for each test, so the server and its probe counter start fresh
// and the tests do not depend on their order.
class CardsBrowser : public ::testing::Test {
 protected:
  void SetUp() override {
    auto chromium = qy::testing::find_chromium();
    // A skip in SetUp keeps the test body from running, so the tests may dereference browser
    // without checking it.
    if (!chromium) GTEST_SKIP() << "chromium is not installed";
    browser.emplace(*chromium);
    qy::http::Router router;
    router.get("/cards", [](qy::http::Request&) { return qy::http::Response::html(200, every_card()); });
    router.get("/ipfs-card", [](qy::http::Request&) {
      return qy::http::Response::html(
          200, "<!DOCTYPE html><html><head><meta charset=\"utf-8\"></head><body>" +
                   p::ipfs::render_ipfs_tile_html("p1", "", "[[ipfs]] QmYwAPJzv5CZsnA625s3Xf2nemtYgPpHdWEz79ojWnPbdG") +
                   "</body></html>");
    });
    // Echoes the CID it was sent, so the test sees what the card posted and not a fixed answer.
    // The action fetch gets a 500 instead, to exercise the error line.
    router.post("/plugin/ipfs/{id}", [](qy::http::Request& req) {
      auto body = qy::http::raw_body(req);
      auto j = nlohmann::json::parse(body ? *body : std::string("{}"));
      if (j["action"] == "fetch") return qy::http::Response::json(500, R"({"error":"<b>no</b> node"})");
      return qy::http::Response::json(200, nlohmann::json{{"cid", j["cid"]}, {"kind", "<i>block</i>"}}.dump());
    });
    router.get("/api/qr/config", [](qy::http::Request&) {
      return qy::http::Response::json(200, R"({"config":{"chunk_size":300,"ec":"M","label":""}})");
    });
    // This fixed answer supplies the parts of the expected status line: total 1, bytes 5, the id,
    // the crc32, chunk_size 300 and ec M. Its width of 21 makes the canvas 145 pixels wide, the
    // split=145 of the result.
    router.post("/api/qr/split", [](qy::http::Request&) {
      return qy::http::Response::json(
          200, R"({"id":"a1b2c3","crc32":"0f3d9a11","total":1,"chunk_size":300,"ec":"M","label":"","bytes":5,)"
               R"("chunks":[{"index":1,"frame":"QR1|a1b2c3|1/1|0f3d9a11||aGVsbG8=","chars":5,"width":21,)"
               R"("bits_b64":"gAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="}]})");
    });
    router.get("/api/qr/telemetry", [](qy::http::Request&) {
      return qy::http::Response::json(
          200, R"({"summary":{"total":2,"split_events":1,"verified":1,"failed":0,"bytes":5,"chunks":1,"common":"300/M",)"
               R"("mean_chunks":1,"by_kind":{"split":1},"hourly":[{"hour":"2026-01-01T10","events":2,"bytes":5}],)"
               R"("recent":[],"model":{"samples":1,"notes":[]}},"config":{"chunk_size":300,"ec":"M","label":""},"log_bytes":10})");
    });
    router.get("/fsd-card", [](qy::http::Request&) {
      return qy::http::Response::html(200, "<!DOCTYPE html><html><head><meta charset=\"utf-8\"></head><body>" +
                                               p::fs_dedup::render_tile_html(kInventory, "", "p1") + "</body></html>");
    });
    // Groups through the plug-in itself; the lookup answers an error in markup.
    router.post("/plugin/fs-dedup/{id}", [](qy::http::Request& req) {
      auto body = qy::http::raw_body(req);
      // The map takes only string values: a card that posted a number or an object would make get
      // throw, so this also pins the form of the request.
      auto params = nlohmann::json::parse(body ? *body : std::string("{}")).get<std::map<std::string, std::string>>();
      if (params["action"] == "lookup")
        return qy::http::Response::json(200, R"({"error":"<b>block</b> gone","status":"error"})");
      quillory::plugin::PluginInput in{std::string(req.param("id").value_or("")), kInventory, "text/plain", "", params};
      auto out = p::fs_dedup::make_plugin()->execute(in);
      return qy::http::Response::json(200, nlohmann::json(*out).dump());
    });
    // The lean-ctx card's route answers with the body it was sent, in markup.
    router.post("/plugin/lean-ctx/{id}", [](qy::http::Request& req) {
      auto body = qy::http::raw_body(req);
      std::string sent = body ? *body : std::string();
      // The quotes are part of the search, so it matches the JSON text "snapshot" and not the bare
      // word. The call press gets ok and the snapshot press gets error, so one route covers both
      // ways the card shows an answer.
      bool snapshot = sent.find("\"snapshot\"") != std::string::npos;
      return qy::http::Response::json(
          200, nlohmann::json{{"status", snapshot ? "error" : "ok"}, {"output", "<b>" + sent + "</b>"}}.dump());
    });
    // The plug-in route of the planner card, run on the plug-in itself.
    router.post("/plugin/planner/{id}", [](qy::http::Request& req) {
      auto body = qy::http::raw_body(req);
      auto params = nlohmann::json::parse(body ? *body : std::string("{}")).get<std::map<std::string, std::string>>();
      quillory::plugin::PluginInput in{std::string(req.param("id").value_or("")), "plan", "text/plain", "", params};
      auto out = p::planner::make_plugin()->execute(in);
      return qy::http::Response::json(200, nlohmann::json(*out).dump());
    });
    // The proof service behind the same-origin path, counting health probes.
    auto probes = std::make_shared<std::atomic<int>>(0);
    // The counter is held by shared_ptr because the handlers outlive SetUp, and it is atomic
    // because requests may be handled on different threads.
    router.get("/lirrow/api/health", [probes](qy::http::Request&) {
      ++*probes;
      return qy::http::Response::text(200, "up");
    });
    router.get("/lirrow/api/checks", [](qy::http::Request&) {
      return qy::http::Response::json(200, R"({"checks":["<b>x</b>"]})");
    });
    router.get("/probe-count", [probes](qy::http::Request&) {
      return qy::http::Response::text(200, std::to_string(probes->load()));
    });
    // A tile that wants a tile session, which the login route starts.
    auto tile = [](qy::http::Request& req) {
      // The first request has no cookie and gets the 401 that opens the login field. After the
      // login, the echo names the operation from the path and the body as received, which shows
      // that both survived the trip through the row's attributes.
      auto cookie = req.header("Cookie");
      if (!cookie || cookie->find("tile=ok") == std::string_view::npos)
        return qy::http::Response::text(401, "tile session required");
      auto body = qy::http::raw_body(req);
      return qy::http::Response::text(200, "ran " + std::string(req.param("op").value_or("")) + " " +
                                               (body ? *body : std::string("?")));
    };
    router.post("/tile/task-enricher/{op}", tile);
    router.post("/tile/repo-onboard/{op}", tile);
    router.post("/api/tiles/login", [](qy::http::Request& req) {
      auto body = qy::http::raw_body(req);
      // The search includes the quotes, so the token must be the whole JSON text: t0k passes, and
      // wrong gets the 403 that the row shows as "login failed".
      if (!body || body->find("\"t0k\"") == std::string::npos) return qy::http::Response::text(403, "bad token");
      auto r = qy::http::Response::json(200, R"({"ok":true})");
      // Path=/ is needed: by default a browser limits the cookie to /api/tiles, taken from the
      // login route, and would not send it to /tile/.
      r.header("Set-Cookie", "tile=ok; Path=/");
      return r;
    });
    // The first pair spells out its type so that the braced list has one to deduce; the others
    // convert to it. The handlers copy script because the loop variable is gone when a request
    // arrives.
    for (auto [path, script] : {std::pair<std::string, std::string>{"/check-every", kEveryCard},
                                {"/check-qr", kQr},
                                {"/check-ipfs", kIpfs},
                                {"/check-lean-ctx", kLeanCtx},
                                {"/check-fsd", kFsDedup},
                                {"/check-lirrow", kLirrow},
                                {"/check-te", flow("te")},
                                {"/check-ro", flow("ro")}})
      router.get(path, [script](qy::http::Request&) {
        return qy::http::Response::html(200, qy::testing::browser_harness(script));
      });
    // Routes must be added above this line, since the router is moved into the app here. A failed
    // start ends SetUp with a fatal failure, which also keeps the test body from running.
    server = std::make_unique<qy::testing::LoopbackServer>(qy::http::App(std::move(router)));
    ASSERT_TRUE(server->started());
    base = server->base_url();
  }

  std::optional<qy::testing::Browser> browser;
  std::unique_ptr<qy::testing::LoopbackServer> server;
  std::string base;
};

TEST_F(CardsBrowser, APageWithEveryCardRunsWithoutScriptErrors) {
  auto run = browser->run(base + "/check-every", "/cards");
  ASSERT_TRUE(run.ok) << run.result << qy::text::join(run.errors, "\n");
  // An error is the planner answer wanted here: the press only has to reach the plug-in and come
  // back, and the check keeps the first line of the text.
  EXPECT_EQ(run.result, "missing=[] planner=\u274C Error panel=ok");
  EXPECT_TRUE(run.errors.empty()) << qy::text::join(run.errors, "\n");
}

TEST_F(CardsBrowser, QrForgeDrawsTheModulesOfASplit) {
  auto run = browser->run(base + "/check-qr", "/cards");
  ASSERT_TRUE(run.ok) << run.dom << run.log;
  // 21 modules at 5 pixels with a quiet zone of 4: 145 pixels; 46 modules at
  // 4 pixels, 78 at 3.
  EXPECT_EQ(run.result,
            "145 145 kkww 216 258 split=145 status=1 code \u00B7 5 bytes \u00B7 id a1b2c3 \u00B7 crc 0f3d9a11 \u00B7 300 "
            "char chunks \u00B7 M");
  EXPECT_TRUE(run.errors.empty()) << qy::text::join(run.errors, "\n");
}

TEST_F(CardsBrowser, IpfsCardSendsItsCidAndShowsAnswersAsText) {
  auto run = browser->run(base + "/check-ipfs", "/ipfs-card");
  ASSERT_TRUE(run.ok) << run.dom << run.log;
  // cid stands before kind because nlohmann::json sorts object keys, whatever order the route
  // lists them in.
  EXPECT_EQ(run.result, "cid: QmYwAPJzv5CZsnA625s3Xf2nemtYgPpHdWEz79ojWnPbdG\nkind: <i>block</i>|error: <b>no</b> node");
  EXPECT_TRUE(run.errors.empty()) << qy::text::join(run.errors, "\n");
}

TEST_F(CardsBrowser, LeanCtxCardPostsItsInputsAndShowsAnswersAsText) {
  auto run = browser->run(base + "/check-lean-ctx", "/cards");
  ASSERT_TRUE(run.ok) << run.dom << run.log;
  // args is posted as a text, not as an object, so its quotes appear escaped inside the echoed
  // body. The closing "text" means that the echoed tags created no b element.
  EXPECT_EQ(run.result,
            "\u2705 OK\n<b>{\"action\":\"call\",\"tool\":\"ctx_read\",\"args\":\"{\\\"path\\\":\\\"a\\\"}\"}</b>|"
            "\u274C Error\n<b>{\"action\":\"snapshot\",\"path\":\"lean-ctx/status/latest\"}</b>|text");
  EXPECT_TRUE(run.errors.empty()) << qy::text::join(run.errors, "\n");
}

TEST_F(CardsBrowser, FsDedupCardShowsTablesAsMarkupAndErrorsAsText) {
  auto run = browser->run(base + "/check-fsd", "/fsd-card");
  ASSERT_TRUE(run.ok) << run.dom << run.log;
  // 3 counts the code elements in the output; the inventory has one group with one hash and two
  // paths.
  EXPECT_EQ(run.result, "3 \U0001F4DA Duplicate groups|<b>block</b> gone|text|\U0001F50E Look up sha256");
  EXPECT_TRUE(run.errors.empty()) << qy::text::join(run.errors, "\n");
}

TEST_F(CardsBrowser, ProofCardsShareTheResolvedBaseAndShowAnswersAsText) {
  auto run = browser->run(base + "/check-lirrow", "/cards");
  ASSERT_TRUE(run.ok) << run.dom << run.log;
  // The 2 is the first press's probe plus the Health button's own request; a second probe would
  // make it 3.
  EXPECT_EQ(run.result, "{\n  \"checks\": [\n    \"<b>x</b>\"\n  ]\n}|up|2");
  EXPECT_TRUE(run.errors.empty()) << qy::text::join(run.errors, "\n");
}

TEST_F(CardsBrowser, StatusDocumentRowsLogInToTheTileAndRunAgain) {
  struct Case {
    std::string check, want;
  } cases[] = {
      {"/check-te", "401 \u00B7 tile session required | login failed \u00B7 bad token | ran document {\"path\":\"x\"} | none"},
      {"/check-ro", "401 \u00B7 tile session required | login failed \u00B7 bad token | ran scan {\"deep\":true} | none"},
  };
  // Both cases expect a 401 first although they run in one test, so the cookie of the first login
  // must not reach the second run. The final none in want is the login block hidden again after
  // the token was accepted.
  for (const auto& c : cases) {
    auto run = browser->run(base + c.check, "/cards");
    ASSERT_TRUE(run.ok) << run.dom << run.log;
    EXPECT_EQ(run.result, c.want) << c.check;
    EXPECT_TRUE(run.errors.empty()) << qy::text::join(run.errors, "\n");
  }
}

}  // namespace
