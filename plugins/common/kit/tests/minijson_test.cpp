#include "plugins/common/kit/minijson.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using qy::plugin::kit::Json;
using qy::plugin::kit::q;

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
    if (v.is_error()) EXPECT_EQ(v.text(), "unparseable") << c.in;
    EXPECT_EQ(v.json(), c.out) << c.in;
  }
}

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
  EXPECT_TRUE(Json::parse(std::string(1 << 20, '[')).is_error());
  std::string objects;
  for (int i = 0; i < 257; ++i) objects += R"({"a":)";
  objects += "1" + std::string(257, '}');
  EXPECT_TRUE(Json::parse(objects).is_error());
}

}  // namespace
