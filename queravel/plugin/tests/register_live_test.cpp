// The built program installs the built library; the installed copy is a
// working plug-in, and stays one for a host that has it loaded while it is
// registered again.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "lib/fs/fs.hpp"
#include "lib/proc/proc.hpp"
#include "tests/support/plugin_lib.hpp"
#include "tests/support/support.hpp"

namespace {

namespace fs = std::filesystem;

qy::proc::RunOptions limit(int seconds) {
  qy::proc::RunOptions ro;
  ro.timeout = std::chrono::seconds(seconds);
  return ro;
}

qy::proc::Output run_program(const fs::path& home, const std::vector<std::string>& args) {
  qy::proc::Command cmd(QUERAVEL_PROGRAM, args);
  cmd.env.set("HOME", home.string());
  cmd.env.set("QUERAVEL_ROOT", (home / "root").string());
  auto r = qy::proc::run(cmd, limit(60));
  EXPECT_TRUE(r) << r.error();
  return r ? *r : qy::proc::Output{};
}

TEST(RegisterLive, InstalledLibraryLoadsAndSurvivesReregistration) {
  qy::testing::TempDir home;
  // The program finds the library beside itself.
  auto first = run_program(home.path(), {"register"});
  ASSERT_TRUE(first.success()) << first.err.bytes;
  const auto answer = nlohmann::json::parse(first.out.bytes);
  const fs::path installed = home.path() / "yeb-server/plugins/queravel/libqueravel.so";
  EXPECT_EQ(answer.at("binary"), installed.string());
  EXPECT_EQ(answer.at("entries"), 1);
  EXPECT_EQ(qy::fs::read_file(installed).value_or("a"), qy::fs::read_file(QUERAVEL_SO).value_or("b"));

  qy::testing::YebPlugin p(installed.string());
  ASSERT_TRUE(p.loaded()) << p.error();
  EXPECT_EQ(p.static_text("yeb_plugin_name"), "queravel");
  EXPECT_EQ(p.call("bigfiles", R"({"date":".."})"), R"({"error":"bad date ..: expected YYYY-MM-DD"})");

  auto again = run_program(home.path(), {"register"});
  ASSERT_TRUE(again.success()) << again.err.bytes;
  EXPECT_EQ(nlohmann::json::parse(again.out.bytes).at("entries"), 1);
  // The handle opened before still answers from the old, unchanged file.
  EXPECT_EQ(p.static_text("yeb_plugin_version"), "0.1.0");
  EXPECT_EQ(p.call("tile", R"({"date":"2026-13-01"})"), R"({"error":"bad date 2026-13-01: expected YYYY-MM-DD"})");

  // Through the plug-in face "so" is refused; the program accepts it.
  EXPECT_EQ(p.call("register", R"({"so":"/tmp/other.so"})"),
            R"({"error":"the so option is accepted only from the queravel command line"})");
  auto named = run_program(home.path(), {"register", "--so", (home.path() / "none.so").string()});
  EXPECT_FALSE(named.success());
  EXPECT_NE(named.err.bytes.find("copy " + (home.path() / "none.so").string() + " \u2192 " + installed.string()),
            std::string::npos)
      << named.err.bytes;
}

// Every operation answers through the real library (none is a stub).
TEST(RegisterLive, EveryOperationThroughTheLibrary) {
  qy::testing::TempDir root;
  qy::testing::ScopedEnv env;
  env.set("QUERAVEL_ROOT", root.path().string());
  env.set("HOME", (root.path() / "home").string());
  qy::testing::YebPlugin p(QUERAVEL_SO);
  ASSERT_TRUE(p.loaded()) << p.error();
  const std::string cache = "no org listing cache in " + root.path().string() + "/data/repo-watch \u2014 run the queue verb once";
  const std::pair<const char*, std::string> cases[] = {
      {"all", R"({"error":")" + cache + "\"}"},
      {"activity", R"({"error":")" + cache + "\"}"},
      {"bigfiles", R"({"error":"no snapshot for 2026-11-24 ()" + root.path().string() +
                       "/data/repo-watch/2026-11-24.json is not there) \u2014 run the queue verb with --date 2026-11-24, or name a day "
                       "that has one\"}"},
      {"queue", R"({"error":"no snapshot for 2026-11-24 ()" + root.path().string() +
                    "/data/repo-watch/2026-11-24.json is not there) \u2014 run the queue verb with --date 2026-11-24, or name a day "
                    "that has one\"}"},
      {"tile", R"({"error":"read )" + root.path().string() + "/data/repo-watch/2026-11-24.json: No such file or directory (os error 2)\"}"},
  };
  for (const auto& [op, want] : cases) {
    const char* args = std::string_view(op) == "queue" ? R"({"rerender":true,"date":"2026-11-24"})"
                                                        : R"({"no_spool":true,"date":"2026-11-24"})";
    EXPECT_EQ(p.call(op, args), want) << op;
  }
  // Found beside the host program (this test) only where an older build left
  // one; either way the answer is registration's own.
  auto reg = p.call("register", "");
  ASSERT_TRUE(reg);
  const auto j = nlohmann::json::parse(*reg);
  if (j.contains("error"))
    EXPECT_TRUE(j["error"].get<std::string>().starts_with(
        "no libqueravel.so found; build it with `cmake --build build --target queravel_plugin` (tried "))
        << *reg;
  else
    EXPECT_EQ(j.at("entries"), 1) << *reg;
}

}  // namespace
