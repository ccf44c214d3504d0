/*
 * Tests the scan that finds nested tile tags in HTML and the expansion that replaces them. The
 * scanner table pins mounts, paths, keys and byte offsets. The expansion test fills a MountTable
 * by hand and lets fake_call answer for the mounts, so no provider runs. expand also gets the keys
 * of the enclosing tiles and a depth, and it reports each tile it refuses as an error line.
 */
#include <gtest/gtest.h>

#include "server/tiles/mount_table.hpp"
#include "server/tiles/nest.hpp"
#include "server/tiles/static_files.hpp"
#include "server/tiles/tile_answer.hpp"

using namespace quillory::tile_mount;

TEST(NestScanner, Table) {
  struct Case {
    std::string html;
    // End is one past the last byte. An end tag is taken in when nothing but white space precedes
    // it (18 + 3 + 12 = 33) and left out when text does (18).
    std::vector<std::tuple<std::string, std::string, std::string, std::size_t, std::size_t>> want;  // mount, path, key, start, end
  } cases[] = {
      {"<p>none</p><JOLV-TILE name=a>", {}},
      {"x<jolv-tile name=\"a\"></jolv-tile>y", {{"a", "", "a/", 1, 33}}},
      {"<jolv-tile name='a' path=\"/b/c\" />", {{"a", "b/c", "a/b/c", 0, 34}}},
      {"<jolv-tile name=a >", {{"a", "", "a/", 0, 19}}},
      {"<jolv-tile name=a/>", {{"a/", "", "a//", 0, 19}}},
      {"<jolv-tile name=a> \n\t</jolv-tile>", {{"a", "", "a/", 0, 33}}},
      {"<jolv-tile name=a>text</jolv-tile>", {{"a", "", "a/", 0, 18}}},
      {"<jolv-tile name=\"a>b\" PATH=p>", {{"a>b", "p", "a>b/p", 0, 29}}},
      {"<jolv-tile name=\"a>", {}},
      {"<jolv-tile query=\"b=2&amp;a=1&amp;s=%20&amp;p=%FF\" name=q>",
       {{"q", "", "q/?a=1&b=2&p=%FF&s= ", 0, 58}}},
      {"<jolv-tile name=\"&amp;lt;\">", {{"&lt;", "", "&lt;/", 0, 27}}},
      {"<jolv-tile name=a><jolv-tile name=b>", {{"a", "", "a/", 0, 18}, {"b", "", "b/", 18, 36}}},
  };
  for (const auto& c : cases) {
    // The tag name must be in lower case, yet PATH in capitals is accepted. An unquoted value
    // keeps a slash before the closing bracket. Entities are decoded once, and an escape such as
    // %FF that is not valid UTF-8 stays as written.
    auto got = nests(c.html);
    ASSERT_EQ(got.size(), c.want.size()) << c.html;
    for (std::size_t i = 0; i < got.size(); ++i) {
      auto [mount, path, key, start, end] = c.want[i];
      EXPECT_EQ(got[i].mount, mount) << c.html;
      EXPECT_EQ(got[i].path, path) << c.html;
      EXPECT_EQ(nest_key(got[i].mount, got[i].path, got[i].query), key) << c.html;
      EXPECT_EQ(got[i].start, start) << c.html;
      EXPECT_EQ(got[i].end, end) << c.html;
    }
  }
  EXPECT_EQ(nest_key("clock", "a", {{"y", "2"}, {"x", "1"}}), "clock/a?x=1&y=2");
  // The last of two equal keys wins, an empty piece is skipped, a key without a value gets an
  // empty one, and a plus sign stays a plus.
  auto q = parse_query("a=1&a=2&&b&q=a+b");
  EXPECT_EQ(q, (std::map<std::string, std::string>{{"a", "2"}, {"b", ""}, {"q", "a+b"}}));
}

namespace {

Mount mount(std::string name, Provider p, std::optional<std::string> error = {}, std::optional<std::string> auth = {}) {
  Mount m;
  m.doc.name = std::move(name);
  m.doc.provider = std::move(p);
  m.doc.auth = std::move(auth);
  m.error = std::move(error);
  return m;
}

// Answers of the fake mounts: the body of mount "lN" embeds "l(N+1)".
Result<TileResponse> fake_call(const MountTable&, const Mount& m, TileRequest r) {
  const std::string& n = m.doc.name;
  // Names that begin with l must go on with a number, or stoi throws. l1 answers with a tag for
  // l2, and so on without end.
  if (n[0] == 'l') return TileResponse::html("[" + n + "<jolv-tile name=l" + std::to_string(std::stoi(n.substr(1)) + 1) + ">]");
  if (n == "self") return TileResponse::html(r.query.empty() ? "<jolv-tile name=self>" : "S<jolv-tile name=self query=k=v>");
  if (n == "plain") {
    TileResponse t = TileResponse::html("p");
    t.content_type = "text/plain";
    return t;
  }
  if (n == "gone") return TileResponse::error(404, "x");
  if (n == "fails") return std::unexpected("upstream down");
  if (n == "big") return TileResponse::html(std::string(kBodyCap, 'b'));
  return TileResponse::html("<" + n + ">");
}

}  // namespace

TEST(NestExpand, ComposesAndReportsFailures) {
  auto table = std::make_shared<MountTable>();
  // Six levels exist so that l5 is stopped by the depth limit and not by a missing mount.
  for (int i = 1; i <= 6; ++i) table->mounts.push_back(mount("l" + std::to_string(i), Provider{StaticProvider{"/d"}}));
  for (auto n : {"self", "plain", "gone", "fails", "big", "ok"}) table->mounts.push_back(mount(n, Provider{StaticProvider{"/d"}}));
  table->mounts.push_back(mount("route", Provider{BuiltinProvider{"/r"}}));
  table->mounts.push_back(mount("broken", Provider{StaticProvider{"rel"}}, "static dir 'rel' must be absolute"));
  table->mounts.push_back(mount("secret", Provider{ExecProvider{{"x"}}}, {}, "session"));

  auto run = [&](std::string html, bool session = false) {
    // The list holds the key of the page itself, so a tile named page counts as a cycle.
    return expand(std::move(html), {"page/"}, table, kNestDepth, session, fake_call);
  };
  EXPECT_EQ(run("<p>plain</p>").html, "<p>plain</p>");

  auto deep = run("<jolv-tile name=l1>");
  // l1 to l4 are composed; l5 is refused and its error box stands inside the text of l4.
  EXPECT_EQ(deep.count, 4u);
  ASSERT_EQ(deep.errors.size(), 1u);
  EXPECT_EQ(deep.errors[0], "l5/: nesting is deeper than 4");
  EXPECT_EQ(deep.html.find("[l1[l2[l3[l4"), 0u);
  EXPECT_NE(deep.html.find(nested_error("l5", "nesting is deeper than 4")), std::string::npos);

  struct Case {
    std::string html;
    std::string error_line;
    bool session = false;
  } cases[] = {
      {"<jolv-tile name=Bad>", "Bad/: 'Bad' is not one URL segment"},
      {"<jolv-tile>", "/: '' is not one URL segment"},
      {"<jolv-tile name=ok path=a/../..>", "ok/a/../..: path escapes the mount"},
      {"<jolv-tile name=page>", "cycle: page/ -> page/"},
      {"<jolv-tile name=nope>", "nope/: no such mount"},
      {"<jolv-tile name=route>", "route/: a builtin mount is a route in this binary, not a fragment"},
      {"<jolv-tile name=broken>", "broken/: did not load: static dir 'rel' must be absolute"},
      {"<jolv-tile name=secret>", "secret/: execution needs a session"},
      {"<jolv-tile name=plain>", "plain/: answered 200 text/plain (a nested tile is composed only from 200 text/html)"},
      {"<jolv-tile name=gone>", "gone/: answered 404 text/plain; charset=utf-8 (a nested tile is composed only from 200 text/html)"},
      {"<jolv-tile name=fails>", "fails/: upstream down"},
      {"x<jolv-tile name=big>", "big/: body limit 2097152 bytes reached"},
  };
  // Each case refuses its single tile, so nothing is counted. In the last one the big body is as
  // long as the cap by itself, and the x before the tag takes the page over it.
  for (const auto& c : cases) {
    auto r = run(c.html, c.session);
    ASSERT_EQ(r.errors.size(), 1u) << c.html;
    EXPECT_EQ(r.errors[0], c.error_line);
    EXPECT_EQ(r.count, 0u);
  }
  EXPECT_EQ(run("<jolv-tile name=secret>", true).html, "<secret>");

  auto self = expand("<jolv-tile name=self>", {"self/"}, table, kNestDepth, false, fake_call);
  EXPECT_EQ(self.errors, (std::vector<std::string>{"cycle: self/ -> self/"}));
  // The query belongs to the key, so self/?k=v differs from self/ and is composed once. Its answer
  // asks for the same key again, which closes the cycle.
  auto self_q = expand("<jolv-tile name=self query=k=v>", {"self/"}, table, kNestDepth, false, fake_call);
  EXPECT_EQ(self_q.count, 1u);
  EXPECT_EQ(self_q.errors, (std::vector<std::string>{"cycle: self/ -> self/?k=v -> self/?k=v"}));

  // The cycle check follows enclosing tiles, not neighbours, so one tile may appear twice on a
  // page.
  auto siblings = run("<jolv-tile name=ok>-<jolv-tile name=ok>");
  EXPECT_EQ(siblings.html, "<ok>-<ok>");
  EXPECT_EQ(siblings.count, 2u);
}
