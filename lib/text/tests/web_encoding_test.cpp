/*
 * Checks charset handling for web content: finding an encoding by its label, decoding bytes to
 * UTF-8, and pulling the charset out of a content type. The tests are tables of inputs with
 * written-out results, and each row is traced so that a failure shows its input or expected text.
 * The optional that charset_param yields has the same form as the label the decoding rows pass to
 * decode_web.
 */
#include "lib/text/web_encoding.hpp"

#include <gtest/gtest.h>

#include <string>

using qy::text::charset_param;
using qy::text::decode_web;
using qy::text::web_encoding;

TEST(WebEncoding, LabelsNameTheirEncodings) {
  struct Case {
    const char* label;
    const char* encoding;  // nullptr: unknown
  } cases[] = {
      {"iso-8859-1", "windows-1252"}, {"Latin1", "windows-1252"}, {"US-ASCII", "windows-1252"},
      {" utf8\t", "UTF-8"},           {"UTF-8", "UTF-8"},         {"sjis", "Shift_JIS"},
      {"gb2312", "GBK"},              {"utf-16", "UTF-16LE"},     {"koi8_r", "KOI8-R"},
      {"iso-2022-kr", "replacement"}, {"x-user-defined", "x-user-defined"},
      {"utf-7", nullptr},             {"", nullptr},              {"latin 1", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto got = web_encoding(c.label);
    // An unknown label must give an empty optional, not some default encoding.
    if (c.encoding == nullptr) {
      EXPECT_FALSE(got.has_value());
    } else {
      // ASSERT ends the test here, since the next line would read an empty optional.
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, c.encoding);
    }
  }
}

TEST(WebEncoding, DecodesByMarkThenLabelThenUtf8) {
  struct Case {
    // A std::string because rows with zero bytes need an explicit length; a plain literal would
    // stop at the first zero.
    std::string bytes;
    std::optional<std::string> label;
    std::string text;
  } cases[] = {
      {"caf\xE9 \x80", "iso-8859-1", "caf\u00e9 \u20ac"},  // the label means windows-1252
      {"\xEF\xBB\xBF" "caf\xC3\xA9", "iso-8859-1", "caf\u00e9"},  // the mark wins and goes
      {std::string("\xFF\xFEh\0i\0", 6), "utf-8", "hi"},
      {std::string("\xFE\xFF\0h\0i", 6), std::nullopt, "hi"},
      {"caf\xE9", std::nullopt, "caf\uFFFD"},
      {"caf\xE9", "no-such-label", "caf\uFFFD"},
      {"\x82\xA0", "shift_jis", "\u3042"},
      {"\xC1", "koi8-r", "\u0430"},
      {"ab", "replacement", "\uFFFD"},
      {"a\x80", "x-user-defined", "a\uF780"},
      {"", "iso-8859-1", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(decode_web(c.bytes, c.label), c.text);
  }
}

TEST(WebEncoding, EveryLabelledEncodingDecodes) {
  // Each ICU-backed encoding of the table opens its converter: ASCII comes
  // through unchanged.
  for (const char* label : {"ibm866", "iso-8859-2", "iso-8859-8-i", "iso-8859-16", "koi8-u", "macintosh",
                            "windows-874", "windows-1250", "windows-1258", "x-mac-cyrillic", "gbk", "gb18030",
                            "big5", "euc-jp", "iso-2022-jp", "euc-kr", "utf-16be"}) {
    SCOPED_TRACE(label);
    std::string want = std::string(label) == "utf-16be" ? "A" : "plain";
    // UTF-16BE takes two bytes per unit, so the bytes 00 41 stand for "A"; the other encodings
    // read ASCII as it is.
    std::string in = std::string(label) == "utf-16be" ? std::string("\0A", 2) : "plain";
    EXPECT_EQ(decode_web(in, label), want);
  }
}

// The parameter name matches in any case, quotes and surrounding spaces go, and the value keeps
// its spelling. A charset without "=" counts as absent.
TEST(WebEncoding, CharsetParameter) {
  struct Case {
    const char* content_type;
    std::optional<std::string> charset;
  } cases[] = {
      {"text/html; charset=ISO-8859-1", "ISO-8859-1"},
      {"text/html;charset=\"latin1\"", "latin1"},
      {"text/plain; format=flowed; Charset = utf-8 ", "utf-8"},
      {"text/plain", std::nullopt},
      {"text/plain; charset", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content_type);
    EXPECT_EQ(charset_param(c.content_type), c.charset);
  }
}
