#include <gtest/gtest.h>

#include "server/tiles/mount_table.hpp"
#include "server/tiles/tile_answer.hpp"
#include "support.hpp"

using namespace quillory::tile_mount;

TEST(InterpretOutput, Table) {
  const std::string html = "text/html; charset=utf-8", plain = "text/plain; charset=utf-8";
  struct Case {
    std::string text;
    std::uint16_t status;
    std::string type, body;
  } cases[] = {
      {"  <p>hi</p>\n", 200, html, "<p>hi</p>"},
      {"word", 200, plain, "word\n"},
      {" 42 ", 200, plain, "42\n"},
      {"[1,2]", 200, plain, "[1,2]\n"},
      {R"("  <b>x</b>")", 200, html, "  <b>x</b>"},
      {R"("plain")", 200, plain, "plain"},
      {R"({"status":404,"body":"gone"})", 404, html, "gone"},
      {R"({"html":"<i>h</i>","title":"t"})", 200, html, "<i>h</i>"},
      {R"({"body":"<u>b</u>","status":"bad"})", 200, html, "<u>b</u>"},
      {R"({"ok":true,"a":{"z":1,"b":2}})", 200, "application/json",
       "{\n  \"a\": {\n    \"b\": 2,\n    \"z\": 1\n  },\n  \"ok\": true\n}"},
      {R"({"status":70000})", 200, "application/json", "{\n  \"status\": 70000\n}"},
      // A status with no body is a tool's data, shown as it is.
      {R"({"status":200,"report":{"ok":true}})", 200, "application/json",
       "{\n  \"report\": {\n    \"ok\": true\n  },\n  \"status\": 200\n}"},
      {R"({"status":422,"errors":1})", 200, "application/json", "{\n  \"errors\": 1,\n  \"status\": 422\n}"},
      {R"({"status":201,"body_base64":"eA=="})", 201, "text/html; charset=utf-8", ""},
      {R"({"body_base64":"eA=="})", 200, "text/html; charset=utf-8", ""},
      {R"({"body":"x","content_type":"text/css","headers":{"a":"b"},"body_base64":"eA=="})", 200, "text/css", "x"},
      // Nested past the reader's depth limit: not JSON, so shown as text.
      {std::string(200, '[') + std::string(200, ']'), 200, plain,
       std::string(200, '[') + std::string(200, ']') + "\n"},
  };
  for (const auto& c : cases) {
    auto r = interpret_output(c.text);
    EXPECT_EQ(r.status, c.status) << c.text;
    EXPECT_EQ(r.content_type, c.type) << c.text;
    EXPECT_EQ(r.body, c.body) << c.text;
  }
  auto full = interpret_output(R"({"body":"x","headers":{"a":"b"},"body_base64":"eA=="})");
  EXPECT_EQ(full.headers.at("a"), "b");
  EXPECT_EQ(full.body_base64, "eA==");
  EXPECT_FALSE(interpret_output(R"({"body":"only"})").body_base64);
}

TEST(TileAnswers, ErrorBoxAndConstructors) {
  EXPECT_EQ(nested_error("a<b", "it's"),
            "<div class=\"jolv-tile-error\" data-tile=\"a&lt;b\" style=\"border:1px solid #f55;color:#f55;"
            "padding:6px 8px;margin:4px 0;font-family:monospace;font-size:11px;white-space:pre-wrap\">"
            "nested tile 'a&lt;b' failed: it&#x27;s</div>");
  auto e = TileResponse::error(405, "no");
  EXPECT_EQ(e.content_type, "text/plain; charset=utf-8");
  EXPECT_EQ(e.body, "no\n");
}

TEST(TileAnswers, YebCardListsCdylibMounts) {
  tiles_test::ScopedEnv base("BASE_PATH", "/paste/");
  MountTable empty;
  EXPECT_NE(render_yeb_card(empty).find("0 cdylib mounts"), std::string::npos);
  MountTable t;
  Mount m;
  m.doc.name = "stats";
  m.doc.provider.v = CdylibProvider{"/x/libstats.so", "stats"};
  m.error = "load failed";
  t.mounts.push_back(m);
  std::string card = render_yeb_card(t);
  EXPECT_NE(card.find("1 cdylib mounts"), std::string::npos);
  EXPECT_NE(card.find("href=\"/paste/tile/stats/\""), std::string::npos);
  EXPECT_NE(card.find("yeb_plugin_invoke(&quot;stats&quot;)"), std::string::npos);
  EXPECT_NE(card.find("not loadable: load failed"), std::string::npos);
  EXPECT_NE(card.find(">libstats.so<"), std::string::npos);
}
