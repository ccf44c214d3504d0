/*
 * Checks the server-sent events reader, first against the project's own server and then against
 * scripted peers that control the exact bytes and their timing. The reader removes the HTTP body
 * framing, splits the stream into events, and keeps comments and the decoded body for inspection.
 * A missing event can mean that the wait ran out or that the stream ended, so the tests pair
 * next() with ended() and failure().
 */
#include "tests/support/sse.hpp"

#include <gtest/gtest.h>

#include "tests/support/loopback.hpp"
#include "tests/support/scripted_peer.hpp"
#include "tests/support/support.hpp"

using namespace qy::testing;
using namespace std::chrono_literals;

namespace {

TEST(SseReader, ReadsTheServersEventStream) {
  qy::http::Router router;
  router.get("/events", [](qy::http::Request&) {
    return qy::http::Response::events([](qy::http::Sink& sink) {
      // Chained with && so that writing stops at the first piece the sink fails to take.
      return sink.event("a\nb") && sink.event("x", "ping") && sink.write(": keep-alive\n\n");
    });
  });
  LoopbackServer server{qy::http::App(std::move(router))};
  auto sse = SseReader::open(server.base_url() + "/events");
  ASSERT_TRUE(sse) << sse.error();
  EXPECT_EQ(sse->status(), 200);
  EXPECT_EQ(sse->header("Content-Type"), "text/event-stream");
  auto first = sse->next();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->type, "message");
  // The line break travels as two data lines, as the raw body below shows, and the reader joins
  // them again.
  EXPECT_EQ(first->data, "a\nb");
  auto second = sse->next();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->type, "ping");
  EXPECT_EQ(second->data, "x");
  // A comment produces no event, so after it the reader finds just the end of the stream.
  EXPECT_EQ(sse->next(), std::nullopt);
  EXPECT_TRUE(sse->ended());
  EXPECT_EQ(sse->failure(), "");
  EXPECT_EQ(sse->comments(), std::vector<std::string>{" keep-alive"});
  EXPECT_EQ(sse->body(), "data: a\ndata: b\n\nevent: ping\ndata: x\n\n: keep-alive\n\n");
}

// Any extra header must bring its own CRLF, because the blank line that ends the head follows
// directly.
std::string head(const std::string& extra = "") {
  return "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n" + extra + "\r\n";
}

// The parsing rules a browser's EventSource follows, over a close-delimited
// body that arrives in pieces (a CRLF split between two of them).
TEST(SseReader, ParsesFieldsLineEndsAndIdsAsABrowserDoes) {
  // The stream opens with a byte order mark, which must not become part of the first field name.
  // In that piece the literal is split because the d and a of "data" are hex digits and would be
  // read as part of the escape. The later pieces mix CR, LF and CRLF line ends.
  ScriptPeer peer(ScriptPeer::Script{{
      {head() + "\xEF\xBB\xBF" "data:no space\r\n", 0ms},
      {"\r", 10ms},
      {"\nid: 7\rretry: 1500\revent: up\ndata\ndata: two\n\n", 10ms},
      {": comment\nretry: x1\nunknown: field\ndata: after id\n\n", 10ms},
      {"id\ndata: cleared id\n\n\n\ndata: unfinished", 10ms},
  }});
  auto sse = SseReader::open(peer.base() + "/s");
  ASSERT_TRUE(sse) << sse.error();
  std::vector<SseEvent> got;
  while (auto ev = sse->next(5s)) got.push_back(*ev);
  EXPECT_TRUE(sse->ended());
  // Blank lines without data before them make no event, and the unfinished data at the end is
  // dropped because no blank line closes it.
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].data, "no space");
  EXPECT_EQ(got[0].id, "");
  EXPECT_EQ(got[1].type, "up");
  EXPECT_EQ(got[1].data, "\ntwo");  // "data" alone is an empty line of data
  EXPECT_EQ(got[1].id, "7");
  EXPECT_EQ(got[1].retry, 1500);
  EXPECT_EQ(got[2].type, "message");
  EXPECT_EQ(got[2].data, "after id");
  EXPECT_EQ(got[2].id, "7");  // the last id carries over
  // "x1" is not a number and is ignored, and the earlier 1500 does not carry over as the id does.
  EXPECT_EQ(got[2].retry, std::nullopt);
  // An id field without a value resets the remembered id.
  EXPECT_EQ(got[3].id, "");
  EXPECT_EQ(got[3].data, "cleared id");
  EXPECT_EQ(sse->comments(), std::vector<std::string>{" comment"});
  // rfind at position 0 tests for a prefix without searching further.
  EXPECT_EQ(peer.last_request().rfind("GET /s HTTP/1.1\r\n", 0), 0u);
  EXPECT_NE(peer.last_request().find("\r\nAccept: text/event-stream\r\n"), std::string::npos);
}

TEST(SseReader, ChunkedAndLengthFramedBodies) {
  ScriptPeer chunked(ScriptPeer::Script{{
      {head("Transfer-Encoding: chunked\r\n") + "5\r\ndata:\r\n", 0ms},
      {"8;ext=1\r\n one\n\nda\r\n", 10ms},
      {"9\r\nta: two\n\n\r\n0\r\n\r\n", 10ms},
  }, true});
  auto c = SseReader::open(chunked.base() + "/c");
  ASSERT_TRUE(c) << c.error();
  // The first event spans two chunks: "data:" is 5 bytes and the next chunk's 8 are " one", two
  // newlines and "da". The "ta: two" that completes the second field name comes in the third
  // chunk, and the chunk extension is skipped.
  EXPECT_EQ(c->next()->data, "one");
  EXPECT_EQ(c->next()->data, "two");
  EXPECT_TRUE(c->wait_end(2s));  // the final chunk ends it; the peer still holds the connection
  EXPECT_EQ(c->failure(), "");

  ScriptPeer sized(ScriptPeer::Script{{{head("Content-Length: 14\r\n") + "data: in\n\ndata: past", 0ms}}, true});
  auto s = SseReader::open(sized.base() + "/l");
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(s->next()->data, "in");
  EXPECT_EQ(s->next(), std::nullopt);
  EXPECT_TRUE(s->ended());
  // The first event takes 10 of the 14 bytes, so the body stops after the next "data", although
  // the peer sent more and keeps the connection open.
  EXPECT_EQ(s->body(), "data: in\n\ndata");

  // The chunk announces 4 bytes but the peer closes after 2, which must count as a failure and not
  // as a normal end.
  ScriptPeer cut(ScriptPeer::Script{{{head("Transfer-Encoding: chunked\r\n") + "4\r\nda", 0ms}}});
  auto k = SseReader::open(cut.base() + "/k");
  ASSERT_TRUE(k) << k.error();
  EXPECT_TRUE(k->wait_end(5s));
  EXPECT_EQ(k->failure(), "connection closed inside the chunked body");
}

TEST(SseReader, AQuietStreamDoesNotHoldTheTest) {
  ScriptPeer quiet(ScriptPeer::Script{{{head(), 0ms}}, true});
  auto sse = SseReader::open(quiet.base() + "/q", {{"X-Viewer", "t"}});
  ASSERT_TRUE(sse) << sse.error();
  const auto t0 = std::chrono::steady_clock::now();
  // Nothing arrives, so this is a time-out, and ended() below stays false.
  EXPECT_EQ(sse->next(100ms), std::nullopt);
  EXPECT_FALSE(sse->wait_end(50ms));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  EXPECT_FALSE(sse->ended());
  EXPECT_NE(quiet.last_request().find("\r\nX-Viewer: t\r\n"), std::string::npos);
  sse->close();
  // Asking a closed reader is allowed and gives nothing.
  EXPECT_EQ(sse->next(10ms), std::nullopt);
}

TEST(SseReader, OpenFailures) {
  ClosedPort closed;
  auto refused = SseReader::open("http://127.0.0.1:" + std::to_string(closed.port()) + "/x");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("Connection refused"), std::string::npos) << refused.error();
  // An https address is turned down with an error.
  EXPECT_FALSE(SseReader::open("https://127.0.0.1:1/x"));
  ScriptPeer mute(ScriptPeer::Script{{}, true});
  // The peer accepts but sends no bytes, so the 100 ms limit on the answer head is what ends the
  // open.
  auto silent = SseReader::open(mute.base() + "/m", {}, 100ms);
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error(), "no answer head within the timeout");
}

}  // namespace
