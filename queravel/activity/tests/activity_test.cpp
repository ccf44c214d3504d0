/*
 * Runs build() on a private copy of the fixture checkout and checks what it leaves behind: the
 * JSON document, the Markdown report, the returned answer and the progress lines. Root supplies
 * that setup, and each test makes its own so that it can delete or overwrite input files freely.
 * Other tests call bucket_of, newest_listing, classify and mirror_root directly to pin their
 * limits and sort orders.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include <fmt/format.h>

#include "lib/fs/fs.hpp"
#include "lib/json/value.hpp"
#include "queravel/activity/activity.hpp"
#include "tests/support/support.hpp"

namespace queravel::activity {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

constexpr std::int64_t kNow = 1795523696;  // 2026-11-24T12:34:56Z
const fs::path kFixtures = QUERAVEL_ACTIVITY_FIXTURES;

// A failed read is recorded as a test failure but still returns an empty string, so the caller's
// comparison also runs and shows what was expected.
std::string read(const fs::path& p) {
  auto t = qy::fs::read_file(p);
  EXPECT_TRUE(t) << p << ": " << (t ? "" : t.error());
  return t.value_or("");
}

// A checkout root copied from the fixture, the fixture spool, no mirror
// root, the clock fixed and progress lines kept.
struct Root {
  qy::testing::TempDir dir;
  qy::testing::ScopedEnv vars;
  Env env;
  std::vector<std::string> lines;
  Root() {
    fs::copy(kFixtures / "root", dir.path(), fs::copy_options::recursive);
    vars.set("QUERAVEL_ROOT", dir.path().string());
    env.spool_dir = kFixtures / "spool";
    // Nothing creates this folder, so the run finds no mirror owners and the answer's
    // mirror_owners is 0.
    env.mirror_root = dir.path() / "no-mirrors";
    env.now = [] { return kNow; };
    // The callback captures this, so a Root must not be copied or moved after construction, or
    // lines would go to the old object.
    env.progress = [this](std::string_view l) { lines.emplace_back(l); };
  }
  fs::path watch() const { return dir.path() / "data/repo-watch"; }
  fs::path report() const { return dir.path() / "tasks/2026-11-24-repo-activity-trace/ACTIVITY.md"; }
  // args may be flag text or a JSON object, as NoSpool shows. An error from build() is handed back
  // unchecked because several tests expect one.
  std::expected<Json, std::string> run(const std::string& args) {
    auto o = opts::Opts::parse(args);
    EXPECT_TRUE(o) << args;
    return build(*o, env);
  }
  // Parses the file from disk, so the tests check what was really written and not the answer
  // build() returned.
  Json doc(const std::string& date = "2026-11-24") const {
    return *qy::json::parse(read(watch() / ("activity-" + date + ".json")));
  }
};

Listing pushed(std::optional<std::string> at, std::optional<std::string> created = std::nullopt) {
  Listing l;
  l.full_name = "o/x";
  l.pushed_at = std::move(at);
  l.created_at = std::move(created);
  return l;
}

// Ages count in whole days, so 7 d 23 h is still "7d" and exactly 8 d is "30d"; 30 and 31 days,
// and 365 and 366, sit on either side of the next limits. A repo created at or after its last push
// counts as "never", and so does a push time that is missing or lacks its time part. A creation
// time that does not parse is ignored.
TEST(Activity, Buckets) {
  const struct {
    std::optional<std::string> pushed, created;
    std::string_view bucket;
  } cases[] = {
      {"2026-11-16T13:34:56Z", {}, "7d"},   // 7 d 23 h
      {"2026-11-16T12:34:56Z", {}, "30d"},  // exactly 8 d
      {"2026-10-25T12:34:56Z", {}, "30d"},  // 30 d
      {"2026-10-24T12:34:56Z", {}, "90d"},  // 31 d
      {"2025-11-24T12:34:56Z", {}, "1y"},   // 365 d
      {"2025-11-23T12:34:56Z", {}, "older"},
      {"2027-03-01T00:00:00Z", {}, "7d"},   // in the future
      {"2026-11-20T00:00:00Z", "2026-11-20T00:00:00Z", "never"},
      {"2026-11-20T00:00:00Z", "2026-11-21T00:00:00Z", "never"},
      {"2026-11-20T00:00:00Z", "not a time", "7d"},
      {"2026-11-20", {}, "never"},
      {{}, {}, "never"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(bucket_of(pushed(c.pushed, c.created), kNow), c.bucket) << c.pushed.value_or("(none)");
}

TEST(Activity, DocumentAndReportMatchTheGoldens) {
  Root r;
  // Three threads for the fixture's three pastes give each worker one file, so the golden numbers
  // also depend on merging the workers' maps correctly.
  auto a = r.run("--date 2026-11-24 --threads 3");
  ASSERT_TRUE(a) << a.error();
  const auto doc = r.watch() / "activity-2026-11-24.json";
  EXPECT_EQ(read(doc), read(kFixtures / "activity-2026-11-24.json"));
  EXPECT_EQ(read(r.report()), read(kFixtures / "ACTIVITY.md"));
  // Compared as parsed JSON, so key order does not matter here, unlike in the byte comparison of
  // the files above. The reference counts add up: 3 in the queue, 2 in the org only and 2 unknown
  // make the 7 distinct.
  EXPECT_EQ(*a, Json::parse(R"({"activity":{"1y":0,"30d":0,"7d":2,"90d":0,"never":2,"older":3},
      "mirror_owners":0,"pastes_scanned":3,
      "refs":{"distinct":7,"in_queue":3,"org_not_in_queue":2,"unknown":2},
      "report":")" + r.report().string() + R"(","snapshot":")" + doc.string() + "\"}"));
  EXPECT_EQ(r.lines, (std::vector<std::string>{"scanning the spool for github refs \u2026",
                                                "snapshot: " + doc.string(),
                                                "report: " + r.report().string()}));
}

TEST(Activity, NoSpool) {
  Root r;
  auto a = r.run(R"({"no_spool":true,"date":"2026-11-24"})");
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ(read(r.report()), read(kFixtures / "ACTIVITY-no-spool.md"));
  const Json d = r.doc();
  EXPECT_EQ(d["pastes_scanned"], 0);
  EXPECT_EQ(d["refs"], Json::parse(R"({"distinct":0,"in_queue":0,"org_not_in_queue":0,"unknown":0})"));
  for (auto k : {"referenced_ours", "org_not_in_queue", "unknown"}) EXPECT_EQ(d[k], Json::array()) << k;
  // One line fewer than in a full run: the line announcing the spool scan is absent.
  ASSERT_EQ(r.lines.size(), 2u);
  EXPECT_TRUE(r.lines[0].starts_with("snapshot: ")) << r.lines[0];
}

TEST(Activity, NewestListingOnly) {
  Root r;
  auto l = newest_listing(r.watch());
  ASSERT_TRUE(l) << l.error();
  ASSERT_EQ(l->size(), 7u);
  EXPECT_EQ((*l)[0].full_name, "orvanel/mcp-core");
  EXPECT_TRUE((*l)[1].archived);

  // With both listings gone the run must stop with an error and leave no report.
  fs::remove(r.watch() / "org-2026-01-01.json");
  fs::remove(r.watch() / "org-2026-02-01.json");
  auto none = r.run("--date 2026-11-24");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "no org listing cache in " + r.watch().string() +
                              " \u2014 run the queue verb once");
  EXPECT_FALSE(fs::exists(r.report()));

  // A missing folder has to give the same message as a folder without a listing.
  fs::remove_all(r.watch());
  EXPECT_EQ(newest_listing(r.watch()).error(), none.error());
}

TEST(Activity, BadListingAndDate) {
  Root r;
  // The March file is chosen over the fixture's earlier ones, as the path in the error shows. A
  // null flag is rejected here, although the report page would read it as false.
  ASSERT_TRUE(qy::fs::write_atomic(r.watch() / "org-2026-03-01.json", R"([{"full_name":"o/x","fork":null}])"));
  auto a = r.run("--date 2026-11-24");
  ASSERT_FALSE(a);
  EXPECT_TRUE(a.error().starts_with("parse " + (r.watch() / "org-2026-03-01.json").string() +
                                    ": invalid type: null, expected a boolean"))
      << a.error();
  // The date becomes part of file names, so text such as "../x" must not get through, and
  // 2026-02-30 has the right shape but is no real day. The broken listing is still in place, so
  // these errors also show that the date is checked before the listing is parsed.
  for (auto bad : {"2026-02-30", "../x", "2026-11-24.json"}) {
    auto b = r.run(std::string("--date ") + bad);
    ASSERT_FALSE(b);
    EXPECT_EQ(b.error(), std::string("bad date ") + bad + ": expected YYYY-MM-DD");
  }
}

TEST(Activity, EmptyListing) {
  Root r;
  fs::remove(r.watch() / "org-2026-01-01.json");
  ASSERT_TRUE(qy::fs::write_atomic(r.watch() / "org-2026-02-01.json", "[]"));
  ASSERT_TRUE(r.run("--date 2026-11-24"));
  const Json d = r.doc();
  EXPECT_EQ(d["activity"], Json::parse(R"({"1y":0,"30d":0,"7d":0,"90d":0,"never":0,"older":0})"));
  EXPECT_EQ(d["org_repos"], 0);
  EXPECT_EQ(d["recent"], Json::array());
  EXPECT_EQ(d["languages"], Json::object());
  EXPECT_EQ(d["languages_top"], Json::array());
  EXPECT_EQ(d["referenced_ours"], Json::array());
  // With no listed repo, none of the 7 references can belong to the org, so all are listed as
  // unknown. The 3 that the snapshot has in the queue are left out of the count below, which gives
  // 4.
  EXPECT_EQ(d["unknown"].size(), 7u);
  // The queued references are listed as unknown but counted by none.
  EXPECT_EQ(d["refs"], Json::parse(R"({"distinct":7,"in_queue":0,"org_not_in_queue":0,"unknown":4})"));
  const std::string md = read(r.report());
  EXPECT_NE(md.find("0 are forks, 0 archived. Languages: .\n"), std::string::npos);
  EXPECT_NE(md.find("### Most recently pushed (0)\n\n| repo | pushed | lang | fork |\n|---|---|---|---|\n\n## 2."),
            std::string::npos);
}

// The queue snapshot is the file named after the run's date. Without it nothing is in the queue,
// so the 3 queued and 2 unqueued org references of the golden run become 5 unqueued ones.
TEST(Activity, NoSnapshotLeavesEveryOrgReferenceOutOfTheQueue) {
  Root r;
  fs::remove(r.watch() / "2026-11-24.json");
  ASSERT_TRUE(r.run("--date 2026-11-24"));
  const Json d = r.doc();
  EXPECT_EQ(d["refs"]["in_queue"], 0);
  EXPECT_EQ(d["org_not_in_queue"], d["referenced_ours"]);
  EXPECT_EQ(d["org_not_in_queue"].size(), 5u);
  // A snapshot that does not read counts as none.
  ASSERT_TRUE(qy::fs::write_atomic(r.watch() / "2026-11-25.json", "{\"date\":"));
  ASSERT_TRUE(r.run("--date 2026-11-25"));
  EXPECT_EQ(r.doc("2026-11-25")["refs"]["in_queue"], 0);
}

// Values below 1 are raised to 1, and text that is not a number gives the same 6 entries as
// leaving the option out.
TEST(Activity, Top) {
  const std::pair<const char*, std::size_t> cases[] = {
      {"--top 0", 1}, {"--top -5", 1}, {"--top 2", 2}, {"--top x", 6}, {"", 6}};
  for (const auto& [args, n] : cases) {
    Root r;
    ASSERT_TRUE(r.run(std::string("--no-spool --date 2026-11-24 ") + args));
    EXPECT_EQ(r.doc()["recent"].size(), n) << args;
  }
}

TEST(Activity, Classify) {
  Listing foo;
  foo.full_name = "Foo/Bar";
  Listing ours;
  ours.full_name = "orvanel/q";
  {
    // Two spellings stay two distinct references, yet both match the listing because the
    // comparison ignores case. The one with 5 mentions comes before the one with 2.
    const auto c = classify({{"Foo/Bar", 2}, {"foo/bar", 5}}, {foo}, {}, {});
    EXPECT_EQ(c.refs.distinct, 2u);
    ASSERT_EQ(c.referenced_ours.size(), 2u);
    EXPECT_EQ(c.referenced_ours[0].repo, "foo/bar");
    EXPECT_EQ(c.referenced_ours[1].repo, "Foo/Bar");
  }
  {
    // The owner part is compared with the mirror folders regardless of case, and a reference
    // without a slash is taken whole as the owner. Equal mentions are ordered by name.
    const auto c = classify({{"someone/x", 1}, {"nobody/y", 1}, {"bare", 1}}, {ours}, {},
                            {"Someone", "bare"});
    ASSERT_EQ(c.unknown.size(), 3u);
    EXPECT_EQ(c.unknown[0].repo, "bare");
    EXPECT_TRUE(c.unknown[0].in_mirror_root);
    EXPECT_EQ(c.unknown[1].repo, "nobody/y");
    EXPECT_FALSE(c.unknown[1].in_mirror_root);
    EXPECT_TRUE(c.unknown[2].in_mirror_root);
  }
  {
    Counts many;
    // Only r450 has two mentions. It must come first, which needs the sort to run before the list
    // is cut to 400; r000 then takes index 1 and r398 index 399. The counter still reports all
    // 500.
    for (int i = 0; i < 500; ++i) many[fmt::format("u/r{:03}", i)] = 1 + (i == 450);
    const auto c = classify(many, {ours}, {}, {});
    ASSERT_EQ(c.unknown.size(), 400u);
    EXPECT_EQ(c.refs.unknown, 500u);
    EXPECT_EQ(c.unknown[0].repo, "u/r450");
    EXPECT_EQ(c.unknown[1].repo, "u/r000");
    EXPECT_EQ(c.unknown[399].repo, "u/r398");
  }
}

TEST(Activity, MirrorRootListsEveryEntry) {
  qy::testing::TempDir d;
  fs::create_directories(d.path() / "Someone/x.git");
  fs::create_directories(d.path() / "abc");
  ASSERT_TRUE(qy::fs::write_atomic(d.path() / "zz-file", ""));
  // Top-level names only, in byte order with capitals first, and a plain file is listed like a
  // folder.
  EXPECT_EQ(mirror_root(d.path()), (std::vector<std::string>{"Someone", "abc", "zz-file"}));
  EXPECT_TRUE(mirror_root(d.path() / "missing").empty());

  Root r;
  r.env.mirror_root = d.path();
  ASSERT_TRUE(r.run("--date 2026-11-24"));
  const Json d2 = r.doc();
  // The report prints the fixed MIRROR_ROOT path even though the entries were read from the
  // temporary folder.
  EXPECT_EQ(d2["mirror_owners"], 3);
  EXPECT_NE(read(r.report()).find("\n3 owner directories under `/mnt/data1/git/github.com`"),
            std::string::npos);
}

TEST(Activity, WriteFailures) {
  Root r;
  // A file where the report folder should be.
  fs::create_directories(r.dir.path() / "tasks");
  ASSERT_TRUE(qy::fs::write_atomic(r.dir.path() / "tasks/2026-11-24-repo-activity-trace", ""));
  auto a = r.run("--date 2026-11-24 --no-spool");
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().find("2026-11-24-repo-activity-trace"), std::string::npos) << a.error();
  // The document is written before the report, so it remains when the report fails.
  EXPECT_TRUE(fs::exists(r.watch() / "activity-2026-11-24.json"));

  Root r2;
  // A folder at the document's path makes the first write fail, and the report must then not be
  // attempted.
  fs::create_directories(r2.watch() / "activity-2026-11-24.json");
  auto b = r2.run("--date 2026-11-24 --no-spool");
  ASSERT_FALSE(b);
  EXPECT_TRUE(b.error().starts_with("write " + (r2.watch() / "activity-2026-11-24.json").string() + ": "))
      << b.error();
  EXPECT_FALSE(fs::exists(r2.report()));
}

}  // namespace
}  // namespace queravel::activity
