/*
 * Pins down the exact bytes of the JSON text forms and the behaviour of the form helpers: percent
 * coding, query lookup, body parsing, JSON answers and the truth rule. Where a function has many
 * cases, a local table pairs each input with its wanted result and a loop checks them. The tests
 * share no state, so their order does not matter.
 */
#include "drovemark/text_forms.hpp"

#include <gtest/gtest.h>

#include "drovemark/forms.hpp"

namespace drovemark {
namespace {

TEST(TextForms, PlainAndScalarForms) {
  struct Case {
    Json value;
    std::string str, scalar;
  };
  // Null, booleans and strings are where the two forms part. The object is given with b first but
  // comes out with a first, since nlohmann's default object sorts its keys. In the last row the
  // lone byte FF passes through py_str as string text, while py_scalar cannot dump it and gives
  // null.
  const Case cases[] = {
      {Json(), "None", "null"},
      {Json(true), "True", "true"},
      {Json(false), "False", "false"},
      {Json(3.5), "3.5", "3.5"},
      {Json(-7), "-7", "-7"},
      {Json::array({"a"}), "[\"a\"]", "[\"a\"]"},
      {Json("\xc3\xa9"), "\xc3\xa9", "\"\\u00e9\""},
      {Json{{"b", 1}, {"a", "x"}}, "{\"a\":\"x\",\"b\":1}", "{\"a\":\"x\",\"b\":1}"},
      {Json("\xff"), "\xff", "null"},
  };
  for (const auto& c : cases) {
    // The replace handler matters for the FF row: a strict dump there would throw while the
    // failure text is built.
    EXPECT_EQ(py_str(c.value), c.str) << c.value.dump(-1, ' ', false, Json::error_handler_t::replace);
    EXPECT_EQ(py_scalar(c.value), c.scalar);
  }
}

TEST(TextForms, ObjectsOnOneLineAndOnSeveral) {
  Fields pairs{{"a", 1}, {"b", "x"}, {"\xc3\xa9", Json()}};
  EXPECT_EQ(py_obj(pairs, false), "{\"a\": 1, \"b\": \"x\", \"\\u00e9\": null}");
  EXPECT_EQ(py_obj(pairs, true), "{\n  \"a\": 1,\n  \"b\": \"x\",\n  \"\\u00e9\": null\n}");
  EXPECT_EQ(py_obj({}, false), "{}");
  EXPECT_EQ(py_obj({}, true), "{}");
}

TEST(TextForms, AsciiEscapeWritesUtf16Units) {
  // U+1F600 less 0x10000 is 0xF600: its upper ten bits, 0x3D, give D83D and its lower ten, 0x200,
  // give DE00.
  EXPECT_EQ(ascii_escape("a\xc3\xa9 \xf0\x9f\x98\x80"), "a\\u00e9 \\ud83d\\ude00");
  EXPECT_EQ(ascii_escape("\xff"), "\\ufffd");
}

TEST(TextForms, MemberText) {
  Json body{{"s", "t"}, {"n", 5}, {"z", nullptr}, {"b", false}, {"o", {{"k", 1}}}};
  EXPECT_EQ(member_text(body, "s"), "t");
  EXPECT_EQ(member_text(body, "n"), "5");
  EXPECT_EQ(member_text(body, "z"), "");
  EXPECT_EQ(member_text(body, "missing"), "");
  EXPECT_EQ(member_text(body, "b"), "False");
  EXPECT_EQ(member_text(body, "o"), "{\"k\":1}");
}

TEST(Forms, PercentDecodingAndEncoding) {
  struct Case {
    std::string in, out;
  };
  // An escape is decoded only with two hex digits after the percent sign, in either case;
  // otherwise the sign stays as it came. %ff decodes to a byte that is not UTF-8, which comes out
  // as U+FFFD.
  const Case decoded[] = {
      {"a+b", "a b"},       {"%41", "A"},     {"%4a%4A", "JJ"}, {"%zz", "%zz"},
      {"50%", "50%"},       {"%4", "%4"},     {"%\xc3\xa9", "%\xc3\xa9"}, {"%ff", "\xef\xbf\xbd"},
      {"%C3%A9", "\xc3\xa9"},
  };
  for (const auto& c : decoded) EXPECT_EQ(pct(c.in), c.out) << c.in;
  const Case encoded[] = {
      {"a b", "a%20b"}, {"A-z_0.9~", "A-z_0.9~"}, {"/?&=+", "%2F%3F%26%3D%2B"}, {"\xc3\xa9", "%C3%A9"},
  };
  for (const auto& c : encoded) EXPECT_EQ(url_enc(c.in), c.out) << c.in;
}

TEST(Forms, QueryParamIsRawAndFirst) {
  EXPECT_EQ(query_param(std::nullopt, "limit"), std::nullopt);
  EXPECT_EQ(query_param(std::string(""), "limit"), std::nullopt);
  EXPECT_EQ(query_param(std::string("limit"), "limit"), std::nullopt);
  // The value comes back undecoded, %41 and plus sign included, and the first of two limits wins.
  EXPECT_EQ(query_param(std::string("a=1&limit=%41+b&limit=2"), "limit"), "%41+b");
  EXPECT_EQ(query_param(std::string("limit="), "limit"), "");
  EXPECT_EQ(query_param(std::string("x=limit=3"), "limit"), std::nullopt);
}

TEST(Forms, ParseBody) {
  struct Case {
    std::string body;
    Json want;
  };
  // JSON that is not an object gives an empty object. In a form the last of two equal names wins,
  // a pair splits at its first equals sign, and a word without one is dropped.
  const Case cases[] = {
      {"", Json::object()},
      {"{\"name\":\"t\",\"gui\":true}", Json{{"name", "t"}, {"gui", true}}},
      {"[1,2]", Json::object()},
      {"\"name=t\"", Json::object()},
      {"null", Json::object()},
      {"name=a+b&do=claim&name=c%20d&junk", Json{{"name", "c d"}, {"do", "claim"}}},
      {"n%61me=x=y", Json{{"name", "x=y"}}},
      {"name=caf%C3%A9", Json{{"name", "caf\xc3\xa9"}}},
      {"just words", Json::object()},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_body(c.body).value_or(Json("refused")), c.want) << c.body;
  // Bytes that are not UTF-8 are refused with where they are, never
  // replaced, in a form as in JSON.
  const std::pair<std::string, std::string> refused[] = {
      {"do=start&name=bad%FFname", "form field \"name\" is not valid UTF-8 (at byte 3)"},
      {"name=%C3", "form field \"name\" is not valid UTF-8 (at byte 0)"},
      {"n%FFme=x", "a form field's name is not valid UTF-8 (at byte 1)"},
      {"name=\xff", "the request body is not valid UTF-8 (at byte 5)"},
      {"{\"name\":\"bad\xffname\"}", "the request body is not valid UTF-8 (at byte 12)"},
  };
  // For a percent-decoded field the offset counts decoded bytes of that value: in bad%FFname the
  // byte FF is at 3. Raw bytes are counted from the start of the body, so name= puts it at 5.
  for (const auto& [body, why] : refused) {
    auto parsed = parse_body(body);
    ASSERT_FALSE(parsed) << body;
    EXPECT_EQ(parsed.error(), why) << body;
  }
}

TEST(Forms, JsonResponseBytes) {
  auto r = json_response(200, Json{{"b", 1}, {"a", "\xc3\xa9"}, {"c", "\xf0\x9f\x98\x80"}});
  EXPECT_EQ(r.body, "{\"a\":\"\\u00e9\",\"b\":1,\"c\":\"\\ud83d\\ude00\"}\n");
  EXPECT_EQ(r.headers.get("Content-Type").value_or(""), "application/json");
  EXPECT_EQ(json_response(200, Json("\xff")).body, "null\n");
}

TEST(Forms, TruthRule) {
  // The string "0" is true because only the empty string is false; the array and the object are
  // false although they have members.
  Json body{{"t", true}, {"s", "0"}, {"e", ""}, {"z", 0}, {"one", 1}, {"f", 0.5}, {"n", nullptr},
            {"a", Json::array({1})}, {"o", {{"k", 1}}}};
  EXPECT_TRUE(truthy(body, "t"));
  EXPECT_TRUE(truthy(body, "s"));
  EXPECT_FALSE(truthy(body, "e"));
  EXPECT_FALSE(truthy(body, "z"));
  EXPECT_TRUE(truthy(body, "one"));
  EXPECT_TRUE(truthy(body, "f"));
  EXPECT_FALSE(truthy(body, "n"));
  EXPECT_FALSE(truthy(body, "a"));
  EXPECT_FALSE(truthy(body, "o"));
  EXPECT_FALSE(truthy(body, "absent"));
}

}  // namespace
}  // namespace drovemark
