// libpelmorlet.so and libwaypin.so as a host loads them, and the probe of
// one by the other through the yeb stand-in.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>

#include "lib/proc/proc.hpp"
#include "tests/support/deploy_fakes.hpp"
#include "tests/support/fake_program.hpp"
#include "tests/support/plugin_lib.hpp"
#include "tests/support/support.hpp"

namespace {

using qy::testing::FakeBin;
using qy::testing::ScopedEnv;
using qy::testing::TempDir;
using qy::testing::YebPlugin;

// All other options keep their defaults. The limit turns a hanging child into a failed test
// instead of a stuck one.
qy::proc::RunOptions timeout(int ms) {
  qy::proc::RunOptions o;
  o.timeout = std::chrono::milliseconds(ms);
  return o;
}

struct Lib {
  const char* path;
  const char* name;
  const char* unknown;  // the list after "try "
};
// The name a library reports is independent of its file name: the one at WAYPIN_SO calls itself
// "tracker", and its methods carry that prefix.
const Lib kLibs[] = {
    {PELMORLET_SO, "pelmor", "pelmor_state, pelmor_publish, yeb_needs, yeb_promises, yeb_probe"},
    {WAYPIN_SO, "tracker", "tracker_state, tracker_publish, yeb_needs, yeb_promises, yeb_probe"},
};

// A directory holding the stand-in as `yeb`, put first on PATH with the
// name-to-library map.
struct YebOnPath {
  TempDir dir;
  // The variables are set through the caller's env, so that object has to exist first. Keep this
  // one in scope while yeb is needed, since it owns the directory with the link.
  explicit YebOnPath(ScopedEnv& env) {
    std::filesystem::create_symlink(QL_YEB_STANDIN, dir.path() / "yeb");
    const char* path = std::getenv("PATH");
    // The old PATH stays behind the new entry, so other programs are still found. An unset PATH
    // gives a null pointer, which must not be turned into a string.
    env.set("PATH", dir.path().string() + ":" + (path ? path : ""));
    // Entries are joined by colons, each a name, an equals sign and the path of the library.
    env.set("QL_YEB_PLUGINS", std::string("pelmor=") + PELMORLET_SO + ":tracker=" + WAYPIN_SO);
  }
};

TEST(DeployPlugins, ExactlyTenExports) {
  for (const auto& lib : kLibs) {
    // The dynamic symbol table is what a host can look up, and --defined-only leaves out the
    // symbols the library merely imports.
    qy::proc::Command nm("nm", {"-D", "--defined-only", lib.path});
    nm.search_path = true;
    auto out = qy::proc::run(nm, timeout(30000));
    ASSERT_TRUE(out && out->success()) << lib.path;
    std::vector<std::string> names;
    std::istringstream lines(out->out.bytes);
    // A line of nm ends with the symbol after its last space, so "0000000000001130 T
    // yeb_plugin_name" gives "yeb_plugin_name". Without a space, npos + 1 wraps to 0 and the whole
    // line is kept.
    for (std::string line; std::getline(lines, line);) names.push_back(line.substr(line.rfind(' ') + 1));
    std::sort(names.begin(), names.end());
    // The whole list is compared, so a symbol that leaks out of the library fails the test just as
    // a missing export does. The names here must stay in sorted order.
    EXPECT_EQ(names, (std::vector<std::string>{"yeb_plugin_description", "yeb_plugin_destroy", "yeb_plugin_free_string",
                                               "yeb_plugin_init", "yeb_plugin_invoke", "yeb_plugin_name",
                                               "yeb_plugin_needs", "yeb_plugin_probe", "yeb_plugin_promises",
                                               "yeb_plugin_version"}))
        << lib.path;
  }
}

TEST(DeployPlugins, IdentityCopiesHandlesAndUnknownMethods) {
  for (const auto& lib : kLibs) {
    YebPlugin p(lib.path);
    ASSERT_TRUE(p.loaded()) << p.error();
    EXPECT_EQ(p.owned_text("yeb_plugin_name"), lib.name);
    EXPECT_EQ(p.owned_text("yeb_plugin_version"), "0.1.0");
    auto description = p.owned_text("yeb_plugin_description");
    ASSERT_TRUE(description);
    EXPECT_NE(description->find("publish"), std::string::npos);
    EXPECT_EQ(description->find('\n'), std::string::npos);
    // Each call makes a new copy.
    auto name = p.sym<yeb_plugin_identity_fn>("yeb_plugin_name");
    const char* a = name();
    const char* b = name();
    // Both copies are still held at this point. If the first were freed before the second call,
    // the allocator could hand out the same address again and the comparison would prove nothing.
    EXPECT_NE(a, b);
    p.sym<yeb_plugin_free_string_fn>("yeb_plugin_free_string")(const_cast<char*>(a));
    p.sym<yeb_plugin_free_string_fn>("yeb_plugin_free_string")(const_cast<char*>(b));
    // Freeing or destroying null has to be harmless, so that a host need not check first.
    p.sym<yeb_plugin_free_string_fn>("yeb_plugin_free_string")(nullptr);
    p.sym<yeb_plugin_destroy_fn>("yeb_plugin_destroy")(nullptr);

    auto invoke = p.sym<yeb_plugin_invoke_fn>("yeb_plugin_invoke");
    // A missing handle is answered with an error text, not with null, and the caller has to free
    // that text like any other answer.
    char* none = invoke(nullptr, "yeb_needs", "{}");
    EXPECT_STREQ(none, R"({"ok":false,"error":"no handle: call yeb_plugin_init first"})");
    p.sym<yeb_plugin_free_string_fn>("yeb_plugin_free_string")(none);

    std::string state = std::string(lib.name) + "_state";
    // Method names are compared exactly: a trailing blank is not trimmed, and below a capital
    // letter makes yeb_needs unknown. The message quotes the name as it was given.
    EXPECT_EQ(p.call((state + " ").c_str(), "{}"),
              std::string(R"({"ok":false,"error":"the )") + lib.name + " plugin keeps no '" + state + " ': try " +
                  lib.unknown + "\"}");
    // A null method name is treated as an empty one.
    EXPECT_EQ(p.call(nullptr, nullptr, nullptr),
              std::string(R"({"ok":false,"error":"the )") + lib.name + " plugin keeps no '': try " + lib.unknown + "\"}");
    EXPECT_EQ(p.call("Yeb_needs", "{}"),
              std::string(R"({"ok":false,"error":"the )") + lib.name + " plugin keeps no 'Yeb_needs': try " + lib.unknown + "\"}");
    // init(NULL) gives a handle whose every key is the default.
    auto state_answer = p.call(state.c_str(), "{}", nullptr);
    ASSERT_TRUE(state_answer);
    // Only the first 12 characters, {"ok":false, with its comma, are compared, because the rest
    // depends on what the machine has at the default paths.
    EXPECT_EQ(state_answer->substr(0, 12), R"({"ok":false,)");
  }
}

TEST(DeployPlugins, BuiltInMethodsEqualTheDirectExports) {
  FakeBin bin;
  bin.add("sops", qy::testing::fake_sops(true));
  ScopedEnv env;
  bin.prepend_to_path(env);
  env.unset("CLOUDFLARE_API_TOKEN");
  env.unset("CF_API_TOKEN");
  YebOnPath yeb(env);
  // Paths that do not exist make the unmet needs the same on every machine.
  const std::string config = R"({"repo":"/nonexistent/repo","sops_registry":"/nonexistent/r"})";
  for (const auto& lib : kLibs) {
    YebPlugin p(lib.path);
    ASSERT_TRUE(p.loaded()) << p.error();
    auto needs = p.text_export<const char*>("yeb_plugin_needs", config.c_str());
    ASSERT_TRUE(needs);
    // The word "ignored" is not JSON, so equal answers also show that yeb_needs does not read its
    // arguments.
    EXPECT_EQ(p.call("yeb_needs", "ignored", config.c_str()), *needs);
    EXPECT_NE(needs->find(R"("subject":"/nonexistent/repo","satisfied":false)"), std::string::npos) << *needs;
    auto promises = p.text_export<const char*>("yeb_plugin_promises", nullptr);
    EXPECT_EQ(p.call("yeb_promises", "{}"), promises);
    const std::string n = lib.name;
    EXPECT_EQ(promises, R"({"ok":true,"plugin":")" + n + R"(","kind":"promises","promises":[)"
                        R"({"kind":"promise","predicate":")" + n + R"(.worker.publish","subject":")" + n +
                        R"(","operation":")" + n + R"(_publish","requires_write":true,"satisfied":true},)"
                        R"({"kind":"promise","predicate":")" + n + R"(.state","subject":")" + n +
                        R"(","operation":")" + n + R"(_state","requires_write":false,"satisfied":true}]})");
    // The four cases are no target, a target that looks like an option, a promise another plug-in
    // does keep, and a plug-in yeb does not know.
    for (const char* args : {"{}", R"({"target":"-x"})", R"({"target":"tracker","predicate":"tracker.state"})",
                             R"({"target":"nobody"})"}) {
      // The direct export gets no configuration while the call gets one, so equal answers show
      // that these probes do not depend on it.
      auto direct = p.text_export<const char*, const char*>("yeb_plugin_probe", nullptr, args);
      ASSERT_TRUE(direct);
      EXPECT_EQ(p.call("yeb_probe", args, config.c_str()), *direct) << args;
    }
    // The extra parentheses keep the comma between the template arguments from splitting the
    // macro's own arguments. The configuration "x" is not JSON and still does not change the
    // error.
    EXPECT_EQ((p.text_export<const char*, const char*>("yeb_plugin_probe", "x", R"({"target":"nobody"})")),
              R"({"ok":false,"error":"yeb invoke nobody yeb_needs failed: yeb: unknown plugin nobody"})");
  }
}

TEST(DeployPlugins, LiveProbeThroughTheYebStandIn) {
  ScopedEnv env;
  env.set("CLOUDFLARE_API_TOKEN", "live-token");
  YebOnPath yeb(env);
  // Two levels run here: this yeb loads pelmor, and pelmor's probe calls yeb again to ask tracker.
  // Both find the program and the map of libraries through the inherited environment.
  qy::proc::Command cmd("yeb", {"invoke", "pelmor", "yeb_probe", R"({"target":"tracker","predicate":"tracker.state"})"});
  cmd.search_path = true;
  auto out = qy::proc::run(cmd, timeout(60000));
  ASSERT_TRUE(out) << out.error();
  EXPECT_TRUE(out->success()) << out->err.bytes;
  const std::string& answer = out->out.bytes;
  // The 92 is the length of the expected text, so the two have to be changed together.
  EXPECT_EQ(answer.substr(0, 92),
            R"({"ok":true,"plugin":"pelmor","target":"tracker","predicate":"tracker.state","promised":true,)");
  // A promise can be kept while needs are unmet: the probe lists tracker's missing repository,
  // found through tracker's own default path.
  EXPECT_NE(answer.find(R"("missing":[{"predicate":"repo.present","subject":"/mnt/data1/quorlane/tracker"},)"), std::string::npos)
      << answer;
  // The token was set so that this check means something: it must not travel back through either
  // level.
  EXPECT_EQ(answer.find("live-token"), std::string::npos);

  qy::proc::Command unknown("yeb", {"invoke", "ghost", "yeb_needs", "{}"});
  unknown.search_path = true;
  auto gone = qy::proc::run(unknown, timeout(30000));
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->status.code, 1);
  // The probe of "nobody" above quotes this same line from stderr after "failed: ", without its
  // line end.
  EXPECT_EQ(gone->err.bytes, "yeb: unknown plugin ghost\n");
}

}  // namespace
