/*
 * Checks how the browse page turns its query into links, filters, rows, facets and a pager, mostly
 * by calling the render and filter functions on records built in memory. BrowseParams carries the
 * raw query; BrowseFilter::from_params normalises it once, and matches() then tests one record at
 * a time. The HTML checks look for exact fragments, so a change of markup or attribute order fails
 * them even if the page looks the same. The last test instead writes records to a spool and reads
 * them back through the index view, since the title order comes from there.
 */
#include <gtest/gtest.h>

#include "server/reading/browse.hpp"
#include "server/reading/index_view.hpp"
#include "server/reading/tests/thread_fixture.hpp"

namespace h = quillory::handlers;
using quillory::model::PasteIndex;

namespace {

// The default timestamp is what the row test expects to see as "2024-01-15 09:30". Author and
// description stay empty unless a test sets them.
PasteIndex rec(std::string id, std::string title, std::vector<std::string> kw = {}, std::string ts = "20240115_093000") {
  PasteIndex r;
  r.id = std::move(id);
  r.title = std::move(title);
  r.keywords = std::move(kw);
  r.timestamp = std::move(ts);
  return r;
}

TEST(ReadingBrowse, LinksKeepTheQuery) {
  h::BrowseParams p;
  p.q = " net ";
  p.author = "alice";
  p.sort = "title";
  p.page = 3;
  p.per = 25;
  // The query is trimmed, the changed key moves to the end, and page=3 is dropped, because a new
  // filter gives a new result list in which the old page number means nothing.
  EXPECT_EQ(h::browse_with("/b", p, "author", "bob smith"), "/b/browse?q=net&sort=title&per=25&author=bob%20smith");
  // Changing the page keeps all the filters, the author included.
  EXPECT_EQ(h::browse_with("/b", p, "page", "2"), "/b/browse?q=net&author=alice&sort=title&per=25&page=2");
  // An empty value removes its key, and with no keys left there is no "?" either.
  EXPECT_EQ(h::browse_with("", h::BrowseParams{}, "tag", ""), "/browse");
}

TEST(ReadingBrowse, FilterExpressionAndRules) {
  h::BrowseParams p;
  // Parts are split at "|" and trimmed: "kw:NET" becomes the tag "net", "name:" stays empty and so
  // filters nothing, and "junk", having no key, is ignored.
  p.filter = "kw:NET| date:202401 |name:|author:Alice|junk";
  auto f = h::BrowseFilter::from_params(p);
  EXPECT_EQ(f.tags, std::vector<std::string>{"net"});
  EXPECT_EQ(f.date, "202401");
  EXPECT_EQ(f.name, "");
  EXPECT_EQ(f.author, "alice");
  auto a = rec("a", "A", {"network"});
  a.author = "ALICE";
  // The tag "net" accepts the keyword "network", so a part of a keyword is enough; the author is
  // compared without regard to case, and "202401" is the start of the timestamp.
  EXPECT_TRUE(f.matches(a));
  // Nothing but the timestamp changes, so the refusal comes from the date.
  a.timestamp = "20240201_000000";
  EXPECT_FALSE(f.matches(a));

  // Both bounds include their whole day: with the upper bound 2024-01-20 a paste from 23:59:59
  // passes and one a second later does not. An empty upper bound leaves the lower one in force.
  struct Case {
    std::string from, to, ts;
    bool pass;
  } days[] = {
      {"2024-01-10", "2024-01-20", "20240110_000000", true},
      {"2024-01-10", "2024-01-20", "20240120_235959", true},
      {"2024-01-10", "2024-01-20", "20240121_000000", false},
      {"2024-01-10", "", "20240109_235959", false},
  };
  for (const auto& c : days) {
    h::BrowseParams q;
    q.from = c.from;
    q.to = c.to;
    EXPECT_EQ(h::BrowseFilter::from_params(q).matches(rec("x", "x", {}, c.ts)), c.pass) << c.ts;
  }
}

TEST(ReadingBrowse, RowLabelsAndClipping) {
  h::BrowseParams p;
  // The label falls back in steps: the title "untitled" gives way to the description, and a title
  // of blanks gives way to the id.
  auto untitled = rec("u1", "untitled");
  untitled.description = "the description";
  EXPECT_NE(h::render_browse_row("", p, untitled).find(">the description</a></h3>"), std::string::npos);
  auto capital = rec("u2", "Untitled");
  EXPECT_NE(h::render_browse_row("", p, capital).find(">Untitled</a></h3>"), std::string::npos);
  EXPECT_NE(h::render_browse_row("", p, rec("u3", "  ")).find(">u3</a></h3>"), std::string::npos);
  // Seven keywords, of which a row shows the first six. The id goes into the link HTML-escaped, so
  // "i<d" is written as "i&lt;d".
  std::string row = h::render_browse_row("/b", p, rec("i<d", "t", {"k1", "k2", "k3", "k4", "k5", "k6", "k7"}));
  EXPECT_NE(row.find("<a href=\"/b/paste/i&lt;d\">"), std::string::npos);
  EXPECT_NE(row.find("#k6"), std::string::npos);
  EXPECT_EQ(row.find("#k7"), std::string::npos);
  EXPECT_NE(row.find("<span>2024-01-15 09:30</span>"), std::string::npos);

  EXPECT_EQ(h::browse_clip(std::string(121, 'x'), 120), std::string(120, 'x') + "\u2026");
  // The limit counts characters, not bytes: two of these letters take four bytes and both stay. A
  // text of exactly the limit, as on the next line, gets no ellipsis.
  EXPECT_EQ(h::browse_clip("\u00e9\u00e9\u00e9", 2), "\u00e9\u00e9\u2026");
  EXPECT_EQ(h::browse_clip("abc", 3), "abc");
}

// The description is trimmed, left out when it equals the title, and cut to 220 characters. An
// "&amp;" in the text is escaped again to "&amp;amp;", since the stored description is plain text,
// not HTML.
TEST(ReadingBrowse, RowDescriptionsBesideTheTitle) {
  struct Case {
    std::string title, description, shown;
  } cases[] = {
      {"Notes", "  a description long enough to live on the heap  ",
       "<div class=\"desc\">a description long enough to live on the heap</div>"},
      {"K\u00f6ln", "Stra\u00dfenbahn \u2014 Fahrpl\u00e4ne f\u00fcr 2024 \U0001F68B",
       "<div class=\"desc\">Stra\u00dfenbahn \u2014 Fahrpl\u00e4ne f\u00fcr 2024 \U0001F68B</div>"},
      {"same words", "same words", ""},
      {"t", "<b>&amp;</b> escaped, and long enough for the heap",
       "<div class=\"desc\">&lt;b&gt;&amp;amp;&lt;/b&gt; escaped, and long enough for the heap</div>"},
      {"t", std::string(230, 'd'), "<div class=\"desc\">" + std::string(220, 'd') + "\u2026</div>"},
  };
  for (const auto& c : cases) {
    auto r = rec("p1", c.title);
    r.description = c.description;
    std::string row = h::render_browse_row("", h::BrowseParams{}, r);
    if (c.shown.empty())
      EXPECT_EQ(row.find("class=\"desc\""), std::string::npos) << row;
    else
      EXPECT_NE(row.find("</h3>" + c.shown + "<div class=\"meta\">"), std::string::npos) << row;
  }
}

TEST(ReadingBrowse, FacetsAndPager) {
  std::vector<PasteIndex> rs = {rec("1", "a", {"b", "A"}), rec("2", "a", {"b", " c "}), rec("3", "a", {"c", ""})};
  std::vector<const PasteIndex*> ptrs;
  // The pointers aim into `rs`, which must not grow or be moved after this.
  for (const auto& r : rs) ptrs.push_back(&r);
  // "b" and " c " with "c" count two each, so keywords are trimmed before counting; the tie is
  // settled by name, and the limit of 2 cuts off "A" with its single use.
  auto tags = h::browse_facets(ptrs, h::FacetField::keywords, 2);
  ASSERT_EQ(tags.size(), 2u);
  EXPECT_EQ(tags[0], (std::pair<std::string, std::uint64_t>{"b", 2}));
  EXPECT_EQ(tags[1], (std::pair<std::string, std::uint64_t>{"c", 2}));

  h::BrowsePage page;
  // `start` counts from zero and `end` is exclusive, so 50 and 60 read as "51–60". Page 6 of 10
  // shows two neighbours on either side, 4 to 8, plus the first and last page behind gaps.
  page.page = 6;
  page.pages = 10;
  page.per = 10;
  page.start = 50;
  page.end = 60;
  page.matches = 95;
  std::string html = h::render_browse_page(page);
  auto pager = html.substr(html.find("<div class=\"pager\">"));
  EXPECT_NE(pager.find("<span class=\"range\">51\u201360 of 95</span><a href=\"/browse?page=5\">\u2190 prev</a>"
                       "<a href=\"/browse?page=1\">1</a><span class=\"gap\">\u2026</span><a href=\"/browse?page=4\">4</a>"),
            std::string::npos)
      << pager;
  EXPECT_NE(pager.find("<span class=\"cur\">6</span>"), std::string::npos);
  EXPECT_NE(pager.find("<a href=\"/browse?page=8\">8</a><span class=\"gap\">\u2026</span><a href=\"/browse?page=10\">10</a>"
                       "<a href=\"/browse?page=7\">next \u2192</a>"),
            std::string::npos)
      << pager;
  EXPECT_NE(html.find("<option value=\"newest\" selected>"), std::string::npos);
  EXPECT_EQ(html.find("<option value=\"10\""), std::string::npos);
}

}  // namespace

// Titles and facet ties order by their Unicode lower case: "\u00E9a" comes
// before "\u00C9b" although the capital's bytes sort first.
TEST(ReadingBrowse, TitleSortAndFacetTiesUseUnicodeLowerCase) {
  reading_test::Spool spool;
  spool.add({.id = "p1", .timestamp = "20240101_000000", .title = "\u00C9b", .keywords = {"\u00C9b"}});
  spool.add({.id = "p2", .timestamp = "20240101_000001", .title = "\u00E9a", .keywords = {"\u00E9a"}});
  spool.add({.id = "p3", .timestamp = "20240101_000002", .title = "\u03A3\u03C9", .keywords = {"\u03C3\u03B1"}});
  spool.add({.id = "p4", .timestamp = "20240101_000003", .title = "ZETA", .keywords = {"zeta"}});
  auto view = h::index_view(spool.path());
  std::string order;
  // order() gives positions in records(), not the records themselves. "ZETA" comes first because
  // "z" is a single ASCII byte, below the lead byte of the accented and Greek letters.
  for (auto i : *view->order(h::SortKey::title)) order += view->records()[i]->id + " ";
  EXPECT_EQ(order, "p4 p2 p1 p3 ");

  auto tags = h::browse_facets(view->records(), h::FacetField::keywords, 10);
  std::vector<std::string> names;
  for (const auto& [name, n] : tags) names.push_back(name);
  // Each keyword occurs once, so the name alone decides the order; the names keep their original
  // capitals although they are compared in lower case.
  EXPECT_EQ(names, (std::vector<std::string>{"zeta", "\u00E9a", "\u00C9b", "\u03C3\u03B1"}));

  h::BrowseParams p;
  p.q = "\u00C9A";
  auto f = h::BrowseFilter::from_params(p);
  EXPECT_EQ(f.q, "\u00E9a");
  EXPECT_TRUE(f.matches(*view->records()[1]));
  EXPECT_FALSE(f.matches(*view->records()[0]));
}
