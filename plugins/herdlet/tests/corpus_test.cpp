// The fork and branch listings over the fixture inventory.
#include <gtest/gtest.h>

#include "plugins/herdlet/tests/herdlet_fixture.hpp"

namespace {

using herdlet_test::Herdlet;
namespace kit = qy::plugin::kit;

// Points the plugin at the checked-in inventory and builds the answer prefix that both listings
// share. The answers are compared as whole strings, so key order and the spelling of numbers count
// as much as the values.
struct Corpus : Herdlet {
  std::string inventory;
  // The base SetUp runs first because it prepares the keys that this one then changes.
  void SetUp() override {
    Herdlet::SetUp();
    inventory = std::string(HERDLET_FIXTURES) + "/inventory.json";
    // The key names the JSON file itself here, and the answers repeat that path unchanged as
    // "inventory".
    keys["corpus"] = inventory;
  }
  // Gives the answer up to and including "counts", without a closing brace, so the caller appends
  // the rest. The counts are copied from the inventory as written: tags stays 2.0 and the nulls
  // stay null.
  std::string head(const std::string& op) const {
    return R"({"ok":true,"operation":")" + op + R"(","inventory":)" + kit::q(inventory) +
           R"(,"generated_at":"2026-12-30T08:00:00Z","counts":{"forks":5,"fork_branches":null,"upstream_branches":3,"branches":8,"tags":2.0,"archived_forks":1,"fork_errors":null})";
  }
};

// Forks are expected field by field in this order. Alice has all fields filled, and her
// branch_count of 2 covers the branches main and Main.
const std::string kAlice =
    R"({"full_name":"alice/wrangler-legacy","owner":"alice","name":"wrangler-legacy","default_branch":"main","pushed_at":"2026-11-01T10:00:00Z","created_at":"2021-03-04T05:06:07Z","size_kb":2048,"archived":false,"disabled":false,"stars":12,"language":"Rust","branch_count":2,"clone_url":"https://github.com/alice/wrangler-legacy.git","html_url":"https://github.com/alice/wrangler-legacy"})";
// The size must come back as 1.5e3 rather than 1500, which shows that the number's text is passed
// through. Missing values are written as null and not left out.
const std::string kBob =
    R"({"full_name":"bob/wrangler","owner":"bob","name":"wrangler","default_branch":"master","pushed_at":null,"created_at":null,"size_kb":1.5e3,"archived":true,"disabled":false,"stars":0,"language":null,"branch_count":2,"clone_url":null,"html_url":null})";
// Only the full name and the name contain "main" here, as the default branch is dev. The filter
// cases below rely on that.
const std::string kCarol =
    R"({"full_name":"Carol/Mainline","owner":"Carol","name":"Mainline","default_branch":"dev","pushed_at":null,"created_at":null,"size_kb":null,"archived":false,"disabled":false,"stars":null,"language":null,"branch_count":1,"clone_url":null,"html_url":null})";
// A fork without branches reports 0, not null.
const std::string kDave =
    R"({"full_name":"dave/wrangler-legacy","owner":"dave","name":"wrangler-legacy","default_branch":null,"pushed_at":null,"created_at":null,"size_kb":null,"archived":false,"disabled":false,"stars":null,"language":null,"branch_count":0,"clone_url":null,"html_url":null})";
// No full name: it takes the count of branches whose fork is "".
const std::string kErin =
    R"({"full_name":null,"owner":"erin","name":null,"default_branch":null,"pushed_at":null,"created_at":null,"size_kb":null,"archived":false,"disabled":false,"stars":null,"language":null,"branch_count":1,"clone_url":null,"html_url":null})";

// The upstream block appears in the fork listing only. Its tags value of 1 is separate from the
// 2.0 under "counts".
const std::string kUpstream =
    R"(,"upstream":{"full_name":"cloudflare/wrangler-legacy","default_branch":"master","upstream_branches":3,"tags":1})";

// Checks that filtering comes first and paging second: "total" stays 5, "matched" counts the forks
// left by the filter, and offset and limit then cut the page.
TEST_F(Corpus, ForkPages) {
  struct Case {
    std::string args;
    std::string tail;  // from "matched" on
  };
  // A limit of 0, also the default, means no limit. Offset 9 is past the five forks and gives an
  // empty page, not an error. "MAIN" ignores case and finds Carol/Mainline but not Alice, whose
  // default branch is main, so that field is not searched. "Wrangler-L" matches Alice and Dave,
  // and offset 1 leaves Dave. Erin has no full name and is found by owner.
  const Case cases[] = {
      {R"({"limit":2,"offset":1})", R"("matched":5,"offset":1,"limit":2,"forks":[)" + kBob + "," + kCarol + "]}"},
      {R"({"offset":9})", R"("matched":5,"offset":9,"limit":0,"forks":[]})"},
      {R"({"offset":3,"limit":1000})", R"("matched":5,"offset":3,"limit":1000,"forks":[)" + kDave + "," + kErin + "]}"},
      {"{}", R"("matched":5,"offset":0,"limit":0,"forks":[)" + kAlice + "," + kBob + "," + kCarol + "," + kDave + "," +
                 kErin + "]}"},
      {R"({"filter":"MAIN"})", R"("matched":1,"offset":0,"limit":0,"forks":[)" + kCarol + "]}"},
      {R"({"filter":"Wrangler-L","offset":1})", R"("matched":2,"offset":1,"limit":0,"forks":[)" + kDave + "]}"},
      {R"({"filter":"ERIN"})", R"("matched":1,"offset":0,"limit":0,"forks":[)" + kErin + "]}"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(call("wrangler_forks", c.args), head("wrangler_forks") + kUpstream + R"(,"total":5,)" + c.tail) << c.args;
}

// Builds one expected branch row. The sha is inserted as raw JSON, so callers pass either a quoted
// string or a bare null.
std::string branch(const std::string& fork, const std::string& name, const std::string& sha, bool prot, bool def,
                   bool up) {
  auto b = [](bool v) { return v ? "true" : "false"; };
  return R"({"fork":)" + kit::q(fork) + R"(,"name":)" + kit::q(name) + R"(,"sha":)" + sha + R"(,"protected":)" +
         b(prot) + R"(,"default":)" + b(def) + R"(,"upstream":)" + b(up) + "}";
}

TEST_F(Corpus, BranchPagesAndFilters) {
  const std::string main = branch("alice/wrangler-legacy", "main", R"("a1")", true, true, false);
  const std::string upper_main = branch("alice/wrangler-legacy", "Main", R"("a2")", false, false, false);
  const std::string master = branch("bob/wrangler", "master", R"("b1")", false, true, false);
  const std::string domain = branch("bob/wrangler", "domain-fix", "null", false, false, false);
  const std::string dev = branch("Carol/Mainline", "dev", R"("c1")", false, true, false);
  // This row and blank-fork both print an empty fork, yet Erin's expected branch_count is 1, so
  // the two are not counted alike.
  const std::string orphan = branch("", "orphan", R"("o1")", false, false, false);
  // The upstream's own branches are listed among those of the forks. This one is named master but
  // is not flagged as default, which keeps it out of default_only.
  const std::string upstream = branch("cloudflare/wrangler-legacy", "master", R"("u1")", false, false, true);
  const std::string blank = branch("", "blank-fork", "null", false, false, false);
  struct Case {
    std::string args;
    std::string tail;
  };
  // Without a limit the page size is 100, and an explicit 0 lifts it. The filter looks at both
  // fork and branch name: "MAIN" finds main, Main, domain-fix (do-main-fix) and dev, the last
  // through Carol/Mainline. Several conditions must all hold, so "master" with "cloud" drops Bob's
  // master. The string "true" does not switch on default_only, hence 8 matches there.
  const Case cases[] = {
      {"{}", R"("matched":8,"offset":0,"limit":100,"branches":[)" + main + "," + upper_main + "," + master + "," +
                 domain + "," + dev + "," + orphan + "," + upstream + "," + blank + "]}"},
      {R"({"limit":0,"offset":6})", R"("matched":8,"offset":6,"limit":0,"branches":[)" + upstream + "," + blank + "]}"},
      {R"({"filter":"MAIN"})", R"("matched":4,"offset":0,"limit":100,"branches":[)" + main + "," + upper_main + "," +
                                   domain + "," + dev + "]}"},
      {R"({"default_only":true})", R"("matched":3,"offset":0,"limit":100,"branches":[)" + main + "," + master + "," +
                                       dev + "]}"},
      {R"({"default_only":"true","limit":1,"offset":1})", R"("matched":8,"offset":1,"limit":1,"branches":[)" +
                                                             upper_main + "]}"},
      {R"({"fork":"BOB","name":"FIX"})", R"("matched":1,"offset":0,"limit":100,"branches":[)" + domain + "]}"},
      {R"({"name":"master","filter":"cloud"})", R"("matched":1,"offset":0,"limit":100,"branches":[)" + upstream + "]}"},
      {R"({"fork":"alice","default_only":true,"offset":1})", R"("matched":1,"offset":1,"limit":100,"branches":[]})"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(call("wrangler_branches", c.args), head("wrangler_branches") + R"(,"total":8,)" + c.tail) << c.args;
}

// Uses the plain fixture, whose corpus is a directory holding inventory.json. Each of the three
// sections has the wrong JSON type.
TEST_F(Herdlet, ListingsOfAnInventoryWithoutArrays) {
  herdlet_test::touch(path("corpus/inventory.json"), R"({"forks":{"a":1},"branches":"none","upstream":[]})");
  // The names under "counts" are still printed when the inventory has none, each as null.
  const std::string nulls =
      R"("generated_at":null,"counts":{"forks":null,"fork_branches":null,"upstream_branches":null,"branches":null,"tags":null,"archived_forks":null,"fork_errors":null})";
  // A section of the wrong type reads as an empty one: no forks, null names, and 0 for the two
  // upstream numbers. The answer is still ok.
  EXPECT_EQ(call("wrangler_forks", "{}"),
            R"({"ok":true,"operation":"wrangler_forks","inventory":)" + kit::q(path("corpus/inventory.json")) + "," +
                nulls +
                R"(,"upstream":{"full_name":null,"default_branch":null,"upstream_branches":0,"tags":0},"total":0,"matched":0,"offset":0,"limit":0,"forks":[]})");
  // The default limit of 100 is reported even when there is nothing to list.
  EXPECT_EQ(call("wrangler_branches", "{}"),
            R"({"ok":true,"operation":"wrangler_branches","inventory":)" + kit::q(path("corpus/inventory.json")) + "," +
                nulls + R"(,"total":0,"matched":0,"offset":0,"limit":100,"branches":[]})");
}

}  // namespace
