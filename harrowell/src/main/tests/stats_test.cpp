// GET "/stats" and GET "/telemetry" over log fixtures: the figures, the
// bar lists, the success colours, the newest runs, times, the share form,
// skipped lines, and the raw log byte for byte.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "harrowell/src/main/handlers.hpp"
#include "harrowell/src/main/routes.hpp"
#include "harrowell/tests/support/app_fixture.hpp"
#include "lib/fs/fs.hpp"
#include "tests/support/support.hpp"

namespace harrowell {
namespace {

// Fetches the statistics page and the raw log through the real route table and compares them with
// figures worked out by hand from small logs. The fixture points an App at a log path in a
// temporary directory; a test writes the log, fetches the page and searches the HTML for exact
// fragments. Because the fragments include markup and inline styles, a change in the page's layout
// or colours breaks these tests as surely as a change in the arithmetic. The handlers stay the
// same while the log is rewritten, which lets a test check that new content is picked up.
bool has(const std::string& page, const std::string& part) { return page.find(part) != std::string::npos; }

class Stats : public ::testing::Test {
 protected:
  // Sets the log path but writes no file, so a test that does not call log sees a missing one.
  Stats() {
    app->telemetry_log = dir.path() / "telemetry.jsonl";
    http = std::make_unique<qy::http::App>(http_app(app, route_table()));
  }
  // Replaces the whole file, so a test that wants to add a line passes the earlier ones again.
  void log(const std::string& text) { qy::testing::put(app->telemetry_log, text); }
  // Checks status and content type on every fetch, which leaves the tests to look at the body
  // alone.
  std::string page(const std::vector<std::pair<std::string, std::string>>& fields = {}) {
    qy::http::Headers h;
    for (const auto& [k, v] : fields) h.add(k, v);
    auto r = testing::call(*http, "GET", "/stats", "", std::move(h));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.headers.get("Content-Type"), "text/html; charset=utf-8");
    return r.body;
  }
  // Declared first so that it is destroyed last, after the app and the handlers that use the log
  // inside it.
  qy::testing::TempDir dir;
  AppPtr app = std::make_shared<App>();
  std::unique_ptr<qy::http::App> http;
};

TEST_F(Stats, AnEmptyOrMissingLog) {
  // The first pass has no file, the second a file of zero bytes. Both must give the same page,
  // with an average of 0 although there are no runs to divide by.
  for (bool present : {false, true}) {
    if (present) log("");
    // The prefix ends in a slash, and the links expected below have a single slash there:
    // /tile/x/telemetry.
    const std::string p = page({{"X-Forwarded-Prefix", "/tile/x/"}});
    EXPECT_TRUE(p.starts_with("<div class=\"harrowell\""));
    EXPECT_TRUE(has(p, "📊 Onboard — action telemetry"));
    EXPECT_TRUE(has(p, "0 runs · <span style=\"color:#0f0\">0 ok</span> · <span style=\"color:#f66\">0 failed</span> · "
                       "0 repos · avg 0 ms · max 0 ms"));
    EXPECT_TRUE(has(p, "no action has run yet — <a href=\"/tile/x/\">Audit all</a> or <a href=\"/tile/x/\">📅 "
                       "Recent</a> on the index, and this page fills in."));
    EXPECT_TRUE(has(p, "<a href=\"/tile/x/telemetry\">raw JSONL</a>"));
    EXPECT_TRUE(has(p, "most common since: — · most common owner: —"));
    EXPECT_TRUE(has(p, "last 0 runs"));
    EXPECT_TRUE(has(p, "<tr><td colspan=\"6\" style=\"color:#666\">none yet</td></tr>"));
    EXPECT_TRUE(has(p, "action=\"/tile/x/share\" id=\"stats-share-form\""));
    EXPECT_TRUE(has(p, "value=\"harrowell telemetry summary: 0 runs, 0 ok, 0 failed, 0 repos, avg 0 ms, max 0 ms | "
                       "model: none | top since: — | top owner: — | stars_only: 0 | forks_only: 0\""));
  }
}

// Opened directly, the page is a whole document around the same tile;
// fetched for a mount it stays the fragment.
TEST_F(Stats, AWholePageWhenOpenedDirectly) {
  const std::string tile = page();
  // The second spelling shows that the header value is matched without regard to case.
  for (const char* dest : {"document", "Document"}) {
    const std::string whole = page({{"Sec-Fetch-Dest", dest}});
    EXPECT_TRUE(whole.starts_with("<!DOCTYPE html><html><head><meta charset=\"UTF-8\">")) << dest;
    EXPECT_TRUE(has(whole, "<title>onboard telemetry</title>"));
    EXPECT_TRUE(has(whole, ":root{color-scheme:dark}body{background:#0d0d1a;color:#ddd;"));
    EXPECT_TRUE(has(whole, "a{color:#4af}"));
    // The tile must sit in the whole page unchanged. No log is written in this test, so nothing
    // differs between the two fetches.
    EXPECT_TRUE(has(whole, "<body>\n" + tile + "\n</body></html>\n"));
  }
  for (const char* dest : {"empty", "iframe"}) EXPECT_EQ(page({{"Sec-Fetch-Dest", dest}}), tile) << dest;
}

TEST_F(Stats, FiguresOfAFixture) {
  // Six of the eight lines count as runs. The plain text and the blank line are skipped, while the
  // array is kept as a failed run. Leading spaces, a carriage return and a missing final newline
  // do not stop a line from being read.
  log("{\"action\":\"audit\",\"argv\":[\"/t/check-onboarded.sh\",\"--problems\"],\"config\":{},\"elapsed_ms\":100,"
      "\"exit\":0,\"ok\":true,\"repo\":\"\",\"ts\":1767225600}\n"
      "not json at all\n"
      "\r\n"
      "  {\"action\":\"check\",\"config\":{\"since\":\"b\",\"owner\":\"<o>\",\"stars_only\":\"true\"},"
      "\"elapsed_ms\":250,\"ok\":true,\"repo\":\"o/a\",\"ts\":951782400}\r\n"
      "{\"action\":\"check\",\"config\":{\"since\":\"a\",\"stars_only\":\"yes\",\"forks_only\":\"1\"},"
      "\"ok\":false,\"repo\":\"o/b\"}\n"
      "{\"action\":\"check\",\"config\":{\"since\":\"b\",\"owner\":\"z\"},\"elapsed_ms\":-5,\"ok\":\"true\","
      "\"repo\":\"o/a\",\"ts\":-1}\n"
      "[1,2]\n"
      "{\"action\":\"recent\",\"config\":{\"since\":\"a\",\"owner\":\"<o>\"},\"elapsed_ms\":3.5,\"ok\":false,"
      "\"repo\":\"\",\"ts\":0}");
  const std::string p = page();
  // A run is ok if the value is the JSON true, so the string "true" is a failure: 2 ok, 4 failed.
  // An empty repo is not counted, which leaves o/a and o/b. The average divides by all six runs:
  // 100 + 250 = 350, and 350 / 6 is shown as 58.
  EXPECT_TRUE(has(p, "6 runs · <span style=\"color:#0f0\">2 ok</span> · <span style=\"color:#f66\">4 failed</span> · "
                     "2 repos · avg 58 ms · max 250 ms"));
  EXPECT_FALSE(has(p, "no action has run yet"));
  // b and a both occur twice as since, and the tie goes to b. The owner must come out escaped,
  // here and in the form's value attribute below.
  EXPECT_TRUE(has(p, "most common since: b (2) · most common owner: &lt;o&gt; (2)"));
  // "true" and "1" count as set and "yes" does not, so stars_only is 1 although two records carry
  // it.
  EXPECT_TRUE(has(p, "recent toggles — <code>stars_only</code> 1 · <code>forks_only</code> 1"));
  // The model part leaves out actions with no success: recent and ? stand at 0% and are missing
  // from it.
  EXPECT_TRUE(has(p, "value=\"harrowell telemetry summary: 6 runs, 2 ok, 4 failed, 2 repos, avg 58 ms, max 250 ms | "
                     "model: audit:100%; check:33% | top since: b (2) | top owner: &lt;o&gt; (2) | stars_only: 1 | "
                     "forks_only: 1\""));
  EXPECT_TRUE(has(p, "<span>?</span><span>1</span>"));  // the array line counts under "?"
  // These bars are scaled to the most frequent action: check with 3 runs is full width, and audit
  // with 1 gets 1 / 3, cut to 33%.
  EXPECT_TRUE(has(p, "<span>check</span><span>3</span></div><div style=\"height:6px;background:#1e2a44;margin-top:2px\">"
                     "<div style=\"height:6px;width:100%;background:#4af\">"));
  EXPECT_TRUE(has(p, "<span>audit</span><span>1</span></div><div style=\"height:6px;background:#1e2a44;margin-top:2px\">"
                     "<div style=\"height:6px;width:33%;background:#4af\">"));
  // Here the width is the action's own success rate instead, 1 of 3, and the colour follows from
  // that rate.
  EXPECT_TRUE(has(p, "<span>check</span><span>1 / 3 ok (33%)</span></div><div style=\"height:6px;background:#1e2a44;"
                     "margin-top:2px\"><div style=\"height:6px;width:33%;background:#f66\">"));
  EXPECT_TRUE(has(p, "<span>recent</span><span>0 / 1 ok (0%)</span>"));
  EXPECT_TRUE(has(p, "last 6 runs"));
  // Newest first; times from ts, 0 for a missing or negative one.
  const auto at = [&](const std::string& s) { return p.find(s); };
  EXPECT_TRUE(has(p, "<td style=\"color:#888;white-space:nowrap\">2026-01-01 00:00:00</td><td>✅</td>"
                     "<td style=\"color:#4af\">audit</td><td style=\"color:#999\"></td>"
                     "<td style=\"color:#666;word-break:break-all\">/t/check-onboarded.sh --problems</td>"
                     "<td style=\"text-align:right;white-space:nowrap;color:#0f0\">100 ms</td>"));
  EXPECT_TRUE(has(p, "2000-02-29 00:00:00"));
  EXPECT_TRUE(has(p, "<td style=\"color:#888;white-space:nowrap\">1970-01-01 00:00:00</td><td>❌</td>"
                     "<td style=\"color:#4af\">?</td>"));
  // The order is by position in the log, last line first, and not by ts: the audit run has the
  // latest time and still stands at the bottom.
  EXPECT_LT(at("color:#4af\">recent</td>"), at("color:#4af\">?</td>"));
  EXPECT_LT(at("color:#4af\">?</td>"), at("2000-02-29"));
  EXPECT_LT(at("2000-02-29"), at("2026-01-01"));
}

TEST_F(Stats, TiesBarsAndTheNewestTwenty) {
  std::string text;
  // Doubled braces are literal braces to fmt, and extra fills the config object. For i = 7 the
  // record has elapsed_ms 7, repo o/r7 and ts 1700000007, so a row can be traced back to its
  // number.
  const auto rec = [](const std::string& action, bool ok, int i, const std::string& extra = "") {
    return fmt::format("{{\"action\":\"{}\",\"argv\":[\"p\"],\"config\":{{{}}},\"elapsed_ms\":{},\"ok\":{},"
                       "\"repo\":\"o/r{}\",\"ts\":{}}}\n",
                       action, extra, i, ok ? "true" : "false", i, 1700000000 + i);
  };
  // The rates lie on both sides of the colour limits: 49 is red, 50 and 79 are yellow, 80 is
  // green. With 100 runs per action the number of good runs equals the percentage.
  const std::vector<std::pair<std::string, int>> rates = {{"a49", 49}, {"b50", 50}, {"c79", 79}, {"d80", 80}};
  int n = 0;
  for (const auto& [action, good] : rates)
    for (int i = 0; i < 100; ++i) text += rec(action, i < good, n++);
  // Each since and owner value occurs once. The winning y is in the later record and the winning q
  // in the earlier one, so file order cannot be what settles the tie.
  text += rec("e", true, n++, "\"since\":\"x\",\"owner\":\"q\"");
  text += rec("e", true, n++, "\"since\":\"y\",\"owner\":\"p\"");
  std::string long_argv(100, 'v');
  // The number 7 is not a string and is left out of the shown command, so the joined text is 50 +
  // 1 + 49 = 100 characters. The run has no ts and still comes out newest, being the last line.
  text += "{\"action\":\"f\",\"argv\":[\"" + long_argv.substr(0, 50) + "\",7,\"" + long_argv.substr(0, 49) +
          "\"],\"ok\":true,\"repo\":\"o/last\"}\n";
  log(text);
  const std::string p = page();
  EXPECT_TRUE(has(p, "<span>a49</span><span>49 / 100 ok (49%)</span></div><div style=\"height:6px;"
                     "background:#1e2a44;margin-top:2px\"><div style=\"height:6px;width:49%;background:#f66\">"));
  EXPECT_TRUE(has(p, "(50%)</span></div><div style=\"height:6px;background:#1e2a44;margin-top:2px\">"
                     "<div style=\"height:6px;width:50%;background:#ffcc00\">"));
  EXPECT_TRUE(has(p, "(79%)</span></div><div style=\"height:6px;background:#1e2a44;margin-top:2px\">"
                     "<div style=\"height:6px;width:79%;background:#ffcc00\">"));
  EXPECT_TRUE(has(p, "(80%)</span></div><div style=\"height:6px;background:#1e2a44;margin-top:2px\">"
                     "<div style=\"height:6px;width:80%;background:#0f0\">"));
  // Equal counts: the value later in byte order.
  EXPECT_TRUE(has(p, "most common since: y (1) · most common owner: q (1)"));
  EXPECT_TRUE(has(p, "last 20 runs"));
  EXPECT_TRUE(has(p, ">o/last<"));
  EXPECT_TRUE(has(p, ">o/r401<"));
  // Of the 403 runs the table shows the last line and then numbers 401 down to 383, which is 1 +
  // 19 = 20; 382 is the first one cut.
  EXPECT_TRUE(has(p, ">o/r383<"));
  EXPECT_FALSE(has(p, ">o/r382<"));
  // 50 + 1 + 39 characters shown of the 100-character argv, then "…".
  EXPECT_TRUE(has(p, ">" + long_argv.substr(0, 50) + " " + long_argv.substr(0, 39) + "…<"));
  EXPECT_TRUE(has(p, "model: a49:49%; b50:50%; c79:79%; d80:80%; e:100%; f:100% |"));
}

TEST_F(Stats, AChangedLogIsReadAgain) {
  log("{\"action\":\"audit\",\"ok\":true}\n");
  EXPECT_TRUE(has(page(), "1 runs"));
  // Asked again with the log unchanged: the figures must be the same on a repeated request.
  EXPECT_TRUE(has(page(), "1 runs"));
  log("{\"action\":\"audit\",\"ok\":true}\n{\"action\":\"audit\",\"ok\":false}\n");
  EXPECT_TRUE(has(page(), "2 runs"));
  // One invalid byte voids the whole log, including the good line before it, unlike a line that is
  // merely not JSON.
  log("{\"action\":\"audit\",\"ok\":true}\n\xFF\n");
  EXPECT_TRUE(has(page(), "0 runs"));  // not UTF-8: as an empty log
}

// A missing log gives 200 with an empty body, not an error. A present one is passed on with its
// non-JSON line intact.
TEST_F(Stats, TheRawLog) {
  const std::string text = "{\"a\":1}\nnot json\n{\"b\":\"é\"}\n";
  for (bool present : {false, true}) {
    if (present) log(text);
    for (int i = 0; i < 2; ++i) {
      auto r = testing::call(*http, "GET", "/telemetry");
      EXPECT_EQ(r.status, 200);
      EXPECT_EQ(r.headers.get("Content-Type"), "application/x-ndjson");
      EXPECT_EQ(r.headers.get("Cache-Control"), "no-store");
      std::string body = r.body;
      // The response can name a range of the file instead of carrying the bytes; the range is cut
      // out here so that both forms are compared in the same way.
      if (r.file) body = qy::fs::read_file(app->telemetry_log).value_or("").substr(r.file->offset, r.file->length);
      EXPECT_EQ(body, present ? text : "");
      if (present) EXPECT_TRUE(r.file);
    }
  }
  // The text now ends in the first byte of an unfinished two-byte UTF-8 sequence, so the log is
  // answered as empty and no file range is given.
  log(text + "\xC3");
  auto r = testing::call(*http, "GET", "/telemetry");
  EXPECT_FALSE(r.file);
  EXPECT_EQ(r.body, "");
}

}  // namespace
}  // namespace harrowell
