// "/repo" over a fixture ledger whose checkout is a real git clone: the
// facts table, ledger rows, README box and pane; the JSON form; the
// parameter, 404 and 503 answers; a repository without a checkout.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "harrowell/src/main/handlers.hpp"
#include "harrowell/src/main/pages.hpp"
#include "harrowell/src/meta/store.hpp"
#include "harrowell/tests/support/app_fixture.hpp"
#include "harrowell/tests/support/store_fixture.hpp"
#include "tests/support/needs.hpp"

namespace harrowell {
namespace {

using testing::call;

bool has(const std::string& page, const std::string& part) { return page.find(part) != std::string::npos; }

// The value cell of the facts row labelled `label`.
std::string fact(const std::string& page, const std::string& label) {
  // Has to match the page's markup character for character, so a change to the row's tags or class
  // makes every lookup report a missing row.
  const std::string open = "<tr><td class=\"l\">" + label + "</td><td>";
  auto at = page.find(open);
  // A marker of its own, so that an absent row cannot be mistaken for a row with an empty cell.
  if (at == std::string::npos) return "(no row)";
  at += open.size();
  // The length is the distance from the start of the value to the end of the row, so tags inside
  // the cell are kept and callers compare markup, not plain text.
  return page.substr(at, page.find("</td></tr>", at) - at);
}

// Builds a new ledger, clone and app for each test. The tree is declared first and so destroyed
// last, after the app and the HTTP layer that work on its files.
class RepoPage : public ::testing::Test {
 protected:
  void SetUp() override {
    QY_NEEDS_PROGRAM("git");
    // The clone below gets this repository as its origin, which is why the "remotes" row shows a
    // local path while the "upstream" row shows the GitHub address from the ledger.
    auto up = qy::testing::GitRepo::init(t.root() / "up");
    // One harmless link, one javascript: link and a script element, so the tests can show that the
    // renderer keeps the first and drops the others.
    up.commit("first commit",
              {{"README.md", "# Onb\n\nthe onb tool, [bad](javascript:alert(1)) and [good](https://example.org/)\n\n"
                             "<script>alert(2)</script>\n"}});
    auto clone = up.clone(t.root() / "time-2025/01-jan/07/onb");
    onb = clone.dir().string();
    t.time_root("time-2025", {"01-jan/07/onb"});
    // Three rows share the key o/onb: two point at the clone and one at a path that does not
    // exist. The first and third give no URL, yet the JSON test expects the GitHub address for
    // both, so it is derived from owner and name.
    t.row({"checkout", "o", "onb", onb});
    t.row({"worktree", "o", "onb", t.at("absent/wt"), "https://github.com/o/onb"});
    t.row({"backup", "o", "onb", onb});
    // The path holds characters that are special in HTML, for the escaping test.
    t.row({"checkout", "o", "gone", t.at("absent/g<&\"one")});
        // Rows of another kind give an entry with neither checkout nor mirror.
    t.row({"note", "o", "nopath", t.at("notes/n"), "https://gitlab.example/o/nopath"});
    // Differs from the row before it in its GitHub address, which selects the "not read yet" text
    // where the other repository gets a dash.
    t.row({"note", "o", "ghnopath", t.at("notes/g"), "https://github.com/o/ghnopath"});
    const std::string now = std::to_string(unix_now());
    testing::plant_github(t,
                          {{"o/onb", R"({"stars":7,"forks":1,"pushed":"2026-01-01T00:00:00Z","language":"C++",)"
                                     R"("description":"the <onb> tool","fetched":)" + now + "}"}},
                          {});
    // Comes after all rows and the planted cache, because the index is built from what the tree
    // holds at this point. The stores are attached before the route table is put on top.
    app = testing::fixture_app(t);
    testing::attach_stores(*app, t);
    http = std::make_unique<qy::http::App>(http_app(app, route_table()));
  }
  // Calls the app in-process, with no socket or server.
  qy::http::Response get(const std::string& target) { return call(*http, "GET", target); }

  testing::LedgerTree t;
  std::string onb;
  AppPtr app;
  std::unique_ptr<qy::http::App> http;
};

TEST_F(RepoPage, FactsLedgerRowsReadmeAndPane) {
  auto r = get("/repo?name=o/onb");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.headers.get("Content-Type"), "text/html; charset=utf-8");
  const std::string& p = r.body;
  EXPECT_TRUE(p.starts_with("<!DOCTYPE html><html><head><meta charset=\"UTF-8\"><title>o/onb</title>"));
  // The slash of the repository name is percent-encoded in the query of the link.
  EXPECT_TRUE(has(p, "<a href=\"/\">\xE2\x86\x90 back to the index</a> \xC2\xB7 <a href=\"/similar?name=o%2Fonb\">"));
  // The error row is left out altogether when the checkout could be read.
  EXPECT_EQ(fact(p, "error"), "(no row)");
  EXPECT_EQ(fact(p, "status"), "<span style=\"color:#0f0\">\xE2\x97\x8F ONBOARDED</span>");
  EXPECT_EQ(fact(p, "upstream"), "<a href=\"https://github.com/o/onb\">https://github.com/o/onb</a>");
  EXPECT_EQ(fact(p, "working tree"), onb);
  EXPECT_EQ(fact(p, "git dir"), onb + "/.git");
  EXPECT_EQ(fact(p, "branch"), "<code style=\"color:#0ff\">main</code>");
  // Asked of the clone at run time and cut to the 12 digits that the page shows, so no hash is
  // written into the test.
  const std::string sha = qy::testing::GitRepo::open(onb).rev().substr(0, 12);
  EXPECT_EQ(fact(p, "HEAD"), "<code>" + sha + "</code>");
  EXPECT_EQ(fact(p, "last commit"), "<code>" + sha + "</code> \xC2\xB7 2026-01-01T00:00:00+00:00 \xC2\xB7 first commit "
                                    "\xC2\xB7 <span class=\"g\">Quillory Test</span>");
  // A clone also has remote-tracking refs for origin, and the expected 1 means that they are not
  // counted as branches.
  EXPECT_EQ(fact(p, "refs"), "1 branches \xC2\xB7 0 tags");
  EXPECT_EQ(fact(p, "remotes"), "<code style=\"color:#8ab4f8\">origin</code> \xE2\x86\x92 " + (t.root() / "up").string());
  EXPECT_TRUE(fact(p, "README").starts_with("<code>README.md</code> \xC2\xB7 "));
  // The description was planted as "the <onb> tool", so this checks the escaping too. The start
  // and end of the cell are compared separately and the figures between them are left open.
  EXPECT_TRUE(fact(p, "github").ends_with("<br><span class=\"g\">the &lt;onb&gt; tool</span>"));
  EXPECT_TRUE(fact(p, "github").starts_with("\xE2\xAD\x90 7"));
  // The ledger rows of the key, in file order, whatever their kind.
  EXPECT_TRUE(has(p, "<tr><td class=\"g\">checkout</td><td>" + onb + "</td><td><span style=\"color:#0f0\">present</span>"));
  EXPECT_TRUE(has(p, "<tr><td class=\"g\">worktree</td><td>" + t.at("absent/wt") +
                         "</td><td><span style=\"color:#f66\">gone</span>"));
  EXPECT_TRUE(has(p, "<tr><td class=\"g\">backup</td><td>" + onb + "</td><td><span style=\"color:#0f0\">present</span>"));
  // The forms and the frame.
  EXPECT_TRUE(has(p, "<form method=\"GET\" action=\"/check\" target=\"onboard-repo-"));
  EXPECT_TRUE(has(p, "data-action=\"dry-run\" data-repo=\"o/onb\"><input type=\"hidden\" name=\"action\" value=\"dry-run\">"
                     "<input type=\"hidden\" name=\"repo\" value=\"o/onb\">"));
  EXPECT_TRUE(has(p, "data-action=\"onboard\" data-repo=\"o/onb\""));
  EXPECT_TRUE(has(p, "<iframe name=\"onboard-repo-"));
  // The README box: rendered, and neither the script link nor the raw
  // script reach the page.
  const auto box = p.substr(p.find("<div class=\"readme\">"), p.find("</main>") - p.find("<div class=\"readme\">"));
  EXPECT_TRUE(has(box, "the onb tool")) << box;
  EXPECT_TRUE(has(box, "https://example.org/")) << box;
  EXPECT_FALSE(has(box, "javascript:")) << box;
  EXPECT_FALSE(has(box, "<script")) << box;
  // The pane after the document.
  EXPECT_LT(p.find("</html>"), p.find("<dialog id=\"onboard-log\""));
  // The view stored the metadata it read.
  auto stored = app->meta->get("o/onb");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->branch, "main");
}

TEST_F(RepoPage, JsonDocument) {
  // Uses the repo parameter where the other tests use name; either one selects the repository.
  auto r = get("/repo?repo=o/onb&format=json");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.headers.get("Content-Type"), "application/json");
  auto doc = nlohmann::json::parse(r.body);
  std::string order;
  for (const auto& [k, v] : doc.items()) order += k + " ";
  EXPECT_EQ(order, "github github_readme ledger meta readme_html repo ");
  EXPECT_EQ(doc["github"]["stars"], 7);
  EXPECT_EQ(doc["github"]["description"], "the <onb> tool");
  EXPECT_TRUE(doc["github_readme"].is_null());  // a local README: nothing asked of GitHub
  // The dump fixes the order of the rows, which is ledger order, as well as their members. present
  // is worked out per row, so the absent worktree is false between two rows that are true.
  EXPECT_EQ(doc["ledger"].dump(),
            "[{\"kind\":\"checkout\",\"path\":\"" + onb + "\",\"present\":true,\"url\":\"https://github.com/o/onb\"},"
            "{\"kind\":\"worktree\",\"path\":\"" + t.at("absent/wt") + "\",\"present\":false,\"url\":\"https://github.com/o/onb\"},"
            "{\"kind\":\"backup\",\"path\":\"" + onb + "\",\"present\":true,\"url\":\"https://github.com/o/onb\"}]");
  EXPECT_EQ(doc["meta"]["branch"], "main");
  EXPECT_EQ(doc["meta"]["dir"], onb);
  EXPECT_TRUE(doc["meta"]["error"].is_null());
  ASSERT_TRUE(doc["readme_html"].is_string());
  EXPECT_FALSE(has(doc["readme_html"].get<std::string>(), "javascript:"));
  EXPECT_EQ(doc["repo"].dump(), "{\"mirror\":null,\"name\":\"onb\",\"owner\":\"o\",\"path\":\"" + onb +
                                    "\",\"repo\":\"o/onb\",\"status\":\"ONBOARDED\",\"url\":\"https://github.com/o/onb\"}");
  // Only the exact lower-case "json" selects the document.
  EXPECT_EQ(get("/repo?name=o/onb&format=JSON").headers.get("Content-Type"), "text/html; charset=utf-8");
}

// Refusals are plain text even when JSON was asked for.
TEST_F(RepoPage, RefusalsArePlainText) {
  struct Case {
    std::string target;
    int status;
    std::string body;
  };
  // A name parameter wins over repo whenever it is given, so a bad or blank name is refused even
  // beside a valid repo. The last case shows that the lookup is case-sensitive: O/onb is well
  // formed but is not o/onb.
  const std::vector<Case> cases = {
      {"/repo", 400, "name must be owner/repo"},
      {"/repo?format=json", 400, "name must be owner/repo"},
      {"/repo?name=bad!/x&repo=o/onb", 400, "name must be owner/repo"},
      {"/repo?name=&repo=o/onb", 400, "name must be owner/repo"},
      {"/repo?name=o/zz&format=json", 404, "no ledger row for o/zz \xE2\x80\x94 try the index"},
      {"/repo?name=O/onb", 404, "no ledger row for O/onb \xE2\x80\x94 try the index"},
  };
  for (const auto& c : cases) {
    auto r = get(c.target);
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_EQ(r.body, c.body) << c.target;
    EXPECT_EQ(r.headers.get("Content-Type"), "text/plain; charset=utf-8") << c.target;
  }
  auto warming = std::make_shared<App>();
  // Drops the work it is handed, so no scan can run and this app stays in its warming state for
  // the whole test.
  warming->spawn = [](std::function<void()>) {};
  auto w = http_app(warming, route_table());
  auto r = call(w, "GET", "/repo?name=o/onb&format=json");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, "warming: the first index scan is still running");
  EXPECT_EQ(r.headers.get("Content-Type"), "text/plain; charset=utf-8");
}

TEST_F(RepoPage, WithoutACheckout) {
  auto r = get("/repo?name=o/nopath");
  ASSERT_EQ(r.status, 200);
  // The entry exists, so the answer is 200 and the problem is reported as a row of the page, not
  // as an HTTP error.
  EXPECT_EQ(fact(r.body, "error"), "<span style=\"color:#f66\">the ledger has no path for this repo</span>");
  // The error row has to come before the status row.
  EXPECT_LT(r.body.find("<td class=\"l\">error</td>"), r.body.find("<td class=\"l\">status</td>"));
  EXPECT_EQ(fact(r.body, "git dir"), "\xE2\x80\x94");
  EXPECT_EQ(fact(r.body, "branch"), "\xE2\x80\x94");
  EXPECT_EQ(fact(r.body, "last commit"), "<span class=\"g\">no commit read (empty repo, or not a checkout)</span>");
  EXPECT_EQ(fact(r.body, "refs"), "0 branches \xC2\xB7 0 tags");
  EXPECT_EQ(fact(r.body, "README"), "<span class=\"g\">\xE2\x80\x94</span>");
  EXPECT_EQ(fact(r.body, "github"), "\xE2\x80\x94");
  EXPECT_TRUE(has(r.body, "<div class=\"readme\"><span class=\"g\">Nothing to read: the path is not a git checkout.</span></div>"));
  auto doc = nlohmann::json::parse(get("/repo?name=o/nopath&format=json").body);
  EXPECT_EQ(doc["meta"]["error"], "the ledger has no path for this repo");
  EXPECT_EQ(doc["meta"]["dir"], "");
  // The upstream is not on GitHub, so there is nothing to report, and the page shows a dash for
  // the same case.
  EXPECT_TRUE(doc["github"].is_null());
  EXPECT_TRUE(doc["github_readme"].is_null());
  EXPECT_TRUE(doc["readme_html"].is_null());
  // On GitHub but not yet read, and no token: the waiting text.
  r = get("/repo?name=o/ghnopath");
  EXPECT_EQ(fact(r.body, "github"), "<span class=\"g\">not read yet \xE2\x80\x94 the stars pass has not reached this "
                                    "repo, or there is no GitHub token</span>");
}

TEST_F(RepoPage, AMissingPathIsReadAnywayAndEscaped) {
  auto r = get("/repo?name=o/gone");
  ASSERT_EQ(r.status, 200);
  // The expected text goes through html_escape, so it holds wherever the fixture's root directory
  // is.
  const std::string esc = html_escape(t.at("absent/g<&\"one"));
  EXPECT_FALSE(has(r.body, "g<&\"one"));
  EXPECT_EQ(fact(r.body, "working tree"), esc);
  // Only the red span is compared, not the wording of the message.
  EXPECT_TRUE(fact(r.body, "error").starts_with("<span style=\"color:#f66\">")) << fact(r.body, "error");
  EXPECT_TRUE(has(r.body, "<tr><td class=\"g\">checkout</td><td>" + esc + "</td><td><span style=\"color:#f66\">gone</span>"));
  auto doc = nlohmann::json::parse(get("/repo?name=o/gone&format=json").body);
  // The JSON form carries the path unescaped, because HTML escaping belongs to the page alone.
  EXPECT_EQ(doc["meta"]["dir"], t.at("absent/g<&\"one"));
  EXPECT_TRUE(doc["meta"]["error"].is_string());
}

// Calls repo_page directly with a hand-built view, for states that the fixture's clone does not
// have.
TEST(RepoPageHtml, DetachedAndGithubReadme) {
  Entry e;
  e.owner = "o";
  e.name = "r";
  e.status = "MISSING";
  e.url = "https://github.com/o/r";
  meta::Meta m;
  m.dir = "/x";
  m.detached = true;
  // The text is 34 bytes long while the last field says 31, so the "31 bytes" expected below shows
  // that the page prints the field and does not measure the text.
  github::ApiReadme readme{"README.md", "# Title\n\n[x](javascript:alert(1))\n", 31};
  RepoView v;
  // The view holds pointers to the locals above, so they have to outlive each repo_page call, and
  // later changes to m show up without filling the view again.
  v.entry = &e;
  v.meta = &m;
  v.gh_readme = &readme;
  v.on_github = true;
  // The second argument is the link prefix, which turns up as the target of the link back to the
  // index.
  const std::string p = repo_page(v, "/pre/");
  EXPECT_EQ(fact(p, "branch"), "<i style=\"color:#ffcc00\">detached HEAD</i>");
  EXPECT_TRUE(has(p, "<div class=\"g\" style=\"font-size:11px\"><code>README.md</code> \xC2\xB7 31 bytes \xC2\xB7 fetched "
                     "from the GitHub API (there is no README on this host)</div>"));
  EXPECT_TRUE(has(p, "Title"));
  EXPECT_FALSE(has(p, "javascript:"));
  EXPECT_TRUE(has(p, "<a href=\"/pre/\">"));
  m.branch = "dev";
  EXPECT_EQ(fact(repo_page(v, ""), "branch"), "<code style=\"color:#0ff\">dev</code>");  // a branch wins
  // With a git directory but no README, the box says that none was found, in place of the "not a
  // git checkout" text that an entry without a path gets.
  m.git_dir = "/x/.git";
  v.gh_readme = nullptr;
  const std::string bare = repo_page(v, "");
  EXPECT_TRUE(has(bare, "<div class=\"readme\"><span class=\"g\">No README.md, README.rst, README.txt or README at the root.</span></div>"));
  EXPECT_EQ(fact(bare, "README"), "<span class=\"g\">no README at the root (a bare mirror keeps its README in the object "
                                  "store, not on disk)</span>");
}

}  // namespace
}  // namespace harrowell
