#include <gtest/gtest.h>

#include <mutex>

#include "lib/fs/fs.hpp"
#include "queravel/queue/build.hpp"
#include "queravel/queue/report.hpp"
#include "queravel/queue/snapshot.hpp"
#include "queravel/queue/tests/git_fixture.hpp"
#include "queravel/tests/support/fixture_org.hpp"
#include "tests/support/github/github_standin.hpp"
#include "tests/support/support.hpp"

namespace queravel::queue {
namespace {

// Points the root, the home folder and PATH into one temporary folder and removes the token, so a
// test starts without the developer's own settings. The members are set in the constructor, so a
// derived fixture can override a variable in its own.
struct RootFixture {
  qy::testing::TempDir root;
  qy::testing::ScopedEnv vars;
  RootFixture() {
    vars.set("QUERAVEL_ROOT", root.path().string());
    vars.unset("GITHUB_TOKEN");
    vars.set("HOME", (root.path() / "home").string());
    vars.set("PATH", (root.path() / "bin").string());  // no sudo to ask
  }
  // The folder name is fixed and does not follow the --date option; a run for 2026-11-23 uses this
  // same path.
  std::filesystem::path queue_md() const {
    return root.path() / "tasks/2026-11-24-mcp-rust-update-queue/QUEUE.md";
  }
};

// Uses the build overload without an Env. An option error is passed on as the result, so a test
// sees it in the same place as a build error.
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
  // The two fallbacks differ on purpose: if neither file could be read, "" and "?" still compare
  // unequal and the test fails.
  EXPECT_EQ(qy::fs::read_file(f.queue_md()).value_or(""),
            qy::fs::read_file(QUERAVEL_FIXTURES "/QUEUE-2026-11-24.md").value_or("?"));
}

// The options are given as a JSON object here, which the parser takes as well as flags.
TEST(Build, RenderModeWithoutSnapshot) {
  RootFixture f;
  auto r = build_with(R"({"rerender": true, "date": "2026-11-23"})");
  ASSERT_FALSE(r);
  const auto path = f.root.path() / "data/repo-watch/2026-11-23.json";
  EXPECT_EQ(r.error(), "no snapshot for 2026-11-23 (" + path.string() +
                          " is not there) \u2014 run the queue verb with --date 2026-11-23, or name a day that has one");
  EXPECT_FALSE(std::filesystem::exists(f.queue_md()));
  // The common start made both directories.
  EXPECT_TRUE(std::filesystem::is_directory(f.queue_md().parent_path()));
}

// The first date has the right shape but February has no 30th day; the others are not dates at
// all, and two of them hold path parts. The root must still be empty afterwards, which shows that
// the check runs before the directories are made.
TEST(Build, DatesThatAreNotCalendarDatesTouchNothing) {
  for (auto date : {"2026-02-30", "../../x", "2026-11-24/../..", "yesterday"}) {
    // A new root for each date, so the emptiness check can't be upset by an earlier round.
    RootFixture f;
    auto o = opts::Opts::parse(std::string("--rerender --date=") + date);
    ASSERT_TRUE(o);
    auto r = build(*o);
    ASSERT_FALSE(r) << date;
    EXPECT_EQ(r.error(), std::string("bad date ") + date + ": expected YYYY-MM-DD");
    EXPECT_TRUE(qy::fs::list_dir(f.root.path())->empty()) << date;
  }
}

// Both modes that ask GitHub stop for want of a token, although no snapshot exists either. Only
// the start of the message is compared.
TEST(Build, OtherModesNeedTheTokenFirst) {
  RootFixture f;
  for (auto args : {"--date 2026-11-24", "--date 2026-11-24 --api-only"}) {
    auto r = build_with(args);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("no GITHUB_TOKEN in env or ")) << r.error();
  }
}

}  // namespace
}  // namespace queravel::queue

namespace queravel::queue {
namespace {

using qy::testing::Answer;
using qy::testing::GithubStandin;
using namespace queravel::testing;

// Makes a listing from the fields that selection looks at; std::nullopt stands for a JSON null.
Listing li(const std::string& name, std::optional<std::string> language,
           std::optional<std::string> pushed, bool fork = false) {
  Listing l;
  l.name = name;
  l.full_name = "orvanel/" + name;
  l.language = std::move(language);
  l.pushed_at = std::move(pushed);
  l.fork = fork;
  return l;
}

std::vector<std::string> names(const std::vector<Listing>& ls) {
  std::vector<std::string> out;
  for (const auto& l : ls) out.push_back(l.name);
  return out;
}

// The name test for mcp ignores case, so "MCP-Server" is in, but the language must be exactly
// "Rust", so "lower-rust" is out. Repositories with mcp in the name come first, then the rest;
// within each group the newest push leads and an unset push date comes last.
TEST(Choose, SelectionRulesAndOrder) {
  const std::vector<Listing> all = {
      li("rust-today", "Rust", "2026-11-24T10:00:00Z"),
      li("MCP-Server", "Shell", "2025-11-24T10:00:00Z"),
      li("lower-rust", "rust", "2026-11-24T11:00:00Z"),
      li("mcp-newer", std::nullopt, "2026-01-01T00:00:00Z"),
      li("mcp-unpushed", "Go", std::nullopt),
      li("named", "Go", "2026-11-01T00:00:00Z"),
      li("rust-unpushed", "Rust", std::nullopt),
      li("rust-old", "Rust", "2020-01-01T00:00:00Z"),
  };
  Env env;
  // With no mirror folder, nothing can be added for having a Cargo.toml, so just the name,
  // language and reference rules are at work.
  env.mirror_dir = "/nonexistent/mirrors";
  std::vector<std::string> lines;
  env.progress = [&](std::string_view l) { lines.emplace_back(l); };
  // Pastes name an mcp repository (taken by its name already) and one more.
  const RefCounts refs = {{"orvanel/mcp-server", 3}, {"orvanel/named", 1}, {"other/thing", 5}};
  auto got = choose(all, refs, env);
  EXPECT_EQ(names(got), (std::vector<std::string>{"mcp-newer", "MCP-Server", "mcp-unpushed",
                                                  "rust-today", "named", "rust-old",
                                                  "rust-unpushed"}));
  // Three references give "+1": one repository was already taken by name, and "other/thing" is not
  // among the listings.
  EXPECT_EQ(lines, std::vector<std::string>{"+1 repos that pastes name but GitHub does not call Rust"});

  lines.clear();
  // Without references "named" drops out, which leaves six of the seven, and no line is printed
  // for an addition of nothing.
  EXPECT_EQ(choose(all, {}, env).size(), 6u);
  EXPECT_TRUE(lines.empty());
}

// A root with a token, git on PATH, the stand-in as the API root and a
// mirror folder of its own; progress lines are kept.
struct QueueRun : RootFixture {
  GithubStandin hub;
  Env env;
  // Guards lines, because the fetch workers report progress from their own threads.
  std::mutex mu;
  std::vector<std::string> lines;
  // Runs after the RootFixture constructor, so these values replace the missing token and the
  // empty PATH; git must be found for the mirrors.
  QueueRun() {
    vars.set("GITHUB_TOKEN", "tok");
    vars.set("PATH", "/usr/bin:/bin");
    env.gh.root = hub.root();
    // Waits asked for by the API client return at once, so a test does not spend real time on
    // them.
    env.gh.sleep = [](std::chrono::seconds) {};
    env.mirror_dir = root.path() / "mirrors";
    // The callback keeps a pointer to this object. The mutex member makes the fixture impossible
    // to copy or move, so that pointer stays good.
    env.progress = [this](std::string_view l) {
      std::lock_guard g(mu);
      lines.emplace_back(l);
    };
  }
  // Clears the lines first, so after a second run lines holds the output of that run alone.
  std::expected<nlohmann::json, std::string> go(const std::string& args) {
    lines.clear();
    auto o = opts::Opts::parse(args);
    if (!o) return std::unexpected(o.error());
    return queue::build(*o, env);
  }
  fs::path snap(const std::string& date = "2026-11-24") const {
    return root.path() / "data/repo-watch" / (date + ".json");
  }
  fs::path up(const std::string& n) const { return root.path() / "up" / n; }
};

// Turns listings into the body of the organisation answer. Unset fields are written as null, not
// left out, and the default branch is "main" throughout, which the compare path in SmallOrg has to
// match.
std::string org_json(const std::vector<Listing>& ls) {
  nlohmann::json a = nlohmann::json::array();
  for (const auto& l : ls)
    a.push_back({{"name", l.name},
                 {"full_name", l.full_name},
                 {"language", l.language ? nlohmann::json(*l.language) : nlohmann::json()},
                 {"fork", l.fork},
                 {"pushed_at", l.pushed_at ? nlohmann::json(*l.pushed_at) : nlohmann::json()},
                 {"default_branch", "main"}});
  return a.dump();
}

const std::string kPage1 = "/orgs/orvanel/repos?per_page=100&page=1&sort=pushed";

std::string pulls(const std::string& name) {
  return "/repos/orvanel/" + name + "/pulls?state=open&per_page=100";
}
std::string forks(const std::string& name) {
  return "/repos/orvanel/" + name + "/forks?sort=newest&per_page=5";
}

// Six listings that touch every selection rule, three mirrors, a fork.
struct SmallOrg : QueueRun {
  // mcp-old and mcp-new are taken by name, rusty by language, named by its references and cargo-go
  // by the Cargo.toml in its mirror; ignored matches no rule. The list is not in push order, so
  // the order in the results comes from the selection.
  std::vector<Listing> all = {
      li("mcp-old", "Shell", "2025-11-01T00:00:00Z"),
      li("rusty", "Rust", "2026-11-23T00:00:00Z", true),
      li("named", "Go", std::nullopt),
      li("cargo-go", "Go", "2026-11-22T00:00:00Z"),
      li("ignored", "Python", "2026-11-24T00:00:00Z"),
      li("mcp-new", std::nullopt, "2026-11-20T00:00:00Z"),
  };
  std::string moved_from, moved_to;
  SmallOrg() {
    make_upstream(up("a"));
    make_mirror(up("a"), env.mirror_dir / "mcp-old.git");
    moved_from = git(up("a"), {"rev-parse", "HEAD"});
    // The commit is made after the mirror, so the mirror is exactly one commit behind and the next
    // fetch moves it from moved_from to moved_to.
    commit(up("a"));
    moved_to = git(up("a"), {"rev-parse", "HEAD"});
    make_upstream(up("c"));
    commit_file(up("c"), "Cargo.toml", "[package]\n");
    // These two mirrors are made after the last commit to their upstream, so fetching them moves
    // nothing. The folder here has no ".git" ending, unlike mcp-old.git; both forms are found.
    make_mirror(up("c"), env.mirror_dir / "cargo-go");
    make_mirror(up("c"), env.mirror_dir / "rusty");
    EXPECT_TRUE(qy::fs::make_dirs(root.path() / "data/repo-watch"));
    // "orvanel/Named" differs in case from the listing "named" and must still match it.
    EXPECT_TRUE(qy::fs::write_atomic(root.path() / "data/repo-watch/activity-2026-11-24.json",
                                     R"({"referenced_ours":[{"repo":"orvanel/Named","mentions":2},)"
                                     R"({"repo":"orvanel/mcp-new","mentions":3}]})"));
    hub.answer(kPage1, Answer{200, org_json(all), {}, "4999"});
    hub.answer(pulls("mcp-new"), Answer{200, R"([{"number":7,"title":"Bump","updated_at":"2026-11-21T00:00:00Z"},{"number":8,"title":"Fix","updated_at":"2026-11-22T00:00:00Z"}])"});
    for (auto n : {"mcp-old", "named", "cargo-go", "rusty"}) hub.answer(pulls(n), Answer{200, "[]"});
    hub.answer(forks("mcp-old"), Answer{200, R"([{"full_name":"someone/mcp-old","created_at":"2026-11-20T08:00:00Z"}])"});
    for (auto n : {"mcp-new", "named", "cargo-go"}) hub.answer(forks(n), Answer{200, "[]"});
    // rusty is a fork, so it gets a parent and a comparison in place of a list of its own forks.
    hub.answer("/repos/orvanel/rusty", Answer{200, R"({"parent":{"full_name":"up/rusty","default_branch":"main"}})"});
    hub.answer("/repos/up/rusty/compare/main...orvanel:main", Answer{200, R"({"behind_by":3,"ahead_by":1,"status":"diverged"})"});
  }
};

// The numbers follow from SmallOrg: five of six listings are selected, three have a mirror,
// mcp-new brings both pull requests, rusty is behind, mcp-old moved and has the one recent fork,
// and named and mcp-new are referenced.
TEST(Build, NormalModeEndToEnd) {
  SmallOrg f;
  auto r = f.go("--date 2026-11-24");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, nlohmann::json::parse(R"({"selected":5,"local_mirror":3,"no_mirror":2,"forks":1,
      "open_prs":2,"repos_with_prs":1,"behind_upstream":1,"head_moved":1,"fetch_failed":0,
      "recent_forks":1,"referenced":2})"));
  EXPECT_EQ(f.lines, (std::vector<std::string>{
                         "+1 repos that pastes name but GitHub does not call Rust",
                         "+1 repos whose mirror has Cargo.toml but GitHub's language does not say Rust",
                         "5 repos selected from orvanel",
                         "snapshot: " + f.snap().string(),
                         "queue: " + f.queue_md().string(),
                     }));
  auto s = read_snapshot(f.snap());
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(s->date, "2026-11-24");
  EXPECT_EQ(s->org, "orvanel");
  EXPECT_EQ(s->selection, kSelection);
  EXPECT_TRUE(s->fetched);
  std::vector<std::string> order;
  for (const auto& row : s->repos) order.push_back(row.name);
  // The mcp names lead although rusty and cargo-go were pushed later; named has no push date and
  // comes last.
  EXPECT_EQ(order, (std::vector<std::string>{"mcp-new", "mcp-old", "rusty", "cargo-go", "named"}));
  const Row& mcp_new = s->repos[0];
  EXPECT_EQ(mcp_new.referenced, 3u);
  EXPECT_EQ(mcp_new.open_prs, 2u);
  EXPECT_FALSE(mcp_new.mirror);
  const Row& old = s->repos[1];
  ASSERT_TRUE(old.head_moved);
  EXPECT_EQ(old.head_moved->from, f.moved_from);
  EXPECT_EQ(old.head_moved->to, f.moved_to);
  EXPECT_EQ(old.head_moved->commits, 1u);
  EXPECT_EQ(old.mirror, (f.env.mirror_dir / "mcp-old.git").string());
  ASSERT_EQ(old.recent_forks.size(), 1u);
  // No mention leaves the field unset, not 0.
  EXPECT_FALSE(old.referenced);
  const Row& rusty = s->repos[2];
  ASSERT_TRUE(rusty.upstream);
  EXPECT_EQ(rusty.upstream->behind_by, 3u);
  EXPECT_TRUE(rusty.recent_forks.empty());
  EXPECT_EQ(s->repos[4].referenced, 2u);
  // A row has a fetch record exactly when it has a mirror.
  for (const auto& row : s->repos) EXPECT_EQ(row.fetch.has_value(), row.mirror.has_value()) << row.name;
  // Rendering the snapshot read back from disk gives the same bytes as the file, so nothing the
  // report needs is lost in storage.
  EXPECT_EQ(qy::fs::read_file(f.queue_md()).value_or(""), render(*s));
  // Each repository's facts were asked once; the listing once.
  EXPECT_EQ(f.hub.count(kPage1), 1u);
  EXPECT_EQ(f.hub.count(pulls("mcp-new")), 1u);
  EXPECT_EQ(f.hub.count(forks("rusty")), 0u);
  // A listing that is not selected costs no further request.
  EXPECT_EQ(f.hub.count(pulls("ignored")), 0u);
}

// Three runs share one root and one date, so each writes over the snapshot before it. The worker
// count "x" is not a number, and the first run still succeeds.
TEST(Build, NoFetchAndLimit) {
  SmallOrg f;
  auto r = f.go("--date 2026-11-24 --no-fetch --workers x");
  ASSERT_TRUE(r) << r.error();
  // mcp-old does have a new commit upstream; without a fetch the mirror is left alone and no move
  // is seen.
  EXPECT_EQ((*r)["head_moved"], 0);
  auto s = read_snapshot(f.snap());
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->fetched);
  for (const auto& row : s->repos) EXPECT_FALSE(row.fetch) << row.name;
  EXPECT_NE(qy::fs::read_file(f.queue_md()).value_or("").find("(no fetch)"), std::string::npos);

  r = f.go("--date 2026-11-24 --limit 0");
  ASSERT_TRUE(r) << r.error();
  // With no rows the referenced count is 0, so counts_json leaves the key out.
  EXPECT_EQ(*r, nlohmann::json::parse(R"({"selected":0,"local_mirror":0,"no_mirror":0,"forks":0,
      "open_prs":0,"repos_with_prs":0,"behind_upstream":0,"head_moved":0,"fetch_failed":0,
      "recent_forks":0})"));
  // The count is still the third line: both "+1" lines come before it, so the limit is applied
  // after the selection, not before.
  EXPECT_EQ(f.lines[2], "0 repos selected from orvanel");
  s = read_snapshot(f.snap());
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->repos.empty());
  EXPECT_TRUE(std::filesystem::exists(f.queue_md()));

  r = f.go("--date 2026-11-24 --limit 2 --no-fetch");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["selected"], 2);
}

// The first run makes the snapshot; then the listing, the pull requests and the references are
// changed before the API-only run. Facts from GitHub must follow the change, while the mirror and
// reference fields keep their stored values.
TEST(Build, ApiModeRefreshesOnlyTheGitHubFacts) {
  SmallOrg f;
  ASSERT_TRUE(f.go("--date 2026-11-24"));
  auto before = read_snapshot(f.snap());
  ASSERT_TRUE(before);

  // Next listing: rusty has left the organisation; mcp-new has three PRs now.
  std::vector<Listing> later;
  for (const auto& l : f.all)
    if (l.name != "rusty") later.push_back(l);
  f.hub.replace(kPage1, Answer{200, org_json(later)});
  f.hub.replace(pulls("mcp-new"), Answer{200, R"([{"number":9,"title":"A","updated_at":"u"},{"number":7,"title":"B","updated_at":"u"},{"number":8,"title":"C","updated_at":"u"}])"});
  // An activity file that would change references if the mode read it.
  ASSERT_TRUE(qy::fs::write_atomic(f.root.path() / "data/repo-watch/activity-2026-11-25.json",
                                   R"({"referenced_ours":[{"repo":"orvanel/rusty","mentions":9}]})"));
  // The normal run has already asked for rusty, so the later check compares with this number and
  // not with 0.
  const auto asked_rusty = f.hub.count("/repos/orvanel/rusty");

  auto r = f.go("--date 2026-11-24 --api-only --refresh");
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(f.lines.empty());
  EXPECT_EQ((*r)["open_prs"], 3);
  auto after = read_snapshot(f.snap());
  ASSERT_TRUE(after);
  ASSERT_EQ(after->repos.size(), before->repos.size());
  for (std::size_t i = 0; i < after->repos.size(); ++i) {
    const Row& a = after->repos[i];
    const Row& b = before->repos[i];
    EXPECT_EQ(a.referenced, b.referenced) << a.name;
    EXPECT_EQ(a.fetch, b.fetch) << a.name;
    EXPECT_EQ(a.head, b.head) << a.name;
    if (a.name == "rusty") {
      EXPECT_EQ(a, b);  // gone from the listing: its earlier facts stay
    }
  }
  EXPECT_EQ(after->repos[0].open_prs, 3u);
  EXPECT_EQ(after->date, before->date);
  EXPECT_EQ(after->fetched, before->fetched);
  // The stored counts have to be worked out again from the refreshed rows, not carried over.
  EXPECT_EQ(after->counts, summarise(after->repos));
  EXPECT_EQ(f.hub.count("/repos/orvanel/rusty"), asked_rusty);
  EXPECT_EQ(qy::fs::read_file(f.queue_md()).value_or(""), render(*after));

  // No snapshot for the date: the read error, and nothing asked.
  r = f.go("--date 2026-11-23 --api-only");
  ASSERT_FALSE(r);
  // This mode gives the plain error of read_snapshot, not the advice that re-rendering gives for a
  // missing day.
  EXPECT_TRUE(r.error().starts_with("read " + f.snap("2026-11-23").string() + ": ")) << r.error();
}

// The answer has status 200 but holds an object where a list belongs. The build ends before it
// writes a snapshot.
TEST(Build, ListingErrorsEndTheBuild) {
  QueueRun f;
  f.hub.answer(kPage1, Answer{200, R"({"message":"odd"})"});
  auto r = f.go("--date 2026-11-24");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "org listing is not an array");
  EXPECT_FALSE(std::filesystem::exists(f.snap()));
}

TEST(Build, FixtureOrganisationOf120WithEightWorkers) {
  QueueRun f;
  make_fixture_org(f.root.path() / "work", f.env.mirror_dir, f.hub);
  // r007's fetch hangs until the injected time-out kills it.
  FakeFetch hang("case \"$*\" in *mirrors/r007*) sleep 30 & sleep 30;; esac");
  f.env.timeouts.fetch = std::chrono::seconds(2);
  auto r = f.go("--date 2026-11-24 --workers 8");
  ASSERT_TRUE(r) << r.error();
  // The 110 mirrors split into 109 that moved and one that failed, r007.
  EXPECT_EQ(*r, nlohmann::json::parse(R"({"selected":120,"local_mirror":110,"no_mirror":10,
      "forks":6,"open_prs":4,"repos_with_prs":2,"behind_upstream":6,"head_moved":109,
      "fetch_failed":1,"recent_forks":0})"));

  // The fetch lines come from the workers in any order, each exactly once.
  ASSERT_EQ(f.lines.size(), 9u);
  std::vector<std::string> fetched(f.lines.begin() + 1, f.lines.begin() + 5);
  std::sort(fetched.begin(), fetched.end());
  EXPECT_EQ(f.lines[0], "120 repos selected from orvanel");
  // Sorted as text, not as numbers, so 100 comes before 25.
  EXPECT_EQ(fetched, (std::vector<std::string>{"  fetched 100/120", "  fetched 25/120",
                                               "  fetched 50/120", "  fetched 75/120"}));
  EXPECT_EQ(f.lines[5], "  api 50/120 (rate left Some(4321))");
  EXPECT_EQ(f.lines[6], "  api 100/120 (rate left Some(4321))");
  EXPECT_EQ(f.lines[7], "snapshot: " + f.snap().string());
  EXPECT_EQ(f.lines[8], "queue: " + f.queue_md().string());

  auto s = read_snapshot(f.snap());
  ASSERT_TRUE(s) << s.error();
  ASSERT_EQ(s->repos.size(), 120u);
  // The twelve mcp repositories first, each group newest push first.
  for (std::size_t i = 0; i < s->repos.size(); ++i) {
    EXPECT_EQ(s->repos[i].name.starts_with("mcp-"), i < 12) << i;
    // Index 12 is the first repository after the mcp group, where the push date may jump to a
    // newer one, so that pair is not compared.
    if (i > 0 && (i != 12)) EXPECT_GE(*s->repos[i - 1].pushed_at, *s->repos[i].pushed_at) << i;
  }
  const std::string md = qy::fs::read_file(f.queue_md()).value_or("");
  // The time-out shows up as an ordinary row of the failures table, with 124 as its return code
  // and the limit of two seconds in the text.
  EXPECT_NE(md.find("| orvanel/r007 | 124 | `timeout after 2s` |"), std::string::npos) << md;
  EXPECT_NE(md.find("Generated 2026-11-24 by the `queravel` YEB plugin (mirrors fetched)."), std::string::npos);
}

}  // namespace
}  // namespace queravel::queue
