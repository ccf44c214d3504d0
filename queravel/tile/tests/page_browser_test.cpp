// In chromium: the built page served under "/pastebin/tile/queravel/", its
// sorting, views, filter and detail panel, and a pull-request button posted
// to a stand-in action service.
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>

#include <nlohmann/json.hpp>

#include "lib/fs/fs.hpp"
#include "queravel/tile/tile.hpp"
#include "tests/support/browser.hpp"
#include "tests/support/loopback.hpp"
#include "tests/support/support.hpp"

namespace {

namespace fs = std::filesystem;
using qy::http::Request;
using qy::http::Response;

// Four rows chosen to tell sort orders apart: behind counts of 5, 50, 1 and none, and pull request
// counts of 3, 3, none and 1, so there is a tie as well as a gap in each column. The apostrophe in
// "it's" tests escaping in HTML and selectors, and the mirror path of alpha tests shell quoting.
// That path ends in a parenthesis followed by a quote, which would close a raw string without the
// j delimiter.
constexpr std::string_view kSnapshot = R"j({"date":"2026-11-24","org":"orvanel","selection":"s","fetched":true,
 "counts":{"selected":4,"local_mirror":2,"no_mirror":2,"forks":0,"open_prs":7,"repos_with_prs":3,
           "behind_upstream":3,"head_moved":0,"fetch_failed":0,"recent_forks":0},
 "repos":[
  {"repo":"o/alpha","name":"alpha","fork":true,"new_refs":[],"mirror":"/m/it's a; $(touch x)",
   "fetch":{"rc":0,"seconds":1,"stderr":""},"open_prs":3,
   "pr_list":[{"number":7,"title":"Seven","updated_at":"2026-11-20T00:00:00Z"}],
   "upstream":{"parent":"up/alpha","behind_by":5,"ahead_by":1}},
  {"repo":"o/beta","name":"beta","fork":true,"new_refs":[],"mirror":"/m/beta",
   "fetch":{"rc":0,"seconds":1,"stderr":""},"open_prs":3,"upstream":{"parent":"up/beta","behind_by":50}},
  {"repo":"o/gamma","name":"gamma","fork":true,"new_refs":[],"upstream":{"parent":"up/gamma","behind_by":1}},
  {"repo":"o/it's","name":"it's","fork":false,"new_refs":[],"open_prs":1}
 ]})j";

// Runs as a function body and gathers everything in out, which the returned promise delivers as
// JSON. The order of steps matters: the filter is typed in the pull request view and read after
// the switch to all rows, to show that it survives the switch. Rows are opened through a later
// cell because the first one holds a link. The observer is attached before the button is clicked
// so that no change to the log is missed, and it ignores changes that leave the log empty. The
// busy state is read right after the click, before a reply can be handled.
constexpr std::string_view kScript = R"j(
  function order() {
    return Array.prototype.map.call(d.querySelectorAll('#rows tr.row'), function (tr) { return tr.getAttribute('data-repo'); });
  }
  function click(sel) { d.querySelector(sel).click(); }
  var out = {};
  out.initial = order();
  click('th[data-sort="behind"]'); out.behind1 = order();
  click('th[data-sort="behind"]'); out.behind2 = order();
  click('th[data-sort="prs"]'); out.prs1 = order();
  click('th[data-sort="prs"]'); out.prs2 = order();
  click('button.tab[data-view="prs"]');
  out.tab = order();
  out.pressed = Array.prototype.map.call(d.querySelectorAll('button.tab'), function (b) { return b.getAttribute('aria-pressed'); });
  var q = d.getElementById('q'); q.value = 'GAM'; q.dispatchEvent(new w.Event('input'));
  click('button.tab[data-view="all"]'); out.filtered = order();
  q.value = ''; q.dispatchEvent(new w.Event('input'));
  out.foot = d.getElementById('foot').textContent;
  out.apostrophe = d.querySelectorAll('tr.row[data-repo="o/it\'s"]').length;
  d.querySelector('tr.row[data-repo="o/alpha"] td:nth-child(2)').click();
  var panel = d.getElementById('detail');
  out.hidden = panel.hidden;
  out.selected = d.querySelector('tr.row[aria-selected="true"]').getAttribute('data-repo');
  out.heading = panel.querySelector('h2').textContent;
  out.codes = Array.prototype.map.call(panel.querySelectorAll('code'), function (c) { return c.textContent; });
  out.copy = panel.querySelector('button.copy').getAttribute('data-copy');
  out.chips = d.querySelectorAll('#chips .chip').length;
  var pr = panel.querySelector('button[data-kind="pull"][data-act="fetch"]');
  return new Promise(function (done) {
    var log = d.getElementById('ghout');
    new w.MutationObserver(function () {
      if (!log.textContent) return;
      out.log = log.textContent;
      out.logHidden = log.hidden;
      done(JSON.stringify(out));
    }).observe(log, {childList: true, characterData: true, subtree: true});
    pr.click();
    out.busy = pr.textContent + '|' + pr.disabled;
  });)j";

// Outside "/pastebin/" the verbs go to "/gh-api/"; a repository button
// sends no number.
constexpr std::string_view kRepoButton = R"j(
  d.querySelector('tr.row[data-repo="o/beta"] td:nth-child(3)').click();
  var btn = d.querySelector('#detail button[data-kind="repo"][data-act="attach"]');
  return new Promise(function (done) {
    var log = d.getElementById('ghout');
    new w.MutationObserver(function () { if (log.textContent) done(log.textContent); })
      .observe(log, {childList: true, characterData: true, subtree: true});
    btn.click();
  });)j";

TEST(TilePage, InChromium) {
  auto chromium = qy::testing::find_chromium();
  if (!chromium) GTEST_SKIP() << "chromium is not installed";

  qy::testing::TempDir dir;
  qy::testing::ScopedEnv vars;
  // Both the variable and the snapshot file must be in place before build runs, since the page is
  // made from the data under this root.
  vars.set("QUERAVEL_ROOT", (dir.path() / "root").string());
  ASSERT_TRUE(qy::fs::make_dirs(dir.path() / "root/data/repo-watch"));
  ASSERT_TRUE(qy::fs::write_atomic(dir.path() / "root/data/repo-watch/2026-11-24.json", kSnapshot));
  auto o = queravel::opts::Opts::parse(nlohmann::json{{"mounts", (dir.path() / "mounts").string()}}.dump());
  auto built = queravel::tile::build(*o);
  ASSERT_TRUE(built) << built.error();
  const std::string page = *qy::fs::read_file(dir.path() / "mounts/queravel/index.html");
  // The apostrophe must be escaped in the attribute, the link and the visible text alike. The
  // script later finds the row by its plain name, which shows that the browser decodes it again.
  EXPECT_NE(page.find("data-repo=\"o/it&#39;s\"><td><a class=\"repo\" href=\"https://github.com/o/it&#39;s\""
                      " target=\"_blank\" rel=\"noopener\">o/it&#39;s</a>"),
            std::string::npos);

  // The handlers run while the browser is at work, so posts is guarded by the mutex. Both are
  // declared before the server and are therefore destroyed after it, which keeps the references
  // captured by the handlers valid.
  std::mutex mu;
  std::vector<std::string> posts;
  qy::http::Router router;
  // The same page is served under two paths, and each has its own action route. Since the routes
  // answer 202 and 500 with different texts, the log line shows which one the page called and how
  // it reports a failure.
  router.get("/pastebin/tile/queravel/", [&](Request&) { return Response::html(200, page); });
  router.post("/pastebin/gh-api/{verb}", [&](Request& req) {
    std::string body = req.read_all(1 << 16).value_or("");
    std::lock_guard lk(mu);
    posts.push_back(req.path + " " + std::string(req.header("content-type").value_or("")) + " " + body);
    return Response::text(202, "queued it");
  });
  router.get("/tile/queravel/", [&](Request&) { return Response::html(200, page); });
  router.post("/gh-api/{verb}", [&](Request& req) {
    std::string body = req.read_all(1 << 16).value_or("");
    std::lock_guard lk(mu);
    posts.push_back(req.path + " " + body);
    return Response::text(500, "down");
  });
  router.get("/check", [](Request&) { return Response::html(200, qy::testing::browser_harness(kScript)); });
  router.get("/check-repo", [](Request&) { return Response::html(200, qy::testing::browser_harness(kRepoButton)); });
  qy::testing::LoopbackServer server{qy::http::App(std::move(router))};
  ASSERT_TRUE(server.started());

  qy::testing::Browser browser(*chromium);
  auto run = browser.run(server.base_url() + "/check", "/pastebin/tile/queravel/");
  ASSERT_TRUE(run.ok) << run.dom << run.log;
  EXPECT_TRUE(run.errors.empty()) << (run.errors.empty() ? "" : run.errors[0]);
  auto r = nlohmann::json::parse(run.result);
  using V = std::vector<std::string>;
  EXPECT_EQ(r["initial"].get<V>(), (V{"o/alpha", "o/beta", "o/gamma", "o/it's"}));
  // The first click on a column sorts from high to low and the second reverses it. A row without a
  // value ranks lowest, so "it's" is last here and first after the second click.
  EXPECT_EQ(r["behind1"].get<V>(), (V{"o/beta", "o/alpha", "o/gamma", "o/it's"}));
  EXPECT_EQ(r["behind2"].get<V>(), (V{"o/it's", "o/gamma", "o/alpha", "o/beta"}));
  EXPECT_EQ(r["prs1"].get<V>(), (V{"o/alpha", "o/beta", "o/it's", "o/gamma"}));
  // Alpha and beta both have 3 pull requests and keep their order in both directions, so reversing
  // the sort does not simply reverse the list.
  EXPECT_EQ(r["prs2"].get<V>(), (V{"o/gamma", "o/it's", "o/alpha", "o/beta"}));
  // The click before this left the ascending order, which would put "it's" first. Choosing a view
  // therefore also replaces the sort.
  EXPECT_EQ(r["tab"].get<V>(), (V{"o/alpha", "o/beta", "o/it's"}));
  EXPECT_EQ(r["pressed"].get<V>(), (V{"false", "true", "false", "false", "false", "false", "false"}));
  // Gamma has no pull request count and was absent from the previous view, so finding it here
  // shows that both the new view and the kept filter apply. "GAM" matches regardless of case.
  EXPECT_EQ(r["filtered"].get<V>(), (V{"o/gamma"}));
  EXPECT_EQ(r["foot"], "4 rows shown of 4 \u00b7 sort: repo asc \u00b7 click a row for what to do with it");
  EXPECT_EQ(r["apostrophe"], 1);
  EXPECT_EQ(r["hidden"], false);
  EXPECT_EQ(r["selected"], "o/alpha");
  EXPECT_EQ(r["heading"], "o/alpha");
  // In a POSIX shell nothing is expanded inside single quotes, so $(touch x) stays part of the
  // path. The apostrophe cannot be escaped there, so the quoting closes, adds \' and opens again.
  EXPECT_EQ(r["codes"].get<V>(), (V{"git -C '/m/it'\\''s a; $(touch x)' fetch --all --prune",
                                    "git -C '/m/it'\\''s a; $(touch x)' log --oneline HEAD..@{upstream} | head -20"}));
  EXPECT_EQ(r["copy"], "git -C '/m/it'\\''s a; $(touch x)' fetch --all --prune");
  EXPECT_EQ(r["chips"], 8);
  // While the request is under way the button shows an ellipsis and is disabled, so a second click
  // cannot send it again.
  EXPECT_EQ(r["busy"], "\u2026|true");
  EXPECT_EQ(r["log"], "fetch o/alpha #7 \u2192 HTTP 202\nqueued it\n");
  EXPECT_EQ(r["logHidden"], false);
  {
    std::lock_guard lk(mu);
    // Exactly one request is expected, with "o/alpha" split into owner and repo and the number
    // taken from the row's pr_list.
    EXPECT_EQ(posts, (V{R"j(/pastebin/gh-api/fetch application/json {"owner":"o","repo":"alpha","kind":"pull","number":7})j"}));
    // Clearing the list lets the second run also be checked for exactly one request.
    posts.clear();
  }

  auto plain = browser.run(server.base_url() + "/check-repo", "/tile/queravel/");
  ASSERT_TRUE(plain.ok) << plain.dom << plain.log;
  // A failed request is logged in the same form as a successful one, with status and body, but
  // without "#" and a number because the button acts on the repository.
  EXPECT_EQ(plain.result, "attach o/beta \u2192 HTTP 500\ndown\n");
  std::lock_guard lk(mu);
  EXPECT_EQ(posts, (V{R"j(/gh-api/attach {"owner":"o","repo":"beta","kind":"repo"})j"}));
}

}  // namespace
