// Unicode case mapping, classes and character cuts, against values written
// out from the Unicode tables.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/text/unicode.hpp"

using namespace qy::text;

TEST(Unicode, LowerCase) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"Ünïcode Tëst ÄBC", "ünïcode tëst äbc"},
      {"PLAIN ascii 123", "plain ascii 123"},
      {"\u0130stanbul", "i\u0307stanbul"},  // capital I with dot: two characters
      {"\u212A\u212B", "k\u00E5"},            // Kelvin and Angstrom signs
      {"\u03A3\u0391\u03A3", "\u03C3\u03B1\u03C2"},  // final sigma only at the word's end
      {"\u039F\u0394\u039F\u03A3 \u039A\u0391\u0399", "\u03BF\u03B4\u03BF\u03C2 \u03BA\u03B1\u03B9"},
      {"\u03A3", "\u03C3"},                   // alone it is no final letter
      {"\u0391\u03A3.", "\u03B1\u03C2."},
      {"\u1E9E", "\u00DF"},                   // capital sharp s
      {"\u01C5", "\u01C6"},                   // title-case digraph
      {"\u0414\u0420\u0423\u0413 \u0401\u0416", "\u0434\u0440\u0443\u0433 \u0451\u0436"},
      {"\U00010400", "\U00010428"},           // Deseret, outside the first plane
      {"\u00B2 \u2167", "\u00B2 \u2177"},     // superscript two has no case; Roman eight has
      {std::string("A\xFF" "B\xC3", 4), std::string("a\xFF" "b\xC3", 4)},  // ill-formed bytes kept
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(to_lower(c.in), c.want) << c.in;
}

TEST(Unicode, UpperCase) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"stra\u00DFe", "STRASSE"},
      {"\u0149", "\u02BCN"},
      {"\uFB01x", "FIX"},
      {"\u03C2\u03C3", "\u03A3\u03A3"},
      {"i\u0307", "I\u0307"},
      {"\u00E9t\u00E9 ascii", "\u00C9T\u00C9 ASCII"},
      {"\u01C6", "\u01C4"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(to_upper(c.in), c.want) << c.in;
}

TEST(Unicode, LowerCaseMapsEachCharacter) {
  struct Case {
    std::string in, want;
    std::vector<std::size_t> starts;
  } cases[] = {
      {"Ab", "ab", {0, 1, 2}},
      {"A\u00C9b", "a\u00E9b", {0, 1, 3, 4}},
      {"\u0130a", "i\u0307a", {0, 3, 4}},       // two bytes become three
      {"\u212Ax", "kx", {0, 1, 2}},             // three bytes become one
      {"\u0391\u03A3", "\u03B1\u03C2", {0, 2, 4}},
      {"", "", {0}},
  };
  for (const auto& c : cases) {
    std::vector<std::size_t> starts;
    EXPECT_EQ(to_lower_mapped(c.in, starts), c.want) << c.in;
    EXPECT_EQ(starts, c.starts) << c.in;
  }
}

TEST(Unicode, WhiteSpace) {
  const char32_t yes[] = {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20, 0x85, 0xA0, 0x1680, 0x2000,
                          0x2005, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  const char32_t no[] = {0x08, 0x1C, 0x1F, 'a', 0x200B, 0x180E, 0xFEFF, 0x2060, 0xFFFD, 0x10FFFF};
  for (char32_t c : yes) EXPECT_TRUE(is_unicode_space(c)) << std::hex << static_cast<unsigned>(c);
  for (char32_t c : no) EXPECT_FALSE(is_unicode_space(c)) << std::hex << static_cast<unsigned>(c);
}

TEST(Unicode, Alphanumerics) {
  struct Case {
    char32_t cp;
    bool alphabetic, numeric;
  } cases[] = {
      {'a', true, false},     {'Z', true, false},     {'7', false, true},
      {0xE9, true, false},    // é
      {0xB2, false, true},    // superscript two (No)
      {0xBD, false, true},    // one half (No)
      {0x216B, true, true},   // Roman numeral twelve: Nl and Other_Alphabetic
      {0x0663, false, true},  // Arabic-Indic three (Nd)
      {0x4E2D, true, false},  // a CJK ideograph
      {0x0345, true, false},  // a combining mark that is Other_Alphabetic
      {0x0301, false, false}, // combining acute
      {'_', false, false},    {'-', false, false},    {' ', false, false},
      {0x20AC, false, false}, // euro sign
      {0x1F600, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_alphabetic(c.cp), c.alphabetic) << std::hex << static_cast<unsigned>(c.cp);
    EXPECT_EQ(is_numeric(c.cp), c.numeric) << std::hex << static_cast<unsigned>(c.cp);
    EXPECT_EQ(is_alphanumeric(c.cp), c.alphabetic || c.numeric) << std::hex << static_cast<unsigned>(c.cp);
  }
}

TEST(Unicode, CutsAtCharacterBoundaries) {
  struct Case {
    std::string in;
    std::size_t max;
    std::string want;
  } cases[] = {
      {"a\u00E9", 2, "a"},         // é is two bytes
      {"a\u00E9", 3, "a\u00E9"},
      {"a\u00E9", 9, "a\u00E9"},
      {"\u20ACx", 1, ""},
      {"\u20ACx", 3, "\u20AC"},
      {"\U0001F600", 3, ""},
      {"ab", 0, ""},
      {std::string("a\x80\x80" "b", 4), 2, std::string("a\x80", 2)},  // stray bytes are characters
      {std::string(16383, 'a') + "\u00E9", 16384, std::string(16383, 'a')},
  };
  for (const auto& c : cases) EXPECT_EQ(cut_bytes(c.in, c.max), c.want) << c.in << " " << c.max;

  EXPECT_EQ(cut_chars("h\u00E9llo", 2), "h\u00E9");
  EXPECT_EQ(cut_chars("h\u00E9llo", 9), "h\u00E9llo");
  EXPECT_EQ(cut_chars("\U0001F600\U0001F600", 1), "\U0001F600");
  EXPECT_EQ(char_count("h\u00E9llo\U0001F600"), 6u);
  EXPECT_EQ(char_count(std::string("a\xFF", 2)), 2u);
}

TEST(Unicode, TailsNeverSplitACharacter) {
  struct Case {
    std::string in;
    std::size_t n;
    std::string chars, bytes;  // last_chars(in, n), tail_bytes(in, n)
  } cases[] = {
      {"hello", 3, "llo", "llo"},
      {"hello", 9, "hello", "hello"},
      {"hello", 0, "", ""},
      {"h\u00E9llo", 4, "\u00E9llo", "llo"},  // bytes: 4 from the end land inside é
      {"a\u20AC", 2, "a\u20AC", ""},          // inside €: nothing whole fits
      {"a\u20AC", 3, "a\u20AC", "\u20AC"},
      {"\U0001F600\U0001F600", 1, "\U0001F600", ""},
      {"\U0001F600\U0001F600", 5, "\U0001F600\U0001F600", "\U0001F600"},
      {std::string("a\xFF\x80", 3), 2, std::string("\xFF\x80", 2), std::string("\xFF\x80", 2)},  // stray bytes count one each
  };
  for (const auto& c : cases) {
    EXPECT_EQ(last_chars(c.in, c.n), c.chars) << c.in << " " << c.n;
    EXPECT_EQ(tail_bytes(c.in, c.n), c.bytes) << c.in << " " << c.n;
  }
}

TEST(Unicode, PrintableAndGraphemeExtend) {
  for (char32_t cp : {U' ', U'a', U'\u00E9', U'\u20AC', U'\U0001F600', U'\uFFFD', U'\u0301'})
    EXPECT_TRUE(is_printable(cp)) << static_cast<unsigned>(cp);
  for (char32_t cp : {U'\t', U'\u007F', U'\u0085', U'\u00A0', U'\u200B', U'\u2028', U'\u2029', U'\u3000', U'\uE000',
                      U'\U000E0080', U'\U0010FFFF'})
    EXPECT_FALSE(is_printable(cp)) << static_cast<unsigned>(cp);
  EXPECT_TRUE(is_grapheme_extend(U'\u0301'));
  EXPECT_TRUE(is_grapheme_extend(U'\u20DD'));  // an enclosing mark
  EXPECT_TRUE(is_grapheme_extend(U'\u200C'));  // a non-joiner extends too
  EXPECT_FALSE(is_grapheme_extend(U'\u200D'));  // the joiner is a break class of its own
  EXPECT_FALSE(is_grapheme_extend(U'e'));
}
