// In chromium, with the built live.wasm: the page's script repaints the rows
// after the findings file changes, shows a Fix click's answer, and when a
// refresh read fails keeps its last rows and says why beside them.
#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "lib/fs/fs.hpp"
#include "scrutel/config.hpp"
#include "scrutel/routes.hpp"
#include "scrutel/tests/fixtures.hpp"
#include "tests/support/browser.hpp"
#include "tests/support/fake_program.hpp"
#include "tests/support/loopback.hpp"
#include "tests/support/support.hpp"

namespace {

namespace fs = std::filesystem;
using qy::http::Request;
using qy::http::Response;

// Each step waits for a visible effect before the next one starts, since repaints happen in the
// page's own time. until polls every 100 ms and treats an exception as "not yet", because an
// element may still be missing. A timeout rejects the chain, and the final catch puts the error
// and the current message into the result, so the test gets JSON either way.
constexpr std::string_view kScript = R"(
  function until(pred, ms) {
    return new Promise(function(res, rej) {
      var t0 = Date.now();
      (function poll() {
        var v = false;
        try { v = pred(); } catch (e) {}
        if (v) return res(v);
        if (Date.now() - t0 > ms) return rej(new Error('timeout'));
        setTimeout(poll, 100);
      })();
    });
  }
  var out = {};
  var rows = function() { return d.getElementById('rows').textContent; };
  var msg = function() { return d.getElementById('msg').textContent; };
  return until(function() { return w.document.readyState === 'complete'; }, 10000)
    .then(function() { return fetch('/test/change'); })
    .then(function() { return until(function() { return rows().indexOf('Brand new') >= 0; }, 15000); })
    .then(function() {
      out.counts = d.getElementById('counts').textContent;
      d.querySelector('form[action="/fix"] input[value="F-1"]').form.querySelector('button').click();
      return until(function() { return msg().indexOf('->') >= 0; }, 15000);
    })
    .then(function() { out.fix = msg(); return fetch('/test/break'); })
    .then(function() { return until(function() { return msg().indexOf('refresh:') >= 0; }, 15000); })
    .then(function() {
      out.broken = msg();
      out.kept_rows = rows().indexOf('Brand new') >= 0;
      out.kept_counts = d.getElementById('counts').textContent;
      return fetch('/test/mend');
    })
    .then(function() { return until(function() { return msg() === ''; }, 15000); })
    .then(function() { out.mended = rows().indexOf('Mended') >= 0; return JSON.stringify(out); })
    .catch(function(e) { out.error = String(e); out.msg = msg(); return JSON.stringify(out); });
)";

// Serves the real dispatcher inside the test process and lets the script drive it through three
// rewrites of the findings file: changed, broken and mended.
TEST(ScrutelBrowser, LiveRepaintFixAndFailedRefresh) {
  auto chromium = qy::testing::find_chromium();
  // A machine without chromium, or a build without the module, skips the test instead of failing
  // it.
  if (!chromium) GTEST_SKIP() << "chromium is not installed";
  auto wasm = qy::fs::read_file(SCRUTEL_WASM);
  if (!wasm) GTEST_SKIP() << "no live.wasm build: " << wasm.error();

  qy::testing::TempDir dir;
  qy::testing::FakeBin bin;
  bin.add("tmux");
  bin.add("task-runner");  // found on PATH, so the fix opens its window
  qy::testing::ScopedEnv env;
  bin.prepend_to_path(env);
  auto app = std::make_shared<scrutel::App>();
  app->findings = dir.path() / "findings.json";
  app->state_dir = dir.path() / "state";
  app->repo = dir.path();
  app->session = "work";
  // The app is given the recording tmux, so the click opens no real window and its call can be
  // counted below.
  app->tmux = bin.program("tmux");
  app->wasm = *wasm;
  qy::testing::put(app->findings, scrutel::testing::kTwoFindings);

  qy::http::Router router;
  router.get("/check", [](Request&) { return Response::html(200, qy::testing::browser_harness(kScript)); });
  // The page triggers the file changes itself by fetching these routes, which keeps each change in
  // step with the script. F-3 replaces F-2 while F-1 stays, so there is still a finding to click.
  router.get("/test/change", [app](Request&) {
    qy::testing::put(app->findings, R"({"findings": [{"id": "F-3", "title": "Brand new", "priority": "P0"},
                                                    {"id": "F-1", "title": "Lost job"}]})");
    return Response::text(200, "changed");
  });
  router.get("/test/break", [app](Request&) {
    qy::testing::put(app->findings, "{not json");
    return Response::text(200, "broken");
  });
  router.get("/test/mend", [app](Request&) {
    qy::testing::put(app->findings, R"({"findings": [{"id": "F-4", "title": "Mended"}]})");
    return Response::text(200, "mended");
  });
  // Whatever the test routes above do not take goes to the same dispatcher the program uses.
  router.fallback([app](Request& req) { return scrutel::dispatch_route(*app, req); });
  // With the Host check, as the program serves: the page's own posts carry
  // its own origin, which counts only under a vetted Host.
  qy::http::ServerOptions opts;
  opts.hosts.emplace("FINDINGS_ALLOWED_HOSTS");
  qy::testing::LoopbackServer server{qy::http::App::satellite(std::move(router)), opts};
  ASSERT_TRUE(server.started());

  qy::testing::Browser browser(*chromium);
  auto run = browser.run(server.base_url() + "/check", "/");
  // Stops here with the page and the browser log, since without a result there is nothing to
  // parse.
  ASSERT_TRUE(run.ok) << run.dom << run.log;
  auto result = nlohmann::json::parse(run.result);
  // Set only by the script's catch, so a step that timed out shows up here with the whole result
  // printed.
  EXPECT_FALSE(result.contains("error")) << run.result;
  // F-3 and F-1 are listed and neither has been resolved, hence two of two.
  EXPECT_EQ(result["counts"], "2 findings · 2 unresolved");
  EXPECT_EQ(result["fix"], "fix F-1 -> fix-F-1");
  // The failed refresh keeps the rows it had and says why beside them.
  EXPECT_EQ(result["broken"], "refresh: HTTP 500 (" + app->findings.string() +
                                  ": key must be a string at line 1 column 2); showing the last good rows");
  EXPECT_EQ(result["kept_rows"], true);
  EXPECT_EQ(result["kept_counts"], "2 findings · 2 unresolved");
  // The script reads this after the message has emptied, so a good refresh both clears the error
  // and repaints the rows.
  EXPECT_EQ(result["mended"], true);
  // One click makes exactly one tmux call, and the page's refreshes add none. The size is asserted
  // first because the next line indexes the list.
  ASSERT_EQ(bin.calls("tmux").size(), 1u);
  EXPECT_EQ(bin.calls("tmux")[0].args()[5], "fix-F-1");
}

}  // namespace
