#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "server/model/records.hpp"

using namespace quillory::model;

namespace {

nlohmann::json vectors() {
  std::ifstream in(std::string(QL_VECTORS_DIR) + "/json-reader.json");
  return nlohmann::json::parse(in);
}

template <typename F>
void run_cases(const char* group, F&& read) {
  static const nlohmann::json v = vectors();
  const auto& cases = v.at("cases").at(group);
  ASSERT_FALSE(cases.empty());
  for (const auto& c : cases) {
    std::string input = c.at(0), want = c.at(1);
    auto got = read(input);
    std::string text = got ? "ok" : got.error();
    EXPECT_EQ(text, want) << group << ": " << input;
  }
}

}  // namespace

TEST(Records, Vectors) {
  run_cases("paste_json", [](const std::string& s) { return read_paste_json(s); });
  run_cases("index_json", [](const std::string& s) { return read_paste_index(s); });
  run_cases("paste_form", [](const std::string& s) { return read_paste_form(std::string_view(s)); });
}

TEST(Records, PasteReading) {
  auto empty = read_paste_json("{}");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, Paste{});
  auto full = read_paste_json(R"({"content":"c","x":{"deep":[1]},"keywords":["a","b"],"reply_to":"r"})");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->content, "c");
  EXPECT_EQ(full->keywords, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(full->reply_to, "r");
  EXPECT_FALSE(full->title);

  auto form = read_paste_form(std::string_view("content=a+b%20c&title="));
  ASSERT_TRUE(form);
  EXPECT_EQ(form->content, "a b c");
  EXPECT_EQ(form->title, "");
  EXPECT_FALSE(form->keywords);
  EXPECT_FALSE(form->description);
}

TEST(Records, IndexDefaultsAndRoundTrip) {
  const std::string defaults =
      R"({"id":"p1","title":"","author":"","client":"","user_agent":"","description":null,)"
      R"("keywords":[],"cid":"","witness":"","timestamp":"","filename":"","ngrams":[],)"
      R"("ipfs_cid":null,"reply_to":null,"size":0,"uucp_path":"","root":null})";
  for (std::string in : {R"({"id":"p1"})", R"(["p1"])", R"({"id":"p1","shard":3})"}) {
    auto r = read_paste_index(in);
    ASSERT_TRUE(r) << in;
    EXPECT_EQ(write_paste_index(*r), defaults) << in;
  }

  PasteIndex r;
  r.id = "p\"1";
  r.title = "T\n\u00e9";
  r.description = "d";
  r.keywords = {"a"};
  r.ngrams = {{"a b c", 2}};
  r.ipfs_cid = "bafy";
  r.size = 18446744073709551615ull;
  r.root = "r";
  std::string line = write_paste_index(r);
  EXPECT_EQ(line,
            R"({"id":"p\"1","title":"T\n)" "\u00e9" R"(","author":"","client":"","user_agent":"",)"
            R"("description":"d","keywords":["a"],"cid":"","witness":"","timestamp":"","filename":"",)"
            R"("ngrams":[["a b c",2]],"ipfs_cid":"bafy","reply_to":null,"size":18446744073709551615,)"
            R"("uucp_path":"","root":"r"})");
  auto back = read_paste_index(line);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, r);
  EXPECT_EQ(r.copy(), r);
}

TEST(Records, Writers) {
  Response resp{"id1", "cid1", std::nullopt, "w", "/paste/id1", "/paste/id1", "/s/id1.txt", "r"};
  EXPECT_EQ(write_response(resp),
            R"({"id":"id1","cid":"cid1","ipfs_cid":null,"witness":"w","url":"/paste/id1",)"
            R"("permalink":"/paste/id1","uucp_path":"/s/id1.txt","reply_to":"r"})");
  ThreadPost post{"p", "t", std::nullopt, "q", "ts", 3, "/paste/p", 1, "ex"};
  const std::string one =
      R"({"content_excerpt":"ex","depth":1,"description":null,"id":"p","reply_to":"q",)"
      R"("size":3,"timestamp":"ts","title":"t","url":"/paste/p"})";
  EXPECT_EQ(write_thread_post(post), one);
  EXPECT_EQ(write_thread_posts({post, post}), "[" + one + "," + one + "]");
  EXPECT_EQ(write_paste(Paste{}),
            R"({"content":null,"cid":null,"title":null,"description":null,"keywords":null,"reply_to":null})");
}
