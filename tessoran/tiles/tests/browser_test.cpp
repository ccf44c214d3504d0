// In chromium: the git and approval cards served under "/pastebin/", the
// git card's Log button posted to a stand-in action route, and the refusal
// shown in the card's frame.
#include <gtest/gtest.h>

#include <mutex>

#include <nlohmann/json.hpp>

#include "lib/text/text.hpp"
#include "tessoran/tiles/catalogue.hpp"
#include "tests/support/browser.hpp"
#include "tests/support/loopback.hpp"

namespace {

using namespace tessoran::tiles;
using qy::http::Request;
using qy::http::Response;

constexpr std::string_view kPasteId = "a/../b?x";

constexpr std::string_view kPressLog = R"(
  var btn = d.querySelector('.git-tile button.git-btn');
  var frame = d.querySelector('.git-tile iframe');
  var approval = d.querySelector('.approval-tile form').getAttribute('action');
  return new Promise(function(done) {
    frame.addEventListener('load', function() {
      done(JSON.stringify({label: btn.textContent, frame: frame.name, approval: approval,
                           text: frame.contentDocument.getElementById('out').textContent}));
    });
    btn.click();
  });)";

TEST(TilesBrowser, GitLogButtonShowsTheRefusalInTheFrame) {
  auto chromium = qy::testing::find_chromium();
  if (!chromium) GTEST_SKIP() << "chromium is not installed";

  std::mutex mu;
  std::string seen_path, seen_id, seen_body, seen_query;
  qy::http::Router router;
  router.get("/pastebin/cards", [](Request&) {
    TileInput git{std::string(kPasteId), "/pastebin/", "commit 1234"};
    TileInput approval{std::string(kPasteId), "/pastebin/", "[[approval]]\nid: deploy-42"};
    return Response::html(200, "<!doctype html><html><body>" + get("git")->render(git).value() +
                                   get("approval")->render(approval).value() + "</body></html>");
  });
  router.post("/pastebin/plugin/git/{id}", [&](Request& req) {
    std::string body = req.read_all(1 << 16).value_or("");
    std::string action = "detect";
    for (auto& [k, v] : qy::text::parse_form(body))
      if (k == "action") action = v;
    {
      std::lock_guard lk(mu);
      seen_path = req.path;
      seen_id = std::string(req.param("id").value_or(""));
      seen_body = body;
      seen_query = req.query;
    }
    auto answer = get("git")->action_answer(action, TileInput{seen_id, "/pastebin/", ""});
    std::string output = answer ? (*answer)["output"].get<std::string>() : "unknown action: " + action;
    return Response::html(200, "<!doctype html><pre id=\"out\">" + qy::text::html_escape(output) + "</pre>");
  });
  router.get("/check", [](Request&) { return Response::html(200, qy::testing::browser_harness(kPressLog)); });
  qy::testing::LoopbackServer server{qy::http::App(std::move(router))};
  ASSERT_TRUE(server.started());

  qy::testing::Browser browser(*chromium);
  auto run = browser.run(server.base_url() + "/check", "/pastebin/cards");
  ASSERT_TRUE(run.ok) << run.dom << run.log;
  EXPECT_TRUE(run.errors.empty()) << run.errors.size() << (run.errors.empty() ? "" : run.errors[0]);
  auto result = nlohmann::json::parse(run.result);
  EXPECT_EQ(result["label"], "📜 Log");
  EXPECT_EQ(result["frame"], "git-output-a/../b?x");
  EXPECT_EQ(result["approval"], "/pastebin/pipeline-api/ui?decide=deploy-42");
  EXPECT_EQ(result["text"], "git actions disabled: no shell-out allowed");

  std::lock_guard lk(mu);
  EXPECT_EQ(seen_path, "/pastebin/plugin/git/a%2F..%2Fb%3Fx");
  EXPECT_EQ(seen_id, "a/../b?x");
  EXPECT_EQ(seen_query, "format=html");
  EXPECT_EQ(seen_body, "action=log");
}

}  // namespace
