// aimwright's command line, JSON form, narrative reading, dashboard and
// routes (in-process with fake planners), and the built program live.
#include <chrono>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "aimwright/planner/report.hpp"
#include "aimwright/service/dashboard.hpp"
#include "aimwright/service/service.hpp"
#include "lib/http/client.hpp"
#include "tests/support/fake_program.hpp"
#include "tests/support/line_watch.hpp"
#include "tests/support/support.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using qy::testing::FakeBin;
using qy::testing::FakeReply;
using qy::testing::TempDir;

// The lookup owns a copy of the map, so it outlives the call. An absent name gives nothing and a
// name set to "" gives an empty string, a difference parse_args() acts on.
aimwright::EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// A row holds one command line with its environment and the outcome. Fields a row leaves out take
// the defaults below, which repeat those of Args, so a changed default shows up here.
TEST(AimwrightArgs, Table) {
  struct Row {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    // Empty means that parsing has to succeed; otherwise the whole error text has to match.
    std::string error;
    std::uint16_t port = 8842;
    std::string bind = "127.0.0.1";
    std::string narrative = "/var/lib/tarquel-goap-planner/global-narrative.json";
    bool help = false;
  };
  // Many rows fix an order and not just a value: help before a later bogus argument, --port 7 over
  // the variable's 9, the later --host over --bind, and --planner-dir moving the narrative only
  // where --narrative is absent. The two dash values show that an option takes whatever comes
  // next.
  const std::vector<Row> rows = {
      {{}, {}, ""},
      {{"--help", "--bogus"}, {}, "", 8842, "127.0.0.1", "", true},
      {{"--port", "1", "-h"}, {}, "", 8842, "127.0.0.1", "", true},
      {{"--host"}, {}, "--bind needs a value"},
      {{"--planner-dir"}, {}, "--planner-dir needs a value"},
      {{"--host", "-x"}, {}, "", 8842, "-x"},
      {{"--bind", "a", "--host", "b"}, {}, "", 8842, "b"},
      {{"serve"}, {}, "unrecognised argument serve"},
      {{"--port=1"}, {}, "unrecognised argument --port=1"},
      {{}, {{"PLANNER_TILE_PORT", "abc"}}, "PLANNER_TILE_PORT=abc: not a port; accepted: a whole number from 0 to 65535"},
      {{"--port", "-1"}, {}, "--port -1: not a port; accepted: a whole number from 0 to 65535"},
      {{"--port", "70000"}, {}, "--port 70000: not a port; accepted: a whole number from 0 to 65535"},
      {{}, {{"PLANNER_TILE_PORT", ""}}, "PLANNER_TILE_PORT=\"\": not a port; accepted: a whole number from 0 to 65535"},
      {{"--port", "+0"}, {}, "", 0},
      {{}, {{"PLANNER_TILE_PORT", "9"}, {"PLANNER_TILE_BIND", "::1"}}, "", 9, "::1"},
      {{"--port", "7"}, {{"PLANNER_TILE_PORT", "9"}}, "", 7},
      {{}, {{"NARRATIVE_PATH", ""}}, "", 8842, "127.0.0.1", ""},
      {{"--narrative", "/n.json", "--planner-dir", "/p"}, {}, "", 8842, "127.0.0.1", "/n.json"},
      {{"--planner-dir", "/p"}, {}, "", 8842, "127.0.0.1", "/p/global-narrative.json"},
      {{}, {{"PLANNER_DIR", "/q"}}, "", 8842, "127.0.0.1", "/q/global-narrative.json"},
  };
  for (const auto& row : rows) {
    // The rows share the checks below, so the trace has to tell which arguments failed.
    SCOPED_TRACE(::testing::PrintToString(row.args));
    auto p = aimwright::parse_args(row.args, env_of(row.env));
    if (!row.error.empty()) {
      ASSERT_FALSE(p);
      EXPECT_EQ(p.error(), row.error);
      continue;
    }
    ASSERT_TRUE(p) << p.error();
    EXPECT_EQ(p->help, row.help);
    // Help returns before the port is converted and the narrative path is set. After "--port 1 -h"
    // the port is still 8842, so the other fields are not compared.
    if (row.help) continue;
    EXPECT_EQ(p->args.port, row.port);
    EXPECT_EQ(p->args.bind, row.bind);
    EXPECT_EQ(p->args.narrative.string(), row.narrative);
  }
  // Compared whole, because the text is printed as it is and its line feeds belong to it.
  EXPECT_EQ(aimwright::usage_text(),
            "aimwright \u2014 GOAP planner board (state, A* plan, tile tasks, narrative)\n\nUSAGE:\n"
            "  aimwright [--port N] [--bind ADDR] [--planner BIN] [--planner-dir DIR] [--narrative FILE]\n\n");
}

// The names go in as b, a, c and come out sorted. The byte 0x7f is ASCII and stays as it is,
// U+00E9 takes one escape and U+1F600 takes a pair. Empty containers stay on one line.
TEST(AimwrightJson, PrettySortedAscii) {
  EXPECT_EQ(aimwright::json_body(json{{"b", "\u00e9\U0001F600\x7f"}, {"a", json::array()}, {"c", json::object()}}),
            "{\n  \"a\": [],\n  \"b\": \"\\u00e9\\ud83d\\ude00\x7f\",\n  \"c\": {}\n}");
}

TEST(AimwrightNarrative, SectionNamesInFileOrder) {
  using V = std::vector<std::string>;
  // The first row is out of alphabetical order on purpose, to show that the names are not sorted.
  // In the second the nested "sections" is at depth 2 and gives no "x", and "w:" is a value.
  // U+3000 is three bytes that json_space() does not know, so no colon is found behind the name.
  // The text cut off inside "off" still gives "cut", and the last row has escaped quotes inside
  // names.
  const std::vector<std::pair<std::string, V>> rows = {
      {R"({"sections": {"zeta": 1, "alpha": {"inner": 2}, "m\u00e9": [3]}})", V{"zeta", "alpha", "m\u00e9"}},
      {R"({"a": {"sections": {"x": 1}}, "sections"  :  {"y": 1, "z": "w:"}})", V{"y", "z"}},
      {"{\"sections\"\u3000: {\"x\": 1}}", V{}},
      {R"({"sections": {}, "later": {"p": 1, "q": 2}})", V{"p", "q"}},
      {R"({"sections": ["a", "b"], "more": {"r": 1}})", V{"r"}},
      {R"({"sections": {"cut": 1, "off)", V{"cut"}},
      {R"({"other": 1})", V{}},
      {R"({"s\"x": 1, "sections": {"k\"q": 1}})", V{"k\"q"}},
  };
  for (const auto& [text, want] : rows) EXPECT_EQ(aimwright::object_keys_in_order(text), want) << text;
}

// One planner output for the dashboard and route tests. Two ticked and three open lines give
// "Done: 2/5". The characters <, > and & are there to be escaped on the page, and cost=2.5 is
// there because it does not read as a whole number.
const std::string kReport =
    "Done:\n\u2713 fetch <sources>\n\u2713 build & test\nPending:\n\u25CC ship\n\u25CC tell\n\u25CC rest\n"
    "Tile System Tasks\n7.  \u2713  tiles/<a>  cost=5  atom=a&b\n8.  \u25CB  tiles/b  cost=2.5  atom=c\n"
    "GOAP Plan\n1. deploy (cost:3)\nTotal: 3\n";

TEST(AimwrightDashboard, Golden) {
  // The three tasks differ in mentioned_in_chats: a number, a string with markup, and none.
  // total_chats is left out so that the page has to show its absence.
  json narrative = json::parse(R"({"sections": {"a": 1, "b": 2}, "overlaps": [1],
    "unregistered_tasks": [{"suggested_name": "x<y", "mentioned_in_chats": 3, "agents": ["a", "b"]},
                           {"suggested_name": "m", "mentioned_in_chats": "<b>"},
                           {"suggested_name": "n"}]})");
  // With the three above this makes 23 tasks, more than the 15 the page lists.
  for (int i = 0; i < 20; ++i) narrative["unregistered_tasks"].push_back({{"suggested_name", "t"}});
  // Passed twice because the page takes two readings of the narrative; here they agree.
  const std::string page = aimwright::dashboard_page(aimwright::parse_enriched(kReport), narrative, narrative);
  // One unbroken piece, so the order of the boxes is checked too. The absent total_chats prints as
  // null, the string count appears as JSON with its quotes escaped, and an absent count is 0. The
  // cost 2.5 shows as 0, so the total is 5.
  const std::string want_body =
      "<h1>\U0001F3AF GOAP Planner</h1>"
      "<div class=\"box\"><b>Done: 2/5</b><br><span class=\"done\">\u2713 fetch &lt;sources&gt;</span><br>"
      "<span class=\"done\">\u2713 build &amp; test</span><br><span class=\"pending\">\u25CC ship</span><br>"
      "<span class=\"pending\">\u25CC tell</span><br><span class=\"pending\">\u25CC rest</span><br></div>"
      "<div class=\"box\"><h2>Plan</h2><table><tr><td>1</td><td>deploy</td><td>cost=3</td></tr></table></div>"
      "<div class=\"box\"><h2>Tile System Tasks</h2><b>2 tile tasks (5 total cost)</b><table>"
      "<tr><td>7</td><td class=\"pending\">\u25CB</td><td>tiles/&lt;a&gt;</td><td>cost=5</td><td>a&amp;b</td></tr>"
      "<tr><td>8</td><td class=\"pending\">\u25CB</td><td>tiles/b</td><td>cost=0</td><td>c</td></tr>"
      "</table></div>"
      "<div class=\"box\"><h2>Narrative</h2>null chats, 2 sections, 1 overlaps</div>"
      "<div class=\"box\"><h2>Unregistered Tasks</h2><table>"
      "<tr><td>x&lt;y</td><td>3 mentions</td><td>[a,b]</td></tr>"
      "<tr><td>m</td><td>&quot;&lt;b&gt;&quot; mentions</td><td>[]</td></tr>"
      "<tr><td>n</td><td>0 mentions</td><td>[]</td></tr>";
  EXPECT_NE(page.find(want_body), std::string::npos) << page;
  std::size_t rows = 0;
  // The piece above ends at the third unregistered task, so the cut at 15 shows only in this count
  // of rows over the three tables. Searching from at + 1 moves past the last hit.
  for (auto at = page.find("<tr><td>"); at != std::string::npos; at = page.find("<tr><td>", at + 1)) ++rows;
  EXPECT_EQ(rows, 1u + 2u + 15u);  // plan, tiles, 15 of 23 unregistered
  EXPECT_TRUE(page.starts_with("<!DOCTYPE html><html><head><meta charset=\"utf-8\"><meta http-equiv=\"refresh\" "
                               "content=\"15\"><title>GOAP Planner</title><style>body{font-family:monospace;"));
  EXPECT_TRUE(page.ends_with("</table></div><p class=\"agents\">refreshes every 15s \u00B7 <a href=\"/dashboard\">"
                             "refresh now</a></p></body></html>"));
  // Without a report and a narrative the boxes remain, with zero counts, and each narrative box
  // has its own text.
  const std::string empty = aimwright::dashboard_page(aimwright::parse_enriched(std::nullopt), std::nullopt, std::nullopt);
  EXPECT_NE(empty.find("<b>Done: 0/0</b><br></div>"), std::string::npos);
  EXPECT_NE(empty.find("<b>0 tile tasks (0 total cost)</b>"), std::string::npos);
  EXPECT_NE(empty.find("<h2>Narrative</h2>narrative not generated. Run: tarquel-planner narrate</div>"), std::string::npos);
  EXPECT_NE(empty.find("<h2>Unregistered Tasks</h2>narrative not generated</div>"), std::string::npos);
}

// Calls handle() directly on an App with a fake planner, so neither the router nor the
// cross-origin layer takes part. The fake program and the folder live as long as the App that
// names them.
struct InProcess {
  FakeBin bin;
  TempDir dir;
  aimwright::App app;
  explicit InProcess(const std::string& report) {
    // The program, its folder and the time limit; ten seconds is far more than the fake needs to
    // print.
    app.planner = {bin.add("tarquel-planner", FakeReply().prints(report)), dir.path().string(), 10s};
    // Only the path is set and no file is written, so the narrative routes answer 404 until a test
    // creates it.
    app.narrative = dir.path() / "global-narrative.json";
    app.port = 0;
  }
  qy::http::Response get(const std::string& target, std::string method = "GET") {
    auto req = qy::http::Request::with_body(std::move(method), target, "");
    return aimwright::handle(app, req);
  }
  // Drops the status, so tests that care about it use get(). A body that is not JSON throws and
  // fails the test.
  json body(const std::string& target) { return json::parse(get(target).body); }
};

TEST(AimwrightRoutes, PlannerBackedAnswers) {
  // The two added sections feed /api/agents, which kReport alone would leave empty.
  InProcess p(kReport + "Running Processes\nw PID=1\nAgent-Created Tasks\nbot \u2014 x [s]\n");
  auto state = p.get("/api/state?x=1");
  EXPECT_EQ(state.status, 200);
  EXPECT_EQ(state.headers.get("x-tile"), "goap-planner");
  EXPECT_FALSE(state.headers.get("access-control-allow-origin"));  // the App's layer decides
  json s = json::parse(state.body);
  EXPECT_EQ(s["state"]["done"].size(), 2u);
  EXPECT_NE(state.body.find("\"raw\": \"Done:\\n\\u2713 fetch <sources>"), std::string::npos);
  // The planner's output without its last line feed, as "raw" gives it. It is shorter than the
  // 1000 characters of /api/plan, so nothing is cut.
  const std::string printed = kReport + "Running Processes\nw PID=1\nAgent-Created Tasks\nbot \u2014 x [s]";
  // The cost is a string in the plan, and total is the whole line and not the number 3.
  EXPECT_EQ(p.body("/api/plan"),
            json({{"plan", json::parse(R"([{"action":"deploy","cost":"3","num":"1"}])")}, {"raw", printed}, {"total", "Total: 3"}}));
  EXPECT_EQ(p.body("/api/plan")["total"], "Total: 3");
  json tiles = p.body("/api/tile-tasks");
  EXPECT_EQ(tiles["count"], 2);  // "cost=2.5" does not read: cost 0
  EXPECT_EQ(tiles["total_cost"], 5);
  json agents = p.body("/api/agents");
  EXPECT_EQ(agents["processes"], json({"w PID=1"}));
  EXPECT_EQ(agents["agents"][0]["sources"], "s");
  json health = p.body("/");
  EXPECT_EQ(health, json::parse(R"({"endpoints":["/api/state","/api/plan","/api/tasks","/api/tile-tasks",
    "/api/narrative","/api/unregistered","/api/agents","/"],"port":0,"status":"up","tile":"goap-planner","version":"0.1.0"})"));
  // The three health paths have to give the same document.
  EXPECT_EQ(p.body("/api/health"), health);
  EXPECT_EQ(p.body("/health"), health);
  // These are 404 for different reasons: a trailing slash makes another path, HEAD here skips the
  // router that would make it GET, and PUT on an unknown path has no methods to name, hence no
  // Allow.
  for (const auto& [method, target] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/api/tasks"}, {"HEAD", "/"}, {"GET", "/api/state/"}, {"GET", "/nothing?x=1"}, {"PUT", "/nothing"}}) {
    auto r = p.get(target, method);
    EXPECT_EQ(r.status, 404) << method << " " << target;
    // The path comes back without its query. Where there is no '?', find() gives npos and substr()
    // keeps the whole target.
    EXPECT_EQ(json::parse(r.body)["path"], target.substr(0, target.find('?')));
    EXPECT_FALSE(r.headers.get("Allow")) << method << " " << target;
  }
  // A known path asked with another method: 405 naming GET and HEAD.
  for (const auto& [method, target] : std::vector<std::pair<std::string, std::string>>{
           {"POST", "/api/state"}, {"PUT", "/"}, {"DELETE", "/health"}, {"PATCH", "/ui"}, {"POST", "/api/narrative"}}) {
    auto r = p.get(target, method);
    EXPECT_EQ(r.status, 405) << method << " " << target;
    EXPECT_EQ(r.headers.get("Allow"), "GET, HEAD") << method << " " << target;
    EXPECT_EQ(json::parse(r.body), json({{"error", "method not allowed"}, {"path", target}}));
  }
  auto page = p.get("/dashboard");
  EXPECT_EQ(page.headers.get("Content-Type"), "text/html; charset=utf-8");
  // The header is set by json_response(), which the page does not go through.
  EXPECT_FALSE(page.headers.get("x-tile"));
  // Each side is its own planner run; equal output has to give equal pages.
  EXPECT_EQ(page.body, p.get("/ui").body);
}

// Without the planner every answer it would fill says which one is missing.
TEST(AimwrightRoutes, AMissingPlannerIsNamed) {
  InProcess p("");
  // A fake planner exists, but the App is pointed at a path with no file. The call list at the end
  // can therefore show that nothing was started in its place.
  p.app.planner.program = (p.dir.path() / "no-planner").string();
  const std::string why = "no planner: " + p.app.planner.program + ": does not exist (set --planner or PLANNER_BIN)";
  auto state = p.get("/api/state");
  EXPECT_EQ(state.status, 503);
  // The extra parentheses keep the commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ(json::parse(state.body), (json{{"error", why}, {"raw", ""}}));
  auto plan = p.get("/api/plan");
  EXPECT_EQ(plan.status, 503);
  EXPECT_EQ(json::parse(plan.body)["error"], why);
  // The page still comes, with the reason in the plan box above an empty table.
  EXPECT_NE(p.get("/dashboard").body.find("<h2>Plan</h2><p class=\"pending\">" + why + "</p><table></table>"),
            std::string::npos);
  EXPECT_TRUE(p.bin.calls("tarquel-planner").empty());
}

// A page elsewhere cannot make the browser run the planner: a foreign
// Origin or a cross-site fetch is refused before the planner starts.
TEST(AimwrightRoutes, CrossSiteRequestsDoNotRunThePlanner) {
  InProcess p(kReport);
  struct Row {
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string body;
  };
  // The API routes refuse in JSON, as here, and the two page routes in plain text, as the last two
  // rows expect.
  const std::string refused = "{\n  \"error\": \"cross-site request refused\"\n}";
  // Either header alone is enough for a refusal: a foreign Origin, even beside no Sec-Fetch-Site,
  // or Sec-Fetch-Site with no Origin. The Origin "null" counts as foreign too.
  const std::vector<Row> rows = {
      {"/api/state", {{"Origin", "http://evil.test"}}, 403, refused},
      {"/api/state", {{"Sec-Fetch-Site", "cross-site"}}, 403, refused},
      {"/api/state", {{"Origin", "null"}}, 403, refused},
      {"/api/plan", {{"Origin", "https://evil.test"}, {"Sec-Fetch-Site", "cross-site"}}, 403, refused},
      {"/api/tile-tasks", {{"Sec-Fetch-Site", "cross-site"}}, 403, refused},
      {"/api/agents", {{"Origin", "http://evil.test"}}, 403, refused},
      {"/dashboard", {{"Sec-Fetch-Site", "cross-site"}}, 403, "cross-site request refused"},
      {"/ui", {{"Origin", "http://evil.test"}}, 403, "cross-site request refused"},
  };
  for (const auto& row : rows) {
    // Targets repeat in the rows, so the first header is named as well.
    SCOPED_TRACE(row.target + " " + row.headers[0].first + ": " + row.headers[0].second);
    qy::http::Headers h;
    for (const auto& [k, v] : row.headers) h.add(k, v);
    auto req = qy::http::Request::with_body("GET", row.target, "", h);
    auto r = aimwright::handle(p.app, req);
    EXPECT_EQ(r.status, row.status);
    EXPECT_EQ(r.body, row.body);
  }
  // The status alone would not do, since a 403 could also be sent after a run. The empty call list
  // shows that the refusal came first.
  EXPECT_TRUE(p.bin.calls("tarquel-planner").empty());
  // The board's own requests, a script's and the paste server's goap card still run it.
  for (const auto& headers : std::vector<std::vector<std::pair<std::string, std::string>>>{
           {}, {{"Origin", "http://127.0.0.1:8090"}}, {{"Sec-Fetch-Site", "same-origin"}}}) {
    qy::http::Headers h;
    for (const auto& [k, v] : headers) h.add(k, v);
    // No header stands for a script, the loopback Origin for a page on the same machine, and
    // same-origin for the board itself.
    auto req = qy::http::Request::with_body("GET", "/api/state", "", h);
    EXPECT_EQ(aimwright::handle(p.app, req).status, 200);
  }
  // One run for each of the three allowed requests; the refused rows above added none.
  EXPECT_EQ(p.bin.calls("tarquel-planner").size(), 3u);
}

TEST(AimwrightRoutes, NoOutputAndTheNarrative) {
  // The planner runs but prints nothing, which is not the same as a missing one: the answers stay
  // 200 and their members are empty.
  InProcess p("");
  // Only the state answer has an "error" here; the plan and tile-task answers give their empty
  // lists without one.
  EXPECT_EQ(p.get("/api/state").body, "{\n  \"error\": \"no output\",\n  \"raw\": \"\"\n}");
  EXPECT_EQ(p.get("/api/plan").body, "{\n  \"plan\": [],\n  \"raw\": \"\",\n  \"total\": \"\"\n}");
  EXPECT_EQ(p.body("/api/tile-tasks"), json::parse(R"({"count":0,"tile_tasks":[],"total_cost":0})"));
  auto missing = p.get("/api/narrative");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(json::parse(missing.body)["error"], "narrative not generated. Run: tarquel-planner narrate");
  EXPECT_EQ(json::parse(p.get("/api/unregistered").body)["error"], "narrative not generated");
  // The stream is a temporary, closed at the end of this statement, so the file is complete before
  // the next request reads it. Both objects have their names out of order to show the difference:
  // agents come back sorted, sections in file order.
  std::ofstream(p.app.narrative) << R"({"agents": {"zed": 1, "amy": 2}, "overlaps": [1,2,3,4,5,6],
    "sections": {"s2": 1, "s1": 2}, "unregistered_tasks": [)" +
                                        [] {
                                          std::string t;
                                          // The numbers 0 to 24, joined by commas: 25 entries,
                                          // five more than the list of tasks may hold.
                                          for (int i = 0; i < 25; ++i) t += (i ? "," : "") + std::to_string(i);
                                          return t;
                                        }() + R"(], "total_chats": 7})";
  // The six overlaps are counted in full and listed up to the fifth.
  EXPECT_EQ(p.body("/api/narrative"), json::parse(R"({"agents":["amy","zed"],"overlaps_count":6,"sections_count":2,
    "top_overlaps":[1,2,3,4,5],"top_sections":["s2","s1"],"total_chats":7,"unregistered_count":25})"));
  json un = p.body("/api/unregistered");
  EXPECT_EQ(un["count"], 25);
  EXPECT_EQ(un["tasks"].size(), 20u);
  // The file is still there; an empty path alone turns the narrative off.
  p.app.narrative.clear();
  EXPECT_EQ(p.get("/api/narrative").status, 404);
}

// A planner that runs out of its time is a 504 with the reason, not an
// empty plan.
TEST(AimwrightRoutes, PlanPastTheTimeLimit) {
  InProcess p("");
  // The fake sleeps 10 s against a limit of 1100 ms, and the message names the limit in whole
  // seconds as 1s. The total it would print later must not reach the answer.
  p.app.planner = {p.bin.add("slow-planner", FakeReply().sleeps(10s).prints("Total: 1\n")), p.dir.path().string(),
                   1100ms};
  auto r = p.get("/api/plan");
  EXPECT_EQ(r.status, 504);
  EXPECT_EQ(json::parse(r.body),
            json::parse(R"({"error":"planner timed out after 1s","plan":[],"raw":"","total":""})"));
}

// Starts the built program as its own process, so the start messages, the router and the real HTTP
// path are covered, which the in-process tests leave out.
TEST(AimwrightProgram, Live) {
  FakeBin bin;
  TempDir dir;
  // An accented letter and an emoji go through the planner's output, the parser and the JSON
  // escapes.
  const std::string planner = bin.add("tarquel-planner", FakeReply().prints("Done:\n\u2713 caf\u00e9 \U0001F600\n"));
  const std::uint16_t port = qy::testing::free_port();
  qy::testing::SpawnOptions opts;
  // Standard output is watched line by line for the ready message, while standard error goes to a
  // file to be read afterwards.
  opts.watch_stdout = true;
  opts.output_file = dir.path() / "stderr";
  auto child = qy::testing::Child::start(
      AIMWRIGHT_PROGRAM, {"--port", std::to_string(port), "--planner", planner, "--planner-dir", dir.path().string()},
      port, opts);
  ASSERT_TRUE(child) << child.error();
  const std::string where = "127.0.0.1:" + std::to_string(port);
  // The error file is opened only once the program has announced its address, so the line checked
  // below is not looked for too early.
  ASSERT_TRUE(child->output()->wait_for("api/state", 5s));
  std::ifstream err(dir.path() / "stderr");
  std::string first;
  std::getline(err, first);
  // Only the planner folder was given, so the narrative path in this line has to be derived from
  // it.
  EXPECT_EQ(first, "planner=" + planner + " dir=" + dir.path().string() + " narrative=" +
                       (dir.path() / "global-narrative.json").string());
  qy::http::Client client;
  auto state = client.get(child->base_url() + "/api/state");
  ASSERT_TRUE(state);
  // Compared as text to fix the sorted names, the indent and the escapes as they travel. "raw"
  // lacks the last line feed, and sections the planner did not print are empty arrays.
  EXPECT_EQ(state->body,
            "{\n  \"agents\": [],\n  \"plan\": [],\n  \"processes\": [],\n  \"raw\": \"Done:\\n\\u2713 caf\\u00e9 "
            "\\ud83d\\ude00\",\n  \"state\": {\n    \"done\": [\n      \"caf\\u00e9 \\ud83d\\ude00\"\n    ],\n"
            "    \"pending\": []\n  },\n  \"tasks\": [],\n  \"tile_tasks\": []\n}");
  qy::http::ClientRequest post;
  post.method = "POST";
  post.url = child->base_url() + "/api/state";
  auto refused = client.send(post);
  ASSERT_TRUE(refused);
  // A POST has to come through the router's fallback to handle() and return with its Allow header
  // intact.
  EXPECT_EQ(refused->status, 405);
  EXPECT_EQ(refused->header("allow").value_or(""), "GET, HEAD");
  EXPECT_EQ(refused->body, "{\n  \"error\": \"method not allowed\",\n  \"path\": \"/api/state\"\n}");
  // The query is gone from the path in the answer.
  auto nothing = client.get(child->base_url() + "/nothing?x=1");
  EXPECT_EQ(nothing->body, "{\n  \"error\": \"not found\",\n  \"path\": \"/nothing\"\n}");
  (void)where;
}

}  // namespace
