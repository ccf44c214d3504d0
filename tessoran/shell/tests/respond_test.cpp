// The shared responders and text helpers, as tables of written-out cases.
#include <gtest/gtest.h>

#include "lib/text/text.hpp"
#include "tessoran/shell/respond.hpp"
#include "tests/support/guard_cases.hpp"

namespace {

using tessoran::Json;

// Covers three rules: a plus becomes a space, a valid escape becomes its byte, and a malformed
// escape stays as written.
TEST(Respond, UrlDecode) {
  struct Case {
    std::string in, out;
  };
  // In "%+5" the plus is no hex digit, so the percent sign stays and the plus is then decoded by
  // itself, giving "% 5". A plus that comes out of %2B is not decoded again. A lone %e9 is not
  // valid UTF-8 and turns into the replacement character, whereas %C3%A9 forms a proper letter.
  for (const auto& c : std::vector<Case>{{"a+b%41", "a bA"},
                                         {"%zz", "%zz"},
                                         {"%4", "%4"},
                                         {"%", "%"},
                                         {"%+5", "% 5"},
                                         {"%2B", "+"},
                                         {"%e9", "\xEF\xBF\xBD"},
                                         {"%C3%A9", "\xC3\xA9"}})
    EXPECT_EQ(tessoran::url_decode(c.in), c.out) << c.in;
}

TEST(Respond, FormMap) {
  using M = std::map<std::string, std::string>;
  struct Case {
    std::string in;
    M out;
  };
  // A repeated key keeps its last value, a piece without an equals sign is dropped, and an empty
  // key is kept. Splitting happens before decoding: "a%3D=b%26c" gives the key "a=" with the value
  // "b&c", which decoding first would have torn apart.
  for (const auto& c : std::vector<Case>{{"a=1&b=2&a=3", M{{"a", "3"}, {"b", "2"}}},
                                         {"x&&y=1", M{{"y", "1"}}},
                                         {"=v", M{{"", "v"}}},
                                         {"k=", M{{"k", ""}}},
                                         {"a%3D=b%26c", M{{"a=", "b&c"}}},
                                         {"", M{}}})
    EXPECT_EQ(tessoran::form_map(c.in), c.out) << c.in;
}

TEST(Respond, ForwardedPrefix) {
  struct Case {
    std::optional<std::string> header;
    std::string out;
  };
  // A prefix that is refused gives the same empty result as a missing header, so callers see no
  // error. Accepted prefixes lose their trailing slashes, and a quote or angle bracket passes
  // through unescaped, which matters wherever the prefix is written into HTML.
  for (const auto& c : std::vector<Case>{{std::nullopt, ""},
                                         {"/", ""},
                                         {"/a/b//", "/a/b"},
                                         {"/tiles/", "/tiles"},
                                         {"/p\tq", ""},
                                         {"/\\evil.com", ""},
                                         {"/a/../b", ""},
                                         {"/caf\xC3\xA9", ""},
                                         {"/a\x7F", ""},
                                         {"/a\"<b", "/a\"<b"}}) {
    qy::http::Headers h;
    // The header is added just for rows that have one, so the first row tests a truly absent
    // header and not an empty one.
    if (c.header) h.add("X-Forwarded-Prefix", *c.header);
    EXPECT_EQ(tessoran::forwarded_prefix(h), c.out) << c.header.value_or("(none)");
  }
}

TEST(Respond, SafeIdAndEscape) {
  // Characters outside letters, digits, dash, underscore and dot are removed, not replaced.
  // Dropping two slashes and a space from "ab/../c d" leaves "ab..cd", and an id made up of
  // refused characters becomes empty.
  EXPECT_EQ(tessoran::safe_id("ab/../c d"), "ab..cd");
  EXPECT_EQ(tessoran::safe_id("A-z_0.9"), "A-z_0.9");
  EXPECT_EQ(tessoran::safe_id("/ /\xC3\xA9"), "");
  // Existing entities get no special treatment: the ampersand of "&amp;" is escaped again and
  // yields "&amp;amp;".
  EXPECT_EQ(tessoran::html_escape("<a href=\"x\">'&amp;'</a>"),
            "&lt;a href=&quot;x&quot;&gt;&#x27;&amp;amp;&#x27;&lt;/a&gt;");
}

TEST(Respond, BasePaths) {
  struct Case {
    std::string base;
    bool ok;
  };
  // A lone slash passes but "//h" does not, because browsers read two leading slashes as the start
  // of a host name.
  for (const auto& c : std::vector<Case>{{"", true},
                                         {"/p", true},
                                         {"/", true},
                                         {"//h", false},
                                         {"javascript:x", false},
                                         {"p", false},
                                         {"https://x/", false}})
    EXPECT_EQ(tessoran::acceptable_base_path(c.base), c.ok) << c.base;
  // These rows come from a table in the shared test support, so a row added there is tested here
  // too.
  for (const auto& row : qy::testing::refused_paths_and_names())
    EXPECT_FALSE(tessoran::acceptable_base_path(row)) << row;
  auto r = tessoran::base_path_refused("/\\evil.com");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "base_path must be empty or a path of this host: it holds a backslash");
}

TEST(Respond, Answers) {
  // Called with the message alone, text answers with status 400.
  auto t = tessoran::text("bad");
  EXPECT_EQ(t.status, 400);
  EXPECT_EQ(t.headers.get("Content-Type").value_or(""), "text/plain; charset=utf-8");
  // The members are given as z then a but come out sorted by key and without spaces, so the body
  // can be compared as a fixed string.
  auto j = tessoran::json_response(201, Json{{"z", 1}, {"a", {1, 2}}});
  EXPECT_EQ(j.status, 201);
  EXPECT_EQ(j.body, R"({"a":[1,2],"z":1})");
  EXPECT_EQ(j.headers.get("Content-Type").value_or(""), "application/json");
  // The JSON is first printed with two-space indentation and then escaped as a whole, which is why
  // even its own quotation marks appear as &quot; inside the pre element.
  auto h = tessoran::html_response(Json{{"b", "<'x'>"}, {"a", Json::array()}});
  EXPECT_EQ(h.status, 200);
  EXPECT_EQ(h.headers.get("Content-Type").value_or(""), "text/html; charset=utf-8");
  EXPECT_EQ(h.body,
            "<!DOCTYPE html><html><head><meta charset=\"UTF-8\"><title>tile action</title><style>"
            "body{background:#0d0d1a;color:#eee;font-family:ui-monospace,monospace;margin:0;padding:10px}"
            "pre{white-space:pre-wrap;margin:0;font-size:12px}</style></head><body><pre>{\n"
            "  &quot;a&quot;: [],\n  &quot;b&quot;: &quot;&lt;&#x27;x&#x27;&gt;&quot;\n}</pre></body></html>");
}

TEST(Respond, RenderOverTheCatalogue) {
  const std::string names =
      "approval, composition, forgejo, git, git2pelmor, ipfs, lean, zezezedav, nixstore, pelmor, pipelight, "
      "pipelite, rust-eval, screenshot, task, harbourmaster, ship, wiki";
  EXPECT_EQ(qy::text::join(tessoran::tile_names(), ", "), names);
  // The two failures are told apart by status: 404 for a name that is not in the catalogue, 422
  // for a known tile that declines the body.
  auto none = tessoran::render(tessoran::tiles::all, "nope", "1", "", "x");
  ASSERT_FALSE(none);
  // The extra parentheses keep the comma inside the braces from being read by the macro as an
  // argument separator.
  EXPECT_EQ(none.error(), (tessoran::RenderError{404, "no tile named nope (known: " + names + ")"}));
  auto declined = tessoran::render(tessoran::tiles::all, "lean", "1", "", "just words");
  ASSERT_FALSE(declined);
  EXPECT_EQ(declined.error(), (tessoran::RenderError{422, "lean: this paste is not a lean tile"}));
}

}  // namespace
