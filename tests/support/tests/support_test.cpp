/*
 * Exercises the shared test helpers against the real process environment, file system and local
 * TCP ports, then checks the environment the tests themselves run in. The environment is shared by
 * the whole process, so the tests that change it put it back before they end, and two of them
 * close an inner scope first to see what a helper's destructor restored. The child tests take a
 * port from free_port, pass it to Child::start and tell a good start from an early exit by the
 * returned error text.
 */
#include "tests/support/support.hpp"

#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "tests/support/dead_service.hpp"

using namespace qy::testing;
namespace stdfs = std::filesystem;

namespace {

TEST(Support, TestHomeCreatesTreeAndRestoresEnvironment) {
  // Declared before the inner scope so that it outlives th: HOME gets a known text, UUCP_SPOOL is
  // removed, and the checks after the scope show that th put exactly that state back.
  ScopedEnv outer;
  outer.set("HOME", "/original/home");
  outer.unset("UUCP_SPOOL");
  stdfs::path root;
  {
    TestHome th;
    // Copied out because the path is needed after th is gone, to show that the tree was deleted.
    root = th.root();
    for (const auto& d : {th.spool(), th.home(), th.state()}) EXPECT_TRUE(stdfs::is_directory(d));
    EXPECT_STREQ(std::getenv("HOME"), "/original/home");  // nothing set until asked
    th.apply_env();
    EXPECT_EQ(std::getenv("UUCP_SPOOL"), th.spool().string());
    EXPECT_EQ(std::getenv("HOME"), th.home().string());
    EXPECT_EQ(std::getenv("MESH_DATA_DIR"), th.home().string());
  }
  EXPECT_STREQ(std::getenv("HOME"), "/original/home");
  EXPECT_EQ(std::getenv("UUCP_SPOOL"), nullptr);
  EXPECT_FALSE(stdfs::exists(root));
}

TEST(Support, ScopedEnvRestoresFirstValue) {
  ::setenv("QY_SUPPORT_X", "before", 1);
  {
    ScopedEnv env;
    env.set("QY_SUPPORT_X", "one");
    // A second set must not replace the remembered value: the scope has to end with "before", not
    // with "one".
    env.set("QY_SUPPORT_X", "two");
    env.unset("QY_SUPPORT_X");
    // A variable that did not exist before must be gone again afterwards, not left behind empty.
    env.set("QY_SUPPORT_NEW", "n");
    EXPECT_EQ(std::getenv("QY_SUPPORT_X"), nullptr);
  }
  EXPECT_STREQ(std::getenv("QY_SUPPORT_X"), "before");
  EXPECT_EQ(std::getenv("QY_SUPPORT_NEW"), nullptr);
  ::unsetenv("QY_SUPPORT_X");
}

TEST(Support, OnPathFindsOnlyExecutableFiles) {
  TempDir dir;
  // Folders usually carry execute bits too, so the permission alone must not make one count as a
  // program.
  stdfs::create_directories(dir.path() / "a" / "folder-named-tool");
  put(dir.path() / "a" / "runs", "#!/bin/sh\n");
  stdfs::permissions(dir.path() / "a" / "runs", stdfs::perms::owner_all);
  put(dir.path() / "a" / "plain", "not a program\n");
  ScopedEnv env;
  // The first folder does not exist, so finding "runs" also shows that the search goes on to the
  // next entry.
  env.set("PATH", "/no/such/folder:" + (dir.path() / "a").string());
  const std::pair<const char*, bool> cases[] = {
      {"runs", true}, {"plain", false}, {"folder-named-tool", false}, {"missing", false}};
  for (const auto& [name, found] : cases) EXPECT_EQ(on_path(name), found) << name;
  env.unset("PATH");
  EXPECT_FALSE(on_path("runs"));
}

TEST(Support, DeadUrlRefusesAndStaysTheSame) {
  const std::string url = dead_url();
  ASSERT_TRUE(url.starts_with("http://127.0.0.1:")) << url;
  // The prefix checked above is 17 characters long, so the port's digits start at index 17.
  const long port = std::strtol(url.c_str() + 17, nullptr, 10);
  ASSERT_GT(port, 0);
  EXPECT_NE(port, 9);
  EXPECT_FALSE(accepts_connections(static_cast<std::uint16_t>(port)));
  EXPECT_EQ(dead_url(), url);
}

TEST(Support, ChildStartsOnFreePortAndStops) {
  std::uint16_t port = free_port();
  EXPECT_GT(port, 0);
  EXPECT_FALSE(accepts_connections(port));
  auto child = Child::start(QL_LISTENER, {std::to_string(port)}, port);
  ASSERT_TRUE(child) << child.error();
  EXPECT_TRUE(child->running());
  EXPECT_TRUE(accepts_connections(port));
  EXPECT_EQ(child->base_url(), "http://127.0.0.1:" + std::to_string(port));
  int st = child->stop();
  // stop() gives a wait status rather than an exit code, so the wait macros take it apart: the
  // listener must have died of SIGTERM.
  EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGTERM);
  EXPECT_FALSE(child->running());
  EXPECT_FALSE(accepts_connections(port));
}

TEST(Support, ChildThatExitsEarlyIsAnError) {
  std::uint16_t port = free_port();
  auto early = Child::start(QL_LISTENER, {"--exit", "3"}, port);
  ASSERT_FALSE(early);
  EXPECT_NE(early.error().find("exited with status 3 before accepting connections"),
            std::string::npos)
      << early.error();
  auto missing = Child::start("/nonexistent/program", {}, port);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("No such file or directory"), std::string::npos)
      << missing.error();
}

TEST(Support, ChildSeesRequestedEnvironment) {
  TestHome th;
  std::uint16_t port = free_port();
  auto log = th.root() / "child.log";
  SpawnOptions opts;
  opts.env = th.env();
  opts.env.push_back("QY_CHILD_MARK=yes");
  opts.output_file = log;
  // A shell child that records its environment and then exits: the start fails
  // (it never listens), but the output file shows what it was given.
  auto r = Child::start("/bin/sh", {"-c", "echo \"$UUCP_SPOOL $QY_CHILD_MARK\""}, port, opts);
  ASSERT_FALSE(r);
  std::ifstream in(log);
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(line, th.spool().string() + " yes");
}

}  // namespace

namespace {

// What CTest gives every test (the top-level CMakeLists.txt); run outside
// CTest, the test binary has none of it.
TEST(TestEnvironment, ServicesPointAtADeadPortAndCredentialsAreGone) {
  if (!std::getenv("QL_UNDER_CTEST")) GTEST_SKIP() << "not run by CTest";
  struct Case {
    const char* name;
    const char* value;
  } cases[] = {
      {"IPFS_GATEWAYS", ","},
      {"QUILLORY_WIKIDATA_API", "http://127.0.0.1:9/w/api.php"},
      {"PELMOR_URL", "http://127.0.0.1:9"},
      {"TESSORAN_URL", "http://127.0.0.1:9"},
      {"TESSORAN_RUST_WORKER", "http://127.0.0.1:9"},
      {"SNIX_EVAL_URL", "http://127.0.0.1:9/eval"},
      {"LUMBREL_URL", "http://127.0.0.1:9/api"},
      {"ONBOARD_PASTE_API", "http://127.0.0.1:9/paste"},
      {"ZANTOR_BASE", "http://127.0.0.1:9"},
      {"JOLV_NGINX_TILE_DIRS", ""},
  };
  for (const auto& c : cases) {
    const char* v = std::getenv(c.name);
    // Null means the variable is not set at all; the test stops at the first such name instead of
    // comparing a missing value.
    ASSERT_NE(v, nullptr) << c.name;
    EXPECT_STREQ(v, c.value) << c.name;
  }
  for (const char* gone : {"GITHUB_TOKEN", "GH_TOKEN", "CLOUDFLARE_API_TOKEN", "CF_API_TOKEN"})
    EXPECT_EQ(std::getenv(gone), nullptr) << gone;
}

}  // namespace
