/*
 * Checks how files on disk become HTTP answers: status, header fields, byte ranges, and which
 * paths are refused. The fixture builds a small tree of files, links and a FIFO in a temporary
 * folder, then starts a server that maps /static to it. Some tests send requests to that server,
 * while others call serve_static or serve_file directly on the same tree, to change the root
 * between calls or to see the fields in order. Type lookup, dates and dispositions are checked as
 * plain functions, and the last test puts a second server with a guard and a cross-origin setting
 * over the same tree.
 */
#include "lib/http/static_files.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <vector>

#include "lib/http/router.hpp"
#include "lib/http/tests/wire.hpp"
#include "tests/support/support.hpp"

using namespace qy::http;
namespace fs = std::filesystem;

namespace {

// Missing parent folders are made too, so writing below a removed root brings the root back. The
// stream is a temporary, so the data is flushed and closed before the function returns.
void write(const fs::path& p, const std::string& s) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << s;
}

// GoogleTest makes a new fixture object for each test, so a test may rename or delete the root
// without affecting the others. srv is the last member and so is destroyed first, before the
// folder it serves from.
class StaticFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    root = tmp.path() / "static";
    write(root / "hello.txt", "hello world");
    write(root / "sub" / "app.js", "let x = 1;");
    write(root / "big.bin", std::string(300 * 1024, 'k'));
    // This file lies beside the root, not in it. The out.txt link leads to it from inside, so both
    // a path that climbs out and a link that points out have something real to reach.
    write(tmp.path() / "secret.txt", "secret");
    fs::create_symlink(tmp.path() / "secret.txt", root / "out.txt");
    fs::create_symlink(root / "hello.txt", root / "alias.css");
    // A FIFO nobody writes to: opening it must not stall the server.
    ::mkfifo((root / "pipe").c_str(), 0644);
    Router r;
    r.static_dir("/static", root);
    srv = std::make_unique<wire::Running>(App(std::move(r)));
  }
  // extra holds complete header lines, each with its own closing \r\n.
  std::optional<wire::Reply> get(const std::string& target, const std::string& extra = "") {
    return wire::once(srv->port(), wire::req("GET", target, extra));
  }

  qy::testing::TempDir tmp;
  fs::path root;
  std::unique_ptr<wire::Running> srv;
};

TEST_F(StaticFiles, ServesWithValidatorsAndConditions) {
  auto r = get("/static/hello.txt");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "hello world");
  EXPECT_EQ(r->headers.get("content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(r->headers.get("accept-ranges"), "bytes");
  auto etag = std::string(r->headers.get("etag").value());
  auto modified = std::string(r->headers.get("last-modified").value());
  EXPECT_EQ(etag.front(), '"');
  EXPECT_TRUE(parse_http_date(modified));

  EXPECT_EQ(get("/static/sub/app.js")->headers.get("content-type"), "text/javascript; charset=utf-8");
  // The type follows the name asked for, even through a symlink inside.
  EXPECT_EQ(get("/static/alias.css")->headers.get("content-type"), "text/css; charset=utf-8");

  // The file was just written, so a 1970 date is older than it: If-Modified-Since then gives the
  // full 200 and If-Unmodified-Since fails with 412. If-None-Match takes a list and ignores the W/
  // mark, so the current tag in second place still gives 304.
  struct {
    std::string header;
    int status;
  } cases[] = {
      {"If-None-Match: " + etag + "\r\n", 304},
      {"If-None-Match: \"other\", W/" + etag + "\r\n", 304},
      {"If-None-Match: \"other\"\r\n", 200},
      {"If-Modified-Since: " + modified + "\r\n", 304},
      {"If-Modified-Since: Thu, 01 Jan 1970 00:00:00 GMT\r\n", 200},
      {"If-Match: \"other\"\r\n", 412},
      {"If-Match: " + etag + "\r\n", 200},
      {"If-Unmodified-Since: Thu, 01 Jan 1970 00:00:00 GMT\r\n", 412},
  };
  for (auto& c : cases) {
    auto res = get("/static/hello.txt", c.header);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status) << c.header;
    if (c.status == 304) {
      EXPECT_EQ(res->headers.get("etag"), etag);
    }
  }
}

TEST_F(StaticFiles, ServesByteRanges) {
  // The file has 11 bytes, so its last index is 10. A suffix of 3 starts at 11 - 3 = 8, and an end
  // of 100 is cut back to 10. A start of 11 is past the end and gives 416. Several ranges, or a
  // unit other than bytes, are ignored and the whole file is sent.
  struct {
    std::string range;
    int status;
    std::string content_range, body;
  } cases[] = {
      {"bytes=0-4", 206, "bytes 0-4/11", "hello"},
      {"bytes=6-", 206, "bytes 6-10/11", "world"},
      {"bytes=-3", 206, "bytes 8-10/11", "rld"},
      {"bytes=6-100", 206, "bytes 6-10/11", "world"},
      {"bytes=11-", 416, "bytes */11", ""},
      {"bytes=0-1,3-4", 200, "", "hello world"},
      {"lines=1-2", 200, "", "hello world"},
  };
  for (auto& c : cases) {
    auto r = get("/static/hello.txt", "Range: " + c.range + "\r\n");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status) << c.range;
    EXPECT_EQ(r->headers.get("content-range").value_or(""), c.content_range) << c.range;
    if (c.status != 416) {
      EXPECT_EQ(r->body, c.body) << c.range;
    }
  }
  // The copy is needed because the reply is a temporary that ends with this statement.
  auto etag = std::string(get("/static/hello.txt")->headers.get("etag").value());
  // If-Range with a tag that no longer matches drops the range, so a client can't join parts of
  // two different versions.
  EXPECT_EQ(get("/static/hello.txt", "Range: bytes=0-4\r\nIf-Range: \"stale\"\r\n")->status, 200);
  EXPECT_EQ(get("/static/hello.txt", "Range: bytes=0-4\r\nIf-Range: " + etag + "\r\n")->status, 206);

  auto big = get("/static/big.bin", "Range: bytes=100000-\r\n");
  EXPECT_EQ(big->body.size(), 300u * 1024 - 100000);
  EXPECT_EQ(get("/static/big.bin")->body, std::string(300 * 1024, 'k'));
  auto head = wire::once(srv->port(), wire::req("HEAD", "/static/big.bin"), true);
  EXPECT_EQ(head->headers.get("content-length"), std::to_string(300 * 1024));
}

TEST_F(StaticFiles, NothingOutsideTheRootNoListings) {
  // The targets cover plain and encoded dot-dot, encoded slashes, a link that leads out, folders,
  // a NUL byte and the FIFO. They get the same empty 404 as a missing file, so the answer doesn't
  // tell which case it was.
  for (const char* target : {"/static/../secret.txt", "/static/..%2Fsecret.txt", "/static/%2e%2e/secret.txt",
                             "/static/sub/..%2F..%2Fsecret.txt", "/static/out.txt", "/static/%2Fetc%2Fpasswd",
                             "/static/", "/static/sub", "/static/sub/", "/static/missing", "/static",
                             "/static/hello.txt%00.png", "/static/pipe"}) {
    auto r = get(target);
    ASSERT_TRUE(r) << target;
    EXPECT_EQ(r->status, 404) << target;
    EXPECT_EQ(r->body, "") << target;
  }
  // Dot-dot as such is not refused: this path resolves to a file still inside the root.
  EXPECT_EQ(get("/static/sub/../hello.txt")->status, 200);
  auto posted = wire::once(srv->port(), wire::req("POST", "/static/hello.txt"));
  EXPECT_EQ(posted->status, 405);
  EXPECT_EQ(posted->headers.get("allow"), "GET, HEAD");
}

// The root is looked up by its name on every request: a root moved away
// and replaced, or a link to it pointed elsewhere, is not served from.
TEST_F(StaticFiles, ARootReplacedUnderItsNameIsServedAnew) {
  // Calls serve_static without a server and returns either the file's content or, for other
  // answers, the status as text, so one comparison covers both.
  auto body_of = [](const fs::path& base, std::string_view name) -> std::string {
    Request req;
    req.method = "GET";
    Response r = serve_static(base, name, req);
    if (r.status != 200 || !r.file) return std::to_string(r.status);
    std::string out(static_cast<std::size_t>(r.file->length), '\0');
    if (::pread(r.file->fd, out.data(), out.size(), 0) != static_cast<ssize_t>(out.size())) return "short read";
    return out;
  };
  // Moved away, and a new folder made under the same name.
  EXPECT_EQ(body_of(root, "hello.txt"), "hello world");
  fs::rename(root, tmp.path() / "static-old");
  EXPECT_EQ(body_of(root, "hello.txt"), "404");
  write(root / "hello.txt", "new root");
  EXPECT_EQ(body_of(root, "hello.txt"), "new root");
  // The old folder, now static-old, still has sub/app.js, so a 404 here shows that the old root is
  // no longer used.
  EXPECT_EQ(body_of(root, "sub/app.js"), "404");
  // Removed and made again, which may give it the removed one's inode.
  fs::remove_all(root);
  write(root / "hello.txt", "made again");
  EXPECT_EQ(body_of(root, "hello.txt"), "made again");

  // A link as the root, pointed at another folder.
  write(tmp.path() / "a" / "f.txt", "from a");
  write(tmp.path() / "b" / "f.txt", "from b");
  auto link = tmp.path() / "current";
  fs::create_directory_symlink(tmp.path() / "a", link);
  EXPECT_EQ(body_of(link, "f.txt"), "from a");
  // This removes only the link; the last check confirms that the folder behind it is still served
  // under its own name.
  fs::remove(link);
  fs::create_directory_symlink(tmp.path() / "b", link);
  EXPECT_EQ(body_of(link, "f.txt"), "from b");
  EXPECT_EQ(body_of(tmp.path() / "a", "f.txt"), "from a");
}

// The fields of a file answer, in order, and the entity tag's form (size,
// seconds and nanoseconds of the modification time, in hex): caches keep tags
// across versions of the server.
TEST_F(StaticFiles, FieldsInOrderWithTheTagsForm) {
  struct stat st {};
  ASSERT_EQ(::stat((root / "hello.txt").c_str(), &st), 0);
  char tag[64];
  // The numbers are not padded: 11 bytes changed at 255 seconds and 16 nanoseconds would give
  // "b-ff.10", quotes included.
  std::snprintf(tag, sizeof tag, "\"%llx-%llx.%lx\"", static_cast<unsigned long long>(st.st_size),
                static_cast<unsigned long long>(st.st_mtim.tv_sec), static_cast<long>(st.st_mtim.tv_nsec));
  auto fields = [](const Response& r) {
    std::vector<std::pair<std::string, std::string>> out(r.headers.begin(), r.headers.end());
    return out;
  };
  using F = std::vector<std::pair<std::string, std::string>>;
  Request req;
  req.method = "GET";
  Response whole = serve_static(root, "hello.txt", req);
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(fields(whole), (F{{"Content-Type", "text/plain; charset=utf-8"},
                              {"ETag", tag},
                              {"Last-Modified", http_date(st.st_mtim.tv_sec)},
                              {"Accept-Ranges", "bytes"}}));
  // The Range field stays in req, so the serve_file call further down answers with a part as well.
  // The If-None-Match case uses a new request to be free of it.
  req.headers.add("Range", "bytes=1-3");
  Response part = serve_static(root, "hello.txt", req);
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(fields(part), (F{{"Content-Type", "text/plain; charset=utf-8"},
                             {"ETag", tag},
                             {"Last-Modified", http_date(st.st_mtim.tv_sec)},
                             {"Accept-Ranges", "bytes"},
                             {"Content-Range", "bytes 1-3/11"}}));
  Request again;
  again.method = "GET";
  again.headers.add("If-None-Match", tag);
  Response same = serve_static(root, "hello.txt", again);
  EXPECT_EQ(same.status, 304);
  EXPECT_EQ(fields(same), (F{{"ETag", tag}, {"Last-Modified", http_date(st.st_mtim.tv_sec)}}));
  FileOptions opts;
  opts.content_type = "text/x-paste";
  opts.content_disposition = disposition("attachment", "hello.txt");
  Response named = serve_file(root / "hello.txt", req, opts);
  EXPECT_EQ(fields(named), (F{{"Content-Type", "text/x-paste"},
                              {"ETag", tag},
                              {"Last-Modified", http_date(st.st_mtim.tv_sec)},
                              {"Accept-Ranges", "bytes"},
                              {"Content-Disposition", "attachment; filename=\"hello.txt\""},
                              {"Content-Range", "bytes 1-3/11"}}));
}

TEST(ContentTypes, ByExtension) {
  EXPECT_EQ(content_type_for("a.HTML"), "text/html; charset=utf-8");
  EXPECT_EQ(content_type_for("x/y.png"), "image/png");
  // Only the last extension counts, so .gz decides here and .tar does not.
  EXPECT_EQ(content_type_for("archive.tar.gz"), "application/gzip");
  EXPECT_EQ(content_type_for("noext"), "application/octet-stream");
  EXPECT_EQ(content_type_for("weird.zzz"), "application/octet-stream");
  EXPECT_EQ(content_type_for("dir.d/file"), "application/octet-stream");
  EXPECT_EQ(http_date(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(parse_http_date("Sun, 06 Nov 1994 08:49:37 GMT"), 784111777);
  // The quote is escaped with a backslash, and CR and LF are dropped because they would end the
  // header line early.
  EXPECT_EQ(disposition("attachment", "a\"b\r\n.txt"), "attachment; filename=\"a\\\"b.txt\"");
  // The accented letter is two bytes in UTF-8, C3 and A9. Each becomes an underscore in the plain
  // name, while filename* carries them percent-encoded.
  EXPECT_EQ(disposition("inline", "é.txt"), "inline; filename=\"__.txt\"; filename*=UTF-8''%C3%A9.txt");
}

}  // namespace

namespace {

// Static files may be answered on an I/O thread; the chain still applies.
TEST_F(StaticFiles, GuardAndCrossOriginApplyToFiles) {
  Router r;
  r.static_dir("/static", root);
  App app(std::move(r), CrossOrigin::from_setting("http://localhost:8000"));
  // A response from the guard is sent in place of the file; nullopt lets the request go on.
  app.set_guard([](const Request& q) -> std::optional<Response> {
    if (q.path.starts_with("/static/sub/")) return Response::text(401, "refused");
    return std::nullopt;
  });
  wire::Running guarded(std::move(app));
  // The refusal also carries the cross-origin field, without which a browser would hide the 401
  // from the calling page.
  auto refused = wire::once(guarded.port(), wire::req("GET", "/static/sub/app.js", "Origin: http://localhost:8000\r\n"));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 401);
  EXPECT_EQ(refused->headers.get("access-control-allow-origin"), "http://localhost:8000");
  // This origin is not the configured one, yet the file is still served. Vary tells caches that
  // the answer depends on Origin.
  auto ok = wire::once(guarded.port(), wire::req("GET", "/static/hello.txt", "Origin: http://o.example\r\n"));
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->headers.get("vary"), "Origin");
}

}  // namespace
