// The thread API, the thread page and the threads list through their
// route rows: paging, defaults and bounds of the query values, the 404
// answers, the order of the list, and the escaping of the pages.
#include <chrono>
#include <thread>

#include <nlohmann/json.hpp>

#include "server/reading/tests/thread_fixture.hpp"

namespace h = quillory::handlers;
using reading_test::get;
using reading_test::Spool;

namespace {

// A root r with 24 direct replies r01..r24.
void add_wide_thread(Spool& s) {
  s.add({.id = "r", .timestamp = "20250101_000000", .content = "root"});
  for (int i = 1; i <= 24; ++i) {
    std::string n = (i < 10 ? "0" : "") + std::to_string(i);
    s.add({.id = "r" + n, .timestamp = "20250101_0000" + n, .reply_to = "r"});
  }
}

}  // namespace

TEST(ReadingThreads, ApiPagesAndBoundsTheQueryValues) {
  Spool s;
  add_wide_thread(s);
  struct Case {
    std::string query;
    std::uint64_t page, limit, pages;
    std::size_t shown;
    std::string first;
  } cases[] = {
      {"", 1, 10, 3, 10, "r"},
      {"?page=3", 3, 10, 3, 5, "r20"},
      {"?page=9", 3, 10, 3, 5, "r20"},
      {"?page=0", 1, 10, 3, 10, "r"},
      {"?page=", 1, 10, 3, 10, "r"},
      {"?page=2", 2, 10, 3, 10, "r10"},
      // Past the last page is the last page, however many digits.
      {"?page=18446744073709551616", 3, 10, 3, 5, "r20"},
      {"?limit=0&page=2", 2, 1, 25, 1, "r01"},
      {"?limit=100", 1, 50, 1, 25, "r"},
  };
  for (const auto& c : cases) {
    auto res = get("/api/thread/r" + c.query);
    ASSERT_EQ(res.status, 200) << c.query;
    EXPECT_EQ(res.headers.get("content-type"), "application/json");
    auto j = nlohmann::ordered_json::parse(res.body);
    EXPECT_EQ(j["page"], c.page) << c.query;
    EXPECT_EQ(j["limit"], c.limit) << c.query;
    EXPECT_EQ(j["total_pages"], c.pages) << c.query;
    EXPECT_EQ(j["total"], 25) << c.query;
    ASSERT_EQ(j["posts"].size(), c.shown) << c.query;
    EXPECT_EQ(j["posts"][0]["id"], c.first) << c.query;
  }
  // A sign or anything but digits is 400 naming the field, on every route.
  const struct {
    std::string target, field;
  } refused[] = {
      {"/api/thread/r?page=abc", "page"},   {"/api/thread/r?page=-1", "page"},
      {"/api/thread/r?page=%2B2", "page"},  {"/api/thread/r?limit=x", "limit"},
      {"/thread/r?page=-210", "page"},      {"/thread/r/export?max_bytes=abc", "max_bytes"},
      {"/threads?page=abc", "page"},        {"/threads?limit=null", "limit"},
      {"/api/similar/r?limit=-210", "limit"}, {"/api/similar/r?limit=abc", "limit"},
  };
  for (const auto& r : refused) {
    auto res = get(r.target);
    EXPECT_EQ(res.status, 400) << r.target;
    EXPECT_EQ(res.body, "Query deserialize error: " + r.field + ": expected a whole number (digits only)") << r.target;
  }
  // Members in name order at both levels.
  auto body = get("/api/thread/r?limit=1").body;
  EXPECT_TRUE(body.starts_with("{\"limit\":1,\"page\":1,\"posts\":[{\"content_excerpt\":\"root\","
                               "\"depth\":0,\"description\":null,\"id\":\"r\",\"reply_to\":null,"))
      << body;
  EXPECT_TRUE(body.ends_with("],\"thread_id\":\"r\",\"total\":25,\"total_pages\":25}")) << body;
}

TEST(ReadingThreads, UnknownThreadAnswersByRoute) {
  Spool s;
  add_wide_thread(s);
  auto api = get("/api/thread/nope?page=4");
  EXPECT_EQ(api.status, 200);
  EXPECT_EQ(api.body,
            "{\"limit\":10,\"page\":1,\"posts\":[],\"thread_id\":\"nope\",\"total\":0,"
            "\"total_pages\":1}");
  for (std::string target : {"/thread/nope", "/thread/nope/export"}) {
    auto res = get(target);
    EXPECT_EQ(res.status, 404) << target;
    EXPECT_EQ(res.body, "Thread not found");
    EXPECT_FALSE(res.headers.has("content-type"));
  }
  EXPECT_FALSE(s.exists(".thread-cache/thread-nope.jsonl"));
}

TEST(ReadingThreads, ThreadPageShowsOnePageWithDepthAndPager) {
  Spool s;
  add_wide_thread(s);
  s.add({.id = "deep", .timestamp = "20250102_000000", .reply_to = "r24"});
  auto res = get("/thread/r?page=3");
  ASSERT_EQ(res.status, 200);
  EXPECT_EQ(res.headers.get("content-type"), "text/html; charset=utf-8");
  const auto& b = res.body;
  EXPECT_NE(b.find("<p class=\"meta\">ID: r · 26 posts · page 3/3</p>"), std::string::npos);
  EXPECT_NE(b.find("<a href=\"/thread/r?page=2\">← Prev</a> <span class=\"meta\">Page 3/3</span>\n"),
            std::string::npos);
  EXPECT_EQ(b.find("Next →"), std::string::npos);
  EXPECT_NE(b.find("<article class=\"post\" style=\"margin-left:24px\"><h2><a href=\"/paste/r20\">"
                   "title r20</a></h2><div class=\"meta\">20250101_000020 · 0 bytes · ID: r20 "
                   "<span class=\"meta\">↩ r</span></div><button class=\"similar-btn\""),
            std::string::npos);
  EXPECT_NE(b.find("style=\"margin-left:48px\"><h2><a href=\"/paste/deep\">"), std::string::npos);
  EXPECT_EQ(b.find("/paste/r19\""), std::string::npos);

  s.env().set("BASE_PATH", "/pb");
  auto first = get("/thread/r").body;
  EXPECT_NE(first.find("<span class=\"meta\">Page 1/3</span> <a href=\"/pb/thread/r?page=2\">Next "
                       "→</a>"),
            std::string::npos);
  EXPECT_NE(first.find("<article class=\"post\" style=\"margin-left:0px\"><h2><a "
                       "href=\"/pb/paste/r\">title r</a></h2><div class=\"meta\">20250101_000000 · "
                       "4 bytes · ID: r</div><div class=\"excerpt\">root</div><button"),
            std::string::npos);
  EXPECT_NE(first.find("var base = \"/pb\";"), std::string::npos);
}

TEST(ReadingThreads, PagerPieces) {
  struct Case {
    std::uint64_t page, pages;
    std::string want;
  } cases[] = {
      {1, 1, "<span class=\"meta\">Page 1/1</span>"},
      {2, 3,
       "<a href=\"/b/threads?page=1\">← Prev</a> <span class=\"meta\">Page 2/3</span> <a "
       "href=\"/b/threads?page=3\">Next →</a>"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(quillory::view::render_thread_pager("/b", "/threads", c.page, c.pages), c.want);
}

TEST(ReadingThreads, ThreadPageEscapesEveryValue) {
  quillory::model::ThreadPost p;
  p.id = "a\"<b>";
  p.title = "<script>x</script>";
  p.timestamp = "t&";
  p.reply_to = "'r'";
  p.description = "d<";
  p.content_excerpt = "<img>";
  auto html = quillory::view::render_thread_page("", p.id, 1, 2, 1, {p});
  EXPECT_EQ(html.find("a\"<b>"), std::string::npos);
  EXPECT_EQ(html.find("<script>x"), std::string::npos);
  EXPECT_EQ(html.find("<img>"), std::string::npos);
  EXPECT_NE(html.find("href=\"/thread/a&quot;&lt;b&gt;?page=2\""), std::string::npos);
  EXPECT_NE(html.find("data-id=\"a&quot;&lt;b&gt;\""), std::string::npos);
  EXPECT_NE(html.find("↩ &#39;r&#39;"), std::string::npos);
  EXPECT_NE(html.find("<div class=\"meta\">d&lt;</div><div class=\"excerpt\">&lt;img&gt;</div>"),
            std::string::npos);
}

TEST(ReadingThreads, ThreadsListSortsByLatestActivityAndPages) {
  Spool s;
  s.add({.id = "a", .timestamp = "20250101_000001", .title = "untitled", .description = "desc a"});
  s.add({.id = "b", .timestamp = "20250101_000002", .title = "-"});
  s.add({.id = "c", .timestamp = "20250101_000003"});
  s.add({.id = "a1", .timestamp = "20250101_000009", .reply_to = "a"});
  s.add({.id = "b1", .timestamp = "20250101_000009", .reply_to = "b"});

  auto res = get("/threads");
  ASSERT_EQ(res.status, 200);
  EXPECT_EQ(res.headers.get("content-type"), "text/html; charset=utf-8");
  const auto& body = res.body;
  auto at = [&](const std::string& s) { return body.find(s); };
  EXPECT_NE(at("<p class=\"meta\">3 threads · page 1/1</p>"), std::string::npos);
  // b and a share the latest time: the greater id first; c is older.
  ASSERT_NE(at("href=\"/thread/b\""), std::string::npos);
  EXPECT_LT(at("href=\"/thread/b\""), at("href=\"/thread/a\""));
  EXPECT_LT(at("href=\"/thread/a\""), at("href=\"/thread/c\""));
  EXPECT_NE(at("<div class=\"thread-root\"><a href=\"/thread/a\" target=\"_blank\">desc a</a>\n"
               "<div class=\"meta\">20250101_000009 · 0 bytes</div>\n<div class=\"meta\">ID: a"
               "</div>\nCID: \n<div class=\"meta\"></div></div>"),
            std::string::npos);
  EXPECT_NE(at("target=\"_blank\">untitled</a>"), std::string::npos);
  // The roots cache is written beside the answer, by a writer of its own.
  for (int i = 0; i < 200 && !s.exists(".thread-cache/threads.jsonl"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(s.exists(".thread-cache/threads.jsonl"));

  auto last = get("/threads?limit=1&page=7").body;
  EXPECT_NE(last.find("<p class=\"meta\">3 threads · page 3/3</p>"), std::string::npos);
  EXPECT_NE(last.find("href=\"/thread/c\""), std::string::npos);
  EXPECT_EQ(last.find("href=\"/thread/a\""), std::string::npos);

  // An empty spool: one empty page.
  Spool empty;
  auto none = get("/threads").body;
  EXPECT_NE(none.find("0 threads · page 1/1"), std::string::npos);
  EXPECT_NE(none.find("<div id=\"threads\"></div>"), std::string::npos);
}
