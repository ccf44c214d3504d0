#include <gtest/gtest.h>

#include "lib/fs/fs.hpp"
#include "queravel/queue/listing.hpp"
#include "tests/support/github/github_standin.hpp"
#include "tests/support/support.hpp"

namespace queravel::queue {
namespace {

using qy::testing::Answer;
using qy::testing::GithubStandin;

std::string page_target(int page) {
  return "/orgs/orvanel/repos?per_page=100&page=" + std::to_string(page) + "&sort=pushed";
}

// Gives a test its own cache folder and server. The constructor sets QUERAVEL_ROOT, so the fixture
// must exist before org_repos is called, or the cache would land elsewhere.
struct OrgFixture {
  qy::testing::TempDir root;
  qy::testing::ScopedEnv env;
  GithubStandin hub;
  OrgFixture() { env.set("QUERAVEL_ROOT", root.path().string()); }
  gh::Api api() {
    gh::Options o;
    o.root = hub.root();
    o.sleep = [](std::chrono::seconds) {};
    return *gh::Api::make("t", o);
  }
  // Where org_repos keeps the list for a date; tests read this file, plant one in advance or check
  // that none was written.
  std::filesystem::path cache(const std::string& date) {
    return root.path() / "data/repo-watch" / ("org-" + date + ".json");
  }
};

// A page with fewer than 100 entries ends the paging. So 100 repositories take 2 requests, the
// second one empty, and 150 also take 2, with 50 on the last page. The limit is 59 pages, so 6000
// repositories give 5900 entries.
TEST(OrgRepos, PagingAndTheDaysCache) {
  struct Case {
    int repos;
    std::size_t requests;
  };
  for (const Case c : {Case{0, 1}, Case{100, 2}, Case{150, 2}, Case{6000, 59}}) {
    OrgFixture f;
    // Pages go up to 61, past the limit, so that stopping after 59 is the code's own doing and not
    // a lack of answers. For 150 repositories, page 2 starts at 100 and holds 50, and page 3 is
    // clamped to 0.
    for (int p = 1; p <= 61; ++p) {
      const int from = (p - 1) * 100;
      f.hub.org_page(p, from, std::max(0, std::min(100, c.repos - from)));
    }
    auto api = f.api();
    auto list = org_repos(api, "2026-11-24", false);
    ASSERT_TRUE(list) << list.error();
    EXPECT_EQ(list->size(), std::min<std::size_t>(c.repos, 5900)) << c.repos;
    EXPECT_EQ(f.hub.requests().size(), c.requests) << c.repos;
    EXPECT_EQ(f.hub.count(page_target(60)), 0u);
    if (!list->empty()) {
      EXPECT_EQ((*list)[0],
                (Listing{"r0", "orvanel/r0", "Rust", false, "2026-11-01T00:00:00Z", "main"}));
    }
    // The same date again: no request, the same records in the same order.
    auto again = org_repos(api, "2026-11-24", false);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *list);
    EXPECT_EQ(f.hub.requests().size(), c.requests);
  }
}

// Follows the request count through the cache rules: the first call asks (1), a forced refresh
// asks again (2), a valid cached file asks nothing (still 2), and a damaged file asks once more
// (3).
TEST(OrgRepos, CacheFormRefreshAndDamage) {
  OrgFixture f;
  f.hub.answer(page_target(1), Answer{200, R"([{"name":"a","full_name":"orvanel/a","x":1}])"});
  auto api = f.api();
  ASSERT_TRUE(org_repos(api, "2026-11-24", false));
  // The cache holds just the known fields: the extra x is gone, missing optional ones are written
  // as null and a missing fork as false.
  EXPECT_EQ(qy::fs::read_file(f.cache("2026-11-24")).value_or(""),
            R"([{"name":"a","full_name":"orvanel/a","language":null,"fork":false,"pushed_at":null,"default_branch":null}])");
  ASSERT_TRUE(org_repos(api, "2026-11-24", true));
  EXPECT_EQ(f.hub.requests().size(), 2u);

  // An empty array is a valid cached list and must not be taken for a missing cache.
  ASSERT_TRUE(qy::fs::write_atomic(f.cache("2026-11-25"), "[]"));
  auto empty = org_repos(api, "2026-11-25", false);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  EXPECT_EQ(f.hub.requests().size(), 2u);

  ASSERT_TRUE(qy::fs::write_atomic(f.cache("2026-11-26"), "[{\"name\":"));
  auto fresh = org_repos(api, "2026-11-26", false);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->size(), 1u);
  EXPECT_EQ(f.hub.requests().size(), 3u);
  // The damaged file has been replaced by the fresh list, so the next call for that date can use
  // it.
  EXPECT_TRUE(qy::fs::read_file(f.cache("2026-11-26"))->starts_with("[{\"name\":\"a\""));
}

// A failed listing must leave no cache file, or later calls on the same date would read the
// failure's leftovers instead of asking again. Only the start of each message is compared.
TEST(OrgRepos, Errors) {
  const std::pair<Answer, std::string> cases[] = {
      {Answer{200, R"({"message":"x"})"}, "org listing is not an array"},
      {Answer{200, R"([{"full_name":"orvanel/a"}])"}, "org listing row: missing field `name`"},
      {Answer{200, R"(["x"])"}, "org listing row: invalid type: string \"x\", expected struct Listing"},
      {Answer{404, R"({"message":"Not Found"})"}, R"(HTTP 404: {"message":"Not Found"})"},
  };
  for (const auto& [answer, want] : cases) {
    OrgFixture f;
    f.hub.answer(page_target(1), answer);
    auto api = f.api();
    auto r = org_repos(api, "2026-11-24", false);
    ASSERT_FALSE(r) << want;
    EXPECT_TRUE(r.error().starts_with(want)) << r.error();
    EXPECT_FALSE(std::filesystem::exists(f.cache("2026-11-24")));
  }
}

// A repository is selected for its language, which must be exactly "Rust" (so "rust" is left out),
// or for its name, where MCPServer matches with or without the hyphen. The input order is kept.
TEST(Listings, SelectionAndIndex) {
  const std::vector<Listing> all = {
      {"MyMCPServer", "orvanel/MyMCPServer", "Go", false, std::nullopt, std::nullopt},
      {"tool", "orvanel/tool", "Rust", false, std::nullopt, std::nullopt},
      {"lower", "orvanel/lower", "rust", false, std::nullopt, std::nullopt},
      {"MCP-Server", "orvanel/MCP-Server", "Shell", false, std::nullopt, std::nullopt},
      {"other", "orvanel/other", std::nullopt, false, std::nullopt, std::nullopt},
  };
  std::vector<std::string> names;
  for (const auto& l : select(all)) names.push_back(l.name);
  EXPECT_EQ(names, (std::vector<std::string>{"MyMCPServer", "tool", "MCP-Server"}));

  // Keys are case-sensitive, so o/x and O/X are separate entries. When a name comes twice the
  // later one wins, hence language B.
  const auto idx = index_by_full_name({{"x", "o/x", "A", false, {}, {}},
                                       {"X", "O/X", {}, false, {}, {}},
                                       {"x", "o/x", "B", false, {}, {}}});
  EXPECT_EQ(idx.size(), 2u);
  EXPECT_EQ(idx.at("o/x").language, "B");
}

TEST(Listings, LastPage) {
  // The number is read after the first "page=" in the last link. In the third link that text first
  // occurs inside per_page=100, so the result is 100. No digits there, or no last link, gives
  // nothing.
  const std::pair<const char*, std::optional<std::uint64_t>> cases[] = {
      {R"(<https://api.github.com/r?page=2>; rel="next", <https://api.github.com/r?page=7>; rel="last")", 7},
      {R"(<https://api.github.com/r?page=x>; rel="last")", std::nullopt},
      {R"(<https://api.github.com/r?per_page=100&page=3>; rel="last")", 100},
      {R"(<https://api.github.com/r?page=3>; rel="next")", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [link, want] : cases) EXPECT_EQ(last_page(link), want) << link;
}

// The filters return pointers into rows, so the vector gets its full size first and must not grow
// while results are in use. Each row is set up to match certain filters and no others.
TEST(Listings, RowPredicates) {
  std::vector<Row> rows(4);
  rows[0].open_prs = 2;
  rows[0].mirror = "/m/a";
  rows[1].upstream = Upstream{"p", 3, std::nullopt, std::nullopt, std::nullopt};
  rows[1].new_refs = {"refs/heads/x"};
  rows[2].fetch = FetchFact{1, 0, ""};
  rows[2].mirror = "/m/c";
  rows[3].recent_forks = {ForkFact{"a/b", "t"}, ForkFact{"c/d", "u"}};
  // A moved head counts as movement even with 0 commits, as after a rewind.
  rows[3].head_moved = HeadMoved{"a", "b", 0};
  EXPECT_EQ(with_open_prs(rows), std::vector<const Row*>{&rows[0]});
  EXPECT_EQ(behind_parent(rows), std::vector<const Row*>{&rows[1]});
  EXPECT_EQ(moved(rows), (std::vector<const Row*>{&rows[1], &rows[3]}));
  EXPECT_EQ(without_mirror(rows), (std::vector<const Row*>{&rows[1], &rows[3]}));
  EXPECT_EQ(fetch_failed(rows), std::vector<const Row*>{&rows[2]});
  // One pair per fork, not per row: both come from the last row.
  EXPECT_EQ(fork_pairs(rows).size(), 2u);
}

}  // namespace
}  // namespace queravel::queue
