/*
 * Checks the IPFS gateway, its page for content that cannot be served, the query parsing of the
 * index page and the peer reputation answer. The gateway tests send real HTTP requests to a
 * loopback server, and their blocks come from a temporary repository on disk. A test writes its
 * blocks bottom up, children before the directory that links them, and asks for them by the CID
 * each write returned. The fixture points the environment at that repository before it registers
 * the routes. The other tests call the handlers directly, so the time, the base path and the
 * source report are exact inputs.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "lib/multiformats/dag_pb.hpp"
#include "server/archives/ipfs_gateway.hpp"
#include "server/archives/routes.hpp"
#include "server/ipfs/ipfs.hpp"
#include "server/ipfs/tests/support/ipfs_standin.hpp"
#include "server/ipfs/tests/support/repo_blocks.hpp"
#include "tests/support/loopback.hpp"
#include "tests/support/support.hpp"

using namespace quillory;
using qy::testing::header_of;
namespace fsys = std::filesystem;

namespace {

// Compared as a whole string, so a changed directive, order or space fails the test.
constexpr std::string_view kCsp = "sandbox; default-src 'none'; img-src data: blob:; style-src 'unsafe-inline'";

// The gateway's rows over a temporary block store, with every network
// source dead.
class IpfsGateway : public ::testing::Test {
 protected:
  // The environment comes first, then the routes, then the server, so no request can arrive before
  // the repository and the dead network addresses are in place.
  void SetUp() override {
    repo_ = dir_.path() / "repo";
    fsys::create_directories(repo_);
    env_.set("IPFS_PATH", repo_.string());
    for (const char* api : {"IPFS_NODE_API", "YEB_NFT_IPFS_API", "JOLV_IPFS_API"})
      env_.set(api, ipfs_test::dead_url());
    // A comma with nothing on either side names no gateway address.
    env_.set("IPFS_GATEWAYS", ",");
    // A base path or URL from the developer's own shell would change the links that the tests
    // compare letter by letter.
    env_.unset("BASE_PATH");
    env_.unset("BASE_URL");

    core::RouteSink sink(std::make_shared<const core::State>());
    archives::register_routes(sink);
    // The first error is read only when the check fails, and then the list has one.
    ASSERT_TRUE(sink.errors().empty()) << sink.errors().front();
    for (int row : {87, 88, 181}) EXPECT_TRUE(sink.bound(row)) << row;
    qy::http::Router router;
    ASSERT_TRUE(sink.mount(router));
    server_ = std::make_unique<qy::testing::LoopbackServer>(qy::http::App(std::move(router)));
  }

  std::string file(std::string_view content) { return ipfs_test::put_raw(repo_, content); }
  // Writes one directory node with its links in the order given and returns its CID, which can
  // itself be linked from an outer directory. That is why the inner directory has to be built
  // before the root.
  std::string dir(const std::vector<std::pair<std::string, std::string>>& links) {
    qy::mf::PbNode node;
    // The CID is unwrapped without a check, so callers must pass one that parses, such as the
    // result of file() or dir(). The number 5 is the same for every link, whatever the target
    // holds.
    for (const auto& [name, cid] : links) node.links.push_back({qy::mf::parse_cid(cid).value(), name, 5});
    qy::mf::UnixfsData d;
    d.type = qy::mf::UnixfsType::directory;
    node.data = qy::mf::encode_unixfs(d);
    return ipfs_test::put_pb_node(repo_, node);
  }

  // Members are destroyed in reverse order: the server goes first, then the environment, and the
  // directory it reads from goes last.
  qy::testing::TempDir dir_;
  qy::testing::ScopedEnv env_;
  fsys::path repo_;
  std::unique_ptr<qy::testing::LoopbackServer> server_;
};

// Expected alone on a plain text file and on a listing, where the gateway sets no policy of its
// own.
constexpr const char* kFraming = "frame-ancestors 'self'";

TEST_F(IpfsGateway, FilesListingsAndTheirHeaders) {
  std::string html = file("<p>hi</p>");
  std::string text = file("plain words");
  std::string inner = dir({{"deep.txt", text}});
  std::string root = dir({{"index.html", html}, {"notes.txt", text}, {"sub", inner}});

  // The third row has a doubled slash and a trailing one, and still resolves to sub/deep.txt. The
  // fourth asks for a block by its CID alone: with no file name to go by, text/html has to come
  // from the bytes.
  struct {
    std::string path;
    std::string type;
    std::string body;
    bool csp;
  } files[] = {
      {"/ipfs/" + root + "/index.html", "text/html; charset=utf-8", "<p>hi</p>", true},
      {"/ipfs/" + root + "/notes.txt", "text/plain; charset=utf-8", "plain words", false},
      {"/ipfs/" + root + "//sub/deep.txt/", "text/plain; charset=utf-8", "plain words", false},
      {"/ipfs/" + html, "text/html; charset=utf-8", "<p>hi</p>", true},
  };
  for (const auto& f : files) {
    auto r = server_->get(f.path);
    EXPECT_EQ(r.status, 200) << f.path;
    EXPECT_EQ(r.body, f.body) << f.path;
    EXPECT_EQ(header_of(r, "content-type"), f.type) << f.path;
    EXPECT_EQ(header_of(r, "x-content-type-options"), "nosniff");
    EXPECT_EQ(header_of(r, "x-ipfs-source"), "store");
    // The gateway's own policy first; the framing one of every answer after it.
    EXPECT_EQ(header_of(r, "content-security-policy"), f.csp ? kCsp : kFraming) << f.path;
    EXPECT_EQ(header_of(r, "cache-control"), "");
  }

  // A listing carries only the type and nosniff (and the framing policy of
  // every answer); an empty tail answers as none.
  auto listing = server_->get("/ipfs/" + root);
  // The root holds an index.html, yet it answers with the listing and not with that file.
  EXPECT_EQ(listing.status, 200);
  EXPECT_EQ(header_of(listing, "content-type"), "text/html; charset=utf-8");
  EXPECT_EQ(header_of(listing, "x-content-type-options"), "nosniff");
  EXPECT_EQ(header_of(listing, "content-security-policy"), kFraming);
  for (const char* absent : {"x-ipfs-source", "cache-control"})
    EXPECT_EQ(header_of(listing, absent), "") << absent;
  // The count is of direct links: index.html, notes.txt and sub make three, and deep.txt inside
  // sub is not added.
  EXPECT_NE(listing.body.find("3 entries · served from the store"), std::string::npos) << listing.body;
  EXPECT_EQ(server_->get("/ipfs/" + root + "/").body, listing.body);
  auto sub = server_->get("/ipfs/" + root + "/sub");
  EXPECT_EQ(sub.status, 200);
  // The link carries the full path from the root CID, so it works the same whether or not the page
  // address ended in a slash.
  EXPECT_NE(sub.body.find("<a href=\"/ipfs/" + root + "/sub/deep.txt\">deep.txt</a>"), std::string::npos) << sub.body;
}

TEST_F(IpfsGateway, WhatCannotBeServedIsTheNotServedPage) {
  std::string text = file("x");
  std::string root = dir({{"a.txt", text}});
  // The rows fail at successive steps: the text is no CID, the directory lacks the name, and a
  // file is asked for a child. The last message names the CID of the file, not of the root,
  // because that is where the walk stopped. Quotes appear as entities since the names are put into
  // HTML.
  struct {
    std::string path;
    std::string item;  // the first source line of the page
  } cases[] = {
      {"/ipfs/x", "not a CID"},
      {"/ipfs/" + root + "/missing", root + " has no entry &quot;missing&quot;"},
      {"/ipfs/" + root + "/a.txt/deeper", text + ": cannot resolve &quot;deeper&quot;: "},
  };
  for (const auto& c : cases) {
    auto r = server_->get(c.path);
    EXPECT_EQ(r.status, 404) << c.path;
    EXPECT_EQ(header_of(r, "content-type"), "text/html; charset=utf-8");
    EXPECT_EQ(header_of(r, "x-content-type-options"), "nosniff");
    // A stored 404 would hide the content once some source has it.
    EXPECT_EQ(header_of(r, "cache-control"), "no-store");
    EXPECT_EQ(header_of(r, "x-ipfs-source"), "");
    EXPECT_NE(r.body.find("<li><code>" + c.item), std::string::npos) << r.body;
  }
  auto bad = server_->get("/ipfs/x");
  EXPECT_NE(bad.body.find("sources tried:\n  not a CID</pre>"), std::string::npos) << bad.body;

  // A CID of blocks no source holds: one line per source after the CID line.
  std::string absent = ipfs::paste_cid(qy::mf::as_bytes(std::string_view("never stored")));
  auto gone = server_->get("/ipfs/" + absent);
  EXPECT_EQ(gone.status, 404);
  EXPECT_NE(gone.body.find("<p class=\"cid\">" + absent + "</p>"), std::string::npos);
  // The CID has its own paragraph, so it must not show up again as if it were a source.
  EXPECT_EQ(gone.body.find("<li><code>" + absent + "</code></li>"), std::string::npos);
}

TEST(IpfsMissing, ReportAndLinksFollowBasePathAndUrl) {
  qy::testing::ScopedEnv env;
  const auto at = std::chrono::system_clock::time_point(std::chrono::seconds(1735787045));  // 2025-01-02T03:04:05Z
  env.set("BASE_PATH", "/p/");
  env.set("BASE_URL", "http://127.0.0.1:8090/");
  // The second argument is the source report: the CID on its first line, then one source per line.
  // Line ends, outer spaces and blank lines are dropped, and markup is escaped, in both the
  // copyable text and the list.
  auto r = handlers::ipfs_missing("bafyX", "bafyX\r\n  node store a: refused  \n\n<b>gateway</b>\n", at);
  EXPECT_EQ(r.status, 404);
  EXPECT_NE(r.body.find("<pre id=\"report\">quillory: CID not served\ncid: bafyX\n"
                        "url: http://127.0.0.1:8090/p//ipfs/bafyX\nchecked: 2025-01-02T03:04:05Z\n"
                        "verdict: no source returned bytes matching this CID\n\nsources tried:\n"
                        "  node store a: refused\n  &lt;b&gt;gateway&lt;/b&gt;</pre>"),
            std::string::npos)
      << r.body;
  EXPECT_NE(r.body.find("<ul>\n<li><code>node store a: refused</code></li>\n"
                        "<li><code>&lt;b&gt;gateway&lt;/b&gt;</code></li>\n</ul>"),
            std::string::npos);
  // With a BASE_PATH that ends in a slash, Retry is joined with one slash and the other links keep
  // both. The case below, with "/p", gives single slashes.
  EXPECT_NE(r.body.find("<a href=\"/p/ipfs/bafyX\">Retry</a> ·<br>\n"
                        "<a href=\"/p//search?q=bafyX\">Search pastes for this CID</a> ·<br>\n"
                        "<a href=\"/p//ipfs\">IPFS index</a> ·<br>\n<a href=\"/p//cids\">CID references</a>"),
            std::string::npos)
      << r.body;
  EXPECT_NE(r.body.find("<title>bafyX — not served</title>"), std::string::npos);
  EXPECT_NE(r.body.find("<button id=\"copy\" type=\"button\">Copy report</button>"), std::string::npos);

  env.set("BASE_PATH", "/p");
  env.unset("BASE_URL");
  // A report with nothing but the CID line means no source was asked. The list and the plain text
  // word this differently, and without BASE_URL the url line is only a path.
  auto only_cid = handlers::ipfs_missing("bafyX", "bafyX", at);
  EXPECT_NE(only_cid.body.find("<li><code>no source was tried</code></li>"), std::string::npos);
  EXPECT_NE(only_cid.body.find("url: /p/ipfs/bafyX\n"), std::string::npos);
  EXPECT_NE(only_cid.body.find("sources tried:\n  (none)</pre>"), std::string::npos);
  EXPECT_NE(only_cid.body.find("<a href=\"/p/ipfs/bafyX\">Retry</a> ·<br>\n<a href=\"/p/search?q=bafyX\">"),
            std::string::npos);
}

TEST(IpfsIndexParams, QueryTable) {
  // The wanted values are text, offset and limit. The limit is held within 1 to 500 and is 100
  // when absent or unreadable; a negative offset becomes 0. 18446744073709551616 is one more than
  // 64 bits can hold, so the default stands. Percent escapes are decoded but a plus sign stays,
  // and text that decodes to invalid UTF-8 is kept as written. Names match exactly, so Q and "q="
  // set nothing, and of two limits the later wins.
  struct {
    std::string query;
    handlers::IpfsIndexParams want;
  } cases[] = {
      {"", {"", 0, 100}},
      {"limit=0&offset=-5", {"", 0, 1}},
      {"limit=900", {"", 0, 500}},
      {"limit=abc&offset=+7", {"", 7, 100}},
      {"limit=+&offset=", {"", 0, 100}},
      {"offset=18446744073709551616", {"", 0, 100}},
      {"q=a&cid=b", {"b", 0, 100}},
      {"name=a%20b", {"a b", 0, 100}},
      {"q=a+b", {"a+b", 0, 100}},
      {"q=%ff%20x", {"%ff%20x", 0, 100}},
      {"q&&Q=z&q%3D=y", {"", 0, 100}},
      {"limit=5&limit=7", {"", 0, 7}},
  };
  for (const auto& c : cases) {
    auto got = handlers::ipfs_index_params(c.query);
    EXPECT_EQ(got.q, c.want.q) << c.query;
    EXPECT_EQ(got.offset, c.want.offset) << c.query;
    EXPECT_EQ(got.limit, c.want.limit) << c.query;
  }
}

TEST_F(IpfsGateway, PeerReputationIsConstant) {
  auto r = server_->get("/tile/ipfs/peer/12D3KooWnever-seen");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(header_of(r, "content-type"), "application/json");
  EXPECT_EQ(r.body, R"({"peer_id":"12D3KooWnever-seen","reputation":1.0})");
  // The escape %22 is decoded to a quote, which JSON then has to escape again.
  EXPECT_EQ(server_->get("/tile/ipfs/peer/a%22b").body, R"({"peer_id":"a\"b","reputation":1.0})");
  // A lone 0xFF byte never occurs in UTF-8, so the request is refused instead of being answered
  // with a replacement character.
  auto bad = server_->get("/tile/ipfs/peer/%ff");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, "Path deserialize error: the path parameter `peer_id` is not valid UTF-8");
  auto posted = server_->send("POST", "/tile/ipfs/peer/x");
  EXPECT_EQ(posted.status, 405);
  EXPECT_EQ(header_of(posted, "allow"), "GET, HEAD");
  EXPECT_EQ(server_->get("/ipfs/%ff").status, 400);
}

}  // namespace
