// The findings view through the built shared library's C interface (loaded
// as a host loads it), the in-process functions scrutel calls, and the
// library's exports.
#include <stdint.h>

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "lensamel/atof.hpp"
#include "lensamel/json.hpp"
#include "lensamel/view.hpp"
#include "lib/proc/proc.hpp"
#include "tests/support/plugin_lib.hpp"

namespace {

using nlohmann::json;

// The members are initialised in declaration order and each function pointer is looked up through
// lib, so lib has to stay the first member. The pointers are usable only while lib keeps the
// library open, which is why they live in the same object.
struct View {
  qy::testing::PluginLib lib{LENSAMEL_LIBRARY};
  uint8_t* (*alloc)(size_t) = lib.sym<uint8_t* (*)(size_t)>("alloc");
  void (*dealloc)(uint8_t*, size_t) = lib.sym<void (*)(uint8_t*, size_t)>("dealloc");
  int32_t (*render)(const uint8_t*, size_t, const uint8_t*, size_t) =
      lib.sym<int32_t (*)(const uint8_t*, size_t, const uint8_t*, size_t)>("render");
  const uint8_t* (*out_ptr)() = lib.sym<const uint8_t* (*)()>("out_ptr");
  size_t (*out_len)() = lib.sym<size_t (*)()>("out_len");

  // As a host calls it: buffers from alloc, the result copied out.
  std::string call(const std::string& findings, const std::string& state) {
    uint8_t* f = alloc(findings.size());
    uint8_t* s = alloc(state.size());
    // An empty text gets the placeholder address 1 from alloc(0), as the first test shows, so
    // nothing may be copied to it. The length 0 still goes to render and dealloc.
    if (!findings.empty()) memcpy(f, findings.data(), findings.size());
    if (!state.empty()) memcpy(s, state.data(), state.size());
    EXPECT_EQ(render(f, findings.size(), s, state.size()), 0);
    // The result bytes belong to the library, so they are copied into a string that the caller can
    // keep across later renders. The length goes along explicitly; nothing here relies on a
    // closing zero byte.
    std::string out(reinterpret_cast<const char*>(out_ptr()), out_len());
    // dealloc needs the same size that was given to alloc, since the interface passes lengths
    // instead of recording them for the caller.
    dealloc(f, findings.size());
    dealloc(s, state.size());
    return out;
  }
};

// The file is read anew on each call. A file that is missing or malformed makes nlohmann's parse
// throw, which fails the calling test instead of letting it pass with no cases.
json cases() {
  std::ifstream in(LENSAMEL_CASES);
  return json::parse(in);
}

// The expected result text: the fixed order and the writer's escaping.
std::string result_text(const json& c) {
  if (c.contains("result")) return c["result"];
  return "{\"counts\":" + c["counts"].dump(-1, ' ', false) + ",\"rows\":" + c["rows"].dump(-1, ' ', false) + "}";
}

TEST(LensamelLibrary, NothingBeforeTheFirstRenderAndTheZeroAlloc) {
  // Its own process: RESULT starts empty at load.
  View v;
  ASSERT_TRUE(v.lib.loaded()) << v.lib.error();
  EXPECT_EQ(v.out_ptr(), nullptr);
  EXPECT_EQ(v.out_len(), 0u);
  // A request for zero bytes yields a fixed non-null address with no storage behind it. Handing it
  // back with size 0 has to be accepted without treating it as a heap block.
  EXPECT_EQ(v.alloc(0), reinterpret_cast<uint8_t*>(1));
  v.dealloc(reinterpret_cast<uint8_t*>(1), 0);
}

TEST(LensamelLibrary, CasesThroughTheCInterface) {
  View v;
  ASSERT_TRUE(v.lib.loaded()) << v.lib.error();
  for (const auto& c : cases()) {
    SCOPED_TRACE(c["name"].get<std::string>());
    // All the cases share one loaded library, so this also shows that a render leaves nothing of
    // the previous result behind.
    EXPECT_EQ(v.call(c["findings"], c["state"]), result_text(c));
  }
  // Empty texts are not JSON, yet they must render as an empty list and an empty state, not as a
  // parse error. A total of 0 takes the plural "findings".
  EXPECT_EQ(v.call("", ""), "{\"counts\":\"0 findings \xC2\xB7 0 unresolved\",\"rows\":\"\"}");
}

TEST(LensamelLibrary, InvalidUtf8Inputs) {
  View v;
  // In the findings rows the bracket and the quote take indexes 0 and 1, so the fault is at 2. E2
  // 82 is a good start of a three-byte character broken by the quote, hence 2 bytes; F0 9F 98 runs
  // into the end of the text, hence incomplete. ED may not be followed by A0 (a surrogate), so
  // only 1 byte counts. The last row has good findings and a bad state, whose six leading bytes
  // put the fault at 6.
  const std::vector<std::tuple<std::string, std::string, std::string>> rows = {
      {"[\"\xff\"]", "", "{\"error\":\"invalid utf-8 sequence of 1 bytes from index 2\"}"},
      {"[\"\xe2\x82\"]", "", "{\"error\":\"invalid utf-8 sequence of 2 bytes from index 2\"}"},
      {"[\"\xf0\x9f\x98", "", "{\"error\":\"incomplete utf-8 byte sequence from index 2\"}"},
      {"[\"\xed\xa0\x80\"]", "", "{\"error\":\"invalid utf-8 sequence of 1 bytes from index 2\"}"},
      {"[]", "{\"a\":\"\xc0\xaf\"}", "{\"error\":\"invalid utf-8 sequence of 1 bytes from index 6\"}"},
  };
  for (const auto& [f, s, want] : rows) EXPECT_EQ(v.call(f, s), want);
}

TEST(LensamelLibrary, ExportsExactlyTheFive) {
  qy::proc::Command nm("nm", {"-D", "--defined-only", LENSAMEL_LIBRARY});
  nm.search_path = true;
  auto out = qy::proc::run(nm);
  ASSERT_TRUE(out) << out.error();
  std::vector<std::string> names;
  std::istringstream lines(out->out.bytes);
  for (std::string line; std::getline(lines, line);) {
    auto sp = line.rfind(' ');
    // nm prints a 16-digit address, a space, the kind letter and then the name, so the letter is
    // at index 17. Shorter lines get '?' and are passed over by the test below.
    const char kind = line.size() > 17 ? line[17] : '?';
    if (kind == 'T' || kind == 'D' || kind == 'B' || kind == 'W') names.push_back(line.substr(sp + 1));
  }
  // Sorting makes the comparison independent of the order nm prints in; the expected list is
  // alphabetical for the same reason.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"alloc", "dealloc", "out_len", "out_ptr", "render"})) << out->out.bytes;
}

TEST(LensamelView, InProcessFunctions) {
  lensamel::Buf out;
  lensamel::esc_html("Tom's \"<b>\" & co", 16, out);
  EXPECT_EQ(std::string(out.data(), out.size()), "Tom&#39;s &quot;&lt;b&gt;&quot; &amp; co");

  lensamel::json::Arena arena;
  lensamel::json::Value findings, state;
  lensamel::Buf error;
  const std::string f = R"([{"id":"a"},{"id":"b"},{"id":"c"}])";
  // The three ids cover three paths: "a" is resolved, "b" has an entry with an empty status, and
  // "c" has no entry and falls back to open. Only "a" counts as resolved, hence 2 of 3 unresolved,
  // and "b" renders an empty status instead of "open".
  const std::string s = R"({"a":{"status":"resolved"},"b":{"status":""}})";
  ASSERT_TRUE(lensamel::json::parse(f.data(), f.size(), arena, findings, error));
  ASSERT_TRUE(lensamel::json::parse(s.data(), s.size(), arena, state, error));
  lensamel::Buf line;
  lensamel::counts(findings, state, line);
  EXPECT_EQ(std::string(line.data(), line.size()), "3 findings \xC2\xB7 2 unresolved");
  const std::string one = R"([{"id":"a"}])";
  lensamel::json::Value single;
  ASSERT_TRUE(lensamel::json::parse(one.data(), one.size(), arena, single, error));
  // counts appends to its buffer, so without this the second line would follow the first.
  line.clear();
  lensamel::counts(single, state, line);
  EXPECT_EQ(std::string(line.data(), line.size()), "1 finding \xC2\xB7 0 unresolved");
  lensamel::Buf rows;
  lensamel::rows_html(findings, state, rows);
  const std::string html(rows.data(), rows.size());
  EXPECT_EQ(html.find("<tr>"), 0u);
  EXPECT_NE(html.find("<span class=\"st resolved\">resolved</span>"), std::string::npos);
  EXPECT_NE(html.find("<span class=\"st \"></span>"), std::string::npos);
  EXPECT_NE(html.find("<span class=\"st open\">open</span>"), std::string::npos);
}

TEST(LensamelJson, NumbersReadAndWrittenAsABrowserDoes) {
  // The rows sit on the edges of the number format: 1e20 is written in full and 1e21 with an
  // exponent, 0.000001 as a fraction and 1e-7 with an exponent. 9007199254740993 is 2^53 + 1,
  // halfway between two doubles, and goes to the even one, ending in 992. 2e-324 is less than half
  // the smallest double and becomes 0, while 4.9e-324 becomes that smallest one, whose shortest
  // form is 5e-324.
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"0", "0"},
      {"-0", "0"},
      {"1.0", "1"},
      {"2", "2"},
      {"0.1", "0.1"},
      {"1e21", "1e+21"},
      {"1e20", "100000000000000000000"},
      {"123456789012345680000", "123456789012345680000"},
      {"1e-7", "1e-7"},
      {"0.000001", "0.000001"},
      {"1.5e-10", "1.5e-10"},
      {"-2.5E+3", "-2500"},
      {"9007199254740993", "9007199254740992"},
      {"18446744073709551615", "18446744073709552000"},
      {"2.2250738585072011e-308", "2.225073858507201e-308"},
      {"4.9e-324", "5e-324"},
      {"2e-324", "0"},
      {"1.7976931348623157e308", "1.7976931348623157e+308"},
      {"1e400", "null"},
      {"-1e400", "null"},
      {"0.30000000000000004", "0.30000000000000004"},
      {"3.14159265358979323846264338327950288", "3.141592653589793"},
      {"[1e999,1]", "[null,1]"},
  };
  for (const auto& [text, want] : rows) {
    lensamel::json::Arena arena;
    lensamel::json::Value v;
    lensamel::Buf error, out;
    ASSERT_TRUE(lensamel::json::parse(text.data(), text.size(), arena, v, error)) << text;
    lensamel::json::write(v, out);
    EXPECT_EQ(std::string(out.data(), out.size()), want) << text;
  }
  // Hard halfway cases, checked against the C library's correctly rounded reader.
  for (const char* t : {"2.4703282292062328e-324", "7.2057594037927933e16", "9007199254740993.0000000000001",
                        "1.00000000000000011102230246251565404236316680908203125",
                        "1.00000000000000011102230246251565404236316680908203124",
                        "1.00000000000000011102230246251565404236316680908203126", "8.988465674311579e307"}) {
    bool overflow = false;
    // The comparison is exact, with no tolerance. The value ending in 03125 is 1 + 2^-53, halfway
    // between 1 and the next double, and rounds to the even 1; ending in 03124 it stays at 1, and
    // ending in 03126 it must round up, so the reader cannot drop late digits.
    EXPECT_EQ(lensamel::decimal_to_double(t, strlen(t), overflow), std::strtod(t, nullptr)) << t;
  }
}

TEST(LensamelJson, ParserFaults) {
  // The column is that of the offending byte, counted from 1: in {"a" 1} the 1 is the sixth byte.
  // When the text ends too soon it is the column of the last byte on the line, so 3 for "tru", and
  // 0 when the line has no bytes, as after the final newline in the last row.
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"x", "expected value at line 1 column 1"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"trux", "expected ident at line 1 column 4"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"01", "invalid number at line 1 column 2"},
      {"-x", "invalid number at line 1 column 2"},
      {"\"a\\qb\"", "invalid escape at line 1 column 4"},
      {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"[\n1,\n", "EOF while parsing a value at line 3 column 0"},
  };
  for (const auto& [text, want] : rows) {
    lensamel::json::Arena arena;
    lensamel::json::Value v;
    lensamel::Buf error;
    EXPECT_FALSE(lensamel::json::parse(text.data(), text.size(), arena, v, error)) << text;
    EXPECT_EQ(std::string(error.data(), error.size()), want) << text;
  }
}

}  // namespace
