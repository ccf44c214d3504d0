// The block tool runner against the stand-in script.
#include "server/cards_data/quarvis.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "tests/support/quarvis_standin.hpp"
#include "tests/support/support.hpp"

namespace {

namespace quarvis = quillory::plugins::quarvis;
using qy::testing::ScopedEnv;
using qy::testing::slurp;
using qy::testing::TempDir;

TEST(Quarvis, ProgramComesFromTheSettingAtEveryCall) {
  ScopedEnv env;
  env.unset("LETTA_BIN");
  EXPECT_EQ(quarvis::program(), "/usr/local/bin/quarvis");
  env.set("LETTA_BIN", "");
  EXPECT_EQ(quarvis::program(), "/usr/local/bin/quarvis");
  env.set("LETTA_BIN", "/opt/q\xff");
  EXPECT_EQ(quarvis::program(), "/usr/local/bin/quarvis");
  env.set("LETTA_BIN", "/opt/bin/quarvis");
  EXPECT_EQ(quarvis::program(), "/opt/bin/quarvis");
}

TEST(Quarvis, ArgumentsAndStdinReachTheToolUnchanged) {
  TempDir log;
  ScopedEnv env;
  env.set("LETTA_BIN", qy::testing::quarvis_standin());
  env.set("QUARVIS_STANDIN_LOG", log.path().string());
  env.set("QUARVIS_STANDIN_CID", "bafyTESTCID");
  auto r = quarvis::run({"--pool", "data3_sessions", "put", "lean-ctx/status/a b; $(x)", "lean-ctx plugin snapshot"},
                        std::string("{\"k\": 1}\n\0tail", 14));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_TRUE(r->status.success());
  EXPECT_EQ(r->out, "bafyTESTCID\n");
  EXPECT_EQ(r->program, qy::testing::quarvis_standin());
  EXPECT_EQ(slurp(log.path() / "argv"),
            "--pool\ndata3_sessions\nput\nlean-ctx/status/a b; $(x)\nlean-ctx plugin snapshot\n");
  EXPECT_EQ(slurp(log.path() / "stdin"), std::string("{\"k\": 1}\n\0tail", 14));
}

TEST(Quarvis, AFailedExitIsARunWithItsStatusAndStderr) {
  ScopedEnv env;
  env.set("LETTA_BIN", qy::testing::quarvis_standin());
  env.set("QUARVIS_STANDIN_MODE", "fail");
  env.set("QUARVIS_STANDIN_STDERR", "pool is read-only");
  env.set("QUARVIS_STANDIN_EXIT", "4");
  auto r = quarvis::run({"get", "k"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status.describe(), "exit status 4");
  EXPECT_EQ(r->err, "pool is read-only\n");
  env.set("QUARVIS_STANDIN_MODE", "kill");
  r = quarvis::run({"get", "k"});
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->status.success());
  EXPECT_EQ(r->status.signal, 9);
}

TEST(Quarvis, AMissingProgramIsNotRunnable) {
  TempDir dir;
  ScopedEnv env;
  env.set("LETTA_BIN", (dir.path() / "no-such-quarvis").string());
  auto r = quarvis::run({"get", "k"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, quarvis::Failure::Kind::not_runnable);
  EXPECT_EQ(r.error().message, "quarvis not runnable: No such file or directory (os error 2)");
  EXPECT_EQ(r.error().os_text, "No such file or directory (os error 2)");
}

TEST(Quarvis, ARunPastItsDeadlineIsKilledAndNamesTheTimeout) {
  ScopedEnv env;
  env.set("LETTA_BIN", qy::testing::quarvis_standin());
  env.set("QUARVIS_STANDIN_MODE", "sleep");
  env.set("QUARVIS_STANDIN_SLEEP", "30");
  EXPECT_EQ(quarvis::run_deadline(), std::chrono::seconds(60));
  quarvis::set_run_deadline(std::chrono::milliseconds(300));
  auto start = std::chrono::steady_clock::now();
  auto r = quarvis::run({"get", "k"});
  auto took = std::chrono::steady_clock::now() - start;
  quarvis::reset_run_deadline();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, quarvis::Failure::Kind::timed_out);
  EXPECT_EQ(r.error().message, "quarvis timed out after 300 ms");
  // The sleeping grandchild holds the pipes too; the group kill ends it.
  EXPECT_LT(took, std::chrono::seconds(20));
}

TEST(Quarvis, TheDeadlineComesFromItsSetting) {
  ScopedEnv env;
  const std::pair<std::optional<std::string>, std::chrono::milliseconds> cases[] = {
      {std::nullopt, std::chrono::seconds(60)}, {"", std::chrono::seconds(60)},
      {"1", std::chrono::seconds(1)},           {"3600", std::chrono::seconds(3600)},
      {"0", std::chrono::seconds(60)},          {"3601", std::chrono::seconds(60)},
      {"-5", std::chrono::seconds(60)},         {"2s", std::chrono::seconds(60)},
      {"99999", std::chrono::seconds(60)},
  };
  for (const auto& [value, want] : cases) {
    if (value) env.set("LETTA_TIMEOUT_SECS", *value);
    else env.unset("LETTA_TIMEOUT_SECS");
    EXPECT_EQ(quarvis::run_deadline(), want) << value.value_or("(unset)");
  }
}

TEST(Quarvis, OutputBeyondTheCapIsAnErrorAndExactlyTheCapIsWhole) {
  ScopedEnv env;
  env.set("LETTA_BIN", qy::testing::quarvis_standin());
  env.set("QUARVIS_STANDIN_MODE", "flood");
  auto r = quarvis::run({"get", "k"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, quarvis::Failure::Kind::too_large);
  EXPECT_EQ(r.error().message, "reply larger than 16777216 bytes");
  env.set("QUARVIS_STANDIN_BYTES", "16777216");
  r = quarvis::run({"get", "k"});
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->out.size(), 16777216u);
}

}  // namespace
