// The pad page in a headless browser: it loads its module, runs the
// operations of its URL, and under a base path loads everything from
// there. Skips when no chromium is installed.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "lib/text/text.hpp"
#include "server/reading/pad.hpp"
#include "tests/support/browser.hpp"
#include "tests/support/loopback.hpp"
#include "tests/support/support.hpp"

namespace {

// Waits until the page has run its URL's operations (or 20 s; they run in
// one go once the module is in), then answers what it shows and which of
// its own files it loaded.
constexpr std::string_view kScript = R"(
  var t0=Date.now();
  return new Promise(function(done){(function poll(){
    var cid=d.getElementById('cidOut').textContent,pipe=d.getElementById('pipeOut').textContent;
    if(cid&&pipe.split('\n').length>=2||cid.indexOf('\u274c')>=0||Date.now()-t0>20000){
      var files=w.performance.getEntriesByType('resource').map(function(e){return new w.URL(e.name).pathname;})
        .filter(function(p){return p.indexOf('/pad/')>=0;});
      done(JSON.stringify({cid:cid,pipe:pipe,input:d.getElementById('input').value,files:files}));
    }else setTimeout(poll,50);
  })();});)";

class PadBrowser : public ::testing::Test {
 protected:
  void SetUp() override {
    auto chromium = qy::testing::find_chromium();
    if (!chromium) GTEST_SKIP() << "chromium is not installed";
    browser.emplace(*chromium);
    env.unset("BASE_PATH");
    env.unset("PAD_CORS_PROXY");
    qy::http::Router router;
    // As a front server would pass them on: at the root and under /pastebin.
    for (std::string prefix : {"", "/pastebin"}) {
      router.get(prefix + "/pad/", quillory::handlers::pad_page);
      router.get(prefix + "/pad/pkg/{file}", quillory::handlers::pad_asset);
    }
    router.get("/check", [](qy::http::Request&) { return qy::http::Response::html(200, qy::testing::browser_harness(kScript)); });
    server = std::make_unique<qy::testing::LoopbackServer>(qy::http::App(std::move(router)));
    ASSERT_TRUE(server->started());
  }

  std::optional<qy::testing::Browser> browser;
  qy::testing::ScopedEnv env;
  std::unique_ptr<qy::testing::LoopbackServer> server;
};

TEST_F(PadBrowser, RunsTheOperationsOfItsUrl) {
  struct Case {
    std::string base_path, page, cid, input, pipe;
    std::vector<std::string> files;
  } cases[] = {
      {"", "/pad/?text=hello&op=morse,base64", "\u2705 WASM loaded", "Li4uLiAuIC4tLi4gLi0uLiAtLS0=",
       "\u23f3 Loading from URL...\n\u2705 morse \u2192 .... . .-.. .-.. ---\n"
       "\u2705 base64 \u2192 Li4uLiAuIC4tLi4gLi0uLiAtLS0=",
       {"/pad/pkg/vunst_wasm.js", "/pad/pkg/vunst_wasm_bg.wasm"}},
      // The server's base path, and without one the path the page was opened under.
      {"/pastebin", "/pastebin/pad/?text=hi&op=sha256,nope",
       "8f434346648f6b96df89dda901c5176b10a6d83961dd3c1ac88b59b2dc327aa4", "hi",
       "\u23f3 Loading from URL...\n"
       "\u2705 sha256 \u2192 8f434346648f6b96df89dda901c5176b10a6d83961dd3c1ac88b59b2dc327aa4\n"
       "\u26a0 unknown op: nope",
       {"/pastebin/pad/pkg/vunst_wasm.js", "/pastebin/pad/pkg/vunst_wasm_bg.wasm"}},
      {"", "/pastebin/pad/?text=hi&ops=base64", "\u2705 WASM loaded", "aGk=", "\u23f3 Loading from URL...\n\u2705 base64 \u2192 aGk=",
       {"/pastebin/pad/pkg/vunst_wasm.js", "/pastebin/pad/pkg/vunst_wasm_bg.wasm"}},
  };
  for (const auto& c : cases) {
    if (c.base_path.empty()) env.unset("BASE_PATH");
    else env.set("BASE_PATH", c.base_path);
    auto run = browser->run(server->base_url() + "/check", c.page);
    ASSERT_TRUE(run.ok) << run.dom << run.log;
    EXPECT_TRUE(run.errors.empty()) << c.page << "\n" << qy::text::join(run.errors, "\n");
    auto seen = nlohmann::json::parse(run.result);
    EXPECT_EQ(seen["cid"], c.cid) << c.page;
    EXPECT_EQ(seen["input"], c.input) << c.page;
    EXPECT_EQ(seen["pipe"], c.pipe) << c.page;
    EXPECT_EQ(seen["files"], nlohmann::json(c.files)) << c.page;
  }
}

}  // namespace
