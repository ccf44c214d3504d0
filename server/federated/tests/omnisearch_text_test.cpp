// The federated search's option readers, text helpers, crawl helpers, the
// search API normaliser and the SPARQL query and answer reader.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "lib/json/writer.hpp"
#include "server/federated/omnisearch_crawl.hpp"
#include "server/federated/omnisearch_options.hpp"
#include "server/federated/omnisearch_source.hpp"
#include "server/federated/omnisearch_sparql.hpp"
#include "tests/support/support.hpp"

namespace {

namespace os = quillory::omnisearch;
using nlohmann::json;

// Settings come from the environment and flags from the query string; a value that cannot be used
// must give the default and not an error.
TEST(OmniOptions, NumbersFlagsAndTexts) {
  qy::testing::ScopedEnv env;
  struct Case {
    std::string value;
    std::uint64_t expected;
  };
  // Blanks around the number and one leading plus are accepted. A sign alone, a minus, letters or
  // an inner blank give the default 99. 18446744073709551615 is the largest 64-bit value; one more
  // overflows and gives the default too, not a wrapped number.
  for (const auto& c : std::vector<Case>{{" 12 ", 12},
                                         {"+7", 7},
                                         {"-5", 99},
                                         {"abc", 99},
                                         {"+", 99},
                                         {"-", 99},
                                         {"", 99},
                                         {"18446744073709551615", 18446744073709551615ull},
                                         {"18446744073709551616", 99},
                                         {"1 2", 99}}) {
    env.set("QL_OMNI_N", c.value);
    EXPECT_EQ(os::env_usize("QL_OMNI_N", 99), c.expected) << "[" << c.value << "]";
  }
  env.unset("QL_OMNI_N");
  EXPECT_EQ(os::env_usize("QL_OMNI_N", 4), 4u);

  // A value of blanks only counts as unset; any other is trimmed.
  env.set("QL_OMNI_S", "   ");
  EXPECT_EQ(os::env_string("QL_OMNI_S", "dflt"), "dflt");
  env.set("QL_OMNI_S", " v ");
  EXPECT_EQ(os::env_string("QL_OMNI_S", "dflt"), "v");

  // Only the listed "off" words, trimmed and in either case, mean false. Anything else that is
  // present means true, even an empty value or "offline", which merely starts with "off". The
  // default passed here is false, so each true must come from the value.
  for (auto [value, expected] : std::vector<std::pair<std::string, bool>>{
           {" Off ", false}, {"NO", false}, {"0", false}, {"none", false}, {"false", false},
           {"", true}, {"yes", true}, {"1", true}, {"offline", true}}) {
    EXPECT_EQ(os::query_bool({{"b", value}}, "b", false), expected) << "[" << value << "]";
  }
  // The default matters only when the key is absent.
  EXPECT_TRUE(os::query_bool({}, "b", true));
  EXPECT_FALSE(os::query_bool({}, "b", false));

  // All slashes at the end go, but the path stays.
  env.set("JOLV_OMNISEARCH_SELF", "http://127.0.0.1:9/base//");
  EXPECT_EQ(os::self_base(), "http://127.0.0.1:9/base");
  env.unset("JOLV_OMNISEARCH_SELF");
  EXPECT_EQ(os::self_base(), "http://127.0.0.1:8090");
}

TEST(OmniOptions, TruncateCountsCharactersAndTermsKeepDuplicates) {
  // "héllo" is 5 characters but 6 bytes, so a byte count would cut it.
  EXPECT_EQ(os::truncate("héllo", 5), "héllo");
  // The ellipsis is added on top of the limit: 5 characters are kept and the result has 6.
  EXPECT_EQ(os::truncate("héllo!", 5), "héllo…");
  EXPECT_EQ(os::truncate("", 0), "");
  EXPECT_EQ(os::query_terms("Foo BAR  foo"), (std::vector<std::string>{"foo", "bar", "foo"}));
  // Only ASCII letters are lowered: "ÄB" becomes "Äb" and "Ö" stays. The no-break space separates
  // terms like an ordinary one, and so does the ideographic space below.
  EXPECT_EQ(os::query_terms("Ölbild\u00a0ÄB x"), (std::vector<std::string>{"Ölbild", "Äb", "x"}));
  EXPECT_TRUE(os::query_terms(" \t\u3000 ").empty());
}

TEST(OmniCrawl, VisibleTextTitleAndEntities) {
  struct Case {
    std::string html, text;
  };
  // A tag leaves a blank behind, so "<b>x</b>y" gives "x y", but a removed block leaves none, so
  // its neighbours join up. Entities are decoded once: "&amp;lt;" ends as "&lt;", not "<". A block
  // that is never closed takes the rest of the page with it.
  for (const auto& c : std::vector<Case>{
           {"<p>a&amp;lt;b</p>", "a&lt;b"},
           {"<b>x</b>y", "x y"},
           // "</script >" is no closing marker: the block runs to the next "</script>".
           {"one<SCRIPT>var a=1;</script >two<script>x</script>three", "onethree"},
           {"one<script>a</script>two<style>b</style>three<noscript>c</noscript>four", "onetwothreefour"},
           {"keep<script>never closed", "keep"},
           {"a > b &nbsp; c", "a b c"},
           {"&quot;q&#39;&apos;", "\"q''"},
           {"  \n\u2003 ", ""},
       }) {
    EXPECT_EQ(os::html_text(c.html), c.text) << c.html;
  }
  EXPECT_EQ(os::html_title("<TITLE lang=en> A &amp; B </title>"), "A & B");
  // A blank title and an unclosed one both count as none, so the caller can put its own in place.
  EXPECT_EQ(os::html_title("<title> \n </title>"), std::nullopt);
  EXPECT_EQ(os::html_title("<title>open"), std::nullopt);
  // The opening tag is matched by its beginning, in either case, so "<Scripts>" opens a script
  // block as well.
  EXPECT_EQ(os::strip_blocks("a<Scripts>b</script>c", "script"), "ac");
}

TEST(OmniCrawl, LinksAndTails) {
  // Quoted values end at their quote. An unquoted one runs to the next blank, across any ">",
  // which gives "z.html><a" and the two after it. hreflang is not taken for href.
  EXPECT_EQ(os::extract_links("<a HREF = \"x.html\">a</a><a href='y'>b</a><link hreflang=de href=z.html>"
                              "<a href=w.html>c</a><a href=q>rest more"),
            (std::vector<std::string>{"x.html", "y", "z.html><a", "w.html>c</a><a", "q>rest"}));
  EXPECT_EQ(os::extract_links("<a href=\"a&amp;b\">"), std::vector<std::string>{"a&b"});
  // Without a closing quote the value runs to the end of the page; an href with nothing behind it
  // gives no link.
  EXPECT_EQ(os::extract_links("<a href=\"unterminated"), std::vector<std::string>{"unterminated"});
  EXPECT_TRUE(os::extract_links("<a href=").empty());

  struct Case {
    std::string base, link;
    std::optional<std::string> tail;
  };
  // The result is a path inside mount "m", or nothing when the link leaves it. "/tile/m/" is
  // stripped, while other absolute paths, hosts and schemes are refused. Query and fragment are
  // dropped, and ".." cannot climb above the root: "../../up.html" gives "up.html". A relative
  // link is joined to the directory of its base, so "guide/intro.html" with "next.html" gives
  // "guide/next.html". Links that end up empty, hold a backslash or name an asset give nothing.
  for (const auto& c : std::vector<Case>{
           {"", "/tile/m/docs/a.html", "docs/a.html"},
           {"", "docs/a.html#part", "docs/a.html"},
           {"", "./docs/x/../a.html?v=1", "docs/a.html"},
           {"", "  docs//a.html ", "docs/a.html"},
           {"", "../../up.html", "up.html"},
           {"guide/intro.html", "next.html", "guide/next.html"},
           {"/x", "next.html", "next.html"},
           {"", "/tile/other/a.html", std::nullopt},
           {"", "/abs.html", std::nullopt},
           {"", "//host/a.html", std::nullopt},
           {"", "http://h/a", std::nullopt},
           {"", "https://h/a", std::nullopt},
           {"", "#top", std::nullopt},
           {"", "mailto:a@b", std::nullopt},
           {"", "javascript:alert(1)", std::nullopt},
           {"", "data:text/html,x", std::nullopt},
           {"", "style.CSS", std::nullopt},
           {"", "img/logo.png", std::nullopt},
           {"", "..", std::nullopt},
           {"", "a\\b.html", std::nullopt},
           {"", "", std::nullopt},
       }) {
    EXPECT_EQ(os::normalize_link("m", c.base, c.link), c.tail) << c.base << " + " << c.link;
  }
  EXPECT_TRUE(os::looks_like_asset("a/B.WOFF2"));
  // Only the last path segment is looked at, so the dot in the directory name does not count.
  EXPECT_FALSE(os::looks_like_asset("a.b/readme"));
  EXPECT_FALSE(os::looks_like_asset("page.html"));
}

TEST(OmniCrawl, PagesScoredByTermCounts) {
  std::vector<os::Page> pages{
      {"", "", "nothing here"},
      {"docs/a.html", "Docs A", "beta then alpha and beta"},
      {"aaa", "", "aaa"},
  };
  auto hits = os::search_text_in_pages("m", "Mount", pages, "alpha beta");
  ASSERT_EQ(hits.size(), 1u);
  // "beta" occurs twice and "alpha" once: 3 hits over 2 terms give the score 1.5. The ellipses
  // stand on both sides even though the window covers the whole text.
  EXPECT_EQ(qy::json::dump(hits[0]),
            R"({"hits":3,"mode":"html","path":"docs/a.html","preview":"…beta then alpha and beta…","score":1.5,)"
            R"("source":"m","title":"Docs A","url":"/tile/m/docs/a.html"})");
  // Non-overlapping counts; a page without title takes the source's.
  auto aa = os::search_text_in_pages("m", "Mount", pages, "aa");
  ASSERT_EQ(aa.size(), 1u);
  EXPECT_EQ(aa[0]["hits"], 1);
  EXPECT_EQ(aa[0]["title"], "Mount / aaa");
  // No terms means no hits, which also keeps the number of terms from being a divisor of zero.
  EXPECT_TRUE(os::search_text_in_pages("m", "Mount", pages, "  ").empty());

  // The window: 41 characters before the match, 220 bytes after it.
  std::string before(50, 'x');
  std::string after(300, 'y');
  auto w = os::search_text_in_pages("m", "T", {{"", "", "é" + before + "needle" + after}}, "needle");
  ASSERT_EQ(w.size(), 1u);
  // The 220 bytes are counted from the start of the match: 6 for "needle" leave 214 for the y's.
  EXPECT_EQ(w[0]["preview"], "…" + std::string(41, 'x') + "needle" + std::string(214, 'y') + "…");
  // The index page has an empty path: the title says "root" instead, and the URL gets no slash at
  // the end.
  EXPECT_EQ(w[0]["title"], "T / root");
  EXPECT_EQ(w[0]["url"], "/tile/m");
}

TEST(OmniNormalize, AnswerShapes) {
  // Absent arrays give nothing; the API's order and per_source hold.
  EXPECT_EQ(os::normalize_api_results("m", "M", json::parse(R"({"results":{}})"), "q", 3), std::nullopt);
  EXPECT_EQ(os::normalize_api_results("m", "M", json::parse(R"("x")"), "q", 3), std::nullopt);
  // An empty list is a result, unlike the two cases above. The search relies on the difference to
  // decide whether to crawl the mount.
  EXPECT_EQ(os::normalize_api_results("m", "M", json::parse(R"([])"), "q", 3)->size(), 0u);

  // The limit is 5 and the text element takes the fifth place, so the last object no longer
  // appears. A preview of the wrong type still wins over the excerpt and reads as empty.
  auto hits = os::normalize_api_results("m", "Mount",
                                        json::parse(R"({"results":[
      {"title":"","score":0,"preview":"has beta","rank":9,"extra":[1]},
      {"title":"T","excerpt":"e","url":"docs/1","score":2},
      {"preview":7,"excerpt":"skipped","url":"https://x.example/a","score":0},
      {"description":"d","url":"//evil.example/x"},
      "an alpha text", "no match", null, 5, [1],
      {"url":"/abs"}]})"),
                                        "alpha beta", 5);
  ASSERT_TRUE(hits);
  std::string out;
  for (const auto& h : *hits) out += qy::json::dump(h) + "\n";
  // The given rank 9 is replaced by the position. A score of 0 is worked out anew, one occurrence
  // over two terms giving 0.5, while the 2 of the next hit is kept. A matching text element gets a
  // flat 1.0. "//evil.example/x" is put under the mount's own path and so cannot lead to another
  // host, whereas a full https URL is left alone.
  EXPECT_EQ(out,
            R"({"extra":[1],"mode":"api","preview":"has beta","rank":1,"score":0.5,"source":"m","title":"Mount","url":"/tile/m"})"
            "\n"
            R"({"excerpt":"e","mode":"api","preview":"e","rank":2,"score":2.0,"source":"m","title":"T","url":"/tile/m/docs/1"})"
            "\n"
            R"({"excerpt":"skipped","mode":"api","preview":"","rank":3,"score":0.0,"source":"m","title":"Mount","url":"https://x.example/a"})"
            "\n"
            R"({"description":"d","mode":"api","preview":"d","rank":4,"score":0.0,"source":"m","title":"Mount","url":"/tile/m///evil.example/x"})"
            "\n"
            R"({"mode":"api","preview":"an alpha text","rank":5,"score":1.0,"source":"m","title":"Mount: an alpha text","url":"/tile/m"})"
            "\n");
  // A blank query: no text element is a hit, objects still are.
  auto blank = os::normalize_api_results("m", "M", json::parse(R"(["a",{"title":"x"}])"), " ", 3);
  // Without terms nothing can be counted, so the object that remains scores 0.
  ASSERT_EQ(blank->size(), 1u);
  EXPECT_EQ((*blank)[0]["score"], 0.0);
}

TEST(OmniSparql, QueryText) {
  // The needle is lowered to match the LCASE on the other side. Its quote and backslash are
  // escaped, as a bare quote would end the string literal and let the rest be read as query
  // syntax. cid and size are optional, so records without them still match.
  EXPECT_EQ(os::sparql_query_for("Ab\"c\\D"),
            "SELECT ?s ?path ?description ?cid ?size WHERE { ?s <http://127.0.0.1:8088/letta/memory#path> ?path . "
            "?s <http://127.0.0.1:8088/letta/memory#description> ?description . "
            "OPTIONAL { ?s <http://127.0.0.1:8088/letta/memory#cid> ?cid } "
            "OPTIONAL { ?s <http://127.0.0.1:8088/letta/memory#size> ?size } "
            "FILTER(CONTAINS(LCASE(STR(?description)), \"ab\\\"c\\\\d\") || "
            "CONTAINS(LCASE(STR(?path)), \"ab\\\"c\\\\d\")) } LIMIT 10");
}

TEST(OmniSparql, AnswerRows) {
  struct Case {
    std::string body;
    std::string expected;  // hits one per line, or "error: …"
  };
  // Turns the result into one string, so that errors and hits can be compared in the same table.
  auto read = [](const std::string& body) {
    auto r = os::read_sparql_answer(body, "E");
    if (!r) return "error: " + r.error();
    std::string out;
    for (const auto& h : *r) out += qy::json::dump(h) + "\n";
    return out;
  };
  // Only a boolean false in "success" is a failure; the string "no" is not. Rows given as arrays
  // are matched to "variables" by position, and a short row leaves the rest empty. Rows with
  // neither path nor description, and rows that are no objects or arrays, are dropped without
  // using up a rank. A size that is negative or fractional becomes 0.
  for (const auto& c : std::vector<Case>{
           {R"({"success":false})", "error: sparql returned success=false"},
           {R"({"success":false,"error":"bad query"})", "error: bad query"},
           {R"({"success":"no","rows":[]})", ""},
           {"{", "error: sparql JSON: EOF while parsing an object at line 1 column 1"},
           {R"({"variables":["s","path","description"],"rows":[["s1","p1"]]})",
            R"({"cid":"","endpoint":"E","mode":"sparql","path":"p1","preview":"","rank":1,"score":1.0,"size":0,"source":"sparql","subject":"s1","title":"sparql: p1","url":""})"
            "\n"},
           {R"({"rows":[{"path":"","description":""},{"description":"only d","size":-1,"cid":"c"},{"path":"p","size":2.5},{"path":"q","size":7},"x"]})",
            R"({"cid":"c","endpoint":"E","mode":"sparql","path":"","preview":"only d","rank":1,"score":1.0,"size":0,"source":"sparql","subject":"","title":"only d","url":""})"
            "\n"
            R"({"cid":"","endpoint":"E","mode":"sparql","path":"p","preview":"","rank":2,"score":1.0,"size":0,"source":"sparql","subject":"","title":"sparql: p","url":""})"
            "\n"
            R"({"cid":"","endpoint":"E","mode":"sparql","path":"q","preview":"","rank":3,"score":1.0,"size":7,"source":"sparql","subject":"","title":"sparql: q","url":""})"
            "\n"},
       }) {
    EXPECT_EQ(read(c.body), c.expected) << c.body;
  }
  // Twelve rows for a reader that keeps ten: the first ten stay in order, so the last is p9 with
  // rank 10. The cap holds even when a store ignores the LIMIT in the query.
  std::string twelve = R"({"rows":[)";
  for (int i = 0; i < 12; ++i) twelve += std::string(i ? "," : "") + R"({"path":"p)" + std::to_string(i) + "\"}";
  twelve += "]}";
  auto hits = os::read_sparql_answer(twelve, "E");
  ASSERT_EQ(hits->size(), 10u);
  EXPECT_EQ(hits->back()["rank"], 10);
  EXPECT_EQ(hits->back()["path"], "p9");
}

}  // namespace
