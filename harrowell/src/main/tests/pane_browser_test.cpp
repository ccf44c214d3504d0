// The output pane in chromium: a data-action form posted to a stand-in
// "/run", the answer shown as text, then Share against a stand-in "/share"
// that answers a link once and an error after.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "harrowell/src/main/web.hpp"
#include "tests/support/browser.hpp"
#include "tests/support/loopback.hpp"

namespace harrowell {
namespace {

using qy::http::Request;
using qy::http::Response;

// The body of a function that the harness runs against the loaded page. It returns a promise of a
// JSON string, and each member of out is a reading taken at one moment, checked later by the C++
// side. The order matters: the running state is read straight after the submit, before any reply
// can be handled, and each later step starts only when the pane shows the result of the one
// before. until tests its condition before it observes, so a change that has already happened does
// not leave it waiting.
constexpr std::string_view kDrive = R"(
  // Waits on the pane's own changes (no timers: the harness runs on
  // virtual time).
  function until(test) {
    return new Promise(function (done) {
      if (test()) return done();
      var mo = new w.MutationObserver(function () {
        if (test()) { mo.disconnect(); done(); }
      });
      mo.observe(d.getElementById('onboard-log'), {subtree: true, childList: true, characterData: true});
    });
  }
  var text = d.getElementById('onboard-log-text');
  var verdict = d.getElementById('onboard-log-verdict');
  var note = d.getElementById('onboard-log-note');
  var share = d.getElementById('onboard-log-share');
  var out = {};
  d.querySelector('form').requestSubmit();
  out.runningTitle = verdict.textContent;
  out.runningText = text.textContent;
  out.open = !d.getElementById('onboard-log').hidden;
  share.click();
  out.shareWhileRunning = note.textContent;
  return until(function () { return text.textContent.indexOf('\u2014 raw \u2014') >= 0; }).then(function () {
    out.verdict = verdict.textContent;
    out.colour = verdict.style.color;
    out.log = text.textContent;
    out.markup = text.querySelectorAll('b').length;
    out.after = note.textContent;
    share.click();
    out.pasting = share.textContent;
    return until(function () { return note.textContent.indexOf('shared') === 0; });
  }).then(function () {
    out.shared = note.textContent;
    var a = note.querySelector('a');
    out.link = a.getAttribute('href');
    out.target = a.getAttribute('target');
    out.shareLabel = share.textContent;
    share.click();
    return until(function () { return note.textContent.indexOf('share failed') === 0; });
  }).then(function () {
    out.failed = note.textContent;
    d.getElementById('onboard-log-close').click();
    out.closed = d.getElementById('onboard-log').hidden;
    return JSON.stringify(out);
  });)";

TEST(PaneBrowser, RunAnswerAndShare) {
  // A machine without the browser skips the test and does not fail it.
  auto chromium = qy::testing::find_chromium();
  if (!chromium) GTEST_SKIP() << "chromium is not installed";

  // Guards the captured requests, which the handlers write while serving and the test body reads
  // at the end.
  std::mutex mu;
  std::string run_body, run_accept, run_type;
  std::vector<std::string> shares;
  qy::http::Router router;
  // The hidden fields decide the form body expected in "/run", and the data attributes carry the
  // same action and repository for the pane.
  router.get("/page", [](Request&) {
    return Response::html(200,
                          "<!doctype html><html><head><meta charset=\"utf-8\"></head><body>"
                          "<form method=\"post\" action=\"/run\" data-action=\"check\" data-repo=\"o/r\">"
                          "<input type=\"hidden\" name=\"action\" value=\"check\">"
                          "<input type=\"hidden\" name=\"repo\" value=\"o/r\"><button>go</button></form>" +
                              log_pane("") + "</body></html>");
  });
  // Records what the page sent, then gives a fixed answer. The markup in stdout shows whether
  // output is inserted as text, and the trailing blanks in both streams show where the pane trims
  // them.
  router.post("/run", [&](Request& req) {
    std::string body = req.read_all(1 << 16).value_or("");
    {
      std::lock_guard lk(mu);
      run_body = body;
      run_accept = std::string(req.header("Accept").value_or(""));
      run_type = std::string(req.header("Content-Type").value_or(""));
    }
    return json_response(200, {{"ok", true},
                               {"action", "check"},
                               {"repo", "o/r"},
                               {"elapsed_ms", 12},
                               {"exit", 0},
                               {"argv", {"check-onboarded.sh", "o/r"}},
                               {"stdout", "<b>x</b>\n\n"},
                               {"stderr", "warn  \n"}});
  });
  // The body is stored before the count is tested, so the first call sees a size of 1 and gets a
  // link, and the second sees 2 and gets the error. The lock covers both steps.
  router.post("/share", [&](Request& req) {
    std::string body = req.read_all(1 << 20).value_or("");
    std::lock_guard lk(mu);
    shares.push_back(body);
    if (shares.size() == 1) return json_response(200, {{"url", "/pastebin/paste/abc"}, {"id", "abc"}});
    return json_response(502, {{"error", "pastebin answered without a paste id"}});
  });
  router.get("/check", [](Request&) { return Response::html(200, qy::testing::browser_harness(kDrive)); });
  // The router is moved into the app here, so every route has to be registered above this line.
  qy::testing::LoopbackServer server{qy::http::App(std::move(router))};
  ASSERT_TRUE(server.started());

  qy::testing::Browser browser(*chromium);
  auto run = browser.run(server.base_url() + "/check", "/page");
  ASSERT_TRUE(run.ok) << run.dom << run.log;
  EXPECT_TRUE(run.errors.empty()) << run.errors.size() << (run.errors.empty() ? "" : run.errors[0]);
  auto r = nlohmann::json::parse(run.result);
  // Read in the same turn as the submit, so the pane has to open and show its running state
  // without waiting for the network.
  EXPECT_EQ(r["runningTitle"], "\xE2\x8F\xB3 check o/r");
  EXPECT_EQ(r["runningText"], "running\xE2\x80\xA6");
  EXPECT_EQ(r["open"], true);
  // This click must only change the note. That it posts nothing is shown further down, where
  // exactly two share requests are counted.
  EXPECT_EQ(r["shareWhileRunning"], "the action is still running \xE2\x80\x94 share it when the answer is in");
  // Built from the reply's own fields: the action, the repository, elapsed_ms 12 and exit 0. The
  // log and the share title both begin with this line.
  const std::string verdict = "\xE2\x9C\x85 check \xC2\xB7 o/r \xC2\xB7 12 ms \xC2\xB7 exit 0";
  EXPECT_EQ(r["verdict"], verdict);
  EXPECT_EQ(r["colour"], "rgb(74, 222, 128)");
  // The stdout and stderr sections lose their trailing blanks, so "warn  \n" appears as "warn",
  // while the raw section repeats the reply with those characters still there as JSON escapes. Its
  // members are alphabetical because the server's JSON object is sorted.
  EXPECT_EQ(r["log"], verdict +
                          "\n$ check-onboarded.sh o/r\n\n<b>x</b>\n\n\xE2\x80\x94 stderr \xE2\x80\x94\nwarn\n\n"
                          "\xE2\x80\x94 raw \xE2\x80\x94\n{\n  \"action\": \"check\",\n  \"argv\": [\n"
                          "    \"check-onboarded.sh\",\n    \"o/r\"\n  ],\n  \"elapsed_ms\": 12,\n  \"exit\": 0,\n"
                          "  \"ok\": true,\n  \"repo\": \"o/r\",\n  \"stderr\": \"warn  \\n\",\n"
                          "  \"stdout\": \"<b>x</b>\\n\\n\"\n}");
  // Counts b elements inside the log. Zero means that the tag in stdout stayed literal text and
  // was not parsed as markup.
  EXPECT_EQ(r["markup"], 0);
  // Only the ending is compared, because the seconds before it depend on the run.
  EXPECT_TRUE(r["after"].get<std::string>().ends_with(" s \xC2\xB7 rebuilt the index afterwards")) << r["after"];
  // Read right after the click, while the request is pending. shareLabel below shows that the
  // button gets its usual text back once the answer is in.
  EXPECT_EQ(r["pasting"], "\xF0\x9F\x94\x97 Pasting\xE2\x80\xA6");
  EXPECT_EQ(r["shared"], "shared \xC2\xB7 /pastebin/paste/abc");
  EXPECT_EQ(r["link"], "/pastebin/paste/abc");
  EXPECT_EQ(r["target"], "_blank");
  EXPECT_EQ(r["shareLabel"], "\xF0\x9F\x94\x97 Share");
  // The part after the colon is the error member of the 502 reply, so the server's reason has to
  // reach the user.
  EXPECT_EQ(r["failed"], "share failed: pastebin answered without a paste id");
  EXPECT_EQ(r["closed"], true);

  std::lock_guard lk(mu);
  EXPECT_EQ(run_body, "action=check&repo=o%2Fr");
  EXPECT_EQ(run_accept, "application/json");
  // A prefix check, because a browser may add a charset parameter to this type.
  EXPECT_TRUE(run_type.starts_with("application/x-www-form-urlencoded")) << run_type;
  // Two successful clicks on Share after the answer, and none from the click made while the action
  // ran. It also guards the access to shares[0] below.
  ASSERT_EQ(shares.size(), 2u);
  auto form = form_map(shares[0]);
  // What is pasted has to be exactly the text that the pane showed, including the raw section.
  EXPECT_EQ(form["content"], r["log"].get<std::string>());
  EXPECT_TRUE(form["title"].starts_with(verdict + " \xC2\xB7 20")) << form["title"];
}

// Reads the attributes and not the href or action properties, since a browser resolves those to
// absolute URLs and would hide whether a prefix was written. The selector returns elements in
// document order, so the result lists the three links and then the form.
constexpr std::string_view kLinks = R"(
  return JSON.stringify(Array.prototype.map.call(d.querySelectorAll('a, form'), function (e) {
    return e.getAttribute(e.tagName === 'A' ? 'href' : 'action');
  }));)";

// Serves one body at two paths and compares the links after the page has loaded. The markup
// written here has no script, so any rewriting comes from what log_pane adds. Under the tile path,
// "/repo?name=o/r" becomes "/pastebin/onboard/repo?name=o/r", while the absolute URL and the
// relative "rel" stay as they are.
TEST(PaneBrowser, TileMountPrefixesLinksAndForms) {
  auto chromium = qy::testing::find_chromium();
  if (!chromium) GTEST_SKIP() << "chromium is not installed";
  const std::string body =
      "<a href=\"/repo?name=o/r\">r</a><a href=\"https://example.org/x\">x</a><a href=\"rel\">rel</a>"
      "<form method=\"post\" action=\"/run\"></form>" + log_pane("");
  qy::http::Router router;
  for (const char* path : {"/pastebin/tile/onboard", "/pastebin/onboard/"})
    router.get(path, [body](Request&) { return Response::html(200, "<!doctype html><body>" + body + "</body>"); });
  router.get("/check", [](Request&) { return Response::html(200, qy::testing::browser_harness(kLinks)); });
  qy::testing::LoopbackServer server{qy::http::App(std::move(router))};
  ASSERT_TRUE(server.started());
  qy::testing::Browser browser(*chromium);
  auto tile = browser.run(server.base_url() + "/check", "/pastebin/tile/onboard");
  ASSERT_TRUE(tile.ok) << tile.dom << tile.log;
  EXPECT_EQ(tile.result, R"(["/pastebin/onboard/repo?name=o/r","https://example.org/x","rel","/pastebin/onboard/run"])");
  auto proxied = browser.run(server.base_url() + "/check", "/pastebin/onboard/");
  ASSERT_TRUE(proxied.ok) << proxied.dom << proxied.log;
  // Under this path nothing is rewritten, not even the addresses that start with a slash.
  EXPECT_EQ(proxied.result, R"(["/repo?name=o/r","https://example.org/x","rel","/run"])");
}

}  // namespace
}  // namespace harrowell
