// The search and lookup routes, called as handlers.
#include "server/search/routes.hpp"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "lib/json/value.hpp"
#include "lib/text/text.hpp"
#include "server/core/bounds.hpp"
#include "server/search/query.hpp"
#include "server/search/textdex.hpp"
#include "server/search/tests/fixture.hpp"

namespace h = quillory::handlers;
namespace fs = std::filesystem;
using nlohmann::json;
using qy::http::Request;
using quillory::search::testing::Spool;

namespace {

// Builds the request in memory and hands it straight to a handler, with no server or router
// between. It carries no headers, so a test that depends on Host adds it itself.
Request get(const std::string& target) {
  Request r;
  r.method = "GET";
  r.set_target(target);
  return r;
}

// A body that is not JSON is recorded as a failure and becomes a null value, so the test runs on
// to its other checks instead of stopping here.
json body_of(const qy::http::Response& res) {
  auto j = qy::json::parse(res.body);
  EXPECT_TRUE(j) << res.body;
  return j ? *j : json();
}

// Passes null for both backend arguments, so a paste search made through this helper is answered
// by the spool. A test that needs a pool calls the handler itself.
json search(const std::string& target, int want_status = 200) {
  Request r = get(target);
  auto res = h::api_search(r, nullptr, nullptr);
  EXPECT_EQ(res.status, want_status) << res.body;
  return body_of(res);
}

// Every search reads the configuration: keep it away from the machine's.
class SearchApi : public ::testing::Test {
 protected:
  // SEARCH_CONFIG names a file these tests do not create, and the document and chat roots come
  // from the variables below. SEARCH_BACKEND is cleared so that a test which wants another backend
  // has to set it.
  SearchApi() {
    spool.env().set("SEARCH_CONFIG", (spool.path() + "/no-config.json"));
    spool.env().set("SEARCH_DIRS", (tmp.path() / "docs").string());
    spool.env().set("JOLV_CHAT_LOGS", (tmp.path() / "chats").string());
    spool.env().unset("SEARCH_BACKEND");
    fs::create_directories(tmp.path() / "docs");
    fs::create_directories(tmp.path() / "chats");
  }
  Spool spool;
  qy::testing::TempDir tmp;
};

// Pairs are split before they are decoded, so a%26b yields "a&b" and does not end the value. The
// first of two equal names wins, blanks around name and value are trimmed, and a stray % stays as
// typed. A name without "=" gives an empty text, an absent one nullopt. The lone byte FF becomes
// U+FFFD, the three bytes EF BF BD.
TEST(QueryParam, Table) {
  struct Case {
    std::string uri, name;
    std::optional<std::string> want;
  } cases[] = {
      {"/s?q=a+b", "q", "a b"},
      {"/s?q=a%26b&x=1", "q", "a&b"},
      {"/s?q=50%", "q", "50%"},
      {"/s?q=first&q=second", "q", "first"},
      {"/s? q = padded ", "q", "padded"},
      {"/s?q", "q", ""},
      {"/s?x=1", "q", std::nullopt},
      {"/s?q=%FF", "q", "\xEF\xBF\xBD"},
      {"q=direct", "q", "direct"},
  };
  for (const auto& c : cases) EXPECT_EQ(h::parse_query_param(c.uri, c.name), c.want) << c.uri;
}

// The flags stand in the order paste, docs, git, chats. Names in the list are trimmed but
// case-sensitive: " posts , logs ,Docs" selects pastes and chats, and "Docs" selects nothing.
// dirs=0 takes docs out even when the list names it, yet leaves chats in. Without a list, dirs=1
// means pastes and docs.
TEST(SourcesParse, Table) {
  struct Case {
    std::string uri;
    h::Sources want;
  } cases[] = {
      {"/s?q=x", {true, true, true, true}},
      {"/s?sources=docs,git", {false, true, true, false}},
      {"/s?sources= posts , logs ,Docs", {true, false, false, true}},
      {"/s?dirs=0", {true, false, false, false}},
      {"/s?dirs=1", {true, true, false, false}},
      {"/s?dirs=0&sources=docs,chats", {false, false, false, true}},
  };
  for (const auto& c : cases) EXPECT_EQ(h::Sources::parse(c.uri), c.want) << c.uri;
}

TEST(RawReaders, CidTermIpfsParamsAndScanReaders) {
  // The term is the text between the first and the second "=", undecoded and whatever the name
  // before it. So "q=abc&limit=5" gives "abc&limit", and a query without "=" gives an empty term.
  EXPECT_EQ(h::raw_term("q=abc"), "abc");
  EXPECT_EQ(h::raw_term("q=abc&limit=5"), "abc&limit");
  EXPECT_EQ(h::raw_term("x=abc"), "abc");
  EXPECT_EQ(h::raw_term("q=hello%20world"), "hello%20world");
  EXPECT_EQ(h::raw_term("noequals"), "");
  // Unlike the search parameters, the last name wins here and "+" stays a plus. An escape that
  // does not decode to valid UTF-8 leaves the value as typed, so %FF stays "%FF".
  struct Ipfs {
    std::string qs, name, cid;
  } ipfs[] = {
      {"name=foo%20bar", "foo bar", ""}, {"name=a+b", "a+b", ""},   {"Name=x&name", "", ""},
      {"name=x&name=y", "y", ""},        {"cid=Qm1&name=%FF", "%FF", "Qm1"},
  };
  for (const auto& c : ipfs) {
    auto p = h::ipfs_name_params(c.qs);
    EXPECT_EQ(p.name, c.name) << c.qs;
    EXPECT_EQ(p.cid, c.cid) << c.qs;
  }
  using F = quillory::cid_collection::ScanFilter;
  // The first q or cid pair settles the term, even when it has no value: "q&q=abc" gives an empty
  // term. Keys are case-sensitive, so Q is ignored. Filter values are trimmed and matched without
  // regard to case. The first filter settles the choice and an unknown value means All, which is
  // why "f=both&f=linked" does not give Linked.
  struct Scan {
    std::string qs, term;
    F filter;
  } scans[] = {
      {"q=bafk%32", "bafk2", F::All},        {"q=a+b", "a+b", F::All},
      {"cid=X&q=Y", "X", F::All},            {"q&q=abc", "", F::All},
      {"Q=abc", "", F::All},                 {"f=Linked", "", F::Linked},
      {"filter=%20linked%20", "", F::Linked}, {"f=available", "", F::Local},
      {"f=both&f=linked", "", F::All},       {"&&&", "", F::All},
      {"x=1&f=UNLINKED&q=z", "z", F::Unlinked},
  };
  for (const auto& c : scans) {
    EXPECT_EQ(h::cid_scan_query_of(c.qs), c.term) << c.qs;
    EXPECT_EQ(h::cid_scan_filter_of(c.qs), c.filter) << c.qs;
  }
}

TEST_F(SearchApi, MissingQueryAndParameterTable) {
  auto missing = search("/api/search", 400);
  EXPECT_EQ(missing["error"], "Missing query parameter: q");
  {
    // The usage line names the address the caller reached, not a fixed port.
    qy::testing::ScopedEnv env;
    // With both variables gone, the address in the usage line has to come from the Host header.
    env.unset("BASE_URL");
    env.unset("BASE_PATH");
    Request r = get("/api/search");
    r.headers.add("Host", "paste.example:9000");
    EXPECT_EQ(body_of(h::api_search(r, nullptr, nullptr))["usage"],
              "curl 'http://paste.example:9000/api/search?q=<query>'");
    // BASE_URL now wins over the Host header still on the request. It already ends in the path
    // prefix and a slash, and the answer must contain /pastebin once, not twice.
    env.set("BASE_URL", "https://public.example/pastebin/");
    env.set("BASE_PATH", "/pastebin");
    EXPECT_EQ(body_of(h::api_search(r, nullptr, nullptr))["usage"],
              "curl 'https://public.example/pastebin/api/search?q=<query>'");
  }
  // A bare "q=" counts as missing, in contrast to the encoded blank at the end of this test.
  EXPECT_EQ(search("/api/search?q=", 400)["error"], "Missing query parameter: q");
  // Limits are brought into 1 to 200 instead of being refused: 0 becomes 1, 500 becomes 200, and a
  // number too large for 64 bits also ends at 200. Without a limit the answer is 50. mode=ALL is
  // answered as "phrase".
  struct Case {
    std::string qs;
    std::uint64_t limit;
    std::string mode, scope;
  } cases[] = {
      {"&limit=0", 1, "phrase", "all"},  {"&limit=500", 200, "phrase", "all"},
      {"&limit=7", 7, "phrase", "all"},
      {"&mode=ALL&scope=metadata", 50, "phrase", "metadata"},
      {"&mode=any&scope=content", 50, "any", "content"},
      {"&limit=99999999999999999999999", 200, "phrase", "all"},
  };
  for (const auto& c : cases) {
    auto j = search("/api/search?q=x" + c.qs);
    EXPECT_EQ(j["limit"], c.limit) << c.qs;
    EXPECT_EQ(j["mode"], c.mode) << c.qs;
    EXPECT_EQ(j["scope"], c.scope) << c.qs;
  }
  // Anything but digits is refused, a leading sign included. This answer is plain text, so the
  // handler is called directly; search() would fail on parsing it as JSON.
  for (std::string bad : {"&limit=abc", "&limit=-3", "&limit=+7"}) {
    Request r = get("/api/search?q=x" + bad);
    auto res = h::api_search(r, nullptr, nullptr);
    EXPECT_EQ(res.status, 400) << bad;
    EXPECT_EQ(res.body, "Query deserialize error: limit: expected a whole number (digits only)") << bad;
  }
  // An encoded blank is a query, but one without terms.
  auto blank = search("/api/search?q=%20");
  // The query is echoed untrimmed and answered with status 200, but it matches no paste.
  EXPECT_EQ(blank["query"], " ");
  EXPECT_EQ(blank["counts"]["paste"], 0);
}

TEST_F(SearchApi, AnswerLayoutAndSourceKinds) {
  spool.add({.id = "p1", .title = "Orchid notes", .body = "x"});
  // The temporary stream is closed at the end of the statement, so the text is on disk before the
  // search reads it.
  std::ofstream(tmp.path() / "docs" / "orchid.md") << "about an orchid";
  auto j = search("/api/search?q=orchid&limit=5");
  std::vector<std::string> keys;
  // nlohmann::json keeps object members sorted by name, so the expected list is alphabetical. A
  // field added to the answer fails this check until it is listed here.
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"backend", "bodies_scanned", "counts", "fallback", "git_indexed", "limit",
                                            "mode", "query", "results", "scope", "sources", "total", "truncated"}));
  EXPECT_EQ(j["backend"], "spool");
  EXPECT_TRUE(j["fallback"].is_null());
  // A source that was searched without a hit is still counted, as 0.
  EXPECT_EQ(j["counts"], json({{"chat", 0}, {"doc", 1}, {"git", 0}, {"paste", 1}}));
  EXPECT_EQ(j["sources"], json({"paste", "doc", "chat", "git"}));
  EXPECT_EQ(j["total"], 2);
  // The paste hit comes before the document hit.
  EXPECT_EQ(j["results"][0]["id"], "p1");
  // For a paste the member is left out, not set to null.
  EXPECT_FALSE(j["results"][0].contains("file_path"));
  EXPECT_EQ(j["results"][1]["source"], "doc");
  EXPECT_EQ(j["results"][1]["file_path"], (tmp.path() / "docs" / "orchid.md").string());

  // With pastes not asked for, no paste backend runs and the name becomes "none". counts still
  // holds a paste entry of 0, while the chat source, also not asked for, has no entry.
  auto only = search("/api/search?q=orchid&sources=docs,git");
  EXPECT_EQ(only["backend"], "none");
  EXPECT_EQ(only["counts"], json({{"doc", 1}, {"git", 0}, {"paste", 0}}));
  EXPECT_EQ(only["sources"], json({"doc", "git"}));
  EXPECT_EQ(only["bodies_scanned"], 0);
}

TEST_F(SearchApi, TextdexBeforeOpeningFallsBackToTheSpool) {
  // The index state belongs to the process, so an index opened by an earlier test would otherwise
  // still be there and the fallback would not happen.
  quillory::textdex_search::reset_for_tests();
  spool.env().set("SEARCH_BACKEND", "textdex");
  spool.add({.id = "p1", .title = "violet"});
  auto j = search("/api/search?q=violet&sources=paste");
  EXPECT_EQ(j["backend"], "spool");
  // The reason for the fallback is reported beside the spool's results, so the caller still gets
  // its hit.
  EXPECT_EQ(j["fallback"], "textdex: index not initialized");
  EXPECT_EQ(j["total"], 1);
}

TEST_F(SearchApi, PostgresWithoutAServerFallsBackToTheSpool) {
  spool.env().set("SEARCH_BACKEND", "pg");
  spool.add({.id = "p1", .title = "violet"});
  auto pool = quillory::search::testing::stopped_pool();
  // Called by hand because search() passes no pool.
  Request r = get("/api/search?q=violet&sources=paste");
  auto j = body_of(h::api_search(r, pool.get(), nullptr));
  EXPECT_EQ(j["backend"], "spool");
  // rfind with start position 0 can match nowhere but at the front, which makes this a prefix
  // test. What follows the prefix is left open, as it is the connection's own error text.
  EXPECT_EQ(j["fallback"].get<std::string>().rfind("postgres: ", 0), 0u) << j.dump();
  EXPECT_EQ(j["total"], 1);
}

// ---- the document view ----

class SearchDoc : public ::testing::Test {
 protected:
  // Lays out two readable roots (docs and chats), a git root and a directory outside them.
  // link.txt lies inside the docs root but points outside it, and bad.txt is not valid UTF-8, so
  // that both the path check and the read can fail.
  SearchDoc() {
    fs::create_directories(root / "sub");
    fs::create_directories(chats);
    fs::create_directories(outside);
    std::ofstream(root / "page.html") << "<script>alert(1)</script>";
    std::ofstream(root / "Makefile") << "all:";
    std::ofstream(chats / "c.log") << "chat line";
    std::ofstream(outside / "secret.txt") << "secret";
    std::ofstream(root / "bad.txt") << "\xFF\xFE";
    fs::create_symlink(outside / "secret.txt", root / "link.txt");
    fs::create_directories(git);
    std::ofstream(git / "g.txt") << "git";
    env.set("SEARCH_CONFIG", (tmp.path() / "search-config.json").string());
    // Has to be written before the first request, since this file is what makes the directories
    // search roots.
    std::ofstream(tmp.path() / "search-config.json")
        << json({{"docs", {root.string()}}, {"chats", {chats.string()}}, {"git", {git.string()}}}).dump();
    env.unset("BASE_PATH");
  }
  // Encoding the path keeps characters such as "&" or "%" from being read as query syntax.
  qy::http::Response doc(const std::string& path) {
    Request r = get("/api/search-doc?path=" + qy::text::percent_encode(path));
    return h::api_search_doc(r);
  }
  // Must stay ahead of the paths below: members are initialized in declaration order, and those
  // paths are derived from it.
  qy::testing::TempDir tmp;
  fs::path root = tmp.path() / "docs", chats = tmp.path() / "chats", outside = tmp.path() / "outside",
           git = tmp.path() / "git";
  qy::testing::ScopedEnv env;
};

TEST_F(SearchDoc, RefusalsAndPage) {
  Request bare = get("/api/search-doc");
  bare.headers.add("Host", "127.0.0.1:43210");
  env.unset("BASE_URL");
  auto missing = h::api_search_doc(bare);
  EXPECT_EQ(missing.status, 400);
  EXPECT_EQ(body_of(missing)["usage"], "curl 'http://127.0.0.1:43210/api/search-doc?path=<filepath>'");
  Request empty = get("/api/search-doc?path=");
  EXPECT_EQ(h::api_search_doc(empty).status, 400);

  // A refusal by location is 403, and a missing file gets the same answer as one outside the
  // roots. Paths are judged after resolving, so both ".." and the symlink end outside and are
  // refused. The git root is configured but not served here. 404 is for paths that pass the
  // location check but cannot be read as text: a directory or invalid UTF-8.
  struct Case {
    std::string path;
    int status;
  } cases[] = {
      {(root / "page.html").string(), 200},
      {(chats / "c.log").string(), 200},
      {(git / "g.txt").string(), 403},
      {(root / "missing.txt").string(), 403},
      {(root / ".." / "outside" / "secret.txt").string(), 403},
      {(root / "link.txt").string(), 403},
      {(outside / "secret.txt").string(), 403},
      {(root / "sub").string(), 404},
      {(root / "bad.txt").string(), 404},
  };
  for (const auto& c : cases) EXPECT_EQ(doc(c.path).status, c.status) << c.path;

  auto refused = body_of(doc((root / "link.txt").string()));
  // The path is echoed as it was asked for; the target of the link does not appear.
  EXPECT_EQ(refused, json({{"configure", "/search-config"},
                           {"error", "not under a configured search root"},
                           {"path", (root / "link.txt").string()}}));
  auto dir = body_of(doc((root / "sub").string()));
  EXPECT_EQ(dir["error"], "Cannot read file: Is a directory (os error 21)");

  auto page = doc((root / "page.html").string());
  EXPECT_EQ(page.headers.get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(page.body.find("&lt;script&gt;alert(1)&lt;/script&gt;"), std::string::npos);
  // This covers the whole page and not just the shown file, so a plain script tag in the page's
  // own markup would fail it too.
  EXPECT_EQ(page.body.find("<script>"), std::string::npos);
  EXPECT_NE(page.body.find("<title>page.html — Jolv Pastebin</title>"), std::string::npos);
  EXPECT_NE(page.body.find("<a href=\"/\">🏠 Home</a> <a href=\"/browse\">📚 Browse</a>"), std::string::npos);
  // The label is the file's extension; a name without one, such as Makefile, is labelled txt.
  EXPECT_NE(page.body.find(">html</span>"), std::string::npos);
  EXPECT_NE(doc((root / "Makefile").string()).body.find(">txt</span>"), std::string::npos);

  // Changed between two requests of the same test, so the prefix has to be read per request and
  // not kept from the first.
  env.set("BASE_PATH", "/pastebin");
  EXPECT_EQ(body_of(doc((root / "missing.txt").string()))["configure"], "/pastebin/search-config");
  EXPECT_NE(doc((root / "page.html").string()).body.find("\n<a href=\"/pastebin/tile/nginx-fronts\">"),
            std::string::npos);
}

// ---- IPLD lookups ----

Request with_cid(const std::string& target, const std::string& cid) {
  Request r = get(target);
  // The handlers take the CID from the route parameters, which the router would normally fill. The
  // last segment of the target is therefore a mere filler.
  r.params.emplace_back("cid", cid);
  return r;
}

// The preview holds at most 500 bytes and ends on a whole character, while content_length counts
// the full file. For "wide" that is 499 + 2 + 4 = 505 bytes in total, and a preview of 499,
// because byte 500 is the first half of the two-byte letter.
TEST(Ipld, LookupPreviewCuts) {
  Spool spool;
  spool.write_file("exact.txt", std::string(500, 'a'));
  spool.write_file("longer.txt", std::string(501, 'b'));
  // "é" (2 bytes) across the 500-byte mark: cut before it.
  spool.write_file("wide.txt", std::string(499, 'c') + "\u00E9" + "tail");
  spool.write_file("binary.txt", "\xFF");
  struct Case {
    std::string cid;
    bool found;
    std::size_t content_bytes, length;
  } cases[] = {
      {"exact", true, 500, 500}, {"longer", true, 500, 501}, {"wide", true, 499, 505},
      {"binary", false, 0, 0},   {"nothing", false, 0, 0},   {"a/b", false, 0, 0},
  };
  for (const auto& c : cases) {
    Request r = with_cid("/api/ipld/cid/x", c.cid);
    auto j = body_of(h::ipld_cid(r));
    EXPECT_EQ(j["cid"], c.cid);
    if (!c.found) {
      // Compares the whole object, so an answer for an unknown name, an unreadable file or a name
      // with a slash may hold nothing beyond these two members.
      EXPECT_EQ(j, json({{"cid", c.cid}, {"found", false}})) << c.cid;
      continue;
    }
    EXPECT_EQ(j["paste_id"], c.cid);
    EXPECT_EQ(j["content"].get<std::string>().size(), c.content_bytes) << c.cid;
    EXPECT_EQ(j["content_length"], c.length) << c.cid;
  }
}

TEST(Ipld, ChainWalks) {
  Spool spool;
  // A whole CID (only such a text names a paste by its token).
  const std::string own = "bafkrei" + std::string(52, 'a');
  const std::string id = "20250101_000000_aaaaaaaaaaaa";
  // The paste's own CID stands in its header, so following the paste leads back to the same CID.
  spool.write_file(id + ".txt", "Title: t\nCID: " + own + "\n\nbody");
  // An alias file holds the id of a paste, which gives the walk a second way to reach it.
  spool.write_file("QmAlias.cid", id);
  spool.write_file("first.txt", "see\u3000bafkNext and QmLater");
  auto chain = [&](const std::string& cid) {
    Request r = with_cid("/api/ipld/resolve/x", cid);
    return body_of(h::ipld_resolve(r));
  };
  auto unknown = chain("QmNobody");
  // The start counts as the first link, so a CID that leads nowhere still gives a chain of one.
  EXPECT_EQ(unknown, json({{"chain", {"QmNobody"}}, {"resolved", 1}, {"start_cid", "QmNobody"}}));
  auto self = chain(own);
  // The walk does not stop at a CID it has already seen; the limit of 10 entries ends it, with the
  // same CID in each place.
  EXPECT_EQ(self["resolved"], 10);
  EXPECT_EQ(self["chain"], json(std::vector<std::string>(10, own)));
  auto alias = chain("QmAlias");
  EXPECT_EQ(alias["chain"][0], "QmAlias");
  // From the alias the walk goes through the paste id to the CID in that paste's header, and the
  // id itself does not show up as a link. The remaining entries repeat that CID up to the limit of
  // 10.
  EXPECT_EQ(alias["chain"][1], own);
  EXPECT_EQ(alias["resolved"], 10);
  EXPECT_EQ(chain("a/b"), json({{"chain", {"a/b"}}, {"resolved", 1}, {"start_cid", "a/b"}}));
}

// Valid JSON of any of these shapes gets 501, while a malformed body gets 400, so the body is
// parsed before the route declines.
TEST(Blackboard, BodyIsReadAndNothingIsClaimed) {
  for (const char* body : {"{}", "[]", "\"x\""}) {
    Request r = Request::with_body("POST", "/api/blackboards/tasks", body);
    r.headers.add("Content-Type", "application/json");
    auto res = h::blackboard_tasks(r);
    EXPECT_EQ(res.status, 501) << body;
    EXPECT_EQ(body_of(res)["status"], "error");
  }
  Request bad = Request::with_body("POST", "/api/blackboards/tasks", "{nope");
  bad.headers.add("Content-Type", "application/json");
  EXPECT_EQ(h::blackboard_tasks(bad).status, 400);
}

}  // namespace

namespace {

TEST_F(SearchDoc, LargeFilesGetALinkAndComeFromDisk) {
  // The bounds are shared by the whole process, so the old values are kept here to be put back at
  // the end.
  const auto saved = quillory::core::bounds();
  auto small = saved;
  // The two texts below sit on either side of this bound: 16 bytes is still shown in the page, 17
  // is not.
  small.file_view = 16;
  quillory::core::set_bounds(small);
  std::ofstream(root / "long.txt") << "seventeen bytes!!";
  std::ofstream(root / "short.txt") << "sixteen bytes!!!";
  std::ofstream(root / "huge.bin").close();
  // Growing the file by its size alone leaves a hole, so it takes up hardly any disk space. The
  // shift is done in 64 bits because 2 << 30 = 2147483648 does not fit a 32-bit int.
  fs::resize_file(root / "huge.bin", std::uint64_t{2} << 30);  // sparse: never read

  const std::string long_path = (root / "long.txt").string();
  auto page = doc(long_path);
  EXPECT_EQ(page.status, 200);
  // The path is percent-encoded for the URL first and then escaped for the attribute, which is
  // also why the separator before raw appears as an entity.
  EXPECT_NE(page.body.find("<p class=\"too-large\">file too large to show (17 bytes)</p>\n<p><a href=\"/api/search-doc?path=" +
                           qy::text::html_escape(qy::text::percent_encode(long_path)) + "&amp;raw=1\">"),
            std::string::npos)
      << page.body;
  // None of the file's text may leak into the page that replaces it.
  EXPECT_EQ(page.body.find("seventeen"), std::string::npos);
  EXPECT_NE(doc((root / "huge.bin").string()).body.find("file too large to show (2147483648 bytes)"), std::string::npos);
  EXPECT_NE(doc((root / "short.txt").string()).body.find("<pre><code>sixteen bytes!!!</code></pre>"), std::string::npos);

  // The raw file: sent from the file (the body is the file, not a string).
  Request raw = get("/api/search-doc?path=" + qy::text::percent_encode(long_path) + "&raw=1");
  auto r = h::api_search_doc(raw);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.headers.get("Content-Type"), "application/octet-stream");
  EXPECT_EQ(r.headers.get("X-Content-Type-Options"), "nosniff");
  // The content travels as a file handle with a length, so a test or caller that looks at body
  // alone sees nothing.
  EXPECT_TRUE(r.body.empty());
  ASSERT_TRUE(r.file);
  EXPECT_EQ(r.file->length, 17u);
  // Outside the roots stays refused with raw=1.
  Request outside_raw = get("/api/search-doc?path=" + qy::text::percent_encode((outside / "secret.txt").string()) + "&raw=1");
  // Asking for the raw file does not get round the root check.
  EXPECT_EQ(h::api_search_doc(outside_raw).status, 403);
  quillory::core::set_bounds(saved);
}

}  // namespace
