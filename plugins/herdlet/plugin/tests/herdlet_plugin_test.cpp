// The built libherdlet.so as a host loads it, and live through the yeb
// stand-in with a real git mirror.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>

#include "lib/proc/proc.hpp"
#include "tests/support/git_fixture.hpp"
#include "tests/support/needs.hpp"
#include "tests/support/plugin_lib.hpp"
#include "tests/support/support.hpp"

namespace {

using qy::testing::ScopedEnv;
using qy::testing::TempDir;
using qy::testing::YebPlugin;

qy::proc::RunOptions timeout(int ms) {
  qy::proc::RunOptions o;
  o.timeout = std::chrono::milliseconds(ms);
  return o;
}

// Compares the whole dynamic symbol table with the list, so an extra symbol that leaks out of the
// library fails the test just as a missing one does.
TEST(HerdletPlugin, ExactlyTenExports) {
  qy::proc::Command nm("nm", {"-D", "--defined-only", HERDLET_SO});
  nm.search_path = true;
  auto out = qy::proc::run(nm, timeout(30000));
  ASSERT_TRUE(out && out->success());
  std::vector<std::string> names;
  std::istringstream lines(out->out.bytes);
  // nm puts the symbol name after the last space of a line. A line without a space is kept whole,
  // because rfind then gives npos and adding 1 wraps to 0.
  for (std::string line; std::getline(lines, line);) names.push_back(line.substr(line.rfind(' ') + 1));
  // The expected names are in alphabetical order, so sorting here frees the comparison from the
  // order nm prints in.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"yeb_plugin_description", "yeb_plugin_destroy", "yeb_plugin_free_string",
                                             "yeb_plugin_init", "yeb_plugin_invoke", "yeb_plugin_name",
                                             "yeb_plugin_needs", "yeb_plugin_probe", "yeb_plugin_promises",
                                             "yeb_plugin_version"}));
}

TEST(HerdletPlugin, IdentityBuiltInsAndUnknownMethods) {
  YebPlugin p(HERDLET_SO);
  ASSERT_TRUE(p.loaded()) << p.error();
  EXPECT_EQ(p.owned_text("yeb_plugin_name"), "wrangler");
  EXPECT_EQ(p.owned_text("yeb_plugin_version"), "0.1.0");
  auto description = p.owned_text("yeb_plugin_description");
  ASSERT_TRUE(description);
  EXPECT_NE(description->find("Workers tool"), std::string::npos);
  EXPECT_EQ(description->find('\n'), std::string::npos);

  // Paths that do not exist make the answers about the binary, the repository and the registry the
  // same on every machine.
  const std::string config = R"({"binary":"/nonexistent/w","repo":"/nonexistent/r","sops_registry":"/nonexistent/s"})";
  auto needs = p.text_export<const char*>("yeb_plugin_needs", config.c_str());
  ASSERT_TRUE(needs);
  // The built-in method must give the same text as the export. The argument "ignored" is not even
  // JSON, which shows that the arguments play no part.
  EXPECT_EQ(p.call("yeb_needs", "ignored", config.c_str()), *needs);
  EXPECT_NE(needs->find(R"("subject":"/nonexistent/w","satisfied":false,"evidence":"build with deploy/bin/wrangler-yeb build"})"),
            std::string::npos)
      << *needs;
  auto promises = p.text_export<const char*>("yeb_plugin_promises", nullptr);
  ASSERT_TRUE(promises);
  EXPECT_EQ(p.call("yeb_promises", "{}"), *promises);
  // rfind with position 0 can match only at the start, so this checks the prefix and leaves the
  // rest of the answer free.
  EXPECT_EQ(promises->rfind(R"({"ok":true,"plugin":"wrangler","kind":"promises","promises":[{"kind":"promise",)", 0), 0u);
  EXPECT_EQ((p.text_export<const char*, const char*>("yeb_plugin_probe", nullptr, "{}")), p.call("yeb_probe", "{}"));

  const std::string list =
      "': try wrangler_state, wrangler_run, wrangler_deploy, wrangler_publish, wrangler_forks, wrangler_branches, "
      "wrangler_refresh, wrangler_fetch, wrangler_compare\"}";
  // The name is quoted back with its trailing space, which shows that it is not trimmed before
  // matching. The list text starts with the closing quote for that reason.
  EXPECT_EQ(p.call("wrangler_state ", "{}"), R"({"ok":false,"error":"the wrangler plugin keeps no 'wrangler_state )" + list);
  // Null pointers for the method, arguments and configuration must be answered like an empty name,
  // not crash.
  EXPECT_EQ(p.call(nullptr, nullptr, nullptr), R"({"ok":false,"error":"the wrangler plugin keeps no ')" + list);
  // A missing binary makes ok false, yet the full report is still built, so its first members can
  // be checked.
  auto state = p.call("wrangler_state", nullptr, config.c_str());
  ASSERT_TRUE(state);
  EXPECT_EQ(state->rfind(R"({"ok":false,"plugin":{"name":"wrangler","version":"0.1.0"},"binary":{"path":"/nonexistent/w",)", 0), 0u)
      << *state;
}

// The inventory holds one fork whose clone URL is a local repository, so real git runs without a
// network. The same call is made twice to cover both the first clone and the later fetch.
TEST(HerdletPlugin, LiveFetchThroughTheYebStandIn) {
  QY_NEEDS_PROGRAM("git");
  TempDir dir;
  auto up = qy::testing::GitRepo::init(dir.path() / "up");
  up.commit("first", {{"README", "hello\n"}});
  std::filesystem::create_directories(dir.path() / "corpus");
  qy::testing::put(dir.path() / "corpus" / "inventory.json",
                   R"({"forks":[{"full_name":"o/r","clone_url":"file://)" + up.dir().string() + R"("}]})");
  ScopedEnv env;
  env.set("QL_YEB_PLUGINS", std::string("wrangler=") + HERDLET_SO);
  env.set("QL_YEB_CONFIG", R"({"corpus":")" + (dir.path() / "corpus" / "inventory.json").string() + R"("})");
  auto invoke = [&] {
    qy::proc::Command cmd(QL_YEB_STANDIN, {"invoke", "wrangler", "wrangler_fetch", R"({"fork":"o/r","write":true})"});
    auto out = qy::proc::run(cmd, timeout(120000));
    EXPECT_TRUE(out && out->success()) << (out ? out->err.bytes : out.error());
    std::string answer = out ? out->out.bytes : "";
    // Run times and git's messages differ between runs, so both are replaced by one mark. The
    // stderr pattern takes a backslash together with the character after it, so an escaped quote
    // inside the text does not end the match early.
    static const std::regex varying(R"("ms":[0-9]+|"stderr":"(?:[^"\\]|\\.)*")");
    return std::regex_replace(answer, varying, "…");
  };
  // Follows mirror_root: the inventory's parent directory, then "mirrors", then the fork's full
  // name with ".git".
  const std::string mirror = (dir.path() / "corpus" / "mirrors" / "o" / "r.git").string();
  const std::string head = R"({"ok":true,"operation":"wrangler_fetch","fork":"o/r","clone_url":"file://)" +
                           up.dir().string() + R"(","mirror":")" + mirror + R"(","mirror_existed":)";
  // The newline sits in a separate ordinary literal, because a raw string would keep the backslash
  // and the n as two characters.
  EXPECT_EQ(invoke(), head + R"(false,"branch_count":1,"branches":["main"],"head_sha":null,…,"actions":[{"action":"clone","exit":0,…}]})" "\n");
  // mirror_existed and the fetch action show that the second call found and reused the mirror made
  // by the first.
  EXPECT_EQ(invoke(), head + R"(true,"branch_count":1,"branches":["main"],"head_sha":null,…,"actions":[{"action":"fetch","exit":0,…}]})" "\n");
}

}  // namespace
