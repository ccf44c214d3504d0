// The route table in-process: health through it, 404 and 405, the query
// and body checks every row gets.
#include <gtest/gtest.h>

#include "harrowell/src/main/handlers.hpp"
#include "harrowell/src/main/routes.hpp"
#include "harrowell/tests/support/app_fixture.hpp"
#include "harrowell/tests/support/fake_scan.hpp"
#include "harrowell/tests/support/ledger_tree.hpp"
#include "tests/support/support.hpp"

namespace harrowell {
namespace {

using testing::call;

// Holds the first scan open to see health in its warming form, then lets it finish and compares
// the full form.
TEST(Routes, HealthWarmingThenUp) {
  testing::FakeScan scan;
  auto app = std::make_shared<App>();
  scan.install(*app);
  // Replaced by a function that does nothing, so no stores are started and their sections in the
  // final document stay empty or zero.
  app->start_stores = [](App&, const DirList&, const std::vector<std::string>&) {};
  app->master_list = "/srv/git/master-list.tsv";
  auto http = http_app(app, route_table());
  // Has to come before schedule_rebuild, or the scan could finish before the first health request.
  scan.hold();
  ASSERT_TRUE(schedule_rebuild(app));
  for (int i = 0; i < 3; ++i) {
    auto r = call(http, "GET", "/health");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.headers.get("Content-Type"), "application/json");
    EXPECT_EQ(r.body,
              "{\"index_ready\":false,\"index_rebuilding\":true,\"index_ttl_s\":1800,"
              "\"ledger\":\"/srv/git/master-list.tsv\",\"plugin\":\"harrowell\",\"status\":\"warming\","
              "\"version\":\"0.1.0\"}");
  }
  scan.release();
  // Waits for the scan to end, so the call count and the document below are read after the
  // snapshot is in place.
  scan.join();
  EXPECT_EQ(scan.calls(), 1);  // health never schedules a scan
  // Moves the fake clock and not the real one, which makes index_age_s exactly 7 without sleeping.
  scan.advance(std::chrono::seconds(7));
  auto up = nlohmann::json::parse(call(http, "GET", "/health").body);
  EXPECT_EQ(up.dump(),
            "{\"github\":{},\"github_readmes\":0,\"index_age_s\":7,\"index_rebuilding\":false,\"index_ttl_s\":1800,"
            "\"ledger\":\"/srv/git/master-list.tsv\",\"ledger_error\":null,\"meta\":{},\"onboarded\":0,"
            "\"plugin\":\"harrowell\",\"problems\":0,\"readme_text\":{},\"repos\":0,\"similar\":{\"sizes_cached\":0},"
            "\"status\":\"up\",\"tools\":0,\"version\":\"0.1.0\"}");
}

// One repository is present and listed under a time root, and two point at a path that does not
// exist, which gives 3 repos, 1 onboarded and 2 problems.
TEST(Routes, HealthFiguresFromTheSnapshot) {
  testing::LedgerTree t;
  const std::string a = t.checkout("time-2025/01-jan/01/a");
  t.time_root("time-2025", {"01-jan/01/a"});
  t.row({"checkout", "o", "a", a});
  t.row({"checkout", "o", "b", t.at("none")});
  t.row({"checkout", "o", "c", t.at("none")});
  std::filesystem::create_directories(t.root() / "tools");
  qy::testing::put(t.root() / "tools/onboard-a", "#\n");
  auto app = testing::fixture_app(t);
  auto h = health_document(*app);
  EXPECT_EQ(h["repos"], 3);
  EXPECT_EQ(h["onboarded"], 1);
  EXPECT_EQ(h["problems"], 2);
  EXPECT_EQ(h["tools"], 1);
  // A ledger that cannot be read does not fail the rebuild: it returns true, status stays "up",
  // the count falls to 0 and the reason appears in ledger_error.
  app->master_list = t.root() / "gone.tsv";
  ASSERT_TRUE(rebuild(app));
  h = health_document(*app);
  EXPECT_EQ(h["status"], "up");
  EXPECT_EQ(h["repos"], 0);
  EXPECT_EQ(h["ledger_error"], (t.root() / "gone.tsv").string() + ": No such file or directory (os error 2)");
}

TEST(Routes, UnknownPathsMethodsAndInputs) {
  auto app = std::make_shared<App>();
  std::vector<Route> rows = route_table();
  std::string seen;
  // Records what reaches a handler after the shared checks, as the body, a bar and the decoded q,
  // or "-" when there is no q. It writes to seen by reference, so seen has to outlive the app.
  rows.push_back({"POST", "/echo", [&](const AppPtr&, const Input& in) {
                    seen = in.body + "|" + (in.query.contains("q") ? in.query.at("q") : "-");
                    return json_response(200, {{"ok", true}});
                  }});
  auto http = http_app(app, rows);
  struct Case {
    std::string method, target, body;
    int status;
    std::string reply;
  };
  // The positions in the messages count from the start of the decoded value or body: "%ff" is bad
  // at index 0 of x, and "a\xff" at index 1. The large body is one byte over 2 MiB. The accepted
  // request comes last because seen keeps only the latest call.
  const std::vector<Case> cases = {
      {"GET", "/nothing", "", 404, ""},
      {"GET", "/health/", "", 404, ""},
      {"POST", "/health", "", 405, ""},
      {"GET", "/echo", "", 405, ""},
      {"GET", "/health?x=%ff", "", 400, "Failed to deserialize query string: invalid utf-8 sequence of 1 bytes from index 0"},
      {"POST", "/echo", "a\xff", 400, "Request body didn't contain valid UTF-8: invalid utf-8 sequence of 1 bytes from index 1"},
      {"POST", "/echo", std::string(2 * 1024 * 1024 + 1, 'x'), 413, "Failed to buffer the request body: length limit exceeded"},
      {"POST", "/echo?q=%C3%A9", "b=1", 200, "{\"ok\":true}"},
  };
  for (const auto& c : cases) {
    auto r = call(http, c.method, c.target, c.body);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(r.body, c.reply) << c.method << " " << c.target;
  }
  // "%C3%A9" arrives as the two UTF-8 bytes C3 A9, so the query is decoded before the handler sees
  // it, while the body is passed on unchanged.
  EXPECT_EQ(seen, "b=1|\xC3\xA9");
  // A 405 answer names the methods that the path does accept, and HEAD is listed along with GET.
  EXPECT_EQ(call(http, "POST", "/health").headers.get("Allow"), "GET, HEAD");
}

}  // namespace
}  // namespace harrowell
