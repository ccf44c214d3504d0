// The home page over a fixture ledger with real git checkouts and a
// planted GitHub cache: counts, controls, the tool table, the index rows,
// the empty and error rows, escaping, the public prefix, and the warming
// and index-unavailable answers.
#include <gtest/gtest.h>

#include <regex>

#include "harrowell/src/main/handlers.hpp"
#include "harrowell/src/main/pages.hpp"
#include "harrowell/tests/support/app_fixture.hpp"
#include "harrowell/tests/support/store_fixture.hpp"
#include "tests/support/needs.hpp"

namespace harrowell {
namespace {

using testing::call;

// Builds the header a reverse proxy would send. Callers pass the prefix with a trailing slash,
// "/onboard/", so the tests also cover how it is joined to paths that begin with a slash.
qy::http::Headers forwarded(const std::string& prefix) {
  qy::http::Headers h;
  h.set("X-Forwarded-Prefix", prefix);
  return h;
}

bool has(const std::string& page, const std::string& part) { return page.find(part) != std::string::npos; }

// Moves on by one character after each hit, so overlapping matches count too: "aa" occurs twice in
// "aaa".
std::size_t occurrences(const std::string& page, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = page.find(part); at != std::string::npos; at = page.find(part, at + 1)) ++n;
  return n;
}

// The text of the table row that holds `part`.
std::string row_of(const std::string& page, const std::string& part) {
  // Only the first occurrence is used, so callers pass a part that is unique to the wanted row,
  // such as ">o/onb</a>". The part must lie inside a table row.
  auto at = page.find(part);
  // A missing part gives an empty string, on which any check that something is absent passes. Pair
  // such a check with one that needs text to be present in the same row.
  if (at == std::string::npos) return {};
  // rfind looks backwards from the match for the nearest row start, and find looks forwards for
  // its end. The result begins at "<tr" and stops short of "</tr>".
  auto open = page.rfind("<tr", at);
  auto close = page.find("</tr>", at);
  return page.substr(open, close - open);
}

// Four ledger rows, each meant to land in a different state: onb is ONBOARDED, unt UNTRACKED, gone
// MISSING and mir MIRROR_ONLY. The numbers expected in the tests follow from these rows, one tool
// script and two dropped names, so adding anything here changes those counts.
class Home : public ::testing::Test {
 protected:
  void SetUp() override {
    QY_NEEDS_PROGRAM("git");
    onb = testing::git_checkout(t, "time-2025/01-jan/07/onb", {{"README.md", "# Onb\n\nthe onb tool\n"}});
    unt = testing::git_checkout(t, "time-2025/02-feb/03/unt", {{"x.txt", "x\n"}});
    // A plain directory is enough for the mirror's state; it needs no git data.
    mir = t.plain_dir("mirrors/mir.git");
    // Both checkouts sit below time-2025, but only onb is listed for it. That difference is what
    // makes unt UNTRACKED.
    t.time_root("time-2025", {"01-jan/07/onb"});
    t.row({"checkout", "o", "onb", onb});
    t.row({"checkout", "o", "unt", unt});
    // This path is never created, which makes the row MISSING.
    t.row({"checkout", "o", "gone", t.at("absent/gone")});
    t.row({"mirror", "o", "mir", mir});
    std::filesystem::create_directories(t.root() / "tools");
    // The header carries each part the tool table shows: a description after the dash, one option
    // with help text and one without.
    qy::testing::put(t.root() / "tools/onboard-a.sh",
                     "# onboard-a \xE2\x80\x94 onboards a\n# Usage: onboard-a.sh [options]\n#   --days N   how far back\n"
                     "#   --dry-run\n");
    // The planted star counts are stamped with the current time, so that they are as fresh as can
    // be when the page is built.
    const std::string now = std::to_string(unix_now());
    testing::plant_github(t,
                          {{"o/onb", R"({"stars":1234,"fetched":)" + now + "}"},
                           {"o/unt", R"({"stars":5,"fetched":)" + now + "}"}},
                          {{"o/dead1", 1}, {"o/dead2", 1}});
    // The ledger rows, the tools and the planted cache are all in place before the app is built
    // over them. The stores come next, because the metadata store is used right after.
    app = testing::fixture_app(t);
    testing::attach_stores(*app, t);
    // Only onb gets metadata. The page must then say that it is known for 1, and show the other
    // rows without it.
    app->meta->ensure("o/onb", onb);
  }
  // Each call makes a new HTTP app over the same App, so requests in one test share its index and
  // stores. The checks are EXPECT and not ASSERT because a fatal gtest assertion can't be used in
  // a function that returns a value.
  std::string get(const std::string& target, qy::http::Headers headers = {}) {
    auto http = http_app(app, route_table());
    auto r = call(http, "GET", target, "", std::move(headers));
    EXPECT_EQ(r.status, 200) << target;
    EXPECT_EQ(r.headers.get("Content-Type"), "text/html; charset=utf-8");
    return r.body;
  }

  // Members are destroyed in reverse order, so the fixture lets go of the app before the tree
  // whose files it reads.
  testing::LedgerTree t;
  std::string onb, unt, mir;
  AppPtr app;
};

TEST_F(Home, CountsControlsToolsAndRows) {
  const std::string page = get("/");
  EXPECT_TRUE(page.starts_with("<div class=\"harrowell\""));
  // The one onboarded row and the three to fix add up to the 4 rows. The mirror is one of those
  // three and is counted again under "mirrors only".
  EXPECT_TRUE(has(page, "4 repos in the ledger (4 rows) \xC2\xB7 <span style=\"color:#0f0\">1 onboarded</span> \xC2\xB7 "
                        "<span style=\"color:#f66\">3 to fix</span> \xC2\xB7 1 mirrors only \xC2\xB7 1 onboard scripts"));
  // Matching the whole control in one string pins the order of the options, and also that none is
  // selected when the request names no status.
  EXPECT_TRUE(has(page, "<select name=\"status\"><option value=\"\">all statuses</option>"
                        "<option value=\"ONBOARDED\">ONBOARDED</option><option value=\"UNTRACKED\">UNTRACKED</option>"
                        "<option value=\"OFF_LAYOUT\">OFF_LAYOUT</option><option value=\"NO_CHECKOUT\">NO_CHECKOUT</option>"
                        "<option value=\"MISSING\">MISSING</option><option value=\"MIRROR_ONLY\">MIRROR_ONLY</option>"
                        "<option value=\"MIRROR_MISSING\">MIRROR_MISSING</option></select>"));
  EXPECT_TRUE(has(page, "name=\"limit\" value=\"100\""));
  EXPECT_TRUE(has(page, "value=\"1\"> mirrors only"));  // not checked
  for (const char* a : {"audit", "recent", "refresh"})
    EXPECT_TRUE(has(page, std::string("action=\"/run\" target=\"onboard-out-")) && has(page, std::string("data-action=\"") + a + "\""))
        << a;
  // One run form per tool.
  EXPECT_EQ(occurrences(page, "name=\"action\" value=\"tool:"), 1u);
  const std::string tool = row_of(page, "value=\"tool:onboard-a.sh\"");
  EXPECT_TRUE(has(tool, "<code style=\"color:#0ff\">onboard-a.sh</code>"));
  EXPECT_TRUE(has(tool, "<td>onboards a</td>"));
  // The second option has no help text, so its code element must be followed directly by the end
  // of the cell, with no empty span.
  EXPECT_TRUE(has(tool, "<code style=\"color:#8ab4f8\">--days N</code> <span style=\"color:#777\">how far back</span>"
                        "<br><code style=\"color:#8ab4f8\">--dry-run</code></td>"));
  EXPECT_TRUE(has(tool, "name=\"approve\" value=\"true\""));
  // The frame, named like the forms' target.
  std::smatch m;
  // The number in the frame's name is not fixed, so it is captured here and used to count the
  // forms that point at it. ASSERT stops the test if there is nothing captured to use.
  ASSERT_TRUE(std::regex_search(page, m, std::regex("<iframe name=\"(onboard-out-[0-9]+)\" title=\"onboard output\"")));
  EXPECT_EQ(occurrences(page, "target=\"" + m[1].str() + "\""), 5u);  // filter, audit, recent, refresh, one tool
  // The caption: 4 shown (no mirrors by default: 3), 1 known of 4, 2 with stars, 2 dropped.
  EXPECT_TRUE(has(page, "index \xE2\x80\x94 from " + app->master_list.string() +
                            " and the filesystem, 3 of 4 rows shown \xC2\xB7 metadata known for 1 (a background pass "
                            "is reading git and READMEs) \xC2\xB7 \xE2\xAD\x90 from GitHub for 2;"));
  // These are the planted dead1 and dead2. Neither has a ledger row, so the count comes from the
  // GitHub cache alone.
  EXPECT_TRUE(has(page, "<a href=\"/dead\" style=\"color:#4af\">\xE2\x9A\xB0 2 names GitHub has dropped</a>"));
  // Rows in index order: UNTRACKED, MISSING, then ONBOARDED; the mirror is left out.
  const auto u = page.find(">o/unt</a>"), g = page.find(">o/gone</a>"), o = page.find(">o/onb</a>");
  ASSERT_NE(u, std::string::npos);
  EXPECT_LT(u, g);
  EXPECT_LT(g, o);
  EXPECT_FALSE(has(page, ">o/mir</a>"));
  const std::string onb_row = row_of(page, ">o/onb</a>");
  EXPECT_TRUE(has(onb_row, "color:#0f0\">\xE2\x97\x8F ONBOARDED</td>"));
  EXPECT_TRUE(has(onb_row, "<a href=\"https://github.com/o/onb\" style=\"color:#4af\">o/onb</a>"));
  EXPECT_TRUE(has(onb_row, "word-break:break-all\">" + onb + "</div>"));
  // The slash in the name is percent-encoded inside the query, while the upstream link above keeps
  // it as a path separator.
  EXPECT_TRUE(has(onb_row, "<a href=\"/repo?name=o%2Fonb\" style=\"color:#4af\">\xF0\x9F\x93\x84</a>"));
  // 1234 stars are shown as 1.2k. The literal is split because a hex escape takes in every hex
  // digit after it: unsplit, \x90 and the 1 would be read as \x901.
  EXPECT_TRUE(has(onb_row, "<span style=\"color:#cc0\" title=\"GitHub stars\">\xE2\xAD\x90" "1.2k</span>"));
  EXPECT_TRUE(has(onb_row, "main"));  // the summary names the branch
  EXPECT_TRUE(has(onb_row, "action=\"/check\" data-action=\"check\" target=\"_blank\" data-repo=\"o/onb\""));
  EXPECT_TRUE(has(onb_row, "data-action=\"dry-run\""));
  EXPECT_TRUE(has(onb_row, "data-action=\"onboard\""));
  // Unknown to the metadata store: "…" only, even though GitHub has stars.
  const std::string unt_row = row_of(page, ">o/unt</a>");
  EXPECT_TRUE(has(unt_row, "<a href=\"/repo?name=o%2Funt\" style=\"color:#555\">\xE2\x80\xA6</a>"));
  EXPECT_FALSE(has(unt_row, "GitHub stars"));
  // The pane follows the tile.
  EXPECT_TRUE(has(page, "<dialog id=\"onboard-log\""));
  // The first match must be the end of the tile. If it were missing, find would give npos and the
  // comparison would fail.
  EXPECT_LT(page.find("</table>\n</div>"), page.find("<dialog id=\"onboard-log\""));
}

TEST_F(Home, FilterParameters) {
  // The status is given in lower case and must still select the upper-case option, and that option
  // alone.
  std::string page = get("/?status=onboarded");
  EXPECT_TRUE(has(page, "<option value=\"ONBOARDED\" selected>"));
  EXPECT_EQ(occurrences(page, " selected>"), 1u);
  EXPECT_TRUE(has(page, ">o/onb</a>"));
  EXPECT_FALSE(has(page, ">o/unt</a>"));

  // "ALL" is no entry in the list of statuses, yet it lifts the default that hides mirrors, so all
  // 4 rows appear. A limit that is not a number falls back to 100.
  page = get("/?status=ALL&limit=abc");
  EXPECT_TRUE(has(page, "4 of 4 rows shown"));
  EXPECT_TRUE(has(page, "name=\"limit\" value=\"100\""));
  const std::string mir_row = row_of(page, ">o/mir</a>");
  EXPECT_TRUE(has(mir_row, "color:#8ab4f8\">\xE2\x97\x8F MIRROR_ONLY"));
  EXPECT_FALSE(has(mir_row, "word-break"));   // no path block
  EXPECT_FALSE(has(mir_row, "<form"));         // no action buttons

  // Two rows come out although the ledger has a single mirror, so mirrors=1 does not narrow the
  // list to mirrors. The limit is what cuts it to two.
  page = get("/?mirrors=1&limit=2");
  EXPECT_TRUE(has(page, "value=\"1\" checked> mirrors only"));
  EXPECT_TRUE(has(page, "2 of 4 rows shown"));
  EXPECT_TRUE(has(page, "name=\"limit\" value=\"2\""));

  // A limit above the maximum is brought down to 1000 rather than replaced by the default.
  page = get("/?limit=5000");
  EXPECT_TRUE(has(page, "name=\"limit\" value=\"1000\""));
  // A row is still shown with limit=0, so zero does not mean "show none".
  page = get("/?limit=0&q=UN");
  EXPECT_TRUE(has(page, "1 of 4 rows shown"));
  EXPECT_TRUE(has(page, "name=\"q\" value=\"UN\""));

  page = get("/?q=zzz");
  EXPECT_TRUE(has(page, "<tr><td colspan=\"3\" style=\"color:#f66\">no row matches this filter</td></tr>"));
}

TEST_F(Home, PrefixBeginsEveryLinkAndForm) {
  const std::string page = get("/", forwarded("/onboard/"));
  // Cut off before the pane, whose prefix is a script literal and is checked separately at the
  // end.
  const std::string tile = page.substr(0, page.find("<dialog"));
  // The leading space keeps data-action out of the match: its values are action names such as
  // "audit", not paths. The iterator below refers into tile, so tile has to be a named string that
  // outlives the loop.
  std::regex attr(" (href|action)=\"([^\"]*)\"");
  std::size_t n = 0;
  for (auto it = std::sregex_iterator(tile.begin(), tile.end(), attr); it != std::sregex_iterator(); ++it, ++n) {
    const std::string v = (*it)[2];
    // continue still runs the loop's ++n, so upstream links count towards the total below.
    if (v.starts_with("https://github.com/")) continue;  // a row's upstream link
    EXPECT_TRUE(v.starts_with("/onboard/")) << v;
    // The header's trailing slash and the path's leading one must not both survive.
    EXPECT_FALSE(v.starts_with("/onboard//")) << v;
  }
  // Without a lower bound the loop would pass on a page where the pattern matched nothing.
  EXPECT_GT(n, 20u);
  EXPECT_TRUE(has(tile, "action=\"/onboard/run\" target=\"onboard-out-"));
  EXPECT_TRUE(has(tile, "action=\"/onboard/\" target="));
  EXPECT_TRUE(has(page, "\"/onboard\""));  // the pane's prefix literal
}

TEST_F(Home, AWholePageWhenOpenedDirectly) {
  const std::string tile = get("/");
  EXPECT_TRUE(tile.starts_with("<div class=\"harrowell\""));
  qy::http::Headers direct;
  // Browsers send this value for a top-level navigation, which is how the handler tells a directly
  // opened page from an embedded tile.
  direct.set("Sec-Fetch-Dest", "document");
  const std::string page = get("/", std::move(direct));
  EXPECT_TRUE(page.starts_with("<!DOCTYPE html><html><head><meta charset=\"UTF-8\">"));
  EXPECT_TRUE(has(page, "<title>onboard</title>"));
  EXPECT_TRUE(has(page, ":root{color-scheme:dark}body{background:#0d0d1a;color:#ddd;"));
  // The fragment must appear unchanged inside the full page. This needs two renders of the same
  // state to be byte-identical, including the number in the frame's name.
  EXPECT_TRUE(has(page, "<body>\n" + tile + "\n</body></html>\n"));
}

// Puts markup characters into each source of text: owner, name, path and link from the ledger,
// file name, description and options from a tool, and the query. Text and attributes must come out
// as entities, and query values percent-encoded.
TEST(HomePage, EscapesEveryTextFromData) {
  testing::LedgerTree t;
  // A raw tab-separated line: kind, owner, name, path and then a link, which the row uses as its
  // upstream address.
  t.line("checkout\tev<il\tna\"me'\t" + t.at("p<a\"th'") + "\thttps://x.example/\"><script>alert(1)</script>");
  std::filesystem::create_directories(t.root() / "tools");
  qy::testing::put(t.root() / "tools/onboard-<x>'\".sh",
                   "# t \xE2\x80\x94 does <b>\"it\"</b> 'now'\n# Usage:\n#   --w<x> <he'lp>\n");
  auto app = testing::fixture_app(t);
  auto http = http_app(app, route_table());
  // The query decodes to <q"' and matches nothing, so this page shows the echoed text and the
  // empty row. The ledger row itself needs the second request, without q.
  const std::string page = call(http, "GET", "/?q=%3Cq%22%27&status=all").body;
  const std::string tile = page.substr(0, page.find("<dialog"));
  EXPECT_FALSE(has(tile, "<script")) << tile;
  EXPECT_FALSE(has(tile, "<b>"));
  EXPECT_FALSE(has(tile, "<x>"));
  EXPECT_TRUE(has(tile, "name=\"q\" value=\"&lt;q&quot;&#x27;\""));
  EXPECT_TRUE(has(tile, "no row matches this filter"));  // q finds nothing
  const std::string all = call(http, "GET", "/?status=all").body;
  EXPECT_FALSE(has(all.substr(0, all.find("<dialog")), "<script"));
  EXPECT_TRUE(has(all, ">ev&lt;il/na&quot;me&#x27;</a>"));
  EXPECT_TRUE(has(all, "href=\"https://x.example/&quot;&gt;&lt;script&gt;alert(1)&lt;/script&gt;\""));
  EXPECT_TRUE(has(all, "p&lt;a&quot;th&#x27;</div>"));
  EXPECT_TRUE(has(all, "data-repo=\"ev&lt;il/na&quot;me&#x27;\""));
  EXPECT_TRUE(has(all, "value=\"ev&lt;il/na&quot;me&#x27;\""));
  // Here the name is data inside a URL, so < becomes %3C, / becomes %2F, " becomes %22 and '
  // becomes %27, with no entities.
  EXPECT_TRUE(has(all, "href=\"/repo?name=ev%3Cil%2Fna%22me%27\""));
  EXPECT_TRUE(has(all, "<code style=\"color:#0ff\">onboard-&lt;x&gt;&#x27;&quot;.sh</code>"));
  EXPECT_TRUE(has(all, "value=\"tool:onboard-&lt;x&gt;&#x27;&quot;.sh\""));
  EXPECT_TRUE(has(all, "does &lt;b&gt;&quot;it&quot;&lt;/b&gt; &#x27;now&#x27;"));
}

TEST(HomePage, EmptyToolsAndUnreadableLedger) {
  testing::LedgerTree t;
  auto app = testing::fixture_app(t);
  // The path is changed after the app was built, so the index has to be rebuilt to see it. The
  // rebuild still returns true: an unreadable ledger is kept as a result to show, with zero counts
  // and an error row.
  app->master_list = t.root() / "gone.tsv";
  ASSERT_TRUE(rebuild(app));
  auto http = http_app(app, route_table());
  const std::string page = call(http, "GET", "/").body;
  EXPECT_TRUE(has(page, "<tr><td colspan=\"3\" style=\"color:#f66\">no onboard* script under " +
                            (t.root() / "tools").string() + "</td></tr>"));
  EXPECT_TRUE(has(page, "0 repos in the ledger (0 rows) \xC2\xB7 <span style=\"color:#0f0\">0 onboarded</span>"));
  EXPECT_TRUE(has(page, "<tr><td colspan=\"3\" style=\"color:#f66\">" + (t.root() / "gone.tsv").string() +
                            ": No such file or directory (os error 2)</td></tr>"));
  EXPECT_TRUE(has(page, "metadata known for 0 \xC2\xB7"));  // no note when nothing is missing
}

TEST(HomePage, WarmingAndUnavailable) {
  auto app = std::make_shared<App>();
  // Drops the task it is given, so the scan stays pending and the answer is the same on every run,
  // without any timing.
  app->spawn = [](std::function<void()>) {};  // the first scan never ends
  auto http = http_app(app, route_table());
  auto r = call(http, "GET", "/", "", forwarded("/onboard/"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.headers.get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(r.body,
            "<div style=\"font-family:ui-monospace,Menlo,Consolas,monospace;background:#0b0d10;color:#d7dde5;padding:16px\">"
            "<meta http-equiv=\"refresh\" content=\"15\"><b>\xF0\x9F\x93\xA6 onboard: the first index scan is running.</b><br>"
            "This page reloads itself every 15 s. The scan is one pass over the ledger \xE2\x80\x94 about four minutes on a "
            "cold disk \xE2\x80\x94 and it is already under way; nothing is stuck and no action is needed.<br>"
            "<span style=\"color:#8b98a7\">warming: the first index scan is still running \xC2\xB7 "
            "<a href=\"/onboard/health\" style=\"color:#6fd3ff\">health</a></span></div>\n");
  // The lambda needs its return type written out, because a body that only throws would be deduced
  // as void. It is replaced before the POST, which has to reach it without spawn, since spawn
  // still drops its tasks.
  app->scan = [](const App&) -> Snapshot { throw std::runtime_error("disk <gone>"); };
  r = call(http, "POST", "/");
  EXPECT_EQ(r.status, 200);
  // The exception's text reaches the page with its angle brackets escaped, and the status stays
  // 200.
  EXPECT_EQ(r.body,
            "<div style=\"font-family:ui-monospace,Menlo,Consolas,monospace;color:#f66\">\xF0\x9F\x93\xA6 onboard: index "
            "unavailable \xE2\x80\x94 index task: disk &lt;gone&gt;</div>");
}

}  // namespace
}  // namespace harrowell
