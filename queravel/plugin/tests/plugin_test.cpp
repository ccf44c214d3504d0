/*
 * Loads the built library with dlopen and checks its C exports against exact text: the identity
 * strings, the JSON answers to bad input, two runs on fixture data, and the list of exported
 * symbols. A small wrapper looks functions up by name and can drive one whole call from init to
 * destroy. Tests that need files point QUERAVEL_ROOT at a temporary folder before they invoke an
 * operation, so the paths in the answers can be predicted.
 */
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "abi/yeb_plugin.h"
#include "lib/fs/fs.hpp"
#include "lib/proc/proc.hpp"
#include "tests/support/plugin_lib.hpp"
#include "tests/support/support.hpp"

namespace {

// The built library, driven as a host drives it: only through dlsym.
class Plugin {
 public:
  // RTLD_NOW resolves undefined symbols during the load, so a missing function shows up here and
  // not in the middle of a later call.
  Plugin() : h_(dlopen(QUERAVEL_SO, RTLD_NOW | RTLD_LOCAL)) {
    EXPECT_NE(h_, nullptr) << dlerror();
  }
  ~Plugin() {
    if (h_) dlclose(h_);
  }
  // Nothing checks that F matches the exported function; the caller must name the right type.
  template <class F>
  F sym(const char* name) const {
    return reinterpret_cast<F>(dlsym(h_, name));
  }
  // Runs one full life cycle per call. The answer is copied before it goes back to the library's
  // own free function, because the pointer must not be read after that.
  std::string invoke(const char* op, const char* args) const {
    auto init = sym<yeb_plugin_init_fn>("yeb_plugin_init");
    auto inv = sym<yeb_plugin_invoke_fn>("yeb_plugin_invoke");
    auto fr = sym<yeb_plugin_free_string_fn>("yeb_plugin_free_string");
    auto destroy = sym<yeb_plugin_destroy_fn>("yeb_plugin_destroy");
    void* handle = init("{}");
    char* answer = inv(handle, op, args);
    std::string out = answer ? answer : "(null)";
    fr(answer);
    destroy(handle);
    return out;
  }

 private:
  void* h_;
};

TEST(Plugin, Identity) {
  Plugin p;
  EXPECT_STREQ(p.sym<yeb_plugin_identity_fn>("yeb_plugin_name")(), "queravel");
  EXPECT_STREQ(p.sym<yeb_plugin_identity_fn>("yeb_plugin_version")(), "0.1.0");
  EXPECT_STREQ(p.sym<yeb_plugin_identity_fn>("yeb_plugin_description")(),
               "Queravel, org activity trace and large-file plan: measures, renders the tile, and "
               "publishes the mount");
  auto init = p.sym<yeb_plugin_init_fn>("yeb_plugin_init");
  // A null, an empty and an unparsable configuration must all give the same non-null handle, 1.
  for (const char* cfg : {static_cast<const char*>(nullptr), "{}", "not json"})
    EXPECT_EQ(init(cfg), reinterpret_cast<void*>(1));
  p.sym<yeb_plugin_free_string_fn>("yeb_plugin_free_string")(nullptr);
  p.sym<yeb_plugin_destroy_fn>("yeb_plugin_destroy")(nullptr);
  // Neither null nor 7 came from init, so destroy has to accept a handle without following it.
  p.sym<yeb_plugin_destroy_fn>("yeb_plugin_destroy")(reinterpret_cast<void*>(7));
  // Here F is a plain pointer, which turns the lookup into a test that the symbol is absent.
  EXPECT_EQ(p.sym<void*>("yeb_plugin_has_search"), nullptr);
}

TEST(Plugin, Answers) {
  Plugin p;
  auto inv = p.sym<yeb_plugin_invoke_fn>("yeb_plugin_invoke");
  // A null operation reads as empty text, which is why the expected message has two spaces before
  // the bracket.
  char* a = inv(nullptr, nullptr, nullptr);
  ASSERT_NE(a, nullptr);
  EXPECT_STREQ(a, R"j({"error":"unknown operation:  (known: all, activity, bigfiles, queue, register, tile)"})j");
  p.sym<yeb_plugin_free_string_fn>("yeb_plugin_free_string")(a);

  EXPECT_EQ(p.invoke("bigfiles", R"({"date":".."})"), R"({"error":"bad date ..: expected YYYY-MM-DD"})");
  EXPECT_EQ(p.invoke("tile", R"({"name":"../x"})"),
            R"j({"error":"bad tile name ../x: expected a-z or 0-9, then a-z, 0-9, '.', '_' or '-' (at most 64)"})j");
  EXPECT_EQ(p.invoke("activity", R"({"date":"2026-13-01"})"),
            R"({"error":"bad date 2026-13-01: expected YYYY-MM-DD"})");
  EXPECT_EQ(p.invoke("queue", "limit"), R"({"error":"unexpected argument: limit"})");
  // The byte FF is not valid UTF-8. It comes back as EF BF BD, the replacement character, so the
  // answer remains valid JSON.
  EXPECT_EQ(p.invoke("q\xffx", ""),
            "{\"error\":\"unknown operation: q\xef\xbf\xbdx (known: all, activity, bigfiles, "
            "queue, register, tile)\"}");
}

TEST(Plugin, RerenderThroughTheExports) {
  qy::testing::TempDir root;
  qy::testing::ScopedEnv env;
  env.set("QUERAVEL_ROOT", root.path().string());
  // Without a token this passes only because the rerender path returns before the token is looked
  // up.
  env.unset("GITHUB_TOKEN");
  const auto watch = root.path() / "data/repo-watch";
  ASSERT_TRUE(qy::fs::make_dirs(watch));
  ASSERT_TRUE(qy::fs::write_atomic(watch / "2026-11-24.json",
                                   *qy::fs::read_file(QUERAVEL_FIXTURES "/2026-11-24.json")));
  Plugin p;
  const auto report = root.path() / "tasks/2026-11-24-mcp-rust-update-queue/QUEUE.md";
  // "queravel" is not in the list of known operations that the error text prints, yet it answers
  // as the queue verb.
  EXPECT_EQ(p.invoke("queravel", R"({"rerender": true, "date": "2026-11-24"})"),
            R"({"counts":{"behind_upstream":2,"fetch_failed":2,"forks":3,"head_moved":1,)"
            R"("local_mirror":4,"no_mirror":2,"open_prs":19,"recent_forks":3,"referenced":1,)"
            R"("repos_with_prs":3,"selected":6},"date":"2026-11-24","queue":")" +
                report.string() + "\"}");
  // The two fallbacks differ, so two unreadable files cannot compare as equal.
  EXPECT_EQ(qy::fs::read_file(report).value_or(""),
            qy::fs::read_file(QUERAVEL_FIXTURES "/QUEUE-2026-11-24.md").value_or("?"));
}

TEST(Plugin, ActivityThroughTheKitHarness) {
  qy::testing::TempDir root;
  qy::testing::ScopedEnv env;
  std::filesystem::copy(QUERAVEL_ACTIVITY_FIXTURES "/root", root.path(),
                        std::filesystem::copy_options::recursive);
  env.set("QUERAVEL_ROOT", root.path().string());
  qy::testing::YebPlugin p(QUERAVEL_SO);
  ASSERT_TRUE(p.loaded()) << p.error();
  const auto watch = root.path() / "data/repo-watch";
  const auto report = root.path() / "tasks/2026-11-24-repo-activity-trace/ACTIVITY.md";
  // Both names run on the same folder, so the second run must give the same answer although the
  // first has already written its files.
  for (const char* op : {"activity", "repo_activity"}) {
    auto a = p.call(op, R"({"no_spool":true,"date":"2026-11-24"})");
    ASSERT_TRUE(a) << op;
    const auto j = nlohmann::json::parse(*a);
    // The mirror root is the host's fixed folder: its count is whatever is there.
    EXPECT_TRUE(j["mirror_owners"].is_number_unsigned()) << *a;
    // Parsing and dumping the expected text drops its line breaks and sorts its keys, as in the
    // actual answer.
    EXPECT_EQ(j.dump(), nlohmann::json::parse(R"({"activity":{"1y":0,"30d":0,"7d":2,"90d":0,"never":2,"older":3},
        "mirror_owners":)" + j["mirror_owners"].dump() + R"(,"pastes_scanned":0,
        "refs":{"distinct":0,"in_queue":0,"org_not_in_queue":0,"unknown":0},
        "report":")" + report.string() + R"(","snapshot":")" + (watch / "activity-2026-11-24.json").string() + "\"}").dump());
  }
  EXPECT_TRUE(std::filesystem::exists(report));
}

TEST(Plugin, ExportsExactlySevenSymbols) {
  qy::proc::Command cmd("nm", {"-D", "--defined-only", QUERAVEL_SO});
  cmd.search_path = true;
  auto r = qy::proc::run(cmd);
  ASSERT_TRUE(r) << r.error();
  ASSERT_TRUE(r->success()) << r->err.bytes;
  std::set<std::string> names;
  std::istringstream in(r->out.bytes);
  for (std::string line; std::getline(in, line);) {
    // The name follows the last space: "0000000000001139 T yeb_plugin_init" gives
    // "yeb_plugin_init". A line without a space is kept whole, since npos + 1 is 0.
    const auto sp = line.rfind(' ');
    names.insert(line.substr(sp + 1));
  }
  EXPECT_EQ(names, (std::set<std::string>{"yeb_plugin_name", "yeb_plugin_version",
                                          "yeb_plugin_description", "yeb_plugin_init",
                                          "yeb_plugin_invoke", "yeb_plugin_free_string",
                                          "yeb_plugin_destroy"}));
}

}  // namespace
