// Syntax errors, numbers, strings and generic values through the reader.
#include <string>

#include <gtest/gtest.h>

#include "lib/json/reader.hpp"
#include "lib/json/value.hpp"
#include "lib/json/writer.hpp"

namespace qy::json {
namespace {

// Pins down the JSON reader and writer by exact text: whole inputs go through parse, typed and
// step-by-step reads through Reader, and output through dump, quote and the float formatters. Most
// tests walk a table of input and expected result, and this helper folds a parse into ok or its
// error message. A Reader is driven call by call; a false result ends the run, and the same object
// is then asked for message, path and kind of error.
std::string parse_outcome(const std::string& text) {
  auto v = parse(text);
  return v ? "ok" : v.error();
}

TEST(Reader, SyntaxErrorsCarryTheirPosition) {
  // The nesting limit lies between these two: the 128th open bracket is refused at its own column.
  const std::string deep_ok = std::string(127, '[') + std::string(127, ']');
  const std::string too_deep = std::string(128, '[') + std::string(128, ']');
  // Columns count bytes from 1, and running out of input reports the last byte. Bad UTF-8 is
  // reported at the closing quote, so an a followed by 0xff fails at column 4, while a raw tab
  // fails where it stands. A number too large for a double is an error, but 1e-400, too small for
  // one, is accepted.
  struct Case {
    std::string text, want;
  } cases[] = {
      {"[1,]", "trailing comma at line 1 column 4"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"nulx", "expected ident at line 1 column 4"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"01", "invalid number at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-a", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.x", "invalid number at line 1 column 3"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1e+x", "invalid number at line 1 column 4"},
      {"1e400", "number out of range at line 1 column 5"},
      {"[1e-400,-1e-400,1e308]", "ok"},
      {"\"\\ud800\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\u12\"", "invalid escape at line 1 column 6"},
      {"\"a\xff\"", "invalid unicode code point at line 1 column 4"},
      {"\"\xc0\xaf\"", "invalid unicode code point at line 1 column 4"},
      {"\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 5"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
      {"{\"a\":", "EOF while parsing a value at line 1 column 5"},
      {"{\"a\":1,", "EOF while parsing a value at line 1 column 7"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"x", "expected value at line 1 column 1"},
      {"\n\n  x", "expected value at line 3 column 3"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"[]]", "trailing characters at line 1 column 3"},
      {" \t\r\n[] \n", "ok"},
      {deep_ok, "ok"},
      {too_deep, "recursion limit exceeded at line 1 column 128"},
      {"\"\\ud83d\\ude00 \\u00e9 \\/\\b\\f\\n\\r\\t\"", "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_outcome(c.text), c.want) << c.text;
}

TEST(Reader, NumbersKeepTheirKind) {
  auto v = parse("[18446744073709551615,-9223372036854775808,-1,-0,1e3,0.0,18446744073709551616]");
  ASSERT_TRUE(v) << v.error();
  const auto& a = *v;
  EXPECT_TRUE(a[0].is_number_unsigned());
  EXPECT_EQ(a[0].get<std::uint64_t>(), UINT64_MAX);
  // is_number_integer is true for unsigned values as well, so the second half is what proves the
  // signed kind.
  EXPECT_TRUE(a[1].is_number_integer() && !a[1].is_number_unsigned());
  EXPECT_EQ(a[1].get<std::int64_t>(), INT64_MIN);
  EXPECT_EQ(a[2].get<std::int64_t>(), -1);
  EXPECT_TRUE(a[3].is_number_float());
  // -0.0 compares equal to 0.0, so the sign bit has to show that the minus survived; an integer
  // would have lost it.
  EXPECT_TRUE(std::signbit(a[3].get<double>()));
  EXPECT_TRUE(a[4].is_number_float());
  EXPECT_EQ(a[4].get<double>(), 1000.0);
  EXPECT_TRUE(a[6].is_number_float());
  EXPECT_EQ(dump(a), "[18446744073709551615,-9223372036854775808,-1,-0.0,1000.0,0.0,1.8446744073709552e19]");
}

TEST(Reader, TypedScalarsRefuseOtherKinds) {
  // A scalar of the wrong kind is reported at its last byte, but a sequence before its bracket is
  // consumed, hence column 0 for [7]. Floats appear in the message without an exponent, so 1e21
  // becomes a 1 with 21 zeros.
  struct Case {
    std::string text, want;
  } cases[] = {
      {"-1", "invalid value: integer `-1`, expected u64 at line 1 column 2"},
      {"1.5", "invalid type: floating point `1.5`, expected u64 at line 1 column 3"},
      {"-0", "invalid type: floating point `-0`, expected u64 at line 1 column 2"},
      {"1e21", "invalid type: floating point `1000000000000000000000`, expected u64 at line 1 column 4"},
      {"\"7\"", "invalid type: string \"7\", expected u64 at line 1 column 3"},
      {"true", "invalid type: boolean `true`, expected u64 at line 1 column 4"},
      {"[7]", "invalid type: sequence, expected u64 at line 1 column 0"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"7", "ok"},
  };
  for (const auto& c : cases) {
    Reader r(c.text);
    std::uint64_t v = 0;
    const bool ok = r.read_u64(v) && r.finish();
    EXPECT_EQ(ok ? std::string("ok") : r.error(), c.want) << c.text;
  }
  Reader big("9223372036854775808");
  std::int64_t i = 0;
  EXPECT_FALSE(big.read_i64(i));
  EXPECT_EQ(big.error(),
            "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 19");
  Reader quoted_text("\"a\\\"b\\n\"");
  bool b = false;
  EXPECT_FALSE(quoted_text.read_bool(b));
  EXPECT_EQ(quoted_text.error(),
            "invalid type: string \"a\\\"b\\n\", expected a boolean at line 1 column 8");
}

TEST(Reader, SkipChecksWellFormedness) {
  // Skipping yields no value yet must refuse a bad escape or a missing colon. The 500000-bracket
  // case has to come back as a plain false; recursion without a limit would exhaust the stack.
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {"{\"a\":[1,{\"b\":[[],{}]},\"x\"],\"c\":null}", true},
      {std::string(127, '[') + std::string(127, ']'), true},
      // The same depth limit as reading.
      {std::string(128, '[') + std::string(128, ']'), false},
      {std::string(500000, '[') + std::string(500000, ']'), false},
      {"[1,{\"b\":}]", false},
      {"[1,,2]", false},
      {"{\"a\" 1}", false},
      {"[\"\\q\"]", false},
      {"[1", false},
  };
  for (const auto& c : cases) {
    Reader r(c.text);
    EXPECT_EQ(r.skip_value() && r.finish(), c.ok) << c.text.substr(0, 80);
  }
  // Containers the caller has opened count too, and are left as they were.
  const std::string inner = std::string(126, '[') + std::string(126, ']');
  // The first skip runs with one array open: 1 + 126 = 127 levels, just allowed. The second meets
  // one more bracket, 1 + 1 + 126 = 128, and fails at column 1 + 252 + 1 + 1 + 126 = 381. Had the
  // first skip left the depth raised, the failure would come earlier.
  const std::string text = "[" + inner + ",[" + inner + "]]";
  Reader r(text);
  ASSERT_TRUE(r.begin_array() && r.next_element());
  EXPECT_TRUE(r.skip_value());
  ASSERT_TRUE(r.next_element());
  EXPECT_FALSE(r.skip_value());
  EXPECT_EQ(r.error(), "recursion limit exceeded at line 1 column 381");
}

TEST(Reader, TracksWhereAMalformedTextBrokeOff) {
  // The path names the value being read when the text broke, with indexes from 0. In the last case
  // element 2 of a is an array whose element 1 holds the broken c, giving a[2][1].c. After a
  // complete top value the path is empty again.
  struct Case {
    std::string text, path;
  } cases[] = {
      {R"({"a":[1,{"b":tru}]})", "a[1].b"},
      {R"({"a":[1,{"b":true}]} x)", ""},
      {R"({"a" 1})", ""},  // a missing colon belongs to the object
      {R"([1,2 3])", ""},  // so does a missing comma
      {R"({"a":[0,1,[2,{"c":nul]]})", "a[2][1].c"},
  };
  for (const auto& c : cases) {
    Reader r(c.text);
    r.track_path();
    nlohmann::json v;
    // finish has to be part of this: the case with a stray x reads its value without trouble and
    // fails only there.
    ASSERT_FALSE(r.read_value(v) && r.finish()) << c.text;
    EXPECT_FALSE(r.data_error()) << c.text;
    EXPECT_EQ(r.error_path(), c.path) << c.text;
  }
}

TEST(Reader, ATypedReadOfTheWrongKindIsADataError) {
  const std::string text = R"({"a":{"b":"x"}})";
  std::string_view key;
  std::uint64_t n = 0;
  Reader r(text);
  r.track_path();
  ASSERT_TRUE(r.begin_object() && r.next_key(key) && r.colon() && r.begin_object() && r.next_key(key) && r.colon());
  EXPECT_FALSE(r.read_u64(n));
  EXPECT_TRUE(r.data_error());
  EXPECT_EQ(r.error_path(), "a.b");
  EXPECT_EQ(r.error(), "invalid type: string \"x\", expected u64 at line 1 column 13");

  // Without tracking there is no path; the kind is known all the same.
  Reader plain(text);
  ASSERT_TRUE(plain.begin_object() && plain.next_key(key) && plain.colon());
  EXPECT_FALSE(plain.read_u64(n));
  EXPECT_TRUE(plain.data_error());
  EXPECT_EQ(plain.error_path(), "");
}

TEST(GenericValues, SortedAndOrderedObjects) {
  // b appears twice and the later value 2 wins in both forms. The ordered form leaves it where it
  // first appeared, ahead of a; the sorted form orders keys at each level, so y moves before z.
  const std::string text = R"({"b":1,"a":{"z":true,"y":null},"b":2,"c":[1.5,"x"]})";
  auto sorted = parse(text);
  ASSERT_TRUE(sorted) << sorted.error();
  EXPECT_EQ(dump(*sorted), R"({"a":{"y":null,"z":true},"b":2,"c":[1.5,"x"]})");
  auto ordered = parse_ordered(text);
  ASSERT_TRUE(ordered) << ordered.error();
  EXPECT_EQ(dump(*ordered), R"({"b":2,"a":{"z":true,"y":null},"c":[1.5,"x"]})");
  EXPECT_EQ(dump(*sorted, Style::pretty),
            "{\n  \"a\": {\n    \"y\": null,\n    \"z\": true\n  },\n  \"b\": 2,\n"
            "  \"c\": [\n    1.5,\n    \"x\"\n  ]\n}");
  EXPECT_EQ(dump(nlohmann::json::object(), Style::pretty), "{}");
  EXPECT_EQ(dump(nlohmann::json{{"e", nlohmann::json::array()}}, Style::pretty),
            "{\n  \"e\": []\n}");
}

TEST(GenericValues, BadUtf8IsReplacedNotThrown) {
  // A truncated sequence becomes a single U+FFFD, bytes EF BF BD. 0xc3 lacks its second byte, so
  // the bracket after it is kept, and the three bytes at the end collapse into one replacement.
  nlohmann::json j = {{"k\xff", std::string("a\xc3(b\xf0\x9f\x98")}};
  EXPECT_EQ(dump(j), "{\"k\xEF\xBF\xBD\":\"a\xEF\xBF\xBD(b\xEF\xBF\xBD\"}");
}

TEST(Writer, StringEscaping) {
  // The slash, 0x7f and multi-byte UTF-8 pass through unescaped. The explicit length 4 is needed
  // because that literal starts with a NUL, where construction from a bare pointer would stop.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain", "\"plain\""},
      {"q\"b\\s/", "\"q\\\"b\\\\s/\""},
      {"\b\f\n\r\t", "\"\\b\\f\\n\\r\\t\""},
      {std::string("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      {"\xc3\xa9\xf0\x9f\x98\x80", "\"\xc3\xa9\xf0\x9f\x98\x80\""},
  };
  for (const auto& c : cases) EXPECT_EQ(quote(c.in), c.want);
}

TEST(Writer, FloatForms) {
  // The written form marks whole numbers with .0, so they read back as floats, and turns to an
  // exponent at 1e16 and 1e-7. The shown form spells out all digits and drops the .0, like the
  // floats in the error messages above.
  struct Case {
    double v;
    std::string written, shown;
  } cases[] = {
      {0.0, "0.0", "0"},
      {-0.0, "-0.0", "-0"},
      {1.5, "1.5", "1.5"},
      {1000.0, "1000.0", "1000"},
      {0.1, "0.1", "0.1"},
      {1e-7, "1e-7", "0.0000001"},
      {1.5e-7, "1.5e-7", "0.00000015"},
      {0.00012, "0.00012", "0.00012"},
      {1e16, "1e16", "10000000000000000"},
      {1234567890123456.0, "1234567890123456.0", "1234567890123456"},
      {1e300, "1e300", "1" + std::string(300, '0')},
      {-2.5e21, "-2.5e21", "-2500000000000000000000"},
      {123.456, "123.456", "123.456"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_f64(c.v), c.written) << c.written;
    EXPECT_EQ(display_f64(c.v), c.shown) << c.written;
  }
  EXPECT_EQ(format_f64(std::nan("")), "null");
}

}  // namespace
}  // namespace qy::json
