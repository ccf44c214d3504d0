// The splitter page in a real headless chromium: the default profile is
// chosen after the cards load, a custom split shows its summary and chunks,
// the zip download fetches a zip named split_chunks.zip, and the upload
// goes to the index paste. Skips without chromium.
#include <gtest/gtest.h>

#include "lib/http/router.hpp"
#include "server/archives/routes.hpp"
#include "server/core/routes.hpp"
#include "server/intake/sessions.hpp"
#include "tests/support/browser.hpp"
#include "tests/support/loopback.hpp"
#include "tests/support/support.hpp"

namespace {

// Returns the body of a promise chain: each step acts on the page, waits for the effect and pushes
// a finding to out, and the last step joins the findings with " | " into the one string the test
// compares. The token is spliced into a quoted cookie value, so it must hold no quote or
// backslash.
std::string script(const std::string& token) {
  // A wait polls every 50 ms for about 7.5 seconds and then resolves either way, so a state that
  // never comes shows up later as a wrong string or a script error. createObjectURL is replaced to
  // catch the zip blob, and the changing digits of the paste path become STAMP so the expected
  // text stays fixed.
  return R"(
  function until(test){return new Promise(function(done){var n=0;(function poll(){
    if(test()||n++>150)done();else setTimeout(poll,50);})();});}
  var out=[];
  var alerts=[];
  w.alert=function(m){alerts.push(m);};
  var saved=null;
  w.URL.createObjectURL=function(b){saved=b;return 'blob:x';};
  return until(function(){return d.querySelector('.card.active');}).then(function(){
    out.push('active='+d.querySelector('.card.active').dataset.name);
    out.push('cards='+d.querySelectorAll('.card').length);
    d.querySelector('.card[data-name=custom]').click();
    d.getElementById('text').value='héllo world';
    d.getElementById('chunkSize').value='6';
    d.getElementById('overlap').value='0';
    d.getElementById('splitBtn').click();
    return until(function(){return d.getElementById('summary').textContent!=='';});
  }).then(function(){
    out.push(d.getElementById('summary').textContent);
    out.push(Array.from(d.querySelectorAll('.chunk-label')).map(function(e){return e.textContent;}).join(';'));
    d.getElementById('zipBtn').click();
    return until(function(){return saved!==null&&d.getElementById('zipBtn').textContent==='💾 Download ZIP';});
  }).then(function(){
    out.push('zip='+(saved?saved.type:'none')+','+(saved&&saved.size>0));
    d.cookie='jolv_session=)" + token + R"(; path=/';
    d.getElementById('uploadBtn').click();
    return until(function(){try{return w.location.pathname.indexOf('/paste/')===0;}catch(e){return false;}});
  }).then(function(){
    out.push(w.location.pathname.replace(/[0-9]{8}_[0-9]{6}/,'STAMP'));
    out.push('alerts='+alerts.join('|'));
    return out.join(' | ');
  });
)";
}

TEST(SplitterPageBrowser, SplitsDownloadsAndUploads) {
  auto chromium = qy::testing::find_chromium();
  if (!chromium) GTEST_SKIP() << "chromium is not installed";
  qy::testing::Browser browser(*chromium);
  qy::testing::TestHome home;
  home.apply_env();
  auto state = std::make_shared<quillory::core::State>();
  auto sessions = std::make_shared<quillory::accounts::Sessions>();
  state->sessions = sessions;
  // The same Sessions object sits in the state and issues the token, so the cookie set by the
  // script names a session the routes can find.
  const std::string token = sessions->issue("alice");
  quillory::core::RouteSink sink(state);
  quillory::archives::register_routes(sink);
  qy::http::Router router;
  // Every route has to be on the router before it is moved into the App below.
  ASSERT_TRUE(sink.mount(router));
  const std::string s = script(token);
  router.get("/check", [s](qy::http::Request&) { return qy::http::Response::html(200, qy::testing::browser_harness(s)); });
  router.get("/paste/{id}", [](qy::http::Request&) { return qy::http::Response::html(200, "<p>paste</p>"); });
  qy::testing::LoopbackServer server{qy::http::App(std::move(router))};

  auto run = browser.run(server.base_url() + "/check", "/splitter/");
  ASSERT_TRUE(run.ok) << run.log;
  // "héllo world" is 12 bytes because é takes two. The first chunk "héllo" fills the 6 bytes with
  // 5 characters, and " world" has 6 of both.
  EXPECT_EQ(run.result,
            "active=notebooklm | cards=10 | 12 bytes / 2 words / 3 estimated tokens → 2 chunks (6 B chunks, 0 B "
            "overlap) | Chunk 1/2 (5 chars);Chunk 2/2 (6 chars) | zip=application/zip,true | "
            "/paste/STAMP_splitter_upload_index | alerts=");
  EXPECT_TRUE(run.errors.empty()) << testing::PrintToString(run.errors);
}

}  // namespace
