// The browser harness against a small page: the script's answer, the
// console, uncaught errors, failed loads and console.error calls.
#include <gtest/gtest.h>

#include <algorithm>

#include "tests/support/browser.hpp"
#include "tests/support/loopback.hpp"

namespace {

// Matches a part of any entry, so a check need not spell out the text around the message.
bool has(const std::vector<std::string>& v, std::string_view needle) {
  return std::any_of(v.begin(), v.end(), [&](const std::string& s) { return s.find(needle) != std::string::npos; });
}

// Each script has its own element because an uncaught error ends only the script it occurs in: the
// later ones still run after missingFunction() fails. The entity in the title and the literal <ok>
// show whether the result comes back as text or still escaped.
constexpr std::string_view kPage = R"(<!DOCTYPE html><html><head><title>A &amp; B</title></head><body>
<button id="go" onclick="document.getElementById('out').textContent='clicked <ok>'">go</button>
<div id="out">idle</div>
<script>console.log("page says hello");</script>
<script>missingFunction();</script>
<script src="/absent.js"></script>
<script>fetch('/absent-api').then(function(r){ console.log('api answered ' + r.status); });</script>
</body></html>)";

TEST(BrowserHarness, RunsAScriptAndReportsTheConsole) {
  auto chromium = qy::testing::find_chromium();
  if (!chromium) GTEST_SKIP() << "chromium is not installed";
  qy::http::Router r;
  // No route exists for /absent.js or /absent-api, so the page gets a 404 for both.
  r.get("/page", [](qy::http::Request&) { return qy::http::Response::html(200, std::string(kPage)); });
  r.get("/clean", [](qy::http::Request&) {
    return qy::http::Response::html(200, "<!DOCTYPE html><html><head><title>clean</title></head><body></body></html>");
  });
  r.get("/check", [](qy::http::Request&) {
    // The click comes before the return, so the result must hold the text set by the button's
    // handler and not the initial "idle".
    return qy::http::Response::html(200, qy::testing::browser_harness(R"(
      d.getElementById('go').click();
      w.console.error('seen', 'by the harness');
      return d.title + ' | ' + d.getElementById('out').textContent;)"));
  });
  r.get("/later", [](qy::http::Request&) {
    // The title arrives only after 500 ms, so the run must wait for the promise to settle before
    // it reports a result.
    return qy::http::Response::html(
        200, qy::testing::browser_harness("return new Promise(function(ok){ w.setTimeout(function(){ ok(d.title); }, 500); });"));
  });
  qy::testing::LoopbackServer server{qy::http::App(std::move(r))};
  ASSERT_TRUE(server.started());
  qy::testing::Browser browser(*chromium);

  // The first path is the harness that holds the script, the second the page it works on. A run
  // that is not ok ends the test, since the checks below would say nothing.
  auto run = browser.run(server.base_url() + "/check", "/page");
  ASSERT_TRUE(run.ok) << run.dom << run.log;
  EXPECT_EQ(run.result, "A & B | clicked <ok>");
  EXPECT_TRUE(has(run.console, "page says hello")) << run.log;
  EXPECT_TRUE(has(run.errors, "Uncaught ReferenceError: missingFunction is not defined")) << run.log;
  EXPECT_TRUE(has(run.errors, "Failed to load resource: status 404 " + server.base_url() + "/absent.js")) << run.log;
  EXPECT_FALSE(has(run.errors, "/absent-api")) << run.log;  // the page's own call handles its answer
  // The two arguments of console.error are expected as one entry, joined by a space.
  EXPECT_TRUE(has(run.errors, "console.error: seen by the harness")) << run.dom;

  // The same Browser is used again, so this also shows that the errors of the first run do not
  // turn up in the second.
  auto clean = browser.run(server.base_url() + "/later", "/clean");
  ASSERT_TRUE(clean.ok) << clean.dom << clean.log;
  EXPECT_EQ(clean.result, "clean");
  EXPECT_TRUE(clean.errors.empty()) << clean.log;
}

// The source line follows CONSOLE either after a colon or in parentheses. Escaped quotes do not
// end a message and keep their backslashes, and the line from other.cc is dropped.
TEST(BrowserHarness, ConsoleLinesOfBothLogForms) {
  const std::string log =
      "[1:1:1231/1.0:INFO:CONSOLE:1] \"a \\\"quoted\\\" line\", source: http://x/ (1)\n"
      "[1:1:1231/1.0:INFO:CONSOLE(12)] \"Uncaught Error: e\", source: http://x/a.js (12)\n"
      "[1:1:1231/1.0:WARNING:other.cc(3)] not console\n";
  EXPECT_EQ(qy::testing::console_messages(log),
            (std::vector<std::string>{"a \\\"quoted\\\" line", "Uncaught Error: e"}));
}

// The pages' icons are emoji; the install script brings a colour emoji
// font, so the browser draws them in colour, not as grey empty boxes.
TEST(BrowserHarness, DrawsEmojiInColour) {
  auto chromium = qy::testing::find_chromium();
  if (!chromium) GTEST_SKIP() << "chromium is not installed";
  qy::http::Router r;
  r.get("/blank", [](qy::http::Request&) {
    return qy::http::Response::html(200, "<!DOCTYPE html><html><head><meta charset=\"utf-8\"></head><body></body></html>");
  });
  r.get("/check", [](qy::http::Request&) {
    // getImageData gives four bytes a pixel. Grey has equal red, green and blue, so a drawn pixel
    // counts as coloured only when neighbouring channels differ by more than 24: (200, 150, 150)
    // counts, (90, 90, 90) does not. More than 20 of the 4096 pixels must count, so a few stray
    // ones do not pass.
    return qy::http::Response::html(200, qy::testing::browser_harness(R"(
      var c = d.createElement('canvas'); c.width = 64; c.height = 64;
      var g = c.getContext('2d'); g.fillStyle = '#000'; g.font = '48px sans-serif'; g.textBaseline = 'top';
      g.fillText('\u{1F50D}', 4, 4);
      var px = g.getImageData(0, 0, 64, 64).data, coloured = 0;
      for (var i = 0; i < px.length; i += 4)
        if (px[i + 3] > 0 && (Math.abs(px[i] - px[i + 1]) > 24 || Math.abs(px[i + 1] - px[i + 2]) > 24)) coloured++;
      return coloured > 20 ? 'colour' : 'no colour (' + coloured + ' pixels)';)"));
  });
  qy::testing::LoopbackServer server{qy::http::App(std::move(r))};
  ASSERT_TRUE(server.started());
  qy::testing::Browser browser(*chromium);
  auto run = browser.run(server.base_url() + "/check", "/blank");
  ASSERT_TRUE(run.ok) << run.dom << run.log;
  EXPECT_EQ(run.result, "colour") << "is fonts-noto-color-emoji installed (scripts/install-deps)?";
}

}  // namespace
