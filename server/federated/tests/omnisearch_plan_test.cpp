// The plan: options and their bounds, source choice, steps and costs, the
// commitment (the three reference plan ids), the plan file and its cap, and
// the plan route.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "lib/fs/fs.hpp"
#include "lib/json/value.hpp"
#include "lib/json/writer.hpp"
#include "server/federated/omnisearch_plan.hpp"
#include "server/tiles/mount_table.hpp"
#include "tests/support/support.hpp"

namespace {

namespace os = quillory::omnisearch;
namespace fs = std::filesystem;
using nlohmann::json;

// Each temporary stream closes at the end of its statement, so the documents are complete on disk
// before discovery reads the directory.
std::shared_ptr<quillory::tile_mount::MountTable> table_of(const fs::path& dir,
                                                           const std::vector<std::pair<std::string, std::string>>& docs) {
  fs::create_directories(dir);
  for (const auto& [file, doc] : docs) std::ofstream(dir / file) << doc;
  return quillory::tile_mount::MountTable::discover_in({dir.string()});
}

std::string builtin(const std::string& name) {
  return R"({"name":")" + name + R"(","provider":{"kind":"builtin","route":"/)" + name + R"("}})";
}
// Names of plan files that sort like their number.
std::string fmt_name(std::size_t i) {
  // Pads to 16 digits, the length of the hex part in a real plan id: 1001 becomes
  // omni-0000000000001001.json. The number may have at most 16 digits, since the subtraction is
  // unsigned.
  std::string n = std::to_string(i);
  return "omni-" + std::string(16 - n.size(), '0') + n + ".json";
}

std::string exec(const std::string& name) {
  return R"({"name":")" + name + R"(","provider":{"kind":"exec","command":["/bin/true"]}})";
}

// Clears the settings that feed the options and the SPARQL step, then points the plan directory
// into a temporary one. Concurrency and the per-source count are part of the plan, so a value left
// over from the machine would change the digests compared below.
class OmniPlan : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : {"JOLV_OMNISEARCH_PER_SOURCE", "JOLV_OMNISEARCH_HTML_PAGES", "JOLV_OMNISEARCH_CONCURRENCY",
                          "JOLV_SPARQL_URL"})
      env.unset(v);
    env.set("JOLV_OMNISEARCH_PLAN_DIR", (dir.path() / "plans").string());
  }
  qy::testing::ScopedEnv env;
  qy::testing::TempDir dir;
};

TEST_F(OmniPlan, OptionsAndTheirBounds) {
  struct Case {
    os::QueryMap query;
    std::uint64_t limit, per_source, pages;
    bool sparql;
  };
  // Counts are pulled into their range: 0 rises to 1, while 1000, 21 and 99 fall to 200, 20 and
  // 12. The long limit is 2^64, one more than 64 bits hold, and must end at 200 and not wrap round
  // to 0. Leading zeros keep 00012 decimal, and an empty limit means the default of 50. The sparql
  // switch ignores case and outer blanks.
  for (const auto& c : std::vector<Case>{
           {{}, 50, 3, 3, true},
           {{{"limit", "0"}, {"pages", "0"}, {"per_source", "0"}}, 1, 1, 1, true},
           {{{"limit", "1000"}, {"pages", "99"}, {"per_source", "21"}}, 200, 20, 12, true},
           {{{"limit", "18446744073709551616"}, {"pages", "00012"}, {"per_source", "7"}}, 200, 7, 12, true},
           {{{"limit", "7"}, {"sparql", " off "}}, 7, 3, 3, false},
           {{{"pages", "5"}, {"sparql", " NO "}}, 50, 3, 5, false},
           {{{"limit", ""}, {"sparql", "false"}}, 50, 3, 3, false},
           {{{"sparql", "yes"}}, 50, 3, 3, true},
       }) {
    auto read = os::read_options(c.query, "q");
    // Stops here on an error, because the next line dereferences the result.
    ASSERT_TRUE(read) << read.error();
    const os::Options& o = *read;
    EXPECT_EQ(o.limit, c.limit);
    EXPECT_EQ(o.per_source, c.per_source);
    EXPECT_EQ(o.max_pages, c.pages);
    EXPECT_EQ(o.include_sparql, c.sparql);
    EXPECT_EQ(o.concurrency, 24u);
    EXPECT_FALSE(o.plan_only);
    EXPECT_FALSE(o.source_filter);
  }
  // Set only after the loop, which relies on the defaults of 3 and 24. Environment values are
  // bounded like query values: 50 becomes 20, 0 becomes 1, and 65 becomes 64.
  env.set("JOLV_OMNISEARCH_PER_SOURCE", "50");
  env.set("JOLV_OMNISEARCH_CONCURRENCY", "0");
  auto o = os::read_options({{"plan_only", "1"}}, "q").value();
  EXPECT_EQ(o.per_source, 20u);
  EXPECT_EQ(o.concurrency, 1u);
  EXPECT_TRUE(o.plan_only);
  env.set("JOLV_OMNISEARCH_CONCURRENCY", "65");
  EXPECT_EQ(os::read_options({}, "q").value().concurrency, 64u);

  // Names are trimmed, empty parts dropped and duplicates merged.
  EXPECT_EQ(os::read_options({{"source", "b, a,,a"}}, "q").value().source_filter, (std::set<std::string>{"a", "b"}));
  // A filter without a name is an empty set, which is different from no filter at all: the first
  // selects no mount, the second leaves them all open to choice.
  EXPECT_EQ(os::read_options({{"source", " , "}}, "q").value().source_filter, std::set<std::string>{});
  // When both spellings are given, source wins and sources is not merged in.
  EXPECT_EQ(os::read_options({{"source", "a"}, {"sources", "b"}}, "q").value().source_filter, std::set<std::string>{"a"});
  EXPECT_EQ(os::read_options({{"sources", "b"}}, "q").value().source_filter, std::set<std::string>{"b"});

  // A count is digits only: anything else is refused by its name.
  struct Refused {
    os::QueryMap query;
    const char* error;
  };
  // Blanks are refused here although the sparql switch trims them, and a sign is refused even when
  // the number would fit. In the last case the valid limit doesn't hide the bad pages value.
  for (const auto& c : std::vector<Refused>{
           {{{"limit", "abc"}}, "limit: expected a whole number (digits only)"},
           {{{"limit", "-5"}}, "limit: expected a whole number (digits only)"},
           {{{"limit", "+7"}}, "limit: expected a whole number (digits only)"},
           {{{"limit", " 7"}}, "limit: expected a whole number (digits only)"},
           {{{"per_source", "-1"}}, "per_source: expected a whole number (digits only)"},
           {{{"per_source", "null"}}, "per_source: expected a whole number (digits only)"},
           {{{"pages", "1.5"}}, "pages: expected a whole number (digits only)"},
           {{{"pages", "abc"}, {"limit", "3"}}, "pages: expected a whole number (digits only)"},
       }) {
    auto read = os::read_options(c.query, "q");
    ASSERT_FALSE(read) << c.error;
    EXPECT_EQ(read.error(), c.error);
  }
}

// Pins the commitment to fixed digests. A change to a key, a default, a cost or the way the plan
// is serialized gives other ids, so a failure here means that plans already stored would no longer
// match the same query.
TEST_F(OmniPlan, ReferencePlanIds) {
  auto none = table_of(dir.path() / "none", {});
  auto two = table_of(dir.path() / "two", {{"a.json", builtin("a")}, {"b.json", exec("b")}});
  struct Case {
    std::shared_ptr<quillory::tile_mount::MountTable> table;
    os::QueryMap query;
    std::string trimmed;
    std::uint64_t total;
    std::string digest;
  };
  // With three pages, the builtin mount costs 5 and the exec mount 9, hence 14 for both and 9 when
  // the filter leaves only b. The last query carries a non-ASCII letter and quotes, so its digest
  // also depends on how strings are encoded and escaped.
  for (const auto& c : std::vector<Case>{
           {none, {{"sparql", "0"}}, "foo", 0, "28c47523738a4eb8334ef1b0122bb0e2a2769aa76dcc5d4e5c1f175a8398fb4e"},
           {two, {{"sparql", "0"}}, "foo", 14, "a503dcdaa9ac0a40067713d760deec0b1d393a859f4073a09f5b1eb1c6b9a18d"},
           {two, {{"sparql", "0"}, {"source", "b"}}, "Ölbild \"x\"", 9,
            "ae54a937d330fc574bf6a2a970a21f5c78d60d1356b0a915f367ff20eecacece"},
       }) {
    auto built = os::build_plan(os::read_options(c.query, c.trimmed).value(), *c.table);
    EXPECT_EQ(built.plan["total_estimated_cost"], c.total);
    // With sparql off there is no SELECT step to point at.
    EXPECT_FALSE(built.select_step);
    auto [plan, digest] = os::commit_plan(built.plan);
    EXPECT_EQ(digest, c.digest);
    // The id is the first 16 hex digits of the digest, and the commitment carries all 64.
    EXPECT_EQ(plan["plan_id"], "omni-" + c.digest.substr(0, 16));
    EXPECT_EQ(plan["commitment"], "sha256:" + c.digest);
    EXPECT_EQ(plan["commitment_file_written"], true);
    std::string file = (dir.path() / "plans" / ("omni-" + c.digest.substr(0, 16) + ".json")).string();
    EXPECT_EQ(plan["committed_to"], file);
    // The file holds the plan as planned, pretty, without the write flag.
    auto stored = qy::fs::read_file(file);
    ASSERT_TRUE(stored);
    // The write flag exists only in the returned plan, since it is the outcome of writing the
    // file. It has to go before the two are compared.
    json expected = plan;
    expected.erase("commitment_file_written");
    EXPECT_EQ(*stored, qy::json::dump(expected, qy::json::Style::pretty));
  }
  // This is the plan before commit_plan, so it has no id, commitment or path yet. Keys come out
  // sorted, and a missing filter is written as null.
  EXPECT_EQ(qy::json::dump(os::build_plan(os::read_options({{"sparql", "0"}}, "foo").value(), *none).plan),
            R"({"cost_unit":"query-step","cursor":"0","executed":false,"options":{"concurrency":24,)"
            R"("include_sparql":false,"limit":50,"max_pages":3,"per_source":3,"source_filter":null},)"
            R"("planner":"quillory omnisearch query planner","protocol":"jolv-omnisearch-plan/1","query":"foo",)"
            R"("sources":[],"steps":[],"total_estimated_cost":0})");
}

TEST_F(OmniPlan, SourcesStepsAndCosts) {
  auto t = table_of(dir.path() / "m", {{"c.json", builtin("c")},
                                       {"a.json", builtin("a")},
                                       {"b.json", builtin("b")},
                                       {"x.json", exec("x")},
                                       {"o.json", builtin("omnisearch")},
                                       {"bad.json", R"({"name":"bad","provider":{"kind":"builtin","route":"nope"}})"}});
  // Shows that the bad mount was found and is listed with an error. Its absence from the sources
  // below is then the planner's choice and not a file that was never read.
  ASSERT_TRUE(t->find("bad") && t->find("bad")->error);
  auto built = os::build_plan(os::read_options({}, "q").value(), *t);
  // The order is by name, not by file creation. The mount named omnisearch is left out along with
  // the faulty one.
  EXPECT_EQ(built.sources, (std::vector<std::string>{"a", "b", "c", "x"}));
  EXPECT_EQ(built.plan["total_estimated_cost"], 26);  // 3 × (2 + 3) + (6 + 3) + 2
  // Four sources with two steps each fill places 0 to 7, so the SELECT step is number 8. The check
  // must stop the test on failure, because the lines below index up to that place.
  ASSERT_EQ(built.select_step, 8u);
  const auto& steps = built.plan["steps"];
  // Mount x sorts last and holds places 6 and 7. Its two steps refer to each other: the api step
  // names html:x as its fallback, and the html step names api:x as its condition.
  EXPECT_EQ(qy::json::dump(steps[6]),
            R"({"estimated_cost":3,"fallback_step":"html:x","id":"api:x","kind":"source","method":"search_api",)"
            R"("path":"api/search","provider":"exec","source":"x","status":"planned"})");
  EXPECT_EQ(qy::json::dump(steps[7]),
            R"({"conditional_on":"api:x","estimated_cost":6,"id":"html:x","kind":"source","max_pages":3,)"
            R"("method":"html_pages","provider":"exec","source":"x","status":"planned"})");
  EXPECT_EQ(steps[8]["id"], "sparql:letta");
  EXPECT_EQ(steps[8]["endpoint"], "http://127.0.0.1:8088/api/sparql");
  EXPECT_EQ(steps[8]["estimated_cost"], 2);
  EXPECT_EQ(steps[8]["query"].get<std::string>().substr(0, 20), "SELECT ?s ?path ?des");

  // pages=0 plans one page; a filter of blanks and commas plans no mount.
  auto one = os::build_plan(os::read_options({{"pages", "0"}, {"source", "a,"}}, "q").value(), *t);
  // The html cost moves with the page count. The figures fit the api cost plus one per page: for x
  // that is 3 + 3 = 6, and for a builtin mount with one page 1 + 1 = 2.
  EXPECT_EQ(one.plan["steps"][1]["estimated_cost"], 2);
  EXPECT_EQ(one.plan["options"]["source_filter"], json::parse(R"(["a"])"));
  auto blank = os::build_plan(os::read_options({{"source", " , "}}, "q").value(), *t);
  EXPECT_TRUE(blank.sources.empty());
  // An empty filter is stored as an empty array, not as null, so it commits to a different plan
  // than a query without a filter.
  EXPECT_EQ(blank.plan["options"]["source_filter"], json::array());

  // The same query over the same table commits to the same plan.
  auto first = os::commit_plan(os::build_plan(os::read_options({}, "q").value(), *t).plan);
  auto second = os::commit_plan(os::build_plan(os::read_options({}, "q").value(), *t).plan);
  EXPECT_EQ(first.second, second.second);
}

TEST_F(OmniPlan, UnwritableDirectoryStillCommits) {
  // A regular file stands where the parent directory should be, so creating the plan directory
  // fails whatever rights the test runs with.
  std::ofstream(dir.path() / "file") << "x";
  env.set("JOLV_OMNISEARCH_PLAN_DIR", (dir.path() / "file" / "plans").string());
  auto [plan, digest] = os::commit_plan(os::build_plan(os::read_options({}, "q").value(), *table_of(dir.path() / "e", {})).plan);
  // The failed write shows only in the flag. The plan still gets its full digest of 64 hex digits.
  EXPECT_EQ(plan["commitment_file_written"], false);
  EXPECT_EQ(digest.size(), 64u);
}

TEST_F(OmniPlan, PlanFilesAreCappedOldestFirst) {
  fs::path plans = dir.path() / "plans";
  fs::create_directories(plans);
  auto old = fs::file_time_type::clock::now() - std::chrono::hours(1);
  // Counting from 0 up to and including the cap plants one file too many, and the commit below
  // adds another.
  for (std::size_t i = 0; i <= os::kMaxPlanFiles; ++i) {
    fs::path p = plans / fmt_name(i);
    std::ofstream(p) << "{}";
    // The time is set after the write, which would otherwise reset it. One second per file makes
    // age follow the number, and the 1,002 oldest all lie well before the fresh plan's own write.
    fs::last_write_time(p, old + std::chrono::seconds(i));
  }
  std::ofstream(plans / "notes.txt") << "kept";
  auto [plan, digest] = os::commit_plan(os::build_plan(os::read_options({}, "fresh").value(), *table_of(dir.path() / "e", {})).plan);
  std::size_t count = 0;
  for (const auto& e : fs::directory_iterator(plans))
    if (e.path().filename().string().starts_with("omni-")) ++count;
  // One step below the cap: 10,002 plans, the 1,002 oldest removed.
  EXPECT_EQ(count, 9000u);
  EXPECT_TRUE(fs::exists(plans / (plan["plan_id"].get<std::string>() + ".json")));
  EXPECT_FALSE(fs::exists(plans / fmt_name(0)));
  // Files 0 to 1001 are the 1,002 removed, so this pair checks both sides of the cut.
  EXPECT_FALSE(fs::exists(plans / fmt_name(1001)));
  EXPECT_TRUE(fs::exists(plans / fmt_name(1002)));
  EXPECT_TRUE(fs::exists(plans / "notes.txt"));

  // The next writes only count: an old plan planted now survives them.
  fs::path planted = plans / fmt_name(0);
  std::ofstream(planted) << "{}";
  fs::last_write_time(planted, old);
  // Each query differs and so gives a new plan file. About 9,021 files remain, below the cap, so
  // no sweep is due.
  for (int i = 0; i < 20; ++i)
    os::commit_plan(os::build_plan(os::read_options({}, "again " + std::to_string(i)).value(), *table_of(dir.path() / "e", {})).plan);
  EXPECT_TRUE(fs::exists(planted));
}

TEST_F(OmniPlan, PlanRoute) {
  fs::path plans = dir.path() / "plans";
  fs::create_directories(plans);
  // The keys are out of order on purpose: the route answers with them sorted, so it parses the
  // file and writes it anew.
  std::ofstream(plans / "omni-good.json") << R"({"b":1,"a":[true]})";
  std::ofstream(plans / "omni-broken.json") << R"({"a":)";
  struct Case {
    std::string id;
    int status;
    std::string body;
  };
  std::string d = plans.string();
  // An id of 96 characters passes the check and fails only at the missing file, while 97 is
  // refused outright. A dot, a slash, a non-ASCII letter and an empty id are refused too, before a
  // path matters. The broken file holds five characters, hence column 5. One literal needs the J
  // delimiter because its text contains a closing parenthesis followed by a quote, which would end
  // a plain raw string.
  for (const auto& c : std::vector<Case>{
           {std::string(97, 'a'), 400, R"({"error":"invalid plan id","ok":false})"},
           {"a.b", 400, R"({"error":"invalid plan id","ok":false})"},
           {"a/b", 400, R"({"error":"invalid plan id","ok":false})"},
           {"Öl", 400, R"({"error":"invalid plan id","ok":false})"},
           {"", 400, R"({"error":"invalid plan id","ok":false})"},
           {std::string(96, 'a'), 404,
            R"({"dir":")" + d + R"(","error":"no committed plan ')" + std::string(96, 'a') +
                R"J(': No such file or directory (os error 2)","ok":false})J"},
           {"omni-broken", 500, R"({"error":"stored plan: EOF while parsing a value at line 1 column 5","ok":false})"},
           {"omni-good", 200, R"({"a":[true],"b":1})"},
       }) {
    // Calls the handler directly, so ids with a slash or no characters reach it without a router
    // in between.
    auto r = os::plan(c.id);
    EXPECT_EQ(r.status, c.status) << c.id;
    EXPECT_EQ(r.body, c.body) << c.id;
  }
}

}  // namespace
