/*
 * Pins down the JSON forms the record readers accept, the exact errors they give and the text the
 * writers produce. A struct can be read from an object, with keys in any order and unknown ones
 * ignored, or from an array whose positions stand for the fields. Most refusals go through
 * error_of, which turns a result into one comparable string, so that tables can pair an input with
 * its message. The row and counts tests also write a value and read it back, which ties the two
 * directions together.
 */
#include <gtest/gtest.h>

#include "queravel/queue/records.hpp"

namespace queravel::queue {
namespace {

// The reader's message without its " at line L column C" suffix.
std::string head_of(const std::string& e) { return e.substr(0, e.find(" at line ")); }

// A successful read yields a text that matches no expected message, so input that is wrongly
// accepted shows up as an ordinary mismatch instead of a call to error() on a good result.
template <class R>
std::string error_of(const R& r) {
  return r ? std::string("(read fine)") : head_of(r.error());
}

TEST(Records, Listing) {
  // Unknown keys are skipped whatever their value, here a number and a nested object. Optional
  // fields that are absent stay empty, and an absent fork reads as false.
  auto l = read_listing(R"({"name":"x","full_name":"o/x","stars":3,"owner":{"a":[1]}})");
  ASSERT_TRUE(l) << l.error();
  EXPECT_EQ(*l, (Listing{"x", "o/x", std::nullopt, false, std::nullopt, std::nullopt}));
  // The array may stop early: three of six elements are enough here, and the rest take the same
  // defaults as absent keys. One element is refused further down, because full_name has no
  // default.
  l = read_listing(R"(["x","o/x","Rust"])");
  ASSERT_TRUE(l) << l.error();
  EXPECT_EQ(l->language, "Rust");
  EXPECT_FALSE(l->fork);
  l = read_listing(R"({"name":"x","full_name":"o/x","language":null,"fork":true})");
  ASSERT_TRUE(l);
  EXPECT_EQ(l->language, std::nullopt);
  EXPECT_TRUE(l->fork);

  // An absent fork is fine but a null one is not, since null is no boolean, whereas language above
  // accepts null. A repeated key is an error rather than the last one winning.
  const std::pair<const char*, const char*> bad[] = {
      {R"({"name":"x"})", "missing field `full_name`"},
      {R"({"full_name":"o/x"})", "missing field `name`"},
      {R"({"name":"x","full_name":"o/x","fork":null})", "invalid type: null, expected a boolean"},
      {R"({"name":"x","name":"y","full_name":"o/x"})", "duplicate field `name`"},
      {R"(["x"])", "invalid length 1, expected struct Listing with 6 elements"},
      {R"([])", "invalid length 0, expected struct Listing with 6 elements"},
      {R"("x")", "invalid type: string \"x\", expected struct Listing"},
  };
  for (const auto& [text, want] : bad) EXPECT_EQ(error_of(read_listing(text)), want) << text;

  // Listings are written compactly in field order, and empty optionals appear as null instead of
  // being left out.
  EXPECT_EQ(write_listing(Listing{"x", "o/x", std::nullopt, false, std::nullopt, "main"}),
            R"({"name":"x","full_name":"o/x","language":null,"fork":false,"pushed_at":null,"default_branch":"main"})");
}

TEST(Records, Facts) {
  auto h = read_head_moved(R"({"to":"b","from":"a"})");
  ASSERT_TRUE(h);
  EXPECT_EQ(*h, (HeadMoved{"a", "b", std::nullopt}));
  h = read_head_moved(R"(["a","b"])");
  ASSERT_TRUE(h) << h.error();
  EXPECT_EQ(h->commits, std::nullopt);
  // Upstream has no required field, so an empty object and an empty array both give a default one.
  // Other types, such as true below, are still refused.
  auto u = read_upstream("{}");
  ASSERT_TRUE(u);
  EXPECT_EQ(*u, Upstream{});
  u = read_upstream("[]");
  ASSERT_TRUE(u);
  EXPECT_EQ(*u, Upstream{});
  u = read_upstream(R"(["p",3])");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->behind_by, 3u);
  // The exit code is signed, so -1 must survive reading.
  auto f = read_fetch_fact(R"({"rc":-1,"seconds":1.3,"stderr":"e","extra":{}})");
  ASSERT_TRUE(f) << f.error();
  EXPECT_EQ(*f, (FetchFact{-1, 1.3, "e"}));

  // The wording separates a wrong type from a value out of range: "0" and 1.5 have the wrong type,
  // while 3000000000 is an integer but above the i32 maximum of 2147483647, and -1 is an integer
  // but no u64. A short array is reported with the length found and the full number of fields.
  const std::pair<std::string, std::string> bad[] = {
      {error_of(read_fetch_fact(R"({"rc":0,"stderr":""})")), "missing field `seconds`"},
      {error_of(read_fetch_fact(R"([0,1.0])")), "invalid length 2, expected struct FetchFact with 3 elements"},
      {error_of(read_fetch_fact(R"({"rc":3000000000,"seconds":1,"stderr":""})")),
       "invalid value: integer `3000000000`, expected i32"},
      {error_of(read_fetch_fact(R"({"rc":"0","seconds":1,"stderr":""})")),
       "invalid type: string \"0\", expected i32"},
      {error_of(read_fork_fact(R"({"full_name":"a/b"})")), "missing field `created_at`"},
      {error_of(read_pr_title(R"([1,"t"])")), "invalid length 2, expected struct PrTitle with 3 elements"},
      {error_of(read_pr_title(R"({"number":-1,"title":"t","updated_at":"u"})")),
       "invalid value: integer `-1`, expected u64"},
      {error_of(read_pr_title(R"({"number":1.5,"title":"t","updated_at":"u"})")),
       "invalid type: floating point `1.5`, expected u64"},
      {error_of(read_head_moved(R"(["a"])")), "invalid length 1, expected struct HeadMoved with 3 elements"},
      {error_of(read_head_moved("7")), "invalid type: integer `7`, expected struct HeadMoved"},
      {error_of(read_upstream("true")), "invalid type: boolean `true`, expected struct Upstream"},
      {error_of(read_upstream(R"({"error":"a","error":"b"})")), "duplicate field `error`"},
  };
  for (const auto& [got, want] : bad) EXPECT_EQ(got, want);
}

// A new row writes fourteen of its nineteen fields. Those that are empty here appear as null,
// false or [], and the other five get no key until they hold something. The whole text is
// compared, so a change of key order or indentation fails as well.
TEST(Records, FreshRowWritesFourteenKeysAndReadsBack) {
  Row r;
  r.repo = "orvanel/x";
  r.name = "x";
  const std::string text = write_row_text(r);
  EXPECT_EQ(text,
            "{\n"
            "  \"repo\": \"orvanel/x\",\n"
            "  \"name\": \"x\",\n"
            "  \"language\": null,\n"
            "  \"fork\": false,\n"
            "  \"pushed_at\": null,\n"
            "  \"default_branch\": null,\n"
            "  \"mirror\": null,\n"
            "  \"fetch\": null,\n"
            "  \"head\": null,\n"
            "  \"new_refs\": [],\n"
            "  \"head_moved\": null,\n"
            "  \"open_prs\": null,\n"
            "  \"pr_list\": [],\n"
            "  \"recent_forks\": []\n"
            "}");
  auto back = read_row(text);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, r);
}

// Presence decides whether these keys are written, not the value: referenced set to 0 still
// appears, while the unset pr_error does not. Nested facts follow the same rule, so the upstream
// object shrinks to its error and head_moved loses commits, yet both read back equal.
TEST(Records, RowLeftOutKeys) {
  Row r;
  r.repo = "o/x";
  r.name = "x";
  r.referenced = 0;
  r.upstream = Upstream{};
  r.upstream->error = "detail: gone";
  r.head_moved = HeadMoved{"a", "b", std::nullopt};
  const std::string text = write_row_text(r);
  EXPECT_NE(text.find("\"referenced\": 0"), std::string::npos);
  EXPECT_NE(text.find("\"upstream\": {\n    \"error\": \"detail: gone\"\n  }"), std::string::npos);
  EXPECT_NE(text.find("\"head_moved\": {\n    \"from\": \"a\",\n    \"to\": \"b\"\n  }"),
            std::string::npos);
  EXPECT_EQ(text.find("pr_error"), std::string::npos);
  auto back = read_row(text);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, r);
}

TEST(Records, RowReading) {
  // The keys come in a different order here, and pr_list and open_prs are absent, giving an empty
  // list and no value. No value is kept apart from a count of 0.
  auto r = read_row(R"({"new_refs":[],"fork":true,"name":"x","repo":"o/x","stars":5})");
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->fork);
  EXPECT_TRUE(r->pr_list.empty());
  EXPECT_EQ(r->open_prs, std::nullopt);

  // In array form eleven elements are the least accepted. The later ones take defaults, so
  // recent_forks is empty, and the same array cut to ten is refused below.
  r = read_row(R"(["o/x","x",null,false,null,null,null,null,null,[],null])");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->repo, "o/x");
  EXPECT_TRUE(r->recent_forks.empty());

  // Lists must be sequences when present: pr_list may be left out but may not be null, and
  // new_refs may be neither left out nor null.
  const std::pair<const char*, const char*> bad[] = {
      {R"({"repo":"o/x","name":"x","fork":false})", "missing field `new_refs`"},
      {R"({"name":"x","fork":false})", "missing field `repo`"},
      {R"({"repo":"o/x","name":"x","fork":false,"new_refs":null})",
       "invalid type: null, expected a sequence"},
      {R"({"repo":"o/x","name":"x","fork":false,"new_refs":[],"pr_list":null})",
       "invalid type: null, expected a sequence"},
      {R"({"repo":"o/x","name":"x","fork":"no","new_refs":[]})",
       "invalid type: string \"no\", expected a boolean"},
      {R"({"repo":"o/x","name":"x","fork":false,"new_refs":[],"open_prs":-2})",
       "invalid value: integer `-2`, expected u64"},
      {R"({"repo":"o/x","repo":"o/y","name":"x","fork":false,"new_refs":[]})",
       "duplicate field `repo`"},
      {R"(["o/x","x",null,false,null,null,null,null,null,[]])",
       "invalid length 10, expected struct Row with 19 elements"},
      {R"("o/x")", "invalid type: string \"o/x\", expected struct Row"},
  };
  for (const auto& [text, want] : bad) EXPECT_EQ(error_of(read_row(text)), want) << text;
  EXPECT_EQ(error_of(read_rows("{}")), "invalid type: map, expected a sequence");
}

// A fresh Counts writes no referenced key and still reads back equal, so readers must accept its
// absence. The last input lacks both referenced and open_prs, and only open_prs is reported.
TEST(Records, Counts) {
  Counts c;
  EXPECT_EQ(write_counts_text(c).find("referenced"), std::string::npos);
  auto back = read_counts(write_counts_text(c));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, c);
  c.referenced = 2;
  EXPECT_NE(write_counts_text(c).find("\"referenced\": 2"), std::string::npos);
  EXPECT_EQ(error_of(read_counts(R"({"selected":1,"local_mirror":1,"no_mirror":0,"forks":0,
      "repos_with_prs":0,"behind_upstream":0,"head_moved":0,"fetch_failed":0,"recent_forks":0})")),
            "missing field `open_prs`");
}

// activity::Listing is a different type from Listing, with its own field order, yet it reads the
// same objects. The name and default_branch keys are ignored, and the absent archived and
// created_at become false and empty.
TEST(Records, ActivityListingReadsTheCache) {
  auto l = activity::read_listings(
      R"([{"name":"x","full_name":"o/x","language":null,"fork":false,"pushed_at":"2026-01-01T00:00:00Z","default_branch":"main"}])");
  ASSERT_TRUE(l) << l.error();
  ASSERT_EQ(l->size(), 1u);
  EXPECT_EQ((*l)[0], (activity::Listing{"o/x", std::nullopt, false, "2026-01-01T00:00:00Z",
                                        std::nullopt, false}));
  // Anything other than whitespace after the closing bracket makes the read fail, even though the
  // array before it is complete.
  EXPECT_FALSE(activity::read_listings("[] x"));
  // The array form: full_name, language, archived, pushed_at, created_at, fork.
  auto a = activity::read_listings(
      R"([["o/a","C",true,"2026-02-01T00:00:00Z","2025-01-01T00:00:00Z",true],["o/b"]])");
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ((*a)[0], (activity::Listing{"o/a", "C", true, "2026-02-01T00:00:00Z",
                                        "2025-01-01T00:00:00Z", true}));
  // One element is enough here, as full_name alone has no default.
  EXPECT_EQ((*a)[1], (activity::Listing{"o/b", std::nullopt, false, std::nullopt, std::nullopt, false}));
  for (const char* bad : {R"([{"full_name":"o/x","fork":null}])", R"([{"full_name":"o/x","archived":null}])"}) {
    auto r = activity::read_listings(bad);
    ASSERT_FALSE(r) << bad;
    // The raw error still ends with its position, so only the start is compared.
    EXPECT_TRUE(r.error().starts_with("invalid type: null, expected a boolean")) << r.error();
  }
}

}  // namespace
}  // namespace queravel::queue
