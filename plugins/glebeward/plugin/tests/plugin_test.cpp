// The built libglebeward.so as a plug-in host loads it: its ten exports,
// identity, handle and answers through the kit's exports.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "lib/proc/proc.hpp"
#include "tests/support/fake_program.hpp"
#include "tests/support/plugin_lib.hpp"
#include "tests/support/support.hpp"

namespace {

using qy::testing::YebPlugin;

// The dynamic symbol table is compared as a whole, so a symbol that leaks out of the library fails
// the test just as a missing export does.
TEST(GlebewardPlugin, ExactlyTenExports) {
  qy::proc::Command nm("nm", {"-D", "--defined-only", GLEBEWARD_SO});
  nm.search_path = true;
  qy::proc::RunOptions o;
  o.timeout = std::chrono::seconds(30);
  auto out = qy::proc::run(nm, o);
  ASSERT_TRUE(out && out->success());
  std::vector<std::string> names;
  std::istringstream lines(out->out.bytes);
  // An nm line ends in the symbol's name, so the text after the last space is kept:
  // "0000000000001139 T yeb_plugin_init" gives "yeb_plugin_init". A line without a space is kept
  // whole, because npos + 1 wraps to 0.
  for (std::string line; std::getline(lines, line);) names.push_back(line.substr(line.rfind(' ') + 1));
  // Sorting here makes the comparison independent of the order nm prints in; the expected list
  // below must stay in byte order.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"yeb_plugin_description", "yeb_plugin_destroy", "yeb_plugin_free_string",
                                             "yeb_plugin_init", "yeb_plugin_invoke", "yeb_plugin_name",
                                             "yeb_plugin_needs", "yeb_plugin_probe", "yeb_plugin_promises",
                                             "yeb_plugin_version"}));
}

TEST(GlebewardPlugin, IdentityHandleAndAnswers) {
  YebPlugin p(GLEBEWARD_SO);
  ASSERT_TRUE(p.loaded()) << p.error();
  EXPECT_EQ(p.owned_text("yeb_plugin_name"), "dolmark");
  EXPECT_EQ(p.owned_text("yeb_plugin_version"), "0.1.0");
  auto description = p.owned_text("yeb_plugin_description");
  ASSERT_TRUE(description);
  EXPECT_TRUE(description->starts_with("dolmark — the declarer in the dazu project as a yeb plugin: ")) << *description;
  EXPECT_TRUE(description->ends_with(" re-declared without a cargo build typed from a shell")) << *description;
  EXPECT_EQ(description->find('\n'), std::string::npos);

  auto invoke = p.sym<yeb_plugin_invoke_fn>("yeb_plugin_invoke");
  auto free_string = p.sym<yeb_plugin_free_string_fn>("yeb_plugin_free_string");
  // The raw symbol is called so that the handle can be null. The refusal is still a string from
  // the plug-in, so it goes back through yeb_plugin_free_string.
  char* none = invoke(nullptr, "dolmark_state", "{}");
  EXPECT_STREQ(none, R"({"ok":false,"error":"no handle: call yeb_plugin_init first"})");
  free_string(none);

  const std::string list = "dolmark_state, dolmark_tile, dolmark_run, dolmark_adopt, yeb_needs, yeb_promises, yeb_probe";
  // Method names are matched with their case, and the refusal quotes the name as it was given.
  EXPECT_EQ(p.call("DOLMARK_STATE", "{}"),
            R"({"ok":false,"error":"the dolmark plugin keeps no 'DOLMARK_STATE': try )" + list + "\"}");
  // A null method reads as the empty name and gets the same refusal, with nothing between the
  // quotes.
  EXPECT_EQ(p.call(nullptr, nullptr, nullptr), R"({"ok":false,"error":"the dolmark plugin keeps no '': try )" + list + "\"}");

  // A handle from the configuration: the state of a binary that is not
  // there, and the direct exports equal to the built-in methods.
  qy::testing::TempDir dir;
  // The directory exists but holds no declaration folder, so both files are measured as "absent",
  // while the missing binary alone makes the state's "ok" false.
  const std::string config = R"({"repo":")" + dir.path().string() + R"(","binary":"/nonexistent/kestro"})";
  EXPECT_EQ(p.call("dolmark_state", "", config.c_str()),
            R"({"ok":false,"plugin":{"name":"dolmark","version":"0.1.0"},"repo":")" + dir.path().string() +
                R"(","binary":{"path":"/nonexistent/kestro","exists":false,"bytes":0,"modified":""},"measured":{"declaration":{"path":")" +
                dir.path().string() + R"(/declaration/declaration.json","error":"absent"},"stack":{"path":")" +
                dir.path().string() + R"(/declaration/stack.tf.json","error":"absent"}}})");
  // plan needs no "write", so what stops this run is the missing binary and not the write rule.
  EXPECT_EQ(p.call("dolmark_run", R"({"subcommand":"plan"})", config.c_str()),
            R"({"ok":false,"error":"/nonexistent/kestro is not built — build there with deploy/bin/dolmark (or the declare flake), then reload the plugin"})");
  auto needs = p.text_export<const char*>("yeb_plugin_needs", config.c_str());
  ASSERT_TRUE(needs);
  // Both sides get the same configuration, since the needs name its paths as their subjects.
  EXPECT_EQ(p.call("yeb_needs", "{}", config.c_str()), *needs);
  EXPECT_TRUE(needs->starts_with(R"({"ok":true,"plugin":"dolmark","kind":"needs","needs":[{)")) << *needs;
  EXPECT_EQ(p.call("yeb_promises", "{}"), p.text_export<const char*>("yeb_plugin_promises", nullptr));
  // The extra parentheses keep the comma between the template arguments from splitting the macro's
  // first argument.
  EXPECT_EQ((p.text_export<const char*, const char*>("yeb_plugin_probe", nullptr, "{}")),
            R"({"ok":false,"error":"name a target plugin, e.g. {\"target\":\"wrangler\"}"})");

  // A tile request as the paste server's tile host sends it.
  auto tile = p.call("dolmark_tile",
                     R"({"protocol":"jolv-tile/1","mount":"dolmark","method":"POST","path":"","query":{},"body":"emit"})",
                     config.c_str());
  ASSERT_TRUE(tile);
  // The bare body "emit" is taken as the subcommand. The refusal is a page with status 403, given
  // although the configured binary does not exist. Only the start is compared, as the page follows
  // in "body".
  EXPECT_TRUE(tile->starts_with(R"({"status":403,"content_type":"text/html; charset=utf-8","body":"<!doctype)")) << *tile;
}

}  // namespace
