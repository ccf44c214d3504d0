// The dashboard page: goldens from given sources (the style sheet left
// out), escaping by context, the query keys, and the page over a real tree.
#include "drovemark/page.hpp"

#include <gtest/gtest.h>

#include "drovemark/forms.hpp"
#include "drovemark/front.hpp"
#include "drovemark/tests/support/run_kit.hpp"
#include "drovemark/tests/support/trees.hpp"
#include "tests/support/dead_service.hpp"
#include "tests/support/support.hpp"

namespace drovemark {
namespace {

using qy::testing::TempDir;

// Stops after the style element and before the closing head tag, which kTop supplies, so that a
// test can put the refresh meta tag between the two.
const std::string kHead =
    "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\">"
    "<meta name=\"viewport\" content=\"width=device-width,initial-scale=1\">"
    "<title>Drovemark \u2014 blinkenlights + task control</title><style>CSS</style>";
const std::string kTop =
    "</head><body><div class=\"wrap\"><header><h1>Drovemark</h1><span class=\"sub\">blinkenlights + task "
    "control \u00b7 proxied under /drovemark-tasks/</span></header>";
// The empty href and action resolve to the page's own URL, so the markup needs no knowledge of the
// proxy prefix. The card is left open here; the golden that uses this text closes it after the
// task table or the empty note.
const std::string kTasksHead =
    "<div class=\"card\" style=\"margin-top:16px\"><h2>Tasks</h2><div class=\"actions\"><a class=\"btn "
    "secondary\" href=\"\">Refresh</a><form method=\"post\" action=\"\" style=\"margin:0\"><input type=\"hidden\" "
    "name=\"do\" value=\"enrich_all\"><button class=\"btn\">Enrich all pending</button></form></div>";

// Starts by closing the alarm card that the caller left open and ends by closing both its own card
// and the row around the two. values5 must be five complete table rows, while running is just the
// text of the last cell.
std::string counters(const std::string& values5, const std::string& running) {
  return "</div><div class=\"card\"><h2>blinkenlights</h2><table><thead><tr><th>light</th><th>value</th></tr>"
         "</thead><tbody>" + values5 + "<tr><td>services_running</td><td>" + running +
         "</td></tr></tbody></table></div></div>";
}

// The folders need not exist: page_from is given its data in PageSources, and tasks_dir appears in
// the goldens as the start of the path shown under facts.
App plain_app() {
  App app;
  app.tasks_dir = "/srv/tasks";
  app.runs_dir = "/srv/runs";
  return app;
}

TEST(Page, EmptyGolden) {
  // With an empty snapshot the five counters are blank cells, because their keys are absent, but
  // services_running is counted from a list and so reads 0. No refresh tag stands between kHead
  // and kTop, since no capture was asked for.
  const std::string want =
      kHead + kTop +
      "<div class=\"row\"><div class=\"card\"><h2>Alarms (nagios + task-browser)</h2><div class=\"empty\">no "
      "alarms</div>" +
      counters("<tr><td>nagios_alert_count</td><td></td></tr>"
               "<tr><td>task_browser_failed_service_count</td><td></td></tr>"
               "<tr><td>task_browser_nginx_failure_count</td><td></td></tr>"
               "<tr><td>task_browser_missing_task_count</td><td></td></tr>"
               "<tr><td>task_browser_unassigned_task_count</td><td></td></tr>",
               "0") +
      kTasksHead +
      "<div class=\"empty\">no tasks</div></div>"
      "<div class=\"row\" style=\"margin-top:16px\"><div class=\"card\"><h2>Task detail</h2><div "
      "class=\"empty\">pick a task above</div>"
      "</div><div class=\"card\"><h2>Live capture (tmux + asciinema)</h2><div class=\"log\">start a task to see "
      "capture here</div></div></div>"
      "<div class=\"card\" style=\"margin-top:16px\"><h2>Telemetry + traces</h2><div class=\"actions\"><a "
      "class=\"btn secondary\" href=\"?telemetry=1\">Reload telemetry</a></div><div class=\"log\" "
      "style=\"margin-top:10px\">reload telemetry to see task-run events</div></div></div></body></html>";
  EXPECT_EQ(page_from(plain_app(), PageQuery{}, PageSources{}, "CSS"), want);
}

// Builds the action cell of one task row. The posted value and the button text differ for
// start_gui (gui) and continue (cont). The name goes in as given, so a caller must pass it already
// escaped.
std::string row_forms(const std::string& name) {
  const std::tuple<const char*, const char*, const char*> actions[] = {
      {"claim", "claim", "btn secondary"},   {"start", "start", "btn"},
      {"start_gui", "gui", "btn warn"},      {"retry", "retry", "btn secondary"},
      {"continue", "cont", "btn secondary"}, {"release", "release", "btn bad"}};
  std::string out;
  for (auto [v, label, cls] : actions)
    out += std::string("<form method=\"post\" action=\"\" style=\"display:inline\"><input type=\"hidden\" "
                       "name=\"do\" value=\"") + v + "\"><input type=\"hidden\" name=\"name\" value=\"" + name +
           "\"><button class=\"" + cls + "\">" + label + "</button></form>";
  return out;
}

TEST(Page, OneTaskClaimedAndRunningGolden) {
  PageSources s;
  // One counter for each kind of value: 1 and 0 print as they are, null prints None, the string
  // "2" loses its quotes, and the absent unassigned count is blank. Of the four services two count
  // as running, because the match on active is exact and Active does not pass.
  s.snapshot = Json::parse(R"({"nagios_alert_count":1,"task_browser_failed_service_count":0,
      "task_browser_nginx_failure_count":null,"task_browser_missing_task_count":"2",
      "task_browser_services":[{"status":"active"},{"status":"failed"},{"status":"active"},{"status":"Active"}]})");
  // The second alarm has no id, so its name, v1.3, fills both the id column and the name posted by
  // claim+start. The severities select the failed and retry pill colours.
  s.alarms = Json::parse(R"([{"source":"nagios","category":"host","severity":"critical","id":"disk","title":"Disk full"},
      {"source":"task-browser","category":"task","severity":"warning","name":"v1.3","title":"missing"}])");
  // The docs column drops .md even when doubled, so SYSTEM.md.md reads SYSTEM, and a doc without a
  // name adds nothing. The updated cell is cut to its date, and the cast cell shows the first
  // entry of runs.
  s.tasks = Json::parse(R"([{"name":"v1.2","status":"running","owner":"ops","updated":"2026-12-31T10:00:00Z",
      "docs":[{"name":"task.md","size":12},{"name":"SYSTEM.md.md","size":5},{"size":1}],"run_count":3,
      "runs":[{"capturecast":"/logs/capture-task-v1.2-R3.cast"},{"capturecast":"/logs/R2.cast"},{}]}])");
  // The number among the scripts is left out of the facts, and the size of -1 is shown as 0 bytes.
  // Unlike the table row, the detail shows the updated time in full.
  s.detail = Json::parse(R"({"status":"running","owner":"ops","updated":"2026-12-31T10:00:00Z",
      "scripts":["run.sh",3,"check.sh"],"docs":[{"name":"task.md","size":12},{"name":"SYSTEM.md","size":-1}],
      "task":"do <it>","system":"sys","logs":["a.log","b.log"],"capturecast":"/logs/capture-task-v1.2-R3.cast",
      "tmux_session":"task-v1_2-R3","capture_status":"running"})");
  s.pane = "$ run\n";
  PageQuery q;
  q.task = "v1.2";
  // Setting capture brings in the two-second refresh tag and the pane box; task adds the link back
  // to the task and the task key in the telemetry link.
  q.capture = "v1.2";
  q.msg = "claimed v1.2";
  const std::string want =
      kHead + "<meta http-equiv=\"refresh\" content=\"2\">" + kTop +
      "<div class=\"card empty\">claimed v1.2</div>"
      "<div class=\"row\"><div class=\"card\"><h2>Alarms (nagios + task-browser)</h2><table><thead><tr><th>src</th>"
      "<th>cat</th><th>sev</th><th>id</th><th>title</th><th>actions</th></tr></thead><tbody>"
      "<tr><td>nagios</td><td>host</td><td><span class=\"status-pill status-failed\">critical</span></td>"
      "<td>disk</td><td>Disk full</td><td><form method=\"post\" action=\"\" style=\"margin:0\"><input "
      "type=\"hidden\" name=\"do\" value=\"claim_start\"><input type=\"hidden\" name=\"name\" value=\"disk\">"
      "<button class=\"btn secondary\">claim+start</button></form></td></tr>"
      "<tr><td>task-browser</td><td>task</td><td><span class=\"status-pill status-retry\">warning</span></td>"
      "<td>v1.3</td><td>missing</td><td><form method=\"post\" action=\"\" style=\"margin:0\"><input "
      "type=\"hidden\" name=\"do\" value=\"claim_start\"><input type=\"hidden\" name=\"name\" value=\"v1.3\">"
      "<button class=\"btn secondary\">claim+start</button></form></td></tr></tbody></table>" +
      counters("<tr><td>nagios_alert_count</td><td>1</td></tr>"
               "<tr><td>task_browser_failed_service_count</td><td>0</td></tr>"
               "<tr><td>task_browser_nginx_failure_count</td><td>None</td></tr>"
               "<tr><td>task_browser_missing_task_count</td><td>2</td></tr>"
               "<tr><td>task_browser_unassigned_task_count</td><td></td></tr>",
               "2") +
      kTasksHead +
      "<table><thead><tr><th>status</th><th>task</th><th>docs</th><th>updated</th><th>owner</th><th>run</th>"
      "<th>cast</th><th>actions</th></tr></thead><tbody>"
      "<tr><td><span class=\"status-pill status-running\">running</span></td><td><a href=\"?task=v1.2\">v1.2</a>"
      "</td><td class=\"sub\">task SYSTEM</td><td class=\"sub\">2026-12-31</td><td>ops</td><td>3</td>"
      "<td>/logs/capture-task-v1.2-R3.cast</td><td>" + row_forms("v1.2") + "</td></tr></tbody></table></div>"
      "<div class=\"row\" style=\"margin-top:16px\"><div class=\"card\"><h2>Task detail</h2><h3>v1.2</h3>"
      "<div class=\"card\"><h2>facts</h2><div class=\"log\">status: running\nowner: ops\nupdated: "
      "2026-12-31T10:00:00Z\nscripts: run.sh check.sh\npath: /srv/tasks/v1.2</div></div>"
      "<div class=\"card\"><h2>task.md \u00b7 12 bytes</h2><div class=\"log\">do &lt;it&gt;</div></div>"
      "<div class=\"card\"><h2>SYSTEM.md \u00b7 0 bytes</h2><div class=\"log\">sys</div></div>"
      "<div class=\"card\"><h2>logs/</h2><div class=\"log\">a.log\nb.log</div></div>"
      "<div class=\"card\"><h2>capture</h2><div class=\"log\">cast: /logs/capture-task-v1.2-R3.cast\ntmux: "
      "task-v1_2-R3\nstatus: running</div></div>"
      "<p><a href=\"/logs/capture-task-v1.2-R3.cast\" target=\"_blank\">play asciinema cast</a></p>"
      "<div class=\"actions\"><a class=\"btn secondary\" href=\"?capture=v1.2\">Watch tmux pane</a><form "
      "method=\"post\" action=\"\" style=\"margin:0\"><input type=\"hidden\" name=\"do\" value=\"stop\"><input "
      "type=\"hidden\" name=\"name\" value=\"v1.2\"><input type=\"hidden\" name=\"back\" value=\"task\"><button "
      "class=\"btn bad\">Stop capture</button></form></div>"
      "</div><div class=\"card\"><h2>Live capture (tmux + asciinema)</h2><div class=\"actions\"><a class=\"btn "
      "secondary\" href=\"?task=v1.2\">\u2190 task</a><a class=\"btn secondary\" href=\"?capture=v1.2\">refresh</a>"
      "</div><div class=\"log\" style=\"margin-top:10px\">$ run\n</div></div></div>"
      "<div class=\"card\" style=\"margin-top:16px\"><h2>Telemetry + traces</h2><div class=\"actions\"><a "
      "class=\"btn secondary\" href=\"?telemetry=1&amp;task=v1.2\">Reload telemetry</a></div><div class=\"log\" "
      "style=\"margin-top:10px\">reload telemetry to see task-run events</div></div></div></body></html>";
  // The whole page is compared byte for byte, so a change to markup, attribute order or spacing in
  // the page code has to be repeated in the golden text.
  EXPECT_EQ(page_from(plain_app(), q, s, "CSS"), want);
}

TEST(Page, EscapingByContext) {
  // Holds a character for each context that could break: < for text, & for entities and queries,
  // and both kinds of quote for attributes.
  const std::string name = "a<b&\"c'd";
  const std::string esc = "a&lt;b&amp;&quot;c&#x27;d";
  PageSources s;
  // The same text also serves as the status; being unknown, it takes the status-open class while
  // its escaped form stays visible in the pill.
  s.tasks = Json::array({Json{{"name", name}, {"owner", name}, {"status", name}}});
  s.alarms = Json::array({Json{{"id", name}, {"title", name}}});
  s.detail = Json{{"docs", Json::array()}};
  s.pane = name;
  PageQuery q{name, name, name, true};
  // Telemetry is escaped twice, first as JSON and then as HTML, so the inner double quote becomes
  // a backslash followed by &quot;.
  s.telemetry = Json{{"k", name}};
  const std::string page = page_from(plain_app(), q, s, "");
  // In a link the name is percent-encoded as a query value, for example < as %3C, whereas in text
  // and form fields it is HTML-escaped. The & that joins two query keys is itself written &amp;
  // within the attribute.
  const std::string wants[] = {
      "<a href=\"?task=a%3Cb%26%22c%27d\">" + esc + "</a>",           // row link and text
      "<td>" + esc + "</td>",                                         // owner cell
      "<span class=\"status-pill status-open\">" + esc + "</span>",   // pill
      "<input type=\"hidden\" name=\"name\" value=\"" + esc + "\">",  // form fields
      "<div class=\"card empty\">" + esc + "</div>",                  // note
      "<h3>" + esc + "</h3>",
      "path: /srv/tasks/" + esc,
      "href=\"?capture=a%3Cb%26%22c%27d\"",
      "<div class=\"log\" style=\"margin-top:10px\">" + esc + "</div>",  // pane
      "href=\"?telemetry=1&amp;task=a%3Cb%26%22c%27d\"",
      "&quot;k&quot;: &quot;a&lt;b&amp;\\&quot;c&#x27;d&quot;",  // telemetry JSON
  };
  for (const auto& w : wants) EXPECT_NE(page.find(w), std::string::npos) << w;
  EXPECT_EQ(page.find(name), std::string::npos);
  // Catches what the check above would miss: in unescaped telemetry JSON a backslash precedes the
  // quote, so the raw name would not match there, but this shorter piece would.
  EXPECT_EQ(page.find("<b&"), std::string::npos);
  // Text that already looks like an entity is escaped again, so html_esc must be applied exactly
  // once to each value.
  EXPECT_EQ(html_esc("&lt;"), "&amp;lt;");
  EXPECT_EQ(html_esc("'"), "&#x27;");
}

TEST(Page, PillsAndQueryKeys) {
  // Task statuses and alarm severities share one mapping, so warning looks like retry and critical
  // like failed. Matching is case-sensitive, and anything unknown, the empty string included,
  // falls back to status-open.
  const std::pair<std::string, std::string> pills[] = {
      {"done", "status-done"},       {"retry", "status-retry"},   {"warning", "status-retry"},
      {"failed", "status-failed"},   {"critical", "status-failed"}, {"claimed", "status-claimed"},
      {"running", "status-running"}, {"Done", "status-open"},     {"", "status-open"}};
  for (const auto& [s, cls] : pills)
    EXPECT_EQ(status_pill(s), "<span class=\"status-pill " + cls + "\">" + s + "</span>");

  struct Case {
    std::optional<std::string> query;
    std::string task, capture, msg;
    bool telemetry;
  };
  // Both %20 and + decode to a blank, and of two task keys the first wins. telemetry is switched
  // on by the key with an equals sign, even without a value; the bare word does not count.
  const Case cases[] = {
      {std::nullopt, "", "", "", false},
      {"task=a%20b&capture=a+b&msg=%C3%A9", "a b", "a b", "\u00e9", false},
      {"telemetry=", "", "", "", true},
      {"telemetry", "", "", "", false},
      {"task=v1.2&task=x&telemetry=1", "v1.2", "", "", true},
  };
  for (const auto& c : cases) {
    auto q = page_query(c.query);
    EXPECT_EQ(q.task, c.task);
    EXPECT_EQ(q.capture, c.capture);
    EXPECT_EQ(q.msg, c.msg);
    EXPECT_EQ(q.telemetry, c.telemetry);
  }
}

// The whole page over a real tree: monitors refused at once, a stand-in tmux
// that counts calls.
struct PageKit {
  testing::RunKit kit;
  PageKit() {
    kit.app.nagios_url = qy::testing::dead_url();
    kit.app.task_browser_url = qy::testing::dead_url();
    // A failing tmux is what makes a capture read as an ended session in the test below.
    kit.bin.add("tmux", qy::testing::FakeReply().exits(1));
  }
  // Calls dispatch directly, so routing and page building run without a server or socket.
  qy::http::Response get(const std::string& target) {
    auto req = qy::http::Request::with_body("GET", target, "");
    return dispatch(kit.app, req);
  }
};

TEST(Page, RefreshOnlyWithCaptureAndNoCallForABadName) {
  PageKit p;
  const std::string refresh = "<meta http-equiv=\"refresh\" content=\"2\">";
  // The refresh depends on capture being non-empty, not on the name being valid: ../x still gets
  // it, while an empty capture does not.
  const std::pair<std::string, bool> cases[] = {
      {"/", false}, {"/?capture=", false}, {"/?task=x", false}, {"/?capture=x", true}, {"/?capture=../x", true}};
  for (const auto& [target, want] : cases) {
    auto r = p.get(target);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.headers.get("Content-Type").value_or(""), "text/html; charset=utf-8");
    EXPECT_EQ(r.body.find(refresh) != std::string::npos, want) << target;
    EXPECT_NE(r.body.find(assets::page_css()), std::string::npos);
  }
  auto bad = p.get("/?capture=../x");
  EXPECT_NE(bad.body.find("<div class=\"log\" style=\"margin-top:10px\">no run found</div>"), std::string::npos);
  // No request so far may have reached tmux, not even the one for x, since x has no run yet. This
  // check has to come before the run folder is made, because the count below covers the whole
  // test.
  EXPECT_TRUE(p.kit.bin.calls("tmux").empty());

  // A run under the runs folder: the capture is asked for with its exact target.
  testing::run_dir(p.kit.app.runs_dir, "x", "20260102_030405_0a1b2c3d");
  auto ended = p.get("/?capture=x");
  EXPECT_NE(ended.body.find(">(tmux session ended)</div>"), std::string::npos);
  auto calls = p.kit.bin.calls("tmux");
  // One page load makes one capture. The assertion is fatal because the next line indexes the
  // first call.
  ASSERT_EQ(calls.size(), 1u);
  // The leading = makes tmux match the session name exactly; without it a session whose name
  // merely begins with this one could be captured. The trailing colon ends the session part of the
  // target.
  EXPECT_EQ(calls[0].args(),
            (std::vector<std::string>{"capture-pane", "-t", "=task-x-20260102_030405_0a1b2c3d:", "-p", "-S", "-"}));
}

TEST(Page, ATaskWithABlankOpensFromItsLinkAndTheFormRedirect) {
  PageKit p;
  testing::task_folder(p.kit.app.tasks_dir, "a b", {{"TASK.md", "# a b\n"}});
  auto list = p.get("/");
  // Fatal on failure, because the following request relies on the link having this form.
  ASSERT_NE(list.body.find("<a href=\"?task=a%20b\">a b</a>"), std::string::npos);
  auto opened = p.get("/?task=a%20b");
  EXPECT_NE(opened.body.find("<h3>a b</h3>"), std::string::npos);
  // The heading alone would not prove that the placeholder for an unselected task is gone.
  EXPECT_EQ(opened.body.find("pick a task above"), std::string::npos);

  // A browser form sends the blank as +, while the page's links write it as %20; both must lead to
  // the same folder.
  auto post = qy::http::Request::with_body("POST", "/", "do=claim&name=a+b");
  auto claimed = dispatch(p.kit.app, post);
  // With 303 the browser follows up with a GET, so reloading the resulting page does not repeat
  // the claim.
  EXPECT_EQ(claimed.status, 303);
  const std::string location(claimed.headers.get("Location").value_or(""));
  EXPECT_EQ(location, "?task=a%20b");
  // The location is a bare query, relative to the page that was posted to, so the test puts the
  // root path in front as a browser would.
  auto after = p.get("/" + location);
  EXPECT_NE(after.body.find("<h3>a b</h3>"), std::string::npos);
  // Shows that the claim was stored: this later GET reads the status again from the tree.
  EXPECT_NE(after.body.find("status: claimed"), std::string::npos) << after.body;
}

}  // namespace
}  // namespace drovemark
