#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "queravel/queue/github_facts.hpp"
#include "queravel/queue/mirror.hpp"
#include "tests/support/github/github_standin.hpp"

namespace queravel::queue {
namespace {

using qy::testing::Answer;
using qy::testing::GithubStandin;

// Answers are looked up by the full target, query included, so these two strings pin the page size
// and sort order that the code asks for.
const std::string kPulls = "/repos/orvanel/x/pulls?state=open&per_page=100";
const std::string kForks = "/repos/orvanel/x/forks?sort=newest&per_page=5";

struct Hub {
  GithubStandin hub;
  gh::Api api() {
    gh::Options o;
    o.root = hub.root();
    // Any wait the client makes through this hook returns at once, which keeps the tests with
    // failing answers fast.
    o.sleep = [](std::chrono::seconds) {};
    return *gh::Api::make("t", o);
  }
};

Listing listing(bool fork = false) {
  Listing l;
  l.name = "x";
  l.full_name = "orvanel/x";
  l.fork = fork;
  l.default_branch = "main";
  return l;
}

// The body of a pull request page with n items. Numbers run up from 100 and the day cycles through
// 20 to 29, so item 12 is number 112, dated 2026-11-22. Zero gives an empty array.
std::string prs(int n) {
  nlohmann::json a = nlohmann::json::array();
  for (int i = 0; i < n; ++i)
    a.push_back({{"number", 100 + i}, {"title", fmt::format("PR {}", i)}, {"updated_at", "2026-11-2" + std::to_string(i % 10) + "T00:00:00Z"}});
  return a.dump();
}

const std::string kNext = "<https://api.github.com/repositories/1/pulls?state=open&per_page=100&page=2>; rel=\"next\"";
const std::string kLast = "<https://api.github.com/repositories/1/pulls?state=open&per_page=100&page=3>; rel=\"last\"";

// The note needs two things together: 100 items on the page and a first rel="last" link whose page
// number is above 1. So 99 items with a good link give none, and neither do 100 items whose last
// link says page 1, while page 2 is enough.
TEST(OpenPrs, TheNoteNeedsAFullPageWithALastLink) {
  struct Case {
    int items;
    std::optional<std::string> link;
    bool note;
  };
  const Case cases[] = {
      {100, kNext + ", " + kLast, true},
      {100, std::nullopt, false},
      {100, kNext, false},
      {99, kNext + ", " + kLast, false},
      {100, "<https://x/?page=1x>; rel=\"last\"", false},        // the digit 1, then a non-digit
      {100, "<https://x/?page=x>; rel=\"last\"", false},         // no digit
      {100, "<https://x/>; rel=\"last\", " + kLast, false},       // no page= in the first last link
      {100, "<https://x/?page=2>; rel=\"last\"", true},
  };
  for (const auto& c : cases) {
    Hub h;
    h.hub.answer(kPulls, Answer{200, prs(c.items), c.link});
    auto api = h.api();
    Row row = row_of(listing());
    open_prs(api, listing(), row);
    // The count is what this one page holds, even when the note says there are more.
    EXPECT_EQ(row.open_prs, static_cast<std::uint64_t>(c.items));
    // The list of titles stops at five, however many items were counted.
    EXPECT_EQ(row.pr_list.size(), 5u);
    EXPECT_EQ(row.open_prs_note.has_value(), c.note) << c.link.value_or("(none)");
    if (c.note) {
      EXPECT_EQ(row.open_prs_note, "more than 100; paging needed");
    }
    EXPECT_FALSE(row.pr_error);
  }
}

// The count covers the whole array: 5 items written out plus 25 in the loop make 30. The list
// looks at the first five places only. Four of those lack a date or have a number that is not a
// non-negative integer, so one is left, and the well-formed later items do not move up to fill the
// gaps.
TEST(OpenPrs, ItemsThatCannotBeListedAreDroppedButCounted) {
  nlohmann::json a = nlohmann::json::array();
  a.push_back({{"number", 1}, {"title", "ok one"}, {"updated_at", "u1"}});
  a.push_back({{"number", 2}, {"title", "no date"}});
  a.push_back({{"number", 12.0}, {"title", "float"}, {"updated_at", "u"}});
  a.push_back({{"number", -3}, {"title", "negative"}, {"updated_at", "u"}});
  a.push_back({{"number", "12"}, {"title", "string"}, {"updated_at", "u"}});
  for (int i = 0; i < 25; ++i) a.push_back({{"number", 50 + i}, {"title", "later"}, {"updated_at", "u"}});
  Hub h;
  h.hub.answer(kPulls, Answer{200, a.dump()});
  auto api = h.api();
  Row row = row_of(listing());
  open_prs(api, listing(), row);
  EXPECT_EQ(row.open_prs, 30u);
  EXPECT_EQ(row.pr_list, (std::vector<PrTitle>{{1, "ok one", "u1"}}));
}

// Limits count characters, not bytes, so a two-byte letter is never split. A title keeps 90
// characters. An error keeps 120 with its prefix: "HTTP 500: " takes 10 and leaves 110 for the
// body.
TEST(OpenPrs, TitlesAndErrorsAreCutInCharacters) {
  std::string wide;
  for (int i = 0; i < 120; ++i) wide += "\u00e9";
  nlohmann::json a = nlohmann::json::array();
  a.push_back({{"number", 1}, {"title", std::string(120, 't')}, {"updated_at", "u"}});
  a.push_back({{"number", 2}, {"title", wide}, {"updated_at", "u"}});
  Hub h;
  h.hub.answer(kPulls, Answer{200, a.dump()});
  auto api = h.api();
  Row row = row_of(listing());
  open_prs(api, listing(), row);
  ASSERT_EQ(row.pr_list.size(), 2u);
  EXPECT_EQ(row.pr_list[0].title, std::string(90, 't'));
  EXPECT_EQ(row.pr_list[1].title.size(), 180u);  // 90 characters of two bytes

  Hub bad;
  bad.hub.answer(kPulls, Answer{500, std::string(300, 'b')});
  auto api2 = bad.api();
  Row r2 = row_of(listing());
  open_prs(api2, listing(), r2);
  EXPECT_FALSE(r2.open_prs);
  EXPECT_EQ(r2.pr_error, "HTTP 500: " + std::string(110, 'b'));
  // A failed request leaves the count unset and the row's text says null, which keeps it apart
  // from a true count of 0.
  EXPECT_NE(write_row_text(r2).find("\"open_prs\": null"), std::string::npos);
}

// A 200 answer that is not an array counts as zero pull requests and sets no error, just like an
// empty array.
TEST(OpenPrs, OddAnswers) {
  struct Case {
    const char* body;
    std::uint64_t count;
  };
  for (auto c : {Case{"[]", 0}, Case{R"({"message":"odd"})", 0}}) {
    Hub h;
    h.hub.answer(kPulls, Answer{200, c.body});
    auto api = h.api();
    Row row = row_of(listing());
    open_prs(api, listing(), row);
    EXPECT_EQ(row.open_prs, c.count) << c.body;
    EXPECT_TRUE(row.pr_list.empty());
    EXPECT_FALSE(row.pr_error);
  }
}

// The row may carry facts from an earlier run. A good answer must clear the old error and note and
// replace the list, or the row would show a stale failure beside new numbers.
TEST(OpenPrs, AFreshAnswerReplacesAnEarlierRunsFacts) {
  Hub h;
  h.hub.answer(kPulls, Answer{200, prs(2)});
  auto api = h.api();
  Row row = row_of(listing());
  row.pr_error = "HTTP 502: earlier";
  row.open_prs_note = "more than 100; paging needed";
  row.pr_list = {{9, "old", "u"}};
  open_prs(api, listing(), row);
  EXPECT_EQ(row.open_prs, 2u);
  EXPECT_FALSE(row.pr_error);
  EXPECT_FALSE(row.open_prs_note);
  EXPECT_EQ(row.pr_list.size(), 2u);
}

// Getting the distance takes two requests: the fork's own record names the parent, then a compare
// runs from the parent's branch to owner:branch of the fork. Each case lists the answers for that
// path and the whole Upstream expected, so a field set by mistake fails too.
TEST(ForkDistance, Table) {
  struct Case {
    const char* what;
    Listing l;
    std::vector<std::pair<std::string, Answer>> answers;
    Upstream want;
  };
  Listing fork = listing(true);
  Listing no_branch = fork;
  no_branch.default_branch.reset();
  Listing no_owner = fork;
  // With no slash in the full name, the whole name serves as the owner in the compare target,
  // giving lonely:main.
  no_owner.full_name = "lonely";
  const std::string rec = "/repos/orvanel/x";
  const std::string parent = R"({"parent":{"full_name":"up/x","default_branch":"trunk"}})";
  const std::string cmp = "/repos/up/x/compare/trunk...orvanel:main";
  auto up = [](std::optional<std::uint64_t> behind, std::optional<std::uint64_t> ahead,
               std::optional<std::string> status) {
    Upstream u;
    u.parent = "up/x";
    u.behind_by = behind;
    u.ahead_by = ahead;
    u.status = std::move(status);
    return u;
  };
  Upstream parent_missing;
  parent_missing.error = "no parent object on a fork";
  Upstream record_failed;
  // This error is cut at 100 characters in total: "detail: HTTP 404: " is 18 long, which leaves 82
  // of the body.
  record_failed.error = "detail: HTTP 404: " + std::string(100 - 18, 'n');
  // The parent is already known when the compare fails, so it stays in the result beside the
  // error. Here the cut is at 120 characters, prefix included.
  Upstream compare_failed = up({}, {}, {});
  compare_failed.error = "HTTP 500: " + std::string(110, 'c');
  // A missing branch on either side falls back to main. Values of the wrong kind, such as -1, 2.5
  // or the text "3" for a count, are left unset without an error, while a parent without a usable
  // name counts as no parent at all.
  const Case cases[] = {
      {"numbers", fork, {{rec, {200, parent}}, {cmp, {200, R"({"behind_by":4,"ahead_by":0,"status":"behind"})"}}}, up(4, 0, "behind")},
      {"bad numbers", fork, {{rec, {200, parent}}, {cmp, {200, R"({"behind_by":-1,"ahead_by":2.5,"status":3})"}}}, up({}, {}, {})},
      {"number as text", fork, {{rec, {200, parent}}, {cmp, {200, R"({"behind_by":"3"})"}}}, up({}, {}, {})},
      {"no parent branch", fork, {{rec, {200, R"({"parent":{"full_name":"up/x"}})"}}, {"/repos/up/x/compare/main...orvanel:main", {200, R"({"behind_by":1})"}}}, up(1, {}, {})},
      {"no fork branch", no_branch, {{rec, {200, parent}}, {"/repos/up/x/compare/trunk...orvanel:main", {200, R"({"ahead_by":7})"}}}, up({}, 7, {})},
      {"no slash", no_owner, {{"/repos/lonely", {200, parent}}, {"/repos/up/x/compare/trunk...lonely:main", {200, R"({"behind_by":0})"}}}, up(0, {}, {})},
      {"no parent", fork, {{rec, {200, R"({"name":"x"})"}}}, parent_missing},
      {"parent without name", fork, {{rec, {200, R"({"parent":{"full_name":5}})"}}}, parent_missing},
      {"record fails", fork, {{rec, {404, std::string(200, 'n')}}}, record_failed},
      {"compare fails", fork, {{rec, {200, parent}}, {cmp, {500, std::string(200, 'c')}}}, compare_failed},
  };
  for (const auto& c : cases) {
    Hub h;
    for (const auto& [target, a] : c.answers) h.hub.answer(target, a);
    auto api = h.api();
    Row row = row_of(c.l);
    fork_distance(api, c.l, row);
    EXPECT_EQ(row.upstream, c.want) << c.what << ": " << write_row_text(row);
    // The two fork functions share a Row but not their fields: fork_distance leaves the recent
    // fork list and its error alone.
    EXPECT_TRUE(row.recent_forks.empty());
    EXPECT_FALSE(row.fork_error);
  }
  // Not a fork: nothing asked, nothing set.
  Hub h;
  auto api = h.api();
  Row row = row_of(listing());
  fork_distance(api, listing(), row);
  EXPECT_FALSE(row.upstream);
  EXPECT_TRUE(h.hub.requests().empty());
}

// Git allows # and ? in branch names, but in a URL they would start the fragment or the query and
// cut the compare target short. They must arrive as %23 and %3F, the only form answered here.
TEST(ForkDistance, BranchNamesCannotChangeThePath) {
  Hub h;
  h.hub.answer("/repos/orvanel/x", Answer{200, R"({"parent":{"full_name":"up/x","default_branch":"a#b"}})"});
  h.hub.answer("/repos/up/x/compare/a%23b...orvanel:c%3Fd", Answer{200, R"({"behind_by":2})"});
  Listing l = listing(true);
  l.default_branch = "c?d";
  auto api = h.api();
  Row row = row_of(l);
  fork_distance(api, l, row);
  ASSERT_TRUE(row.upstream);
  EXPECT_EQ(row.upstream->behind_by, 2u) << write_row_text(row);
}

// The cut-off lies 14 days back. The first case crosses the leap day (10 March back to 29 February
// is 10 days, 4 more give the 25th), the second a year's end. Text that is no date counts as
// 1970-01-01, hence 1969-12-18.
TEST(RecentForks, CutOffDay) {
  EXPECT_EQ(cutoff_day("2024-03-10"), "2024-02-25");
  EXPECT_EQ(cutoff_day("2024-01-05"), "2023-12-22");
  EXPECT_EQ(cutoff_day("soon"), "1969-12-18");
}

// For 10 March the cut-off is 25 February at midnight, and that instant itself still counts while
// one second earlier does not. Entries with a cut or missing date, or a name that is not text, are
// dropped without an error. The rest keep the order of the answer.
TEST(RecentForks, WhatIsListed) {
  nlohmann::json a = nlohmann::json::array();
  a.push_back({{"full_name", "a/at-midnight"}, {"created_at", "2024-02-25T00:00:00Z"}});
  a.push_back({{"full_name", "b/a-second-earlier"}, {"created_at", "2024-02-24T23:59:59Z"}});
  a.push_back({{"full_name", "c/short"}, {"created_at", "2024"}});
  a.push_back({{"full_name", "d/no-date"}});
  a.push_back({{"full_name", 5}, {"created_at", "2024-03-01T00:00:00Z"}});
  a.push_back({{"full_name", "e/new"}, {"created_at", "2024-03-09T12:00:00Z"}});
  Hub h;
  h.hub.answer(kForks, Answer{200, a.dump()});
  auto api = h.api();
  Row row = row_of(listing());
  row.fork_error = "HTTP 502: earlier";
  recent_forks(api, listing(), row, "2024-03-10");
  EXPECT_EQ(row.recent_forks, (std::vector<ForkFact>{{"a/at-midnight", "2024-02-25T00:00:00Z"},
                                                     {"e/new", "2024-03-09T12:00:00Z"}}));
  EXPECT_FALSE(row.fork_error);
  EXPECT_FALSE(row.upstream);
}

// The earlier list is emptied whether the request fails or the answer is not an array; only the
// failure sets an error. The wide body shows the 120 limit counted in characters: 10 of prefix,
// then 110 two-byte letters.
TEST(RecentForks, FailuresAndOddAnswers) {
  std::string wide;
  for (int i = 0; i < 150; ++i) wide += "\u00e9";
  struct Case {
    Answer a;
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {{200, R"({"message":"odd"})"}, std::nullopt},
      {{500, std::string(150, 'z')}, "HTTP 500: " + std::string(110, 'z')},
      {{500, wide}, [&] {
         std::string e = "HTTP 500: ";
         for (int i = 0; i < 110; ++i) e += "\u00e9";
         return e;
       }()},
  };
  for (const auto& c : cases) {
    Hub h;
    h.hub.answer(kForks, c.a);
    auto api = h.api();
    Row row = row_of(listing());
    row.recent_forks = {{"old/fork", "2024-03-01"}};
    recent_forks(api, listing(), row, "2024-03-10");
    EXPECT_TRUE(row.recent_forks.empty());
    EXPECT_EQ(row.fork_error, c.error);
  }
  // A fork is left alone.
  Hub h;
  auto api = h.api();
  Row row = row_of(listing(true));
  recent_forks(api, listing(true), row, "2024-03-10");
  EXPECT_TRUE(h.hub.requests().empty());
}

}  // namespace
}  // namespace queravel::queue
