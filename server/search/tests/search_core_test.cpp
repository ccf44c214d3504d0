// Matching, excerpts and the spool scan.
#include "server/search/search_core.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "lib/json/writer.hpp"
#include "server/search/backends.hpp"
#include "server/search/tests/fixture.hpp"

namespace sc = quillory::search_core;
using quillory::search::testing::PasteSpec;
using quillory::search::testing::Spool;

namespace {

// Pins the search that works without a database, from the query text to the hits. A query is split
// into lower-case terms, the terms are matched against titles and bodies in one of three modes,
// and a piece of the original text is cut out around the match. The scan walks the documents from
// the newest and opens body files only within a budget, which BodyScan carries along with its
// counters. Later tests run the same scan through the spool index and check the settings that
// limit it.
TEST(QueryTerms, Table) {
  // Separators include the no-break space and the ideographic space, and a run of them yields no
  // empty term. Repeated terms are kept. Lower-casing is full Unicode: U+0130 becomes two code
  // points, "i" and a combining dot.
  struct Case {
    std::string q;
    std::vector<std::string> terms;
  } cases[] = {
      {"Hello, World", {"hello", "world"}},
      {" ,;| ,", {}},
      {"ÄPFEL|Birne;KIWI", {"äpfel", "birne", "kiwi"}},
      {"a\u00A0b\u3000c\td", {"a", "b", "c", "d"}},
      {"a a", {"a", "a"}},
      {"\u0130", {"i\u0307"}},
      {"ΣΟΦΙΑ", {"σοφια"}},
  };
  for (const auto& c : cases) EXPECT_EQ(sc::query_terms(c.q), c.terms) << c.q;
}

TEST(TermsMatch, Table) {
  // Phrase wants the terms in order with exactly one space between them, so a double space fails.
  // All wants each term somewhere as a substring, and they may share characters: "foobar" holds
  // both "foo" and "foobar". An empty list matches nothing.
  struct Case {
    std::string text;
    std::vector<std::string> terms;
    sc::MatchMode mode;
    bool want;
  } cases[] = {
      {"say hello world", {"hello", "world"}, sc::MatchMode::Phrase, true},
      {"hello  world", {"hello", "world"}, sc::MatchMode::Phrase, false},
      {"world hello", {"hello", "world"}, sc::MatchMode::Phrase, false},
      {"world hello", {"hello", "world"}, sc::MatchMode::All, true},
      {"foobar", {"foo", "foobar"}, sc::MatchMode::All, true},
      {"foo", {"foo", "foobar"}, sc::MatchMode::All, false},
      {"just world", {"hello", "world"}, sc::MatchMode::Any, true},
      {"nothing", {"hello", "world"}, sc::MatchMode::Any, false},
      {"anything", {}, sc::MatchMode::Any, false},
  };
  for (const auto& c : cases) EXPECT_EQ(sc::terms_match(c.text, c.terms, c.mode), c.want) << c.text;
}

TEST(BestExcerpt, Table) {
  const std::string a200 = std::string(200, 'a'), a80 = std::string(80, 'a');
  // Three bytes long, while its lower-case "k" is one. Four of them shrink from 12 bytes to 4, so
  // an offset found in the lower-cased text does not fit the original.
  const std::string kelvin = "\u212A";
  // The radius counts characters, and the two sides share it: what the text before the match does
  // not use goes after it. A match at 200 takes 80 before and none after; one at 30 takes 30
  // before and 50 after. The ellipsis marks a cut beside a match; a text without a match is cut to
  // 2 x radius with no mark, so "abcdef" gives "abcd".
  struct Case {
    std::string text;
    std::vector<std::string> terms;
    std::size_t radius;
    std::string want;
  } cases[] = {
      // Match at character 200 of 300, radius 80.
      {a200 + "needle" + std::string(94, 'b'), {"needle"}, 80, "\u2026" + a80 + "needle\u2026"},
      // Match at 30: the window runs radius - 30 past the match.
      {std::string(30, 'a') + "needle" + std::string(264, 'b'), {"needle"}, 80,
       std::string(30, 'a') + "needle" + std::string(50, 'b') + "\u2026"},
      {"abc", {"zzz"}, 80, "abc"},
      {"abcdef", {}, 2, "abcd"},
      // The earliest start over all terms wins; on a tie the earlier term.
      {"xx beta alpha", {"alpha", "beta"}, 1, "\u2026 beta\u2026"},
      {"xx alphabet", {"alpha", "alphabet"}, 0, "\u2026alpha\u2026"},
      // Case mapping that grows (İ -> i̇) or shrinks (Kelvin sign -> k)
      // byte lengths: the window is still cut at the right characters.
      {"\u0130\u0130\u0130\u0130 \u00DCn\u00EFcode w\u00F6rld", {"w\u00F6rld"}, 3, "\u2026de w\u00F6rld"},
      {kelvin + kelvin + kelvin + kelvin + " target", {"target"}, 2, "\u2026" + kelvin + " target"},
      // A term found inside the lower-case form of one character.
      {"ab\u0130cd", {"i"}, 1, "\u2026b\u0130\u2026"},
      // Multi-byte text with no match: the first 2 x radius characters.
      {"\u00E9\u00E9\u00E9\u00E9\u00E9", {"x"}, 1, "\u00E9\u00E9"},
  };
  for (const auto& c : cases) EXPECT_EQ(sc::best_excerpt(c.text, c.terms, c.radius), c.want) << c.text;
}

TEST(SearchResultJson, PasteHitLeavesOutFilePathAndWritesNullDescription) {
  // The optional fields differ when unset: description is written as null, while source and
  // file_path are left out. The comparison is with the whole text, so key order counts too.
  sc::SearchResult r;
  r.id = "p1";
  r.title = "T";
  r.match_type = "metadata";
  r.url = "/paste/p1";
  r.timestamp = "20250101_000000";
  r.size = 3;
  r.source = "paste";
  EXPECT_EQ(qy::json::dump(sc::to_json(r)),
            R"({"description":null,"excerpt":"","id":"p1","keywords":[],"match_type":"metadata",)"
            R"("size":3,"source":"paste","timestamp":"20250101_000000","title":"T","url":"/paste/p1"})");
  r.source.reset();
  r.file_path = "/x";
  r.description = "d";
  EXPECT_EQ(qy::json::dump(sc::to_json(r)),
            R"({"description":"d","excerpt":"","file_path":"/x","id":"p1","keywords":[],"match_type":"metadata",)"
            R"("size":3,"timestamp":"20250101_000000","title":"T","url":"/paste/p1"})");
}

// Sets only what the scans below need. With size 0 the index states no size, and all other fields
// keep their defaults, so a hit can come only from the title or the body file.
sc::Doc doc(std::string id, std::string title, std::uint64_t size = 0) {
  sc::Doc d;
  d.id = std::move(id);
  d.title = std::move(title);
  d.size = size;
  return d;
}

TEST(SpoolScan, SeparatorsOnlyReadNothing) {
  std::vector<sc::Doc> docs = {doc("a", "anything")};
  sc::BodyScan scan;
  scan.paths["a"] = "/nonexistent";
  EXPECT_TRUE(sc::search(docs, scan, {" ,;|", 10, sc::MatchMode::Any, sc::MatchScope::All}).empty());
  // The path does not exist, but the count shows more: the scan did not even try to open it.
  EXPECT_EQ(scan.scanned, 0u);
}

TEST(SpoolScan, LimitZeroGivesOneHitNewestFirst) {
  // Documents come oldest first, in index order, and the scan walks from the back, so "new" is
  // reached first. A limit of 0 is raised to 1, or there would be no hit at all.
  std::vector<sc::Doc> docs = {doc("old", "apple"), doc("new", "apple")};
  sc::BodyScan scan;
  auto hits = sc::search(docs, scan, {"apple", 0, sc::MatchMode::Phrase, sc::MatchScope::All});
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].id, "new");
  EXPECT_EQ(hits[0].match_type, "metadata");
  EXPECT_EQ(hits[0].url, "/paste/new");
  EXPECT_EQ(hits[0].source, "paste");
}

TEST(SpoolScan, BudgetRunsOutButLaterMetadataHitsAreFound) {
  Spool spool;
  spool.write_file("n1.txt", "nothing here");
  spool.write_file("n2.txt", "nothing here");
  // Walked from the back: n1 is read and uses up the budget of one, n2 is passed over and sets
  // `truncated`, and "t" still matches by its title, which needs no file.
  std::vector<sc::Doc> docs = {doc("t", "the apple"), doc("n2", "x"), doc("n1", "y")};
  sc::BodyScan scan;
  scan.max_scan = 1;
  scan.paths = {{"n1", spool.path() + "/n1.txt"}, {"n2", spool.path() + "/n2.txt"}};
  auto hits = sc::search(docs, scan, {"apple", 10, sc::MatchMode::Phrase, sc::MatchScope::All});
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].id, "t");
  EXPECT_EQ(scan.scanned, 1u);
  EXPECT_TRUE(scan.truncated);
}

TEST(SpoolScan, ScopesAndCaseRules) {
  Spool spool;
  spool.write_file("b.txt", "Header\n\nthe \u00C4PFEL and the Pear");
  std::vector<sc::Doc> docs = {doc("b", "\u00C4PFEL title")};
  sc::BodyScan scan;
  scan.paths["b"] = spool.path() + "/b.txt";
  // Metadata is lower-cased with full Unicode mapping.
  auto meta = sc::search(docs, scan, {"\u00E4pfel", 5, sc::MatchMode::Phrase, sc::MatchScope::Metadata});
  ASSERT_EQ(meta.size(), 1u);
  // A search limited to metadata opens no file.
  EXPECT_EQ(scan.scanned, 0u);
  // The body the same way: "äpfel" finds "ÄPFEL" there, and so does the
  // word as written.
  EXPECT_EQ(sc::search(docs, scan, {"\u00E4pfel", 5, sc::MatchMode::Phrase, sc::MatchScope::Content}).size(), 1u);
  EXPECT_EQ(scan.scanned, 1u);
  EXPECT_EQ(sc::search(docs, scan, {"\u00C4PFEL", 5, sc::MatchMode::Phrase, sc::MatchScope::Content}).size(), 1u);
  // "pear" is not in the title, so this hit can come only from the body.
  auto body = sc::search(docs, scan, {"pear", 5, sc::MatchMode::Phrase, sc::MatchScope::Content});
  ASSERT_EQ(body.size(), 1u);
  EXPECT_EQ(body[0].match_type, "content");
  // The excerpt starts after the first blank line, without "Header", whereas the size checked
  // below counts the whole file.
  EXPECT_EQ(body[0].excerpt, "the \u00C4PFEL and the Pear");
  // Size 0 in the index: the bytes read.
  EXPECT_EQ(body[0].size, std::string("Header\n\nthe \u00C4PFEL and the Pear").size());
}

// The annotation section stored after the content is neither matched nor
// quoted: the excerpt is of the content as it was posted.
TEST(SpoolScan, TheStoredAnnotationSectionIsNotContent) {
  Spool spool;
  spool.write_file("s.txt",
                   "--- s ---\nTitle: t\nSheaf: x\n\nposted words about a pear\n\n"
                   "&lt;div typeof=\"vunst:SheafSection tarquel:TypeText\" about=\"#c\"&gt;\n"
                   "  &lt;span property=\"vunst:digest\"&gt;quince&lt;/span&gt;\n&lt;/div&gt;\n");
  std::vector<sc::Doc> docs = {doc("s", "t")};
  sc::BodyScan scan;
  scan.paths["s"] = spool.path() + "/s.txt";
  // "quince" stands only in the stored section, and "sheafsection" only in its markup, so a hit on
  // either would mean that the section was searched.
  struct {
    const char* q;
    const char* excerpt;  // nullptr: no hit
  } cases[] = {{"pear", "posted words about a pear"}, {"quince", nullptr}, {"sheafsection", nullptr}};
  for (const auto& c : cases) {
    auto hits = sc::search(docs, scan, {c.q, 5, sc::MatchMode::Phrase, sc::MatchScope::Content});
    if (!c.excerpt) {
      EXPECT_TRUE(hits.empty()) << c.q;
      continue;
    }
    ASSERT_EQ(hits.size(), 1u) << c.q;
    EXPECT_EQ(hits[0].excerpt, c.excerpt) << c.q;
  }
}

TEST(SpoolScan, IndexScanUsesTheLastPathOfAnIdAndOnlyPathsInsideTheSpool) {
  Spool spool;
  // The earlier of two lines with the same id. Its own path leads nowhere, yet it is found,
  // because both lines read the file named by the later one.
  spool.add({.id = "dup", .title = "one", .uucp_path = spool.path() + "/missing.txt"});
  spool.add({.id = "dup", .title = "two", .body = "kiwi inside", .size = 7});
  // An index line naming a file outside the spool is never read.
  spool.write_file("../outside-kiwi.txt", "kiwi");
  spool.add({.id = "out", .title = "three", .uucp_path = "/etc/passwd"});
  // The path is good and the file holds "kiwi", but an id with a slash gives no hit.
  spool.add({.id = "bad/id", .title = "four", .uucp_path = spool.path() + "/dup.txt"});
  auto o = quillory::search::Outcome::spool(spool.path(), {"kiwi", 10, sc::MatchMode::Phrase, sc::MatchScope::All},
                                            std::nullopt);
  ASSERT_EQ(o.results.size(), 2u);
  EXPECT_EQ(o.results[0].title, "two");
  EXPECT_EQ(o.results[1].title, "one");
  // A size given in the index wins over the number of bytes read.
  EXPECT_EQ(o.results[0].size, 7u);
  EXPECT_EQ(o.backend, "spool");
  // All four index lines count against the budget, those without a usable path as well.
  EXPECT_EQ(o.bodies_scanned, 4u);
  EXPECT_FALSE(o.fallback);
  // root:x is in /etc/passwd, but that path is not a spool path.
  auto outside = quillory::search::Outcome::spool(
      spool.path(), {"root:", 10, sc::MatchMode::Phrase, sc::MatchScope::Content}, "postgres: down");
  EXPECT_TRUE(outside.results.empty());
  // The reason passed in comes back unchanged, also when nothing was found.
  EXPECT_EQ(outside.fallback, "postgres: down");
  // It lies beside the spool folder and not in it, so the test removes it itself.
  std::filesystem::remove(spool.path() + "/../outside-kiwi.txt");
}

TEST(SpoolScan, BodyLimitsFromEnvironment) {
  qy::testing::ScopedEnv env;
  // Unset or unusable text gives the defaults, 1000 and 16384; that covers a leading blank, a
  // minus sign and 18446744073709551616, one more than 64 bits can hold. A leading plus is
  // accepted. Numbers out of range are moved to the nearest bound: 0 scans become 1, 200000 become
  // 100000, and the bytes stop at 67108864, but 0 bytes stays 0.
  struct Case {
    const char* scan;
    const char* bytes;
    std::uint64_t want_scan, want_bytes;
  } cases[] = {
      {nullptr, nullptr, 1000, 16384}, {"0", "0", 1, 0},          {"200000", "99999999999", 100000, 67108864},
      {" 5", "-1", 1000, 16384},       {"+5", "+7", 5, 7},         {"18446744073709551616", "x", 1000, 16384},
  };
  for (const auto& c : cases) {
    // A null entry has to unset the variable, or the value from the row before would still be in
    // force.
    if (c.scan) env.set("SEARCH_MAX_BODY_SCAN", c.scan);
    else env.unset("SEARCH_MAX_BODY_SCAN");
    if (c.bytes) env.set("SEARCH_MAX_BODY_BYTES", c.bytes);
    else env.unset("SEARCH_MAX_BODY_BYTES");
    auto l = quillory::search::body_limits_from_env();
    EXPECT_EQ(l.max_scan, c.want_scan) << (c.scan ? c.scan : "unset");
    EXPECT_EQ(l.max_bytes, c.want_bytes) << (c.bytes ? c.bytes : "unset");
  }
}

TEST(SpoolScan, ZeroBodyBytesLeavesMetadataHitsOnly) {
  Spool spool;
  spool.env().set("SEARCH_MAX_BODY_BYTES", "0");
  spool.add({.id = "a", .title = "plum", .body = "grape"});
  spool.add({.id = "b", .title = "other", .body = "plum grape"});
  auto o = quillory::search::Outcome::spool(spool.path(), {"plum", 10, sc::MatchMode::Phrase, sc::MatchScope::All},
                                            std::nullopt);
  ASSERT_EQ(o.results.size(), 1u);
  EXPECT_EQ(o.results[0].id, "a");
  // "a" matched by its title and needed no file. "b" still counts as scanned, though with 0 bytes
  // allowed its "plum" is not seen.
  EXPECT_EQ(o.bodies_scanned, 1u);
}

TEST(Backend, ChoiceTable) {
  using B = quillory::search::Backend;
  // Blanks at the ends and case are ignored. An empty or unknown name is no error and means the
  // spool.
  struct Case {
    const char* v;
    B::Kind want;
  } cases[] = {{" PostgreSQL ", B::Postgres}, {"PG", B::Postgres}, {"postgres", B::Postgres},
               {"Textdex", B::Textdex},       {"", B::Spool},      {"xapian", B::Spool}};
  for (const auto& c : cases) EXPECT_EQ(B::parse(c.v).kind(), c.want) << c.v;
}

}  // namespace
