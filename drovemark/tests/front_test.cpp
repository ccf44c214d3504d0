#include "drovemark/front.hpp"

#include <gtest/gtest.h>

#include "drovemark/capture.hpp"
#include "drovemark/forms.hpp"
#include "drovemark/tests/support/standins.hpp"
#include "lib/http/tests/method_table.hpp"
#include "lib/text/text.hpp"
#include "tests/support/dead_service.hpp"
#include "tests/support/guard_cases.hpp"
#include "tests/support/support.hpp"

namespace drovemark {
namespace {

using qy::http::Request;
using qy::http::Response;
using qy::testing::FakeBin;
using qy::testing::TempDir;

App app_in(const TempDir& dir, const FakeBin& bin = FakeBin()) {
  App app;
  app.tasks_dir = dir.path() / "tasks";
  app.runs_dir = dir.path() / "runs";
  app.task_runner = bin.program("task-runner");
  app.task_enricher = bin.program("task-enricher");
  app.shmem_client = bin.program("shmem");
  app.shmem_tasks_pool = "tasks";
  app.nagios_url = qy::testing::dead_url();
  app.task_browser_url = qy::testing::dead_url();
  app.origins = "https://paste.example";
  return app;
}

Response call(const App& app, const std::string& method, const std::string& target, const std::string& body = {},
              qy::http::Headers headers = {}) {
  Request req = Request::with_body(method, target, body, std::move(headers));
  return dispatch(app, req);
}


TEST(Front, RouteTable) {
  TempDir dir;
  FakeBin bin;
  bin.add("task-runner", testing::runner_standin());
  App app = app_in(dir, bin);
  std::filesystem::create_directories(app.tasks_dir);
  const std::string page404(not_found_page()), page405(method_not_allowed_page());
  struct Case {
    std::string method, target, body;
    int status;
    std::string want;
  };
  const Case cases[] = {
      {"GET", "/api/tasks/", "", 200, "[]\n"},
      {"GET", "//api//tasks", "", 200, "[]\n"},
      {"POST", "/api/tasks", "", 405, page405},
      {"PUT", "/api/tasks", "", 405, page405},
      {"GET", "/api/start", "", 405, page405},
      {"DELETE", "/api/start", "", 405, page405},
      {"HEAD", "/", "", 404, page404},
      {"POST", "/api/task/x/watch", "", 405, page405},
      {"GET", "/api/task/x/y", "", 404, page404},
      {"POST", "/api/task/x", "", 405, page405},
      {"GET", "/nothing", "", 404, page404},
      {"POST", "/api/claim", "", 400, "{\"error\":\"name required\"}\n"},
      {"POST", "/api/start", "{\"name\":null}", 400, "{\"error\":\"name required\"}\n"},
      {"POST", "/api/release", "name=", 400, "{\"error\":\"name required\"}\n"},
      {"POST", "/api/claim", "name=t", 404,
       "{\"error\":\"no task \\\"t\\\": the tasks folder (--tasks-dir, TASKS_DIR) holds no folder of that name\"}\n"},
      {"POST", "/api/start", "name=..", 400, "{\"error\":\"invalid task name: \\\"..\\\"\"}\n"},
      {"GET", "/api/task/x", "", 200,
       "{\"agents\":\"\",\"capture_status\":null,\"capturecast\":null,\"docs\":[],\"enrichment\":\"\",\"gemini\":\"\","
       "\"logs\":[],\"name\":\"x\",\"owner\":\"\",\"priority\":null,\"runs\":[],\"scripts\":[],\"skill\":\"\","
       "\"status\":\"\",\"summary\":{},\"system\":\"\",\"task\":\"\",\"tmux_session\":null,\"updated\":null}\n"},
      {"GET", "/api/planner/dry-run?x", "", 200,
       "{\"next_task\":\"a\",\"ok\":true,\"output\":\"scan\\nNext task: a Next task: b\\nplanner done\\n\","
       "\"returncode\":0}\n"},
      {"GET", "/api/schedule", "", 200, "{\"limit\":25,\"schedule\":[{\"name\":\"a\"}]}\n"},
  };
  for (const auto& c : cases) {
    auto r = call(app, c.method, c.target, c.body);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(r.body, c.want) << c.method << " " << c.target;
  }
}

// Over HTTP: HEAD wherever GET answers, 405 naming the methods a path has.
TEST(Front, HeadAndMethodsOverHttp) {
  TempDir dir;
  App app = app_in(dir);
  std::filesystem::create_directories(app.tasks_dir);
  qy::testing::LoopbackServer server(make_http_app(std::make_shared<App>(app)));
  ASSERT_TRUE(server.started());
  wire::expect_head_like_get(server.port(), {"/", "/api/tasks", "/api/task/x", "/nothing", "/api/start"});
  const wire::NotAllowed rows[] = {
      {"PUT", "/", "GET, HEAD, POST"},
      {"PUT", "/api/tasks", "GET, HEAD"},
      {"DELETE", "/api/task/x", "GET, HEAD"},
      {"POST", "/api/task/x/watch", "GET, HEAD"},
      {"GET", "/api/start", "POST"},
      {"HEAD", "/api/claim", "POST"},
  };
  wire::expect_not_allowed(server.port(), rows);
}

TEST(Front, FixedPagesAndTheBodyLimit) {
  EXPECT_EQ(not_found_page().size(), 207u);
  EXPECT_EQ(method_not_allowed_page().size(), 153u);
  EXPECT_EQ(server_error_page().size(), 265u);
  EXPECT_EQ(not_found().headers.get("Content-Type").value_or(""), "text/html; charset=utf-8");

  TempDir dir;
  FakeBin bin;
  bin.add("task-enricher", testing::enricher_standin());
  App app = app_in(dir, bin);
  auto big = call(app, "POST", "/api/enrich", std::string(2 * 1024 * 1024 + 1, 'x'));
  EXPECT_EQ(big.status, 413);
  EXPECT_EQ(big.body, "Failed to buffer the request body: length limit exceeded");
  EXPECT_TRUE(bin.calls("task-enricher").empty());
  auto fits = call(app, "POST", "/api/enrich", std::string(2 * 1024 * 1024, 'x'));
  EXPECT_EQ(fits.status, 200);
  EXPECT_EQ(bin.calls("task-enricher").size(), 1u);
}

TEST(Front, AThrowingHandlerGivesTheErrorPageAndOneLine) {
  ::testing::internal::CaptureStderr();
  auto r = run_job([]() -> Response { throw std::runtime_error("boom"); });
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, server_error_page());
  EXPECT_EQ(err, "drovemark: handler panicked: boom\n");
}

TEST(Front, CrossSitePostsAreRefused) {
  TempDir dir;
  FakeBin bin;
  bin.add("task-enricher", testing::enricher_standin());
  App app = app_in(dir, bin);
  struct Case {
    std::string target;
    std::vector<std::pair<std::string, std::string>> fields;
    int status;
  };
  const Case cases[] = {
      {"/api/enrich", {{"Sec-Fetch-Site", "cross-site"}}, 403},
      {"/api/enrich", {{"Origin", "https://evil.example"}}, 403},
      {"/api/enrich", {{"Origin", "null"}}, 403},
      {"/", {{"Origin", "https://evil.example"}}, 403},
      {"/api/claim", {{"Origin", "https://evil.example"}}, 403},
      // A page on another port of this host is a stranger too.
      {"/api/enrich", {{"Origin", "http://127.0.0.1:8860"}}, 403},
      {"/api/enrich", {{"Sec-Fetch-Site", "same-site"}}, 403},
      {"/api/enrich", {{"Origin", "https://paste.example"}}, 200},
      {"/api/enrich", {{"Sec-Fetch-Site", "same-origin"}}, 200},
      {"/api/enrich", {}, 200},
      {"/", {}, 303},
      // Not a POST route: the route table answers first.
      {"/api/tasks", {{"Origin", "https://evil.example"}}, 405},
  };
  for (const auto& c : cases) {
    qy::http::Headers h;
    for (const auto& [k, v] : c.fields) h.add(k, v);
    auto r = call(app, "POST", c.target, "do=enrich_all", h);
    EXPECT_EQ(r.status, c.status) << c.target << " " << (c.fields.empty() ? "" : c.fields[0].second);
    if (c.status == 403) {
      EXPECT_EQ(r.body, "{\"error\":\"cross-site request refused\"}\n");
    }
  }
  // Only the passing posts ran the enricher.
  EXPECT_EQ(bin.calls("task-enricher").size(), 4u);
}

TEST(Front, FormActionsRedirectRelatively) {
  TempDir dir;
  FakeBin bin;
  bin.add("task-enricher", testing::enricher_standin());
  App app = app_in(dir, bin);
  struct Case {
    std::string body;
    int status;
    std::string location;
  };
  const Case cases[] = {
      {"do=enrich_all", 303, "/"},
      {"do=nothing&name=a%20b", 303, "?task=a%20b"},
      {"do=nothing", 303, "/"},
      {"do=claim", 303, "/"},
      {"do=start&name=..", 400, ""},
  };
  for (const auto& c : cases) {
    auto r = call(app, "POST", "/", c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.headers.get("Location").value_or(""), c.location) << c.body;
    if (c.status == 303) EXPECT_EQ(r.body, "");
  }
  auto calls = bin.calls("task-enricher");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].args(), (std::vector<std::string>{"enrich", "--tasks-dir", app.tasks_dir.string()}));
}

TEST(Front, ScheduleLimitsAndFailures) {
  struct Limit {
    std::string query;
    std::string limit;
  };
  const Limit limits[] = {{"?limit=0", "1"},   {"?limit=1000", "200"}, {"?limit=abc", "25"}, {"?limit=", "25"},
                          {"?limit=-3", "25"}, {"?limit=+7", "7"},     {"", "25"},
                          {"?limit=99999999999999999999999", "200"}};
  TempDir dir;
  FakeBin bin;
  bin.add("task-runner", testing::runner_standin());
  App app = app_in(dir, bin);
  for (const auto& l : limits) {
    auto r = call(app, "GET", "/api/schedule" + l.query);
    EXPECT_EQ(r.status, 200) << l.query;
    auto calls = bin.calls("task-runner");
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back().args(), (std::vector<std::string>{"schedule", "--format", "json", "--tasks-dir",
                                                             app.tasks_dir.string(), "--limit", l.limit}))
        << l.query;
  }

  struct Failure {
    qy::testing::FakeReply reply;
    std::string body;
  };
  using qy::testing::FakeReply;
  Failure failures[] = {
      {FakeReply().prints("  out text \n").prints_err("  err text\n").exits(2), "{\"error\":\"err text\"}\n"},
      {FakeReply().prints("  out text \n").exits(2), "{\"error\":\"out text\"}\n"},
      {FakeReply().exits(1), "{\"error\":\"schedule failed\"}\n"},
      {FakeReply().kills_itself(9), "{\"error\":\"schedule failed\"}\n"},
  };
  for (auto& f : failures) {
    bin.add("task-runner", qy::testing::FakeProgram(f.reply));
    auto r = call(app, "GET", "/api/schedule");
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, f.body);
  }
  bin.add("task-runner", qy::testing::FakeProgram(FakeReply().prints("not json")));
  auto bad = call(app, "GET", "/api/schedule");
  EXPECT_EQ(bad.status, 500);
  EXPECT_TRUE(bad.body.starts_with("{\"error\":\"schedule: ")) << bad.body;

  app.task_runner = (dir.path() / "missing").string();
  auto missing = call(app, "GET", "/api/schedule");
  EXPECT_EQ(missing.status, 500);
  EXPECT_EQ(missing.body, "{\"error\":\"schedule: No such file or directory (os error 2)\"}\n");
}

TEST(Front, PlannerNextTask) {
  struct Case {
    std::string output, next;
  };
  const Case cases[] = {
      {"Next task: a Next task: b\n", "a"},
      {"x\r\nline Next task:   t1  \r\nNext task: t2\n", "t1"},
      {"nothing here\n", ""},
      {"Next task:", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(next_task(c.output), c.next) << c.output;

  TempDir dir;
  FakeBin bin;
  bin.add("task-runner", qy::testing::FakeProgram(qy::testing::FakeReply().prints("Next task: z\n").exits(4)));
  App app = app_in(dir, bin);
  auto r = call(app, "GET", "/api/planner/dry-run");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"next_task\":\"z\",\"ok\":false,\"output\":\"Next task: z\\n\",\"returncode\":4}\n");
  EXPECT_EQ(bin.calls("task-runner").back().args(), (std::vector<std::string>{"planner", "--dry-run", "-v"}));
}

TEST(Front, ClaimsReleasesEventsAndEncodedTaskPaths) {
  TempDir dir;
  FakeBin bin;
  App app = app_in(dir);
  std::filesystem::create_directories(app.tasks_dir / "a b");
  qy::testing::put(app.tasks_dir / "a b" / "SYSTEM.md", "sys");
  auto claim = call(app, "POST", "/api/claim", "{\"name\":\"a b\"}");
  EXPECT_EQ(claim.status, 200);
  EXPECT_EQ(claim.body, "{\"name\":\"a b\",\"ok\":true}\n");
  auto release = call(app, "POST", "/api/release", "name=a+b");
  EXPECT_EQ(release.status, 200);
  EXPECT_EQ(qy::testing::slurp(app.tasks_dir / "a b" / "TASK.md"), ">status: open\n>owner: drovemark-manager\n");
  // A task without a folder is no task: 404 on both roads, and no event.
  const std::string no_task =
      "{\"error\":\"no task \\\"gone\\\": the tasks folder (--tasks-dir, TASKS_DIR) holds no folder of that name\"}\n";
  for (const auto& [path, body] : {std::pair{"/", "do=claim&name=gone"}, std::pair{"/api/claim", "name=gone"},
                                   std::pair{"/", "do=release&name=gone"}, std::pair{"/api/release", "name=gone"},
                                   std::pair{"/", "do=claim_start&name=gone"}}) {
    auto r = call(app, "POST", path, body);
    EXPECT_EQ(r.status, 404) << body;
    EXPECT_EQ(r.body, no_task) << body;
  }
  EXPECT_FALSE(std::filesystem::exists(app.runs_dir / "gone"));
  const std::string ab_events = qy::testing::slurp(app.runs_dir / "a b" / "events.jsonl");
  EXPECT_NE(ab_events.find("\"event\": \"claimed\""), std::string::npos);
  EXPECT_NE(ab_events.find("\"event\": \"released\""), std::string::npos);

  auto detail = call(app, "GET", "/api/task/a%20b");
  EXPECT_EQ(detail.status, 200);
  EXPECT_NE(detail.body.find("\"name\":\"a b\""), std::string::npos) << detail.body;
  EXPECT_NE(detail.body.find("\"system\":\"sys\""), std::string::npos) << detail.body;
  auto up = call(app, "GET", "/api/task/..%2FSYSTEM.md");
  EXPECT_EQ(up.status, 200);
  EXPECT_NE(up.body.find("\"system\":\"\""), std::string::npos) << up.body;

  // A runs folder that cannot be written loses the event; the route still answers.
  app.runs_dir = dir.path() / "runs-file";
  qy::testing::put(app.runs_dir, "");
  EXPECT_EQ(call(app, "POST", "/api/claim", "name=a+b").status, 200);
  EXPECT_EQ(qy::testing::slurp(app.runs_dir), "");
}

// A name that cannot be one task folder is the caller's mistake: 400 on
// every route that takes one, and nothing runs or is written.
TEST(Front, BadTaskNamesAre400) {
  TempDir dir;
  FakeBin bin;
  App app = app_in(dir, bin);
  std::filesystem::create_directories(app.tasks_dir);
  for (const auto& row : qy::testing::refused_paths_and_names()) {
    const std::string want = Json{{"error", "invalid task name: " + qy::text::debug_quoted(row)}}.dump() + "\n";
    for (const char* path : {"/api/claim", "/api/release", "/api/start", "/api/retry", "/api/continue", "/api/stop"}) {
      auto r = call(app, "POST", path, Json{{"name", row}}.dump());
      EXPECT_EQ(r.status, 400) << path << " " << row;
      EXPECT_EQ(r.body, want) << path;
    }
    for (const char* member : {"dir", "name"}) {
      auto r = call(app, "POST", "/api/enrich", Json{{member, row}}.dump());
      EXPECT_EQ(r.status, 400) << member << " " << row;
      EXPECT_EQ(r.body, want) << member;
    }
    // The page's forms refuse what the JSON routes refuse, with the same text.
    for (const char* action : {"claim", "release", "start", "start_gui", "retry", "continue", "claim_start", "stop"}) {
      auto r = call(app, "POST", "/", std::string("do=") + action + "&name=" + qy::text::percent_encode(row));
      EXPECT_EQ(r.status, 400) << action << " " << row;
      EXPECT_EQ(r.body, want) << action;
    }
  }
  // Names tmux would rename are refused by the starts and the stop, on
  // either road alike; a claim takes them, as its JSON route does.
  std::filesystem::create_directories(app.tasks_dir / "a\\b");
  for (const std::string name : {"a\\b", "$HOME"}) {
    for (const char* action : {"start", "retry", "continue", "stop"}) {
      auto json = call(app, "POST", std::string("/api/") + action, Json{{"name", name}}.dump());
      auto form = call(app, "POST", "/", std::string("do=") + action + "&name=" + qy::text::percent_encode(name));
      EXPECT_EQ(json.status, 400) << action << " " << name;
      EXPECT_EQ(form.status, 400) << action << " " << name;
      EXPECT_EQ(form.body, json.body) << action << " " << name;
      EXPECT_NE(form.body.find("invalid task name: "), std::string::npos) << form.body;
    }
  }
  EXPECT_TRUE(bin.calls("task-runner").empty());
  EXPECT_TRUE(bin.calls("task-enricher").empty());
  EXPECT_FALSE(std::filesystem::exists(app.runs_dir));
  EXPECT_EQ(call(app, "POST", "/", "do=claim&name=a%5Cb").status, 303);
}

// A name whose files the file system would refuse, and bytes that are not
// UTF-8, are refused before anything is made, in a form as in JSON.
TEST(Front, LongNamesAndBadBytesAre400WithNothingMade) {
  TempDir dir;
  FakeBin bin;
  App app = app_in(dir, bin);
  app.tmux_logs = dir.path() / "logs";
  std::filesystem::create_directories(app.tasks_dir);
  std::filesystem::create_directories(app.tmux_logs);
  const std::string name(250, 'a');
  std::filesystem::create_directories(app.tasks_dir / name);
  const std::string too_long = "{\"error\":\"task name too long: the name of its recording would be 293 bytes, over the "
                               "limit of 255 of the file system of " + app.tmux_logs.string() + "\"}\n";
  struct Case {
    std::string target, body;
    std::string want;
  };
  const Case cases[] = {
      {"/api/start", "{\"name\":\"" + name + "\"}", too_long},
      {"/api/retry", "name=" + name, too_long},
      {"/api/continue", "name=" + name, too_long},
      {"/api/claim", "name=" + name, too_long},
      {"/api/release", "name=" + name, too_long},
      {"/", "do=start&name=" + name, too_long},
      {"/", "do=claim_start&name=" + name, too_long},
      {"/", "do=release&name=" + name, too_long},
      {"/", "do=start&name=bad%FFname", "{\"error\":\"form field \\\"name\\\" is not valid UTF-8 (at byte 3)\"}\n"},
      {"/api/start", "name=bad%FFname", "{\"error\":\"form field \\\"name\\\" is not valid UTF-8 (at byte 3)\"}\n"},
      {"/api/start", "{\"name\":\"bad\xffname\"}", "{\"error\":\"the request body is not valid UTF-8 (at byte 12)\"}\n"},
  };
  for (const auto& c : cases) {
    auto r = call(app, "POST", c.target, c.body);
    EXPECT_EQ(r.status, 400) << c.target << " " << c.body.substr(0, 30);
    EXPECT_EQ(r.body, c.want) << c.target << " " << c.body.substr(0, 30);
  }
  EXPECT_FALSE(std::filesystem::exists(app.runs_dir));
  EXPECT_TRUE(std::filesystem::is_empty(app.tmux_logs));
  EXPECT_TRUE(bin.calls("task-runner").empty());
  // The recording's name is the longest: 212 bytes of name fit in 255.
  EXPECT_FALSE(name_length_fault(app, std::string(212, 'a')));
  EXPECT_EQ(name_length_fault(app, std::string(213, 'a')).value_or(""),
            "task name too long: the name of its recording would be 256 bytes, over the limit of 255 of the file "
            "system of " + app.tmux_logs.string());
  app.tmux_logs = dir.path() / "missing" / "logs";  // limits are read where the folder will be
  EXPECT_EQ(name_length_fault(app, std::string(256, 'a')).value_or(""),
            "task name too long: the name of its run folder would be 256 bytes, over the limit of 255 of the file "
            "system of " + app.runs_dir.string());
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "missing"));
}

// The measured case: a TASK.md linked to a file outside the task folders.
TEST(Front, AClaimThroughALinkedTaskTextIsRefused) {
  TempDir dir;
  App app = app_in(dir);
  std::filesystem::create_directories(app.tasks_dir / "linked");
  qy::testing::put(dir.path() / "outside.txt", "outside\n");
  std::filesystem::create_symlink("../../outside.txt", app.tasks_dir / "linked" / "TASK.md");
  auto r = call(app, "POST", "/api/claim", R"({"name":"linked"})");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, (Json{{"error", (app.tasks_dir / "linked" / "TASK.md").string() +
                                        ": a symbolic link, not followed"}}.dump() + "\n"));
  EXPECT_EQ(qy::testing::slurp(dir.path() / "outside.txt"), "outside\n");
  EXPECT_FALSE(std::filesystem::exists(app.tasks_dir / "linked" / "summary.json"));
  EXPECT_FALSE(std::filesystem::exists(app.runs_dir / "linked"));
}

// A client that hangs is a gateway time-out, not an empty record.
TEST(Front, TelemetryWhoseClientHangsIs504) {
  TempDir dir;
  FakeBin bin;
  bin.add("shmem", qy::testing::FakeProgram()
                       .on({"--pool", "tasks", "stats"}, qy::testing::FakeReply().sleeps(std::chrono::seconds(30)))
                       .otherwise(qy::testing::FakeReply()));
  App app = app_in(dir, bin);
  app.shmem_limit = std::chrono::milliseconds(300);
  auto r = call(app, "GET", "/api/telemetry");
  EXPECT_EQ(r.status, 504);
  EXPECT_EQ(r.body, (Json{{"error", "shared-memory client timed out after 300 ms: " + bin.program("shmem") +
                                        " --pool tasks stats"}}.dump() + "\n"));
  // The dashboard shows the same error in its telemetry card.
  auto page = call(app, "GET", "/?telemetry=1");
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("shared-memory client timed out after 300 ms"), std::string::npos);
}

TEST(Front, SegmentsAndQuery) {
  EXPECT_EQ(path_segments("//api///tasks/"), (Segments{"api", "tasks"}));
  EXPECT_EQ(path_segments("/"), Segments{});
  EXPECT_EQ(path_segments("/api/task/a%20b"), (Segments{"api", "task", "a%20b"}));
  EXPECT_EQ(target_query("/x"), std::nullopt);
  EXPECT_EQ(target_query("/x?"), "");
  EXPECT_EQ(target_query("/x?a=1?b"), "a=1?b");
}

}  // namespace
}  // namespace drovemark
