/*
 * Loads fixture plugin libraries and calls their exports through the wrappers, YebPlugin for one
 * family and TileLib for the other. The fixtures count what they have handed out, so after a
 * series of calls the tests can ask whether the wrappers gave it all back. Missing libraries and
 * missing exports are expected to come back as values or messages, not as crashes.
 */
#include "tests/support/plugin_lib.hpp"

#include <gtest/gtest.h>

using namespace qy::testing;

namespace {

// The counter lives inside the library, so it must be read while the wrapper still has it loaded.
int outstanding(const PluginLib& p) { return p.sym<int (*)()>("fixture_outstanding")(); }

TEST(PluginLib, YebCycleGivesEveryAnswerBack) {
  YebPlugin p(QL_FIXTURE_YEB);
  ASSERT_TRUE(p.loaded()) << p.error();
  // The fixture echoes method, payload and configuration, joined by bars. With no third argument
  // the configuration arrives as an empty JSON object.
  EXPECT_EQ(p.call("status", R"({"a":1})"), R"(status|{"a":1}|{})");
  // Null pointers reach the plugin as they are and are not turned into empty strings or defaults.
  EXPECT_EQ(p.call("status", nullptr, nullptr), "status|(null)|(null)");
  // A null answer becomes nullopt, distinct from an empty text.
  EXPECT_EQ(p.call("null", "{}"), std::nullopt);
  EXPECT_EQ(p.call("x", "{}", "refuse"), "x|{}|(no handle)");  // init refused: invoke gets NULL
  EXPECT_EQ(outstanding(p), 0);  // every answer freed, every handle destroyed
  EXPECT_EQ(p.sym<int (*)()>("fixture_bad_frees")(), 0);

  EXPECT_EQ(p.static_text("yeb_plugin_name"), "fixture");
  EXPECT_EQ(p.static_text("yeb_plugin_version"), "0.1.0");
  EXPECT_EQ(p.static_text("yeb_plugin_description"), std::nullopt);  // not exported
  EXPECT_EQ(p.predicate("yeb_plugin_has_search"), true);
  EXPECT_EQ(p.predicate("yeb_plugin_has_find"), false);
  // A predicate that is not exported gives nullopt, which keeps it apart from one that answers
  // false.
  EXPECT_EQ(p.predicate("yeb_plugin_has_index"), std::nullopt);
  EXPECT_TRUE(p.has("yeb_plugin_invoke"));
  EXPECT_FALSE(p.has("yeb_plugin_needs"));
}

TEST(PluginLib, OwnedIdentityAndTextExportsAreFreed) {
  YebPlugin p(QL_FIXTURE_YEB_OWNED);
  ASSERT_TRUE(p.loaded()) << p.error();
  EXPECT_EQ(p.owned_text("yeb_plugin_name"), "fixture-owned");
  EXPECT_EQ(p.owned_text("yeb_plugin_version"), "0.2.0");
  EXPECT_EQ(p.text_export<const char*>("yeb_plugin_needs", "{}"), "needs {}");
  EXPECT_EQ(p.text_export<const char*>("yeb_plugin_needs", nullptr), "needs (null)");
  // The extra parentheses keep the comma between the template arguments from splitting the macro's
  // arguments. The empty first argument leaves two spaces in the answer.
  EXPECT_EQ((p.text_export<const char*, const char*>("yeb_plugin_probe", "", R"({"k":2})")), R"(probe  {"k":2})");
  EXPECT_EQ(p.text_export<const char*>("yeb_plugin_promises", "{}"), std::nullopt);
  EXPECT_EQ(outstanding(p), 0);
  EXPECT_EQ(p.sym<int (*)()>("fixture_bad_frees")(), 0);
}

TEST(PluginLib, TileRenderFreesItsResult) {
  TileLib t(QL_FIXTURE_TILE);
  ASSERT_TRUE(t.loaded()) << t.error();
  EXPECT_EQ(t.ping(), 1);
  EXPECT_EQ(t.render("hi"), "<p>hi</p>");
  EXPECT_EQ(t.render("null"), std::nullopt);
  EXPECT_EQ(outstanding(t), 0);
}

TEST(PluginLib, MissingLibraryAndExportsAreReported) {
  YebPlugin none("/nonexistent/libnothing.so");
  EXPECT_FALSE(none.loaded());
  EXPECT_NE(none.error().find("libnothing.so"), std::string::npos) << none.error();
  // Calling through a library that never loaded is allowed and names the first export it needed.
  EXPECT_EQ(none.call("x", "{}"), "(missing export yeb_plugin_init)");
  TileLib wrong(QL_FIXTURE_YEB);  // a library of the other family
  ASSERT_TRUE(wrong.loaded());
  // The load itself succeeds, so the mismatch shows up only per export: ping gives nullopt, while
  // render gives a message.
  EXPECT_EQ(wrong.ping(), std::nullopt);
  EXPECT_EQ(wrong.render("x"), "(missing export tile_render)");
}

}  // namespace
