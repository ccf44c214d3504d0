// The lean-ctx tool-server client: endpoint and token settings, the HTTP/1.1
// exchange over loopback and the JSON-RPC reading, against scripted peers
// and the tool-server stand-in.
#include "server/cards_data/lean_ctx_rpc.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "lib/log/log.hpp"
#include "server/cards_data/composition.hpp"
#include "tests/support/scripted_peer.hpp"
#include "tests/support/support.hpp"
#include "tests/support/tool_server_standin.hpp"

namespace {

namespace lc = quillory::plugins::lean_ctx;
using qy::testing::ScriptPeer;
using qy::testing::ToolServerStandin;
using namespace std::chrono_literals;

// Expected texts are written with {port} because a peer's port is known only once it runs. Every
// occurrence is replaced, 6 being the length of the placeholder; the loop ends because a number
// never contains it.
std::string with_port(std::string text, std::uint16_t port) {
  for (std::size_t at; (at = text.find("{port}")) != std::string::npos;) text.replace(at, 6, std::to_string(port));
  return text;
}

TEST(LeanCtxTransport, SplitEndpoint) {
  struct Case {
    std::string text, out;
  };
  // Folds both outcomes into one string, so that a table row can expect either. The brackets make
  // an empty host visible: ":0" shows as "[] 0".
  auto show = [](const std::string& t) {
    auto r = lc::split_endpoint(t);
    return r ? "[" + r->first + "] " + std::to_string(r->second) : "error: " + r.error();
  };
  // The text is split at its last colon, so "a:b:65535" gives the host "a:b" and an IPv6 address
  // keeps its brackets. The port may carry a plus sign and must lie within 0 to 65535; nothing is
  // trimmed, so one trailing space makes it non-numeric.
  const std::vector<Case> cases = {
      {"127.0.0.1:8871", "[127.0.0.1] 8871"},
      {"[::1]:+80", "[[::1]] 80"},
      {":0", "[] 0"},
      {"a:b:65535", "[a:b] 65535"},
      {"127.0.0.1", "error: LEAN_CTX_MCP=127.0.0.1 is not host:port"},
      {"127.0.0.1:8871 ", "error: LEAN_CTX_MCP=127.0.0.1:8871  has no numeric port"},
      {"h:", "error: LEAN_CTX_MCP=h: has no numeric port"},
      {"h:+", "error: LEAN_CTX_MCP=h:+ has no numeric port"},
      {"h:65536", "error: LEAN_CTX_MCP=h:65536 has no numeric port"},
      {"h:-1", "error: LEAN_CTX_MCP=h:-1 has no numeric port"},
  };
  for (const auto& c : cases) EXPECT_EQ(show(c.text), c.out) << c.text;
}

// The limit is in characters, not bytes, and does not count the added "…". "éé€x" is 4 characters
// in 8 bytes; with a limit of 3 it keeps the 7 bytes of "éé€", so no character is split.
TEST(LeanCtxTransport, EllipsisCountsCharacters) {
  EXPECT_EQ(lc::ellipsis("abc", 3), "abc");
  EXPECT_EQ(lc::ellipsis("abcd", 3), "abc…");
  EXPECT_EQ(lc::ellipsis("ééé", 3), "ééé");
  EXPECT_EQ(lc::ellipsis("éé€x", 3), "éé€…");
  EXPECT_EQ(lc::ellipsis("", 0), "");
  EXPECT_EQ(lc::ellipsis("a", 0), "…");
}

TEST(LeanCtxTransport, LoopbackHosts) {
  // All of 127.x.x.x counts, the name localhost in any case of letters, and ::1 with or without
  // brackets.
  for (std::string h : {"127.0.0.1", "127.9.8.7", "localhost", "LocalHost", "::1", "[::1]"})
    EXPECT_TRUE(lc::is_loopback_host(h)) << h;
  for (std::string h : {"", "0.0.0.0", "10.0.0.1", "128.0.0.1", "example.org", "[::2]", "localhost.example"})
    EXPECT_FALSE(lc::is_loopback_host(h)) << h;
}

TEST(LeanCtxTransport, SendsOneHttp11RequestWithItsHead) {
  // One script serves the three successful exchanges below, so the test counts on the peer
  // answering each new connection in the same way.
  ScriptPeer peer(ScriptPeer::Script{{{"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"}}});
  auto r = lc::http("POST", "127.0.0.1", peer.port(), "/mcp", std::string("s3cret"), std::string("{}"));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "ok");
  // The request is compared byte for byte, so the order of the headers and the absence of others
  // are fixed as well. A new header in the client means a change here and in the GET below.
  EXPECT_EQ(peer.last_request(), with_port("POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nAccept: application/json, "
                                           "text/event-stream\r\nAccept-Encoding: identity\r\nConnection: "
                                           "close\r\nAuthorization: Bearer s3cret\r\nContent-Type: "
                                           "application/json\r\nContent-Length: 2\r\n\r\n{}",
                                           peer.port()));
  // Neither token nor body: neither header. An empty token is still sent.
  ASSERT_TRUE(lc::http("GET", "127.0.0.1", peer.port(), "/health", std::nullopt, std::nullopt));
  EXPECT_EQ(peer.last_request(), with_port("GET /health HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nAccept: application/json, "
                                           "text/event-stream\r\nAccept-Encoding: identity\r\nConnection: close\r\n\r\n",
                                           peer.port()));
  ASSERT_TRUE(lc::http("GET", "127.0.0.1", peer.port(), "/", std::string(), std::nullopt));
  EXPECT_NE(peer.last_request().find("\r\nAuthorization: Bearer \r\n"), std::string::npos);
  // A line break in the token would smuggle a header: refused, and the
  // message does not show the token.
  auto bad = lc::http("GET", "127.0.0.1", peer.port(), "/", std::string("abc\r\nX-Evil: 1"), std::nullopt);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "header Authorization holds a line break or NUL");
}

// Answers as the peer sends them, with what the client makes of them.
TEST(LeanCtxTransport, AnswersOverLoopback) {
  // out is "status body" for an answer the client accepts and "error: " with the message for one
  // it does not.
  struct Case {
    std::string answer, out;
  };
  // Holds the status line without the blank line that ends the head, so that each row can add
  // headers of its own.
  const std::string ok = "HTTP/1.1 200 OK\r\n";
  // Of two Content-Length values the last one wins, and one that is no number is ignored, so the
  // body then runs until the peer closes. Chunk sizes are hexadecimal: A is 10 bytes and 1a is 26.
  // Chunk extensions and trailers are dropped, and a body byte that is not UTF-8 becomes U+FFFD.
  // "\xFF" and "a" are separate literals because the hex escape would otherwise swallow the a.
  const std::vector<Case> cases = {
      {ok + "Content-Length: 5\r\n\r\n12345678", "200 12345"},
      // A body shorter than its length is never taken for the whole answer.
      {ok + "Content-Length: 5\r\n\r\n123", "error: reading from 127.0.0.1:{port}: connection closed before the answer ended"},
      {ok + "Content-Length: 9\r\nContent-Length: 2\r\n\r\n12345", "200 12"},
      {ok + "Content-Length: x\r\n\r\nabc", "200 abc"},
      // Transfer-Encoding wins, in any case of letters, over a length.
      {ok + "Content-Length: 2\r\nTRANSFER-ENCODING: Chunked\r\n\r\nA\r\n0123456789\r\n0\r\n\r\n", "200 0123456789"},
      {ok + "Transfer-Encoding: chunked\r\n\r\n1a;name=x\r\nabcdefghijklmnopqrstuvwxyz\r\n0\r\nTrailer: 1\r\n\r\n",
       "200 abcdefghijklmnopqrstuvwxyz"},
      {ok + "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n", "error: 127.0.0.1:{port} answered: chunk header unterminated"},
      {ok + "Transfer-Encoding: chunked\r\n\r\nx1\r\n", "error: 127.0.0.1:{port} answered: bad chunk size \"x1\""},
      {ok + "Transfer-Encoding: chunked\r\n\r\n9\r\nabc", "error: 127.0.0.1:{port} answered: chunk claims 9 B, 3 left"},
      {"HTTP/1.1 OK 200\r\n\r\n", "error: 127.0.0.1:{port} answered: bad status line \"HTTP/1.1 OK 200\""},
      {"HTTP/1.1 +202\r\n\r\n", "202 "},
      {"HTTP/1.1 200 OK\n\nbody", "error: 127.0.0.1:{port} answered: no header terminator"},
      {"", "error: 127.0.0.1:{port} answered: no header terminator"},
      {ok + "Content-Type: text/event-stream\r\n\r\ndata: {}\n\n", "200 data: {}\n\n"},
      {ok + "\r\n\xFF" "a", "200 \xEF\xBF\xBD" "a"},
  };
  for (const auto& c : cases) {
    // A fresh peer for each row, as the script is fixed when the peer is made. It closes after its
    // last step, which is what ends the bodies that have no length.
    ScriptPeer peer(ScriptPeer::Script{{{c.answer}}});
    auto r = lc::http("GET", "127.0.0.1", peer.port(), "/mcp", std::nullopt, std::nullopt);
    std::string got = r ? std::to_string(r->status) + " " + r->body : "error: " + r.error();
    // The port is filled in per row, since each peer listens on its own.
    EXPECT_EQ(got, with_port(c.out, peer.port())) << c.answer;
  }
}

TEST(LeanCtxTransport, TrickleOversizeAndRefusedConnect) {
  {
    // Every byte comes well within the read time-out; the call's deadline
    // ends it.
    quillory::plugins::composition::set_call_deadline(300ms);
    // The head gets its status line and then only single letters, never the blank line that would
    // end it. 200 letters at 20 ms each take about 4 s, far longer than the 300 ms deadline.
    std::vector<ScriptPeer::Step> drip{{"HTTP/1.1 200 OK\r\n"}};
    for (int i = 0; i < 200; ++i) drip.push_back({"x", 20ms});
    ScriptPeer peer(ScriptPeer::Script{drip});
    auto started = std::chrono::steady_clock::now();
    auto r = lc::http("GET", "127.0.0.1", peer.port(), "/mcp", std::nullopt, std::nullopt);
    // Put back before the first assertion. A failing ASSERT leaves the test at once, and the short
    // deadline would then stay in force for the tests that follow.
    quillory::plugins::composition::set_call_deadline(quillory::plugins::composition::kCallDeadline);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), with_port("reading from 127.0.0.1:{port}: no complete answer within the deadline of 300 ms", peer.port()));
    // 2 s lies between the 300 ms deadline and the 4 s that the peer needs, so it tells a call cut
    // short from one that waited for the script to end.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  }
  {
    // The body alone is exactly 16777216 bytes, which is not larger than the limit. The head takes
    // the reply over it, so the limit applies to everything received and not just to the body.
    ScriptPeer peer(ScriptPeer::Script{{{"HTTP/1.1 200 OK\r\n\r\n" + std::string(16777216, 'z')}}});
    auto r = lc::http("GET", "127.0.0.1", peer.port(), "/mcp", std::nullopt, std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "reply larger than 16777216 bytes");
  }
  {
    // Supplies a port on which the connection is refused, so the connect error comes without
    // waiting for a time-out.
    qy::testing::ClosedPort closed;
    auto r = lc::http("GET", "127.0.0.1", closed.port(), "/mcp", std::nullopt, std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), with_port("cannot connect to 127.0.0.1:{port}", closed.port()));
  }
}

class LeanCtxRpc : public ::testing::Test {
 protected:
  void SetUp() override {
    env.set("LEAN_CTX_MCP", server.endpoint());
    // The white space is deliberate: the tests expect the bare tok-1 in the request.
    env.set("LEAN_CTX_TOKEN", "  tok-1\n");
    env.unset("LEAN_CTX_TOKEN_FILE");
  }
  // Each call writes the same path, so a later token replaces the earlier one. Call it just before
  // the request that should read it.
  std::string token_file(const std::string& bytes) {
    auto path = dir.path() / "token";
    qy::testing::put(path, bytes);
    return path.string();
  }
  // Puts a result and an error into one string; the "ok: " prefix keeps a successful answer from
  // passing for an error text.
  std::string err(const std::expected<nlohmann::json, std::string>& r) { return r ? "ok: " + r->dump() : r.error(); }
  qy::testing::ScopedEnv env;
  qy::testing::TempDir dir;
  ToolServerStandin server;
};

TEST_F(LeanCtxRpc, SendsOneSortedCompactRequestWithTheTrimmedToken) {
  auto r = lc::initialize();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, ToolServerStandin::initialize_result());
  auto req = server.requests().at(0);
  EXPECT_TRUE(req.starts_with("POST /mcp HTTP/1.1\r\n")) << req;
  EXPECT_NE(req.find("\r\nAuthorization: Bearer tok-1\r\n"), std::string::npos) << req;
  // The pattern begins at the blank line, so it covers the complete body. Keys come out in
  // alphabetical order because the JSON library keeps objects sorted, and dump() without an indent
  // adds no spaces.
  EXPECT_TRUE(req.ends_with(
      "\r\n\r\n{\"id\":1,\"jsonrpc\":\"2.0\",\"method\":\"initialize\",\"params\":{\"capabilities\":{},\"clientInfo\":{"
      "\"name\":\"quillory/plugin\",\"version\":\"0.3.0\"},\"protocolVersion\":\"2025-11-25\"}}"))
      << req;

  server.set_tools(nlohmann::json::parse(R"([{"name":"ctx_read"},{"name":"ctx_tools"}])"));
  // The framing changes between the two calls, so the tool list also shows that a chunked answer
  // is put together before it is parsed.
  server.set_framing(ToolServerStandin::Framing::chunked);
  auto tools = lc::tools_list();
  ASSERT_TRUE(tools) << tools.error();
  ASSERT_EQ(tools->size(), 2u);
  EXPECT_EQ((*tools)[1]["name"], "ctx_tools");
  // The id is 1 again: it does not count up, as each request has a connection and an answer to
  // itself.
  EXPECT_TRUE(server.requests().at(1).ends_with("{\"id\":1,\"jsonrpc\":\"2.0\",\"method\":\"tools/list\",\"params\":{}}"));
}

TEST_F(LeanCtxRpc, TokenFromTheFile) {
  // SetUp supplies a token through the variable; it has to go so that the file is the only source.
  env.unset("LEAN_CTX_TOKEN");
  env.set("LEAN_CTX_TOKEN_FILE", token_file("  from-file \n"));
  ASSERT_TRUE(lc::tools_list());
  EXPECT_NE(server.requests().back().find("\r\nAuthorization: Bearer from-file\r\n"), std::string::npos);
  // A blank variable gives no token; a file of one newline gives an empty one.
  env.set("LEAN_CTX_TOKEN", " \t ");
  // The newline is trimmed away and leaves an empty token, which is still sent as a header with
  // nothing after "Bearer ". An empty file is thus not the same as having no token.
  env.set("LEAN_CTX_TOKEN_FILE", token_file("\n"));
  ASSERT_TRUE(lc::tools_list());
  EXPECT_NE(server.requests().back().find("\r\nAuthorization: Bearer \r\n"), std::string::npos);

  const std::string missing = (dir.path() / "none").string();
  env.set("LEAN_CTX_TOKEN_FILE", missing);
  // The token is read first: its failure wins over a bad endpoint, and
  // nothing is sent.
  env.set("LEAN_CTX_MCP", "no-port");
  // Counted here and compared at the end, to show that neither of the two failing calls reached
  // the server.
  const auto before = server.requests().size();
  EXPECT_EQ(err(lc::tools_list()), "cannot read lean-ctx token from " + missing + ": No such file or directory (os error 2)");
  // 0xFF cannot occur in UTF-8. The endpoint is still "no-port", so this token error too is
  // reported ahead of the bad endpoint.
  env.set("LEAN_CTX_TOKEN_FILE", token_file("\xFF\n"));
  EXPECT_EQ(err(lc::tools_list()), "cannot read lean-ctx token from " + (dir.path() / "token").string() +
                                       ": stream did not contain valid UTF-8");
  EXPECT_EQ(server.requests().size(), before);
}

TEST_F(LeanCtxRpc, WithoutAnySettingTheDefaultTokenFileIsRead) {
  // The test needs the default file to be absent. Where it exists the call would read a real token
  // and go on to connect, so the test is skipped.
  if (std::filesystem::exists("/etc/lean-ctx/http-token")) GTEST_SKIP() << "this host has a lean-ctx token";
  // SetUp has already unset LEAN_CTX_TOKEN_FILE, so with these two gone none of the three settings
  // is left.
  env.unset("LEAN_CTX_TOKEN");
  env.unset("LEAN_CTX_MCP");
  EXPECT_EQ(err(lc::initialize()),
            "cannot read lean-ctx token from /etc/lean-ctx/http-token: No such file or directory (os error 2)");
  EXPECT_EQ(lc::endpoint(), "127.0.0.1:8871");
}

TEST_F(LeanCtxRpc, EndpointErrors) {
  // Unlike the token, the endpoint is not trimmed. The message quotes it with its trailing space,
  // hence the two spaces before "has".
  env.set("LEAN_CTX_MCP", server.endpoint() + " ");
  EXPECT_EQ(err(lc::tools_list()), "LEAN_CTX_MCP=" + server.endpoint() + "  has no numeric port");
  env.set("LEAN_CTX_MCP", "\xFF:1");  // not UTF-8: the default
  EXPECT_EQ(lc::endpoint(), "127.0.0.1:8871");
  qy::testing::ClosedPort closed;
  // A refused connection is reported without the "tools/list: " prefix that failures of an
  // answered call carry.
  env.set("LEAN_CTX_MCP", "127.0.0.1:" + std::to_string(closed.port()));
  EXPECT_EQ(err(lc::tools_list()), "cannot connect to 127.0.0.1:" + std::to_string(closed.port()));
}

// How JSON-RPC answers read.
TEST_F(LeanCtxRpc, AnswerTable) {
  struct Case {
    std::string raw, out;
  };
  // Builds a complete answer with a matching Content-Length, so that a row fails or passes on its
  // status and body, not on framing. The reason phrase X shows that its wording does not matter.
  auto answer = [](int status, const std::string& body) {
    return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  };
  const std::string ep = server.endpoint();
  // The id of an answer is not compared with the 1 that was sent, and a missing result reads as
  // null. 202 fails just like 500, whose 250 letters are cut to 200 and "…". Nesting stops at the
  // 128th bracket, hence column 128. An error key wins over a result, even when it is null. Its
  // code must be an integer that fits 64 signed bits: 9223372036854775807 is shown, one more gives
  // "?", as does 1.5. A message that is not a string reads as "no message".
  const std::vector<Case> cases = {
      {answer(200, "null"), "ok: null"},
      {answer(200, R"({"jsonrpc":"2.0","id":7})"), "ok: null"},
      {answer(200, R"({"id":9,"result":[1,2]})"), "ok: [1,2]"},
      {answer(202, ""), "tools/list: HTTP 202 from " + ep + "/mcp: "},
      {answer(500, std::string(250, 'e')), "tools/list: HTTP 500 from " + ep + "/mcp: " + std::string(200, 'e') + "…"},
      {answer(200, "event: message\ndata: {}\n\n"),
       "tools/list: " + ep + "/mcp answered unparseable JSON: expected value at line 1 column 1"},
      {answer(200, std::string(200, '[') + std::string(200, ']')),
       "tools/list: " + ep + "/mcp answered unparseable JSON: recursion limit exceeded at line 1 column 128"},
      {answer(200, R"({"error":{"code":-32000,"message":"boom"},"result":{}})"), "tools/list: MCP error -32000: boom"},
      {answer(200, R"({"error":null})"), "tools/list: MCP error ?: no message"},
      {answer(200, R"({"error":{"code":1.5,"message":7}})"), "tools/list: MCP error ?: no message"},
      {answer(200, R"({"error":{"code":9223372036854775808,"message":"big"}})"), "tools/list: MCP error ?: big"},
      {answer(200, R"({"error":{"code":9223372036854775807}})"), "tools/list: MCP error 9223372036854775807: no message"},
  };
  for (const auto& c : cases) {
    server.set_raw("tools/list", c.raw);
    EXPECT_EQ(err(lc::mcp_rpc("tools/list", nlohmann::json::object())), c.out) << c.raw;
  }
  // An event stream is a body the client does not read.
  server.clear_raw("tools/list");
  server.set_framing(ToolServerStandin::Framing::event_stream);
  EXPECT_EQ(err(lc::tools_list()), "tools/list: " + ep + "/mcp answered unparseable JSON: expected value at line 1 column 1");
}

// A tool server off this host gets the token over plain HTTP: one warning,
// at the first call, naming the endpoint and never the token.
TEST_F(LeanCtxRpc, ARemoteEndpointIsWarnedAboutOnce) {
  qy::log::Capture capture("warn");
  // The note that the warning was given outlives a single call, so an earlier test could have used
  // it up. Resetting it makes this test independent of the order in which tests run.
  lc::reset_remote_warning();
  ASSERT_TRUE(lc::tools_list());
  EXPECT_TRUE(capture.lines().empty());
  // 0.0.0.0 is not a loopback name, yet reaches this machine.
  qy::testing::ClosedPort closed;
  // The port is closed, so both calls below fail quickly. The warning still has to appear, which
  // shows that it does not depend on a successful connection.
  const std::string remote = "0.0.0.0:" + std::to_string(closed.port());
  env.set("LEAN_CTX_MCP", remote);
  EXPECT_FALSE(lc::tools_list());
  EXPECT_FALSE(lc::tools_list());
  auto lines = capture.lines();
  // Two calls but one line: the second call finds that the warning has already been given.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("the lean-ctx tool server \"" + remote + "\" is not on a loopback address"), std::string::npos)
      << lines[0];
  EXPECT_EQ(lines[0].find("tok-1"), std::string::npos);
  // Leaves the warning unused again for whatever test runs next in this process.
  lc::reset_remote_warning();
}

}  // namespace
