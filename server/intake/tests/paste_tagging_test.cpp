/*
 * Checks the text helpers that derive tags, titles, descriptions, slugs, CID links and word groups
 * from a paste. They are called directly with short strings, with no server or spool, so the
 * tables state the exact behaviour. Much of it concerns limits: lengths count characters in one
 * place and bytes in another, and a cut may not split a UTF-8 character.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/intake/tagging.hpp"

namespace tg = quillory::tagging;
using Tags = std::vector<std::string>;

namespace {

TEST(PasteTagging, AutoTagTable) {
  struct Case {
    std::string text;
    Tags tags;
  };
  // Key words match inside longer words: "trust" holds rust and "rapid" holds api. The title and
  // meta patterns want lower-case tags and double quotes, while the html tag itself ignores case.
  // Repository tags are added once per mention, so the same one can appear twice.
  const Case cases[] = {
      {"", {}},
      {"<HTML><TITLE>Hi</TITLE>", {"html"}},
      {"<!DOCTYPE html>\n<title> Page </title>\n<meta name=\"description\" content=\"A page\">\n",
       {"html", "title:Page", "meta:description:A page"}},
      {"<html>\n<meta name='description' content='A page'>", {"html"}},
      {"trust me", {"rust"}},
      {"a pipeline", {"python"}},
      {"rapid", {"api"}},
      {"see https://x", {"api", "url"}},
      {"fn main() { Error }", {"code", "error"}},
      {"TODO: docker", {"todo", "devops"}},
      {"clone github.com/owner/repo/issues/4", {"git", "repo:owner/repo"}},
      {"git@host.example:owner/repo.git", {"git", "repo:owner/repo"}},
      {"see github.com/owner, git@h:repo.git.git", {"git", "repo:repo"}},
      {"gitlab.com/a/b.git x\ngitlab.com/a/b.git", {"git", "repo:a/b.git", "repo:a/b.git"}},
      {"github.com/owner/   ", {"git"}},
      {"github.com/owner/ x", {"git", "repo:owner/x"}},
      // The Kelvin sign lowers to "k".
      {"DOC\u212AER", {"devops"}},
  };
  for (const auto& c : cases) EXPECT_EQ(tg::auto_tag(c.text), c.tags) << c.text;
}

TEST(PasteTagging, DescribeTitleAttr) {
  struct Case {
    std::string text, description;
  };
  // At most three lines are joined by spaces. In these cases the dots follow when the result is
  // shorter than the text: "abc" and a line break are 4 bytes against 3, so even a lone final line
  // break brings them.
  const Case cases[] = {
      {"", ""},
      {"abc", "abc"},
      {"abc\n", "abc..."},
      {"a\nb\nc\nd", "a b c..."},
      {"a\r\nb\r\nc", "a b c..."},
      {std::string(120, 'x'), std::string(100, 'x') + "..."},
  };
  for (const auto& c : cases) EXPECT_EQ(tg::auto_describe(c.text), c.description) << c.text;
  // 100 characters, not bytes.
  std::string umlauts;
  // Each of these letters takes two bytes, so a limit counted in bytes would stop after 50 of
  // them.
  for (int i = 0; i < 120; ++i) umlauts += "\u00fc";
  std::string hundred;
  for (int i = 0; i < 100; ++i) hundred += "\u00fc";
  EXPECT_EQ(tg::auto_describe(umlauts), hundred + "...");

  EXPECT_EQ(tg::extract_html_title("x <title>  Hi there \n</title>"), "Hi there");
  // An empty title is a value of its own, unlike a title that is absent or never closed, which
  // gives nullopt.
  EXPECT_EQ(tg::extract_html_title("<title></title>"), "");
  EXPECT_EQ(tg::extract_html_title("<TITLE>x</TITLE>"), std::nullopt);
  EXPECT_EQ(tg::extract_html_title("<title>never closed"), std::nullopt);
  EXPECT_EQ(tg::extract_attr(R"(<meta name="a" content="b c">)", "content"), "b c");
  EXPECT_EQ(tg::extract_attr("<meta name='a'>", "name"), std::nullopt);
}

TEST(PasteTagging, SlugsAndBounds) {
  struct Case {
    std::string text, slug;
  };
  // Runs of other characters become one underscore, with none left at either end. Only ASCII
  // letters are lowered: the T becomes t, but the capital U with an umlaut stays.
  const Case cases[] = {
      {"Hello, World!", "hello_world"},
      {"\u00dcn\u00efcode T\u00ebst", "\u00dcn\u00efcode_t\u00ebst"},
      {"!!!", ""},
      {"__a__b__", "a_b"},
      {"x\u00b2 \u4e2d\u6587", "x\u00b2_\u4e2d\u6587"},
  };
  for (const auto& c : cases) EXPECT_EQ(tg::slugify(c.text), c.slug) << c.text;

  EXPECT_EQ(tg::bounded_slug(std::string(48, 'a')), std::string(48, 'a'));
  // A two-byte character on bytes 47 and 48 is dropped whole.
  std::string s = std::string(47, 'a') + "\u00fc" + std::string(11, 'b');
  ASSERT_EQ(s.size(), 60u);
  // Cutting at 48 bytes would leave half of the character, so the slug ends at 47.
  EXPECT_EQ(tg::bounded_slug(s), std::string(47, 'a'));
  // The cut at 48 leaves 40 letters and 8 underscores, and the trailing underscores are then
  // removed.
  EXPECT_EQ(tg::bounded_slug(std::string(40, 'a') + std::string(20, '_') + "b"), std::string(40, 'a'));
}

TEST(PasteTagging, CidsAndLinks) {
  const std::string qm = "Qm" + std::string(44, 'a');
  const std::string v1 = "bafkreibm6jg3ux5qumhcn2b3flc3tyu6dmlb4xa7u5bf44yegnrjhc4yeq";
  EXPECT_TRUE(tg::extract_cids("Qmail is no CID").empty());
  EXPECT_EQ(tg::extract_cids("x " + qm + " y"), std::vector<std::string>{qm});
  // "bafk" is not a CID prefix of the pattern; "bafy" is, cut at 48.
  EXPECT_TRUE(tg::extract_cids(v1).empty());
  const std::string dir = "bafybeigdyrzt5sfp7udm7hu76uh7y26nf3efuylqabf3oclgtqy55fbzdi";
  EXPECT_EQ(tg::extract_cids(dir), std::vector<std::string>{dir.substr(0, 48)});
  // Line breaks count among the 44 characters.
  EXPECT_EQ(tg::extract_cids("Qm" + std::string(20, 'b') + "\n" + std::string(23, 'c')).size(), 1u);

  const std::string a = "<a href=\"/base/ipfs/" + qm + "\" target=\"_blank\" class=\"cid-link\">" +
                        qm.substr(0, 16) + "</a>";
  // Both trailing slashes of the base are dropped, so the link has a single slash before "ipfs".
  // The link carries the full CID while its label shows the first 16 bytes.
  EXPECT_EQ(tg::auto_link_cids(qm + " and " + qm, "/base//"), a + " and " + a);
  EXPECT_EQ(tg::auto_link_cids("plain", "/b"), "plain");
  // These 9 and 39 characters make 48, long enough for the pattern, yet text with this beginning
  // is left without a link.
  const std::string skipped = "bafybeiem" + std::string(39, 'x');
  EXPECT_EQ(tg::auto_link_cids(skipped, ""), skipped);
  // A label whose 16th byte falls inside a character is the whole match.
  std::string wide = "Qm" + std::string(13, 'a') + "\u00fc" + std::string(30, 'b');
  auto linked = tg::auto_link_cids(wide, "");
  auto m = tg::extract_cids(wide);
  ASSERT_EQ(m.size(), 1u);
  EXPECT_NE(linked.find(">" + m[0] + "</a>"), std::string::npos);

  // Many distinct CIDs: each one linked once per occurrence.
  std::string many;
  // Each CID is "Qm", six digits and 38 letters, 46 characters in all. The text is passed twice
  // over, so 3,000 CIDs must give 6,000 links, and a link already made may not be linked again.
  for (int i = 0; i < 3000; ++i) many += "Qm" + std::to_string(100000 + i) + std::string(38, 'k') + " ";
  auto all = tg::auto_link_cids(many + many, "");
  std::size_t anchors = 0;
  for (auto at = all.find("<a href="); at != std::string::npos; at = all.find("<a href=", at + 1)) ++anchors;
  EXPECT_EQ(anchors, 6000u);
}

TEST(PasteTagging, Trigrams) {
  EXPECT_TRUE(tg::extract_ngrams("two words", 3, 10).empty());
  auto grams = tg::extract_ngrams("A b c a B C", 3, 10);
  ASSERT_FALSE(grams.empty());
  // Case is folded first, so the six words hold "a b c" twice among four groups of three. The most
  // frequent group comes first.
  EXPECT_EQ(grams[0].first, "a b c");
  EXPECT_EQ(grams[0].second, 2u);
}

}  // namespace
