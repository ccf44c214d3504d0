// The three routes over a stand-in builder: parameters, the stored plan,
// the answers and the failure texts.
#include <gtest/gtest.h>

#include <stdexcept>

#include "lib/fs/fs.hpp"
#include "lib/json/value.hpp"
#include "server/desk/tests/xref_fixture.hpp"
#include "server/desk/xref_build.hpp"
#include "server/desk/xref_routes.hpp"
#include "tests/support/support.hpp"

namespace quillory::handlers {
namespace {

namespace fs = std::filesystem;
using xref::testing::task;

// Arguments of one builder call, kept as strings because the views the builder receives may not
// outlive the call.
struct Call {
  std::string spool, q, project;
  std::uint64_t limit;
};

// Points the spool at a temporary directory and clears the two variables that would move the state
// directory or prefix the links. The builder records its calls here, so a test can tell how often
// a route built and with what.
struct Fixture {
  qy::testing::TempDir dir;
  qy::testing::ScopedEnv env;
  xref::Inputs in;
  std::vector<Call> calls;
  explicit Fixture(int tasks) {
    env.set("UUCP_SPOOL", dir.path().string());
    env.unset("PRIORITY_DIR");
    env.unset("BASE_PATH");
    for (int i = 0; i < tasks; ++i) {
      char slug[16];
      // Two digits with a leading zero keep the slugs in numeric order when they are sorted as
      // text: task-09 comes before task-10.
      std::snprintf(slug, sizeof slug, "task-%02d", i);
      in.tasks.push_back(task(slug, "P2"));
    }
  }
  // The lambda holds `this`, so the fixture must outlive the builder. The call is noted before the
  // build starts, and the graph comes from the real build over the fixture's inputs.
  xref::Builder builder() {
    return [this](const std::string& spool, std::string_view q, std::string_view project, std::uint64_t limit) {
      calls.push_back({spool, std::string(q), std::string(project), limit});
      return xref::build_from(in, spool, q, project, limit);
    };
  }
  fs::path state() const { return dir.path() / ".priority"; }
};

qy::http::Request get(const std::string& target) { return qy::http::Request::with_body("GET", target, ""); }

// Moves on by one character after a hit, so overlapping hits count too: `aa` is found twice in
// `aaa`.
std::size_t count(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

TEST(XrefRoutes, ApiCarriesThePlanAndReadsItsParameters) {
  Fixture f(3);
  const auto build = f.builder();
  struct Case {
    std::string target, q, project;
    std::uint64_t limit;
  };
  // A limit outside 1 to 500 is replaced by the default 120, not moved to the nearer bound: both 0
  // and 501 give 120. In the query `%20` turns into a blank while `+` stays a plus, and the
  // project reaches the builder with its capitals.
  const std::vector<Case> cases = {
      {"/api/xref", "", "", 120},
      {"/api/xref?limit=0", "", "", 120},
      {"/api/xref?limit=501", "", "", 120},
      {"/api/xref?limit=7&q=a+b%20c&project=Ops", "a+b c", "Ops", 7},
      {"/api/xref?limit=500", "", "", 500},
  };
  for (const auto& c : cases) {
    // One builder serves the whole loop, so the record is emptied for each request; otherwise the
    // size check would count earlier calls.
    f.calls.clear();
    auto res = api_xref(get(c.target), build);
    ASSERT_EQ(res.status, 200) << c.target;
    EXPECT_EQ(res.headers.get("Content-Type").value_or(""), "application/json");
    ASSERT_EQ(f.calls.size(), 1u);
    EXPECT_EQ(f.calls[0].spool, f.dir.path().string());
    EXPECT_EQ(f.calls[0].q, c.q) << c.target;
    EXPECT_EQ(f.calls[0].project, c.project) << c.target;
    EXPECT_EQ(f.calls[0].limit, c.limit) << c.target;
  }
  // Anything but digits is refused before anything is built, on every route.
  const std::string not_whole = "Query deserialize error: limit: expected a whole number (digits only)";
  // `%2B7` decodes to `+7` and is refused for its sign, though a lenient number parser would take
  // it. In the last entry both values are valid by themselves; the repetition is the error.
  const struct {
    std::string target, body;
  } refused[] = {
      {"/api/xref?limit=-309", not_whole},
      {"/api/xref?limit=abc", not_whole},
      {"/api/xref?limit=%2B7", not_whole},
      {"/api/xref?limit=null", not_whole},
      {"/xref/plan?limit=-309", not_whole},
      {"/xref?limit=1.5", not_whole},
      {"/api/xref?limit=500&limit=2", "Query deserialize error: duplicate field `limit`"},
  };
  for (const auto& r : refused) {
    f.calls.clear();
    // `/xref/plan` also begins with `/xref`, so the longer prefix has to be tested before the page
    // is taken as the rest.
    auto answer = r.target.starts_with("/api/") ? api_xref(get(r.target), build)
                  : r.target.starts_with("/xref/plan") ? xref_plan(get(r.target), build)
                                                       : xref_page(get(r.target), build);
    EXPECT_EQ(answer.status, 400) << r.target;
    EXPECT_EQ(answer.body, r.body) << r.target;
    EXPECT_TRUE(f.calls.empty()) << r.target;
  }
  auto res = api_xref(get("/api/xref?limit=2"), build);
  auto v = qy::json::parse(res.body);
  ASSERT_TRUE(v.has_value());
  // Joins the keys in the order the parsed object yields them, so a key added, dropped or renamed
  // changes this one string.
  std::string keys;
  for (const auto& [k, _] : v->items()) keys += k + " ";
  EXPECT_EQ(keys, "counts orphans plan plan_path project q scanned_at spool tasks ");
  EXPECT_EQ((*v)["tasks"].size(), 2u);
  const std::string plan = (*v)["plan"].get<std::string>();
  // With three tasks and a limit of 2, the heading still counts all three matches, while the plan
  // has entries for just the two that passed the cut.
  EXPECT_EQ(plan.rfind("# Plan — 3 task(s)\n\n", 0), 0u);
  EXPECT_EQ(count(plan, "### `"), 2u);
  // The JSON route stores no plan.
  EXPECT_FALSE(fs::exists(f.state() / "xref-plan.md"));
}

TEST(XrefRoutes, CutPageStoresThePlanOfAFullBuild) {
  Fixture f(50);
  f.env.set("BASE_PATH", "/pb");
  // An empty `project=` counts as no filter, so this view may store a plan.
  auto res = xref_page(get("/xref?limit=10&project="), f.builder());
  ASSERT_EQ(res.status, 200);
  EXPECT_EQ(res.headers.get("Content-Type").value_or(""), "text/html; charset=utf-8");
  EXPECT_EQ(count(res.body, "<tr><td><a href=\"/pb/tasks?q="), 10u);
  EXPECT_NE(res.body.find("50 task(s) · "), std::string::npos);
  // The page shows 10 of 50 tasks, and a plan stored from that graph would lack 40. The route
  // therefore builds again with the largest limit, 500, and stores the plan of that second graph.
  ASSERT_EQ(f.calls.size(), 2u);
  EXPECT_EQ(f.calls[0].limit, 10u);
  EXPECT_EQ(f.calls[1].limit, 500u);
  const std::string stored = qy::fs::read_file(f.state() / "xref-plan.md").value_or("");
  EXPECT_EQ(stored.rfind("# Plan — 50 task(s)\n\n", 0), 0u);
  EXPECT_EQ(count(stored, "### `"), 50u);
}

// A query or a project comes from whoever made the link: such a view adds
// no file and leaves the stored plan as it was.
TEST(XrefRoutes, OnlyTheUnfilteredPageStoresAPlan) {
  Fixture f(4);
  // The filter matches no task. The notice shows the name in lower case, as the build compares it,
  // and one build is enough since no plan is stored.
  auto res = xref_page(get("/xref?project=My%20Repo_2"), f.builder());
  ASSERT_EQ(res.status, 200);
  ASSERT_EQ(f.calls.size(), 1u);
  EXPECT_EQ(f.calls[0].limit, 120u);
  EXPECT_NE(res.body.find("No task matches `my repo_2`."), std::string::npos);
  EXPECT_EQ(res.body.find("plan file"), std::string::npos);
  EXPECT_FALSE(fs::exists(f.state() / "xref-plan-my-repo-2.md"));
  EXPECT_FALSE(fs::exists(f.state() / "xref-plan.md"));

  ASSERT_EQ(xref_page(get("/xref"), f.builder()).status, 200);
  const std::string stored = qy::fs::read_file(f.state() / "xref-plan.md").value_or("");
  EXPECT_EQ(stored.rfind("# Plan — 4 task(s)\n\n", 0), 0u);
  // `TASK` matches all four slugs, so it is the filter itself that prevents the write, not an
  // empty result. The last target adds a limit that cuts, which must not bring about a second,
  // storing build either.
  for (const char* target : {"/xref?q=zzz", "/xref?project=TASK", "/xref?q=a&project=b&limit=1"}) {
    ASSERT_EQ(xref_page(get(target), f.builder()).status, 200) << target;
    EXPECT_EQ(qy::fs::read_file(f.state() / "xref-plan.md").value_or(""), stored) << target;
  }
  std::size_t plans = 0;
  // The comparison adds as 0 or 1, and other files in the directory are left out of the sum.
  for (const auto& e : fs::directory_iterator(f.state())) plans += e.path().filename().string().starts_with("xref-plan");
  EXPECT_EQ(plans, 1u);
}

TEST(XrefRoutes, PlanRouteIgnoresQueryAndLimitAndWritesNothing) {
  Fixture f(3);
  // The query would match nothing and the limit would cut to one task. Both are dropped, so the
  // plan covers the three tasks that the project matches.
  auto res = xref_plan(get("/xref/plan?q=zzz&limit=1&project=TASK"), f.builder());
  ASSERT_EQ(res.status, 200);
  EXPECT_EQ(res.headers.get("Content-Type").value_or(""), "text/markdown; charset=utf-8");
  ASSERT_EQ(f.calls.size(), 1u);
  EXPECT_EQ(f.calls[0].q, "");
  EXPECT_EQ(f.calls[0].project, "TASK");
  EXPECT_EQ(f.calls[0].limit, 500u);
  EXPECT_EQ(res.body.rfind("# Plan — 3 task(s) matching `task`", 0), 0u);
  EXPECT_FALSE(fs::exists(f.state() / "xref-plan-task.md"));
}

TEST(XrefRoutes, ThrowingBuildsAnswerTheirFailureTexts) {
  // The return type has to be written out: a body that only throws would be deduced as void, and
  // the lambda would not convert to a builder.
  const xref::Builder broken = [](const std::string&, std::string_view, std::string_view, std::uint64_t) -> xref::Graph {
    throw std::runtime_error("disk gone");
  };
  auto page = xref_page(get("/xref"), broken);
  EXPECT_EQ(page.status, 500);
  EXPECT_EQ(page.headers.get("Content-Type").value_or(""), "text/plain; charset=utf-8");
  // The three routes word the same failure differently: the page ends its text with a newline, the
  // plan does not, and the API wraps the message in JSON.
  EXPECT_EQ(page.body, "xref view failed: disk gone\n");
  auto api = api_xref(get("/api/xref"), broken);
  EXPECT_EQ(api.status, 500);
  EXPECT_EQ(api.body, R"({"error":"disk gone"})");
  auto plan = xref_plan(get("/xref/plan"), broken);
  EXPECT_EQ(plan.status, 500);
  EXPECT_EQ(plan.body, "plan failed: disk gone");
}

}  // namespace
}  // namespace quillory::handlers
