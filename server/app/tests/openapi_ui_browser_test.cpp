// The OpenAPI UI of the real program in headless chromium: Authorize with
// an agent token, then "Try it out" on POST /paste creates the paste.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "lib/http/client.hpp"
#include "tests/support/browser.hpp"
#include "tests/support/support.hpp"

namespace {

using namespace std::chrono_literals;

// Run in the UI's frame; the token is set before this text. Each step
// waits for what the UI renders next; inputs are set the way the UI's
// own handlers read them (the native setter, then an input event).
const char* kTryItOut = R"JS(
function until(find, what){
  return new Promise(function(res, rej){
    var t0 = Date.now();
    // Shown in the harness if the run ends while this step waits.
    w.parent.document.getElementById('result').textContent = 'pending at ' + what;
    (function look(){
      var v = find();
      if (v) return res(v);
      if (Date.now() - t0 > 20000) return rej(new Error('no ' + what));
      setTimeout(look, 0);
    })();
  });
}
function type(el, text){
  var proto = el.tagName === 'TEXTAREA' ? w.HTMLTextAreaElement.prototype : w.HTMLInputElement.prototype;
  Object.getOwnPropertyDescriptor(proto, 'value').set.call(el, text);
  el.dispatchEvent(new w.Event('input', {bubbles: true}));
  el.dispatchEvent(new w.Event('change', {bubbles: true}));
}
var q = function(sel, root){ return (root || d).querySelector(sel); };
function click(sel, root, what){
  var el = q(sel, root);
  if (!el) throw new Error('no ' + what);
  el.click();
}
return until(function(){ return q('.btn.authorize'); }, 'Authorize button').then(function(b){
  b.click();
  return until(function(){
    var forms = d.querySelectorAll('.modal-ux .auth-container');
    for (var i = 0; i < forms.length; ++i)
      if (forms[i].textContent.indexOf('agentBearer') >= 0) return forms[i];
  }, 'bearer form');
}).then(function(form){
  type(q('input', form), TOKEN);
  click('.auth-btn-wrapper .authorize', form, 'Authorize in the form');
  return until(function(){ return q('.auth-btn-wrapper .btn-done, .modal-ux .close-modal'); }, 'close button');
}).then(function(close){
  close.click();
  // The page draws only the operations in view: the link to POST /paste
  // brings it into view, opened.
  var opened = 0;
  return until(function(){
    // Asked afresh each time: the page redraws the block as it scrolls.
    var block = q('#operations-handlers-create_paste');
    if (!block) return null;
    var b = q('.try-out__btn', block);
    if (b) return b;
    var closed = q('.opblock-summary-control[aria-expanded="false"]', block);
    if (closed && Date.now() - opened > 1000) { opened = Date.now(); closed.click(); }
    return null;
  }, 'Try it out');
}).then(function(b){
  b.click();
  return until(function(){ return q('#operations-handlers-create_paste textarea.body-param__text'); }, 'body editor');
}).then(function(area){
  type(area, JSON.stringify({content: 'written from the API page', title: 'Try it out'}));
  click('#operations-handlers-create_paste .execute', null, 'Execute');
  return until(function(){
    return q('#operations-handlers-create_paste .live-responses-table .response .response-col_status');
  }, 'answer');
}).then(function(status){
  var shell = q('#operations-handlers-create_paste .curl-command');
  var curl = shell ? shell.textContent : '';
  return status.textContent.trim() + '|' + (curl.indexOf('Authorization: Bearer ' + TOKEN) >= 0 ? 'token sent' : curl);
});
)JS";

// Drives the API page in a real browser against a started server and then checks over plain HTTP
// what the browser's click left behind. The account is made first, its token is written into a
// check page in the server's static folder, and the browser opens that page, which runs the script
// above inside the UI. The script's one-line result shows what the UI displayed, and the paste
// list shows what the server stored.
TEST(OpenApiUi, AuthorizeThenTryItOutCreatesAPaste) {
  auto chromium = qy::testing::find_chromium();
  // A machine without chromium skips the test, but a missing swagger-ui-dist package fails it.
  if (!chromium) GTEST_SKIP() << "chromium is not installed";
  const std::string modules = QL_SOURCE_DIR "/build/npm/node_modules";
  ASSERT_TRUE(std::filesystem::exists(modules + "/swagger-ui-dist/swagger-ui-bundle.js")) << "run scripts/install-deps";

  qy::testing::TestHome home;
  const auto work = home.root() / "work";
  const auto log = home.root() / "server.log";
  // An ofstream does not create folders, so static must exist before the check page is written; it
  // sits under work because that is the program's working directory.
  std::filesystem::create_directories(work / "static");
  const auto port = qy::testing::free_port();
  qy::testing::SpawnOptions opts;
  opts.env = home.env();
  // The plain literals are wrapped in std::string because the loop's braced list needs one element
  // type, and the concatenated entries are already strings.
  for (std::string e : {"BIND_ADDR=127.0.0.1:" + std::to_string(port), std::string("PASTE_BLOCK_POOL=off"),
                        std::string("TILES_DIR="), std::string("IPFS_GATEWAYS=,"), "QUILLORY_ASSETS_DIR=" + modules})
    opts.env.push_back(e);
  opts.output_file = log;
  opts.working_dir = work;
  // The check page must come from the UI's origin: the program's static folder.
  auto start = [&](const std::string& token) {
    // Dumping the token as JSON gives a quoted and escaped JavaScript literal, so a token abc
    // becomes var TOKEN = "abc"; ahead of the script. The stream is a temporary that closes at the
    // end of the statement, so the page is complete on disk when the lambda returns.
    std::ofstream(work / "static" / "check.html")
        << qy::testing::browser_harness("var TOKEN = " + nlohmann::json(token).dump() + ";" + kTryItOut);
  };
  // This writes the page and does not start the server. No account exists yet, so the token is
  // empty here and the later call replaces the file.
  start("");
  auto server = qy::testing::Child::start(QL_QUILLORY_BIN, {}, port, opts);
  ASSERT_TRUE(server) << server.error();
  const std::string base = server->base_url();
  qy::http::Client client;
  auto post = [&](const std::string& path, const std::string& body) {
    qy::http::ClientRequest r;
    r.method = "POST";
    r.url = base + path;
    r.body = body;
    r.headers = {{"Content-Type", "application/json"}};
    r.timeout = 10s;
    return client.send(r);
  };
  auto made = post("/api/account", R"({"name":"uiagent","password":"ui-agent-password"})");
  // The left side is tested first, so status is read only when a response arrived; the message
  // likewise picks the body or the transport error.
  ASSERT_TRUE(made && made->status == 200) << (made ? made->body : made.error().message);
  const std::string token = nlohmann::json::parse(made->body)["token"];
  // Must come before the browser runs: opening the file again truncates it, and the page then
  // carries the real token.
  start(token);

  qy::testing::Browser browser(*chromium);
  // The first argument is the check page and the second the UI address the script works in. Its
  // fragment names the create_paste operation, whose block the script waits for by the id
  // operations-handlers-create_paste.
  auto run = browser.run(base + "/static/check.html", "/swagger-ui/#/handlers/create_paste");
  ASSERT_TRUE(run.ok) << run.dom << run.log;
  // The part before the bar is the status shown in the UI. The part after it is "token sent" only
  // if the displayed curl command holds the bearer header; otherwise it is the command itself,
  // which then appears in the failure.
  EXPECT_EQ(run.result, "200|token sent") << run.dom;

  qy::http::ClientRequest list;
  // The limit is above the one paste expected, so a second paste from a repeated Execute would
  // show up in the count below.
  list.url = base + "/api/pastes?limit=5";
  list.timeout = 10s;
  auto listed = client.send(list);
  ASSERT_TRUE(listed && listed->status == 200);
  auto pastes = nlohmann::json::parse(listed->body);
  ASSERT_EQ(pastes.size(), 1u) << pastes.dump();
  EXPECT_EQ(pastes[0]["title"], "Try it out");
  // The request body named no author, so this name can only have come from the token given to
  // Authorize.
  EXPECT_EQ(pastes[0]["author"], "uiagent");
}

}  // namespace
