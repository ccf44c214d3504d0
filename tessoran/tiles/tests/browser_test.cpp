// In chromium: the git and approval cards served under "/pastebin/", the
// git card's Log button posted to a stand-in action route, and the refusal
// shown in the card's frame; the ship and nixstore cards drawn; the
// zezezedav card's forms moved to the tile-api path by its own script.
#include <gtest/gtest.h>

#include <mutex>

#include <nlohmann/json.hpp>

#include "lib/text/text.hpp"
#include "tessoran/tiles/catalogue.hpp"
#include "tests/support/browser.hpp"
#include "tests/support/loopback.hpp"

namespace {

using namespace tessoran::tiles;
using qy::http::Request;
using qy::http::Response;

// The slashes and the question mark would change the path or start a query if the card put this id
// into a URL unencoded.
constexpr std::string_view kPasteId = "a/../b?x";

// The load listener is attached before the click, so the frame's answer cannot arrive unheard. The
// promise resolves once the frame has loaded, with the text read from the frame's own document.
constexpr std::string_view kPressLog = R"(
  var btn = d.querySelector('.git-tile button.git-btn');
  var frame = d.querySelector('.git-tile iframe');
  var approval = d.querySelector('.approval-tile form').getAttribute('action');
  return new Promise(function(done) {
    frame.addEventListener('load', function() {
      done(JSON.stringify({label: btn.textContent, frame: frame.name, approval: approval,
                           text: frame.contentDocument.getElementById('out').textContent}));
    });
    btn.click();
  });)";

// The answer travels the whole way: the card's form posts to the route below, the route asks the
// git kind itself for its answer, and the reply loads in the card's iframe.
TEST(TilesBrowser, GitLogButtonShowsTheRefusalInTheFrame) {
  auto chromium = qy::testing::find_chromium();
  if (!chromium) GTEST_SKIP() << "chromium is not installed";

  // The post handler writes the seen_ strings and the test body reads them, so both take mu. They
  // are declared before the server, whose handlers hold references to them, and so outlive it.
  std::mutex mu;
  std::string seen_path, seen_id, seen_body, seen_query;
  qy::http::Router router;
  router.get("/pastebin/cards", [](Request&) {
    TileInput git{std::string(kPasteId), "/pastebin/", "commit 1234"};
    TileInput approval{std::string(kPasteId), "/pastebin/", "[[approval]]\nid: deploy-42"};
    return Response::html(200, "<!doctype html><html><body>" + get("git")->render(git).value() +
                                   get("approval")->render(approval).value() + "</body></html>");
  });
  router.post("/pastebin/plugin/git/{id}", [&](Request& req) {
    std::string body = req.read_all(1 << 16).value_or("");
    // Stands when the form has no action field; with several, the last one wins.
    std::string action = "detect";
    for (auto& [k, v] : qy::text::parse_form(body))
      if (k == "action") action = v;
    {
      // The lock covers just the copies and is released before the answer is built.
      std::lock_guard lk(mu);
      seen_path = req.path;
      seen_id = std::string(req.param("id").value_or(""));
      seen_body = body;
      seen_query = req.query;
    }
    // An action the kind does not list gives an empty optional, which turns into the "unknown
    // action" text; "log" gets the refusal expected below.
    auto answer = get("git")->action_answer(action, TileInput{seen_id, "/pastebin/", ""});
    std::string output = answer ? (*answer)["output"].get<std::string>() : "unknown action: " + action;
    return Response::html(200, "<!doctype html><pre id=\"out\">" + qy::text::html_escape(output) + "</pre>");
  });
  router.get("/check", [](Request&) { return Response::html(200, qy::testing::browser_harness(kPressLog)); });
  qy::testing::LoopbackServer server{qy::http::App(std::move(router))};
  ASSERT_TRUE(server.started());

  qy::testing::Browser browser(*chromium);
  auto run = browser.run(server.base_url() + "/check", "/pastebin/cards");
  // A failed run ends the test here, before run.result is parsed as JSON.
  ASSERT_TRUE(run.ok) << run.dom << run.log;
  EXPECT_TRUE(run.errors.empty()) << run.errors.size() << (run.errors.empty() ? "" : run.errors[0]);
  auto result = nlohmann::json::parse(run.result);
  EXPECT_EQ(result["label"], "📜 Log");
  EXPECT_EQ(result["frame"], "git-output-a/../b?x");
  // The base path ends in a slash, and the card must not double it when it joins "pipeline-api".
  EXPECT_EQ(result["approval"], "/pastebin/pipeline-api/ui?decide=deploy-42");
  EXPECT_EQ(result["text"], "git actions disabled: no shell-out allowed");

  std::lock_guard lk(mu);
  // The path arrives still encoded, "/" as %2F and "?" as %3F, so the id stays one segment and the
  // query stays format=html; the router's parameter is the decoded id.
  EXPECT_EQ(seen_path, "/pastebin/plugin/git/a%2F..%2Fb%3Fx");
  EXPECT_EQ(seen_id, "a/../b?x");
  EXPECT_EQ(seen_query, "format=html");
  EXPECT_EQ(seen_body, "action=log");
}

// A width and height above the limits show that the chart is laid out, not just present in the
// document. The script tags are joined from pieces because a literal closing tag would end an
// inline script early; finding them in innerText shows that the paste's markup came out as text.
constexpr std::string_view kMeasure = R"(
  var svg = d.querySelector('svg');
  var box = svg.getBoundingClientRect();
  var isle = svg.querySelector('ellipse').getBoundingClientRect();
  var pre = d.querySelector('.nixstore-tile details pre');
  return JSON.stringify({wide: box.width > 300, tall: box.height > 100, isle: isle.width > 0,
                         ellipses: svg.querySelectorAll('ellipse').length,
                         orders: d.body.innerText.indexOf('<' + 'script>x<' + '/script>') >= 0,
                         plan: pre.textContent.split('\n')[1],
                         chips: d.querySelectorAll('.nixstore-tile tbody span').length});)";

TEST(TilesBrowser, ShipChartAndNixstoreCardDraw) {
  auto chromium = qy::testing::find_chromium();
  if (!chromium) GTEST_SKIP() << "chromium is not installed";
  qy::http::Router router;
  router.get("/cards", [](Request&) {
    const std::string h = "/nix/store/0123456789abcdfghijklmnpqrsvwxyz-";
    TileInput ship{"p1", "", "Ship of Vudozur <script>x</script>"};
    // Two versions of one package give the survey something to report. The ampersand in the name
    // tests both the HTML escaping and the shell quoting in the plan, where it has to stay inside
    // single quotes; version 1 is the one deleted.
    TileInput nix{"p1", "", h + "a&b-1 10\n" + h + "a&b-2 20"};
    return Response::html(200, "<!doctype html><html><head><meta charset=\"utf-8\"></head><body>" +
                                   get("ship")->render(ship).value() + get("nixstore")->render(nix).value() +
                                   "</body></html>");
  });
  router.get("/check", [](Request&) { return Response::html(200, qy::testing::browser_harness(kMeasure)); });
  qy::testing::LoopbackServer server{qy::http::App(std::move(router))};
  ASSERT_TRUE(server.started());

  qy::testing::Browser browser(*chromium);
  auto run = browser.run(server.base_url() + "/check", "/cards");
  ASSERT_TRUE(run.ok) << run.dom << run.log;
  EXPECT_TRUE(run.errors.empty()) << run.errors.size() << (run.errors.empty() ? "" : run.errors[0]);
  // Both sides are parsed, so key order does not count. Seventeen ellipses are the islands without
  // the ship, which is drawn with circles.
  EXPECT_EQ(nlohmann::json::parse(run.result),
            nlohmann::json::parse(R"({"wide":true,"tall":true,"isle":true,"ellipses":17,"orders":true,)"
                                  R"("plan":"nix-store --delete '/nix/store/0123456789abcdfghijklmnpqrsvwxyz-a&b-1'",)"
                                  R"("chips":2})"));
}

// The id with an apostrophe needs double quotes in the script. getAttribute gives the path as
// written, without the host, and the odd card's second form is the verify one.
constexpr std::string_view kSplit = R"(
  var plain = d.getElementById('lc-z1').querySelector('form').getAttribute('action');
  var odd = d.getElementById("lc-it's").querySelector('form');
  var verify = d.getElementById("lc-it's").querySelectorAll('form')[1].getAttribute('action');
  var viz = d.getElementById("lc-it's").querySelector('img').getAttribute('src');
  var frame = d.getElementById("lc-it's").querySelector('iframe');
  return new Promise(function(done) {
    frame.addEventListener('load', function() {
      done(JSON.stringify({plain: plain, odd: odd.getAttribute('action'), verify: verify, viz: viz,
                           text: frame.contentDocument.body.textContent}));
    });
    odd.querySelector('button').click();
  });)";

TEST(TilesBrowser, ZezezedavFormsPostThroughTheTileApiPath) {
  auto chromium = qy::testing::find_chromium();
  if (!chromium) GTEST_SKIP() << "chromium is not installed";

  std::mutex mu;
  std::string seen_path, seen_id, seen_body, seen_query;
  qy::http::Router router;
  router.get("/pastebin/x", [](Request&) {
    // One base path comes without a closing slash and the other with it, and both must lead to the
    // same "/pastebin/tile-api/" prefix.
    TileInput plain{"z1", "/pastebin", "[[zezezedav]] chunk_size=64 ecc=q label=book\nbody"};
    TileInput odd{"it's", "/pastebin/", "LC1|1/1|00|x|AA"};
    return Response::html(200, "<!doctype html><html><head><meta charset=\"utf-8\"></head><body>" +
                                   get("zezezedav")->render(plain).value() + get("zezezedav")->render(odd).value() +
                                   "</body></html>");
  });
  router.get("/pastebin/tile-api/api/zezezedav/viz.svg", [](Request&) {
    return Response::bytes(200, "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"4\" height=\"4\"/>",
                           "image/svg+xml");
  });
  router.post("/pastebin/tile-api/api/zezezedav/split/{id}", [&](Request& req) {
    std::lock_guard lk(mu);
    seen_path = req.path;
    seen_id = std::string(req.param("id").value_or(""));
    seen_body = req.read_all(1 << 16).value_or("");
    seen_query = req.query;
    return Response::html(200, "<!doctype html><p>split</p>");
  });
  router.get("/check", [](Request&) { return Response::html(200, qy::testing::browser_harness(kSplit)); });
  qy::testing::LoopbackServer server{qy::http::App(std::move(router))};
  ASSERT_TRUE(server.started());

  qy::testing::Browser browser(*chromium);
  auto run = browser.run(server.base_url() + "/check", "/pastebin/x");
  ASSERT_TRUE(run.ok) << run.dom << run.log;
  EXPECT_TRUE(run.errors.empty()) << run.errors.size() << (run.errors.empty() ? "" : run.errors[0]);
  EXPECT_EQ(nlohmann::json::parse(run.result),
            nlohmann::json::parse(R"({"plain":"/pastebin/tile-api/api/zezezedav/split/z1?format=html",)"
                                  R"("odd":"/pastebin/tile-api/api/zezezedav/split/it%27s?format=html",)"
                                  R"("verify":"/pastebin/tile-api/api/zezezedav/verify",)"
                                  R"("viz":"/pastebin/tile-api/api/zezezedav/viz.svg","text":"split"})"));
  std::lock_guard lk(mu);
  EXPECT_EQ(seen_path, "/pastebin/tile-api/api/zezezedav/split/it%27s");
  EXPECT_EQ(seen_id, "it's");
  EXPECT_EQ(seen_query, "format=html");
  // The odd paste has no header line with settings, so its form posts the defaults 400, M and an
  // empty label, not the 64 and q given in the plain one.
  EXPECT_EQ(seen_body, "chunk_size=400&ecc=M&label=");
}

}  // namespace
