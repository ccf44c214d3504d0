// The pad page in a headless browser: it loads its module, runs the
// operations of its URL, and under a base path loads everything from
// there. Skips when no chromium is installed.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <regex>
#include <thread>

#include <nlohmann/json.hpp>

#include "lib/text/text.hpp"
#include "server/reading/pad.hpp"
#include "tests/support/browser.hpp"
#include "tests/support/loopback.hpp"
#include "tests/support/support.hpp"

namespace {

// The scripts wait by asking the server for "/tick" (5 ms each), not with
// timers: chromium runs on virtual time, which timers would spend while
// the module compiles in real time. They give up after about 20 s.
#define PAD_WAIT \
  "function later(f,n){if(n>4000)return f(true);var g=function(){f(false,n+1);};w.fetch('/tick').then(g,g);}"

// Waits until the page has run its URL's operations (they run in one go
// once the module is in), then answers what it shows and which of its own
// files it loaded.
constexpr std::string_view kScript = PAD_WAIT R"(
  return new Promise(function(done){(function poll(late,n){
    var cid=d.getElementById('cidOut').textContent,pipe=d.getElementById('pipeOut').textContent;
    if(pipe.split('\n').length<2&&cid.indexOf('\u274c')<0&&!late)return later(poll,n||0);
    var files=w.performance.getEntriesByType('resource').map(function(e){return new w.URL(e.name).pathname;})
      .filter(function(p){return p.indexOf('/pad/')>=0;});
    done(JSON.stringify({cid:cid,pipe:pipe,input:d.getElementById('input').value,files:files}));
  })();});)";

// Once the module is in, shares a tape of "tape me" and answers the share's
// last line and what the local store kept under the identifier it names.
constexpr std::string_view kShareScript = PAD_WAIT R"(
  return new Promise(function(done){(function poll(late,n){
    if(d.getElementById('cidOut').textContent.indexOf('WASM loaded')<0&&!late)return later(poll,n||0);
    d.getElementById('input').value='tape me';
    d.getElementById('tapeShare').click();
    (function wait(late,n){
      var out=d.getElementById('tapeOut').textContent;
      if(!/Shared: |Stored locally: /.test(out)&&!late)return later(wait,n||0);
      var last=out.split('\n').pop(),m=/^Stored locally: (\S+)/.exec(last),kept=m&&w.localStorage.getItem('vunst:paste:'+m[1]);
      done(JSON.stringify({last:last,kept:kept?JSON.parse(kept).text.slice(0,8):''}));
    })();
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
    router.get("/tick", [](qy::http::Request&) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      return qy::http::Response::text(200, "");
    });
    router.get("/check-share",
               [](qy::http::Request&) { return qy::http::Response::html(200, qy::testing::browser_harness(kShareScript)); });
    // The upload answers as the test says and keeps what it was sent.
    router.post("/upload", [this](qy::http::Request& req) {
      auto body = req.read_all(1 << 20);
      std::lock_guard lock(mu);
      upload = body.value_or("");
      upload_type = std::string(req.header("Content-Type").value_or(""));
      if (upload_status != 200) return qy::http::Response::text(upload_status, "no account");
      return qy::http::Response::json(200, R"({"id":"p1","url":"http://h/paste/p1"})");
    });
    server = std::make_unique<qy::testing::LoopbackServer>(qy::http::App(std::move(router)));
    ASSERT_TRUE(server->started());
  }

  std::optional<qy::testing::Browser> browser;
  qy::testing::ScopedEnv env;
  // Before the server, which stops first.
  std::atomic<int> upload_status = 200;
  std::mutex mu;
  std::string upload, upload_type;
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

// A refused upload (it needs an account) keeps the WAV in the local store.
TEST_F(PadBrowser, ATapeIsSharedOrKeptLocally) {
  struct Case {
    int status;
    std::string last, kept;
  } cases[] = {
      {200, "Shared: http://h/paste/p1", ""},
      {401, "", "UklGR"},  // Base64 of "RIFF", the WAV's first bytes
  };
  for (const auto& c : cases) {
    upload_status = c.status;
    auto run = browser->run(server->base_url() + "/check-share", "/pad/");
    ASSERT_TRUE(run.ok) << run.dom << run.log;
    EXPECT_TRUE(run.errors.empty()) << qy::text::join(run.errors, "\n");
    auto seen = nlohmann::json::parse(run.result);
    const std::string last = seen["last"];
    if (c.last.empty()) EXPECT_TRUE(std::regex_match(last, std::regex("Stored locally: [0-9a-z]+ \\(pastebin unreachable\\)"))) << last;
    else EXPECT_EQ(last, c.last);
    EXPECT_TRUE(std::string(seen["kept"]).starts_with(c.kept)) << seen["kept"];
    std::lock_guard lock(mu);
    EXPECT_TRUE(upload_type.starts_with("multipart/form-data; boundary=")) << upload_type;
    EXPECT_TRUE(std::regex_search(upload, std::regex("Content-Disposition: form-data; name=\"file\"; filename=\"tape-[0-9]+\\.wav\"\r\n"
                                                     "Content-Type: audio/wav\r\n\r\nRIFF")))
        << upload.substr(0, 300);
  }
}

}  // namespace
