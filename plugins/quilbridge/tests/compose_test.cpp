/*
 * Checks how a composition argument is read, fetched if need be, and relayed to the tile service.
 * An argument is first split into source, paste id and base path; a missing source is fetched from
 * the paste server by id, and the text is then posted with the id and base path percent-encoded in
 * the query. Scripted peers stand in for both servers, so the tests can compare the exact requests
 * sent as well as the answers. Failures come back as one-line errors that name the request that
 * failed.
 */
#include "plugins/quilbridge/compose.hpp"

#include <gtest/gtest.h>

#include "tests/support/scripted_peer.hpp"
#include "tests/support/support.hpp"

namespace {

using qy::testing::ScriptPeer;
using quilbridge::Json;
namespace compose = quilbridge::compose;

// Encoding works byte by byte: letters, digits and "-._~" stay, and every other byte becomes %
// with two uppercase hex digits, so "é", two bytes in UTF-8, gives %C3%A9. The slash is encoded
// too, which keeps an id with a slash in one path segment.
TEST(QuilbridgeCompose, Encode) {
  struct Case {
    const char* in;
    const char* out;
  };
  for (const Case& c : {Case{"a b/c", "a%20b%2Fc"}, Case{"é", "%C3%A9"}, Case{"", ""}, Case{"AZaz09-._~", "AZaz09-._~"},
                        Case{"/a/b", "%2Fa%2Fb"}, Case{"\n+&=?%", "%0A%2B%26%3D%3F%25"}})
    EXPECT_EQ(compose::encode(c.in), c.out) << c.in;
}

TEST(QuilbridgeCompose, ArgumentForms) {
  // A null error marks a form that must be accepted. Otherwise the three field pointers are null
  // and must not be compared, which is why the loop continues right after checking the message.
  struct Case {
    const char* args;
    const char* source;
    const char* paste_id;
    const char* base_path;
    const char* error;
  };
  // Plain text is trimmed, while a JSON string is taken as the composition itself. An empty or
  // non-string source falls back to the tile request's body, and a non-string id reads as empty.
  // Text that parses as JSON of another kind, such as 12 or null, is refused, not composed as
  // text. An empty tile body has its own message, distinct from that for an object with no usable
  // key.
  const Case cases[] = {
      {"  protocol = \"composition/1\"\n", "protocol = \"composition/1\"", "", "", nullptr},
      {R"("the text")", "the text", "", "", nullptr},
      {R"({"source":"","paste_id":"abc"})", "", "abc", "", nullptr},
      {R"({"source":"s","paste_id":"abc","base_path":"/a/b"})", "s", "abc", "/a/b", nullptr},
      {R"({"protocol":"jolv-tile/1","method":"POST","body":"tile body","source":""})", "tile body", "", "", nullptr},
      {R"({"source":5,"body":"b","paste_id":7})", "b", "", "", nullptr},
      {" \n ",
       nullptr, nullptr, nullptr,
       R"(pastebin_compose needs a composition: pass the text, or JSON {"source": "protocol = \"composition/1\"…"} or {"paste_id": "…"})"},
      {R"({"protocol":"jolv-tile/1","body":""})", nullptr, nullptr, nullptr,
       R"(the tile request carries no composition: POST the text to its body, or call `pastebin_compose {"paste_id": "…"}`)"},
      {R"({"base_path":"/x"})", nullptr, nullptr, nullptr,
       "JSON argument has neither `source` nor `paste_id` (and no tile `body`)"},
      {"[1]", nullptr, nullptr, nullptr, "pastebin_compose: JSON must be an object or a string"},
      {"null", nullptr, nullptr, nullptr, "pastebin_compose: JSON must be an object or a string"},
      {"12", nullptr, nullptr, nullptr, "pastebin_compose: JSON must be an object or a string"},
  };
  for (const auto& c : cases) {
    auto r = compose::read_argument(c.args);
    if (c.error) {
      ASSERT_FALSE(r) << c.args;
      EXPECT_EQ(r.error(), c.error);
      continue;
    }
    ASSERT_TRUE(r) << c.args << ": " << r.error();
    EXPECT_EQ(r->source, c.source) << c.args;
    EXPECT_EQ(r->paste_id, c.paste_id) << c.args;
    EXPECT_EQ(r->base_path, c.base_path) << c.args;
  }
}

// The request line and body of a recorded request.
std::string line_of(const std::string& request) { return request.substr(0, request.find("\r\n")); }
// The request must hold the blank line that ends its headers; the 4 steps over those CRLF bytes.
std::string body_of(const std::string& request) { return request.substr(request.find("\r\n\r\n") + 4); }

TEST(QuilbridgeCompose, RelaysToTheTileService) {
  // In a successful answer "@" stands for the endpoint, whose port is known only once the peer has
  // started.
  struct Case {
    std::string reply;
    std::string args;
    std::string want;  // the answer, or the error after "POST {endpoint}"
    bool fails;
  };
  // Longer than the 300 characters that the error quotes, so the cut is visible.
  const std::string long_body(400, 'z');
  // The outer "ok" is true only when the reply's own "ok" is the boolean true: the string "true"
  // gives false despite status 200. A 422 with a JSON body is a relayed answer, not an error. A
  // body that is not JSON fails the call, with one message for the 500 and another for the 200.
  const Case cases[] = {
      {qy::testing::http_answer(200, R"({"ok":true,"tiles":[]})"), "protocol = \"composition/1\"",
       R"({"compose":{"ok":true,"tiles":[]},"endpoint":"@?paste_id=&base_path=","ok":true,"status":200})", false},
      {qy::testing::http_answer(422, R"({"ok":false,"errors":["x"]})"),
       R"({"source":"s","paste_id":"a b/c","base_path":"/a/b"})",
       R"({"compose":{"errors":["x"],"ok":false},"endpoint":"@?paste_id=a%20b%2Fc&base_path=%2Fa%2Fb","ok":false,"status":422})",
       false},
      {qy::testing::http_answer(200, R"({"ok":"true"})"), "t",
       R"({"compose":{"ok":"true"},"endpoint":"@?paste_id=&base_path=","ok":false,"status":200})", false},
      {qy::testing::http_answer(500, long_body), "t", " answered 500: " + std::string(300, 'z') + " (is dazu-tessoran running?)",
       true},
      {qy::testing::http_answer(200, "<html>"), "t",
       " answered 200 with a body that is not JSON (expected value at line 1 column 1)", true},
  };
  for (const auto& c : cases) {
    ScriptPeer tessoran(ScriptPeer::Script{{{c.reply}}, false});
    quilbridge::Paths paths;
    // Each case carries its own source, so the paste server at this address is not needed, even
    // where a paste id is given too.
    paths.base = "http://127.0.0.1:9";
    paths.compiler = tessoran.base();
    const std::string endpoint = tessoran.base() + "/api/compose";
    auto r = compose::compose(paths, c.args);
    if (c.fails) {
      ASSERT_FALSE(r) << c.args;
      // The failing cases pass neither id nor base path, so both query values are empty.
      EXPECT_EQ(r.error(), "POST " + endpoint + "?paste_id=&base_path=" + c.want);
    } else {
      ASSERT_TRUE(r) << c.args << ": " << r.error();
      std::string want = c.want;
      want.replace(want.find('@'), 1, endpoint);
      EXPECT_EQ(r->dump(), want);
    }
    auto req = tessoran.last_request();
    EXPECT_NE(req.find("\r\nContent-Type: text/plain; charset=utf-8\r\n"), std::string::npos) << req;
  }
}

TEST(QuilbridgeCompose, FetchesByPasteIdFirst) {
  // Only the encoded path finds the paste; an id sent with its slash bare would get the 404.
  ScriptPeer paste_server([](const std::string& req) {
    if (line_of(req) == "GET /raw/a%20b%2Fc HTTP/1.1")
      return ScriptPeer::Script{{{qy::testing::http_answer(200, "protocol = \"composition/1\"\n")}}, false};
    return ScriptPeer::Script{{{qy::testing::http_answer(404, "no")}}, false};
  });
  ScriptPeer tessoran(ScriptPeer::Script{{{qy::testing::http_answer(200, R"({"ok":true})")}}, false});
  quilbridge::Paths paths;
  paths.base = paste_server.base();
  paths.compiler = tessoran.base();
  auto r = compose::compose(paths, R"({"paste_id":"a b/c"})");
  ASSERT_TRUE(r) << r.error();
  // The id is used twice, in the fetch path and in the query. The fetched text is posted
  // unchanged, final newline included, unlike text passed as the argument, which is trimmed.
  EXPECT_EQ(line_of(tessoran.last_request()), "POST /api/compose?paste_id=a%20b%2Fc&base_path= HTTP/1.1");
  EXPECT_EQ(body_of(tessoran.last_request()), "protocol = \"composition/1\"\n");
  // A source beside the id is posted as it is; nothing is fetched.
  std::size_t fetched = paste_server.requests().size();
  ASSERT_TRUE(compose::compose(paths, R"({"source":"own","paste_id":"abc"})"));
  EXPECT_EQ(paste_server.requests().size(), fetched);
  EXPECT_EQ(body_of(tessoran.last_request()), "own");

  auto missing = compose::compose(paths, R"({"paste_id":"nope"})");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "GET " + paste_server.base() + "/raw/nope answered 404 — no such paste, or no pastebin at " +
                                 paste_server.base());
  qy::testing::ClosedPort closed;
  paths.compiler = "http://127.0.0.1:" + std::to_string(closed.port());
  auto down = compose::compose(paths, "t");
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error(), "POST " + paths.compiler + "/api/compose?paste_id=&base_path=: connect 127.0.0.1:" +
                              std::to_string(closed.port()) + ": Connection refused (os error 111)");
  // The scheme is refused from the URL alone, so the host name never has to resolve, and the error
  // has no "POST" prefix.
  paths.compiler = "https://tiles:8870";
  EXPECT_EQ(compose::compose(paths, "t").error(),
            "https://tiles:8870: this plugin speaks plain HTTP over loopback; a TLS stack is not linked into it (ask "
            "the service on http://)");
}

}  // namespace
