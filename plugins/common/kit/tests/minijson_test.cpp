/*
 * Checks two readers of one JSON dialect: Json::parse, which builds a tree, and JsonCursor, which
 * steps through the text in place. The dialect is looser than standard JSON: a trailing comma, odd
 * number words and text after the first value are accepted. Writing back is compact and keeps key
 * order, repeated keys and the spelling of numbers. The walk helper drives the cursor through its
 * own calls, so that its result can be compared as text. Both readers refuse more than 256 nested
 * containers.
 */
#include "plugins/common/kit/minijson.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using qy::plugin::kit::Json;
using qy::plugin::kit::JsonCursor;
using qy::plugin::kit::q;

// Writes the value at the cursor back compactly, entering every container
// through the cursor; "!" marks where a step failed.
std::string walk(JsonCursor& c) {
  // A false result means either another kind of value or a failed step, so failed() is asked once
  // both container kinds have been tried.
  if (c.begin_object()) {
    std::string out = "{";
    bool any = false;
    // The loop ends at the closing brace and on an error alike; the check after it tells the two
    // apart.
    while (auto key = c.next_key()) {
      if (any) out += ",";
      any = true;
      out += q(*key) + ":" + walk(c);
      // The inner call has already written its "!", so the text goes back unchanged and a failure
      // deep inside leaves a single mark.
      if (c.failed()) return out;
    }
    return out + (c.failed() ? "!" : "}");
  }
  if (c.begin_array()) {
    std::string out = "[";
    bool any = false;
    // The place of the mark shows which call failed. In "[1,,2]" this step succeeds and reading
    // the value fails, giving "[1,!"; in "[1,2" this step itself fails, giving "[1,2!".
    while (c.next_item()) {
      if (any) out += ",";
      any = true;
      out += walk(c);
      if (c.failed()) return out;
    }
    return out + (c.failed() ? "!" : "]");
  }
  if (c.failed()) return "!";
  Json v = c.value();
  return c.failed() ? "!" : v.json();
}

TEST(Minijson, ReadsAndWritesBackTheTableOfEdgeCases) {
  struct Case {
    std::string in;
    std::string out;  // json() of the parse; "null" also for the error value
    bool error;
  };
  const Case cases[] = {
      {"[1,2,]", "[1,2]", false},
      {R"({"a":1,})", R"({"a":1})", false},
      {"[1,,2]", "null", true},
      {"[,1]", "null", true},
      {R"({"a":1,,"b":2})", "null", true},
      {"1.2.3", "1.2.3", false},
      {"+5", "+5", false},
      {"-", "-", false},
      {"e", "e", false},
      {R"({"k":true} trailing words)", R"({"k":true})", false},
      {"", "null", true},
      {" \t\n\u00a0\u3000", "null", true},
      {"\u3000[ 1 ,\u00a0true ]", "[1,true]", false},
      {R"("\u+041")", R"("A")", false},
      {R"("\u+0041")", "\"\\u00041\"", false},
      {R"("\ud83d\ude00")", "null", true},
      {"\"\xf0\x9f\x98\x80\"", "\"\xf0\x9f\x98\x80\"", false},
      {R"("\x\/\"\\")", R"("x/\"\\")", false},
      {R"("\u00e9\b\f")", "\"\xc3\xa9\\u0008\\u000c\"", false},
      {R"({"a":1,"a":2})", R"({"a":1,"a":2})", false},
      {"nul", "null", true},
      {"truex", "true", false},
      {R"("abc)", "null", true},
      {R"("\u12")", "null", true},
      {R"("\uzzzz")", "null", true},
  };
  for (const auto& c : cases) {
    Json v = Json::parse(c.in);
    EXPECT_EQ(v.is_error(), c.error) << c.in;
    if (v.is_error()) {
      EXPECT_EQ(v.text(), "unparseable") << c.in;
    }
    EXPECT_EQ(v.json(), c.out) << c.in;
  }
}

// Lookups do not fail: a missing key, a value that is not an object and an error value give Null.
// get_strings drops entries that are not strings and closes the gaps.
TEST(Minijson, GetTakesTheFirstOfRepeatedKeysAndNullOtherwise) {
  Json v = Json::parse(R"({"a":"one","a":"two","n":3,"args":["x",1,"y",null]})");
  EXPECT_EQ(v.get("a").json(), R"("one")");
  EXPECT_EQ(v.get_str("a"), "one");
  EXPECT_EQ(v.get_str("n"), std::nullopt);
  EXPECT_EQ(v.get("missing").kind(), Json::Kind::Null);
  EXPECT_EQ(v.get_strings("args"), (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(Json::parse("[1]").get("a").kind(), Json::Kind::Null);
  EXPECT_EQ(Json::parse("oops").get("a").kind(), Json::Kind::Null);
}

TEST(Minijson, QuoteEscapesControlsButNotDelOrSlash) {
  EXPECT_EQ(q(std::string("\b\f\x7f/\t\n\r\"\\\x1b") + '\0'),
            "\"\\u0008\\u000c\x7f/\\t\\n\\r\\\"\\\\\\u001b\\u0000\"");
  EXPECT_EQ(q("caf\xc3\xa9"), "\"caf\xc3\xa9\"");
}

TEST(Minijson, NestingOf256IsReadAnd257IsRefused) {
  auto nested = [](int n) { return std::string(n, '[') + std::string(n, ']'); };
  EXPECT_FALSE(Json::parse(nested(256)).is_error());
  EXPECT_EQ(Json::parse(nested(256)).json(), nested(256));
  EXPECT_TRUE(Json::parse(nested(257)).is_error());
  // A megabyte of open brackets must come back as an error value and not exhaust the stack.
  EXPECT_TRUE(Json::parse(std::string(1 << 20, '[')).is_error());
  std::string objects;
  // Objects count towards the same limit as arrays.
  for (int i = 0; i < 257; ++i) objects += R"({"a":)";
  objects += "1" + std::string(257, '}');
  EXPECT_TRUE(Json::parse(objects).is_error());
}

TEST(MinijsonCursor, WalksByTheSameGrammar) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {R"( {"a" : [1, 2 ,], "b":{"c":true,},"d":"x\n"} tail)", R"({"a":[1,2],"b":{"c":true},"d":"x\n"})"},
      {"[]", "[]"},
      {"{ }", "{}"},
      {"[1,,2]", "[1,!"},
      {"[,1]", "[!"},
      {R"({"a":1 "b":2})", R"({"a":1!)"},
      {R"({"a" 1})", "{!"},
      {R"({a:1})", "{!"},
      {"[1,2", "[1,2!"},
      {"[\"\\ud83d\\ude00\"]", "[!"},
      {"", "!"},
      {"7", "7"},
  };
  for (const auto& c : cases) {
    JsonCursor cur(c.in);
    EXPECT_EQ(walk(cur), c.out) << c.in;
  }
}

TEST(MinijsonCursor, SkipsAndPositionsAndItsDepthLimit) {
  const std::string doc = R"({"big":[{"x":"\u00e9"},[1,2]],"keep":{"n":1.50},"bad":[1,,]})";
  JsonCursor c(doc);
  ASSERT_TRUE(c.begin_object());
  EXPECT_EQ(c.next_key(), "big");
  // Taken after the key and before its value, so a second cursor can start on the array that this
  // one skips.
  std::size_t at = c.position();
  EXPECT_TRUE(c.skip());
  EXPECT_EQ(c.next_key(), "keep");
  EXPECT_EQ(c.value().json(), R"({"n":1.50})");
  EXPECT_EQ(c.next_key(), "bad");
  // Skipping still checks the grammar, so the doubled comma is found though no value is built. The
  // failure then sticks to the cursor, as the next calls show.
  EXPECT_FALSE(c.skip());
  EXPECT_TRUE(c.failed());
  EXPECT_EQ(c.next_key(), std::nullopt);
  EXPECT_TRUE(c.value().is_error());

  // A second cursor from a remembered position, one container deep.
  JsonCursor again(doc, at, 1);
  ASSERT_TRUE(again.begin_array());
  ASSERT_TRUE(again.next_item());
  EXPECT_EQ(again.value().json(), "{\"x\":\"\xc3\xa9\"}");
  ASSERT_TRUE(again.next_item());
  EXPECT_EQ(again.value().json(), "[1,2]");
  // The end of the array gives false without setting failed().
  EXPECT_FALSE(again.next_item());
  EXPECT_FALSE(again.failed());

  auto nested = [](int n) { return std::string(n, '[') + std::string(n, ']'); };
  // The cursor reads the text in place: each text outlives its cursor.
  const std::string n256 = nested(256), n257 = nested(257), n2 = nested(2);
  JsonCursor ok(n256);
  EXPECT_EQ(walk(ok), n256);
  JsonCursor deep(n257);
  EXPECT_EQ(walk(deep), std::string(256, '[') + "!");
  JsonCursor deep_skip(n257);
  EXPECT_FALSE(deep_skip.skip());
  // Starting at depth 255 leaves room for one container: the first bracket makes 256, the second
  // would make 257.
  JsonCursor from_depth(n2, 0, 255);
  EXPECT_TRUE(from_depth.begin_array());
  EXPECT_FALSE(from_depth.begin_array());
  EXPECT_TRUE(from_depth.failed());
}

}  // namespace
