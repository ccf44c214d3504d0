/*
 * Checks the HTML builders for the account pages and the shell commands offered for a paste, by
 * calling them directly with plain values. No server, accounts file or environment is involved, so
 * each expectation depends on the arguments alone. The page tests look for exact fragments, which
 * makes wording, attribute order and escaping part of what is pinned.
 */
#include <gtest/gtest.h>

#include "server/intake/account_pages.hpp"

namespace h = quillory::handlers;

namespace {

bool has(const std::string& page, std::string_view needle) {
  return page.find(needle) != std::string::npos;
}

TEST(AccountPages, FrameWithBasePath) {
  std::string p = h::account_page_frame("<T>", "/pb\"x", "<p>body</p>");
  EXPECT_TRUE(p.starts_with("<!DOCTYPE html>"));
  EXPECT_TRUE(has(p, "<html lang=\"en\">"));
  EXPECT_TRUE(has(p, "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"));
  EXPECT_TRUE(has(p, "<title><T> — Jolv Pastebin</title>"));
  EXPECT_TRUE(has(p, "<h1><T></h1>"));
  // The base path lands inside a quoted attribute, so its double quote must come out as &quot; or
  // it would end the href early.
  EXPECT_TRUE(has(p, "href=\"/pb&quot;x/agents\">👥 Agents</a>"));
  EXPECT_TRUE(has(p, "<p>body</p>"));
  // The five navigation links in order.
  size_t pos = 0;
  // Each search starts where the previous label was found, so a label that appears only earlier in
  // the page fails the test. The assertion is fatal because npos would be a useless starting point
  // for the next search.
  for (auto label : {"🏠 Home", "📚 Browse", "👥 Agents", "🔑 Login", "➕ Create account"}) {
    size_t at = p.find(label, pos);
    ASSERT_NE(at, std::string::npos) << label;
    pos = at;
  }
}

TEST(AccountPages, NoticesAreEscapedAndOptional) {
  // The arguments are base path, notice, error. An empty notice or error leaves out its div
  // altogether, which is why the class names are searched for as well as the text.
  std::string p = h::login_page_html("", "", "<b>bad</b>");
  EXPECT_TRUE(has(p, "<div class=\"err\">&lt;b&gt;bad&lt;/b&gt;</div>"));
  EXPECT_FALSE(has(p, "class=\"note\""));
  p = h::account_page_html("/base", "done", "");
  EXPECT_TRUE(has(p, "<div class=\"note\">done</div>"));
  EXPECT_FALSE(has(p, "class=\"err\""));
  EXPECT_TRUE(has(p, "action=\"/base/account\""));
  EXPECT_TRUE(has(p, "autocomplete=\"new-password\""));
  EXPECT_TRUE(has(p, "<code>POST /base/api/account</code>"));
  p = h::login_page_html("/base", "", "");
  EXPECT_TRUE(has(p, "action=\"/base/login\""));
  EXPECT_TRUE(has(p, "<a href=\"/base/account\">Create one</a>."));
  EXPECT_TRUE(has(p, "<code>Authorization: Bearer &lt;token&gt;</code> when posting."));
  EXPECT_TRUE(has(p, "Each such call issues a new\ntoken and the account's earlier one stops working"));
}

TEST(AccountPages, AgentsCounts) {
  h::AuthorCounts counts;
  // Authors are matched to accounts by exact spelling. The four pastes of "Cat" are not credited
  // to the account "cat", and they do not raise the unauthored line either, which depends on
  // `unauthored` alone.
  counts.by_author = {{"ann", 1}, {"ben", 2}, {"Cat", 4}};
  std::vector<quillory::accounts::PublicAccount> accts = {
      {"ann", "2025-01-01T00:00:00Z"}, {"ben", "2025-01-02T00:00:00Z"}, {"cat", "2025-01-03T00:00:00Z"}};
  std::string p = h::agents_page_html("", accts, counts);
  EXPECT_TRUE(has(p, "<a href=\"/browse?filter=author:ann\">✍️ ann</a> <span class=\"dim\">1 paste · since 2025-01-01T00:00:00Z</span>"));
  EXPECT_TRUE(has(p, ">2 pastes · since"));
  EXPECT_TRUE(has(p, ">0 pastes · since 2025-01-03"));  // "Cat" is not "cat"
  EXPECT_FALSE(has(p, "predate"));
  EXPECT_FALSE(has(p, "No accounts yet."));

  // The count picks the noun, "1 paste" against "3 pastes", while the verb stays "predate" for
  // both. An empty account list still shows this line.
  counts.unauthored = 1;
  p = h::agents_page_html("/b", {}, counts);
  EXPECT_TRUE(has(p, "No accounts yet."));
  EXPECT_TRUE(has(p, "1 paste in the spool predate accounts and carry no <code>Author:</code>."));
  counts.unauthored = 3;
  EXPECT_TRUE(has(h::agents_page_html("/b", {}, counts), ">3 pastes in the spool predate"));
}

TEST(AccountPages, AccessCommands) {
  // Without a CID the first slot holds a shell comment, so the list keeps three entries and the
  // raw and reply commands stay at indexes 1 and 2.
  auto c = h::access_commands("http://h", "abc", std::nullopt);
  ASSERT_EQ(c.size(), 3u);
  EXPECT_EQ(c[0], "# No IPFS CID available");
  EXPECT_EQ(c[1], "curl 'http://h/raw/abc'");
  EXPECT_EQ(c[2],
            "curl -X POST 'http://h/paste' -H \"Authorization: Bearer $TOKEN\" -H 'Content-Type: application/json' -d "
            "'{\"content\":\"...\",\"reply_to\":\"abc\"}'");
  EXPECT_EQ(h::access_commands("", "x", std::string("bafy"))[0], "curl '/ipfs/bafy'");

  // A Host header and an id that would run a command when pasted into a shell.
  auto q = h::access_commands("http://h`id`$(id)", "a'b c", std::string("bafy;x"));
  // Inside single quotes the shell leaves backticks, $( ) and the semicolon as plain text, so they
  // can appear unchanged.
  EXPECT_EQ(q[0], "curl 'http://h`id`$(id)/ipfs/bafy;x'");
  // A single quote cannot be escaped inside single quotes, so a'b becomes a'\''b: close the
  // string, add an escaped quote, open it again.
  EXPECT_EQ(q[1], "curl 'http://h`id`$(id)/raw/a'\\''b c'");
  // The id gets the same quoting inside the JSON body. Only the Authorization header is in double
  // quotes, because there the shell has to expand $TOKEN.
  EXPECT_EQ(q[2],
            "curl -X POST 'http://h`id`$(id)/paste' -H \"Authorization: Bearer $TOKEN\" -H 'Content-Type: application/json' -d "
            "'{\"content\":\"...\",\"reply_to\":\"a'\\''b c\"}'");
}

}  // namespace
