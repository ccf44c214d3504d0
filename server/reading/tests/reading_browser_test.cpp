// The paste page and the browse page in a real headless browser: they load
// without script errors and the share menu opens. Skips when no chromium is
// installed.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "lib/proc/proc.hpp"
#include "server/core/routes.hpp"
#include "server/intake/sessions.hpp"
#include "server/intake/tile_access.hpp"
#include "server/model/records.hpp"
#include "server/reading/routes.hpp"
#include "server/tiles/plugin.hpp"
#include "tests/support/loopback.hpp"
#include "tests/support/support.hpp"

namespace {

std::optional<std::string> find_chromium() {
  for (const char* p : {"/usr/bin/chromium", "/usr/bin/chromium-browser"})
    if (::access(p, X_OK) == 0) return std::string(p);
  return std::nullopt;
}

// Loads a page in a same-origin frame; once it has loaded, the harness
// presses the share button and writes what it saw into #result.
constexpr std::string_view kHarness = R"(<!DOCTYPE html><html><head><meta charset="UTF-8"><title>check</title></head><body>
<div id="result">pending</div>
<iframe id="f" style="width:1000px;height:800px"></iframe>
<script>
var f=document.getElementById('f'),out=document.getElementById('result');
var errors=[];
f.addEventListener('load',function(){
  var w=f.contentWindow,d=w.document,seen=[];
  try{
    seen.push('title='+d.title);
    var btn=d.getElementById('shareMenuButton');
    if(btn){btn.click();seen.push(d.getElementById('shareMenu').classList.contains('open')?'menu-open':'menu-closed');
      d.body.click();seen.push(d.getElementById('shareMenu').classList.contains('open')?'still-open':'hidden-again');}
    seen.push('rows='+d.querySelectorAll('article.row').length);
  }catch(e){seen.push('error:'+e);}
  out.textContent=seen.join(' ');
});
f.src=new URLSearchParams(location.search).get('page');
</script></body></html>)";

class ReadingBrowser : public ::testing::Test {
 protected:
  void SetUp() override {
    chromium = find_chromium();
    if (!chromium) GTEST_SKIP() << "chromium is not installed";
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
    router.get("/check", [](qy::http::Request&) { return qy::http::Response::html(200, std::string(kHarness)); });
    server = std::make_unique<qy::testing::LoopbackServer>(qy::http::App(std::move(router)));
    ASSERT_TRUE(server->started());
    base = server->base_url();
  }

  struct Seen {
    std::string dom;
    std::string log;
  };
  Seen load(const std::string& page) {
    std::vector<std::string> args = {"--headless", "--disable-gpu", "--no-first-run", "--disable-background-networking",
                                     "--disable-component-update", "--disable-sync", "--disable-extensions",
                                     "--user-data-dir=" + (home.root() / "profile").string(), "--enable-logging=stderr",
                                     "--v=0", "--virtual-time-budget=5000", "--dump-dom",
                                     base + "/check?page=" + page};
    if (::geteuid() == 0) args.insert(args.begin(), "--no-sandbox");
    qy::proc::Command cmd(*chromium, args);
    cmd.env.set("HOME", home.home().string());
    qy::proc::RunOptions opts;
    opts.timeout = std::chrono::seconds(60);
    auto out = qy::proc::run(cmd, opts);
    EXPECT_TRUE(out) << (out ? "" : out.error());
    if (!out) return {};
    EXPECT_FALSE(out->timed_out);
    return {out->out.bytes, out->err.bytes};
  }

  std::optional<std::string> chromium;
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
      {"/paste/shown", {"title=Shown &lt;/script&gt; paste", "menu-open", "hidden-again"}, "[pastebin][debug] page id=shown"},
      {"/browse", {"title=Browse pastes", "rows=1"}, ""},
  };
  for (const auto& c : cases) {
    Seen seen = load(c.page);
    auto at = seen.dom.find("<div id=\"result\">");
    ASSERT_NE(at, std::string::npos) << seen.dom << seen.log;
    std::string result = seen.dom.substr(at, seen.dom.find("</div>", at) - at);
    for (const auto& n : c.needles) EXPECT_NE(result.find(n), std::string::npos) << c.page << ": " << result;
    EXPECT_EQ(seen.log.find("Uncaught"), std::string::npos) << c.page << "\n" << seen.log;
    if (!c.console.empty()) {
      EXPECT_NE(seen.log.find(c.console), std::string::npos) << seen.log;
    }
  }
}

}  // namespace
