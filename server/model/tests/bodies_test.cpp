/*
 * Feeds JSON texts to request and record readers and checks both what they accept and how they
 * word a refusal. The first test turns readers with differing result types into one callable
 * shape, so that a single table can pair a reader with an input and the expected outcome. The
 * second test looks at the values read, mainly the defaults that stand in for absent members. Rows
 * pass nothing to each other, so they can be added or moved freely.
 */
#include <gtest/gtest.h>

#include <functional>

#include <nlohmann/json.hpp>

#include "server/model/bodies.hpp"

namespace {

// Erases the reader's result type: T is deduced from the function pointer, the value read is
// thrown away, and what comes back is "ok" or the error text. Without this, readers that return
// different structs could not share one table column.
template <typename T>
std::function<std::string(std::string_view)> check(std::expected<T, std::string> (*read)(std::string_view)) {
  return [read](std::string_view s) {
    auto r = read(s);
    return r ? std::string("ok") : r.error();
  };
}

}  // namespace

TEST(Bodies, ReadingRules) {
  using namespace quillory;
  auto tag = check(ostrevo::read_tag_body);
  auto rec = check(ostrevo::read_record_body);
  auto enrich = check(ostrevo::read_enrich_body);
  auto bug = check(model::read_report_bug);
  auto batch = check(model::read_batch_import_request);
  auto assign = check(ports::handlers::read_assign_request);
  auto route = check(ports::read_route);
  auto block = check(plugins::shmem::read_block_listing);
  auto sessions = check(surface::read_sessions_file);
  auto entry = check(model::read_index_entry_brief);
  auto archive = check(archive::read_archive_entry);
  auto state = check(room_control::read_state_top);
  auto attach = check(handlers::read_task_attachment_request);
  struct Case {
    const char* what;
    std::function<std::string(std::string_view)> read;
    std::string in;
    std::string want;  // "ok" or the start of the error
  };
  // How short an array may be differs by reader: ["k","i"] is enough for an assign request of
  // three elements, while a bug report with one of its two fails even though {} passes. The limit
  // spans the unsigned 64-bit range, so 18446744073709551615 is taken and one more is an invalid
  // type; -1 is an invalid value instead.
  const Case cases[] = {
      {"tag {}", tag, "{}", "ok"},
      {"record {}", rec, "{}", "ok"},
      {"enrich {}", enrich, "{}", "ok"},
      {"bug {}", bug, "{}", "ok"},
      {"route {}", route, "{}", "ok"},
      {"sessions {}", sessions, "{}", "ok"},
      {"entry {}", entry, "{}", "ok"},
      {"state {}", state, "{}", "ok"},
      {"batch {}", batch, "{}", "missing field `cids`"},
      {"attach minimal", attach, R"({"task_id":"t","title":"T","tags":[]})", "ok"},
      {"attach nulls", attach, R"({"task_id":"t","paste_id":null,"cid":null,"title":"T","tags":[],"created_at":1})", "ok"},
      {"attach {}", attach, "{}", "missing field `task_id`"},
      {"attach no tags", attach, R"({"task_id":"t","title":"T"})", "missing field `tags`"},
      {"attach no title", attach, R"({"task_id":"t","tags":[]})", "missing field `title`"},
      {"attach title number", attach, R"({"task_id":"t","title":7,"tags":[]})", "invalid type: integer `7`, expected a string"},
      {"attach tags text", attach, R"({"task_id":"t","title":"T","tags":"a"})", "invalid type: string \"a\", expected a sequence"},
      {"attach task twice", attach, R"({"task_id":"t","task_id":"u","title":"T","tags":[]})", "duplicate field `task_id`"},
      {"attach array", attach, R"(["t",null,null,null,"T",null,["x"]])", "ok"},
      {"attach short array", attach, R"(["t",null,null,null,"T",null])",
       "invalid length 6, expected struct TaskAttachmentRequest with 7 elements"},
      {"attach not json", attach, "task", "expected ident"},
      {"batch empty cids", batch, R"({"cids":[]})", "ok"},
      {"assign kind only", assign, R"({"kind":"x"})", "missing field `id`"},
      {"assign {}", assign, "{}", "missing field `kind`"},
      {"record twice", rec, R"({"record":false,"record":true})", "duplicate field `record`"},
      {"bug title twice", bug, R"({"title":null,"title":"x"})", "duplicate field `title`"},
      {"dry_run number", tag, R"({"dry_run":1})", "invalid type: "},
      {"dry_run text", tag, R"({"dry_run":"true"})", "invalid type: "},
      {"limit null", enrich, R"({"limit":null})", "ok"},
      {"limit negative", enrich, R"({"limit":-1})", "invalid value: "},
      {"limit fraction", enrich, R"({"limit":2.5})", "invalid type: "},
      {"limit minus zero", enrich, R"({"limit":-0})", "invalid type: "},
      {"limit exponent", enrich, R"({"limit":1e2})", "invalid type: "},
      {"limit above range", enrich, R"({"limit":18446744073709551616})", "invalid type: "},
      {"limit at the top", enrich, R"({"limit":18446744073709551615})", "ok"},
      {"enrich leading part", enrich, R"(["d",true])", "ok"},
      {"assign kind alone", assign, R"(["k"])", "invalid length 1, expected struct AssignRequest with 3 elements"},
      {"batch short array", batch, R"([[]])", "invalid length 1, expected struct BatchImportRequest with 3 elements"},
      {"batch cid not text", batch, R"({"cids":[1]})", "invalid type: "},
      {"alloc null", route, R"({"alloc":null})", "invalid type: null"},
      {"record []", rec, "[]", "ok"},
      {"record [false]", rec, "[false]", "ok"},
      {"bug short array", bug, R"(["x"])", "invalid length 1, expected struct ReportBug with 2 elements"},
      {"assign two values", assign, R"(["k","i"])", "ok"},
      {"tag too long", tag, "[true,true]", "trailing characters"},
      {"archive short", archive, R"(["p",1,false])", "invalid length 3, expected struct Helper with 4 elements"},
      {"listing missing size", block,
       R"([{"cid":"c","path":"p","description":"d","size":1},{"cid":"c","path":"p","description":"d"}])",
       "missing field `size`"},
      {"index line", entry, R"({"id":"p1","title":"T","size":5,"keywords":["a"]})", "ok"},
      {"state extra member", state, R"({"rooms":{},"pastes":{},"seq":7,"extra":true})", "ok"},
      {"state pastes array", state, R"({"pastes":[]})", "invalid type: sequence"},
      {"not a record", tag, "5", "invalid type: integer `5`, expected struct TagBody"},
  };
  for (const auto& c : cases) {
    std::string got = c.read(c.in);
    // A prefix match lets a row give just "invalid type: " and leave the rest of the wording open.
    EXPECT_TRUE(got.starts_with(c.want)) << c.what << ": " << got;
    if (c.want != "ok") {
      // The position comes after the part that the prefix covers, so it needs a check of its own;
      // an error that lost its place in the input would otherwise pass.
      EXPECT_NE(got.find(" at line "), std::string::npos) << c.what << ": " << got;
    }
  }
}

// The defaults are not all false: record is true from both "{}" and "[]", while dry_run is false.
TEST(Bodies, Values) {
  using namespace quillory;
  auto e = ostrevo::read_enrich_body("{}");
  ASSERT_TRUE(e);
  EXPECT_FALSE(e->dir);
  EXPECT_FALSE(e->dry_run);
  EXPECT_TRUE(e->record);
  EXPECT_FALSE(e->limit);
  EXPECT_FALSE(ostrevo::read_record_body("[false]")->record);
  EXPECT_TRUE(ostrevo::read_record_body("[]")->record);
  // Two of the three elements suffice; the third, note, then reads as unset.
  auto a = ports::handlers::read_assign_request(R"(["k","i"])");
  EXPECT_EQ(a->kind, "k");
  EXPECT_FALSE(a->note);
  auto ie = model::read_index_entry_brief(R"({"title":"T"})");
  EXPECT_EQ(ie->id, "");
  EXPECT_EQ(ie->title, "T");
  // The room key "b" comes twice. A repeated struct field is refused as a duplicate, but a
  // repeated map key is taken and the later value wins: two rooms remain, "b" holds n = 2, and "a"
  // comes first in iteration although it was written second.
  auto st = room_control::read_state_top(R"({"rooms":{"b":{"n":1},"a":{},"b":{"n":2}},"seq":7})");
  ASSERT_TRUE(st) << st.error();
  EXPECT_EQ(st->seq, 7u);
  ASSERT_EQ(st->rooms.size(), 2u);
  EXPECT_EQ(st->rooms.begin()->first, "a");
  EXPECT_EQ(st->rooms.at("b").at("n"), 2);
}
