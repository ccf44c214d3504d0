// The built libwaypin.so loaded by the yeb stand-in as a host program:
// waypin probes the publish plug-in it depends on, and no token reaches
// the answer.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "lib/proc/proc.hpp"
#include "tests/support/support.hpp"

namespace {

using qy::testing::ScopedEnv;
using qy::testing::TempDir;

TEST(WaypinLive, ProbeThroughTheYebStandIn) {
  ScopedEnv env;
  env.set("CLOUDFLARE_API_TOKEN", "live-token");
  TempDir dir;
  std::filesystem::create_symlink(QL_YEB_STANDIN, dir.path() / "yeb");
  const char* path = std::getenv("PATH");
  env.set("PATH", dir.path().string() + ":" + (path ? path : ""));
  env.set("QL_YEB_PLUGINS", std::string("tracker=") + WAYPIN_SO + ":pelmor=" + PELMORLET_SO);

  qy::proc::Command cmd("yeb", {"invoke", "tracker", "yeb_probe", R"({"target":"pelmor","predicate":"pelmor.state"})"});
  cmd.search_path = true;
  qy::proc::RunOptions opts;
  opts.timeout = std::chrono::seconds(60);
  auto out = qy::proc::run(cmd, opts);
  ASSERT_TRUE(out) << out.error();
  EXPECT_TRUE(out->success()) << out->err.bytes;
  const std::string& answer = out->out.bytes;
  EXPECT_EQ(answer.rfind(
                R"({"ok":true,"plugin":"tracker","target":"pelmor","predicate":"pelmor.state","promised":true,"needs_satisfied":false,)",
                0),
            0u)
      << answer;
  // Nothing of the publish plug-in is set up here, so its repository is missing.
  EXPECT_NE(answer.find(R"("missing":[{"predicate":"repo.present",)"), std::string::npos) << answer;
  EXPECT_EQ(answer.find("live-token"), std::string::npos);

  qy::proc::Command state("yeb", {"invoke", "tracker", "tracker_stat", "{}"});
  state.search_path = true;
  auto unknown = qy::proc::run(state, opts);
  ASSERT_TRUE(unknown);
  EXPECT_NE(unknown->out.bytes.find("the tracker plugin keeps no 'tracker_stat': try tracker_state, tracker_publish"),
            std::string::npos)
      << unknown->out.bytes << unknown->err.bytes;
}

}  // namespace
