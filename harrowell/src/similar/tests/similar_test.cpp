// Similarity measures: names, words, README text over real git fixtures,
// object-store sizes over hand-made object folders, groups, neighbours and
// the candidate's JSON form.
#include "harrowell/src/similar/similar.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>

#include "harrowell/src/github/store.hpp"
#include "harrowell/src/meta/store.hpp"
#include "lib/json/writer.hpp"
#include "tests/support/git_fixture.hpp"
#include "tests/support/needs.hpp"
#include "tests/support/support.hpp"

namespace {

using namespace harrowell::similar;
using harrowell::Entry;
namespace stdfs = std::filesystem;
using qy::testing::GitInit;
using qy::testing::GitRepo;
using qy::testing::put;
using qy::testing::TempDir;

TEST(HarrowellSimilarNames, Normalise) {
  // In "a-b-go" only the last piece is a suffix, and the other dash falls to the letter filter.
  // "foo.bar" and "foo_json" keep their tails because neither is in the suffix list, and "zig"
  // stays because it has no separator.
  struct Row {
    const char* in;
    const char* out;
  } rows[] = {
      {"Foo-RS", "foo"},   {"foo.rs", "foo"},     {"foo.bar", "foobar"}, {"a-b-go", "ab"},
      {"-go", "go"},       {"-rs", "rs"},         {"Ünïcode", "ncode"},  {"tree_sitter_py", "treesitter"},
      {"foo_json", "foojson"}, {"x.CPP", "x"},    {"zig", "zig"},        {"", ""},
  };
  for (const auto& r : rows) EXPECT_EQ(normalise(r.in), r.out) << r.in;
}

TEST(HarrowellSimilarNames, BigramsAndDice) {
  using P = std::pair<char32_t, char32_t>;
  EXPECT_EQ(bigrams("ab"), (std::vector<P>{{U'^', U'a'}, {U'a', U'b'}, {U'b', U'$'}}));
  EXPECT_EQ(bigrams(""), (std::vector<P>{{U'^', U'$'}}));
  // "é" is two bytes but one code point, so it gives two pairs, not three.
  EXPECT_EQ(bigrams("é"), (std::vector<P>{{U'^', U'é'}, {U'é', U'$'}}));
  // "ab" has 3 pairs and "abc" has 4; they share (^, a) and (a, b), hence 2 * 2 / 7. The rows with
  // empty names reach the early return, where two empty names are equal but one empty name matches
  // nothing.
  struct Row {
    const char* q;
    const char* c;
    double sim;
  } rows[] = {
      {"ab", "abc", 4.0 / 7.0}, {"foo", "foo", 1.0}, {"", "", 1.0}, {"", "x", 0.0}, {"x", "", 0.0},
      {"aa", "aaa", 6.0 / 7.0},  // the second (a, a) of aaa finds no partner left
      {"ab", "cd", 0.0},
  };
  for (const auto& r : rows) EXPECT_DOUBLE_EQ(name_similarity(r.q, r.c), r.sim) << r.q << " / " << r.c;
  EXPECT_NEAR(name_similarity("ab", "abc"), 0.5714, 1e-4);
}

TEST(HarrowellSimilarWords, Table) {
  using S = std::set<std::string>;
  // "The" and "fox" are below 4 bytes, and "quick" and "QUICK" merge after lower-casing. The
  // underscore separates pieces, so "x_y_zzzz" leaves only "zzzz". The Japanese text holds no
  // separator and stays whole. Lower-casing reaches beyond ASCII, as "ÉCOLE" shows.
  struct Row {
    std::string text;
    S out;
  } rows[] = {
      {"The quick, brown fox; QUICK again", {"again", "brown", "quick"}},
      {"abc déjà vu naïve", {"déjà", "naïve"}},  // "déjà" is 6 bytes
      {"né ÉCOLE Straße", {"école", "straße"}},  // "né" is 3 bytes
      {"word1 2024 x_y_zzzz", {"2024", "word1", "zzzz"}},
      {"日本語テキスト", {"日本語テキスト"}},
      {"", {}},
  };
  for (const auto& r : rows) EXPECT_EQ(words(r.text), r.out) << r.text;
}

TEST(HarrowellSimilarWords, CapAtEightThousandPieces) {
  // 8000 pieces of one word, then a new one: it is past the cap.
  std::string text;
  for (int i = 0; i < 8000; ++i) text += "same ";
  // "late" has 4 bytes and would be kept on length, so only the cap can leave it out. The one-word
  // result also shows that the cap counts repeats, not distinct words.
  EXPECT_EQ(words(text + "late"), (std::set<std::string>{"same"}));
  // Short pieces do not count towards the cap.
  std::string shorts;
  // 9000 is more than the cap of 8000, so "late" would be lost if short pieces were counted.
  for (int i = 0; i < 9000; ++i) shorts += "ab ";
  EXPECT_EQ(words(shorts + "late"), (std::set<std::string>{"late"}));
}

TEST(HarrowellSimilarReadme, OverFixtures) {
  QY_NEEDS_PROGRAM("git");
  TempDir tmp;
  auto co = GitRepo::init(tmp.path() / "co");
  co.commit("one", {{"README.md", "# Hello\ntext"}, {"src/a.txt", "a"}});
  // A checkout has no HEAD file at its top level, so this result can only come from
  // meta::readme_text.
  auto r = readme_text(co.dir());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->first, "README.md");
  EXPECT_EQ(r->second, "# Hello\ntext");

  auto rst = GitRepo::init(tmp.path() / "rst");
  // The lone 0xff is not valid UTF-8; it must come back as U+FFFD, the three bytes EF BF BD
  // expected below.
  rst.commit("one", {{"README.rst", "Title\n=====\n\xff"}});
  // The commit has no README.md, so the search must go on to the second name after git fails on
  // the first.
  auto bare = rst.clone_bare(tmp.path() / "rst.git");
  r = readme_text(bare.dir());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->first, "README.rst");
  EXPECT_EQ(r->second, "Title\n=====\n\xEF\xBF\xBD");

  auto none = GitRepo::init(tmp.path() / "none");
  none.commit("one", {{"main.c", "int main;"}});
  // None of the four names is in the commit, so each git call fails and the result is absent.
  EXPECT_FALSE(readme_text(none.clone_bare(tmp.path() / "none.git").dir()));

  put(tmp.path() / "outside.md", "secret words here");
  auto link = GitRepo::init(tmp.path() / "link");
  link.commit("one", {{"a.txt", "a"}});
  // A README that is a symlink counts as absent, so text from outside the checkout is not
  // returned. The git fallback does not step in either, as the checkout has no top-level HEAD.
  ASSERT_EQ(::symlink((tmp.path() / "outside.md").c_str(), (link.dir() / "README.md").c_str()), 0);
  EXPECT_FALSE(readme_text(link.dir()));

  EXPECT_FALSE(readme_text(tmp.path() / "no-such-dir"));
}

TEST(HarrowellSimilarReadme, GitCutAt262144Bytes) {
  QY_NEEDS_PROGRAM("git");
  TempDir tmp;
  auto src = GitRepo::init(tmp.path() / "big");
  // 300000 bytes is well past the cap. The plain name README is the last one tried, so this also
  // passes the three misses before it.
  src.commit("one", {{"README", std::string(300000, 'a')}});
  auto r = readme_text(src.clone_bare(tmp.path() / "big.git").dir());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->first, "README");
  // Each "a" is one byte and decodes to itself, so the text length equals the byte cut.
  EXPECT_EQ(r->second.size(), 262144u);
}

TEST(HarrowellSimilarDirOf, Table) {
  TempDir tmp;
  stdfs::create_directories(tmp.path() / "co");
  stdfs::create_directories(tmp.path() / "m.git");
  std::string co = (tmp.path() / "co").string(), m = (tmp.path() / "m.git").string(),
              gone = (tmp.path() / "gone").string();
  // The path wins when both exist, and the mirror is used when the path is gone or not set. With
  // neither on disk the answer is absent, not a path that does not exist.
  struct Row {
    std::optional<std::string> path, mirror, out;
  } rows[] = {
      {co, m, co}, {gone, m, m}, {std::nullopt, m, m}, {gone, gone, std::nullopt},
      {std::nullopt, gone, std::nullopt}, {std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& r : rows) {
    Entry e{"o", "n", r.path, r.mirror, "ONBOARDED"};
    auto got = dir_of(e);
    // Compared as strings so that an absent result and a found one can share a single expectation.
    EXPECT_EQ(got ? std::optional<std::string>(got->string()) : std::nullopt, r.out);
  }
}

// A bare-looking directory: HEAD and objects/.
stdfs::path object_store(const stdfs::path& dir) {
  // HEAD and objects/ are enough for Sizes::measure to accept the directory, so the tests built on
  // this helper need no git program.
  stdfs::create_directories(dir / "objects");
  put(dir / "HEAD", "ref: refs/heads/main\n");
  return dir / "objects";
}

TEST(HarrowellSimilarSizes, PacksOnly) {
  TempDir tmp;
  auto obj = object_store(tmp.path() / "r.git");
  stdfs::create_directories(obj / "pack");
  put(obj / "pack" / "p.pack", std::string(100, 'x'));
  put(obj / "pack" / "p.idx", std::string(20, 'x'));
  put(obj / "pack" / "p.rev", std::string(7, 'x'));
  put(obj / "pack" / "p.bitmap", std::string(9, 'x'));
  put(obj / "pack" / "p.keep", std::string(3, 'x'));
  stdfs::create_directories(obj / "ab");
  put(obj / "ab" / "cdef", std::string(1000, 'x'));  // loose objects are not counted beside packs
  // 100 + 20 from the .pack and the .idx. Counting the .rev, .bitmap and .keep files as well would
  // give 139.
  EXPECT_EQ(Sizes::measure(tmp.path() / "r.git"), 120u);
}

TEST(HarrowellSimilarSizes, LooseObjects) {
  TempDir tmp;
  auto obj = object_store(tmp.path() / "r.git");
  stdfs::create_directories(obj / "pack");
  put(obj / "pack" / "p.rev", "x");  // no .pack or .idx: loose objects count
  stdfs::create_directories(obj / "0a");
  // Upper-case hex digits are accepted too, so this folder counts beside "0a".
  stdfs::create_directories(obj / "FF");
  stdfs::create_directories(obj / "info");
  stdfs::create_directories(obj / "zz");
  put(obj / "0a" / "one", std::string(10, 'x'));
  put(obj / "FF" / "two", std::string(5, 'x'));
  put(obj / "zz" / "not", std::string(50, 'x'));
  put(obj / "info" / "packs", std::string(70, 'x'));
  // 10 + 5: "zz" has two letters but they are not hex digits, and "info" is too long.
  EXPECT_EQ(Sizes::measure(tmp.path() / "r.git"), 15u);

  TempDir empty;
  object_store(empty.path() / "e.git");
  // The store can be listed but holds nothing, which gives absent and not a size of 0. The next
  // case fails earlier, as there is no repository at all.
  EXPECT_EQ(Sizes::measure(empty.path() / "e.git"), std::nullopt);
  EXPECT_EQ(Sizes::measure(empty.path() / "no-repo"), std::nullopt);
}

TEST(HarrowellSimilarSizes, MoreThan5000LooseObjectsGiveAbsent) {
  TempDir tmp;
  auto obj = object_store(tmp.path() / "r.git");
  stdfs::create_directories(obj / "aa");
  // Only the folder name must be hex; the files in it may have any name. At one byte each, the sum
  // equals the count.
  for (int i = 0; i < 5000; ++i) put(obj / "aa" / std::to_string(i), "x");
  EXPECT_EQ(Sizes::measure(tmp.path() / "r.git"), 5000u);
  put(obj / "aa" / "last", "x");
  // One object more crosses the cap, and the whole size becomes absent instead of stopping at
  // 5000.
  EXPECT_EQ(Sizes::measure(tmp.path() / "r.git"), std::nullopt);
}

TEST(HarrowellSimilarSizes, RealRepositoryAndSixHourExpiry) {
  QY_NEEDS_PROGRAM("git");
  TempDir tmp;
  auto repo = GitRepo::init(tmp.path() / "co");
  repo.commit("one", {{"a.txt", "hello"}});
  std::atomic<std::int64_t> secs{0};
  std::vector<std::string> measured;
  Sizes::Options o;
  // The clock reads secs by reference, so the test moves time by assigning to it and never has to
  // wait.
  o.clock = [&] { return std::chrono::steady_clock::time_point{} + std::chrono::seconds(secs.load()); };
  o.on_measure = [&](const std::string& k) { measured.push_back(k); };
  Sizes sizes(o);
  auto first = sizes.of("o/co", repo.dir());
  ASSERT_TRUE(first);  // three loose objects: blob, tree, commit
  EXPECT_GT(*first, 0u);
  // Nothing is there to measure, but the absent result is stored under its key like any other.
  EXPECT_EQ(sizes.of("o/none", tmp.path() / "nothing"), std::nullopt);
  secs = 21599;
  EXPECT_EQ(sizes.of("o/co", repo.dir()), first);
  EXPECT_EQ(sizes.of("o/none", tmp.path() / "nothing"), std::nullopt);
  // One second before expiry both keys are answered from the cache, the absent one too, so
  // on_measure has run once for each.
  EXPECT_EQ(measured, (std::vector<std::string>{"o/co", "o/none"}));
  // Exactly six hours is already too old, since the cache accepts only ages below the limit.
  secs = 21600;
  sizes.of("o/co", repo.dir());
  EXPECT_EQ(measured, (std::vector<std::string>{"o/co", "o/none", "o/co"}));
  // Three measurements but two keys: the new result replaced the old slot of "o/co".
  EXPECT_EQ(sizes.len(), 2u);
}

TEST(HarrowellSimilarGroups, Table) {
  // "---" and ".." both reduce to an empty name; if empty names were grouped they would form a
  // fourth pair. Entries of each group are spread over the list to show that order follows the
  // index.
  std::vector<Entry> es = {
      {"a", "bar-go", {}, {}, "ONBOARDED"}, {"a", "foo-rs", {}, {}, "ONBOARDED"}, {"b", "zed", {}, {}, "MISSING"},
      {"b", "foo.py", {}, {}, "ONBOARDED"}, {"c", "Foo", {}, {}, "ONBOARDED"},    {"c", "bar", {}, {}, "UNTRACKED"},
      {"d", "alpha", {}, {}, "ONBOARDED"},  {"e", "alpha", {}, {}, "ONBOARDED"},  {"f", "---", {}, {}, "ONBOARDED"},
      {"g", "..", {}, {}, "ONBOARDED"},
  };
  auto g = groups(es, 2, 10);
  ASSERT_EQ(g.size(), 3u);
  EXPECT_EQ(g[0].first, "foo");
  ASSERT_EQ(g[0].second.size(), 3u);
  // Groups hold pointers to the entries passed in, so addresses are compared, in index order
  // within the group.
  EXPECT_EQ(g[0].second[0], &es[1]);
  EXPECT_EQ(g[0].second[1], &es[3]);
  EXPECT_EQ(g[0].second[2], &es[4]);
  // "alpha" and "bar" both have two members, so the name decides.
  EXPECT_EQ(g[1].first, "alpha");
  EXPECT_EQ(g[2].first, "bar");
  EXPECT_EQ(g[2].second, (std::vector<const Entry*>{&es[0], &es[5]}));
  EXPECT_EQ(groups(es, 2, 1).size(), 1u);
  EXPECT_EQ(groups(es, 1, 10).size(), 4u);  // zed alone joins; empty names never do
}

TEST(HarrowellSimilarCandidate, ToJson) {
  Candidate c;
  c.repo = "o/n";
  // Rounds to 0.83. The 0.125 below becomes 0.13, because std::round takes the half in 12.5 away
  // from zero.
  c.score = 0.8333333;
  c.name = 1;
  c.size_score = 0.125;
  // JSON has no NaN, so this must come out as null, the same as an absent score.
  c.readme_score = std::nan("");
  c.status = "ONBOARDED";
  EXPECT_EQ(qy::json::dump(c.to_json()),
            "{\"commit\":null,\"name\":1.0,\"pushed\":null,\"readme\":null,\"readme_bytes\":null,"
            "\"readme_score\":null,\"repo\":\"o/n\",\"score\":0.83,\"size\":null,\"size_human\":null,"
            "\"size_score\":0.13,\"size_source\":null,\"stars\":null,\"stars_human\":null,\"status\":\"ONBOARDED\"}");
  c.size = 1536;
  c.size_source = "disk";
  c.stars = 1200;
  c.stars_human = "1.2k";
  c.pushed = "2026-01-01T00:00:00Z";
  c.readme = "README.md";
  c.readme_bytes = 42;
  // Zero is a real score and must print as 0.0, unlike the null of an absent one.
  c.readme_score = 0;
  // The last field does not appear in the expected text: to_json writes only the date, sha and
  // subject of a commit.
  c.commit = harrowell::meta::Commit{"abc", "2026-01-01T00:00:00+00:00", "Fix \"x\"", "Someone"};
  EXPECT_EQ(qy::json::dump(c.to_json()),
            "{\"commit\":{\"date\":\"2026-01-01T00:00:00+00:00\",\"sha\":\"abc\",\"subject\":\"Fix \\\"x\\\"\"},"
            "\"name\":1.0,\"pushed\":\"2026-01-01T00:00:00Z\",\"readme\":\"README.md\",\"readme_bytes\":42,"
            "\"readme_score\":0.0,\"repo\":\"o/n\",\"score\":0.83,\"size\":1536,\"size_human\":\"1.5 KB\","
            "\"size_score\":0.13,\"size_source\":\"disk\",\"stars\":1200,\"stars_human\":\"1.2k\",\"status\":\"ONBOARDED\"}");
}

// tmp must stay the first member: members are built in order, and both stores take their file path
// from it. They are also destroyed in reverse, so the directory outlives the stores. Both start
// empty, so a size or commit found in a test comes from disk.
struct Stores {
  TempDir tmp;
  std::shared_ptr<harrowell::meta::Store> metas = harrowell::meta::Store::create(tmp.path() / "meta.json");
  std::shared_ptr<harrowell::github::Store> facts =
      harrowell::github::Store::create(tmp.path() / "github.json", std::nullopt);
};

TEST(HarrowellSimilarNeighbours, PoolCutMeasuresOnlyTheBestByName) {
  Stores st;
  // One existing but empty directory serves all entries. It gives no size and no README, so scores
  // rest on names alone, yet on_measure still runs for each key.
  stdfs::create_directories(st.tmp.path() / "d");
  std::string dir = (st.tmp.path() / "d").string();
  std::vector<Entry> es;
  es.push_back({"o", "foo", dir, {}, "ONBOARDED"});  // the repository asked about
  // Pushed from 40 down to 1 so that index order differs from numeric order and ties show which of
  // the two is kept.
  for (int i = 40; i >= 1; --i) es.push_back({"o", "foo" + std::to_string(i), dir, {}, "ONBOARDED"});
  es.push_back({"o", "unrelated", dir, {}, "ONBOARDED"});
  std::mutex mu;
  std::set<std::string> measured;
  Sizes::Options o;
  o.on_measure = [&](const std::string& k) {
    std::lock_guard lk(mu);
    measured.insert(k);
  };
  Sizes sizes(o);
  harrowell::meta::Meta m;  // no directory: the query itself is not measured
  // Limit 5 keeps max(16, 10) = 16 entries: the nine one-digit names, then seven of the two-digit
  // ones.
  auto got = neighbours(es, "o/foo", m, *st.metas, sizes, *st.facts, 5);
  // foo1..foo9 score 6/9, the two-digit names 6/10 (index order: 40 down).
  EXPECT_EQ(measured, (std::set<std::string>{"o/foo1", "o/foo2", "o/foo3", "o/foo4", "o/foo5", "o/foo6", "o/foo7",
                                             "o/foo8", "o/foo9", "o/foo40", "o/foo39", "o/foo38", "o/foo37",
                                             "o/foo36", "o/foo35", "o/foo34"}));
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[0].repo, "o/foo9");  // index order among equal scores
  EXPECT_EQ(got[4].repo, "o/foo5");
  for (const auto& c : got) EXPECT_NE(c.repo, "o/foo");
  measured.clear();
  // A new cache is needed here: the first one still holds its 16 keys and would not report them
  // again.
  Sizes fresh(o);
  neighbours(es, "o/foo", m, *st.metas, fresh, *st.facts, 12);
  // Limit 12 doubles to 24, which is now above the floor of 16.
  EXPECT_EQ(measured.size(), 24u);
  EXPECT_TRUE(neighbours(es, "o/foo", m, *st.metas, fresh, *st.facts, 0).empty());
}

TEST(HarrowellSimilarNeighbours, MeasuresOverFixtures) {
  QY_NEEDS_PROGRAM("git");
  Stores st;
  const auto& t = st.tmp.path();
  std::string words_a = "alpha bravo charlie delta";
  auto q = GitRepo::init(t / "tool");
  q.commit("one", {{"README.md", words_a}});
  auto twin = GitRepo::init(t / "tool-rs");
  twin.commit("one", {{"README.md", "alpha bravo echo foxtrot"}});
  auto mirror = q.clone_bare(t / "tools.git");
  // The first entry is the repository asked about and is skipped by key; "you/tool" differs only
  // in owner and stays. "other" shares no pair with "tool" and falls below the 0.5 cutoff. The
  // missing path of "tools" sends dir_of to its mirror.
  std::vector<Entry> es = {
      {"me", "tool", q.dir().string(), {}, "ONBOARDED"},
      {"you", "tool", {}, {}, "MISSING"},                                    // same name, nothing on disk
      {"me", "tool-rs", twin.dir().string(), {}, "ONBOARDED"},               // README shares 2 of 6 words
      {"me", "tools", (t / "gone").string(), mirror.dir().string(), "MIRROR_ONLY"},  // same README, bare
      {"me", "other", {}, {}, "ONBOARDED"},
  };
  harrowell::meta::Meta m;
  // With a directory set, the query's own size and README words are read, which the size and
  // README scores below depend on.
  m.dir = q.dir().string();
  Sizes sizes;
  auto got = neighbours(es, "me/tool", m, *st.metas, sizes, *st.facts, 10);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].repo, "you/tool");
  // Only the name could be compared, so the score is 0.5 / 0.5 = 1 and nothing is deducted for the
  // missing measures.
  EXPECT_DOUBLE_EQ(got[0].score, 1.0);
  EXPECT_EQ(got[0].status, "MISSING");
  EXPECT_FALSE(got[0].size || got[0].readme || got[0].commit || got[0].readme_score);
  std::map<std::string, Candidate> by;
  // Looked up by key because the order of the other two depends on their object sizes, which the
  // test does not fix.
  for (const auto& c : got) by[c.repo] = c;
  ASSERT_EQ(by.count("me/tools"), 1u);
  ASSERT_EQ(by.count("me/tool-rs"), 1u);
  const auto& tools = by["me/tools"];
  EXPECT_EQ(tools.readme, "README.md");
  EXPECT_DOUBLE_EQ(*tools.readme_score, 1.0);
  EXPECT_EQ(tools.size_source, "disk");
  // The meta store is empty, so this commit was read from the mirror itself.
  ASSERT_TRUE(tools.commit);
  EXPECT_EQ(tools.commit->subject, "one");
  EXPECT_FALSE(tools.readme_bytes);  // a bare mirror has no README file on disk
  EXPECT_DOUBLE_EQ(tools.name, 8.0 / 11.0);  // tool / tools: 2*4/(5+6)
  const auto& rs = by["me/tool-rs"];
  EXPECT_DOUBLE_EQ(rs.name, 1.0);
  // "alpha" and "bravo" are shared, and the two READMEs hold six different words together.
  EXPECT_DOUBLE_EQ(*rs.readme_score, 2.0 / 6.0);
  EXPECT_EQ(rs.readme_bytes, 24u);
  ASSERT_TRUE(rs.size_score);
  // All three measures are present, so the weights add up to 1 and no rescaling shows in the
  // expected value.
  EXPECT_DOUBLE_EQ(rs.score, 0.5 + 0.25 * *rs.size_score + 0.25 * (2.0 / 6.0));
}

}  // namespace
