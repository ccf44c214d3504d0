// Similar pastes: the words of a text, the parts of the score, and the
// route's order, ties, bounds and answer shape.
#include <nlohmann/json.hpp>

#include "server/reading/similar.hpp"
#include "server/reading/tests/thread_fixture.hpp"

namespace h = quillory::handlers;
using reading_test::get;
using reading_test::Spool;
using Strings = std::vector<std::string>;

// Words come back sorted, and their length is counted in bytes with 4 as the least: "fox" is
// dropped, "case" stays, and two 2-byte letters just reach 4. Hyphens, underscores and dots split
// words, so "v1.2.3" falls into pieces too short to keep.
TEST(ReadingSimilar, TermsAreLongLowerCasedUniqueWords) {
  struct Case {
    std::string text;
    Strings want;
  } cases[] = {
      {"The quick-brown FOX jumps, fox!", {"brown", "jumps", "quick"}},
      {"snake_case words WORDS", {"case", "snake", "words"}},
      {"\xC3\x84\xC3\x96 ab", {"\xC3\xA4\xC3\xB6"}},  // two 2-byte letters stay
      {"ÉCOLE école", {"\xC3\xA9" "cole"}},
      {"", {}},
      {"tree2024 v1.2.3", {"tree2024"}},
      // Numbers of every kind join words; a capital sigma ending a word is "ς".
      {"\u039F\u0394\u039F\u03A3 x\u00B2y\u00B2", {"x\u00B2y\u00B2", "\u03BF\u03B4\u03BF\u03C2"}},
  };
  for (const auto& c : cases) EXPECT_EQ(h::similarity_terms(c.text), c.want) << c.text;
}

TEST(ReadingSimilar, ScoreParts) {
  quillory::model::PasteIndex plain;
  plain.id = "c";
  quillory::model::PasteIndex tagged = plain;
  tagged.keywords = {"RUST"};
  quillory::model::PasteIndex titled = plain;
  titled.title = "Alpha bravo";
  quillory::model::PasteIndex grams = plain;
  // "a b c" appears twice so that the cases can tell which pair counts: the first, with 4, not the
  // later 1.
  grams.ngrams = {{"a b c", 4}, {"d e f", 7}, {"a b c", 1}};

  // Two hundred distinct words, all present in the content, would score 200 at one point each; the
  // content part stops at 25.
  Strings many;
  std::string all;
  for (int i = 0; i < 200; ++i) {
    many.push_back(fmt::format("term{:03}", i));
    all += many.back() + " ";
  }

  // A keyword match gives 3 for each source keyword, ignoring case and without removing repeats,
  // so "Rust" and "rust" make 6. A title word gives 2 and a content word 1: two title hits and
  // five content hits are 4 + 5 = 9. An n-gram gives the smaller of the two counts, up to 3: 5
  // against 4 is 4, held to 3. Here a word also counts inside a longer one, as "rust" in "trusty".
  struct Case {
    std::string name;
    Strings terms, keywords;
    quillory::model::Ngrams ngrams;
    const quillory::model::PasteIndex* cand;
    std::optional<std::string> content;
    double want;
  } cases[] = {
      {"keyword twice", {}, {"Rust", "rust"}, {}, &tagged, std::nullopt, 6},
      {"keyword not trimmed", {}, {" rust"}, {}, &tagged, std::nullopt, 0},
      {"title and content",
       {"alpha", "bravo", "charlie", "delta", "echo"}, {}, {}, &titled,
       "charlie DELTA echo alpha bravo", 9},
      {"ngram capped", {}, {}, {{"a b c", 5}}, &grams, std::nullopt, 3},
      {"ngram smaller count", {}, {}, {{"d e f", 1}}, &grams, std::nullopt, 1},
      {"ngram last source pair", {}, {}, {{"d e f", 9}, {"d e f", 2}}, &grams, std::nullopt, 2},
      {"ngram first candidate pair", {}, {}, {{"a b c", 2}}, &grams, std::nullopt, 2},
      {"word inside words", {"rust"}, {}, {}, &plain, "trusty tools", 1},
      {"content capped", many, {}, {}, &plain, all, 25},
      {"no content", {"rust"}, {}, {}, &plain, std::nullopt, 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(h::similarity_score(c.terms, c.keywords, c.ngrams, *c.cand, c.content), c.want)
        << c.name;
}

TEST(ReadingSimilar, RouteOrdersByScoreThenNewest) {
  Spool s;
  s.add({.id = "t", .timestamp = "20250101_000000", .content = "tokio runtime threads scheduler",
         .title = "rust async runtime", .keywords = {"rust"}});
  s.add({.id = "c1", .timestamp = "20250101_000001", .content = "some rust tips",
         .title = "rust tips", .keywords = {"rust"}});
  // Same text, title and keyword as c1, so that only the timestamp can decide their order.
  s.add({.id = "c2", .timestamp = "20250101_000002", .content = "some rust tips",
         .title = "rust tips", .keywords = {"rust"}});
  s.add({.id = "c3", .timestamp = "20250101_000003", .content = "boil water",
         .title = "cooking pasta"});
  // Has an index line but no file, so its score of 4 can come from the title alone.
  s.add({.id = "c4", .timestamp = "20250101_000004", .title = "async runtime notes",
         .description = "notes"},
        /*no_file=*/true);
  // The run of 200 letters pushes the first shared word far enough in that the excerpt must be cut
  // at its start. The fixture turns the title "-" into an empty one, which keeps title points out
  // of the score.
  s.add({.id = "c5", .timestamp = "20250101_000005",
         .content = std::string(200, 'z') + " async scheduler of tokio threads, and more",
         .title = "-"});

  auto res = get("/api/similar/t");
  ASSERT_EQ(res.status, 200);
  EXPECT_EQ(res.headers.get("content-type"), "application/json");
  auto j = nlohmann::json::parse(res.body);
  std::vector<std::string> ids;
  for (const auto& r : j["results"]) ids.push_back(r["id"]);
  // c1 and c2: keyword 3 + "rust" in the title 2 + in the content 1; c4:
  // "async" and "runtime" in its title; c5: four words in its content.
  // Equal scores go newest first; c3 shares nothing.
  EXPECT_EQ(ids, (Strings{"c2", "c1", "c5", "c4"}));
  EXPECT_EQ(j["total"], 4);
  EXPECT_EQ(j["source_id"], "t");

  EXPECT_EQ(j["results"][2]["score"], 4.0);
  // "async" starts at offset 201 and the excerpt 80 before it, at 121: that is 79 z's and a space,
  // then the word. The excerpt ends at 206, so both sides carry an ellipsis.
  EXPECT_EQ(j["results"][2]["excerpt"], "…" + std::string(79, 'z') + " async…");
  EXPECT_EQ(j["results"][3]["description"], "notes");
  EXPECT_EQ(j["results"][3]["excerpt"], "");  // no paste file
  for (const auto& r : j["results"]) {
    EXPECT_EQ(r["match_type"], "similarity");
    EXPECT_EQ(r["source"], "paste");
    EXPECT_FALSE(r.contains("file_path"));
  }
  // Members in name order at both levels.
  EXPECT_TRUE(res.body.starts_with(
      "{\"results\":[{\"description\":null,\"excerpt\":\"some rust tips\",\"id\":\"c2\","
      "\"keywords\":[\"rust\"],\"match_type\":\"similarity\",\"score\":6.0,\"size\":14,"
      "\"source\":\"paste\",\"timestamp\":\"20250101_000002\",\"title\":\"rust tips\","
      "\"url\":\"/paste/c2\"},"))
      << res.body;
  // Checked on the raw body, since nlohmann's default object sorts its keys and would hide the
  // order that was sent.
  EXPECT_TRUE(res.body.ends_with("],\"source_id\":\"t\",\"total\":4}"));
}

TEST(ReadingSimilar, RouteBoundsAndMissingPaste) {
  Spool s;
  s.add({.id = "t", .timestamp = "0", .title = "shared words here"});
  auto lone = nlohmann::json::parse(get("/api/similar/t").body);
  // The source itself shares every word with the request but must not be listed as its own match.
  EXPECT_TRUE(lone["results"].empty());
  EXPECT_EQ(lone["total"], 0);

  // Five more than the cap of 50, so that the cap shows. The title alone is enough for a match,
  // hence no files.
  for (int i = 0; i < 55; ++i)
    s.add({.id = fmt::format("c{:02}", i), .timestamp = fmt::format("{:02}", i),
           .title = "shared words"},
          true);
  // A missing or empty limit means 10, while an explicit 0 is honoured. The last number is 2^64,
  // one more than 64 bits hold; it must end at the cap, not wrap to 0 or fall back to 10.
  struct Case {
    std::string query;
    std::size_t want;
  } cases[] = {{"", 10}, {"?limit=", 10}, {"?limit=0", 0}, {"?limit=3", 3}, {"?limit=100", 50},
               {"?limit=18446744073709551616", 50}};
  for (const auto& c : cases) {
    auto j = nlohmann::json::parse(get("/api/similar/t" + c.query).body);
    EXPECT_EQ(j["results"].size(), c.want) << c.query;
    // The total is the number of results returned, not of the 55 pastes that match.
    EXPECT_EQ(j["total"], c.want) << c.query;
  }

  // A paste file alone does not make an id known.
  ASSERT_TRUE(qy::fs::write_atomic(s.path() + "/ghost.txt", "Title: g\n\nshared words"));
  auto missing = get("/api/similar/ghost");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.headers.get("content-type"), "application/json");
  EXPECT_EQ(missing.body, "{\"error\":\"Paste ghost not found\"}");
}

TEST(ReadingSimilar, KeptWordsFollowAppendsAndMatchWholeWords) {
  Spool s;
  s.add({.id = "t", .timestamp = "1", .content = "kernel scheduler notes", .title = "kernel"});
  s.add({.id = "w", .timestamp = "2", .content = "schedulers everywhere", .title = "-"});
  // Sends a new request on each call, so every append below must already be visible to the next
  // one.
  auto ids = [&] {
    std::vector<std::string> out;
    const auto j = nlohmann::json::parse(get("/api/similar/t").body);
    for (const auto& r : j["results"]) out.push_back(r["id"]);
    return out;
  };
  // "scheduler" inside "schedulers" is no shared word.
  EXPECT_EQ(ids(), Strings{});
  s.add({.id = "n", .timestamp = "3", .content = "a scheduler", .title = "-"});
  EXPECT_EQ(ids(), Strings{"n"});
  // A title word gives 2 against n's single content point, which puts k first.
  s.add({.id = "k", .timestamp = "4", .title = "kernel hacking"}, true);
  EXPECT_EQ(ids(), (Strings{"k", "n"}));
}

TEST(ReadingSimilar, WordsComeFromTheFirst64KiBOfTheSourceAndOfEachCandidate) {
  Spool s;
  // Longer than 64 KiB, and dots are not word characters, so the filler moves words past the bound
  // without adding any of its own.
  const std::string filler(70 * 1024, '.');
  s.add({.id = "t", .timestamp = "1", .content = "openingword " + filler + " closingword", .title = "-"});
  s.add({.id = "early", .timestamp = "2", .content = "openingword again " + filler, .title = "-"});
  // Shares only the word that the source has beyond its bound, so it must not match; the next
  // paste tests the same bound on the candidate's side.
  s.add({.id = "late", .timestamp = "3", .content = "closingword only", .title = "-"});
  s.add({.id = "buried", .timestamp = "4", .content = filler + " openingword", .title = "-"});
  const auto j = nlohmann::json::parse(get("/api/similar/t").body);
  ASSERT_EQ(j["results"].size(), 1u) << j.dump();
  EXPECT_EQ(j["results"][0]["id"], "early");
  EXPECT_EQ(j["results"][0]["score"], 1.0);
  // The match is at the very start, so there is no leading ellipsis. The length is 80 plus the 11
  // letters of the word: 18 characters of text and 73 dots make 91.
  EXPECT_EQ(j["results"][0]["excerpt"], "openingword again " + std::string(73, '.') + "\xE2\x80\xA6");
}
