/*
 * Runs call_static against a real directory tree and checks the status, content type and body it
 * answers. The fixture builds a site directory and a second directory outside it, and get() turns
 * a path, method and index name into one call. Two kinds of refusal are kept apart: a Result that
 * holds a response with a status such as 404 or 415, and a Result that holds an error string and
 * no response.
 */
#include <gtest/gtest.h>

#include "server/tiles/static_files.hpp"
#include "support.hpp"

using namespace quillory::tile_mount;
using tiles_test::TempDir;

namespace {

struct StaticMount : ::testing::Test {
  TempDir site, outside;
  void SetUp() override {
    site.write("index.html", "<h1>home</h1>");
    site.write("docs/guide.md", "# guide");
    site.write("docs/deep/x.txt", "x");
    site.write("docs/a b.txt", "ab");
    site.write("docs/.hidden.txt", "h");
    site.write("README", "r");
    site.write("logo.png", "png");
    site.write("PAGE.HTML", "<p>caps</p>");
    // The literal is split because \xffb would be read as one hex escape. The lone 0xff byte is
    // not valid UTF-8 and is expected back as U+FFFD.
    site.write("bad.txt", "a\xff" "b");
    // This file sits exactly at the cap and the next one a single byte past it, so the pair pins
    // the limit as inclusive.
    site.write("exact.txt", std::string(kBodyCap, 'e'));
    site.write("over.txt", std::string(kBodyCap + 1, 'o'));
    std::filesystem::create_directories(site.path / "docs/sub");
    // A directory that carries the index file's name, so the index entry exists but cannot be
    // served as a file.
    std::filesystem::create_directories(site.path / "idxdir/index.html");
    outside.write("secret.txt", "secret");
    std::filesystem::create_symlink(outside.path / "secret.txt", site.path / "leak.txt");
    // This link resolves to a target inside the site and is followed, unlike leak.txt above.
    std::filesystem::create_symlink(site.path / "docs/guide.md", site.path / "alias.md");
  }
  Result<TileResponse> get(const std::string& path, const std::string& method = "GET",
                           const std::string& index = "index.html") {
    return call_static(StaticProvider{site.path.string(), index}, TileRequest::make("s", method, path, {}, std::nullopt));
  }
};

}  // namespace

TEST_F(StaticMount, Answers) {
  // The docs row pins the listing format: sorted by name, directories with a slash, hrefs
  // percent-encoded, and .hidden.txt left out although a direct request for it is served.
  struct Case {
    std::string path, method;
    int status;
    std::string type, body_has;
  } cases[] = {
      {"", "GET", 200, "text/html; charset=utf-8", "<h1>home</h1>"},
      {"", "HEAD", 200, "text/html; charset=utf-8", "<h1>home</h1>"},
      {"", "POST", 405, "text/plain; charset=utf-8", "a static mount answers GET and HEAD\n"},
      {"docs//guide.md", "GET", 200, "text/markdown; charset=utf-8", "# guide"},
      {"PAGE.HTML", "GET", 200, "text/html; charset=utf-8", "caps"},
      {"README", "GET", 415, "text/plain; charset=utf-8", "is not a text asset; the tile protocol carries text bodies"},
      {"logo.png", "GET", 415, "text/plain; charset=utf-8", "logo.png is not a text asset"},
      {"missing.txt", "GET", 404, "text/plain; charset=utf-8", "not found: /missing.txt\n"},
      {"leak.txt", "GET", 404, "text/plain; charset=utf-8", "path escapes the mount\n"},
      {"alias.md", "GET", 200, "text/markdown; charset=utf-8", "# guide"},
      {"bad.txt", "GET", 200, "text/plain; charset=utf-8", "a\xEF\xBF\xBD" "b"},
      {"docs/.hidden.txt", "GET", 200, "text/plain; charset=utf-8", "h"},
      {"docs", "GET", 200, "text/html; charset=utf-8",
       "<ul><li><a href=\"a%20b.txt\">a b.txt</a></li><li><a href=\"deep%2F\">deep/</a></li>"
       "<li><a href=\"guide.md\">guide.md</a></li><li><a href=\"sub%2F\">sub/</a></li></ul>"},
      {"docs/deep/", "GET", 200, "text/html; charset=utf-8",
       "<ul><li><a href=\"../\">../</a></li><li><a href=\"x.txt\">x.txt</a></li></ul>"},
  };
  for (const auto& c : cases) {
    auto r = get(c.path, c.method);
    ASSERT_TRUE(r) << c.path << ": " << r.error();
    EXPECT_EQ(r->status, c.status) << c.path;
    EXPECT_EQ(r->content_type, c.type) << c.path;
    EXPECT_NE(r->body.find(c.body_has), std::string::npos) << c.path << ": " << r->body.substr(0, 200);
  }
  EXPECT_EQ(get("exact.txt")->body.size(), kBodyCap);
  // The root listing (no index) has no parent link and hides dot files.
  auto listing = get("", "GET", "none.html");
  ASSERT_TRUE(listing);
  EXPECT_EQ(listing->body.find("../"), std::string::npos);
  EXPECT_EQ(listing->body.find(".hidden"), std::string::npos);
  EXPECT_NE(listing->body.find("<title></title>"), std::string::npos);
}

TEST_F(StaticMount, Errors) {
  // A path that escapes by its own spelling is an error here, while the symlink leak.txt in
  // Answers comes back as a 404 response.
  struct Case {
    std::string path, index, error;
  } cases[] = {
      {"../x", "index.html", "path escapes the mount"},
      {"/abs", "index.html", "path escapes the mount"},
      {"over.txt", "index.html", "over.txt is 2097153 bytes; the mount caps a response at 2097152"},
      {"idxdir", "index.html", "idxdir/index.html: "},
  };
  for (const auto& c : cases) {
    auto r = get(c.path, "GET", c.index);
    ASSERT_FALSE(r) << c.path;
    EXPECT_NE(r.error().find(c.error), std::string::npos) << r.error();
  }
  // A missing root directory is an error that names the directory, not a 404 for the requested
  // path.
  auto gone = call_static(StaticProvider{"/nonexistent-static", "index.html"}, TileRequest::make("s", "GET", "", {}, std::nullopt));
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().starts_with("static dir /nonexistent-static: "));
}

TEST_F(StaticMount, IndexFileIsContained) {
  // An index name that climbs out of the directory is held to the same check.
  auto r = get("", "GET", "../" + outside.path.filename().string() + "/secret.txt");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);
  EXPECT_EQ(r->body, "path escapes the mount\n");
}
