// GET /plugin/{name}/{id} answers what it can without the paste before it
// reads it: with the whole-paste budget held elsewhere and no wait allowed,
// those answers still come, while a card that needs the paste is answered
// 503 (it would have to read it), and answers once the budget is free.
#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "server/core/tests/whole_budget.hpp"
#include "server/core/bounds.hpp"
#include "server/core/paste_work.hpp"
#include "server/tiles/plugin_fragment.hpp"
#include "server/tiles/tile_routes.hpp"
#include "tests/support/support.hpp"

namespace {

using namespace std::chrono_literals;

TEST(CardFragment, AnswersThatNeedNoPasteComeBeforeItIsRead) {
  qy::testing::TestHome home;
  home.apply_env();
  quillory::core::Bounds b;
  b.paste_work_wait_seconds = 0;
  quillory::core::set_bounds(b);
  // A detector kind and a marker kind, both with a card.
  ASSERT_TRUE(quillory::plugin_fragment::install_card(
      "links", [](std::string_view, std::string_view, std::string_view text) -> std::optional<std::string> {
        if (text.find("LINKS") == std::string_view::npos) return std::nullopt;
        return std::string("<div>links</div>");
      }));
  ASSERT_TRUE(quillory::plugin_fragment::install_card(
      "ops", [](std::string_view, std::string_view, std::string_view) -> std::optional<std::string> {
        return std::string("<div>ops</div>");
      }));
  std::ofstream(home.spool() / "p1.txt") << "Title: one\n\nLINKS and nothing for the ops board\n";
  auto req = qy::http::Request::with_body("GET", "/plugin/links/p1", "");
  auto status = [&](std::string_view name) { return quillory::handlers::render_plugin_fragment(req, name, "p1"); };

  auto held = quillory::core::testing::hold_whole(quillory::core::paste_work_budget());
  ASSERT_FALSE(held.empty());
  struct Case {
    std::string_view name;
    int status;
    std::string_view error;  // of the 404 body
  } cases[] = {
      {"x", 404, "plugin 'x' is not ported to the fragment route"},
      {"deck", 404, "this paste does not ask for that card"},  // in the catalogue, no card installed
      {"ops", 404, "this paste does not ask for that card"},   // its marker "[[ops-board]]" is not in the file
      {"links", 503, ""},                                      // its detector needs the paste
  };
  for (const auto& c : cases) {
    auto r = status(c.name);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    if (!c.error.empty()) {
      EXPECT_EQ(nlohmann::json::parse(r.body)["error"], c.error) << c.name;
    }
  }
  EXPECT_EQ(status("links").headers.get("retry-after").value_or(""), "2");
  // With the budget free the card that reads the paste answers.
  held.clear();
  auto links = status("links");
  EXPECT_EQ(links.status, 200) << links.body;
  EXPECT_EQ(links.body, "<div>links</div>");
  EXPECT_EQ(quillory::core::paste_work_budget().in_flight(), 0u);
}

}  // namespace
