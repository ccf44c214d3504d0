// The five record readers on one table of inputs and outcomes.
#include <functional>

#include <gtest/gtest.h>

#include "lib/json/record.hpp"
#include "server/work/record_readers.hpp"

namespace {

using namespace quillory;

// Runs the record readers on short JSON texts and checks the exact outcome, which is reduced to
// "ok" or the reader's error message so that readers of different types fit one table. A record
// may come as an object or as an array in field order, and errors carry the column where reading
// stopped. A second test looks at the values read and at the text written back.
template <class T>
std::function<std::string(std::string_view)> outcome(std::expected<T, std::string> (*read)(std::string_view)) {
  return [read](std::string_view s) {
    auto r = read(s);
    return r ? std::string("ok") : r.error();
  };
}

TEST(RecordReaders, Table) {
  auto line = outcome(priority::read_index_line);
  auto decision = outcome(priority::read_decision);
  auto tile = outcome(priority::read_tile_ref);
  auto post = outcome(task_attachments::read_post);
  auto task = outcome(task_attachments::read_task_posts);
  // Columns count from 1: in {"cid":"x"} the missing id is reported at the closing brace, column
  // 11, while a duplicate key is reported at the end of its second occurrence, column 14. In a
  // short array the length in the message is the place of the first required field not found:
  // ["id1","Title"] has two elements, but cid may be absent, so the missing reason gives 3.
  struct Case {
    std::function<std::string(std::string_view)> read;
    std::string in, want;
  } cases[] = {
      {line, R"({"id":"p1"})", "ok"},
      {line, R"({"cid":"x"})", "missing field `id` at line 1 column 11"},
      {line, R"({"id":"a","id":"b"})", "duplicate field `id` at line 1 column 14"},
      {line, R"({"id":"a","tags":["x"],"title":null})", "ok"},
      {line, R"({"id":null})", "invalid type: null, expected a string at line 1 column 10"},
      {line, R"(["p1"])", "ok"},
      {line, R"([])", "invalid length 0, expected struct IndexLine with 5 elements at line 1 column 2"},
      {line, R"("p1")", "invalid type: string \"p1\", expected struct IndexLine at line 1 column 4"},
      {decision, R"({"id":"p","decision":"approve","note":null})", "ok"},
      {decision, R"({"id":"p","decision":null})", "invalid type: null, expected a string at line 1 column 25"},
      {decision, R"({"id":"p"})", "missing field `decision` at line 1 column 10"},
      {tile, R"(["web","cdylib","detail text"])", "ok"},
      {tile, R"(["web","cdylib"])", "invalid length 2, expected struct TileRef with 3 elements at line 1 column 16"},
      {tile, R"(["web","cdylib","d","x"])", "trailing characters at line 1 column 21"},
      {post, R"(["id1","Title"])", "invalid length 3, expected struct Post with 4 elements at line 1 column 15"},
      {post, R"({"id":"a","title":"t","reason":"r"})", "ok"},
      {post, R"({"id":"a","title":"t","cid":7,"reason":"r"})", "invalid type: integer `7`, expected a string at line 1 column 29"},
      {task, R"({"slug":"s","title":"t","posts":[]})", "ok"},
      {task, R"({"slug":"s","title":"t"})", "missing field `posts` at line 1 column 24"},
      {task, R"({"slug":"s","title":"t","status":null,"posts":[]})", "invalid type: null, expected a string at line 1 column 37"},
      {task, R"({"slug":"s","title":"t","posts":{}})", "invalid type: map, expected a sequence at line 1 column 32"},
      {task, R"({"slug":"s","title":"t","posts":[["i","t"]]})", "invalid length 3, expected struct Post with 4 elements at line 1 column 42"},
      {task, R"(["s","t"])", "invalid length 4, expected struct TaskPosts with 5 elements at line 1 column 9"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.read(c.in), c.want) << c.in;
}

TEST(RecordReaders, ValuesAndWriting) {
  auto t = task_attachments::read_task_posts(R"({"slug":"s","title":"t","posts":[["i","T",null,"cites #4"]]})");
  ASSERT_TRUE(t) << t.error();
  // An absent status or priority reads as empty; the table shows that an explicit null for status
  // is an error instead.
  EXPECT_EQ(t->status, "");
  EXPECT_EQ(t->priority, "");
  ASSERT_EQ(t->posts.size(), 1u);
  EXPECT_EQ(task_attachments::post_record().write(t->posts[0]), R"({"id":"i","title":"T","cid":null,"reason":"cites #4"})");
  // The array order is id, cid, title: the null leaves cid empty, and the fields after title may
  // be left off.
  auto l = priority::read_index_line(R"(["p1",null,"T"])");
  ASSERT_TRUE(l) << l.error();
  EXPECT_FALSE(l->cid);
  EXPECT_EQ(*l->title, "T");
  EXPECT_FALSE(l->timestamp);
}

}  // namespace
