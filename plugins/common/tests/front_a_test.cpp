/*
 * Pins the text that plugin methods answer with and the guards around init and invoke. Answers are
 * compact with sorted keys, and JSON from outside is either parsed or refused with the line and
 * column. An exception from a plugin's callback ends as a null handle or a fixed error answer.
 * Answer pointers belong to the caller and go back through free_answer.
 */
#include "plugins/common/front_a.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using qy::plugin::front_a::Json;
namespace front = qy::plugin::front_a;

TEST(FrontA, AnswersAreCompactSortedAndNulSafe) {
  Json v = Json::parse(R"({"z":1,"a":{"y":[true,null],"b":"é\u0000x"},"M":"q\"\\\n"})");
  EXPECT_EQ(front::answer_text(v), R"({"M":"q\"\\\n","a":{"b":"é\u0000x","y":[true,null]},"z":1})");
  EXPECT_EQ(front::answer_text(front::error("boom")), R"({"error":"boom","ok":false})");
  // The writer escapes U+0000 in keys as in values, so no answer holds a NUL byte.
  Json nul = Json::object();
  // The length of 3 keeps the NUL inside the key.
  nul[std::string("a\0b", 3)] = 1;
  EXPECT_EQ(front::answer_text(nul), R"({"a\u0000b":1})");
}

TEST(FrontA, ReadTextIsLossy) {
  EXPECT_EQ(front::read_text(nullptr), "");
  EXPECT_EQ(front::read_text("a\xff" "b"), "a\xEF\xBF\xBD" "b");
}

TEST(FrontA, OutsideJsonHasADepthLimitOf256) {
  auto nested = [](int n) { return std::string(n, '[') + std::string(n, ']'); };
  EXPECT_TRUE(front::parse_json(nested(256)));
  auto deep = front::parse_json(nested(257));
  ASSERT_FALSE(deep);
  // Column 257 is the bracket that opens one level too many.
  EXPECT_EQ(deep.error(), "recursion limit exceeded at line 1 column 257");
  auto trailing = front::parse_json(" {} x");
  ASSERT_FALSE(trailing);
  EXPECT_EQ(trailing.error(), "trailing characters at line 1 column 5");
  // Values are compared, not text, so the order of the keys does not matter.
  EXPECT_EQ(*front::parse_json(" \n{\"b\":1,\"a\":2} "), Json::parse(R"({"a":2,"b":1})"));
}

TEST(FrontA, InitAndInvokeTrapEveryThrow) {
  struct H {
    int n = 0;
  };
  void* h = front::init<H>("t", "x", [](const std::string&) -> std::expected<std::unique_ptr<H>, std::string> {
    throw std::runtime_error("no");
  });
  EXPECT_EQ(h, nullptr);
  H handle;
  char* a = front::invoke<H>(&handle, "m", nullptr, [](const H&, const std::string& m, const std::string& args)
                                 -> std::expected<Json, std::string> {
    // This throws only if the null argument pointer has arrived as an empty string, so that
    // conversion is tested too.
    if (m == "m" && args.empty()) throw std::bad_alloc();
    return Json(1);
  });
  ASSERT_NE(a, nullptr);
  EXPECT_STREQ(a, R"({"error":"the plugin panicked; no answer","ok":false})");
  EXPECT_EQ(front::kPanickedAnswer, a);  // the fallback when even that answer cannot be built
  front::free_answer(a);
  char* none = front::invoke<H>(nullptr, "m", "", [](const H&, const std::string&, const std::string&)
                                    -> std::expected<Json, std::string> { return Json(1); });
  // A null handle is answered before the callback runs; otherwise the answer would be 1.
  EXPECT_STREQ(none, R"({"error":"no handle: yeb_plugin_init refused this plugin's config","ok":false})");
  front::free_answer(none);
}

}  // namespace
