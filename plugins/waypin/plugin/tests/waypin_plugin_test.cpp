// The built libwaypin.so as a plug-in host loads it: its identity and the
// answers that need no outside tool.
#include <string>

#include <gtest/gtest.h>

#include "tests/support/plugin_lib.hpp"

TEST(WaypinPlugin, IdentityAndANullHandle) {
  qy::testing::PluginLib lib(WAYPIN_SO);
  ASSERT_TRUE(lib.loaded()) << lib.error();
  auto name = lib.sym<const char* (*)()>("yeb_plugin_name");
  auto invoke = lib.sym<char* (*)(void*, const char*, const char*)>("yeb_plugin_invoke");
  auto free_string = lib.sym<void (*)(char*)>("yeb_plugin_free_string");
  ASSERT_TRUE(name && invoke && free_string);
  const char* n = name();
  EXPECT_STREQ(n, "tracker");
  free_string(const_cast<char*>(n));
  char* none = invoke(nullptr, "tracker_state", "{}");
  ASSERT_NE(none, nullptr);
  EXPECT_STREQ(none, R"({"ok":false,"error":"no handle: call yeb_plugin_init first"})");
  free_string(none);
}
