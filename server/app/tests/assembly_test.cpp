// The application as start-up assembles it, in process: every subsystem's
// rows bind cleanly, and the fixed registrations sit around the table.
#include <gtest/gtest.h>

#include "server/app/app.hpp"
#include "server/app/command_line.hpp"
#include "tests/support/support.hpp"

namespace {

TEST(AppAssembly, AllSubsystemRowsBindAndOrderHolds) {
  qy::testing::TestHome home;
  auto settings = quillory::core::read_settings(
      [](const char*) -> std::optional<std::string> { return std::nullopt; }, home.spool());
  auto state = quillory::app::build_state(settings);
  ASSERT_TRUE(state) << state.error();
  ASSERT_TRUE((*state)->openapi);
  ASSERT_TRUE((*state)->sessions);

  // A wrong row binding in any subsystem fails here.
  quillory::core::RouteSink sink(*state);
  quillory::app::register_all_routes(sink);
  EXPECT_TRUE(sink.errors().empty()) << sink.errors().front();

  auto app = quillory::app::build_app(*state, {home.root() / "ui", home.root() / "static"});
  ASSERT_TRUE(app) << app.error();
  const auto& router = app->router();
  // One registration per bound single row and per resource with a bound
  // method, plus the UI, the document and the static files.
  std::size_t registrations = 3;
  std::string_view last_resource;
  for (const auto& row : quillory::core::route_rows()) {
    if (!sink.bound(row.number)) continue;
    if (row.kind == quillory::core::RouteKind::single) {
      ++registrations;
    } else if (row.pattern != last_resource) {
      ++registrations;
      last_resource = row.pattern;
    }
  }
  EXPECT_EQ(router.size(), registrations);
  EXPECT_NE(router.match("GET", "/openapi.json").handler, nullptr);
  EXPECT_NE(router.match("GET", "/swagger-ui/").handler, nullptr);
  EXPECT_NE(router.match("GET", "/static/x.css").handler, nullptr);
  EXPECT_EQ(router.match("GET", "/swagger-ui").status, 404);
}

}  // namespace

namespace {

TEST(AppCommandLine, BatchResults) {
  using Kind = quillory::app::BatchResult::Kind;
  struct Case {
    Kind kind;
    std::optional<int> status;
    std::string err;
  } cases[] = {
      {Kind::serve, std::nullopt, ""},
      {Kind::done, 0, ""},
      {Kind::error, 1, "Error: no such profile 'x'\n"},
  };
  for (const auto& c : cases) {
    testing::internal::CaptureStderr();
    auto status = quillory::app::finish_batch({c.kind, "no such profile 'x'"});
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err);
    EXPECT_EQ(status, c.status);
  }
}

}  // namespace
