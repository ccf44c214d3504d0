// The priority page in headless chromium: Approve turns the state cell into
// the bare state word, an anonymous click shows the refusal, and a run the
// build worker wrote shows after a reload.
#include <fstream>
#include <optional>

#include <gtest/gtest.h>

#include "lib/text/text.hpp"
#include "server/intake/guard.hpp"
#include "server/intake/sessions.hpp"
#include "server/reading/page_hooks.hpp"
#include "server/work/priority_routes.hpp"
#include "server/work/priority_scan.hpp"
#include "server/work/tests/fixture.hpp"
#include "tests/support/browser.hpp"
#include "tests/support/loopback.hpp"
#include "tests/support/support.hpp"

namespace quillory::priority {
namespace {

namespace fs = std::filesystem;

using surface::testing::put;

// Shared opening of the check scripts. until calls f every 20 ms and resolves with its first
// truthy value; errors are swallowed because the element may not exist yet, and after 8 seconds
// the promise is rejected. The scripts take d and w, the document and window of the page under
// test, from the harness.
const std::string kUntil =
    "function until(f){return new Promise(function(res,rej){var t0=Date.now();(function loop(){var v;try{v=f();}"
    "catch(e){}if(v)return res(v);if(Date.now()-t0>8000)return rej(new Error('timed out'));setTimeout(loop,20);})();});}\n"
    "var cell=function(){return d.getElementById('state-code');};\n";

// Serves the priority page and the check pages from one server, so a check script has the same
// origin as the page it drives and may read its document and set its cookie.
class PriorityBrowser : public ::testing::Test {
 protected:
  void SetUp() override {
    auto chromium = qy::testing::find_chromium();
    // The skip returns from SetUp and the test body does not run, but TearDown still does, so it
    // must not use the server or the browser.
    if (!chromium) GTEST_SKIP() << "no chromium";
    browser.emplace(*chromium);
    home.apply_env();
    env.unset("PRIORITY_DIR");
    env.unset("BASE_PATH");
    spool = home.spool();
    put(spool / "code.txt", "Title: code\n\nhttps://github.com/o/r/commit/abc\n");
    put(spool / "index.jsonl", "{\"id\":\"code\",\"filename\":\"code.txt\"}\n");
    // Scanned here, after both files are written, so the row for "code" exists before a browser
    // opens the page.
    ASSERT_TRUE(scan(spool.string()));

    auto st = std::make_shared<core::State>();
    st->sessions = std::make_shared<accounts::Sessions>();
    const std::string token = st->sessions->issue("alice");
    core::RouteSink sink(st);
    register_routes(sink);
    qy::http::Router router;
    ASSERT_TRUE(sink.mount(router));
    // The server renders the state with a symbol before it, so a cell holding exactly "pending"
    // shows that the page script has already refreshed it. Clicking earlier could let that refresh
    // overwrite the result of the click. The text leaves a then callback open, which approve and
    // anonymous close.
    const std::string wait_fetched = "return until(function(){return cell().textContent==='pending';}).then(function(){";
    // The cookie is set just before the click, with path=/ so that it is sent to the API path too.
    // While the word is not there the function returns null, which keeps until polling.
    const std::string approve =
        kUntil + wait_fetched + "w.document.cookie='jolv_session=" + token +
        "; path=/';d.querySelector('tr[data-pid=\"code\"] button.approve').click();"
        "return until(function(){var c=cell();return c.textContent==='approved'?c.textContent+' '+c.className:null;});});";
    // Here no cookie is set. The doubled backslash leaves the escape for the script to decode, and
    // the refusal is recognised by that symbol at the start of the cell.
    const std::string anonymous =
        kUntil + wait_fetched + "d.querySelector('tr[data-pid=\"code\"] button.approve').click();"
        "return until(function(){var t=cell().textContent;return t.indexOf('\\u274c')===0?t:null;});});";
    // Waits for the log box to become visible, then reports state text, state class and log text
    // in one string.
    const std::string run =
        kUntil + "return until(function(){var b=d.getElementById('log-code');"
        "return b.style.display==='block'?cell().textContent+' '+cell().className+'|'+b.textContent:null;});";
    const std::string rescan =
        kUntil + "d.querySelector('button[onclick^=\"PRIORITY.rescan\"]').click();"
        "return until(function(){var t=d.getElementById('scan-out').textContent;return t.indexOf('\\u274c')===0?t:null;});";
    // Each handler captures its script by value, because the pair it comes from is gone after the
    // loop step while the handler lives on in the router.
    for (auto [path, script] : {std::pair<std::string, std::string>{"/check-approve", approve},
                                {"/check-anonymous", anonymous},
                                {"/check-rescan", rescan},
                                {"/check-run", run}})
      router.get(path, [script](qy::http::Request&) {
        return qy::http::Response::html(200, qy::testing::browser_harness(script));
      });
    // The server's own guard in front, as the program runs it.
    qy::http::App app(std::move(router));
    app.set_guard(mutation_guard::Guard{});
    server = std::make_unique<qy::testing::LoopbackServer>(std::move(app));
    base = server->base_url();
  }
  void TearDown() override { handlers::clear_paste_page_hooks(); }

  // Optional because the path to chromium is only known in SetUp and may not be found at all.
  std::optional<qy::testing::Browser> browser;
  qy::testing::TestHome home;
  qy::testing::ScopedEnv env;
  fs::path spool;
  std::string base;
  std::unique_ptr<qy::testing::LoopbackServer> server;
};

TEST_F(PriorityBrowser, AnonymousApproveShowsTheRefusal) {
  auto r = browser->run(base + "/check-anonymous", "/priority");
  ASSERT_TRUE(r.ok) << r.dom << r.log;
  EXPECT_EQ(r.result, "\u274C login required to post");
  // The message alone would not prove that the server refused; the missing file does.
  EXPECT_FALSE(fs::exists(spool / ".priority" / "decisions.jsonl"));
}

TEST_F(PriorityBrowser, RescanWithoutASessionShowsTheGuardsRefusal) {
  auto r = browser->run(base + "/check-rescan", "/priority");
  ASSERT_TRUE(r.ok) << r.dom << r.log;
  EXPECT_TRUE(r.result.starts_with(
      "\u274C /api/priority/scan is a mutation that needs a session: it rescans the spool and rewrites the queue."))
      << r.result;
}

TEST_F(PriorityBrowser, ApproveShowsTheBareStateWord) {
  auto r = browser->run(base + "/check-approve", "/priority");
  ASSERT_TRUE(r.ok) << r.dom << r.log;
  // The first word is the text of the cell and the second its class, so both must have followed
  // the decision.
  EXPECT_EQ(r.result, "approved approved");
  EXPECT_TRUE(r.errors.empty()) << qy::text::join(r.errors, "\n");
  std::ifstream in(spool / ".priority" / "decisions.jsonl");
  std::string line;
  std::getline(in, line);
  // The line starts with the time, which differs on each run, so only the part after it is
  // compared. The button sends no name or note of its own, which is stored as "web" and an empty
  // note.
  EXPECT_NE(line.find(R"("decision":"approve","id":"code","note":"","reviewer":"web")"), std::string::npos) << line;
}

TEST_F(PriorityBrowser, AWorkersRunShowsAfterAReload) {
  // Added after the scan in SetUp and without another one, as a worker would do it, so the page
  // must pick up the runs file by itself.
  put(spool / ".priority" / "runs.jsonl",
      R"({"id":"code","state":"passed","started_at":"2025-01-01T00:00:00+00:00","recipe":"cargo","command":"cargo test",)"
      R"("exit_code":0,"duration_ms":2500,"log":"all green","message":"cached"})" "\n");
  auto page = qy::testing::call(base, "GET", "/priority");
  EXPECT_NE(page.body.find("<td id=\"state-code\" class=\"passed\">\u2705 passed</td>"), std::string::npos) << page.body;
  auto r = browser->run(base + "/check-run", "/priority");
  ASSERT_TRUE(r.ok) << r.dom << r.log;
  // The cell has lost the symbol that the served page had, because the script wrote it again. The
  // 2500 ms are shown as 3s, and the message ends the heading line, with a blank line before the
  // log.
  EXPECT_EQ(r.result, "passed passed|cargo \u00B7 cargo test \u00B7 exit 0 \u00B7 3s \u00B7 cached\n\nall green");
}

}  // namespace
}  // namespace quillory::priority
