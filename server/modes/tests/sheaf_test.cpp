/*
 * Pins the annotation that sh::Section::of derives from a content string, and the two texts made
 * from it: the one-line header and the RDFa block. One test holds a full set of fixed values for
 * "hello", one covers how the type class is chosen, and one checks the shape of the output for
 * awkward contents. The RDFa is compared line by line after a local split, so the number of lines,
 * their order and their indentation are part of what is held fixed.
 */
#include <gtest/gtest.h>

#include <string>

#include "lib/crypto/crypto.hpp"
#include "server/modes/sheaf.hpp"

namespace sh = quillory::sheaf;

namespace {

// Keeps empty pieces, so a newline at the end of the text would show up as one more line in the
// counts below. On the last piece nl is npos and nl - start is still a huge count, which substr
// cuts to what is left.
std::vector<std::string> lines_of(const std::string& s) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    auto nl = s.find('\n', start);
    out.push_back(s.substr(start, nl - start));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return out;
}

TEST(Sheaf, HelloGivesTheKnownAnnotation) {
  auto s = sh::Section::of("hello");
  EXPECT_EQ(s.residue71, 27u);
  EXPECT_EQ(s.residue59, 39u);
  EXPECT_EQ(s.residue47, 40u);
  EXPECT_EQ(quillory::tarquel::hex64(quillory::tarquel::nested_cid("hello")), "0x7ec432c061eba5fb");
  EXPECT_EQ(s.nested, 0x7ec432c061eba5fbULL);
  EXPECT_EQ(s.eigenspace, 0);
  EXPECT_EQ(s.bott, 5);
  EXPECT_EQ(s.hecke, 5);
  EXPECT_EQ(s.type_class, 6);
  // The header prints the three residues in the order 71, 59, 47, and shows hecke 5 as T_13, not
  // as the stored number.
  EXPECT_EQ(sh::sheaf_header(s), "Sheaf: 27,39,40 H/raw p=1 T6 Earth B5 T_13");
  EXPECT_EQ(quillory::tarquel::hex64(s.address()), "0x7ec4616861eba5fb");

  auto rdfa = s.to_rdfa();
  auto lines = lines_of(rdfa);
  // ASSERT, not EXPECT: the checks below index up to lines[11] and must not run on a shorter
  // vector.
  ASSERT_EQ(lines.size(), 12u);
  EXPECT_EQ(lines[0],
            "&lt;div typeof=\"vunst:SheafSection tarquel:Type6\" "
            "about=\"#bafkreibm6jg3ux5qumhcn2b3flc3tyu6dmlb4xa7u5bf44yegnrjhc4yeq\"&gt;");
  EXPECT_EQ(lines[1], "  &lt;meta property=\"vunst:shard\" content=\"27,39,40\" /&gt;");
  EXPECT_EQ(lines[2], "  &lt;meta property=\"vunst:encoding\" content=\"raw\" /&gt;");
  EXPECT_EQ(lines[3], "  &lt;meta property=\"vunst:prime\" content=\"1\" /&gt;");
  EXPECT_EQ(lines[4], "  &lt;meta property=\"tarquel:addr\" content=\"0x7ec4616861eba5fb\" /&gt;");
  EXPECT_EQ(lines[5], "  &lt;meta property=\"tarquel:type\" content=\"6\" /&gt;");
  EXPECT_EQ(lines[6], "  &lt;meta property=\"tarquel:eigenspace\" content=\"Earth\" /&gt;");
  EXPECT_EQ(lines[7], "  &lt;meta property=\"tarquel:bott\" content=\"5 (C(4))\" /&gt;");
  EXPECT_EQ(lines[8], "  &lt;meta property=\"tarquel:hecke\" content=\"T_13\" /&gt;");
  EXPECT_EQ(lines[9], "  &lt;meta property=\"sheaf:orbifold\" content=\"(27 mod 71, 39 mod 59, 40 mod 47)\" /&gt;");
  EXPECT_EQ(lines[10], "  &lt;link property=\"sheaf:subgroupIndex\" href=\"vunst:H/raw\" /&gt;");
  EXPECT_EQ(lines[11], "&lt;/div&gt;");
  EXPECT_TRUE(rdfa.starts_with(sh::kSectionOpening));
}

TEST(Sheaf, TypeClassRules) {
  struct Case {
    std::string content;
    int type_class;  // -1: from the digest (not 1 or 2 by the text rules)
  };
  const Case cases[] = {
      {"fn main() {}", 1},
      {"some ```code``` here", 1},
      {"def x(): pass", 1},
      {"pub struct A;", 1},
      {"impl Foo", 1},
      {"0x7EC4 magic", 2},
      {"the protocol has a version", 2},
  };
  for (const auto& c : cases) EXPECT_EQ(sh::Section::of(c.content).type_class, c.type_class) << c.content;

  // Text rules that do not apply leave the class to digest byte 15.
  const std::uint8_t table[8] = {0, 1, 2, 3, 3, 3, 6, 5};
  // Near misses: wrong letter case, "version" without "protocol", and a word that merely resembles
  // a keyword. The last one holds the trigger words but opens with bytes that are never valid
  // UTF-8.
  const std::string digest_only[] = {"0x7ec4 lower case", "version only", "function",
                                     "\xff\xfe fn impl protocol version 0x7EC4"};
  for (const auto& c : digest_only) {
    auto d = qy::crypto::sha256(c);
    // The expected class is worked out from the digest: a byte 15 of 14 gives 14 % 8 = 6, and
    // table[6] is 6.
    EXPECT_EQ(sh::Section::of(c).type_class, table[d[15] % 8]) << c;
  }
}

TEST(Sheaf, AddressesCarryTheMagicForAnyContent) {
  // The explicit length 2 keeps the NUL byte; without it the string would end before \xff.
  for (std::string c : {std::string(), std::string("x"), std::string(1000, 'z'), std::string("\0\xff", 2)}) {
    auto s = sh::Section::of(c);
    EXPECT_TRUE(quillory::tarquel::hex64(s.address()).starts_with("0x7ec4"));
    EXPECT_TRUE(quillory::tarquel::hex64(s.nested).starts_with("0x7ec43"));
    EXPECT_NE(sh::sheaf_header(s).find("H/raw p=1"), std::string::npos);
    EXPECT_EQ(sh::sheaf_header(s).find('\n'), std::string::npos);
    auto rdfa = s.to_rdfa();
    EXPECT_NE(rdfa.back(), '\n');
    auto lines = lines_of(rdfa);
    ASSERT_EQ(lines.size(), 12u);
    for (std::size_t i = 1; i <= 10; ++i) {
      EXPECT_TRUE(lines[i].starts_with("  &lt;")) << lines[i];
    }
  }
}

}  // namespace
