// The request and response utilities and the action page.
#include <gtest/gtest.h>

#include "harrowell/src/main/app.hpp"
#include "harrowell/src/main/web.hpp"
#include "tests/support/guard_cases.hpp"

namespace harrowell {
namespace {

TEST(Web, EscapeAndPercentCoding) {
  EXPECT_EQ(html_escape("a&b<c>'d\""), "a&amp;b&lt;c&gt;&#x27;d&quot;");
  // Escaping is not idempotent: text that is already escaped gets its "&" escaped again, so a
  // value must pass through html_escape exactly once on its way into a page.
  EXPECT_EQ(html_escape("&lt;"), "&amp;lt;");
  EXPECT_EQ(url_encode("owner/repo name"), "owner%2Frepo%20name");
  // Coding works byte by byte, so the two bytes of one UTF-8 character give two escapes.
  EXPECT_EQ(url_encode("\xC3\xA9"), "%C3%A9");
  EXPECT_EQ(url_encode("a-b.c_d~e"), "a-b.c_d~e");
  // Malformed escapes such as "%4" and "%zz" pass through unchanged. "%e9" decodes to one byte
  // that is not valid UTF-8 and so becomes U+FFFD. "%2b%2B" shows that hex digits match in either
  // case and that a decoded "+" is not turned into a space afterwards.
  const std::vector<std::pair<std::string, std::string>> decode = {
      {"a+b%20c", "a b c"}, {"100%", "100%"},          {"%4", "%4"},
      {"%zz", "%zz"},       {"%e9", "\xEF\xBF\xBD"},   {"%C3%A9", "\xC3\xA9"},
      {"%+5", "% 5"},       {"%2b%2B", "++"},  // "+" is a space, the "%" stays
  };
  for (const auto& [in, out] : decode) EXPECT_EQ(url_decode(in), out) << in;
}

TEST(Web, FormMap) {
  // The piece "b" has no "=" and is dropped, and the second "a" replaces the first. "%3D" is
  // decoded only after the split, so it ends up as an "=" inside the value.
  EXPECT_EQ(form_map("a=1&b&a=2&c=x%3Dy"), (FormMap{{"a", "2"}, {"c", "x=y"}}));
  EXPECT_EQ(form_map(""), FormMap{});
  // ";" does not separate pairs, and the value runs on past the second "=". An empty key and an
  // empty value are both kept.
  EXPECT_EQ(form_map("a=1;b=2&=e&x="), (FormMap{{"a", "1;b=2"}, {"", "e"}, {"x", ""}}));
}

TEST(Web, ValidRepo) {
  EXPECT_EQ(valid_repo("  owner/repo.js \t"), "owner/repo.js");
  EXPECT_EQ(valid_repo("A_b-1/x.y_z"), "A_b-1/x.y_z");
  // Each entry breaks one rule: an empty part, a second slash, a leading "." or "-", an inner
  // space, a byte outside ASCII, or no slash at all.
  for (const char* bad : {"owner/", "/repo", "a/b/c", ".hidden/x", "owner/-x", "owner/a b", "owner/r\xC3\xA9", "ab",
                          ""})
    EXPECT_EQ(valid_repo(bad), std::nullopt) << bad;
}

TEST(Web, PrefixOf) {
  struct Case {
    std::optional<std::string> header;
    std::string want;
  };
  // "/" has nothing left once its trailing slash is dropped, so it falls back like an absent
  // header. Control characters and bytes outside ASCII reject the whole value. "/p</script>" is
  // accepted as it stands, so whoever writes the prefix into a page has to escape it, as log_pane
  // does.
  const std::vector<Case> cases = {
      {std::nullopt, "/conf"},  {"/onboard/", "/onboard"}, {"/", "/conf"},
      {"", "/conf"},            {"/x\x7f", "/conf"},       {"/p\xC3\xA9", "/conf"},
      {"/a\tb//", "/conf"},     {"/p</script>", "/p</script>"},
  };
  for (const auto& c : cases) {
    qy::http::Headers h;
    if (c.header) h.add("x-forwarded-prefix", *c.header);
    EXPECT_EQ(prefix_of("/conf", h), c.want) << c.header.value_or("(none)");
  }
  // A refused value has to yield the configured prefix whole, not a repaired form of the header.
  for (const auto& row : qy::testing::refused_paths_and_names()) {
    qy::http::Headers h;
    h.add("x-forwarded-prefix", row);
    EXPECT_EQ(prefix_of("/conf", h), "/conf") << row;
  }
  App app;
  app.public_prefix = "/pub";
  EXPECT_EQ(prefix_of(app, {}), "/pub");
}

TEST(Web, QueryNumbersAndFlags) {
  struct Case {
    std::optional<std::string> limit;
    std::uint64_t fallback, want;
  };
  // The cap applies to the fallback too, so a default of 5000 gives 1000. The twenty-digit number
  // does not fit 64 bits and counts as unparsable, which gives the fallback, not the cap.
  const std::vector<Case> cases = {{std::nullopt, 100, 100}, {"+20", 100, 20}, {"5000", 100, 1000},
                                   {"-1", 100, 100},         {"ten", 100, 100}, {std::nullopt, 5000, 1000},
                                   {"", 7, 7},               {"99999999999999999999", 7, 7}};
  for (const auto& c : cases) {
    QueryMap q;
    if (c.limit) q["limit"] = *c.limit;
    EXPECT_EQ(limit_of(q, c.fallback), c.want) << c.limit.value_or("(none)");
  }
  for (const char* v : {"1", "on", "yes", "true"}) EXPECT_TRUE(wants_mirrors({{"mirrors", v}})) << v;
  // "on" is missing here on purpose of the contract: it switches mirrors on but not refresh, and
  // matching is case-sensitive for both flags.
  for (const char* v : {"1", "yes", "true"}) EXPECT_TRUE(wants_refresh({{"refresh", v}})) << v;
  for (const char* v : {"on", "True", "0", ""}) EXPECT_FALSE(wants_refresh({{"refresh", v}})) << v;
  EXPECT_FALSE(wants_mirrors({{"mirrors", "YES"}}));
  EXPECT_FALSE(wants_mirrors({}));
  EXPECT_FALSE(wants_refresh({}));
}

TEST(Web, Tail) {
  EXPECT_EQ(tail("abc\n\n", 10), "abc");
  // The limit counts the kept bytes of text only; the ellipsis adds three more, so this result is
  // six bytes long.
  EXPECT_EQ(tail("abcdef", 3), "\xE2\x80\xA6" "def");
  // Trimming comes before measuring: the six bytes left just fit the limit, so no ellipsis is
  // added.
  EXPECT_EQ(tail("abcdef \xE3\x80\x80\n", 6), "abcdef");  // U+3000 is white space
  // The cut falls inside "é" (two bytes): the tail starts after it.
  EXPECT_EQ(tail("x\xC3\xA9yz", 3), "\xE2\x80\xA6" "yz");
  // Here the cut lands on the first byte of "é" (5 - 4 = index 1), so the character is kept whole.
  EXPECT_EQ(tail("x\xC3\xA9yz", 4), "\xE2\x80\xA6" "\xC3\xA9yz");
  EXPECT_EQ(tail("", 3), "");
}

TEST(Web, JsonResponse) {
  // Keys come out sorted whatever order they were given in, and the invalid byte 0xFF is replaced
  // by U+FFFD where a strict dump would throw.
  auto r = json_response(201, {{"b", 1}, {"a", {1, 2}}, {"c", "\xff"}});
  EXPECT_EQ(r.status, 201);
  EXPECT_EQ(r.headers.get("Content-Type"), "application/json");
  EXPECT_EQ(r.body, "{\"a\":[1,2],\"b\":1,\"c\":\"\xEF\xBF\xBD\"}");
}

// Cuts from the opening verdict tag up to, but not including, the next closing tag. If the page
// has no verdict, substr throws std::out_of_range, so a missing element cannot pass as an empty
// match.
std::string verdict_of(const std::string& page) {
  auto a = page.find("<div class=\"verdict\"");
  auto b = page.find("</div>", a);
  return page.substr(a, b - a);
}

TEST(Web, ActionPageVerdicts) {
  using nlohmann::json;
  struct Case {
    json doc;
    std::string verdict;
  };
  // Only a boolean "ok" selects green or red; an absent one or the string "yes" gives amber. A
  // missing or empty action reads "answer", while the number 7 is printed. "exit" shows only as an
  // integer, so null and 1.5 leave it out, and an empty "elapsed_ms" is left out too. The space
  // after the action stays even without a repo, hence the trailing and double spaces.
  const std::vector<Case> cases = {
      {json{{"ok", true}, {"action", "check"}, {"repo", "o/r"}, {"elapsed_ms", 812}, {"exit", 0}},
       "<div class=\"verdict\" style=\"color:#2e7d32\">\xE2\x9C\x85 check o/r \xC2\xB7 812 ms \xC2\xB7 exit 0"},
      {json::object(), "<div class=\"verdict\" style=\"color:#ffcc00\">\xE2\x9A\xA0\xEF\xB8\x8F answer "},
      {json{{"ok", false}, {"action", "onboard"}, {"exit", nullptr}, {"error", "timed out"}},
       "<div class=\"verdict\" style=\"color:#c62828\">\xE2\x9D\x8C onboard  \xC2\xB7 timed out"},
      {json{{"ok", "yes"}, {"action", 7}, {"exit", 1.5}, {"elapsed_ms", ""}},
       "<div class=\"verdict\" style=\"color:#ffcc00\">\xE2\x9A\xA0\xEF\xB8\x8F 7 "},
      {json{{"ok", true}, {"action", ""}, {"repo", "<b>"}, {"exit", -3}},
       "<div class=\"verdict\" style=\"color:#2e7d32\">\xE2\x9C\x85 answer &lt;b&gt; \xC2\xB7 exit -3"},
  };
  for (const auto& c : cases) {
    auto r = html_response(c.doc);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.headers.get("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(verdict_of(r.body), c.verdict) << c.doc.dump();
  }
  // The exact page is pinned here. The document is indented by two spaces first and escaped
  // afterwards, so its own quotes turn into &quot; and markup in "stdout" shows as text.
  auto r = html_response(json{{"ok", true}, {"stdout", "<script>x</script>"}});
  EXPECT_EQ(r.body,
            "<!DOCTYPE html><html><head><meta charset=\"UTF-8\"><title>onboard action</title><style>"
            "body{background:#0d0d1a;color:#eee;font-family:ui-monospace,monospace;margin:0;padding:8px}"
            "pre{white-space:pre-wrap;margin:0;font-size:11px;color:#bbb}"
            ".verdict{margin:0 0 6px;font-size:12px;font-weight:bold}</style></head><body>"
            "<div class=\"verdict\" style=\"color:#2e7d32\">\xE2\x9C\x85 answer </div><pre>{\n"
            "  &quot;ok&quot;: true,\n  &quot;stdout&quot;: &quot;&lt;script&gt;x&lt;/script&gt;&quot;\n}</pre>"
            "</body></html>");
}

TEST(Web, LogPanePrefixLiteral) {
  std::string pane = log_pane("/onboard");
  EXPECT_NE(pane.find("var prefix = \"/onboard\";"), std::string::npos);
  EXPECT_NE(pane.find("<dialog id=\"onboard-log\" hidden tabindex=\"-1\" role=\"dialog\" aria-modal=\"true\" "
                      "aria-label=\"onboard output\">"),
            std::string::npos);
  std::string hostile = log_pane("/x</script><script>alert(1)</script>\"");
  EXPECT_NE(hostile.find("var prefix = \"/x\\u003c/script\\u003e\\u003cscript\\u003ealert(1)\\u003c/script\\u003e\\\"\";"),
            std::string::npos);
  EXPECT_EQ(hostile.find("alert(1)</script>"), std::string::npos);
  EXPECT_EQ(pane.find("__PANE_PREFIX__"), std::string::npos);
}

}  // namespace
}  // namespace harrowell
