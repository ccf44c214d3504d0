/*
 * Checks the text helpers against tables of inputs and expected results: escaping, percent coding,
 * forms, UTF-8, trimming, quoting, line splitting, durations, timestamps and calendar dates. Where
 * two functions are each other's inverse, one table drives both directions. Where several
 * functions answer the same question in different ways, a row has one column for each. Inputs
 * holding a NUL byte are built with an explicit length, because a plain literal would be cut
 * there.
 */
#include "lib/text/text.hpp"
#include "lib/text/lines.hpp"

#include <cerrno>

#include <gtest/gtest.h>

using namespace qy::text;
using namespace std::chrono;

namespace {

// The common row for tests with one input and one result; tests that need more columns define
// their own struct.
struct Case {
  std::string in, want;
};

TEST(Text, HtmlEscape) {
  EXPECT_EQ(html_escape(R"(<a href="x">&'</a>)"),
            "&lt;a href=&quot;x&quot;&gt;&amp;&#39;&lt;/a&gt;");
  EXPECT_EQ(html_escape("plain ü"), "plain ü");
}

// Bytes, not characters, are encoded, so "ü" gives two escapes and a lone 0xFF still survives the
// way back. Decoding the expected text must return the input exactly.
TEST(Text, PercentEncodeAndRoundTrip) {
  const Case cases[] = {
      {"abcXYZ019-._~", "abcXYZ019-._~"},
      {"a b/c", "a%20b%2Fc"},
      {"ü", "%C3%BC"},
      {std::string("\0\xff", 2), "%00%FF"},
      {"%+&=", "%25%2B%26%3D"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(percent_encode(c.in), c.want) << c.in;
    EXPECT_EQ(percent_decode(c.want), c.in) << c.want;
  }
}

// A "%" is left as it is, so a path with escapes in it is not encoded twice: "a%20b" stays and
// does not become "a%2520b". This means the result cannot always be turned back into the input.
// "?" and "#" are encoded because they would end the path in a URL.
TEST(Text, PercentEncodePathKeepsSlashesAndEscapes) {
  const Case cases[] = {
      {"pipelines/a b", "pipelines/a%20b"},
      {"docs/my file.html", "docs/my%20file.html"},
      {"a%20b/%2F", "a%20b/%2F"},
      {"q?x#y", "q%3Fx%23y"},
      {"\"<>`{}", "%22%3C%3E%60%7B%7D"},
      {"é", "%C3%A9"},
      {std::string("\t\0\x7f", 3), "%09%00%7F"},
      {"a-._~!$&'()*+,;=:@[]|^\\", "a-._~!$&'()*+,;=:@[]|^\\"},
  };
  for (const auto& c : cases) EXPECT_EQ(percent_encode_path(c.in), c.want) << c.in;
}

// An incomplete or non-hex escape is copied as it stands, and reading goes on right after its "%".
// In "%%41" the first percent sign is therefore literal and the rest decodes to "A". A plus sign
// stays a plus here; only parse_form turns it into a space.
TEST(Text, PercentDecodeKeepsBadSequences) {
  const Case cases[] = {
      {"%", "%"},       {"%4", "%4"},       {"%zz", "%zz"},  {"a%2", "a%2"},
      {"%2f%2F", "//"}, {"%%41", "%A"},     {"+", "+"},      {"100%", "100%"},
  };
  for (const auto& c : cases) EXPECT_EQ(percent_decode(c.in), c.want) << c.in;
}

// Pairs are split at "&" and then at the first "=", so "a=1=2" has the value "1=2". Splitting and
// the change from "+" to a space concern the raw text, which is why "%2B" still comes out as a
// plus. Empty pieces between separators vanish, but "=v" is kept with an empty name, and repeated
// names stay in order. Decoded bytes that are not UTF-8 become U+FFFD.
TEST(Text, ParseForm) {
  struct FormCase {
    std::string in;
    FormPairs want;
  };
  const FormCase cases[] = {
      {"", {}},
      {"a=1&b=2", {{"a", "1"}, {"b", "2"}}},
      {"a=1=2", {{"a", "1=2"}}},
      {"flag&x=", {{"flag", ""}, {"x", ""}}},
      {"&&a=1&&", {{"a", "1"}}},
      {"q=hello+world%21", {{"q", "hello world!"}}},
      {"n%20m=%2B", {{"n m", "+"}}},
      {"bad=%zz%4", {{"bad", "%zz%4"}}},
      {"u=%FF%C3%BC", {{"u", "\xEF\xBF\xBDü"}}},
      {"=v", {{"", "v"}}},
      {"a=1&a=2", {{"a", "1"}, {"a", "2"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_form(c.in), c.want) << c.in;
}

// The number of replacements matters: a character cut short gives one U+FFFD for all its bytes, as
// with E2 82, while overlong forms, surrogates and values above U+10FFFF give one for each byte.
TEST(Text, Utf8ValidityAndLossy) {
  const Case cases[] = {
      {"plain", "plain"},
      {"ü€😀", "ü€😀"},
      {"a\xff" "b", "a\xEF\xBF\xBD" "b"},
      {"\xC3", "\xEF\xBF\xBD"},                     // truncated
      {"\xE2\x82", "\xEF\xBF\xBD"},                 // truncated 3-byte: one replacement
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},     // overlong
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // > U+10FFFF
      // Long ASCII runs (read eight bytes at a time) around a bad byte or a character.
      {"0123456789abcdef\xff" "0123456789", "0123456789abcdef\xEF\xBF\xBD" "0123456789"},
      {"01234567\xC3", "01234567\xEF\xBF\xBD"},
      {"0123456789abcdefü0123456789abcdef", "0123456789abcdefü0123456789abcdef"},
  };
  for (const auto& c : cases) {
    // No input row holds U+FFFD itself, so a text is valid exactly when its lossy form equals it.
    EXPECT_EQ(is_valid_utf8(c.in), c.in == c.want) << c.in;
    EXPECT_EQ(utf8_lossy(c.in), c.want) << c.in;
  }
  // The length is in bytes and stops before the first bad sequence: "ü" and "€" take 2 + 3 = 5,
  // and the cut-off C3 after them is not counted.
  const std::pair<std::string_view, std::size_t> prefixes[] = {
      {"", 0}, {"plain", 5}, {"a\xff" "b", 1}, {"ü€\xC3", 5}, {"0123456789abcdef\xff", 16}, {"ü€😀", 9}};
  for (const auto& [in, want] : prefixes) EXPECT_EQ(utf8_valid_prefix(in), want) << in;
}

// Space and tab are accepted along with printable ASCII, and so is the empty text. Other control
// bytes, DEL, NUL and any byte above 0x7F are refused.
TEST(Text, VisibleAscii) {
  EXPECT_TRUE(visible_ascii(""));
  EXPECT_TRUE(visible_ascii("Bearer a~ b\t!"));
  for (std::string_view bad : {std::string_view("a\nb"), std::string_view("a\x7f"), std::string_view("\x1f"),
                               std::string_view("caf\xc3\xa9"), std::string_view("a\0b", 3)})
    EXPECT_FALSE(visible_ascii(bad)) << bad;
}

// The two trimmers differ on more than non-ASCII spaces: a vertical tab is removed by trim but
// kept by trim_ascii. The lone "é" guards against cutting into a multi-byte character.
TEST(Text, Trim) {
  struct TrimCase {
    std::string in, unicode, ascii;
  };
  const TrimCase cases[] = {
      {"  a b \t\n", "a b", "a b"},
      {"\xC2\xA0x\xE3\x80\x80", "x", "\xC2\xA0x\xE3\x80\x80"},         // NBSP, ideographic space
      {"\xE2\x80\xA8y\xC2\x85", "y", "\xE2\x80\xA8y\xC2\x85"},         // U+2028, U+0085
      {"\v z \v", "z", "\v z \v"},                                     // VT is Unicode space only
      {"\xE2\x80\x8Bq", "\xE2\x80\x8Bq", "\xE2\x80\x8Bq"},             // U+200B is not
      {" \t ", "", ""},
      {"", "", ""},
      {"é", "é", "é"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trim(c.in), c.unicode) << c.in;
    EXPECT_EQ(trim_ascii(c.in), c.ascii) << c.in;
  }
  EXPECT_EQ(trim_start("  x  "), "x  ");
  EXPECT_EQ(trim_end("  x  "), "  x");
}

// "@", "[", "`" and "{" are the direct neighbours of the letter ranges, so they would show a bound
// that is off by one.
TEST(Text, AsciiLower) {
  EXPECT_EQ(ascii_lower("MiXed-09_Z@["), "mixed-09_z@[");
  EXPECT_EQ(ascii_lower("\xC3\x89t\xC3\xA9"), "\xC3\x89t\xC3\xA9");  // only ASCII letters change
  EXPECT_EQ(ascii_lower(""), "");
  EXPECT_EQ(ascii_upper("MiXed-09_z@{`"), "MIXED-09_Z@{`");
  EXPECT_EQ(ascii_upper("\xC3\xA9t\xC3\xA9"), "\xC3\xA9T\xC3\xA9");
}

// Separators go between elements even when one is empty, so the empty middle element gives two in
// a row; an empty list gives no separator at all.
TEST(Text, Join) {
  EXPECT_EQ(join({}, ", "), "");
  EXPECT_EQ(join({"a"}, ", "), "a");
  EXPECT_EQ(join({"a", "", "b"}, ", "), "a, , b");
  EXPECT_EQ(join({"a", "b"}, ""), "ab");
}

TEST(Text, DebugForms) {
  const Case cases[] = {
      {"a\"b\n", R"("a\"b\n")"},
      {"\\\r\t", R"("\\\r\t")"},
      {std::string("\0", 1), R"("\0")"},
      {"\x01\x1b\x7f", R"("\u{1}\u{1b}\u{7f}")"},
      {"it's ü €", R"("it's ü €")"},
      {"\xff", "\"\xEF\xBF\xBD\""},
  };
  for (const auto& c : cases) EXPECT_EQ(debug_quoted(c.in), c.want) << c.in;
  EXPECT_EQ(debug_optional(std::optional<std::string>("x\n")), R"(Some("x\n"))");
  EXPECT_EQ(debug_optional(std::optional<std::string>()), "None");
}

// The unit is the largest one, up to seconds, in which the value is at least 1, and trailing zeros
// of the fraction are dropped. So 999ns stays in nanoseconds, 1000ns is "1µs", and 3600s is not
// turned into hours.
TEST(Text, Elapsed) {
  struct ElCase {
    nanoseconds d;
    const char* want;
  };
  const ElCase cases[] = {
      {0ns, "0ns"},
      {12ns, "12ns"},
      {999ns, "999ns"},
      {1000ns, "1µs"},
      {95'000ns, "95µs"},
      {1'500ns, "1.5µs"},
      {250ms, "250ms"},
      {1'000'001ns, "1.000001ms"},
      {1500ms, "1.5s"},
      {1'000'001'000ns, "1.000001s"},
      {1'000'000'001ns, "1.000000001s"},
      {3600s, "3600s"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_elapsed(c.d), c.want) << c.d.count();
}

TEST(Text, Timestamps) {
  auto t = sys_days{2025y / 1 / 2} + 3h + 4min + 5s + 123456789ns;
  // The sum is in nanoseconds and is cast to the clock's own tick. The nine-digit stamp below
  // matches only if that tick keeps nanoseconds.
  auto tp = time_point_cast<Clock::duration>(t);
  EXPECT_EQ(utc_stamp(tp), "20250102_030405");
  EXPECT_EQ(rfc3339_nanos(tp), "2025-01-02T03:04:05.123456789+00:00");
  EXPECT_EQ(rfc3339_nanos(Clock::time_point{}), "1970-01-01T00:00:00.000000000+00:00");
  // The time itself changes, so only the length is fixed: 8 date digits, an underscore and 6 time
  // digits. The 20 further down is 10 for the date, 8 for the time, and the "T" and "Z".
  EXPECT_EQ(utc_stamp_now().size(), 15u);
  EXPECT_EQ(rfc3339_seconds(tp), "2025-01-02T03:04:05Z");
  EXPECT_EQ(rfc3339_seconds(Clock::time_point{}), "1970-01-01T00:00:00Z");
  EXPECT_EQ(rfc3339_seconds_now().size(), 20u);
  EXPECT_EQ(utc_display_stamp(tp), "2025-01-02 03:04:05Z");  // the fraction is dropped
  EXPECT_EQ(utc_display_stamp(Clock::time_point{}), "1970-01-01 00:00:00Z");

  auto parsed = parse_utc_stamp("20250102_030405");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(utc_stamp(*parsed), "20250102_030405");
  // Beside wrong shapes (empty, no underscore, underscore one place early, a letter), these rows
  // hold well-shaped stamps with impossible values: month 13, 30 February and hour 25. Checking
  // the digits alone would let those through.
  for (const char* bad : {"", "20250102030405", "2025010_2030405", "20251302_030405",
                          "20250230_030405", "2025010a_030405", "20250102_250405"})
    EXPECT_FALSE(parse_utc_stamp(bad)) << bad;
}

// The wording and the numbers 2 and 13 are those of Linux, so these expectations are tied to the
// platform and its untranslated messages.
TEST(Text, OsErrorText) {
  EXPECT_EQ(os_error_text(ENOENT), "No such file or directory (os error 2)");
  EXPECT_EQ(os_error_text(EACCES), "Permission denied (os error 13)");
}

// The four characters take one, two, three and four bytes in UTF-8, so each encoded length is
// covered in both directions.
TEST(Text, CodePoints) {
  std::string s;
  for (char32_t cp : {U'a', U'ü', U'€', U'😀'}) append_utf8(s, cp);
  EXPECT_EQ(s, "aü€😀");
  // next_code_point moves pos past the character it read, and the loop below relies on that to
  // end.
  std::size_t pos = 0;
  std::u32string back;
  while (pos < s.size()) back.push_back(next_code_point(s, pos));
  EXPECT_EQ(back, U"aü€😀");
}

}  // namespace

namespace {

// The three quoting forms agree on ordinary text and differ in two places. On bad UTF-8 the bytes
// form shows each byte, so the cut-off E2 82 becomes \xE2\x82 where the others write one U+FFFD.
// On valid but unprintable characters only the printable form writes an escape.
TEST(Text, QuotedVariants) {
  struct Row {
    std::string in;
    std::string plain, bytes, printable;
  };
  const Row rows[] = {
      {"a\"b\\\n", R"("a\"b\\\n")", R"("a\"b\\\n")", R"("a\"b\\\n")"},
      {std::string("\0\r\t", 3), R"("\0\r\t")", R"("\0\r\t")", R"("\0\r\t")"},
      {"\x01\x7f", R"("\u{1}\u{7f}")", R"("\u{1}\u{7f}")", R"("\u{1}\u{7f}")"},
      {"it's ü €", R"("it's ü €")", R"("it's ü €")", R"("it's ü €")"},
      // Bytes that are not UTF-8: U+FFFD, or one \xNN a byte.
      {"caf\xe9", "\"caf\xEF\xBF\xBD\"", R"("caf\xE9")", "\"caf\xEF\xBF\xBD\""},
      {"a\xe2\x82z\xff", "\"a\xEF\xBF\xBDz\xEF\xBF\xBD\"", R"("a\xE2\x82z\xFF")", "\"a\xEF\xBF\xBDz\xEF\xBF\xBD\""},
      // Not printable: a format character, a line separator, a no-break
      // space, an unassigned and a private-use code point.
      {"a\u200Bb\u2028\u00A0\U000E0080\uE000", "\"a\u200Bb\u2028\u00A0\U000E0080\uE000\"",
       "\"a\u200Bb\u2028\u00A0\U000E0080\uE000\"", R"("a\u{200b}b\u{2028}\u{a0}\u{e0080}\u{e000}")"},
      // A combining mark is escaped only at the very start.
      {"\u0301e\u0301", "\"\u0301e\u0301\"", "\"\u0301e\u0301\"", "\"\\u{301}e\u0301\""},
      {"", R"("")", R"("")", R"("")"},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(debug_quoted(r.in), r.plain) << r.in;
    EXPECT_EQ(debug_quoted_bytes(r.in), r.bytes) << r.in;
    EXPECT_EQ(debug_quoted_printable(r.in), r.printable) << r.in;
  }
}

// A line feed ends a line and does not start another, so "a\n" is one line and the empty text has
// none. At most one carriage return is removed with it, which leaves "a\r" from "a\r\r\n".
TEST(Text, SplitLines) {
  using Lines = std::vector<std::string_view>;
  struct Row {
    std::string in;
    Lines want;
  };
  const Row rows[] = {
      {"", {}},
      {"a", {"a"}},
      {"a\n", {"a"}},
      {"a\r\nb\n", {"a", "b"}},
      {"a\n\nb", {"a", "", "b"}},
      {"\n", {""}},
      {"a\r", {"a\r"}},  // a carriage return without its line feed stays
      {"a\r\r\n", {"a\r"}},
      {"\n\n", {"", ""}},
      {"\r\n", {""}},
      {std::string("a\0b\nc", 5), {std::string_view("a\0b", 3), "c"}},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(split_lines(r.in), r.want) << r.in;
    // The same lines one at a time.
    Lines walked;
    // The qualified name is needed because the local alias Lines hides the iterable type. Walking
    // it must give the same lines as split_lines.
    for (std::string_view line : qy::text::Lines(r.in)) walked.push_back(line);
    EXPECT_EQ(walked, r.want) << r.in;
  }
}

// Days count from 1970-01-01 and may be negative. There is a year 0, and the day before its 1
// January falls in year -1, printed as "-001" because the sign takes one of the four places. Years
// with more digits are written in full. Each row is checked from days to date and back, with the
// leap day of 2000 and the day after it among them.
TEST(Text, CivilDates) {
  struct Row {
    std::int64_t days;
    std::int64_t year;
    unsigned month, day;
    std::string text;
  };
  const Row rows[] = {
      {0, 1970, 1, 1, "1970-01-01"},
      {-1, 1969, 12, 31, "1969-12-31"},
      {11016, 2000, 2, 29, "2000-02-29"},
      {11017, 2000, 3, 1, "2000-03-01"},
      {20781, 2026, 11, 24, "2026-11-24"},
      {-719162, 1, 1, 1, "0001-01-01"},
      {-719468, 0, 3, 1, "0000-03-01"},
      {-719529, -1, 12, 31, "-001-12-31"},
      {2932896, 9999, 12, 31, "9999-12-31"},
      {2932897, 10000, 1, 1, "10000-01-01"},
  };
  for (const auto& r : rows) {
    CivilDate c = civil_from_days(r.days);
    EXPECT_EQ(c.year, r.year) << r.days;
    EXPECT_EQ(c.month, r.month) << r.days;
    EXPECT_EQ(c.day, r.day) << r.days;
    EXPECT_EQ(civil_date(r.days), r.text);
    EXPECT_EQ(days_from_civil(r.year, r.month, r.day), r.days) << r.text;
  }
  // February 2026 has 28 days, so day 31 lands three days into March.
  EXPECT_EQ(days_from_civil(2026, 2, 31), days_from_civil(2026, 3, 3));  // rolls over
  EXPECT_EQ(civil_date_of_seconds(0), "1970-01-01");
  // Seconds before the epoch must round down to the previous day; plain integer division would
  // give day 0 here. The next row is the last second of that day 0.
  EXPECT_EQ(civil_date_of_seconds(-1), "1969-12-31");
  EXPECT_EQ(civil_date_of_seconds(86399), "1970-01-01");
  EXPECT_EQ(civil_date_of_seconds(1795523696), "2026-11-24");
  // The days of the largest u64 and i64 second counts.
  EXPECT_EQ(civil_date(static_cast<std::int64_t>(UINT64_MAX / 86400)), "584554051223-11-09");
  // Even the largest second count must not overflow on the way to a date, which is why the year is
  // a 64-bit value.
  EXPECT_EQ(civil_date_of_seconds(INT64_MAX), "292277026596-12-04");
}

// Unlike the form with the fewest digits, this one keeps six fraction digits even when they are
// zero.
TEST(Text, Rfc3339Micros) {
  auto base = Clock::time_point{} + seconds{1735787045};  // 2025-01-02T03:04:05Z
  EXPECT_EQ(rfc3339_micros(base), "2025-01-02T03:04:05.000000+00:00");
  // The last three digits are cut off and not rounded: 123456789 ns gives .123456, where rounding
  // would give .123457.
  EXPECT_EQ(rfc3339_micros(base + duration_cast<Clock::duration>(nanoseconds{123456789})),
            "2025-01-02T03:04:05.123456+00:00");
  // This second is the start of 1 March 2024, right after a leap day, and the extra microsecond
  // checks the leading zeros of the fraction.
  EXPECT_EQ(rfc3339_micros(Clock::time_point{} + seconds{1709251200} + microseconds{1}),
            "2024-03-01T00:00:00.000001+00:00");
  EXPECT_TRUE(rfc3339_micros_now().ends_with("+00:00"));
}

}  // namespace
