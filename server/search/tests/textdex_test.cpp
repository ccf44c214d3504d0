// The full-text index over a fixture spool.
#include "server/search/textdex.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "lib/fs/fs.hpp"
#include "server/model/index.hpp"
#include "server/model/records.hpp"
#include "server/search/tests/fixture.hpp"
#include "server/search/textdex_query.hpp"
#include "server/search/textdex_rank.hpp"

namespace td = quillory::textdex_search;
using quillory::search::testing::Spool;

namespace {

// The index is state shared by the whole process, so it is reset on both sides of a test. The hook
// is cleared as well because some tests install lambdas that refer to their own locals, which are
// gone once the test body returns.
class Textdex : public ::testing::Test {
 protected:
  void SetUp() override { td::reset_for_tests(); }
  void TearDown() override {
    td::set_rebuild_hook(nullptr);
    td::reset_for_tests();
  }
  // A failed search is recorded as a test failure and yields an empty list, so a test expecting no
  // hits cannot pass on an error. The ids keep the order of the search; tests that care just about
  // the set sort them.
  std::vector<std::string> ids(std::string_view q, std::uint64_t limit = 10) {
    auto hits = td::search_entries(q, limit);
    EXPECT_TRUE(hits) << hits.error();
    std::vector<std::string> out;
    if (hits)
      for (const auto& h : *hits) out.push_back(h.id);
    return out;
  }
  // As a member this directory outlives TearDown, so the index is reset before its files are
  // removed.
  qy::testing::TempDir dir{"quillory-textdex"};
};

TEST_F(Textdex, NotOpenedAndMissingDirectory) {
  auto r = td::search_entries("x", 5);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "index not initialized");
  Spool spool;
  EXPECT_EQ(td::reindex_spool(spool.path()).error(), "index not initialized");
  EXPECT_FALSE(td::rebuild_running());
  // Opening does not create the directory: the error carries the system's text, and the path still
  // does not exist afterwards.
  auto missing = td::initialize_search_index_at((dir.path() / "nope").string());
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("No such file or directory (os error 2)"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "nope"));
}

TEST_F(Textdex, FieldsHitsAndDuplicates) {
  Spool spool;
  spool.add({.id = "p1", .title = "Quantum pancakes", .keywords = {"breakfast"}, .body = "maple syrup", .size = 9});
  spool.add({.id = "p2", .title = "Other", .description = "about otters", .body = "rivers"});
  // This is a second line with the same id. The word "rivers" stands in both, yet the search for
  // it gives p2 once.
  spool.add({.id = "p2", .title = "Other again", .body = "rivers"});
  ASSERT_TRUE(td::initialize_search_index_at(dir.path().string()));
  ASSERT_TRUE(td::reindex_spool(spool.path()));
  EXPECT_EQ(ids("pancakes"), std::vector<std::string>{"p1"});
  EXPECT_EQ(ids("syrup"), std::vector<std::string>{"p1"});       // content
  EXPECT_EQ(ids("breakfast"), std::vector<std::string>{"p1"});   // keywords
  EXPECT_EQ(ids("otters"), std::vector<std::string>{"p2"});      // description
  EXPECT_EQ(ids("rivers"), std::vector<std::string>{"p2"});      // one hit for two lines
  EXPECT_EQ(ids("nothing matches"), std::vector<std::string>{});
  EXPECT_EQ(ids("id:p1"), std::vector<std::string>{"p1"});       // a named field
  EXPECT_EQ(ids("pancakes OR otters", 1).size(), 1u);
  auto hit = td::search_entries("pancakes", 5);
  ASSERT_TRUE(hit);
  ASSERT_EQ(hit->size(), 1u);
  const auto& r = (*hit)[0];
  EXPECT_EQ(r.match_type, "content");
  EXPECT_EQ(r.excerpt, "");
  // The spool entry has a keyword and a size of 9, but a hit from this index carries neither, and
  // its excerpt is empty too.
  EXPECT_TRUE(r.keywords.empty());
  EXPECT_EQ(r.size, 0u);
  EXPECT_EQ(r.source, "paste");
  EXPECT_EQ(r.url, "/paste/p1");
  EXPECT_EQ(r.description, "");  // absent in the index: empty, not null
  EXPECT_EQ(r.timestamp, "20250101_000000");
}

TEST_F(Textdex, RebuildCapAndReopen) {
  Spool spool;
  spool.add({.id = "first", .title = "alpha"});
  spool.add({.id = "second", .title = "alpha beta"});
  ASSERT_TRUE(td::initialize_search_index_at(dir.path().string()));
  // The cap of 1 stops after the first line, so "second" stays out although its title matches as
  // well.
  ASSERT_TRUE(td::reindex_spool(spool.path(), 1));
  EXPECT_EQ(ids("alpha"), std::vector<std::string>{"first"});
  // The cap bounds what a rebuild reads; a paste added after it is found
  // by the next search.
  spool.add({.id = "third", .title = "gamma"});
  EXPECT_EQ(ids("gamma"), std::vector<std::string>{"third"});
  // Looking for new pastes goes on from the end of the spool as the rebuild found it, not from
  // where the cap stopped. The skipped "second" is therefore still absent after "third" has been
  // picked up.
  EXPECT_EQ(ids("alpha"), std::vector<std::string>{"first"});
  // Opening again finds the generation the last rebuild left.
  td::reset_for_tests();
  ASSERT_TRUE(td::initialize_search_index_at(dir.path().string()));
  EXPECT_EQ(ids("alpha"), std::vector<std::string>{"first"});
  ASSERT_TRUE(td::reindex_spool(spool.path()));
  EXPECT_EQ(ids("gamma"), std::vector<std::string>{"third"});
  // Only the live generation stays on disk.
  std::vector<std::string> gens;
  // Generations are directories and CURRENT is a plain file, so counting directories counts
  // generations. Two rebuilds have run by now, and the earlier results must have been removed.
  for (const auto& e : std::filesystem::directory_iterator(dir.path()))
    if (e.is_directory()) gens.push_back(e.path().filename().string());
  EXPECT_EQ(gens.size(), 1u);
}

TEST_F(Textdex, SearchesAnswerFromTheOldIndexDuringARebuild) {
  Spool spool;
  spool.add({.id = "old", .title = "lantern"});
  spool.add({.id = "new", .title = "lantern"});
  ASSERT_TRUE(td::initialize_search_index_at(dir.path().string()));
  // The cap leaves "new" out of the first index, which makes the old and the rebuilt index tell
  // themselves apart by their answers.
  ASSERT_TRUE(td::reindex_spool(spool.path(), 1));
  std::promise<void> built, release;
  auto released = release.get_future().share();
  // The hook runs inside the rebuild: it reports that the rebuild has got this far, then holds it
  // there. A second call would throw, since a promise can be set once, so the second rebuild below
  // has to return before it reaches the hook.
  td::set_rebuild_hook([&] {
    built.set_value();
    released.wait();
  });
  auto rebuild = std::async(std::launch::async, [&] { return td::reindex_spool(spool.path()); });
  // Waiting here makes sure that the rebuild is under way, so the checks that follow do not depend
  // on timing.
  built.get_future().wait();
  EXPECT_TRUE(td::rebuild_running());
  EXPECT_EQ(ids("lantern"), std::vector<std::string>{"old"});
  // A second rebuild meanwhile does nothing and says so by succeeding.
  EXPECT_TRUE(td::reindex_spool(spool.path()));
  // The release has to come before get(), or both sides wait for ever. For the same reason the
  // checks above must not leave the test early: the destructor of the async future would wait for
  // a rebuild that is still held.
  release.set_value();
  ASSERT_TRUE(rebuild.get());
  EXPECT_FALSE(td::rebuild_running());
  auto after = ids("lantern");
  std::sort(after.begin(), after.end());
  EXPECT_EQ(after, (std::vector<std::string>{"new", "old"}));
}

TEST_F(Textdex, BusyFlagIsClearedWhenTheRebuildThrows) {
  Spool spool;
  spool.add({.id = "a", .title = "x"});
  ASSERT_TRUE(td::initialize_search_index_at(dir.path().string()));
  // An exception inside the rebuild does not reach the caller. It comes back as an error result
  // whose text is that of the exception.
  td::set_rebuild_hook([] { throw std::runtime_error("disk went away"); });
  auto r = td::reindex_spool(spool.path());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "disk went away");
  // This check carries the test. With the flag left set, the last call would also succeed, because
  // a rebuild during another one does nothing and reports success.
  EXPECT_FALSE(td::rebuild_running());
  // The hook stays installed after it throws, so it is removed before the rebuild that should
  // work.
  td::set_rebuild_hook(nullptr);
  EXPECT_TRUE(td::reindex_spool(spool.path()));
}

TEST_F(Textdex, NewPastesAreFoundByTheNextSearchAndAStartKeepsTheIndex) {
  Spool spool;
  spool.add({.id = "a", .title = "lantern"});
  ASSERT_TRUE(td::initialize_search_index_at(dir.path().string()));
  ASSERT_TRUE(td::reindex_spool(spool.path()));
  spool.add({.id = "b", .title = "harbour", .body = "a quiet mooring"});
  // No rebuild is asked for between the add and this search; the search itself picks up the new
  // line.
  EXPECT_EQ(ids("mooring"), std::vector<std::string>{"b"});
  // A line cut short by a writer still busy is left for the next look.
  quillory::model::PasteIndex c;
  c.id = "c";
  c.title = "beacon light";
  c.timestamp = "20250101_000000";
  const std::string line = quillory::model::write_paste_index(c) + "\n";
  // The stream is opened and closed on each call, so the bytes are in the file when the lambda
  // returns, as if a writer had paused there.
  auto append = [&](std::string_view bytes) {
    std::ofstream(spool.path() + "/index.jsonl", std::ios::app | std::ios::binary) << bytes;
  };
  // Twenty bytes of the line hold no newline, so it does not count as finished. The next look must
  // start from the beginning of that line again, or the paste would be lost.
  append(line.substr(0, 20));
  EXPECT_EQ(ids("beacon"), std::vector<std::string>{});
  append(line.substr(20));
  EXPECT_EQ(ids("beacon"), std::vector<std::string>{"c"});
  // The three are a, b and c; the half-written line was not counted as a document of its own.
  EXPECT_EQ(td::index_status().documents, 3u);

  // A start answers from the index it finds, and adds only what came since.
  td::reset_for_tests();
  // This paste arrives while the index is closed, so it is the one thing the refresh has to add.
  spool.add({.id = "d", .title = "anchor"});
  std::atomic<int> rebuilds{0};
  // The hook is used as a counter. It is atomic because a rebuild may run on another thread, and a
  // final value of 0 proves that the refresh followed the file.
  td::set_rebuild_hook([&] { ++rebuilds; });
  ASSERT_TRUE(td::initialize_search_index_at(dir.path().string()));
  EXPECT_EQ(ids("lantern"), std::vector<std::string>{"a"});
  auto r = td::refresh_spool(spool.path());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, td::Refresh::followed);
  EXPECT_EQ(ids("anchor"), std::vector<std::string>{"d"});
  EXPECT_EQ(rebuilds, 0);
  EXPECT_EQ(td::index_status().documents, 4u);
}

TEST_F(Textdex, ARewrittenSpoolIndexIsRebuilt) {
  Spool spool;
  spool.add({.id = "keep", .title = "lantern"});
  spool.add({.id = "gone", .title = "lantern"});
  ASSERT_TRUE(td::initialize_search_index_at(dir.path().string()));
  ASSERT_TRUE(td::reindex_spool(spool.path()));
  // The lambda rewrites the spool index without its last entry, so "gone" must be the entry added
  // last. An ASSERT in here leaves just the lambda, not the test.
  auto only_keep = [&] {
    auto all = quillory::handlers::read_index_entries(spool.path());
    all.pop_back();
    ASSERT_TRUE(quillory::handlers::replace_index(spool.path(), all));
  };
  // At a start: the index no longer matches the file, so it is rebuilt.
  only_keep();
  // The file is rewritten first and the index reopened after, so the refresh meets an index that
  // covers more than the file now holds.
  td::reset_for_tests();
  ASSERT_TRUE(td::initialize_search_index_at(dir.path().string()));
  auto r = td::refresh_spool(spool.path());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, td::Refresh::rebuilt);
  EXPECT_EQ(ids("lantern"), std::vector<std::string>{"keep"});
  // While running: the search that sees it starts a rebuild and answers
  // from what it has meanwhile.
  spool.add({.id = "gone", .title = "lantern"});
  // An added line is still followed without a rebuild, which gives two hits again and a known
  // state before the next rewrite.
  EXPECT_EQ(ids("lantern").size(), 2u);
  only_keep();
  std::vector<std::string> now = ids("lantern");
  // The rebuild runs in the background, so its end is polled for, up to 2000 times 5 ms, about ten
  // seconds. The loop wants both one hit and no running rebuild, so that the test does not end in
  // the middle of one.
  for (int i = 0; i < 2000 && (now.size() != 1 || td::rebuild_running()); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    now = ids("lantern");
  }
  EXPECT_EQ(now, std::vector<std::string>{"keep"});
  EXPECT_FALSE(td::rebuild_running());
}

TEST_F(Textdex, AnIndexInAnotherFormatIsReplacedAndRebuilt) {
  // What an older engine left: a generation without this code's file.
  std::filesystem::create_directories(dir.path() / "gen-3");
  std::ofstream(dir.path() / "gen-3" / "iamglass") << "not ours";
  std::ofstream(dir.path() / "CURRENT") << "gen-3\n";
  Spool spool;
  spool.add({.id = "a", .title = "lantern"});
  ASSERT_TRUE(td::initialize_search_index_at(dir.path().string()));
  // Opening replaces the unusable generation with an empty index, so a search before the refresh
  // succeeds and finds nothing instead of failing.
  EXPECT_EQ(ids("lantern"), std::vector<std::string>{});
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "gen-3"));
  auto r = td::refresh_spool(spool.path());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, td::Refresh::rebuilt);
  EXPECT_EQ(ids("lantern"), std::vector<std::string>{"a"});
  // The numbering goes on from the generation found: gen-3 is replaced at opening and replaced
  // again by the rebuild, which ends at gen-5. The name is stored with a newline.
  EXPECT_EQ(qy::fs::read_file(dir.path() / "CURRENT").value_or(""), "gen-5\n");
}

TEST_F(Textdex, QueryLanguage) {
  Spool spool;
  spool.add({.id = "p1", .title = "red apple", .description = "sweet fruit", .body = "grown in the orchard"});
  spool.add({.id = "p2", .title = "green apple", .keywords = {"sour"}, .body = "the orchard wall"});
  spool.add({.id = "p3", .title = "red brick", .body = "a garden wall"});
  spool.add({.id = "20250101_000000_p4", .title = "notes", .body = "C++ and snake_case names"});
  ASSERT_TRUE(td::initialize_search_index_at(dir.path().string()));
  ASSERT_TRUE(td::reindex_spool(spool.path()));
  // The expected ids are in sorted order and the results are sorted before the comparison, so this
  // table tests which pastes match and not their rank. Plain words are alternatives: "sweet brick"
  // finds p1 by its description and p3 by its title.
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"apple", {"p1", "p2"}},
      {"RED", {"p1", "p3"}},
      {"sweet brick", {"p1", "p3"}},          // either word
      {"+red apple", {"p1", "p3"}},           // red required
      {"apple -green", {"p1"}},
      {"red AND wall", {"p3"}},
      {"(orchard OR garden) AND wall", {"p2", "p3"}},
      {"apple NOT sour", {"p1"}},
      {"\"red apple\"", {"p1"}},               // a phrase
      {"\"apple red\"", {}},
      {"title:red", {"p1", "p3"}},
      {"title:wall", {}},
      {"content:\"garden wall\"", {"p3"}},
      {"id:p2", {"p2"}},
      {"id:20250101_000000_p4", {"20250101_000000_p4"}},
      {"snake_case", {"20250101_000000_p4"}},
      {"snake", {}},                          // _ joins a word
      {"c++", {"20250101_000000_p4"}},
      {"(orchard", {"p1", "p2"}},             // unreadable: plain words
      {"AND", {}},
      {"!!! ...", {}},
      {"", {}},
      {"unknown:apple", {}},                  // not a field: one word
      {"red\"", {"p1", "p3"}},
  };
  for (const auto& [q, want] : cases) {
    auto got = ids(q);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, want) << q;
  }
}

TEST_F(Textdex, RankingOrder) {
  Spool spool;
  // More of the word ranks higher; at the same count a shorter paste does;
  // equal scores keep the older paste first.
  spool.add({.id = "long", .title = "tea", .body = "kettle zebra one two three four five six seven eight nine ten "
                                                    "eleven twelve thirteen fourteen fifteen sixteen seventeen "
                                                    "eighteen nineteen twenty twentyone twentytwo twentythree"});
  spool.add({.id = "short1", .title = "kettle"});
  spool.add({.id = "two", .title = "pot", .body = "kettle kettle"});
  spool.add({.id = "many", .title = "kettle", .body = "kettle kettle kettle"});
  // It equals short1 in its text, so the two scores are the same and the order of adding decides.
  spool.add({.id = "short2", .title = "kettle"});
  ASSERT_TRUE(td::initialize_search_index_at(dir.path().string()));
  ASSERT_TRUE(td::reindex_spool(spool.path()));
  const std::vector<std::string> by_kettle = {"many", "two", "short1", "short2", "long"};
  EXPECT_EQ(ids("kettle"), by_kettle);
  EXPECT_EQ(ids("kettle", 2), (std::vector<std::string>{"many", "two"}));
  // A rare word weighs more than one in every paste.
  EXPECT_EQ(ids("kettle zebra"), (std::vector<std::string>{"long", "many", "two", "short1", "short2"}));
  EXPECT_EQ(ids("kettle NOT pot"), (std::vector<std::string>{"many", "short1", "short2", "long"}));
  EXPECT_EQ(ids("kettle AND (tea OR pot)"), (std::vector<std::string>{"two", "long"}));
  // A paste added later is ranked with its own length.
  spool.add({.id = "later", .title = "kettle", .body = "kettle kettle kettle kettle kettle"});
  EXPECT_EQ(ids("kettle", 3), (std::vector<std::string>{"later", "many", "two"}));
}

// The order is the one the index's own BM25 gives, equal scores by row.
TEST_F(Textdex, RankingMatchesTheIndexsOwnScores) {
  Spool spool;
  const std::vector<std::string> words = {"amber", "birch", "cedar", "delta", "ember", "fjord", "grove", "heron"};
  // The words depend on the seed and the position alone, so each run builds the same spool. For
  // example text(0, 3) takes indexes 0, 4 and 14 % 8 = 6, giving "amber ember grove". A count of 0
  // gives an empty string.
  auto text = [&](int seed, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) {
      if (i) out += ' ';
      out += words[static_cast<std::size_t>((seed * 7 + i * i * 3 + i) % 31 % 8)];
    }
    return out;
  };
  // Titles have 1 to 4 words, descriptions 0 to 2 and bodies 4 to 16, with no body on every fifth
  // paste. The mix of lengths matters because the score depends on length.
  for (int i = 0; i < 160; ++i)
    spool.add({.id = "p" + std::to_string(i), .title = text(i, 1 + i % 4), .description = text(i + 5, i % 3),
               .keywords = {words[static_cast<std::size_t>(i % 8)]}, .body = i % 5 ? text(i * 3, 4 + i % 13) : ""});
  ASSERT_TRUE(td::initialize_search_index_at(dir.path().string()));
  ASSERT_TRUE(td::reindex_spool(spool.path()));
  for (int i = 160; i < 200; ++i)  // followed: their lengths come after the open
    spool.add({.id = "p" + std::to_string(i), .title = text(i, 2), .body = text(i * 5, 3 + i % 9)});
  // This search also makes the index take in the 40 pastes just added. Without it the first direct
  // query below would read the database before they are there.
  ASSERT_FALSE(ids("amber").empty());

  // CURRENT names the live generation and ends in a newline, which substr cuts off before the path
  // is put together.
  const auto gen = qy::fs::read_file(dir.path() / "CURRENT").value_or("");
  const std::string db_path = (dir.path() / gen.substr(0, gen.size() - 1) / "index.db").string();
  sqlite3* db = nullptr;
  // The test reads the same database over a connection of its own, opened read-only so that it
  // cannot alter what it compares with.
  ASSERT_EQ(sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  // In SQLite a better bm25 score is a smaller number, so ascending order puts the best first, and
  // rowid settles ties. The limit is applied before the join, and the outer ORDER BY is needed
  // because a join promises no order.
  ASSERT_EQ(sqlite3_prepare_v2(db,
                               "SELECT json_extract(docs.data, '$.id') FROM (SELECT rowid, bm25(terms) AS score FROM "
                               "terms WHERE terms MATCH ?1 ORDER BY score, rowid LIMIT ?2) AS hit JOIN docs ON "
                               "docs.rowid = hit.rowid ORDER BY hit.score, hit.rowid",
                               -1, &st, nullptr),
            SQLITE_OK);
  for (const char* q : {"amber", "cedar birch", "heron fjord ember", "+grove delta", "amber -birch", "cedar AND grove",
                        "(ember OR heron) NOT amber", "\"amber birch\"", "title:delta", "keywords:fjord cedar"}) {
    // A limit of 7 tests the choice of the best few, while 500 is more than the 200 pastes and so
    // compares the order of the whole result.
    for (int limit : {7, 500}) {
      const std::string expr = td::match_expression(q);
      sqlite3_bind_text(st, 1, expr.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_int(st, 2, limit);
      std::vector<std::string> want;
      while (sqlite3_step(st) == SQLITE_ROW) want.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
      // The statement has to be reset before the next round, since SQLite refuses to bind values
      // to one that is still in use.
      sqlite3_reset(st);
      // Two empty lists would compare equal and prove nothing, so each query must find something.
      EXPECT_FALSE(want.empty()) << q;
      EXPECT_EQ(ids(q, static_cast<std::uint64_t>(limit)), want) << q << " limit " << limit;
    }
  }
  // The statement is finalized first, because sqlite3_close refuses to close a connection that
  // still has one open.
  sqlite3_finalize(st);
  sqlite3_close(db);
}

// The function has to tell operators from quoted text: a phrase made of the words NOT and AND
// leaves the expression a plain list of alternatives, while a real AND or NOT does not, whether it
// was typed or came from + and - signs.
TEST(TextdexRank, AlternativesOnly) {
  EXPECT_TRUE(td::alternatives_only(td::match_expression("a b \"c d\"")));
  EXPECT_TRUE(td::alternatives_only(td::match_expression("\"NOT AND\" OR x")));  // words, not operators
  EXPECT_FALSE(td::alternatives_only(td::match_expression("a AND b")));
  EXPECT_FALSE(td::alternatives_only(td::match_expression("+a +b")));
  EXPECT_FALSE(td::alternatives_only(td::match_expression("a -b")));
  EXPECT_FALSE(td::alternatives_only(td::match_expression("a NOT b")));
}

TEST(TextdexQuery, MatchExpressions) {
  // These are the columns searched for a word with no field named. A named field, as in title:"x
  // y", takes the place of the whole set.
  const std::string d = "{title description keywords content filename} : ";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a", "(((" + d + "\"a\")))"},
      {"a b", "(((" + d + "\"a\") OR (" + d + "\"b\")))"},
      {"+a b -c", "((((" + d + "\"a\")) NOT ((" + d + "\"c\"))))"},
      {"title:\"x y\"", "(((title : \"x y\")))"},
      {"a NOT b", "((((" + d + "\"a\")) NOT ((" + d + "\"b\"))))"},
      {"say\"\"", "(((" + d + "\"say\")))"},
      {"x ) OR", "(" + d + "\"x\")"},  // unreadable: plain words
      {"- + ...", ""},
  };
  // The strings are compared in full, parentheses included. In "+a b -c" the optional b
  // disappears: once a is required, b no longer decides which pastes match. An empty phrase is
  // dropped, and input without any word gives an empty expression. An unreadable query falls back
  // to its words, which is why "x ) OR" has one level of parentheses less.
  for (const auto& [q, want] : cases) EXPECT_EQ(quillory::textdex_search::match_expression(q), want) << q;
}

}  // namespace
