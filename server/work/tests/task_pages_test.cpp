// The task page and its JSON over a stand-in surface builder: what reaches
// the builder, what is answered, and the answers of a build that throws.
#include <gtest/gtest.h>

#include <stdexcept>

#include "server/work/task_pages.hpp"
#include "tests/support/support.hpp"

namespace quillory::handlers {
namespace {

// Sends requests to the task page and its JSON counterpart with a lambda as the surface builder.
// The handlers take q and limit from the query, pass them to the builder with the spool from the
// environment, and render the view it returns. The lambda records its arguments in seen and echoes
// them in the view, so both ends of that path can be checked.
TEST(TaskPages, ParametersReachTheBuilderAndAreEchoed) {
  qy::testing::ScopedEnv env;
  env.set("UUCP_SPOOL", "/s");
  env.set("BASE_PATH", "/pre");
  struct Seen {
    std::string spool, q;
    std::uint64_t limit = 0;
  } seen;
  SurfaceBuilder build = [&](const std::filesystem::path& spool, std::string_view q, std::uint64_t limit) {
    seen = {spool.string(), std::string(q), limit};
    surface::View v;
    v.scanned_at = "2025-01-02T03:04:05+00:00";
    v.q = std::string(q);
    v.limit = limit;
    // Three bundles show up on the page as the first name, the last name and the number: b1 … b3 3
    // bundle(s).
    v.unclaimed.push_back({"/w/a", "feat", {"b1", "b2", "b3"}});
    return v;
  };
  struct Case {
    std::string target;
    std::string q;
    std::uint64_t limit;
  };
  // A plus sign stays a plus, while %20 becomes a space. A limit that is empty, 0 or 501 falls
  // back to 80 without an error.
  const std::vector<Case> cases = {
      {"/api/tasks", "", 80},
      {"/api/tasks?limit=0&q=a+b%20c", "a+b c", 80},
      {"/api/tasks?limit=7", "", 7},
      {"/api/tasks?limit=501", "", 80},
      {"/api/tasks?limit=", "", 80},
  };
  for (const auto& c : cases) {
    auto res = api_tasks(qy::http::Request::with_body("GET", c.target, ""), build);
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(seen.spool, "/s");
    EXPECT_EQ(seen.q, c.q) << c.target;
    EXPECT_EQ(seen.limit, c.limit) << c.target;
    EXPECT_NE(res.body.find("\"q\":" + ("\"" + c.q + "\"") + ",\"limit\":" + std::to_string(c.limit)),
              std::string::npos)
        << res.body;
  }
  // Anything but digits is 400 naming the field, on the page too.
  for (std::string target : {"/api/tasks?limit=-200", "/api/tasks?limit=%2B7", "/api/tasks?limit=12abc",
                             "/tasks?limit=-1", "/api/tasks?limit=500&limit=3"}) {
    // %2B7 decodes to +7 and is refused for its sign, unlike 501 above, which is all digits and
    // gets the default. Two limits are refused as a duplicate, even though 500 and 3 are both
    // plain digits.
    auto res = target.starts_with("/api/") ? api_tasks(qy::http::Request::with_body("GET", target, ""), build)
                                           : tasks_page(qy::http::Request::with_body("GET", target, ""), build);
    EXPECT_EQ(res.status, 400) << target;
    EXPECT_EQ(res.body, target.ends_with("&limit=3") ? "Query deserialize error: duplicate field `limit`"
                                                     : "Query deserialize error: limit: expected a whole number (digits only)")
        << target;
  }
  auto page = tasks_page(qy::http::Request::with_body("GET", "/tasks?q=x", ""), build);
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.headers.get("Content-Type").value_or(""), "text/html; charset=utf-8");
  EXPECT_NE(page.body.find(R"(<tr><td><code>feat</code></td><td class="path">/w/a</td><td class="dim">b1 … b3 3 bundle(s)</td></tr>)"),
            std::string::npos);
}

TEST(TaskPages, AThrowingBuildAnswers500) {
  SurfaceBuilder build = [](const std::filesystem::path&, std::string_view, std::uint64_t) -> surface::View {
    // The text of the exception does not appear in the answers: both carry a fixed message, the
    // page as plain text rather than HTML, the API as a JSON error.
    throw std::runtime_error("disk on fire");
  };
  auto page = tasks_page(qy::http::Request::with_body("GET", "/tasks", ""), build);
  EXPECT_EQ(page.status, 500);
  EXPECT_EQ(page.headers.get("Content-Type").value_or(""), "text/plain; charset=utf-8");
  EXPECT_EQ(page.body, "task view failed: Blocking thread pool is shut down unexpectedly\n");
  auto api = api_tasks(qy::http::Request::with_body("GET", "/api/tasks", ""), build);
  EXPECT_EQ(api.status, 500);
  EXPECT_EQ(api.body, R"({"error":"Blocking thread pool is shut down unexpectedly"})");
}

}  // namespace
}  // namespace quillory::handlers
