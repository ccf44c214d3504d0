// The desk page's buttons in chromium: each posts its data-body under the
// page's base path and shows the answer in the run log.
#include <gtest/gtest.h>

#include <mutex>

#include <nlohmann/json.hpp>

#include "server/desk/desk.hpp"
#include "tests/support/browser.hpp"
#include "tests/support/loopback.hpp"

namespace quillory::ostrevo {
namespace {

// Drives the rendered desk page in a real browser against stub routes, then compares what the page
// logged with what it posted. The script clicks relate, polls the log until the 500 shows, and
// only then clicks the task's enrich button, so the two posts arrive in a known order. Both log
// texts come back as one JSON array. Polling gives up after about three seconds and hands back
// whatever the log holds, so a missing answer shows as a failed comparison and not as a hang.
constexpr std::string_view kClicks = R"(
  function waitFor(text) {
    return new Promise(function(done) { var n = 0; (function poll() {
      var t = d.getElementById('log').textContent;
      if (t.indexOf(text) >= 0 || n++ > 300) done(t); else setTimeout(poll, 10); })(); });
  }
  d.querySelector('button[data-post="/api/ostrevo/relate"]').click();
  return waitFor('\u2192 500').then(function(first) {
    d.querySelector('tbody button[data-post="/api/ostrevo/enrich"]').click();
    return waitFor('\u2192 200').then(function(second) { return JSON.stringify([first, second]); });
  });)";

TEST(DeskBrowser, ButtonsPostUnderTheBaseAndLogTheAnswer) {
  auto chromium = qy::testing::find_chromium();
  if (!chromium) GTEST_SKIP() << "chromium is not installed";
  Desk desk;
  desk.query = "ostrevo";
  Task t;
  // The apostrophe matters: the page puts data-body in single quotes, so an unescaped one would
  // end the attribute early and cut the JSON short.
  t.slug = "fix'build";
  desk.tasks = {t};
  desk.counts.tasks = 1;
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> posts;
  qy::http::Router router;
  router.get("/pb/ostrevo", [&](qy::http::Request&) { return qy::http::Response::html(200, render(desk, "/pb")); });
  router.post("/pb/api/ostrevo/relate", [&](qy::http::Request& req) {
    std::lock_guard g(mu);
    posts.emplace_back("relate", req.read_all(1 << 20).value_or(""));
    return qy::http::Response::json(500, R"({"error":"write x: denied"})");
  });
  router.post("/pb/api/ostrevo/enrich", [&](qy::http::Request& req) {
    std::lock_guard g(mu);
    posts.emplace_back("enrich", req.read_all(1 << 20).value_or(""));
    return qy::http::Response::json(200, R"({"paste":null})");
  });
  router.get("/check", [](qy::http::Request&) { return qy::http::Response::html(200, qy::testing::browser_harness(kClicks)); });
  qy::testing::LoopbackServer server{qy::http::App(std::move(router))};
  qy::testing::Browser browser(*chromium);
  auto run = browser.run(server.base_url() + "/check", "/pb/ostrevo");
  ASSERT_TRUE(run.ok) << run.dom << run.log;
  EXPECT_TRUE(run.errors.empty()) << run.errors.size();
  auto seen = nlohmann::json::parse(run.result);
  EXPECT_EQ(seen[0], "/api/ostrevo/relate \u2192 500\n{\"error\":\"write x: denied\"}");
  EXPECT_EQ(seen[1], "/api/ostrevo/enrich \u2192 200\n{\"paste\":null}");
  std::lock_guard g(mu);
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(posts[0].second, "{}");
  // Parsed before comparing, so member order and spacing in the browser's JSON do not matter.
  EXPECT_EQ(nlohmann::json::parse(posts[1].second), nlohmann::json::parse(R"({"dir":"fix'build","dry_run":false})"));
}

}  // namespace
}  // namespace quillory::ostrevo
