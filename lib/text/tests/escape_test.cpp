// Every escaper over one table of awkward inputs, plus the integer reader
// and the RFC 3339 stamp with its fraction digits.
#include <gtest/gtest.h>

#include <string>

#include "lib/text/text.hpp"

using namespace qy::text;

// Each row gives one input and its expected form for the three ways to treat an apostrophe. Text
// that is already escaped is escaped again ("&amp;" becomes "&amp;amp;"), while non-ASCII
// characters, the slash, the backtick and control bytes pass through unchanged.
TEST(Escape, HtmlApostropheVariants) {
  struct Case {
    std::string in, dec, hex, keep;
  } cases[] = {
      {"\"&'<>", "&quot;&amp;&#39;&lt;&gt;", "&quot;&amp;&#x27;&lt;&gt;", "&quot;&amp;'&lt;&gt;"},
      {"&amp;", "&amp;amp;", "&amp;amp;", "&amp;amp;"},
      {"it's", "it&#39;s", "it&#x27;s", "it's"},
      {"caf\u00e9 \U0001F600 /`\x01", "caf\u00e9 \U0001F600 /`\x01", "caf\u00e9 \U0001F600 /`\x01",
       "caf\u00e9 \U0001F600 /`\x01"},
      {"", "", "", ""},
  };
  for (const auto& c : cases) {
    // Without a second argument the result must match the dec column, which pins the default
    // apostrophe style.
    EXPECT_EQ(html_escape(c.in), c.dec) << c.in;
    EXPECT_EQ(html_escape(c.in, Apostrophe::dec), c.dec) << c.in;
    EXPECT_EQ(html_escape(c.in, Apostrophe::hex), c.hex) << c.in;
    EXPECT_EQ(html_escape(c.in, Apostrophe::keep), c.keep) << c.in;
  }
}

TEST(Escape, ScriptContexts) {
  struct Case {
    std::string in, js, html_js, attr;
  } cases[] = {
      {"", "\"\"", "&quot;&quot;", ""},
      {"abc-1_2.x", "\"abc-1_2.x\"", "&quot;abc-1_2.x&quot;", "abc-1_2.x"},
      {"</script>", "\"\\u003c/script\\u003e\"", "&quot;\\u003c/script\\u003e&quot;", "\\x3c/script\\x3e"},
      {"a\tb\nc\rd", "\"a\\tb\\nc\\rd\"", "&quot;a\\tb\\nc\\rd&quot;", "a\\tb\\nc\\rd"},
      {std::string("\x01\x1b", 2), "\"\\u0001\\u001b\"", "&quot;\\u0001\\u001b&quot;", "\\x01\\x1b"},
      {"\x7f", "\"\x7f\"", "&quot;\x7f&quot;", "\\x7f"},
      {"'/\\\"&", "\"'/\\\\\\\"\\u0026\"", "&quot;&#39;/\\\\\\&quot;\\u0026&quot;", "\\x27/\\\\\\x22\\x26"},
      {"\u2028\u2029\u00e9", "\"\\u2028\\u2029\u00e9\"", "&quot;\\u2028\\u2029\u00e9&quot;", "\\u2028\\u2029\u00e9"},
      {"a'); alert(1); ('", "\"a'); alert(1); ('\"", "&quot;a&#39;); alert(1); (&#39;&quot;",
       "a\\x27); alert(1); (\\x27"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(js_string(c.in), c.js) << c.in;
    EXPECT_EQ(html_js(c.in), c.html_js) << c.in;
    EXPECT_EQ(js_attr(c.in), c.attr) << c.in;
    // Nothing in the bare form is touched by HTML decoding.
    EXPECT_EQ(js_attr(c.in).find_first_of("&<>\"'"), std::string::npos) << c.in;
  }
}

// An apostrophe cannot be escaped inside single quotes, so the quoted text is closed, an escaped
// apostrophe is added and a new quoted part is opened: "it's" becomes 'it'\''s'. Dollar signs,
// backticks, backslashes and newlines need no change between single quotes.
TEST(Escape, ShellQuote) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", "''"},
      {"plain", "'plain'"},
      {"it's", "'it'\\''s'"},
      {"$(rm -rf /) `x` \"y\" \\", "'$(rm -rf /) `x` \"y\" \\'"},
      {"a\nb", "'a\nb'"},
  };
  for (const auto& c : cases) EXPECT_EQ(shell_quote(c.in), c.want) << c.in;
}

// The same text goes through three readers, so a row shows where their limits and signs differ. In
// "99999x" the 16-bit reader stops at the fifth 9, because 9999 is already above (65535 - 9) / 10
// = 6552, while the 64-bit readers get as far as the "x" and report the digit instead.
TEST(Number, UnsignedAndSignedTexts) {
  struct Case {
    std::string in;
    std::string u16, u64, i64;  // the value, or the error text
  } cases[] = {
      {"0", "0", "0", "0"},
      {"+8080", "8080", "8080", "8080"},
      {"65535", "65535", "65535", "65535"},
      {"65536", std::string(kIntTooLarge), "65536", "65536"},
      {"70000", std::string(kIntTooLarge), "70000", "70000"},
      {"", std::string(kIntEmpty), std::string(kIntEmpty), std::string(kIntEmpty)},
      {"+", std::string(kIntInvalidDigit), std::string(kIntInvalidDigit), std::string(kIntInvalidDigit)},
      {"-", std::string(kIntInvalidDigit), std::string(kIntInvalidDigit), std::string(kIntInvalidDigit)},
      {"-5", std::string(kIntInvalidDigit), std::string(kIntInvalidDigit), "-5"},
      {" 5", std::string(kIntInvalidDigit), std::string(kIntInvalidDigit), std::string(kIntInvalidDigit)},
      {"5 ", std::string(kIntInvalidDigit), std::string(kIntInvalidDigit), std::string(kIntInvalidDigit)},
      {"++5", std::string(kIntInvalidDigit), std::string(kIntInvalidDigit), std::string(kIntInvalidDigit)},
      {"99999x", std::string(kIntTooLarge), std::string(kIntInvalidDigit), std::string(kIntInvalidDigit)},
      {"18446744073709551615", std::string(kIntTooLarge), "18446744073709551615", std::string(kIntTooLarge)},
      {"18446744073709551616", std::string(kIntTooLarge), std::string(kIntTooLarge), std::string(kIntTooLarge)},
      {"-9223372036854775808", std::string(kIntInvalidDigit), std::string(kIntInvalidDigit), "-9223372036854775808"},
      {"-9223372036854775809", std::string(kIntInvalidDigit), std::string(kIntInvalidDigit), std::string(kIntTooSmall)},
      {"\u0661", std::string(kIntInvalidDigit), std::string(kIntInvalidDigit), std::string(kIntInvalidDigit)},
  };
  // Folds a value or an error into one string, so that a single column can hold either outcome.
  auto show = [](const auto& r) { return r ? std::to_string(*r) : r.error(); };
  for (const auto& c : cases) {
    EXPECT_EQ(show(parse_unsigned<std::uint16_t>(c.in)), c.u16) << c.in;
    EXPECT_EQ(show(parse_unsigned<std::uint64_t>(c.in)), c.u64) << c.in;
    EXPECT_EQ(show(parse_signed<std::int64_t>(c.in)), c.i64) << c.in;
  }
}

// Base 16 takes no prefix: in "0x10" the zero is read, then "x" has value 33 and is refused.
// Sixteen "f" digits are exactly the largest 64-bit value. A 1 with sixteen zeros fails at its
// last digit, where v is 2^60 and the bound is 2^60 - 1.
TEST(Number, Radix) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"ff", "255"},
      {"+1A", "26"},
      {"ffffffffffffffff", "18446744073709551615"},
      {"10000000000000000", std::string(kIntTooLarge)},
      {"0x10", std::string(kIntInvalidDigit)},
      {"g", std::string(kIntInvalidDigit)},
      {"", std::string(kIntEmpty)},
  };
  for (const auto& c : cases) {
    auto r = parse_unsigned<std::uint64_t>(c.in, 16);
    EXPECT_EQ(r ? std::to_string(*r) : r.error(), c.want) << c.in;
  }
}

// The fraction is left out when it is zero and otherwise has three, six or nine digits, the fewest
// that lose nothing. So 120 ms is written .120 and not .12, and 123450 microseconds keep their
// final zero as .123450.
TEST(Time, Rfc3339FewestFractionDigits) {
  using namespace std::chrono;
  // A whole second, so the fraction in each expected text comes from the row's extra alone.
  const Clock::time_point base{sys_days{year{2025} / 1 / 2}.time_since_epoch() + hours{3} + minutes{4} + seconds{5}};
  struct Case {
    nanoseconds extra;
    std::string want;
  } cases[] = {
      {nanoseconds{0}, "2025-01-02T03:04:05+00:00"},
      {milliseconds{120}, "2025-01-02T03:04:05.120+00:00"},
      {milliseconds{1}, "2025-01-02T03:04:05.001+00:00"},
      {microseconds{1}, "2025-01-02T03:04:05.000001+00:00"},
      {microseconds{123450}, "2025-01-02T03:04:05.123450+00:00"},
      {nanoseconds{1}, "2025-01-02T03:04:05.000000001+00:00"},
      {nanoseconds{999999999}, "2025-01-02T03:04:05.999999999+00:00"},
  };
  // The cast is needed where the clock ticks more coarsely than a nanosecond, as such a conversion
  // is not implicit. The rows ending in a single nanosecond can pass only if the clock keeps
  // nanoseconds.
  for (const auto& c : cases)
    EXPECT_EQ(rfc3339_utc(base + duration_cast<Clock::duration>(c.extra)), c.want) << c.extra.count();
  EXPECT_EQ(rfc3339_utc(Clock::time_point{}), "1970-01-01T00:00:00+00:00");
  // The current time differs on each run, so only the fixed offset at the end can be compared.
  EXPECT_TRUE(rfc3339_utc_now().ends_with("+00:00"));
}

// Words made of letters, digits and the punctuation in the first three rows stay bare. An empty
// word has to be quoted or the shell would drop it, and "$", "*" and a leading "~" would be
// expanded. A non-ASCII letter is quoted too.
TEST(Escape, ShellWordQuotesOnlyWhenItMust) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"task-runner", "task-runner"},
      {"/home/op/.local/bin/x_y", "/home/op/.local/bin/x_y"},
      {"a=b,c+d@e%f:g", "a=b,c+d@e%f:g"},
      {"", "''"},
      {"two words", "'two words'"},
      {"it's", "'it'\\''s'"},
      {"$HOME", "'$HOME'"},
      {"a*b", "'a*b'"},
      {"\u00e9", "'\u00e9'"},
      {"~/x", "'~/x'"},
  };
  for (const auto& c : cases) EXPECT_EQ(shell_word(c.in), c.want) << c.in;
}

// Only "&", "<" and ">" are replaced here. Since both kinds of quotes stay as they are, the result
// suits text between tags but not a quoted attribute value.
TEST(Escape, HtmlTextEscapeLeavesQuotes) {
  EXPECT_EQ(html_text_escape("a<b>&c \"d\" 'e' &amp;"), "a&lt;b&gt;&amp;c \"d\" 'e' &amp;amp;");
  EXPECT_EQ(html_text_escape(""), "");
}
