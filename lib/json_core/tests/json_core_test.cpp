// The freestanding JSON core: the events it gives for good texts, the fault
// and byte it names for bad ones, each option, the string writer and the
// UTF-8 helpers.
#include <gtest/gtest.h>

#include <string>

#include "lib/json_core/reader.hpp"
#include "lib/json_core/utf8.hpp"
#include "lib/json_core/writer.hpp"

namespace {

using qy::json_core::Controls;
using qy::json_core::DepthRule;
using qy::json_core::Error;
using qy::json_core::Fault;
using qy::json_core::LoneSurrogates;
using qy::json_core::Options;

// The least that write_string and append_utf8 ask of their output: an append taking a pointer and
// a length. Bytes pile up in s and nothing clears it, so each case needs a Text of its own.
struct Text {
  std::string s;
  void append(const char* p, size_t n) { s.append(p, n); }
};

// The events as one line: n t f #number 'string' k:key [ ] { }.
struct Trace {
  std::string s;
  std::string decoded;
  // Hands out the same buffer on each call, with whatever it already holds; Trace itself neither
  // fills nor clears it.
  std::string& scratch() { return decoded; }
  // Events are joined by one space with none in front of the first, so an empty array reads "[ ]".
  // Each caller builds a std::string of its own, so s keeps no pointer into the text or the
  // scratch buffer.
  void add(const std::string& e) { s += (s.empty() ? "" : " ") + e; }
  void null_value() { add("n"); }
  void boolean(bool b) { add(b ? "t" : "f"); }
  // The digits are recorded as written, not converted, which is why a 30-digit integer and -0.5e+3
  // can be compared exactly.
  void number(const char* p, size_t n) { add("#" + std::string(p, n)); }
  void string(const char* p, size_t n) { add("'" + std::string(p, n) + "'"); }
  void key(const char* p, size_t n) { add("k:" + std::string(p, n)); }
  void begin_array() { add("["); }
  void end_array() { add("]"); }
  void begin_object() { add("{"); }
  void end_object() { add("}"); }
};

// Passes the length along with the pointer, so the end of the text comes from the string's size
// and not from a terminator.
bool read(const std::string& text, const Options& o, Trace& t, Fault& f) {
  return qy::json_core::read(text.data(), text.size(), o, t, f);
}

TEST(JsonCoreRead, GoodTextsGiveTheirEvents) {
  const std::pair<std::string, std::string> cases[] = {
      {R"({"b":[1,-0.5e+3,true],"a":{"":null}})", "{ k:b [ #1 #-0.5e+3 t ] k:a { k: n } }"},
      {" \t\r\n[ ] ", "[ ]"},
      {"[{}, [], false]", "[ { } [ ] f ]"},
      {"123456789012345678901234567890", "#123456789012345678901234567890"},
      {R"("a\"\\\/\b\f\n\r\tz")", "'a\"\\/\b\f\n\r\tz'"},
      {R"("\u00e9\ud83c\udf19")", "'\xC3\xA9\xF0\x9F\x8C\x99'"},
      // a lone surrogate reads as U+FFFD unless refused
      {R"("\ud800x")", "'\xEF\xBF\xBDx'"},
      {R"("\udc00\ud800\u0041")", "'\xEF\xBF\xBD\xEF\xBF\xBD" "A'"},
      // a key's decoded bytes are not overwritten by the value's
      {R"({"\u0041b":"\u0042c"})", "{ k:Ab 'Bc' }"},
      {"\"\xFF\"", "'\xFF'"},  // bytes are checked only when asked
  };
  // Trace and Fault are made anew for each row, since add only appends. The checks are EXPECT, so
  // one bad row does not hide the rows after it.
  for (const auto& [text, trace] : cases) {
    Trace t;
    Fault f;
    EXPECT_TRUE(read(text, Options{}, t, f)) << text << " stopped at " << f.at;
    EXPECT_EQ(t.s, trace) << text;
  }
}

// For a text that must be refused: at is the byte where reading stopped, from is where the token
// began. "[trux]" stops at the x, byte 4, in a literal begun at byte 1. Rows are
// brace-initialised, so the field order matters.
struct FaultCase {
  std::string text;
  Error error;
  size_t at;
  size_t from;
};

// ASSERT_FALSE returns from this function when a text is read after all, since the Fault would
// then mean nothing; the rest of that list is skipped, but the calling test goes on.
void expect_faults(const Options& o, std::initializer_list<FaultCase> cases) {
  for (const FaultCase& c : cases) {
    Trace t;
    Fault f;
    ASSERT_FALSE(read(c.text, o, t, f)) << c.text;
    // The casts make a mismatch print as two plain integers.
    EXPECT_EQ(static_cast<int>(f.error), static_cast<int>(c.error)) << c.text;
    EXPECT_EQ(f.at, c.at) << c.text;
    EXPECT_EQ(f.from, c.from) << c.text;
  }
}

TEST(JsonCoreRead, FaultsNameTheByteAndWhereTheTokenBegan) {
  expect_faults(Options{}, {
      {"", Error::value, 0, 0},
      {"x", Error::value, 0, 0},
      {"{\"a\":]", Error::value, 5, 5},
      {"[1,", Error::value, 3, 3},
      {"tru", Error::literal, 3, 0},
      {"[trux]", Error::literal, 4, 1},
      {"-", Error::digits, 1, 0},
      {"-x", Error::digits, 1, 0},
      {"01", Error::leading_zero, 1, 0},
      {"1.", Error::fraction, 2, 0},
      {"[1.x]", Error::fraction, 3, 1},
      {"1e+", Error::exponent, 3, 0},
      {"[1 2]", Error::list_comma, 3, 3},
      {"[1", Error::list_comma, 2, 2},
      {"[1,]", Error::list_trailing_comma, 3, 3},
      {"{1:2}", Error::key, 1, 1},
      {"{\"a\":1,", Error::key, 7, 7},
      {"{\"a\":1,}", Error::object_trailing_comma, 7, 7},
      {"{\"a\" 1}", Error::colon, 5, 5},
      {"{\"a\":1 2}", Error::object_comma, 7, 7},
      {"\"abc", Error::string_end, 4, 0},
      {"[\"a\\", Error::string_end, 4, 1},
      {"\"a\nb\"", Error::control, 2, 0},
      {"\"a\\qb\"", Error::escape, 3, 0},
      {"\"\\u12x4\"", Error::hex, 5, 3},
      {"\"\\u12", Error::hex, 5, 3},
      {"\"\\ud800\\u12\"", Error::hex, 11, 9},  // the second half of a pair
      {"1 2", Error::trailing, 2, 2},
  });
}

TEST(JsonCoreRead, TheStricterOptions) {
  Options o;
  o.lone_surrogates = LoneSurrogates::refuse;
  o.check_string_utf8 = true;
  o.leading_zeros = true;
  expect_faults(o, {
      {"\"\\ud800\"", Error::surrogate, 7, 7},
      {"\"\\udc00\"", Error::surrogate, 7, 7},
      {"\"\\ud800\\u0041\"", Error::surrogate, 13, 13},
      {"\"\\ud800\\u12\"", Error::surrogate, 9, 9},
      {"[\"\xFF\"]", Error::string_utf8, 4, 1},        // past the closing quote
      {"{\"\xED\xA0\x80\":1}", Error::string_utf8, 6, 1},
  });
  Trace t;
  Fault f;
  // Stops the test on failure, since a trace cut off midway is not worth comparing. The zeros of
  // 007 stay in the number's text, and a proper surrogate pair is still decoded when lone ones are
  // refused.
  ASSERT_TRUE(read("[007, -00.5, \"\\ud83c\\udf19\"]", o, t, f)) << f.at;
  EXPECT_EQ(t.s, "[ #007 #-00.5 '\xF0\x9F\x8C\x99' ]");
}

TEST(JsonCoreRead, NestingLimitsByEitherRule) {
  // For rows that are read, at is a filler 0 and is not compared.
  struct Case {
    DepthRule rule;
    int max;
    std::string text;
    bool ok;
    size_t at;
  };
  // The two rows of 100000 open brackets show that the limit stops the reader early. With
  // containers and 128, the 129th bracket, at byte 128, is refused; with slots and 64, the bracket
  // at byte 65 is the first one inside more than 64 containers.
  const Case cases[] = {
      {DepthRule::containers, 2, "[[1]]", true, 0},
      {DepthRule::containers, 2, "[[[]]]", false, 2},
      {DepthRule::containers, 2, "{\"a\":{\"b\":[]}}", false, 10},
      // slots: a value inside more containers than the limit, refused where
      // its slot begins; an empty container one deeper is still read
      {DepthRule::slots, 2, "[[1]]", true, 0},
      {DepthRule::slots, 2, "[[[]]]", true, 0},
      {DepthRule::slots, 2, "[[[1]]]", false, 3},
      {DepthRule::slots, 2, "[[[ 1]]]", false, 4},
      {DepthRule::slots, 2, "[[1,[2]]]", false, 5},
      {DepthRule::slots, 1, "{\"a\":{\"b\": 1}}", false, 10},
      {DepthRule::containers, 128, std::string(100000, '['), false, 128},
      {DepthRule::slots, 64, std::string(100000, '['), false, 65},
  };
  for (const Case& c : cases) {
    Options o;
    o.depth_rule = c.rule;
    o.max_depth = c.max;
    Trace t;
    Fault f;
    const bool ok = read(c.text, o, t, f);
    // The text is cut to 40 characters so that a failing row does not print 100000 brackets.
    EXPECT_EQ(ok, c.ok) << c.text.substr(0, 40);
    // The fault is compared only when a refusal was both expected and given; a wrong outcome has
    // already failed the line above.
    if (!ok && !c.ok) {
      EXPECT_EQ(static_cast<int>(f.error), static_cast<int>(Error::too_deep)) << c.text.substr(0, 40);
      EXPECT_EQ(f.at, c.at) << c.text.substr(0, 40);
    }
  }
}

TEST(JsonCoreWrite, StringsWithEitherFormOfControls) {
  struct Case {
    std::string in, short_forms, hex_forms;
  };
  // The row with a zero byte gives its length, 6, because a plain C string would end at that byte.
  // 0x7f comes out unescaped, as write_string escapes just the bytes below 0x20, the quote and the
  // backslash.
  const Case cases[] = {
      {"", R"("")", R"("")"},
      {"a\"b\\c/", R"("a\"b\\c/")", R"("a\"b\\c/")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")", R"("\u0008\u000c\n\r\t")"},
      {std::string("a\0b\x01\x1f\x7f", 6), "\"a\\u0000b\\u0001\\u001f\x7f\"", "\"a\\u0000b\\u0001\\u001f\x7f\""},
      {"\xC3\xA9\xF0\x9F\x8C\x99", "\"\xC3\xA9\xF0\x9F\x8C\x99\"", "\"\xC3\xA9\xF0\x9F\x8C\x99\""},
  };
  for (const Case& c : cases) {
    Text a, b;
    // Leaves the last argument out, so this also pins the default to the short forms.
    qy::json_core::write_string(a, c.in.data(), c.in.size());
    qy::json_core::write_string(b, c.in.data(), c.in.size(), Controls::hex_forms);
    EXPECT_EQ(a.s, c.short_forms) << c.in;
    EXPECT_EQ(b.s, c.hex_forms) << c.in;
  }
}

TEST(JsonCoreUtf8, TheFirstFaultAndWhatOfItWasGood) {
  struct Case {
    std::string in;
    bool found;
    size_t at, valid;
    bool cut;
  };
  // valid counts the lead byte even when no sequence may start with it, so \xFF gives 1. \xE2\x82
  // followed by x gives 2 and no cut; the same two bytes at the end of the text give cut with
  // valid 0.
  const Case cases[] = {
      {"abc\xC3\xA9\xF0\x9F\x8C\x99\xF4\x8F\xBF\xBF", false, 0, 0, false},
      {"a\xFF", true, 1, 1, false},
      {"\xC0\xAF", true, 0, 1, false},          // overlong
      {"\xE0\x9F\x80", true, 0, 1, false},      // overlong
      {"\xED\xA0\x80", true, 0, 1, false},      // a surrogate
      {"\xF4\x90\x80\x80", true, 0, 1, false},  // past U+10FFFF
      {"\xF5\x80\x80\x80", true, 0, 1, false},
      {"a\xE2\x82x", true, 1, 2, false},
      {"a\xE2\x82", true, 1, 0, true},
      {"\xF0\x9F\x8C", true, 0, 0, true},
  };
  for (const Case& c : cases) {
    const auto f = qy::json_core::find_utf8_fault(c.in.data(), c.in.size());
    EXPECT_EQ(f.found, c.found) << c.in;
    EXPECT_EQ(qy::json_core::valid_utf8(c.in.data(), c.in.size()), !c.found) << c.in;
    // Where no fault is expected there is no position to compare.
    if (!c.found) continue;
    EXPECT_EQ(f.at, c.at) << c.in;
    EXPECT_EQ(f.valid, c.valid) << c.in;
    EXPECT_EQ(f.cut, c.cut) << c.in;
  }
}

TEST(JsonCoreUtf8, CodePointsWrittenInTheirShortestForm) {
  // The values sit at the edges where the length changes, such as 0x7F and 0x80, and at the last
  // code point. 0x20AC takes three bytes: E0|2, 80|02 and 80|2C, which is E2 82 AC.
  const std::pair<unsigned, std::string> cases[] = {
      {0x41, "A"},          {0x7F, "\x7F"},         {0x80, "\xC2\x80"},     {0x7FF, "\xDF\xBF"},
      {0x20AC, "\xE2\x82\xAC"}, {0xFFFF, "\xEF\xBF\xBF"}, {0x1F319, "\xF0\x9F\x8C\x99"},
      {0x10FFFF, "\xF4\x8F\xBF\xBF"},
  };
  for (const auto& [cp, bytes] : cases) {
    Text t;
    qy::json_core::append_utf8(t, cp);
    EXPECT_EQ(t.s, bytes) << cp;
  }
}

}  // namespace
