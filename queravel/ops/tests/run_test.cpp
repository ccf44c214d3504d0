/*
 * Checks the path from a verb and an argument string to an answer. The first tests stay with
 * failures: unknown names, arguments that do not parse, refused options, and operations run on an
 * empty root, whose error shows that the name reached them. Next come the answers built from an
 * operation run on its own thread, including one that throws. The last test builds a fixture
 * organisation and runs the combined operation to the end, checking step order, counts and written
 * files.
 */
#include <gtest/gtest.h>

#include "queravel/base/conf.hpp"
#include "queravel/ops/run.hpp"
#include "tests/support/support.hpp"

namespace queravel {
namespace {

TEST(Run, UnknownOperations) {
  const std::string known = "(known: all, activity, bigfiles, queue, register, tile)";
  // Names match exactly: neither case nor a leading space is forgiven, and the empty name is
  // unknown like the others.
  for (auto verb : {"nosuch", "Tile", " tile", "", "QUEUE"}) {
    auto r = run(verb, "");
    ASSERT_FALSE(r) << verb;
    EXPECT_EQ(r.error(), std::string("unknown operation: ") + verb + " " + known);
  }
  EXPECT_EQ(known_verbs(), "all, activity, bigfiles, queue, register, tile");
}

TEST(Run, OptionsAreReadFirst) {
  // Both the name and the argument are wrong here; the argument's error wins because parsing comes
  // before the lookup.
  auto r = run("nosuch", "stray");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "unexpected argument: stray");
  r = run("queue", "{");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("bad JSON arguments: ")) << r.error();
}

// The root holds no data, so each operation stops at the first thing it needs. A name and its
// alias must give the same error.
TEST(Run, NamesAndAliases) {
  qy::testing::TempDir root;
  qy::testing::ScopedEnv env;
  env.set("QUERAVEL_ROOT", root.path().string());
  const std::string no_cache = "no org listing cache in " + root.path().string() +
                               "/data/repo-watch \u2014 run the queue verb once";
  const std::string no_snapshot = "no dated snapshot in " + root.path().string() +
                                  "/data/repo-watch \u2014 run the queue verb first";
  env.set("HOME", (root.path() / "home").string());
  const std::string r = root.path().string();
  const std::string no_library =
      "no libqueravel.so found; build it with `cmake --build build --target queravel_plugin` (tried " +
      (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "libqueravel.so").string() + ", " + r +
      "/crates/target/release/libqueravel.so, " + r + "/crates/target/debug/libqueravel.so)";
  // Without snapshots the plan says which verb makes one.
  const std::string no_dated = no_snapshot;
  const std::pair<const char*, std::string> cases[] = {
      {"activity", no_cache},
      {"repo_activity", no_cache},
      {"bigfiles", no_dated},
      {"repo_bigfiles", no_dated},
      {"register", no_library},
      {"repo_register", no_library},
      {"tile", no_snapshot},
      {"repo_tile", no_snapshot},
      // "all" stops at its first step's error; nothing after it runs.
      {"all", no_cache},
      {"repo_all", no_cache},
  };
  for (const auto& [verb, want] : cases) {
    // --no-spool only where the spool is read.
    const std::string_view v = verb;
    // The suffix test covers name and alias together, as in "activity" and "repo_activity". Other
    // verbs would refuse --no-spool as unknown before reaching the error wanted here. This r hides
    // the root string of the same name, which is used again after the loop.
    auto r = run(verb, v.ends_with("activity") || v.ends_with("all") ? "--no-spool" : "");
    ASSERT_FALSE(r) << verb;
    EXPECT_EQ(r.error(), want) << verb;
  }
  // A day named that has no snapshot: which file, and how to make it.
  auto dated = run("bigfiles", "--date 2027-01-02");
  ASSERT_FALSE(dated);
  EXPECT_EQ(dated.error(), "no snapshot for 2027-01-02 (" + r + "/data/repo-watch/2027-01-02.json is not there) "
                           "\u2014 run the queue verb with --date 2027-01-02, or name a day that has one");
  // None of the failed calls left a task directory behind.
  EXPECT_FALSE(std::filesystem::exists(root.path() / "tasks"));
}

TEST(Run, RefusesAnOptionItDoesNotReadAndACountThatDoesNotRead) {
  // The refusals come before an operation starts, so no root is set up. The option is named with
  // dashes, --workers=many is reported with a space, and "5M" shows that a number followed by a
  // unit does not count as whole.
  const std::pair<std::pair<const char*, const char*>, std::string> cases[] = {
      {{"activity", "--bogus 1"}, "unknown option --bogus"},
      {{"tile", "--no-spool"}, "unknown option --no-spool"},
      {{"register", "--date 2026-01-01"}, "unknown option --date"},
      {{"queue", "--limit abc"}, "--limit abc: not a whole number; accepted: a whole number"},
      {{"all", "--workers=many"}, "--workers many: not a whole number; accepted: a whole number"},
      {{"bigfiles", "--threshold 5M"}, "--threshold 5M: not a whole number; accepted: a whole number"},
  };
  for (const auto& [call, want] : cases) {
    auto r = run(call.first, call.second);
    ASSERT_FALSE(r) << call.first;
    EXPECT_EQ(r.error(), want) << call.first;
  }
}

TEST(Run, AllRefusesABadDateBeforeAnyStep) {
  // There is no month 13. "date" is on the list for "all" and is not one of the counts, so this
  // error is not one of the option-name or number refusals.
  auto r = run("all", "--date 2026-13-01");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "bad date 2026-13-01: expected YYYY-MM-DD");
}

TEST(Run, QueueAndItsAliasRunTheBuild) {
  qy::testing::TempDir root;
  qy::testing::ScopedEnv env;
  env.set("QUERAVEL_ROOT", root.path().string());
  for (auto verb : {"queue", "queravel"}) {
    // The missing snapshot's error shows that both names reach the queue build; only its beginning
    // is compared.
    auto r = run(verb, "--rerender --date 2026-01-02");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("no snapshot for 2026-01-02 (" + root.path().string() +
                                      "/data/repo-watch/2026-01-02.json is not there)"))
        << r.error();
  }
}

}  // namespace
}  // namespace queravel

#include "queravel/ops/detached.hpp"

namespace queravel::abi {
namespace {

TEST(Detached, OutcomesBecomeAnswers) {
  // The keys go in as b, a and come out sorted.
  EXPECT_EQ(answer_on_thread([] { return Answer(nlohmann::json{{"b", 1}, {"a", 2}}); }).dump(),
            R"({"a":2,"b":1})");
  EXPECT_EQ(answer_on_thread([] { return Answer(std::unexpected(std::string("bad"))); }).dump(),
            R"({"error":"bad"})");
  // The exception's own text, "x", does not appear in the answer.
  EXPECT_EQ(answer_on_thread([]() -> Answer { throw std::runtime_error("x"); }).dump(),
            R"({"error":"operation panicked"})");
  // An int is not a std::exception, so catching that type alone would let this one through.
  EXPECT_EQ(answer_on_thread([]() -> Answer { throw 7; }).dump(),
            R"({"error":"operation panicked"})");
}

}  // namespace
}  // namespace queravel::abi

#include <mutex>

#include "lib/fs/fs.hpp"
#include "queravel/tests/support/fixture_org.hpp"
#include "tests/support/github/github_standin.hpp"

namespace queravel {
namespace {

// "all" over the GitHub stand-in's fixture organisation: the four steps
// run in order with one option set, each answering under its name.
TEST(Run, AllRunsTheFourStepsInOrder) {
  namespace fs = std::filesystem;
  qy::testing::TempDir root;
  qy::testing::ScopedEnv env;
  env.set("QUERAVEL_ROOT", root.path().string());
  env.set("GITHUB_TOKEN", "tok");
  env.set("HOME", (root.path() / "home").string());
  env.set("PATH", "/usr/bin:/bin");
  qy::testing::GithubStandin hub;
  Context ctx;
  ctx.queue.gh.root = hub.root();
  ctx.queue.gh.sleep = [](std::chrono::seconds) {};
  ctx.queue.mirror_dir = root.path() / "mirrors";
  testing::make_fixture_org(root.path() / "work", ctx.queue.mirror_dir, hub, {.listed = 12, .selected = 10, .mirrored = 8});
  // Operations may start threads of their own, so progress calls are recorded under a lock.
  std::mutex mu;
  std::vector<std::string> steps;
  auto note = [&](const char* step) {
    return [&mu, &steps, step](std::string_view) {
      std::lock_guard g(mu);
      // Repeats in a row collapse: activity, activity, queue is kept as two names. A step that
      // reported again after another had begun would appear a second time and fail the comparison.
      if (steps.empty() || steps.back() != step) steps.emplace_back(step);
    };
  };
  ctx.activity.spool_dir = root.path() / "spool";
  ctx.activity.mirror_root = root.path() / "mirror-root";
  ctx.activity.progress = note("activity");
  ctx.queue.progress = note("queue");
  ctx.bigfiles.progress = note("bigfiles");

  // The activity trace reads the listing cache a first queue run leaves.
  ASSERT_TRUE(run("queue", "--date 2026-11-24 --no-fetch", ctx));
  // Drops what the preparing run noted; otherwise "queue" would stand first.
  steps.clear();
  // One string serves all four steps, although the queue verb alone would refuse --mounts.
  const std::string args = "--date 2026-11-24 --no-spool --threshold 100 --mounts " + (root.path() / "mounts").string();
  auto a = run("all", args, ctx);
  ASSERT_TRUE(a) << a.error();
  // "tile" is absent because no progress callback is set for it; its result is checked below.
  EXPECT_EQ(steps, (std::vector<std::string>{"activity", "queue", "bigfiles"}));
  std::vector<std::string> keys;
  for (const auto& [k, v] : a->items()) keys.push_back(k);
  // Sorted by the JSON object, so this is not the order in which the steps ran.
  EXPECT_EQ(keys, (std::vector<std::string>{"activity", "bigfiles", "queue", "tile"}));
  // These follow from the fixture: 12 repositories listed, 10 selected and 8 mirrored give 10 in
  // the queue, 8 scanned for big files and 10 rows in the tile.
  EXPECT_EQ(a->at("queue").at("selected"), 10);
  EXPECT_EQ(a->at("bigfiles").at("scanned"), 8);
  EXPECT_EQ(a->at("tile").at("rows"), 10);
  // At least one file from each of the four steps; the last two lie under the directory given with
  // --mounts.
  for (const char* f : {"tasks/2026-11-24-repo-activity-trace/ACTIVITY.md", "tasks/2026-11-24-mcp-rust-update-queue/QUEUE.md",
                        "tasks/2026-11-24-repo-activity-trace/BIGFILES.md", "data/internet-archive/manifest-2026-11-24.json",
                        "mounts/queravel/index.html", "mounts/queravel.json"})
    EXPECT_TRUE(fs::exists(root.path() / f)) << f;
}

}  // namespace
}  // namespace queravel
