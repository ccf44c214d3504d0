// The settings page and the git mount list in a real headless browser: no
// script errors, the save button posts and shows the answer (refused, then
// saved with a session), re-index shows the count. Skips without chromium.
#include <gtest/gtest.h>

#include "lib/http/router.hpp"
#include "server/core/routes.hpp"
#include "server/intake/sessions.hpp"
#include "server/search/git_mount.hpp"
#include "server/search/routes.hpp"
#include "server/search/git_routes.hpp"
#include "server/search/tests/git_fixture.hpp"
#include "tests/support/browser.hpp"
#include "tests/support/loopback.hpp"

namespace {

using quillory::search::testing::GitWorld;

// Waits until the status leaves its "…ing…" text and answers it with its class.
constexpr std::string_view kWaitStatus = R"(
  function settled(){return new Promise(function(done){var n=0;(function poll(){
    var s=d.getElementById('status');
    if((s.textContent.indexOf('…')<0&&s.textContent!=='')||n++>100)done(s.className+': '+s.textContent);
    else setTimeout(poll,50);})();});}
)";

std::string save_script(const std::string& token, const std::string& root) {
  return std::string(kWaitStatus) + R"(
  var out=[];
  out.push('items='+d.querySelectorAll('#list-git li').length);
  d.querySelector('#list-git button[data-root]').click();
  out.push(d.querySelector('#list-git li').textContent);
  var f=d.querySelector('form[data-kind=git]');
  f.querySelector('input[name=root]').value='relative/x';
  f.dispatchEvent(new w.Event('submit',{cancelable:true}));
  out.push(d.getElementById('status').textContent);
  f.querySelector('input[name=root]').value=)" +
         qy::text::js_string(root) + R"(;
  f.dispatchEvent(new w.Event('submit',{cancelable:true}));
  out.push('items='+d.querySelectorAll('#list-git li').length);
  d.getElementById('save').click();
  return settled().then(function(s){
    out.push(s);
    d.cookie='jolv_session=)" +
         token + R"(; path=/';
    d.getElementById('status').textContent='';
    d.getElementById('save').click();
    return settled();
  }).then(function(s){
    out.push(s);
    d.getElementById('status').textContent='';
    d.getElementById('reindex').click();
    return settled();
  }).then(function(s){out.push(s);return out.join(' | ');});)";
}

TEST(SearchBrowser, SettingsPageSavesAndGitBrowseRenders) {
  auto chromium = qy::testing::find_chromium();
  if (!chromium) GTEST_SKIP() << "chromium is not installed";
  qy::testing::Browser browser(*chromium);
  GitWorld w;
  const std::string repo = w.repo("shown", {{"src/lib.rs", "pub fn x() {}\n"}});
  // The operator's one git root is the world's folder: the page removes it
  // and saves the repository inside it, which narrows it.
  w.mount({w.path()});
  w.env().set("SEARCH_DIRS", ":");  // no document roots: the save brings no notes

  auto state = std::make_shared<quillory::core::State>();
  auto sessions = std::make_shared<quillory::accounts::Sessions>();
  state->sessions = sessions;
  const std::string token = sessions->issue("alice");
  quillory::core::RouteSink sink(state);
  quillory::handlers::register_search_routes(sink);
  qy::http::Router router;
  ASSERT_TRUE(sink.mount(router));
  const std::string script = save_script(token, repo);
  router.get("/check-config", [script](qy::http::Request&) {
    return qy::http::Response::html(200, qy::testing::browser_harness(script));
  });
  router.get("/check-git", [](qy::http::Request&) {
    return qy::http::Response::html(
        200, qy::testing::browser_harness("return d.title+' cards='+d.querySelectorAll('.mount-card').length;"));
  });
  qy::testing::LoopbackServer server(qy::http::App(std::move(router)));
  ASSERT_TRUE(server.started());

  auto run = browser.run(server.base_url() + "/check-config", "/search-config");
  ASSERT_TRUE(run.ok) << run.log;
  EXPECT_TRUE(run.errors.empty()) << testing::PrintToString(run.errors);
  // The re-index may run before or after the background walk merged.
  const std::string expected =
      "items=1 | none — this source is not searched | a root must be an absolute path | items=1 | "
      "warn: login required to post | ok: saved by alice — git re-indexing in the background | ok: indexed ";
  EXPECT_EQ(run.result.substr(0, expected.size()), expected) << run.result;
  EXPECT_TRUE(run.result.ends_with(" file(s)")) << run.result;

  quillory::search_config::wait_for_reindex();
  auto git = browser.run(server.base_url() + "/check-git", "/git-browse");
  ASSERT_TRUE(git.ok) << git.log;
  EXPECT_TRUE(git.errors.empty()) << testing::PrintToString(git.errors);
  EXPECT_EQ(git.result, "Git Mounts — Jolv Pastebin cards=1");
}

}  // namespace
