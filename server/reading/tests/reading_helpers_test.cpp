#include <gtest/gtest.h>

#include "lib/http/request.hpp"
#include "server/reading/assets.hpp"
#include "server/reading/share.hpp"
#include "server/reading/view.hpp"
#include "server/reading/views.hpp"
#include "tests/support/support.hpp"

namespace h = quillory::handlers;
namespace v = quillory::view;

namespace {

TEST(ReadingHelpers, HtmlEscape) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"\"&'<>", "&quot;&amp;&#39;&lt;&gt;"},
      {"&amp;", "&amp;amp;"},
      {"caf\u00e9 \U0001F600 /`\x01", "caf\u00e9 \U0001F600 /`\x01"},
  };
  for (const auto& c : cases) EXPECT_EQ(v::html_escape(c.in), c.out) << c.in;
}

TEST(ReadingHelpers, ClientIcon) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"  CURL ", "\u2328\uFE0F"},    {"Python-Requests", "\U0001F40D"}, {"node-fetch", "\U0001F7E2"},
      {"browser", "\U0001F310"},       {"pastebinit", "\U0001F4CE"},      {"Mozilla", "\U0001F4E1"},
      {" \t ", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(h::client_icon(c.in), c.out) << c.in;
}

TEST(ReadingHelpers, BaseLinks) {
  qy::testing::ScopedEnv env;
  env.unset("BASE_URL");
  env.unset("BASE_PATH");
  EXPECT_EQ(h::with_base_url("/paste/x"), "/paste/x");
  env.set("BASE_PATH", "/pastebin//");
  EXPECT_EQ(h::with_base_url("/paste/x"), "/pastebin/paste/x");
  EXPECT_EQ(h::with_base_url("//paste/x"), "//paste/x");
  EXPECT_EQ(h::with_base_url("/raw/x"), "/raw/x");
  env.set("BASE_PATH", "/");
  EXPECT_EQ(h::with_base_url("/paste/x"), "/paste/x");

  // Without a Host header: the listening address, port and all.
  qy::http::Request hostless;
  hostless.local_address = "127.0.0.1:8123";
  EXPECT_EQ(h::normalized_base_url(hostless, "/pb"), "http://127.0.0.1:8123/pb");
  hostless.local_address = "[::1]:8123";
  EXPECT_EQ(h::normalized_base_url(hostless, ""), "http://[::1]:8123");

  qy::http::Request req;
  req.headers.add("Host", "example.test:8090");
  EXPECT_EQ(h::normalized_base_url(req, ""), "http://example.test:8090");
  EXPECT_EQ(h::normalized_base_url(req, "pb"), "http://example.test:8090/pb");
  req.headers.add("X-Forwarded-Proto", "https");
  req.headers.add("X-Forwarded-Host", "front.test, inner");
  EXPECT_EQ(h::normalized_base_url(req, "/pb/"), "https://front.test/pb/");
  qy::http::Request fwd;
  fwd.headers.add("Forwarded", "for=1.2.3.4;proto=https;host=\"a.test\", for=5.6.7.8");
  EXPECT_EQ(h::normalized_base_url(fwd, ""), "https://a.test");
  env.set("BASE_URL", "https://x.test/pb//");
  EXPECT_EQ(h::normalized_base_url(req, "/pb"), "https://x.test/pb");
  EXPECT_EQ(h::normalized_base_url(req, "/q"), "https://x.test/pb/q");
  env.set("BASE_URL", "   ");
  EXPECT_EQ(h::normalized_base_url(req, ""), "https://front.test");

  auto r = h::redirect_to("../x?y");
  EXPECT_EQ(r.status, 303);
  EXPECT_EQ(r.headers.get("Location").value_or(""), "../x?y");
  EXPECT_TRUE(r.body.empty());
}

TEST(ReadingHelpers, LintHtml) {
  auto empty = h::lint_html("");
  ASSERT_EQ(empty.size(), 6u);
  EXPECT_EQ(empty.front(), "missing <html> root");
  EXPECT_EQ(empty.back(), "missing <pre> content container");
  std::string ok = "<HTML><HEAD><TITLE>t</TITLE><META CHARSET=utf-8></HEAD><BODY><PRE>x</PRE><div></BODY></HTML>";
  EXPECT_EQ(h::lint_html(ok), std::vector<std::string>{"unbalanced tags: open=1 close=0"});
  // Upper-case tags are not counted; "<divider" counts as an opening div.
  std::string upper = "<html><head><title>t</title><meta charset=x></head><body><pre></pre><DIV><divider></body></html>";
  EXPECT_EQ(h::lint_html(upper), std::vector<std::string>{"unbalanced tags: open=1 close=0"});
}

TEST(ReadingHelpers, ActionsTile) {
  EXPECT_EQ(h::render_actions_tile("p1", "", {}), "");
  std::string tile = h::render_actions_tile("p'1", "/b", {"ship <it>", "wait"});
  EXPECT_NE(tile.find("data-action=\"ship &lt;it&gt;\">ship &lt;it&gt;</button>"), std::string::npos);
  EXPECT_NE(tile.find("id=\"actions-p&#39;1\""), std::string::npos);
  EXPECT_NE(tile.find("var id=\"p'1\",base=\"/b\""), std::string::npos);
  EXPECT_NE(tile.find("Next steps \u2014 pick one"), std::string::npos);
}

TEST(ReadingHelpers, ShareMenu) {
  std::string menu = quillory::share::render_share_menu();
  std::size_t buttons = 0;
  for (std::size_t at = menu.find("data-share-action="); at != std::string::npos; at = menu.find("data-share-action=", at + 1))
    ++buttons;
  EXPECT_EQ(buttons, 15u);
  EXPECT_TRUE(menu.starts_with("<div class=\"share-wrap\">\n  <button class=\"reply-btn\" id=\"shareMenuButton\""));
  EXPECT_LT(menu.find("\"native\""), menu.find("\"huggingface\""));
  EXPECT_TRUE(menu.ends_with("    <button data-share-action=\"huggingface\">Search Hugging Face</button>\n  </div>\n</div>"));
}

TEST(ReadingHelpers, TemplateAndHeader) {
  EXPECT_EQ(quillory::reading::fill_template("a{{0}}b{{1}}{x}{{9}}{{", {"X", "Y"}), "aXbY{x}{{");
  struct Case {
    std::string text, body, title;
  } cases[] = {
      {"Title: t\n\nbody", "body", "t"},
      {"\nTitle: a\nTitle: b\n\nrest\n", "rest\n", "b"},
      {"Title: c\r\n\r\nline1\r\nline2", "line1\r\nline2", "c"},
      {"Title: d\nno blank", "Title: d\nno blank", "d"},
  };
  for (const auto& c : cases) {
    auto t = h::split_paste_header(c.text);
    EXPECT_EQ(t.body, c.body) << c.text;
    EXPECT_EQ(t.header["Title"], c.title) << c.text;
  }
}

}  // namespace

namespace {

TEST(ReadingHelpers, IpfsIndexPage) {
  v::IpfsIndexReport empty{{}, "spool metadata", 0, 0};
  std::string e = v::render_ipfs_index(empty, "/b", "q\"x");
  EXPECT_NE(e.find("<tr><td colspan=\"6\" class=\"empty\">No pastes with an IPFS CID matched.</td></tr>"), std::string::npos);
  EXPECT_NE(e.find("0 of 0 matching pastes carry a fetchable block here; 0 matched, 0 rows scanned from spool metadata."),
            std::string::npos);
  EXPECT_NE(e.find("value=\"q&quot;x\""), std::string::npos);
  EXPECT_NE(e.find("sandbox=\"\""), std::string::npos);

  v::IpfsIndexReport two{{{"2024-01-01", "p1", "", "bafkreiabcdefghijklmnop", 10, true, 12},
                          {"2024-01-02", "p2", "T<2>", "bafkreizz", 20, false, 0}},
                         "spool metadata", 2, 5};
  std::string t = v::render_ipfs_index(two, "/b", "");
  EXPECT_NE(t.find("1 of 2 matching pastes carry a fetchable block here; 2 matched, 5 rows scanned"), std::string::npos);
  EXPECT_NE(t.find("<a href=\"/b/paste/p1\">p1</a>"), std::string::npos);
  EXPECT_NE(t.find(">bafkreiabcdefg\u2026</a>"), std::string::npos);
  EXPECT_NE(t.find("<span class=\"ok\">\u2713 12 B</span>"), std::string::npos);
  EXPECT_NE(t.find("T&lt;2&gt;"), std::string::npos);
  EXPECT_NE(t.find("<span class=\"miss\">\u2717 not in local repo</span>"), std::string::npos);

  // A hostile base path stays inside each attribute and the script literal.
  std::string h = v::render_ipfs_index(two, "/b'\"><x>", "");
  EXPECT_EQ(h.find("<x>"), std::string::npos);
  for (std::string_view want : {"<a href=\"/b&#39;&quot;&gt;&lt;x&gt;/paste/p1\">",
                                "<a href=\"/b&#39;&quot;&gt;&lt;x&gt;/ipfs/bafkreiabcdefghijklmnop\"",
                                "<a href=\"/b&#39;&quot;&gt;&lt;x&gt;/browse\">",
                                "<form method=\"GET\" action=\"/b&#39;&quot;&gt;&lt;x&gt;/ipfs\">",
                                R"(var base="/b'\"\u003e\u003cx\u003e";)"})
    EXPECT_NE(h.find(want), std::string::npos) << want;
}

}  // namespace
