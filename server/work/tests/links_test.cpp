// Code links: tokens, GitHub and IPFS shapes, mount documents, the score,
// the body cut and the record forms.
#include <gtest/gtest.h>

#include "lib/json/record.hpp"
#include "server/work/links.hpp"

namespace {

using namespace quillory::priority;

// repo|kind|reference per GitHub link, ";"-joined; "-" for no reference.
std::string github_of(std::string_view text) {
  // An empty result means that no link was found; the tables below use it as the expected value
  // for refused tokens.
  std::string out;
  for (const auto& g : extract(text).github) {
    if (!out.empty()) out += ";";
    out += g.repo + "|" + g.kind + "|" + g.reference.value_or("-");
  }
  return out;
}

// Same form for IPFS: kind and identifier with a colon between them, joined by ";".
std::string ipfs_of(std::string_view text) {
  std::string out;
  for (const auto& i : extract(text).ipfs) {
    if (!out.empty()) out += ";";
    out += i.kind + ":" + i.cid;
  }
  return out;
}

// The start of the identifier decides the kind expected below: "bafkrei" gives a block, while
// other base32 identifiers and the "Qm" form give a dir.
constexpr std::string_view kBlock = "bafkreigh2akiscaildcqabsyg3dfr6chu3fgpregiymsck7e7aqa4s52zy";  // 59 bytes
constexpr std::string_view kDir = "bafybeigdyrztrdwgsrdlo3ojt4v5rzozbkqjmchuqyeoe6xbd5qmgrvyay";
constexpr std::string_view kV0 = "QmYwAPJzv5CZsnA625s3Xf2nemtYgPpHdWEz79ojWnPbdG";  // 46 bytes

TEST(Links, GithubTokens) {
  // A bad owner or name drops the whole link, but a bad reference such as "fe%C3" drops just the
  // reference. The host is matched with case and also behind a prefix, so the gist and api hosts
  // count. An issues link falls back to a plain repo. The ".git" ending is cut before the trailing
  // dots, so "name.git." keeps its ".git" while "name.git.git" loses both.
  struct Case {
    std::string_view token, want;
  } cases[] = {
      {"https://github.com/owner/name/commit/abc123.", "owner/name|commit|abc123"},
      {"github.com:owner/name.git", "owner/name|repo|-"},
      {"https://github.com/owner/name/tree/main/src/lib", "owner/name|tree|main"},
      {"https://github.com/owner/name/blob/v1.2/README.md", "owner/name|blob|v1.2"},
      {"https://github.com/owner/name/pulls", "owner/name|pull|-"},
      {"https://github.com/owner/name/pull/42/files", "owner/name|pull|42"},
      {"https://github.com/owner/name/commits/", "owner/name|commit|-"},
      {"https://github.com/owner/name/issues/7", "owner/name|repo|-"},
      {"https://github.com/orgs/owner/people", ""},
      {"https://github.com/notifications/x", ""},
      {"https://github.com/owner", ""},
      {"https://github.com/owner/name?tab=readme", ""},
      {"https://github.com/Owner/Name", "Owner/Name|repo|-"},
      {"https://github.com//name", ""},
      {"https://gist.github.com/someone/0a1b2c", "someone/0a1b2c|repo|-"},
      {"https://api.github.com/repos/owner/name", "repos/owner|repo|-"},
      {"https://github.com/owner/name.git.", "owner/name.git|repo|-"},
      {"https://github.com/owner/name.git.git...", "owner/name.git.git|repo|-"},
      {"https://github.com/owner/name.git.git", "owner/name|repo|-"},
      {"https://github.com/owner/na%20me", ""},
      {"https://github.com/owner/näme", ""},
      {"https://github.com/owner/name/tree/fe%C3", "owner/name|tree|-"},
      {"https://GitHub.com/owner/name", ""},
      {"github.com", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(github_of(c.token), c.want) << c.token;
}

TEST(Links, GithubDuplicatesAndOrder) {
  EXPECT_EQ(github_of("https://github.com/a/b https://github.com/a/b\thttps://github.com/a/b"), "a/b|repo|-");
  // The issues link is reduced to a plain repo without a reference, which makes it equal to the
  // first link, so it is dropped as a duplicate.
  EXPECT_EQ(github_of("https://github.com/a/b https://github.com/a/b/issues/3"), "a/b|repo|-");
  // Brackets and punctuation around a link are not part of it. The result follows the text and is
  // not sorted: x/y stays ahead of a/b.
  EXPECT_EQ(github_of("see (https://github.com/x/y/pull/9), then <https://github.com/a/b/commit/c0ffee>;"),
            "x/y|pull|9;a/b|commit|c0ffee");
  // Unicode white space splits tokens too (no-break space, ideographic space).
  EXPECT_EQ(github_of("https://github.com/a/b\u00a0https://github.com/c/d\u3000x"), "a/b|repo|-;c/d|repo|-");
}

TEST(Links, EachKindIsKeptUpToItsCapAndTheRestCounted) {
  // 300 distinct repositories, the first ones named again past the cap.
  std::string text;
  for (int i = 0; i < 300; ++i) text += "https://github.com/o/r" + std::to_string(i) + " ";
  // These ten are already among the kept links, so they must count as duplicates and not as links
  // beyond the cap.
  for (int i = 0; i < 10; ++i) text += "https://github.com/o/r" + std::to_string(i) + " ";
  const Links links = extract(text);
  ASSERT_EQ(links.github.size(), 256u);
  EXPECT_EQ(links.github.front().repo, "o/r0");
  EXPECT_EQ(links.github.back().repo, "o/r255");
  // 300 distinct links less the 256 kept. Had the ten repeats been counted too, this would be 54.
  EXPECT_EQ(links.more, 44u);
  EXPECT_EQ(extract("https://github.com/a/b").more, 0u);
}

TEST(Links, AStopEndsTheReadingWithWhatWasFound) {
  // One link before the first MiB, one after: a stop asked at the MiB ends
  // there; never asked, both are found.
  const std::string text = "https://github.com/o/early " + std::string(2u << 20, 'x') + " https://github.com/o/late";
  int asked = 0;
  // True from the first call on, and the call is counted, so the check below can tell that the
  // reading does not ask again once it was told to stop.
  const Links stopped = extract(text, [&] { return ++asked > 0; });
  ASSERT_EQ(stopped.github.size(), 1u);
  EXPECT_EQ(stopped.github[0].repo, "o/early");
  EXPECT_EQ(asked, 1);
  // A stop that always says no must give the same as passing none at all.
  EXPECT_EQ(extract(text, [] { return false; }).github.size(), 2u);
  EXPECT_EQ(extract(text).github.size(), 2u);
}

TEST(Links, CleanSegment) {
  // The ".git" endings go first, then the punctuation at both ends; that order is why "name.git."
  // becomes "name.git" and not "name". What is left must be 1 to 100 bytes long. A character such
  // as "#" in the middle refuses the segment instead of being cut out.
  struct Case {
    std::string in;
    std::optional<std::string> want;
  } cases[] = {
      {"name", "name"},
      {"*name!", "name"},
      {"name.git", "name"},
      {"name.git.git", "name"},
      {"name.git.", "name.git"},
      {"name...", "name"},
      {"a+b~c_d-e", "a+b~c_d-e"},
      {"a#b", std::nullopt},
      {"", std::nullopt},
      {".git", std::nullopt},
      {"...", std::nullopt},
      {std::string(100, 'x'), std::string(100, 'x')},
      {std::string(101, 'x'), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(clean_segment(c.in), c.want) << c.in;
}

TEST(Links, IpfsCandidates) {
  // Copied into strings because the cases join them with other text, and "+" does not take a
  // string_view beside a string.
  const std::string block(kBlock), dir(kDir), v0(kV0);
  // The base32 form is accepted from 40 to 130 bytes, and the cases sit on both sides of each
  // bound; the "Qm" form with one byte less than 46 is refused. An identifier followed by a slash
  // does not count, even if nothing comes after the slash. A wrong letter or digit such as "1"
  // spoils the whole run, while "é" merely ends it, so the identifier before it is kept.
  struct Case {
    std::string text, want;
  } cases[] = {
      {block, "block:" + block},
      {dir, "dir:" + dir},
      {v0, "dir:" + v0},
      {v0.substr(0, 45), ""},
      {"ipfs://" + dir + ".", "dir:" + dir},
      {"https://gw.example/ipfs/" + dir + "/readme.md", ""},
      {"https://gw.example/ipfs/" + dir + "/", ""},
      {"https://gw.example/ipfs/" + dir, "dir:" + dir},
      {"b" + std::string(38, 'a'), ""},           // 39 bytes
      {"b" + std::string(39, 'a'), "dir:b" + std::string(39, 'a')},
      {"b" + std::string(129, 'a'), "dir:b" + std::string(129, 'a')},
      {"b" + std::string(130, 'a'), ""},          // 131 bytes
      {"BAFYBEIGDYRZTRDWGSRDLO3OJT4V5RZOZBKQJMCHUQYEOE6XBD5QMGRVYAY", ""},
      {"b" + std::string(40, 'a') + "1", ""},      // "1" is not base32
      {"Qm" + std::string(43, 'a') + "0", ""},     // "0" is not base58
      {dir + " " + dir, "dir:" + dir},
      {dir + "é", "dir:" + dir},
  };
  for (const auto& c : cases) EXPECT_EQ(ipfs_of(c.text), c.want) << c.text;
}

TEST(Links, OneTokenGivesBothKinds) {
  // A 40-digit commit hash starting with "b" and free of 0, 1, 8, 9 is also
  // shaped like a base32 identifier.
  const std::string hash = "b2c3d4e5f6a7b2c3d4e5f6a7b2c3d4e5f6a7b2c3";
  // Finding the GitHub link does not use up the token: the same hash is reported as its reference
  // and again as an IPFS identifier.
  auto l = extract("https://github.com/o/r/commit/" + hash);
  ASSERT_EQ(l.github.size(), 1u);
  EXPECT_EQ(l.github[0].reference, hash);
  ASSERT_EQ(l.ipfs.size(), 1u);
  EXPECT_EQ(l.ipfs[0].cid, hash);
  EXPECT_EQ(l.ipfs[0].kind, "dir");
}

// Name, provider kind and detail per mount document. An empty last part means that the provider
// has no detail.
std::string tiles_of(std::string_view text) {
  std::string out;
  for (const auto& t : extract(text).tiles) {
    if (!out.empty()) out += ";";
    out += t.name + "|" + t.provider + "|" + t.detail;
  }
  return out;
}

TEST(Links, MountDocuments) {
  // Reading starts at the first brace and goes on through JSON values, skipping those that are no
  // mount document, until something is not JSON: "{not json}" or prose ends it, and documents
  // after that are not collected. The detail is dir for static and base for http, and empty for
  // exec. Names are trimmed and must not end up empty, and the first document of a name wins. The
  // protocol field decides, not a mention of it elsewhere in the text.
  struct Case {
    std::string_view text, want;
  } cases[] = {
      {R"({"protocol":"jolv-tile/1","name":"  notes  ","provider":{"kind":"static","dir":"/srv/notes"}})",
       "notes|static|/srv/notes"},
      {R"({"protocol":"jolv-tile/1","name":"run","provider":{"kind":"exec","argv":["x"]}})", "run|exec|"},
      {R"({"protocol":"jolv-tile/1","name":"w","provider":{"kind":"http","dir":"d","base":"http://b","route":7}})",
       "w|http|http://b"},
      {R"(Mount jolv-tile/1: {not json} {"protocol":"jolv-tile/1","name":"a","provider":{"kind":"static"}})", ""},
      {R"({"protocol":"jolv-tile/1","name":"a","provider":{"kind":"static"}} {"protocol":"jolv-tile/1","name":"a","provider":{"kind":"http"}})",
       "a|static|"},
      {R"({"protocol":"jolv-tile/1","name":"a","provider":{"kind":"static"}}
          {"protocol":"jolv-tile/1","name":"b","provider":{"kind":"http"}} then prose {"protocol":"jolv-tile/1","name":"c","provider":{"kind":"http"}})",
       "a|static|;b|http|"},
      {R"({"protocol":"jolv-tile/2","name":"a","provider":{"kind":"static"}} jolv-tile/1)", ""},
      {R"(jolv-tile/1 {"protocol":"jolv-tile/1","name":" ","provider":{"kind":"static"}})", ""},
      {R"(jolv-tile/1 {"protocol":"jolv-tile/1","name":"a","provider":{"dir":"x"}})", ""},
      {R"(jolv-tile/1 {"protocol":"jolv-tile/1","name":"a","provider":"static"})", ""},
      {R"({"x":1} [1,2] "s" 3 null {"protocol":"jolv-tile/1","name":"late","provider":{"kind":"k"}})", "late|k|"},
      {R"({"protocol":"jolv-tile/1","name":"a","provider":{"kind":"static"}})", "a|static|"},
      {"no documents here, jolv-tile/1 named only", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(tiles_of(c.text), c.want) << c.text;
}

TEST(Links, DeepDocumentEndsTheCollection) {
  const std::string good = R"({"protocol":"jolv-tile/1","name":"a","provider":{"kind":"static"}})";
  auto nested = [](int depth) {
    // The outer object is one level and the arrays add depth - 1, so the text is nested exactly as
    // deep as asked.
    return R"({"protocol":"jolv-tile/1","name":"d","provider":{"kind":"k"},"x":)" + std::string(depth - 1, '[') +
           std::string(depth - 1, ']') + "}";
  };
  // 127 levels is the deepest document still read; one more ends the collection, and the tile
  // found before it stays in the result.
  EXPECT_EQ(tiles_of(good + nested(127)), "a|static|;d|k|");
  EXPECT_EQ(tiles_of(good + nested(128)), "a|static|");
  // A million open brackets must end at the same limit, not by running out of stack.
  EXPECT_EQ(tiles_of(good + std::string(1000000, '[')), "a|static|");
}

TEST(Links, Score) {
  // Scores are taken from text through extract, so duplicates are already gone before they are
  // counted.
  auto score = [](std::string_view text) { return extract(text).priority(); };
  const std::string tile = R"({"protocol":"jolv-tile/1","name":"t","provider":{"kind":"static"}})";
  EXPECT_EQ(score(""), 0u);
  EXPECT_EQ(score("https://github.com/a/b/commit/c " + std::string(kDir) + " " + tile), 73u);
  // Three references in one repository are three links. Their score is the cap of 100, which the
  // six stored commits at the end show is not exceeded.
  EXPECT_EQ(score("https://github.com/a/b/commit/c https://github.com/a/b/commit/d https://github.com/a/b/commit/e"),
            100u);
  // Blocks weigh very little: two different ones give 2.
  EXPECT_EQ(score(std::string(kBlock) + " bafkrei" + std::string(40, 'a')), 2u);
  EXPECT_EQ(score("https://github.com/a/b https://github.com/a/b/tree/x https://github.com/a/b/pull/1"), 75u);

  // Filled by hand to reach records that the token cases above do not yield: a repo link with a
  // reference, and a kind named "other".
  Links stored;
  // The fields come in the order repo, reference, kind, while github_of prints the kind before the
  // reference.
  stored.github = {{"a/b", "v1", "repo"}, {"a/b", std::nullopt, "other"}};
  EXPECT_EQ(stored.priority(), 45u);
  // Six equal links stay six here, since duplicates are dropped by extract and not by the score.
  stored.github.assign(6, {"a/b", "c", "commit"});
  EXPECT_EQ(stored.priority(), 100u);
}

TEST(Links, BodyOf) {
  // The head is an optional banner line followed by "Name: value" lines. A blank line ends it and
  // is dropped; a line of another shape ends it too but belongs to the body. A name starts with a
  // capital and has at most 23 characters, so 24 letters make the line body text. A banner ending
  // in a carriage return is not recognised, and the whole file is then the body. A head with
  // nothing after it gives an empty body.
  struct Case {
    std::string_view file, want;
  } cases[] = {
      {"--- quillory paste ---\nTitle: T\nCID: bafy\n\nbody line\n", "body line\n"},
      {"Title: T\nThis is a sentence.\nmore\n", "This is a sentence.\nmore\n"},
      {"A plain sentence first.\nTitle: x\n", "A plain sentence first.\nTitle: x\n"},
      {"--- quillory paste ---\nTitle: T\nKeywords: a\n", ""},
      {"--- quillory paste ---\nTitle: T", ""},
      {"--- quillory paste ---", ""},
      {"--- quillory paste ---\r\nTitle: T\r\n\r\nbody\r\n", "--- quillory paste ---\r\nTitle: T\r\n\r\nbody\r\n"},
      {"Title: T\r\n\nbody", "body"},
      {"X-Forwarded_2: a\n\nb", "b"},
      {"ABCDEFGHIJKLMNOPQRSTUVW: 23 letters\nb", "b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWX: 24 letters\nb", "ABCDEFGHIJKLMNOPQRSTUVWX: 24 letters\nb"},
      {"title: lower\nb", "title: lower\nb"},
      {"Title no colon\nb", "Title no colon\nb"},
      {": empty name\nb", ": empty name\nb"},
      {"\nall body", "all body"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(body_of(c.file), c.want) << c.file;
}

TEST(Links, RecordForms) {
  Links l;
  l.github = {{"o/r", std::nullopt, "repo"}, {"o/r", "main", "tree"}};
  l.ipfs = {{"bafyx", "dir"}};
  l.tiles = {{"t", "static", "/d"}};
  const std::string text =
      R"({"github":[{"repo":"o/r","reference":null,"kind":"repo"},{"repo":"o/r","reference":"main","kind":"tree"}],)"
      R"("ipfs":[{"cid":"bafyx","kind":"dir"}],"tiles":[{"name":"t","provider":"static","detail":"/d"}]})";
  // The writer keeps a fixed field order and writes a missing reference as null instead of leaving
  // it out.
  EXPECT_EQ(write_links(l), text);
  EXPECT_EQ(read_links(text), l);
  // The generic form holds the same values, but its objects sort their keys, so kind comes before
  // reference and repo.
  EXPECT_EQ(links_record().to_generic(l).dump(),
            R"({"github":[{"kind":"repo","reference":null,"repo":"o/r"},{"kind":"tree","reference":"main","repo":"o/r"}],)"
            R"("ipfs":[{"cid":"bafyx","kind":"dir"}],"tiles":[{"detail":"/d","name":"t","provider":"static"}]})");

  // Folds success and failure into one string, so that the table can hold both.
  auto outcome = [](std::string_view s) {
    auto r = read_links(s);
    return r ? std::string("ok") : r.error();
  };
  // Unknown fields are ignored, and reference and tiles may be missing, but github and ipfs may
  // not. The column is where the reader stood when it noticed: 13 is the closing brace of the
  // object that lacks ipfs, 31 the end of the repeated key, and 10 the colon just before the
  // unexpected map.
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {R"({"github":[{"repo":"a/b","kind":"repo"}],"ipfs":[],"extra":1})", "ok"},
      {R"({"github":[],"ipfs":[]})", "ok"},
      {R"({"github":[]})", "missing field `ipfs` at line 1 column 13"},
      {R"({"github":[],"ipfs":[],"github":[]})", "duplicate field `github` at line 1 column 31"},
      {R"({"github":[{"repo":"a/b"}],"ipfs":[]})", "missing field `kind` at line 1 column 25"},
      {R"({"github":[],"ipfs":[{"cid":"x","kind":1}]})", "invalid type: integer `1`, expected a string at line 1 column 40"},
      {R"({"github":[],"ipfs":[],"tiles":[{"name":"t","provider":"p"}]})", "missing field `detail` at line 1 column 59"},
      {R"({"github":{},"ipfs":[]})", "invalid type: map, expected a sequence at line 1 column 10"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(c.in), c.want) << c.in;
  auto bare = read_links(R"({"github":[],"ipfs":[]})");
  ASSERT_TRUE(bare);
  // Without tiles in the text the list is simply empty, so the whole record counts as empty.
  EXPECT_TRUE(bare->empty());
}

}  // namespace
