// The paste page and the browse page in a real headless browser: they load
// without script errors and the share menu opens. Skips when no chromium is
// installed.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>

#include <nlohmann/json.hpp>

#include "lib/http/static_files.hpp"
#include "lib/text/text.hpp"
#include "server/reading/share.hpp"
#include "server/reading/view.hpp"
#include "server/core/routes.hpp"
#include "server/intake/create_paste.hpp"
#include "server/intake/sessions.hpp"
#include "server/intake/tile_access.hpp"
#include "server/model/records.hpp"
#include "server/reading/routes.hpp"
#include "server/tiles/plugin.hpp"
#include "tests/support/browser.hpp"
#include "tests/support/loopback.hpp"
#include "tests/support/support.hpp"

namespace {

// Once the page has loaded, presses the share button and answers what it saw.
constexpr std::string_view kScript = R"(
  var seen=[];
  seen.push('title='+d.title);
  var btn=d.getElementById('shareMenuButton');
  if(btn){btn.click();seen.push(d.getElementById('shareMenu').classList.contains('open')?'menu-open':'menu-closed');
    d.body.click();seen.push(d.getElementById('shareMenu').classList.contains('open')?'still-open':'hidden-again');}
  seen.push('rows='+d.querySelectorAll('article.row').length);
  return seen.join(' ');)";

// Opens the QR dialog and counts the dark cells drawn on its canvas; then
// Escape must close the dialog again.
constexpr std::string_view kQrScript = R"(
  var seen=[];
  seen.push(typeof w.qrcode==='function'?'library':'no-library');
  w.showQR();
  var m=d.getElementById('qrModal');
  seen.push(m.style.display==='block'?'open':'closed');
  var c=d.getElementById('qrcode'),px=c.getContext('2d').getImageData(0,0,c.width,c.height).data,dark=0;
  for(var i=0;i<px.length;i+=4)if(px[i]<128&&px[i+1]<128&&px[i+2]<128)dark++;
  seen.push(dark>c.width*c.height/5&&dark<c.width*c.height*4/5?'code-drawn':'blank dark='+dark);
  d.dispatchEvent(new w.KeyboardEvent('keydown',{key:'Escape',bubbles:true}));
  seen.push(m.style.display==='none'?'escape-closes':'escape-ignored');
  return seen.join(' ');)";

// Clicks every share button with window.open, the clipboard and alerts
// stubbed, and answers what each click opened and copied.
constexpr std::string_view kShareScript = R"(
  var opened=[],copied=[];
  w.open=function(u){opened.push(u);return null;};
  w.alert=function(){};
  Object.defineProperty(w.navigator,'clipboard',{configurable:true,value:{writeText:function(t){copied.push(t);return w.Promise.resolve();}}});
  Object.defineProperty(w.navigator,'share',{configurable:true,value:undefined});
  var out=[];
  d.querySelectorAll('[data-share-action]').forEach(function(b){
    opened=[];copied=[];b.click();
    out.push({action:b.getAttribute('data-share-action'),open:opened.join(' '),copy:copied.join(' ')});
  });
  return JSON.stringify(out);)";

// Picks the first action with fetch stubbed to fail, and answers what was
// posted and what the tile shows afterwards.
constexpr std::string_view kActionScript = R"(
  var calls=[];
  w.fetch=function(u,o){calls.push({url:u,method:o.method,body:JSON.parse(o.body)});return w.Promise.resolve({status:500,ok:false});};
  var b=d.querySelector('.action-btn');
  b.click();
  var busy=b.disabled+' '+b.textContent;
  return new Promise(function(done){setTimeout(function(){done(JSON.stringify({calls:calls,busy:busy,
    status:d.querySelector('[id^="action-status-"]').textContent,label:b.textContent,disabled:b.disabled}));},300);});)";

// Copies the content block both ways (a click on it, the Copy button) with
// the clipboard stubbed, and answers what was copied, what the block and
// the preview hold, and the annotations block.
constexpr std::string_view kCopyScript = R"(
  var copied=[];
  Object.defineProperty(w.navigator,'clipboard',{configurable:true,value:{writeText:function(t){copied.push(t);return w.Promise.resolve();}}});
  d.getElementById('content').click();
  d.getElementById('copyButton').click();
  var notes=d.querySelectorAll('details.annotations');
  var pres=[].map.call(d.querySelectorAll('pre'),function(p){return p.textContent;});
  return JSON.stringify({copied:copied,block:d.getElementById('content').textContent,
    preview:w.buildPreviewDocument(w.contentText()).indexOf('SheafSection')>=0,
    notes:notes.length,open:notes.length?notes[0].open:null,
    summary:notes.length?notes[0].querySelector('summary').textContent:'',
    note:notes.length?notes[0].querySelector('pre').textContent:'',
    escapedTwice:d.body.textContent.indexOf('&lt;div')>=0,
    sections:pres.filter(function(t){return t.indexOf('SheafSection')>=0;}).length});)";

// Runs the scripts above against real pages. A test names a harness route such as /check and the
// page to open; the script sees that page's window as `w` and its document as `d`, and what it
// returns arrives in `run.result`. Harness and page come from the same server, hence the same
// origin, which the browser requires before a script may reach into another page.
class ReadingBrowser : public ::testing::Test {
 protected:
  void SetUp() override {
    auto chromium = qy::testing::find_chromium();
    // GTEST_SKIP returns from SetUp and the test body is not run, so `browser` is never used while
    // empty.
    if (!chromium) GTEST_SKIP() << "chromium is not installed";
    browser.emplace(*chromium);
    spool = home.spool().string();
    // The reading handlers find the pastes through this variable, so it has to name the folder
    // filled below before a page is requested.
    env.set("UUCP_SPOOL", spool);
    env.unset("BASE_PATH");
    env.unset("BASE_URL");
    quillory::model::PasteIndex r;
    r.id = "shown";
    // A title that would end a script element if a page wrote it raw into one. The render test
    // expects it back whole in the document title and no script errors.
    r.title = "Shown </script> paste";
    r.author = "alice";
    r.keywords = {"demo"};
    r.timestamp = "20240105_101500";
    // The index line and the text file belong together through the id "shown": the record gives
    // the title and keywords, the .txt the content. Both streams are temporaries, closed at the
    // end of their statement, so the data is on disk before the server starts.
    std::ofstream(spool + "/index.jsonl") << quillory::model::write_paste_index(r) << "\n";
    std::ofstream(spool + "/shown.txt") << "Title: Shown </script> paste\n\nline one <b>\nlean_ctx and textdex\n";

    auto state = std::make_shared<quillory::core::State>();
    state->sessions = std::make_shared<quillory::accounts::Sessions>();
    state->plugins = std::make_shared<quillory::plugin::SharedRegistry>();
    quillory::core::RouteSink sink(state);
    quillory::handlers::register_reading_routes(sink);
    qy::http::Router router;
    ASSERT_TRUE(sink.mount(router));
    // The page's scripts as the app serves them: the QR library from the
    // build tree's npm folder, the rest from the source tree's static folder.
    router.get("/static/{file}", [](qy::http::Request& req) {
      // A missing parameter becomes an empty name, which is left to serve_static to answer.
      std::string file(req.param("file").value_or(""));
      if (file == "qrcode.js")
        return qy::http::serve_file(QL_SOURCE_DIR "/build/npm/node_modules/qrcode-generator/qrcode.js", req);
      return qy::http::serve_static(QL_SOURCE_DIR "/server/static", file, req);
    });
    // A minimal page around the share menu. `pasteUrl` and `title` are set in a script before the
    // share script runs, and the pre holds the text to share, so the expected links depend on
    // these three short values and not on a full paste page.
    router.get("/share-page", [](qy::http::Request&) {
      return qy::http::Response::html(
          200, "<!DOCTYPE html><html><body><pre>paste body</pre>" + quillory::share::render_share_menu() +
                   "<script>var pasteUrl='http://h/paste/p1',title='T';</script>" +
                   std::string(quillory::share::share_script()) + "</body></html>");
    });
    // The id holds an apostrophe and the first choice holds angle brackets: both must survive the
    // way through HTML and script into the posted JSON. The base path "/b" shows up in the address
    // that is posted to.
    router.get("/actions-page", [](qy::http::Request&) {
      return qy::http::Response::html(200, "<!DOCTYPE html><html><body>" +
                                               quillory::handlers::render_actions_tile("p'1", "/b", {"ship <it>", "wait"}) +
                                               "</body></html>");
    });
    // One route per script; they differ in nothing but the script that the harness carries.
    router.get("/check-share",
               [](qy::http::Request&) { return qy::http::Response::html(200, qy::testing::browser_harness(kShareScript)); });
    router.get("/check-action",
               [](qy::http::Request&) { return qy::http::Response::html(200, qy::testing::browser_harness(kActionScript)); });
    router.get("/check-copy",
               [](qy::http::Request&) { return qy::http::Response::html(200, qy::testing::browser_harness(kCopyScript)); });
    router.get("/check-qr",
               [](qy::http::Request&) { return qy::http::Response::html(200, qy::testing::browser_harness(kQrScript)); });
    router.get("/check",
               [](qy::http::Request&) { return qy::http::Response::html(200, qy::testing::browser_harness(kScript)); });
    // The router is moved into the app here, so all routes have to be added above this line.
    server = std::make_unique<qy::testing::LoopbackServer>(qy::http::App(std::move(router)));
    ASSERT_TRUE(server->started());
    base = server->base_url();
  }

  std::optional<qy::testing::Browser> browser;
  // Members are destroyed in reverse order: `server` goes first, then `env`, and the home with the
  // spool last, so no request is served from a folder that is already gone.
  qy::testing::TestHome home;
  qy::testing::ScopedEnv env;
  std::string spool;
  std::unique_ptr<qy::testing::LoopbackServer> server;
  std::string base;
};

TEST_F(ReadingBrowser, PastePageAndBrowseRender) {
  struct Case {
    std::string page;
    std::vector<std::string> needles;
    std::string console;  // a line the page logs, which shows the console is read
  } cases[] = {
      {"/paste/shown", {"title=Shown </script> paste", "menu-open", "hidden-again"}, "[pastebin][debug] page id=shown"},
      {"/browse", {"title=Browse pastes", "rows=1"}, ""},
  };
  for (const auto& c : cases) {
    auto run = browser->run(base + "/check", c.page);
    ASSERT_TRUE(run.ok) << run.dom << run.log;
    // The script answers one line of words, of which each needle must be a part. "hidden-again"
    // means that a click elsewhere on the page closed the menu that the button had opened.
    for (const auto& n : c.needles) EXPECT_NE(run.result.find(n), std::string::npos) << c.page << ": " << run.result;
    EXPECT_TRUE(run.errors.empty()) << c.page << "\n" << qy::text::join(run.errors, "\n");
    // The browse page names no line to expect, so it is checked for script errors alone.
    if (!c.console.empty()) {
      EXPECT_TRUE(std::any_of(run.console.begin(), run.console.end(),
                              [&](const std::string& m) { return m.starts_with(c.console); }))
          << run.log;
    }
  }
}

// A paste made the ordinary way carries the annotation section after its
// content: the content block shows and copies exactly what was posted, and
// the section is one collapsed block, escaped once.
TEST_F(ReadingBrowser, TheContentBlockCopiesWhatWasPosted) {
  // Text that shows up common mistakes: markup characters and both kinds of quotes for escaping,
  // leading spaces and a blank line for whitespace, and characters of two and four bytes for
  // encoding.
  const std::string posted = "line <one> & \"two\"\n  indented 'three'\n\nafter a blank line: \u00e9\u00e8 \U0001F600 end";
  quillory::model::Paste p;
  p.content = posted;
  p.title = "copy me";
  // Written straight into the spool that the running server reads, without an HTTP post; the page
  // for the new id must be found although the server started before the paste existed.
  auto made = quillory::handlers::create_paste_as(p, spool, std::nullopt);
  // Has to hold before the next line, which takes the id from the JSON body of a successful
  // answer.
  ASSERT_LT(made.status, 300) << made.body;
  const std::string id = nlohmann::json::parse(made.body)["id"];
  auto run = browser->run(base + "/check-copy", "/paste/" + id);
  ASSERT_TRUE(run.ok) << run.dom << run.log;
  EXPECT_TRUE(run.errors.empty()) << qy::text::join(run.errors, "\n");
  auto seen = nlohmann::json::parse(run.result);
  // The first copy comes from the click on the block, the second from the Copy button. Neither may
  // carry the annotation section or lose whitespace.
  EXPECT_EQ(seen["copied"], nlohmann::json::array({posted, posted}));
  EXPECT_EQ(seen["block"], posted);
  EXPECT_EQ(seen["preview"], false);
  EXPECT_EQ(seen["notes"], 1);
  EXPECT_EQ(seen["open"], false);
  EXPECT_EQ(seen["summary"], "annotations");
  // The script reads textContent, so a literal "<div" here means that the section is shown as
  // text. Had it been parsed as markup, the tag would be missing; escaped twice, it would read
  // "&lt;div".
  EXPECT_TRUE(seen["note"].get<std::string>().starts_with("<div typeof=\"vunst:SheafSection")) << seen["note"];
  EXPECT_TRUE(seen["note"].get<std::string>().ends_with("</div>")) << seen["note"];
  EXPECT_EQ(seen["escapedTwice"], false);
  // Counts the pre elements that mention the section: one is the annotations block itself, so the
  // content block has none.
  EXPECT_EQ(seen["sections"], 1);
}

TEST_F(ReadingBrowser, QrDialogDrawsTheCode) {
  auto run = browser->run(base + "/check-qr", "/paste/shown");
  ASSERT_TRUE(run.ok) << run.dom << run.log;
  // One word per step, in order, so a mismatch tells which step failed. The script wants between a
  // fifth and four fifths of the pixels dark. The upper bound matters too: an untouched canvas
  // reads as transparent black, zero in all channels, and would count as fully dark.
  EXPECT_EQ(run.result, "library open code-drawn escape-closes");
  EXPECT_TRUE(run.errors.empty()) << qy::text::join(run.errors, "\n");
}

TEST_F(ReadingBrowser, ShareMenuButtonsOpenAndCopy) {
  auto run = browser->run(base + "/check-share", "/share-page");
  ASSERT_TRUE(run.ok) << run.dom << run.log;
  EXPECT_TRUE(run.errors.empty()) << qy::text::join(run.errors, "\n");
  const std::string prompt = "Title: T\nURL: http://h/paste/p1\n\npaste body";
  // The prompt above in percent-encoding: ":" is %3A, a space %20, "/" %2F and a line break %0A.
  // If one of the two strings changes, the other must follow.
  const std::string p = "Title%3A%20T%0AURL%3A%20http%3A%2F%2Fh%2Fpaste%2Fp1%0A%0Apaste%20body";
  const std::string u = "http%3A%2F%2Fh%2Fpaste%2Fp1";
  // In the order of the buttons in the menu, because the results are compared by index. "native"
  // copies the text since the script has taken navigator.share away, and "nightcafe" both opens a
  // page and copies the prompt, as its link carries no text. The two search links look for the
  // title followed by the paste's text.
  struct Case {
    std::string action, open, copy;
  } cases[] = {
      {"native", "", "paste body"},
      {"copy-url", "", "http://h/paste/p1"},
      {"copy-prompt", "", prompt},
      {"claude", "https://claude.ai/new?q=" + p, ""},
      {"openai", "https://chatgpt.com/?q=" + p, ""},
      {"grok", "https://grok.com/?q=" + p, ""},
      {"x", "https://x.com/intent/tweet?text=Check%20out%20this%20paste%3A%20" + u + "&url=" + u, ""},
      {"telegram", "https://t.me/share/url?url=" + u + "&text=T", ""},
      {"reddit", "https://www.reddit.com/submit?url=" + u + "&title=T", ""},
      {"hackernews", "https://news.ycombinator.com/submitlink?u=" + u + "&t=T", ""},
      {"linkedin", "https://www.linkedin.com/sharing/share-offsite/?url=" + u, ""},
      {"nightcafe", "https://creator.nightcafe.studio/create", prompt},
      {"deepseek", "https://chat.deepseek.com/?q=" + p, ""},
      {"github", "https://github.com/search?q=T%20paste%20body&type=code", ""},
      {"huggingface", "https://huggingface.co/search?q=T%20paste%20body", ""},
  };
  auto seen = nlohmann::json::parse(run.result);
  // Stops before the loop could index past the end, and makes a button added to the menu fail
  // until it has a row above.
  ASSERT_EQ(seen.size(), std::size(cases)) << run.result;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(seen[i]["action"], cases[i].action);
    EXPECT_EQ(seen[i]["open"], cases[i].open) << cases[i].action;
    EXPECT_EQ(seen[i]["copy"], cases[i].copy) << cases[i].action;
  }
}

TEST_F(ReadingBrowser, ActionTilePostsTheChoiceAsAReply) {
  auto run = browser->run(base + "/check-action", "/actions-page");
  ASSERT_TRUE(run.ok) << run.dom << run.log;
  EXPECT_TRUE(run.errors.empty()) << qy::text::join(run.errors, "\n");
  auto seen = nlohmann::json::parse(run.result);
  EXPECT_EQ(seen["calls"], nlohmann::json::parse(R"([{"url":"/b/paste","method":"POST",
      "body":{"content":"action: ship <it>","title":"action \u2014 ship <it>","reply_to":"p'1"}}])"));
  // Taken right after the click, before the stubbed answer can arrive: the button is disabled,
  // which keeps a second click from posting again, and its label tells of the wait.
  EXPECT_EQ(seen["busy"], "true posting\u2026");
  // A refused post is reported and the button comes back.
  EXPECT_EQ(seen["status"], "could not record the choice: HTTP 500");
  // Read 300 ms later, once the failure has been handled: the original label is back and the
  // choice can be tried again.
  EXPECT_EQ(seen["label"], "ship <it>");
  EXPECT_EQ(seen["disabled"], false);
}

}  // namespace
