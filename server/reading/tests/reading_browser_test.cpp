// The paste page and the browse page in a real headless browser: they load
// without script errors and the share menu opens. Skips when no chromium is
// installed.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>

#include "lib/http/static_files.hpp"
#include "lib/text/text.hpp"
#include "server/core/routes.hpp"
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

class ReadingBrowser : public ::testing::Test {
 protected:
  void SetUp() override {
    auto chromium = qy::testing::find_chromium();
    if (!chromium) GTEST_SKIP() << "chromium is not installed";
    browser.emplace(*chromium);
    spool = home.spool().string();
    env.set("UUCP_SPOOL", spool);
    env.unset("BASE_PATH");
    env.unset("BASE_URL");
    quillory::model::PasteIndex r;
    r.id = "shown";
    r.title = "Shown </script> paste";
    r.author = "alice";
    r.keywords = {"demo"};
    r.timestamp = "20240105_101500";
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
      std::string file(req.param("file").value_or(""));
      if (file == "qrcode.js")
        return qy::http::serve_file(QL_SOURCE_DIR "/build/npm/node_modules/qrcode-generator/qrcode.js", req);
      return qy::http::serve_static(QL_SOURCE_DIR "/server/static", file, req);
    });
    router.get("/check-qr",
               [](qy::http::Request&) { return qy::http::Response::html(200, qy::testing::browser_harness(kQrScript)); });
    router.get("/check",
               [](qy::http::Request&) { return qy::http::Response::html(200, qy::testing::browser_harness(kScript)); });
    server = std::make_unique<qy::testing::LoopbackServer>(qy::http::App(std::move(router)));
    ASSERT_TRUE(server->started());
    base = server->base_url();
  }

  std::optional<qy::testing::Browser> browser;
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
    for (const auto& n : c.needles) EXPECT_NE(run.result.find(n), std::string::npos) << c.page << ": " << run.result;
    EXPECT_TRUE(run.errors.empty()) << c.page << "\n" << qy::text::join(run.errors, "\n");
    if (!c.console.empty()) {
      EXPECT_TRUE(std::any_of(run.console.begin(), run.console.end(),
                              [&](const std::string& m) { return m.starts_with(c.console); }))
          << run.log;
    }
  }
}

TEST_F(ReadingBrowser, QrDialogDrawsTheCode) {
  auto run = browser->run(base + "/check-qr", "/paste/shown");
  ASSERT_TRUE(run.ok) << run.dom << run.log;
  EXPECT_EQ(run.result, "library open code-drawn escape-closes");
  EXPECT_TRUE(run.errors.empty()) << qy::text::join(run.errors, "\n");
}

}  // namespace
