// The curl runner: whatever curl starts ends with the run.
#include "harrowell/src/main/curl_runner.hpp"

#include <chrono>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/escapees.hpp"
#include "tests/support/fake_program.hpp"
#include "tests/support/support.hpp"

namespace {

using namespace std::chrono_literals;

TEST(CurlRunner, EverySleeperEndsWithTheRun) {
  qy::testing::TempDir dir;
  const auto script = dir.path() / "sleepers.sh";
  const auto out = dir.path() / "out";
  // curl's streams are the null device: the sleepers' pids go to a file.
  qy::testing::put(script, "exec >'" + out.string() + "'\n" + qy::testing::escaping_sleepers_script());
  qy::testing::FakeBin bin;
  bin.add("curl", qy::testing::FakeProgram(qy::testing::FakeReply().runs_script(script.string())));
  qy::testing::ScopedEnv env;
  bin.prepend_to_path(env);
  auto ran = harrowell::run_curl({"https://example.invalid/"}, 30s);
  ASSERT_TRUE(ran) << ran.error();
  EXPECT_EQ(ran->exit_code, 0);
  auto pids = qy::testing::sleeper_pids(qy::testing::slurp(out));
  EXPECT_EQ(pids.size(), 3u) << qy::testing::slurp(out);
  EXPECT_EQ(qy::testing::alive_of(pids), std::vector<pid_t>{});
}

}  // namespace
