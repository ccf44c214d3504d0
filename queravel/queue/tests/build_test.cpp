#include <gtest/gtest.h>

#include "lib/fs/fs.hpp"
#include "queravel/queue/build.hpp"
#include "queravel/queue/snapshot.hpp"
#include "tests/support/support.hpp"

namespace queravel::queue {
namespace {

struct RootFixture {
  qy::testing::TempDir root;
  qy::testing::ScopedEnv env;
  RootFixture() {
    env.set("QUERAVEL_ROOT", root.path().string());
    env.unset("GITHUB_TOKEN");
    env.set("HOME", (root.path() / "home").string());
    env.set("PATH", (root.path() / "bin").string());  // no sudo to ask
  }
  std::filesystem::path queue_md() const {
    return root.path() / "tasks/2026-11-24-mcp-rust-update-queue/QUEUE.md";
  }
};

std::expected<nlohmann::json, std::string> build_with(const std::string& args) {
  auto o = opts::Opts::parse(args);
  if (!o) return std::unexpected(o.error());
  return build(*o);
}

TEST(Build, RenderModeNeedsNoToken) {
  RootFixture f;
  ASSERT_TRUE(qy::fs::make_dirs(f.root.path() / "data/repo-watch"));
  ASSERT_TRUE(qy::fs::write_atomic(f.root.path() / "data/repo-watch/2026-11-24.json",
                                   *qy::fs::read_file(QUERAVEL_FIXTURES "/2026-11-24.json")));
  auto r = build_with("--rerender --date 2026-11-24");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["queue"], f.queue_md().string());
  EXPECT_EQ((*r)["date"], "2026-11-24");
  EXPECT_EQ((*r)["counts"]["open_prs"], 19);
  EXPECT_EQ((*r)["counts"]["referenced"], 1);
  EXPECT_EQ(qy::fs::read_file(f.queue_md()).value_or(""),
            qy::fs::read_file(QUERAVEL_FIXTURES "/QUEUE-2026-11-24.md").value_or("?"));
}

TEST(Build, RenderModeWithoutSnapshot) {
  RootFixture f;
  auto r = build_with(R"({"rerender": true, "date": "2026-11-23"})");
  ASSERT_FALSE(r);
  const auto path = f.root.path() / "data/repo-watch/2026-11-23.json";
  EXPECT_TRUE(r.error().starts_with("read " + path.string() + ": No such file")) << r.error();
  EXPECT_FALSE(std::filesystem::exists(f.queue_md()));
  // The common start made both directories.
  EXPECT_TRUE(std::filesystem::is_directory(f.queue_md().parent_path()));
}

TEST(Build, DatesThatAreNotCalendarDatesTouchNothing) {
  for (auto date : {"2026-02-30", "../../x", "2026-11-24/../..", "yesterday"}) {
    RootFixture f;
    auto o = opts::Opts::parse(std::string("--rerender --date=") + date);
    ASSERT_TRUE(o);
    auto r = build(*o);
    ASSERT_FALSE(r) << date;
    EXPECT_EQ(r.error(), std::string("bad date ") + date + ": expected YYYY-MM-DD");
    EXPECT_TRUE(qy::fs::list_dir(f.root.path())->empty()) << date;
  }
}

TEST(Build, OtherModesNeedTheTokenFirst) {
  RootFixture f;
  auto r = build_with("--date 2026-11-24");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("no GITHUB_TOKEN in env or ")) << r.error();
  f.env.set("GITHUB_TOKEN", "t");
  r = build_with("--date 2026-11-24 --no-fetch");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "queue without --rerender is not available in this build");
  r = build_with("--date 2026-11-24 --api-only");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "queue --api-only is not available in this build");
}

}  // namespace
}  // namespace queravel::queue
