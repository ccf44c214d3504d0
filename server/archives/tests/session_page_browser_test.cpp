// The session page in a real headless chromium: selecting by pattern ticks
// exactly the matching boxes, and a preview shows an entry (an apostrophe
// path included) as text. Skips without chromium.
#include <gtest/gtest.h>

#include "lib/archive/tests/support/fixtures.hpp"
#include "lib/http/router.hpp"
#include "lib/json/value.hpp"
#include "server/archives/archive_routes.hpp"
#include "server/archives/routes.hpp"
#include "server/core/routes.hpp"
#include "server/intake/sessions.hpp"
#include "tests/support/browser.hpp"
#include "tests/support/loopback.hpp"
#include "tests/support/support.hpp"

namespace {

namespace fx = qy::archive::fixtures;

// The script runs in the harness and returns one string joined with " | ". Its until helper tests
// a condition every 50 ms and gives up after about 150 tries, some 7.5 seconds. It resolves either
// way, so a page that never answers yields a wrong string for the test to print instead of a hang.
// The status text counts as ready once "match" stands past its first character, as in "2 of 3
// files match".
constexpr std::string_view kScript = R"(
  function until(test){return new Promise(function(done){var n=0;(function poll(){
    if(test()||n++>150)done();else setTimeout(poll,50);})();});}
  var out=[];
  var input=d.getElementById('patternInput');
  input.value='*.md';
  d.getElementById('patternBtn').click();
  var status=d.getElementById('patternStatus');
  return until(function(){return status.textContent.indexOf('match')>0;}).then(function(){
    out.push(status.textContent);
    var ticked=[];
    d.querySelectorAll('input.file-select').forEach(function(b){if(b.checked)ticked.push(b.value);});
    out.push(ticked.join(','));
    out.push('all='+d.getElementById('selectAll').checked);
    var btn=d.querySelector('button.preview-btn');
    btn.click();
    return until(function(){return d.getElementById('previewModal').style.display==='block';});
  }).then(function(){
    out.push(d.getElementById('previewTitle').textContent);
    out.push(d.getElementById('previewContent').textContent);
    return out.join(' | ');
  });
)";

// The token is spliced into the cookie line between two raw strings, so it must hold no quote or
// semicolon. The alert is replaced before the first click, because that click has nothing ticked
// and must raise one. Setting checked from a script fires no event, hence the change event sent by
// hand. Reading the location can throw while the page navigates, which counts as not there yet.
// The digits of the stamp and the twelve-character ending differ on every run and are replaced by
// fixed words.
std::string generate_script(const std::string& token) {
  return R"(
  function until(test){return new Promise(function(done){var n=0;(function poll(){
    if(test()||n++>150)done();else setTimeout(poll,50);})();});}
  var alerts=[];
  w.alert=function(m){alerts.push(m);};
  d.cookie='jolv_session=)" + token + R"(; path=/';
  d.getElementById('generateBtn').click();
  var all=d.getElementById('selectAll');
  all.checked=true;
  all.dispatchEvent(new w.Event('change'));
  d.getElementById('generateBtn').click();
  return until(function(){try{return w.location.pathname.indexOf('/paste/')===0;}catch(e){return false;}}).then(function(){
    return alerts.join('|')+' | '+w.location.pathname.replace(/[0-9]{8}_[0-9]{6}/,'STAMP').replace(/_[a-z2-7]{12}$/,'_TOKEN');
  });
)";
}

TEST(SessionPageBrowser, SelectsByPatternAndPreviews) {
  auto chromium = qy::testing::find_chromium();
  if (!chromium) GTEST_SKIP() << "chromium is not installed";
  qy::testing::Browser browser(*chromium);
  qy::testing::TestHome home;
  home.apply_env();

  auto state = std::make_shared<quillory::core::State>();
  auto sessions = std::make_shared<quillory::accounts::Sessions>();
  // The test keeps its own handle on the sessions the routes use, so the token issued here is one
  // they recognise.
  state->sessions = sessions;
  const std::string token = sessions->issue("alice");
  quillory::core::RouteSink sink(state);
  quillory::archives::register_routes(sink);
  qy::http::Router router;
  ASSERT_TRUE(sink.mount(router));
  // The check page comes from the same server as the session page, which gives both one origin.
  router.get("/check", [](qy::http::Request&) {
    return qy::http::Response::html(200, qy::testing::browser_harness(kScript));
  });
  const std::string gen_script = generate_script(token);
  router.get("/check-generate", [gen_script](qy::http::Request&) {
    return qy::http::Response::html(200, qy::testing::browser_harness(gen_script));
  });
  router.get("/paste/{id}", [](qy::http::Request&) { return qy::http::Response::html(200, "<p>paste</p>"); });
  // The router is moved away here, so each route has to be registered above.
  qy::testing::LoopbackServer server{qy::http::App(std::move(router))};

  // Type '5' marks a directory, which the page leaves out of its count: three files, not four
  // entries. The first file has an apostrophe and a tag in its name and markup as its text, so a
  // slip in quoting or escaping changes the result.
  const std::string tgz = fx::gzip(fx::tar({{"docs/", "", '5'},
                                            {"docs/it's <b>.md", "<i>not markup</i>"},
                                            {"docs/b.md", "second"},
                                            {"src/main.rs", "fn main() {}"}}));
  std::string body = "--B\r\nContent-Disposition: form-data; name=\"file\"; filename=\"p.tar.gz\"\r\n\r\n" + tgz +
                     "\r\n--B--\r\n";
  auto up = server.send("POST", "/upload-archive", body,
                        {{"Content-Type", "multipart/form-data; boundary=B"}, {"Cookie", "jolv_session=" + token}});
  ASSERT_EQ(up.status, 200) << up.body;
  const std::string url = qy::json::parse(up.body)->at("url");

  auto run = browser.run(server.base_url() + "/check", url);
  ASSERT_TRUE(run.ok) << run.log;
  // The five parts are the status, the ticked values, the select-all box (unticked, as main.rs did
  // not match), and the preview's title and text.
  EXPECT_EQ(run.result,
            "2 of 3 files match \u201c*.md\u201d | docs/it's <b>.md,docs/b.md | all=false | docs/it's <b>.md | "
            "<i>not markup</i>");
  EXPECT_TRUE(run.errors.empty()) << testing::PrintToString(run.errors);

  // Generate with nothing ticked asks for a selection; with all ticked (and
  // the agent's session cookie) it opens the generated paste.
  auto gen = browser.run(server.base_url() + "/check-generate", url);
  ASSERT_TRUE(gen.ok) << gen.log;
  EXPECT_EQ(gen.result, "Select at least one file. | /paste/STAMP_all_p_TOKEN");
  EXPECT_TRUE(gen.errors.empty()) << testing::PrintToString(gen.errors);
}

}  // namespace
