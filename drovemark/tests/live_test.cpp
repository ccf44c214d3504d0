// The built program on a free port, with stand-ins for the task programs.
#include <gtest/gtest.h>

#include "drovemark/tests/support/standins.hpp"
#include "lib/http/client.hpp"
#include "lib/proc/proc.hpp"
#include "tests/support/line_watch.hpp"
#include "tests/support/scripted_peer.hpp"
#include "tests/support/support.hpp"

namespace drovemark {
namespace {

using namespace std::chrono_literals;
using qy::testing::FakeBin;
using qy::testing::TempDir;

struct Live {
  TempDir dir;
  FakeBin bin;
  std::uint16_t port = qy::testing::free_port();

  std::vector<std::string> args() const {
    return {"--port", std::to_string(port),
            "--tasks-dir", (dir.path() / "tasks").string(),
            "--runs-dir", (dir.path() / "runs").string(),
            "--tmux-logs", (dir.path() / "logs").string(),
            "--task-runner", bin.program("task-runner"),
            "--task-enricher", bin.program("task-enricher"),
            "--shmem-client", bin.program("shmem")};
  }
};

TEST(Live, BannerThenReadyAndTheRoutes) {
  Live live;
  live.bin.add("task-runner", testing::runner_standin());
  live.bin.add("task-enricher", testing::enricher_standin());
  live.bin.add("shmem", testing::shmem_standin());
  qy::testing::SpawnOptions opts;
  opts.watch_stdout = true;
  opts.env = {"DROVEMARK_ORIGINS=https://paste.example"};
  auto child = qy::testing::Child::start(DROVEMARK_PROGRAM, live.args(), live.port, opts);
  ASSERT_TRUE(child) << child.error();
  ASSERT_TRUE((*child).output()->wait_for("BIND_OK"));
  auto lines = (*child).output()->lines();
  ASSERT_EQ(lines.size(), 13u);
  EXPECT_EQ(lines[0], "\U0001F7E6 Drovemark \u2014 http://127.0.0.1:" + std::to_string(live.port));
  EXPECT_EQ(lines[1], "   tasks_dir=" + (live.dir.path() / "tasks").string());
  EXPECT_EQ(lines[12], "BIND_OK");

  qy::http::Client client;
  const std::string base = child->base_url();
  auto schedule = client.get(base + "/api/schedule?limit=3");
  ASSERT_TRUE(schedule);
  EXPECT_EQ(schedule->status, 200);
  EXPECT_EQ(schedule->body, "{\"limit\":3,\"schedule\":[{\"name\":\"a\"}]}\n");
  EXPECT_EQ(schedule->header("Content-Type").value_or(""), "application/json");

  auto planner = client.get(base + "/api/planner/dry-run");
  ASSERT_TRUE(planner);
  EXPECT_EQ(planner->status, 200);
  EXPECT_NE(planner->body.find("\"next_task\":\"a\""), std::string::npos) << planner->body;

  auto enriched = client.post(base + "/api/enrich", "{\"name\":\"alpha\"}", "application/json");
  ASSERT_TRUE(enriched);
  EXPECT_EQ(enriched->status, 200);
  EXPECT_NE(enriched->body.find("\"ok\":true"), std::string::npos) << enriched->body;
  EXPECT_TRUE(std::filesystem::exists(live.dir.path() / "runs" / "alpha" / "events.jsonl"));

  auto telemetry = client.get(base + "/api/telemetry");
  ASSERT_TRUE(telemetry);
  EXPECT_EQ(telemetry->status, 200);
  EXPECT_NE(telemetry->body.find("\"shmem_keys\":[\"task-run/a/1\",\"task-run/b/2\"]"), std::string::npos)
      << telemetry->body;

  auto refused = client.post(base + "/api/enrich", "name=alpha", "application/x-www-form-urlencoded",
                             {{"Origin", "https://evil.example"}});
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 403);
  auto allowed = client.post(base + "/", "do=enrich_all", "application/x-www-form-urlencoded",
                             {{"Origin", "https://paste.example"}});
  ASSERT_TRUE(allowed);
  EXPECT_EQ(allowed->status, 303);
  EXPECT_EQ(allowed->header("Location").value_or(""), "/");
  EXPECT_EQ(live.bin.calls("task-enricher").size(), 2u);

  auto missing = client.get(base + "/nope");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(missing->body.size(), 207u);
}

TEST(Live, ATakenPortGivesNoReadyLine) {
  Live live;
  qy::testing::ScriptPeer holder(qy::testing::ScriptPeer::Script{});
  auto args = live.args();
  args[1] = std::to_string(holder.port());
  qy::proc::RunOptions opts;
  opts.timeout = 10s;
  auto out = qy::proc::run(qy::proc::Command(DROVEMARK_PROGRAM, args), opts);
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->status.code, 2);
  EXPECT_EQ(out->out.bytes.find("BIND_OK"), std::string::npos);
  EXPECT_TRUE(out->out.bytes.starts_with("\U0001F7E6 Drovemark"));
  EXPECT_TRUE(out->err.bytes.starts_with("drovemark: error: bind 127.0.0.1:" + std::to_string(holder.port()) + ": "))
      << out->err.bytes;
}

}  // namespace
}  // namespace drovemark
