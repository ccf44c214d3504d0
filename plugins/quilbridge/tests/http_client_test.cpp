/*
 * Checks a small HTTP/1.1 client from URL parsing to the decoded body. A request validates its URL
 * before it opens a connection, sends one message with "Connection: close", reads the answer under
 * a size cap and two time limits, and hands the bytes to the response parser. The parser is also
 * called directly, so odd or broken answers need no socket. Tests that do use the network run
 * against loopback peers and compare the exact bytes sent or the exact error text.
 */
#include "plugins/quilbridge/http_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "tests/support/scripted_peer.hpp"
#include "tests/support/support.hpp"

namespace {

using namespace std::chrono_literals;
using qy::testing::ScriptPeer;
namespace http = quilbridge::http;

ScriptPeer::Script answer(std::string bytes) { return {{{std::move(bytes)}}, false}; }

TEST(QuilbridgeHttp, UrlsThatAreRefusedBeforeAnyConnection) {
  ScriptPeer peer(answer("HTTP/1.1 200 OK\r\n\r\n"));
  const std::string p = std::to_string(peer.port());
  struct Case {
    std::string url, error;
  };
  // The TLS refusal quotes only scheme and authority, so "/health" is dropped. Schemes are matched
  // in lowercase only. The port is what follows the last colon, so an IPv6 literal without a port
  // yields "1]". It must fit 16 bits: 65536 is one too many. A single leading plus is accepted, as
  // the next test shows, but "++80" is not.
  const Case cases[] = {
      {"https://127.0.0.1:" + p + "/health",
       "https://127.0.0.1:" + p +
           ": this plugin speaks plain HTTP over loopback; a TLS stack is not linked into it (ask the service on "
           "http://)"},
      {"https://h", "https://h: this plugin speaks plain HTTP over loopback; a TLS stack is not linked into it (ask "
                    "the service on http://)"},
      {"ftp://127.0.0.1/", R"("ftp://127.0.0.1/" is not an http(s) URL)"},
      {"HTTP://127.0.0.1/", R"("HTTP://127.0.0.1/" is not an http(s) URL)"},
      {"http://", R"("http://" has no host)"},
      {"http:///x", R"("http:///x" has no host)"},
      {"http://:80/", R"("http://:80/" has no host)"},
      {"http://h:/", R"("http://h:/": port "" is not a number)"},
      {"http://h:65536/", R"("http://h:65536/": port "65536" is not a number)"},
      {"http://h:-1/", R"("http://h:-1/": port "-1" is not a number)"},
      {"http://h:++80/", R"("http://h:++80/": port "++80" is not a number)"},
      {"http://[::1]/", R"("http://[::1]/": port "1]" is not a number)"},
  };
  for (const auto& c : cases) {
    auto r = http::request("GET", c.url, std::nullopt);
    ASSERT_FALSE(r) << c.url;
    EXPECT_EQ(r.error(), c.error);
  }
  // A connection made by mistake would reach the peer a little later; without the pause the count
  // could be read as zero too early.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(peer.connections(), 0u);
}

TEST(QuilbridgeHttp, TheRequestItSends) {
  ScriptPeer peer(answer("HTTP/1.1 201 Created\r\nX: y\r\n\r\n{\"a\":1}"));
  const std::string p = std::to_string(peer.port());
  // A URL with no path asks for "/", and the plus sign before the port does not reach the Host
  // line.
  auto r = http::request("GET", "http://127.0.0.1:+" + p, std::nullopt);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->status, 201);
  EXPECT_EQ(r->body, "{\"a\":1}");
  EXPECT_EQ(peer.last_request(), "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + p +
                                     "\r\nUser-Agent: quilbridge/0.1.0\r\nAccept: application/json, text/plain, "
                                     "*/*\r\nConnection: close\r\n\r\n");
  // A body adds the last two headers. Content-Length counts bytes, not characters: "é" is two, the
  // space and "x" one each, so 4.
  r = http::request("POST", "http://127.0.0.1:" + p + "/api/compose?paste_id=&base_path=",
                    http::Body{"text/plain; charset=utf-8", "é x"});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(peer.last_request(), "POST /api/compose?paste_id=&base_path= HTTP/1.1\r\nHost: 127.0.0.1:" + p +
                                     "\r\nUser-Agent: quilbridge/0.1.0\r\nAccept: application/json, text/plain, "
                                     "*/*\r\nConnection: close\r\nContent-Type: text/plain; "
                                     "charset=utf-8\r\nContent-Length: 4\r\n\r\né x");
}

TEST(QuilbridgeHttp, AnIpv6LiteralKeepsItsBracketsInTheHostLine) {
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  // A machine without IPv6 loopback skips the test. Listening before the request starts lets the
  // connection queue even if the thread has not yet reached accept.
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 1) != 0) {
    if (fd >= 0) ::close(fd);
    GTEST_SKIP() << "no IPv6 loopback here";
  }
  // The socket was bound with port 0, so the kernel chose the port and it has to be asked for.
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  const std::string p = std::to_string(ntohs(a.sin6_port));
  std::string seen;
  std::thread server([&] {
    int c = ::accept(fd, nullptr, nullptr);
    char buf[4096];
    // TCP may deliver the head in pieces, so reading goes on until the blank line; a closed
    // connection or an error ends the loop too.
    while (seen.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      seen.append(buf, static_cast<std::size_t>(n));
    }
    // The size minus one leaves out the literal's final NUL, which would otherwise become part of
    // the body.
    const char reply[] = "HTTP/1.1 200 OK\r\n\r\nsix";
    (void)!::send(c, reply, sizeof reply - 1, MSG_NOSIGNAL);
    ::close(c);
  });
  auto r = http::request("GET", "http://[::1]:" + p + "/x", std::nullopt);
  // The thread writes seen, so it must have finished before the test reads it.
  server.join();
  ::close(fd);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->body, "six");
  EXPECT_EQ(seen.substr(0, seen.find("\r\nUser-Agent")), "GET /x HTTP/1.1\r\nHost: [::1]:" + p);
}

TEST(QuilbridgeHttp, AnswersAsTheyAreRead) {
  struct Case {
    const char* raw;
    int status;
    const char* body;
  };
  // Content-Length is ignored: the third case declares 1 byte and still yields all 9. The chunked
  // coding is recognised in any letter case, with blanks around the name and as the last of a
  // list. Chunk sizes are hex, so "A" takes ten bytes; extensions after ";" and trailers after the
  // zero chunk are dropped, and the closing blank line may be absent. An invalid byte becomes
  // U+FFFD, and a header line without a colon is skipped.
  const Case cases[] = {
      {"HTTP/1.1 404 Not Found\r\n\r\n", 404, ""},
      {"HTTP/1.0 204\r\n\r\n", 204, ""},
      {"HTTP/1.1 +200 OK\r\nContent-Length: 1\r\n\r\nall of it", 200, "all of it"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", 200, "hello"},
      {"HTTP/1.1 200 OK\r\ntRANSFER-eNCODING :  gzip, CHUNKED \r\n\r\n5;ext=1\r\nhello\r\nA\r\n0123456789\r\n0\r\nT: x\r\n",
       200, "hello0123456789"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n+2\r\nhi\r\n0\r\n", 200, "hi"},
      // A chunk may end inside a character; the body is decoded whole.
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\n\xC3\r\n1\r\n\xA9\r\n0\r\n", 200, "é"},
      {"HTTP/1.1 200 OK\r\n\r\nbad \xFF byte", 200, "bad \xEF\xBF\xBD byte"},
      {"HTTP/1.1 200 OK\r\nno colon line\r\n\r\nx", 200, "x"},
  };
  for (const auto& c : cases) {
    auto r = http::parse_response(c.raw);
    ASSERT_TRUE(r) << c.raw << ": " << r.error();
    EXPECT_EQ(r->status, c.status) << c.raw;
    EXPECT_EQ(r->body, c.body) << c.raw;
  }
}

TEST(QuilbridgeHttp, MalformedAnswers) {
  const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  struct Case {
    std::string raw, error;
  };
  // The code must directly follow one space and fit 16 bits, so a second space or 70000 counts as
  // no code. The hex size of 1 and sixteen zeros is 2^64, one more than 64 bits can hold. The last
  // cases cut a chunk at successive points: inside its data, before its CRLF, halfway through the
  // CRLF, and after it, where the next size line is missing because no zero chunk has ended the
  // body.
  const Case cases[] = {
      {"HTTP/1.1 200 OK\r\n", R"(no end of headers (\r\n\r\n))"},
      {"FTP/1.0 200 OK\r\n\r\n", R"(status line "FTP/1.0 200 OK" is not HTTP)"},
      {"HTTP/\r\n\r\n", R"(status line "HTTP/" has no code)"},
      {"HTTP/1.1 abc\r\n\r\n", R"(status line "HTTP/1.1 abc" has no code)"},
      {"HTTP/1.1  200\r\n\r\n", R"(status line "HTTP/1.1  200" has no code)"},
      {"HTTP/1.1 70000 X\r\n\r\n", R"(status line "HTTP/1.1 70000 X" has no code)"},
      {"HTTP/1.1\t200\r\n\r\n", "status line \"HTTP/1.1\\t200\" has no code"},
      {chunked, "chunked body: a size line with no CRLF"},
      {chunked + "5", "chunked body: a size line with no CRLF"},
      {chunked + " ;x\r\n", "chunked body: empty size line"},
      {chunked + "zz\r\n", R"(chunked body: "zz" is not a hex size)"},
      {chunked + "10000000000000000\r\n", R"(chunked body: "10000000000000000" is not a hex size)"},
      {chunked + "5\r\nabc", "chunked body: promised 5 bytes and got 3"},
      {chunked + "3\r\nabc", "chunked body: data with no terminating CRLF"},
      {chunked + "3\r\nabcX\r\n", "chunked body: data not followed by CRLF"},
      {chunked + "3\r\nabc\r", "chunked body: data not followed by CRLF"},
      {chunked + "3\r\nabc\r\n", "chunked body: a size line with no CRLF"},
  };
  for (const auto& c : cases) {
    auto r = http::parse_response(c.raw);
    ASSERT_FALSE(r) << c.raw;
    EXPECT_EQ(r.error(), c.error) << c.raw;
  }
  // Through request the message names the method and URL.
  ScriptPeer peer(answer(chunked + "5\r\nabc"));
  auto r = http::request("GET", peer.base() + "/x", std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "GET " + peer.base() + "/x: chunked body: promised 5 bytes and got 3");
}

TEST(QuilbridgeHttp, TheAnswerCapCountsTheHead) {
  const std::string head = "HTTP/1.1 200 OK\r\n\r\n";
  // This is 32 MiB, and it is inclusive: a total of exactly this many bytes passes and one more
  // fails. The head is 19 bytes, so the largest body here is 33554413.
  const std::size_t cap = 33554432;
  for (std::size_t total : {cap, cap + 1}) {
    ScriptPeer peer(answer(head + std::string(total - head.size(), 'a')));
    auto r = http::request("GET", peer.base() + "/big", std::nullopt);
    if (total == cap) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(r->body.size(), cap - head.size());
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(),
                "GET " + peer.base() + "/big: the answer is over 33554432 bytes; not buffering the rest");
    }
  }
}

TEST(QuilbridgeHttp, SilentTricklingAndAbsentPeers) {
  http::Limits quick;
  // Only the wait for a single read is shortened; the limit on the whole exchange keeps its
  // default and cannot be what fires first.
  quick.read = 200ms;
  // No steps and an open connection: the client gets neither bytes nor an end of stream, so only
  // its read limit can end the wait. Error 11 is EAGAIN, which a timed-out receive reports on
  // Linux.
  ScriptPeer silent(ScriptPeer::Script{{}, true});
  auto r = http::request("GET", silent.base() + "/", std::nullopt, quick);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "GET " + silent.base() + "/: read: Resource temporarily unavailable (os error 11)");

  // Each read gets bytes in time, but the whole answer does not.
  ScriptPeer::Script drip;
  // Forty bytes at 50 ms take about 2 s, well past the 500 ms total, so the deadline falls while
  // bytes are still arriving.
  for (int i = 0; i < 40; ++i) drip.steps.push_back({"x", 50ms});
  ScriptPeer trickle(drip);
  http::Limits whole;
  whole.read = 3000ms;  // far above the 50 ms between bytes, even on a loaded machine
  whole.total = 500ms;
  r = http::request("GET", trickle.base() + "/", std::nullopt, whole);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "GET " + trickle.base() + "/: read: timed out after 0.5 s in all");
  EXPECT_EQ(http::Limits{}.total, 60000ms);

  qy::testing::ClosedPort closed;
  const std::string url = "http://127.0.0.1:" + std::to_string(closed.port()) + "/health";
  r = http::request("GET", url, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "GET " + url + ": connect 127.0.0.1:" + std::to_string(closed.port()) +
                           ": Connection refused (os error 111)");
}

TEST(QuilbridgeHttp, ABodyThatIsNotJsonShowsItsFirst200Characters) {
  // The body is 300 characters but 600 bytes. The quoted part is 200 characters, or 400 bytes, so
  // the cut counts characters and cannot split one.
  std::string body;
  for (int i = 0; i < 300; ++i) body += "é";
  http::Response resp{200, body};
  auto v = http::json(resp, "http://h/x");
  ASSERT_FALSE(v);
  std::string first200;
  for (int i = 0; i < 200; ++i) first200 += "é";
  EXPECT_EQ(v.error(), "GET http://h/x answered 200 and the body is not JSON (expected value at line 1 column 1): " +
                           first200);
  // The status does not matter here: a 404 with a JSON body parses like any other, and blanks
  // around the value are accepted. Callers that care about the status must check it themselves.
  auto ok = http::json(http::Response{404, " [1] "}, "u");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->dump(), "[1]");
}

}  // namespace
