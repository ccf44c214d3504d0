/*
 * Tests the providers that answer tile requests, above all exec and http, with the helpers around
 * them for URLs, credentials and the not-found page. Exec cases run real commands from a temporary
 * directory; http cases talk to a small server that the fixture starts on the loopback interface
 * for each test. Both paths end in a result that holds either a TileResponse or an error text. An
 * error status sent by the upstream still counts as a response, while a failed start, a non-zero
 * exit, a refused connection or an overrun time limit is an error.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "lib/http/server.hpp"
#include "lib/text/text.hpp"
#include "server/tiles/mount_table.hpp"
#include "server/tiles/providers.hpp"
#include "server/tiles/static_files.hpp"
#include "server/tiles/tests/support.hpp"

namespace mt = quillory::tile_mount;
using tiles_test::ScopedEnv;
using tiles_test::TempDir;

namespace {

// The origin matters although no file is written there: a command runs in the directory that holds
// the mount document.
mt::Mount exec_mount(const TempDir& dir, std::vector<std::string> command, std::uint64_t timeout_ms = 3000) {
  mt::Mount m;
  m.doc.name = "m";
  m.doc.provider.v = mt::ExecProvider{std::move(command), timeout_ms};
  m.origin = dir.path / "m.json";
  return m;
}

mt::Result<mt::TileResponse> run_sh(const TempDir& dir, const std::string& script,
                                    std::uint64_t timeout_ms = 3000, std::string path = "a/b") {
  mt::MountTable table;
  auto m = exec_mount(dir, {"/bin/sh", "-c", script}, timeout_ms);
  return mt::call(table, m, mt::TileRequest::make("m", "GET", std::move(path), {{"q", "1"}}, std::nullopt));
}

}  // namespace

TEST(TileJoinUrl, Cases) {
  struct Case {
    std::string base, tail, expected;
  } cases[] = {
      {"http://127.0.0.1:8870/", "", "http://127.0.0.1:8870"},
      {"http://127.0.0.1:9/api/?k=1", "a b/c", "http://127.0.0.1:9/api/a%20b/c?k=1"},
      {"https://127.0.0.1:9///", "x//y", "https://127.0.0.1:9/x//y"},
      {"http://127.0.0.1:9", "é/%", "http://127.0.0.1:9/%C3%A9/%25"},
      {"ftp://127.0.0.1/", "", "upstream 'ftp://127.0.0.1/' is not http(s)"},
      {"http://127.0.0.1:9", "../x", "path escapes the mount"},
  };
  for (const auto& c : cases) {
    // Trailing slashes of the base go, the tail's own slashes stay, and a query on the base moves
    // behind the tail. Escaping works on bytes, so é gives %C3%A9. For a refused pair the error
    // text is compared instead.
    auto r = mt::join_url(c.base, c.tail);
    EXPECT_EQ(r ? *r : r.error(), c.expected) << c.base << " + " << c.tail;
  }
}

TEST(TileCallerCredentials, CopiesOnlyUsableCredentialHeaders) {
  qy::http::Request r;
  r.headers.add("Authorization", "");
  r.headers.add("Authorization", "Bearer second");  // only the first value is looked at
  r.headers.add("X-Agent-Token", "tok\xc3\xa9");
  r.headers.add("Cookie", "a=b");
  r.headers.add("X-Other", "x");
  // Authorization is lost because its first value is empty, the agent token because its value
  // isn't ASCII, and X-Other because it isn't a credential header. Names come out in lower case.
  EXPECT_EQ(mt::caller_credentials(r), (std::map<std::string, std::string>{{"cookie", "a=b"}}));

  qy::http::Request all;
  all.headers.add("authorization", "Bearer t\tx");
  all.headers.add("x-agent-token", "agent");
  EXPECT_EQ(mt::caller_credentials(all),
            (std::map<std::string, std::string>{{"authorization", "Bearer t\tx"}, {"x-agent-token", "agent"}}));
}

TEST(TileLoopbackUrl, OnlyLoopbackHosts) {
  for (auto u : {"http://127.0.0.1:1/", "http://127.9.8.7", "https://[::1]:8/x", "http://LOCALHOST:1?x",
                 "http://user@127.0.0.1:5/"})
    EXPECT_TRUE(mt::loopback_url(u)) << u;
  // The parsed host decides, not how the text looks: the loopback address is no help as the start
  // of a longer name, as a user name before the @ or inside the path. Its IPv4-mapped IPv6 form is
  // refused too.
  for (auto u : {"http://10.0.0.1/", "http://127.0.0.1.example.net/", "http://[::ffff:127.0.0.1]/",
                 "http://127.0.0.1@evil.example/", "http://example.com/127.0.0.1"})
    EXPECT_FALSE(mt::loopback_url(u)) << u;
}

TEST(TileNotFound, EscapesMessageAndLinksBasePath) {
  ScopedEnv bp("BASE_PATH", "/paste");
  auto r = mt::not_found("no <mount>");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.headers.get("content-type"), "text/html; charset=utf-8");
  EXPECT_NE(r.body.find("<p>no &lt;mount&gt;</p>"), std::string::npos);
  EXPECT_NE(r.body.find("href=\"/paste/tiles\""), std::string::npos);
}

TEST(TileCall, BuiltinNeverReachesAProvider) {
  mt::MountTable table;
  mt::Mount m;
  m.doc.provider.v = mt::BuiltinProvider{"/some/route"};
  // Nothing runs for a builtin mount; the result is an error that carries the route behind a fixed
  // prefix.
  auto r = mt::call(table, m, mt::TileRequest::make("b", "GET", "", {}, std::nullopt));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "builtin:/some/route");
}

TEST(TileExec, AnswersAndFailures) {
  TempDir dir;
  struct Case {
    std::string script;
    std::uint64_t timeout_ms;
    std::string error;      // expected error text; empty: success
    std::string body_part;  // expected inside the body on success
  } cases[] = {
      // Ignores its input and answers JSON.
      {R"(echo '{"html":"<b>hi</b>"}')", 3000, "", "<b>hi</b>"},
      // Reads the request line from standard input.
      {R"(read line; echo "got $line")", 3000, "",
       R"(got {"protocol":"jolv-tile/1","mount":"m","method":"GET","path":"a/b","query":{"q":"1"},"body":null})"},
      {"echo oops >&2; exit 3", 3000, "/bin/sh exited with 3: oops", ""},
      {"kill -9 $$", 3000, "/bin/sh exited with -1: ", ""},
      // The limit floor is 50 ms; the message names the document's value.
      {"sleep 5", 0, "/bin/sh: timed out after 0 ms", ""},
  };
  for (const auto& c : cases) {
    // A process ended by a signal is reported as exit -1. The standard error text follows the
    // colon with its line end trimmed, and nothing follows when the script wrote none.
    auto r = run_sh(dir, c.script, c.timeout_ms);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.script << ": " << r.error();
      EXPECT_EQ(r->status, 200);
      EXPECT_NE(r->body.find(c.body_part), std::string::npos) << r->body;
    } else {
      ASSERT_FALSE(r) << c.script;
      EXPECT_EQ(r.error(), c.error);
    }
  }
  mt::MountTable table;
  auto none = mt::call(table, exec_mount(dir, {}), mt::TileRequest::make("m", "GET", "", {}, std::nullopt));
  EXPECT_EQ(none.error(), "exec provider has no command");
  auto missing = mt::call(table, exec_mount(dir, {"/nonexistent/tile-prog"}),
                          mt::TileRequest::make("m", "GET", "", {}, std::nullopt));
  ASSERT_FALSE(missing);
  // The prefix alone is checked; the reason for the failed start comes after it.
  EXPECT_TRUE(missing.error().starts_with("spawn /nonexistent/tile-prog: ")) << missing.error();
}

TEST(TileExec, StderrTailIsTheLast400Characters) {
  TempDir dir;
  // printf with %.0s consumes each number without printing it, so é comes out 450 times after 1000
  // x. The last 400 characters are then nothing but é, 800 bytes in all; a limit counted in bytes
  // would leave 200.
  auto r = run_sh(dir, "head -c 1000 /dev/zero | tr '\\0' x >&2; printf 'é%.0s' $(seq 1 450) >&2; exit 1");
  ASSERT_FALSE(r);
  std::string prefix = "/bin/sh exited with 1: ";
  ASSERT_TRUE(r.error().starts_with(prefix));
  std::string tail = r.error().substr(prefix.size());
  std::string expected;
  for (int i = 0; i < 400; ++i) expected += "é";
  EXPECT_EQ(tail, expected);
}

TEST(TileExec, EnvironmentPathAndWorkingDirectory) {
  TempDir dir;
  // A program name without "/" is found on the fixed search path.
  mt::MountTable table;
  auto m = exec_mount(dir, {"env"});
  auto r = mt::call(table, m, mt::TileRequest::make("m", "GET", "x/y", {}, std::nullopt));
  ASSERT_TRUE(r) << r.error();
  std::vector<std::string> lines;
  std::istringstream in(r->body);
  for (std::string l; std::getline(in, l);)
    if (!l.empty()) lines.push_back(l);
  // env promises no order, hence the sort. The exact comparison also shows that nothing else from
  // the test's own environment reaches the program.
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{"PATH=/run/current-system/sw/bin:/usr/bin:/bin",
                                             "TILE_MOUNT=m", "TILE_PATH=x/y", "TILE_PROTOCOL=jolv-tile/1"}));
  auto pwd = run_sh(dir, "pwd");
  ASSERT_TRUE(pwd);
  // The shell prints the resolved path, which can differ from dir.path when the temporary
  // directory lies behind a symbolic link.
  EXPECT_EQ(qy::text::trim(pwd->body), std::filesystem::canonical(dir.path).string());
}

TEST(TileExec, LongOutputIsCutOnACharacterBoundary) {
  TempDir dir;
  // "aé" repeated: byte 2097152 falls inside a character.
  auto r = run_sh(dir, "yes aé | tr -d '\\n' | head -c 3145728");
  ASSERT_TRUE(r) << r.error();
  // Each unit is 3 bytes and 2097152 = 3 * 699050 + 2, so the cut falls after an a and the first
  // byte of é. That byte is dropped, leaving 2097151, while the header names the cap.
  EXPECT_EQ(r->body.size(), 2097151u);
  EXPECT_TRUE(qy::text::is_valid_utf8(r->body));
  EXPECT_EQ(r->headers.at("x-tile-truncated"), "2097152");
}

// ---- the http provider against a stand-in upstream ---------------------------

namespace {

class Upstream : public ::testing::Test {
 protected:
  void SetUp() override {
    qy::http::Router r;
    auto echo = [](qy::http::Request& req) {
      nlohmann::json j;
      j["method"] = req.method;
      j["target"] = req.target;
      for (const char* h : {"authorization", "x-agent-token", "cookie", "content-type"})
        if (auto v = req.header(h)) j[h] = std::string(*v);
      auto body = req.read_all(1 << 20);
      j["body"] = body ? *body : "";
      return qy::http::Response::json(200, j.dump());
    };
    for (const char* m : {"GET", "POST", "PUT", "DELETE", "PATCH"}) {
      r.route(m, "/echo", echo);
      r.route(m, "/echo/{rest:.*}", echo);
    }
    r.get("/missing", [](qy::http::Request&) {
      auto res = qy::http::Response::text(404, "gone");
      res.header("Set-Cookie", "a=b");
      // A value outside ASCII, and then one header sent twice, to see what the provider keeps.
      res.header("X-Bad", "caf\xc3\xa9");
      res.header("X-Two", "1");
      res.header("X-Two", "2");
      return res;
    });
    r.get("/untyped", [](qy::http::Request&) { return qy::http::Response::empty(200); });
    r.get("/slow", [](qy::http::Request&) {
      std::this_thread::sleep_for(std::chrono::milliseconds(400));
      return qy::http::Response::text(200, "late");
    });
    r.get("/big", [](qy::http::Request&) {
      std::string body;
      while (body.size() < 3 * 1024 * 1024) body += "a\xc3\xa9";
      return qy::http::Response::text(200, body);
    });
    server = std::make_unique<qy::http::Server>(qy::http::App(std::move(r)));
    // Port 0 lets the system pick a free port, so base can be built only after bind has succeeded.
    ASSERT_TRUE(server->bind("127.0.0.1:0"));
    server->start();
    base = "http://127.0.0.1:" + std::to_string(server->port());
  }
  void TearDown() override {
    server->stop();
    server->wait();
  }
  mt::Result<mt::TileResponse> send(std::string provider_base, std::string method, std::string path,
                                    std::map<std::string, std::string> query = {},
                                    std::optional<std::string> body = std::nullopt,
                                    std::map<std::string, std::string> forward = {},
                                    std::uint64_t timeout_ms = 3000) {
    auto req = mt::TileRequest::make("h", std::move(method), std::move(path), std::move(query), std::move(body));
    req.forward_headers = std::move(forward);
    return mt::call_http(mt::HttpProvider{std::move(provider_base), timeout_ms}, req);
  }
  nlohmann::json echoed(const mt::Result<mt::TileResponse>& r) {
    EXPECT_TRUE(r) << (r ? "" : r.error());
    // A failed result has no body to parse, so leave before it is used; the check above has
    // already marked the test as failed.
    if (!r) return {};
    EXPECT_EQ(r->status, 200);
    return nlohmann::json::parse(r->body);
  }
  std::unique_ptr<qy::http::Server> server;
  std::string base;
};

}  // namespace

TEST_F(Upstream, JoinsPathAndQuery) {
  auto j = echoed(send(base + "/echo/api/?k=1", "GET", "a b/c", {{"x", "1 2"}, {"a", "&"}}));
  // The base's own query comes first, then the request's values in key order, a before x. The
  // ampersand inside a value becomes %26, so it can't split the query.
  EXPECT_EQ(j["target"], "/echo/api/a%20b/c?k=1&a=%26&x=1%202");
  EXPECT_EQ(echoed(send(base + "/echo/", "GET", "", {{"q", "v"}}))["target"], "/echo?q=v");
}

TEST_F(Upstream, MethodsBodiesAndCredentials) {
  struct Case {
    std::string method, sent;
  } cases[] = {{"POST", "POST"}, {"PUT", "PUT"}, {"DELETE", "DELETE"}, {"PATCH", "GET"}, {"HEAD", "GET"},
               {"post", "GET"}};
  // POST, PUT and DELETE go out as written. PATCH, HEAD and the lower-case post are sent as GET,
  // so the match is exact.
  for (const auto& c : cases) EXPECT_EQ(echoed(send(base + "/echo", c.method, "x"))["method"], c.sent) << c.method;

  auto j = echoed(send(base + "/echo", "POST", "x", {}, "hello é"));
  EXPECT_EQ(j["body"], "hello é");
  EXPECT_EQ(j["content-type"], "text/plain; charset=utf-8");

  auto creds = echoed(send(base + "/echo", "GET", "x", {}, std::nullopt,
                           {{"authorization", "Bearer abc"}, {"cookie", "jolv_session=s"}}));
  EXPECT_EQ(creds["authorization"], "Bearer abc");
  EXPECT_EQ(creds["cookie"], "jolv_session=s");
  // A content type is sent along with a body, as the POST above shows, and left out when there is
  // none.
  EXPECT_FALSE(creds.contains("content-type"));
}

TEST_F(Upstream, ErrorStatusHeadersAndTypes) {
  auto r = send(base, "GET", "missing");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->status, 404);
  EXPECT_EQ(r->body, "gone");
  EXPECT_EQ(r->content_type, "text/plain; charset=utf-8");
  EXPECT_EQ(r->headers.at("content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(r->headers.at("set-cookie"), "a=b");
  // Of two headers with the same name the last is kept. Headers that belong to the connection or
  // the framing are dropped, and so is the one with a value outside ASCII.
  EXPECT_EQ(r->headers.at("x-two"), "2");
  EXPECT_FALSE(r->headers.contains("content-length"));
  EXPECT_FALSE(r->headers.contains("connection"));
  EXPECT_FALSE(r->headers.contains("x-bad"));

  auto untyped = send(base, "GET", "untyped");
  ASSERT_TRUE(untyped);
  EXPECT_EQ(untyped->content_type, "application/octet-stream");
}

TEST_F(Upstream, TruncationTimeoutAndRefusedConnections) {
  auto big = send(base, "GET", "big");
  ASSERT_TRUE(big) << big.error();
  EXPECT_EQ(big->headers.at("x-tile-truncated"), "2097152");
  // The first 2,097,152 bytes end inside an "é": its lead byte reads as U+FFFD.
  std::string kept;
  for (int i = 0; i < 699050; ++i) kept += "a\xc3\xa9";
  kept += "a\xEF\xBF\xBD";
  // Exec drops a split character, but the http provider replaces it: 2097150 + 1 + 3 = 2097154
  // bytes, two more than the cap.
  EXPECT_EQ(big->body.size(), kept.size());
  // Compared inside EXPECT_TRUE so that a failure doesn't print two bodies of about 2 MB.
  EXPECT_TRUE(big->body == kept);

  auto slow = send(base, "GET", "slow", {}, std::nullopt, {}, 0);
  ASSERT_FALSE(slow);
  EXPECT_TRUE(slow.error().starts_with("upstream " + base + ": ")) << slow.error();

  // Nothing is expected to listen on port 1. The error repeats the base as given, trailing slash
  // included, and the text after it is left open.
  auto refused = send("http://127.0.0.1:1/", "GET", "x");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("upstream http://127.0.0.1:1/: ")) << refused.error();
}
