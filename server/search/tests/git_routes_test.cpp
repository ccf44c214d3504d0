// The git search and index routes, the git tree pages and the search
// configuration routes, called in-process and (for the path decoding of
// the file view) over loopback.
#include "server/search/git_routes.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>

#include "lib/json/value.hpp"
#include "server/core/bounds.hpp"
#include "server/intake/sessions.hpp"
#include "server/search/routes.hpp"
#include "server/search/search_config.hpp"
#include "server/search/tests/git_fixture.hpp"
#include "tests/support/loopback.hpp"
#include "tests/support/needs.hpp"

namespace {

namespace gm = quillory::git_mount;
namespace h = quillory::handlers;
using nlohmann::json;
using quillory::search::testing::GitWorld;

// No router runs for a request built here, so a handler that reads path parameters finds none
// until the test fills `params` by hand.
qy::http::Request get(const std::string& target) {
  qy::http::Request r;
  r.method = "GET";
  r.set_target(target);
  return r;
}

// A body that does not parse gives a null value. Looking up a key in it yields null again, so the
// caller's comparison fails with a message rather than throwing.
json body_of(const qy::http::Response& r) {
  auto j = qy::json::parse(r.body);
  return j ? *j : json();
}

std::string header_or(const qy::http::Response& r, std::string_view name) {
  auto v = r.headers.get(name);
  return v ? std::string(*v) : "<none>";
}

// One repository, mounted as "m" and indexed before the test body starts. Its six files are the 6
// that the tests expect as the indexed count, so a file added here changes those numbers. The
// words are placed on purpose: "main" is in one file name and in the text of another file, and so
// is "cbor". The image's bytes 0x89 and 0xff are not valid UTF-8, which makes it the file that
// cannot be shown as text.
struct Served : GitWorld {
  std::string repo_root;
  Served() {
    repo_root = repo("m", {{"src/main.rs", "fn main() { cbor(); }\n"},
                           {"docs/cbor.md", "# CBOR\n"},
                           {"notes.txt", "main points\n"},
                           {"c++ #1 & more%.txt", "odd name\n"},
                           {"a<b>.txt", "markup\n"},
                           {"img.png", std::string("\x89PNG\xff", 5)}});
    mount({repo_root});
    gm::warm_index(1000);
  }
};

TEST(GitRoutes, SearchParametersAndAnswer) {
  QY_NEEDS_PROGRAM("git");
  Served w;
  // With both variables unset the usage line takes its address from the Host header added below; a
  // value left over from the surrounding environment would change the expected text.
  w.env().unset("BASE_URL");
  w.env().unset("BASE_PATH");
  // A missing q, an empty one and one that decodes to a single space get the same refusal.
  for (const char* t : {"/api/git-search", "/api/git-search?q=", "/api/git-search?q=%20"}) {
    auto req = get(t);
    req.headers.add("Host", "127.0.0.1:43210");
    auto r = h::api_git_search(req);
    EXPECT_EQ(r.status, 400) << t;
    EXPECT_EQ(r.body, R"({"error":"Missing query parameter: q","usage":"curl 'http://127.0.0.1:43210/api/git-search?q=cbor'"})");
  }
  // `total` counts the hits returned, not the matches found: "main" has two, yet limit=1 reports 1
  // and limit=0 reports 0. The hit that survives limit=1 is the file name match. For `content`, 0
  // switches the text search off, while the word "false" leaves it on.
  struct Case {
    std::string query;
    std::size_t total;
    bool has_content;
  } cases[] = {
      {"q=main&limit=0", 0, false},
      {"q=main", 2, true},  // 20: src/main.rs by name, notes.txt by content
      {"q=main&limit=1", 1, false},
      {"q=main&content=0", 1, false},
      {"q=main&content=false", 2, true},
  };
  for (const auto& c : cases) {
    auto req = get("/api/git-search?" + c.query);
    auto r = h::api_git_search(req);
    ASSERT_EQ(r.status, 200) << c.query;
    json b = body_of(r);
    EXPECT_EQ(b["total"], c.total) << c.query << r.body;
    bool content = false;
    for (const auto& hit : b["results"]) content |= hit["type"] == "content";
    EXPECT_EQ(content, c.has_content) << c.query << r.body;
    // This holds for limit=1 too, where one of two hits is dropped, so the flag does not tell a
    // caller that the limit cut the list.
    EXPECT_EQ(b["truncated"], false);
    EXPECT_EQ(b["indexed"], 6);
  }
  // The last value decodes to "+1": even a plus sign is refused. It is sent as %2B because a bare
  // plus in a query may be read as a space. Unlike the missing q, this error is plain text and not
  // JSON.
  for (std::string bad : {"limit=abc", "limit=-3", "limit=%2B1"}) {
    auto req = get("/api/git-search?q=main&" + bad);
    auto r = h::api_git_search(req);
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_EQ(r.body, "Query deserialize error: limit: expected a whole number (digits only)") << bad;
  }
  auto req = get("/api/git-search?q=main.rs");
  json b = body_of(h::api_git_search(req));
  ASSERT_EQ(b["results"].size(), 1u);
  const json& hit = b["results"][0];
  // The parsed object keeps its keys sorted, so this says nothing about the order on the wire. It
  // shows that no key sorts before "ext", which rules out an "excerpt" on a file name hit. The
  // fixed part is 27 characters long, and the first 3 of the commit make up the 30.
  EXPECT_EQ(hit.dump().substr(0, 30), R"({"ext":"rs","head_commit":")" + hit["head_commit"].get<std::string>().substr(0, 3));
  EXPECT_EQ(hit["url"], "/git-view/m/src/main.rs");
  EXPECT_EQ(hit["type"], "file");
  EXPECT_EQ(b["mounts"], json::array({w.repo_root}));
  EXPECT_EQ(b["query"], "main.rs");
}

TEST(GitRoutes, SearchApiCountsGitRowsAndHits) {
  QY_NEEDS_PROGRAM("git");
  Served w;
  auto req = get("/api/search?q=cbor&sources=git");
  json b = body_of(h::api_search(req, nullptr, nullptr));
  EXPECT_EQ(b["git_indexed"], 6);
  EXPECT_EQ(b["counts"]["git"], 2) << b.dump();  // docs/cbor.md by name, src/main.rs by content
  // An id joins the source, the mount and the path with colons. The file name match comes before
  // the content match.
  EXPECT_EQ(b["results"][0]["id"], "git:m:docs/cbor.md");
  EXPECT_EQ(b["results"][1]["excerpt"], "fn main() { cbor(); }\n");
}

TEST(GitRoutes, IndexAndReindex) {
  QY_NEEDS_PROGRAM("git");
  Served w;
  auto req = get("/api/git-index");
  json idx = body_of(h::api_git_index(req));
  ASSERT_EQ(idx["mounts"].size(), 1u);
  EXPECT_EQ(idx["mounts"][0]["branch"], "main");
  EXPECT_EQ(idx["mounts"][0]["id"], "m");
  EXPECT_EQ(idx["stats"]["cached_files"], 6);
  // The handler answers without a session, and to a GET request; the login rule is tested through
  // the registered route in ReindexNeedsAnAgent.
  auto first = h::api_git_reindex(req);
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(body_of(first)["status"], "ok");
  const std::string file = w.path() + "/git_mount_cache.jsonl";
  ASSERT_TRUE(std::filesystem::exists(file));
  // Deleting the file makes a write visible: if the second run saved anything, the file would be
  // back.
  std::filesystem::remove(file);
  auto second = h::api_git_reindex(req);
  EXPECT_EQ(second.body, first.body);
  EXPECT_FALSE(std::filesystem::exists(file));  // nothing changed: nothing written

  // A cache file that cannot be written is an error, not "ok".
  {
    auto c = gm::get_cache();
    // The read changes the access count, so the cache has something to save. Without it the next
    // reindex would skip the write, as the second one did, and never meet the obstacle.
    c->read_file("m", "notes.txt");
    std::filesystem::create_directories(file);  // a directory where the file goes
  }
  auto failed = h::api_git_reindex(req);
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(body_of(failed)["status"], "error");
}

TEST(GitPages, MountListDirectoryPageAndFileView) {
  QY_NEEDS_PROGRAM("git");
  Served w;
  w.env().set("BASE_PATH", "/pastebin");
  auto list_req = get("/git-browse");
  auto list = h::git_browse(list_req);
  EXPECT_EQ(header_or(list, "Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(list.body.find("<h3><a href=\"/pastebin/git-browse/m\">📁 m</a></h3>"), std::string::npos) << list.body;
  EXPECT_NE(list.body.find("🔀 main · "), std::string::npos);
  // Indexing the six files did not count as accessing them.
  EXPECT_NE(list.body.find("Cache: 6 files · 0 dirs · 0 total accesses"), std::string::npos);

  auto root = get("/git-browse/m");
  root.params = {{"mount_id", "m"}};
  const std::string page = h::git_browse_mount(root).body;
  // Directories first; names and links escaped and percent-encoded.
  const auto docs = page.find(">📁 docs</a>"), src = page.find(">📁 src</a>"), odd = page.find("c++ #1 &amp; more%.txt</a>");
  // A name that is not found gives npos, the largest position, so a missing docs or src entry
  // fails these comparisons as well as a wrong order does.
  EXPECT_LT(docs, src);
  EXPECT_LT(src, odd);
  EXPECT_NE(page.find("<a href=\"/pastebin/git-browse/m?path=docs\">📁 docs</a>  <span"), std::string::npos);
  // The link and the visible text are encoded differently. In the link, plus, space, #, & and %
  // are percent-encoded, or the # would start a fragment; in the text only the & needs an entity.
  EXPECT_NE(page.find("href=\"/pastebin/git-view/m/c%2B%2B%20%231%20%26%20more%25.txt\""), std::string::npos) << page;
  EXPECT_NE(page.find("a&lt;b&gt;.txt</a>"), std::string::npos);
  EXPECT_EQ(page.find("a<b>"), std::string::npos);

  // A file named by ?path= is the file page, and counts one read.
  auto as_file = get("/git-browse/m?path=src/main.rs");
  as_file.params = {{"mount_id", "m"}};
  const std::string file_page = h::git_browse_mount(as_file).body;
  EXPECT_NE(file_page.find("<title>main.rs — Git View</title>"), std::string::npos);
  EXPECT_NE(file_page.find("<a href=\"/pastebin/git-browse/m?path=src\">src</a> / main.rs"), std::string::npos);
  EXPECT_NE(file_page.find("<code class=\"language-rust\">fn main() { cbor(); }\n</code>"), std::string::npos);
  {
    auto c = gm::get_cache();
    // The directory page rendered earlier did not touch this count, and neither does looking up
    // the entry.
    EXPECT_EQ(c->get_file_entry("m", "src/main.rs")->access_count, 1u);
  }

  // Breadcrumbs of a deep and of a slash-cluttered path; an unknown mount.
  auto deep = get("/git-browse/%3Cx%3E?path=/a//b/");
  // The parameter holds the decoded name, while the target above carries it encoded. The page has
  // to escape it for the title and encode it again for the links.
  deep.params = {{"mount_id", "<x>"}};
  const std::string d = h::git_browse_mount(deep).body;
  EXPECT_NE(d.find("<title>&lt;x&gt; — Git Browse</title>"), std::string::npos);
  // Empty segments are dropped, so "/a//b/" becomes a and b. The last one is the current place and
  // gets no link.
  EXPECT_NE(d.find(" / <a href=\"/pastebin/git-browse/%3Cx%3E?path=a\">a</a> / b</div>"), std::string::npos) << d;
  // An unknown mount still gives a page, with placeholder branch details and an empty listing, not
  // an error.
  EXPECT_NE(d.find("🔀 detached · n/a"), std::string::npos);
  EXPECT_NE(d.find("<div style=\"margin-top:15px\"></div>"), std::string::npos);

  // The file view: 404 without a Content-Type for what cannot be shown.
  for (std::string p : {"img.png", "src", "../etc/passwd", "missing.txt"}) {
    auto v = get("/git-view/m/" + p);
    v.params = {{"mount_id", "m"}, {"path", p}};
    auto r = h::git_view_file(v);
    EXPECT_EQ(r.status, 404) << p;
    EXPECT_EQ(r.body, "File not found");
    EXPECT_EQ(header_or(r, "Content-Type"), "text/plain; charset=utf-8");
  }
}

// A unit is left only above its limit: 1000 is still bytes and 1001 is "1K"; 1,000,000 is "1000K"
// and one more is "1.0M". Whole K values round halves to the even number, so 1500 (1.5) and 2500
// (2.5) both give "2K". M keeps one decimal.
TEST(GitPages, RowMakerSizesAndBadge) {
  struct Case {
    std::uint64_t size;
    std::string text;
  } cases[] = {{0, ""}, {1000, "1000B"}, {1001, "1K"}, {1500, "2K"}, {2500, "2K"}, {1'000'000, "1000K"},
               {1'000'001, "1.0M"}, {2'345'678, "2.3M"}};
  for (const auto& c : cases) EXPECT_EQ(h::git_size_text(c.size), c.text) << c.size;
  // The link carries the whole path, vendor/lib, while the text shows only the name.
  gm::DirEntry sub{"lib", "vendor/lib", true, true, 0, ""};
  EXPECT_EQ(h::git_browse_row("", "m", sub),
            "<div style=\"border-bottom:1px solid #222;padding:6px 0\"><a href=\"/git-browse/m?path=vendor/lib\">🔗 "
            "lib</a> <span style=\"color:#f90;font-size:11px\">submodule</span> <span "
            "style=\"color:#666;font-size:12px\"></span></div>");
}

TEST(GitPages, FileViewDecodesTheTailOnceOverLoopback) {
  QY_NEEDS_PROGRAM("git");
  Served w;
  auto state = std::make_shared<quillory::core::State>();
  // Handlers are registered on the sink first, then mounted on the router, which is moved into the
  // server and cannot be used afterwards. Only this way does the path pass through real routing
  // and decoding; the direct calls above supply decoded parameters.
  quillory::core::RouteSink sink(state);
  h::register_search_routes(sink);
  qy::http::Router router;
  ASSERT_TRUE(sink.mount(router));
  qy::testing::LoopbackServer server(qy::http::App(std::move(router)));
  ASSERT_TRUE(server.started());
  auto r = qy::testing::call(server.base_url(), "GET", "/git-view/m/c%2B%2B%20%231%20%26%20more%25.txt");
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.body.find("odd name"), std::string::npos);
  // The slash stays in the tail, so one route serves files at any depth.
  auto nested = qy::testing::call(server.base_url(), "GET", "/git-view/m/src/main.rs");
  EXPECT_EQ(nested.status, 200);
  // Decoded once, %252B is the literal text %2B, and no file has that in its name.
  auto twice = qy::testing::call(server.base_url(), "GET", "/git-view/m/c%252B%252B.txt");
  EXPECT_EQ(twice.status, 404);
  auto browse = qy::testing::call(server.base_url(), "GET", "/git-browse");
  EXPECT_EQ(browse.status, 200);
}

// A smaller view bound for one test.
struct ViewBound {
  // Copied before the constructor body changes anything. The destructor puts it back even when a
  // failed ASSERT leaves the test early, so later tests in the process see the usual bounds.
  quillory::core::Bounds saved = quillory::core::bounds();
  explicit ViewBound(std::uint64_t bytes) {
    auto b = saved;
    b.file_view = bytes;
    quillory::core::set_bounds(b);
  }
  ~ViewBound() { quillory::core::set_bounds(saved); }
};

TEST(GitPages, LargeFilesGetALinkAndComeFromDisk) {
  QY_NEEDS_PROGRAM("git");
  Served w;
  // Declared before the server, so the server is destroyed first and the smaller bound holds for
  // as long as it can answer. The value lies between notes.txt, 12 bytes, and big.txt, 3000 bytes.
  ViewBound bound(1024);
  std::string digits;
  for (int i = 0; i < 300; ++i) digits += "0123456789";
  // The temporary stream closes at the end of the statement, so the bytes are on disk before a
  // request is made.
  std::ofstream(w.repo_root + "/big.txt", std::ios::binary) << digits;
  // Sparse: reading it for the page would take 3 GiB.
  std::ofstream(w.repo_root + "/huge.log", std::ios::binary).close();
  // The 64-bit operand matters: 3 << 30 is 3221225472, which does not fit a 32-bit int.
  std::filesystem::resize_file(w.repo_root + "/huge.log", std::uint64_t{3} << 30);

  auto state = std::make_shared<quillory::core::State>();
  quillory::core::RouteSink sink(state);
  h::register_search_routes(sink);
  qy::http::Router router;
  ASSERT_TRUE(sink.mount(router));
  qy::testing::LoopbackServer server(qy::http::App(std::move(router)));
  ASSERT_TRUE(server.started());
  struct Case {
    std::string path, shows;
  } cases[] = {
      {"/git-view/m/big.txt", "<p class=\"too-large\">file too large to show (3000 bytes)</p>\n<p><a href=\"/git-view/m/big.txt?raw=1\">"},
      {"/git-view/m/huge.log", "file too large to show (3221225472 bytes)"},
      {"/git-browse/m?path=big.txt", "file too large to show (3000 bytes)"},
      {"/git-view/m/notes.txt", ">main points\n</code>"},
  };
  for (const auto& c : cases) {
    auto page = qy::testing::call(server.base_url(), "GET", c.path);
    EXPECT_EQ(page.status, 200) << c.path;
    EXPECT_NE(page.body.find(c.shows), std::string::npos) << c.path << ": " << page.body;
  }
  {
    auto c = gm::get_cache();
    // The two views of big.txt, one through each route, count as accesses although neither showed
    // the content. The raw download comes later and is not part of this number.
    EXPECT_EQ(c->get_file_entry("m", "big.txt")->access_count, 2u);
  }

  auto raw = qy::testing::call(server.base_url(), "GET", "/git-view/m/big.txt?raw=1");
  EXPECT_EQ(raw.status, 200);
  // The view bound limits the page only; the raw answer is the whole file.
  EXPECT_EQ(raw.body, digits);
  // These three headers together make a browser save the file and not guess a type for it, so
  // markup in a repository is not rendered as a page of this site.
  EXPECT_EQ(qy::testing::header_of(raw, "Content-Type"), "application/octet-stream");
  EXPECT_EQ(qy::testing::header_of(raw, "Content-Disposition").substr(0, 10), "attachment");
  EXPECT_EQ(qy::testing::header_of(raw, "X-Content-Type-Options"), "nosniff");
  auto part = qy::testing::call(server.base_url(), "GET", "/git-view/m/huge.log?raw=1", {}, {{"Range", "bytes=1000-1003"}});
  EXPECT_EQ(part.status, 206);
  // Range ends are inclusive, so 1000-1003 is four bytes, and a hole in a sparse file reads as
  // zeros. The string is built from a count because a literal would end at its first zero byte.
  EXPECT_EQ(part.body, std::string(4, '\0'));
  EXPECT_EQ(qy::testing::call(server.base_url(), "GET", "/git-view/m/missing.txt?raw=1").status, 404);
}

TEST(GitPages, ReindexNeedsAnAgent) {
  QY_NEEDS_PROGRAM("git");
  Served w;
  auto state = std::make_shared<quillory::core::State>();
  state->sessions = std::make_shared<quillory::accounts::Sessions>();
  const std::string token = state->sessions->issue("alice");
  quillory::core::RouteSink sink(state);
  h::register_search_routes(sink);
  qy::http::Router router;
  ASSERT_TRUE(sink.mount(router));
  qy::testing::LoopbackServer server(qy::http::App(std::move(router)));
  ASSERT_TRUE(server.started());
  const std::string file = w.path() + "/git_mount_cache.jsonl";
  std::filesystem::remove(file);
  // This gives the cache a change to save, so a reindex that ran would write the file. Its absence
  // after the anonymous call then proves that the request was stopped before any work.
  gm::get_cache()->read_file("m", "notes.txt");
  auto anonymous = qy::testing::call(server.base_url(), "POST", "/api/git-reindex");
  EXPECT_EQ(anonymous.status, 401);
  EXPECT_EQ(json::parse(anonymous.body)["error"], "login required to post");
  EXPECT_FALSE(std::filesystem::exists(file));
  auto signed_in =
      qy::testing::call(server.base_url(), "POST", "/api/git-reindex", "", {{"Cookie", "jolv_session=" + token}});
  EXPECT_EQ(signed_in.status, 200) << signed_in.body;
  EXPECT_EQ(json::parse(signed_in.body)["status"], "ok");
}

// ---- search configuration routes ------------------------------------------------

qy::http::Request post(const std::string& body, std::optional<std::string> cookie,
                       std::string type = "application/json") {
  qy::http::Headers hs;
  hs.add("Content-Type", type);
  // Without a value no Cookie header is sent at all, which is a different case from a cookie with
  // an unknown token.
  if (cookie) hs.add("Cookie", "jolv_session=" + *cookie);
  return qy::http::Request::with_body("POST", "/api/search-config", body, hs);
}

TEST(SearchConfigRoutes, RefusalsInOrderThenASaveThatRemountsAndReindexes) {
  QY_NEEDS_PROGRAM("git");
  GitWorld w;
  const std::string repo = w.repo("fresh", {{"src/new.rs", "fn new() {}\n"}});
  quillory::accounts::Sessions sessions;
  const std::string token = sessions.issue("alice");
  auto send = [&](qy::http::Request r) { return quillory::search_config::api_post(r, &sessions); };
  const std::string valid = R"({"docs":[],"git":[")" + repo + R"("],"chats":[]})";

  // Malformed body: refused by the reader before anyone is identified.
  auto r1 = send(post("{nope", std::nullopt));
  EXPECT_EQ(r1.status, 400);
  auto r1b = send(post(valid, std::nullopt, "text/plain"));
  EXPECT_GE(r1b.status, 400);
  EXPECT_LT(r1b.status, 500);
  auto r2 = send(post(valid, std::nullopt));
  EXPECT_EQ(r2.status, 401);
  auto r2b = send(post(valid, "not-a-token"));
  EXPECT_EQ(r2b.status, 401);
  // The token is valid from here on, so a refusal now concerns the content of the configuration.
  auto r3 = send(post(R"({"docs":["rel/dir"]})", token));
  EXPECT_EQ(r3.status, 400);
  EXPECT_EQ(r3.body, R"({"error":"docs: 'rel/dir' is not an absolute path"})");
  EXPECT_FALSE(std::filesystem::exists(w.path() + "/search-config.json"));

  // A posted root lies inside a root of the environment, links resolved:
  // the operator allows the repositories' folder and nothing around it.
  const std::string allowed = w.path() + "/allowed";
  std::filesystem::create_directories(allowed + "/docs");
  std::filesystem::create_directory_symlink("/etc", allowed + "/etc-link");
  w.env().set("GIT_MOUNTS", allowed + ":" + repo);
  w.env().set("SEARCH_DIRS", "/nonexistent/docs");
  const std::string rule =
      " is outside the roots the operator configured (SEARCH_DIRS, GIT_MOUNTS, JOLV_CHAT_LOGS); a configuration "
      "posted here may narrow them, never widen them";
  // `refused` is the start of the expected error; left empty, it marks the case that must fail
  // with 400 instead of 403. The link lies inside the allowed folder but leads to /etc, and
  // "/../.." climbs out. "-sibling" begins with the same characters as the allowed root without
  // being below it, so a plain prefix comparison would let it in. The error repeats the path as
  // posted, not as resolved.
  struct Outside {
    std::string body, refused;
  } outside[] = {
      {R"({"docs":["/etc"]})", "docs: /etc"},
      {R"({"chats":[")" + allowed + R"(/etc-link"]})", "chats: " + allowed + "/etc-link"},
      {R"({"git":[")" + allowed + R"(/../.."]})", "git: " + allowed + "/../.."},
      {R"({"docs":[")" + allowed + R"(-sibling"]})", "docs: " + allowed + "-sibling"},
      {R"({"docs":[")" + allowed + R"(/docs","/"]})", ""},  // "/" is refused by the first check
  };
  for (const auto& c : outside) {
    auto r = send(post(c.body, token));
    if (c.refused.empty()) {
      EXPECT_EQ(r.status, 400) << c.body;
      continue;
    }
    EXPECT_EQ(r.status, 403) << c.body;
    EXPECT_EQ(body_of(r)["error"], c.refused + rule) << c.body;
  }
  EXPECT_FALSE(std::filesystem::exists(w.path() + "/search-config.json"));
  // Inside: a root itself, a folder below one, one that does not exist yet.
  auto inside = send(post(R"({"docs":[")" + allowed + R"(/docs"],"git":[")" + allowed + R"(", ")" + allowed +
                              R"(/later"],"chats":[]})",
                          token));
  // The docs folder is accepted although only GIT_MOUNTS covers it: a root may lie under one
  // configured for another kind of source.
  EXPECT_EQ(inside.status, 200) << inside.body;
  // The next post names a folder "gone" directly under the world's path, which neither of the two
  // earlier roots contains; without this it would be refused with 403.
  w.env().set("GIT_MOUNTS", w.path());

  auto ok = send(post(R"({"docs":[],"git":[")" + repo + R"(", ")" + w.path() + R"(/gone"],"chats":[],)"
                     R"("budgets":{"git_max_files":0,"git_content_files":0,"git_content_bytes":0,"chat_max_files":0,)"
                     R"("chat_max_read":0,"chat_max_bytes":0,"doc_max_files":0,"doc_max_bytes":0}})",
                     token));
  ASSERT_EQ(ok.status, 200) << ok.body;
  json b = body_of(ok);
  EXPECT_EQ(b["saved_by"], "alice");
  // A budget of zero is not refused but raised to a minimum, and the answer shows the raised
  // value: 0 becomes 1000 here and 1048576 below.
  EXPECT_EQ(b["config"]["budgets"]["git_max_files"], 1000);
  EXPECT_EQ(b["config"]["budgets"]["chat_max_bytes"], 1048576);
  EXPECT_EQ(b["notes"], json::array({"git: " + w.path() + "/gone does not exist (saved anyway)"}));
  EXPECT_EQ(b["missing"], json::array({"git: " + w.path() + "/gone"}));
  EXPECT_TRUE(std::filesystem::exists(w.path() + "/search-config.json"));

  // Mounted at once; indexed by the background thread.
  {
    auto c = gm::get_cache();
    EXPECT_TRUE(c->mounts().contains("fresh"));
  }
  // The save returns before indexing is done, so looking for the file's entry without this wait
  // would be a race.
  quillory::search_config::wait_for_reindex();
  {
    auto c = gm::get_cache();
    EXPECT_NE(c->get_file_entry("fresh", "src/new.rs"), nullptr);
  }
  auto view = get("/api/search-config");
  json v = body_of(h::search_config_get(view));
  EXPECT_EQ(v["saved"], true);
  // The stored configuration is the adjusted one from the save's answer, with the raised budgets,
  // not the body that was posted.
  EXPECT_EQ(v["config"], b["config"]);
}

TEST(SearchConfigRoutes, ViewBeforeSaveAndPage) {
  GitWorld w;
  auto view = get("/api/search-config");
  json v = body_of(h::search_config_get(view));
  EXPECT_EQ(v["saved"], false);
  EXPECT_EQ(v["config"], v["defaults"]);
  EXPECT_EQ(v["path"], w.path() + "/search-config.json");

  const std::string evil = "/tmp/</script><script>alert(1)</script>";
  quillory::search_config::SearchConfig c;
  c.docs = {evil};
  // Saving directly skips the checks of the post route, which is how a root like this gets into
  // the file.
  ASSERT_TRUE(quillory::search_config::save(c));
  auto page = h::search_config_page(view);
  EXPECT_EQ(header_or(page, "Content-Type"), "text/html; charset=utf-8");
  const std::string& p = page.body;
  EXPECT_EQ(p.find("</script><script>alert"), std::string::npos);
  EXPECT_NE(p.find("<li><code>/tmp/&lt;/script&gt;&lt;script&gt;alert(1)&lt;/script&gt; ⚠ missing</code> <button "
                   "data-kind=\"docs\" data-root=\"/tmp/&lt;/script&gt;"),
            std::string::npos);
  // Inside a script, entities are not decoded, so the page writes "</" as "<\/". JavaScript reads
  // both as the same string, but the HTML parser no longer sees a closing tag.
  EXPECT_NE(p.find("var state={\"docs\":[\"/tmp/<\\/script><script>alert(1)<\\/script>\"]"), std::string::npos);
  EXPECT_NE(p.find("<a href=\"/search\">🔍 Search</a>"), std::string::npos);
  EXPECT_NE(p.find("data-budget=\"git_max_files\" value=\"200000\""), std::string::npos);
  w.env().set("BASE_PATH", "/pb");
  // The same request now gives prefixed links, so the base path is looked up when the page is
  // rendered.
  EXPECT_NE(h::search_config_page(view).body.find("<a href=\"/pb/search-config\">⚙️ Sources</a>"), std::string::npos);
}

}  // namespace
