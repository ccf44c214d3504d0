// "/ooda" in headless chromium: clicking an open item's action posts the
// choice as a reply paste to a stand-in "/paste" and opens the new paste.
#include <fstream>
#include <mutex>
#include <optional>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "lib/text/text.hpp"
#include "server/core/routes.hpp"
#include "server/work/ooda.hpp"
#include "tests/support/browser.hpp"
#include "tests/support/loopback.hpp"
#include "tests/support/support.hpp"

namespace {

TEST(OodaBrowser, AnActionClickPostsTheReplyAndOpensIt) {
  auto chromium = qy::testing::find_chromium();
  if (!chromium) GTEST_SKIP() << "no chromium";
  qy::testing::Browser browser(*chromium);
  qy::testing::TempDir dir;
  qy::testing::ScopedEnv env;
  env.set("UUCP_SPOOL", dir.path().string());
  env.set("BASE_PATH", "/pb");
  std::ofstream(dir.path() / "index.jsonl")
      << R"({"id":"item1","title":"Pick a colour","author":"ann","keywords":["ooda:open"],"timestamp":"20250101_000000","size":3})"
      << "\n";
  std::ofstream(dir.path() / "item1.txt") << "Title: Pick a colour\n\n@actions\n- red\n- blue\n";

  quillory::core::RouteSink sink(std::make_shared<const quillory::core::State>());
  quillory::ooda::register_frame_routes(sink);
  qy::http::Router router;
  ASSERT_TRUE(sink.mount(router));

  // The handlers run while the test thread waits in browser.run, so `mu` guards `posted`. Both are
  // captured by reference and declared before the server, which makes them outlive it.
  std::mutex mu;
  std::vector<std::string> posted;
  router.post("/pb/paste", [&](qy::http::Request& req) {
    std::lock_guard lock(mu);
    // A body that can't be read is kept as an empty string, so it still counts as a post and then
    // fails the JSON comparison below.
    posted.push_back(req.read_all(1 << 20).value_or(""));
    return qy::http::Response::json(200, R"({"id":"reply1"})");
  });
  router.get("/pb/paste/reply1", [](qy::http::Request&) {
    return qy::http::Response::html(200, "<!DOCTYPE html><html><head><title>reply shown</title></head><body></body></html>");
  });
  // The routes answer at the root; the page links under /pb, so serve the
  // page there too.
  router.get("/pb/ooda", [](qy::http::Request&) {
    return qy::http::Response::html(200, quillory::ooda::page({}, quillory::ooda::spool_dir(), "/pb",
                                                              std::chrono::system_clock::now()));
  });
  // The loop asks for contentDocument afresh every 20 ms because navigation replaces the document.
  // It gives up after 8 seconds, and it returns the path alone since the server's port varies.
  const std::string script =
      "var b=d.querySelector('.action-btn[data-action=\"blue\"]');b.click();"
      "return new Promise(function(done,fail){var t0=Date.now();(function loop(){"
      "var f=document.getElementById('f').contentDocument;"
      "if(f&&f.title==='reply shown')return done(f.location.pathname);"
      "if(Date.now()-t0>8000)return fail(new Error('timed out'));setTimeout(loop,20);})();});";
  router.get("/check", [script](qy::http::Request&) {
    return qy::http::Response::html(200, qy::testing::browser_harness(script));
  });
  qy::testing::LoopbackServer server{qy::http::App(std::move(router))};

  auto run = browser.run(server.base_url() + "/check", "/pb/ooda");
  ASSERT_TRUE(run.ok) << run.dom << run.log;
  EXPECT_EQ(run.result, "/pb/paste/reply1");
  EXPECT_TRUE(run.errors.empty()) << qy::text::join(run.errors, "\n");
  std::lock_guard lock(mu);
  // Exactly one post: a click that sent the reply twice would fail here.
  ASSERT_EQ(posted.size(), 1u);
  // Comparing parsed values makes member order and the escaped form of the dash irrelevant.
  EXPECT_EQ(nlohmann::json::parse(posted[0]),
            nlohmann::json::parse(R"({"content":"action: blue","title":"action \u2014 blue","reply_to":"item1"})"));
}

}  // namespace
