/*
 * Pins how an HTTP answer is cut into status and body, and the exact words of each failure. The
 * framing tests hand fixed bytes to parse_answer with no socket involved; the others run call
 * against a ScriptedPeer, a loopback server on its own thread that reads one request and then
 * plays timed pieces. Expected texts are compared whole, so rewording a message used here breaks a
 * test. A peer's request() is complete once it has begun to answer, because serve gathers the
 * request before it plays the script.
 */
#include "lib/http_raw/raw_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

using namespace qy::http::raw;
using namespace std::chrono_literals;

namespace {

// A loopback peer that takes one connection, reads the request (head and
// Content-Length body), then plays its script: each step writes bytes
// after a pause; at the end it closes, or holds the connection open.
class ScriptedPeer {
 public:
  struct Step {
    std::string bytes;
    std::chrono::milliseconds pause{0};
  };
  ScriptedPeer(std::vector<Step> script, bool hold_open = false)
      : script_(std::move(script)), hold_(hold_open) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 4);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Started last: the socket already listens, so a client can connect as soon as the constructor
    // returns, and the members that serve uses are all initialised by now.
    thread_ = std::thread([this] { serve(); });
  }
  ~ScriptedPeer() {
    // The order matters: the flag ends pauses and holds, the shutdown wakes an accept that no
    // client ever reached, and the descriptor is closed only after the join, when serve can no
    // longer use it.
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }
  Target target(std::string path = "/x") const { return {"127.0.0.1", port_, std::move(path)}; }
  std::string request() const { return request_; }

 private:
  void serve() {
    int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return;
    char buf[4096];
    // npos means the end of the head has not been seen yet; after that it is the full request
    // length. For the POST to /mcp below the blank line is found at 56, so want is 56 + 4 + 2 =
    // 62.
    std::size_t want = std::string::npos;
    while (want == std::string::npos || request_.size() < want) {
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      request_.append(buf, static_cast<std::size_t>(n));
      if (auto end = request_.find("\r\n\r\n"); end != std::string::npos && want == std::string::npos) {
        std::size_t body = 0;
        // The name is matched in exactly this case and only before the end of the head, so body
        // text cannot pass for it. The 16 below is the length of the searched text, and stoul
        // stops at the CR.
        if (auto cl = request_.find("Content-Length: "); cl != std::string::npos && cl < end)
          body = std::stoul(request_.substr(cl + 16));
        want = end + 4 + body;
      }
    }
    for (const auto& s : script_) {
      // Sleeps in slices of 5 ms so that the destructor does not have to wait for a long pause to
      // run out.
      for (auto waited = 0ms; waited < s.pause && !stop_; waited += 5ms) std::this_thread::sleep_for(5ms);
      if (stop_ || ::send(c, s.bytes.data(), s.bytes.size(), MSG_NOSIGNAL) < 0) break;
    }
    while (hold_ && !stop_) std::this_thread::sleep_for(5ms);
    ::close(c);
  }

  std::vector<Step> script_;
  bool hold_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::string request_;
};

// Wide enough that a profile's own time-outs or the peer's close end the call first.
const Limits kRoomy{.deadline = 10s, .reply_cap = 1 << 20};

// Folds status and body, or the failure text, into one string so that a case is a plain pair. The
// fixed target is why the messages below speak of h:1/p.
std::string answer_of(const Profile& p, std::string_view raw) {
  auto r = parse_answer(p, raw);
  Target t{"h", 1, "/p"};
  if (!r) return "error: " + p.describe(r.error(), t);
  return std::to_string(r->status) + " " + r->body;
}

TEST(RawClient, CardProfileFraming) {
  const Profile& p = loopback_card_profile();
  struct Case {
    std::string raw, out;
  };
  // A length that reads beats chunked here: with Content-Length 6 the body is the first six raw
  // bytes, "5\r\nhel". The value "abc" does not read, so chunked decides. In the cut-off chunk the
  // data starts at 3, after "5\r\n", and the body holds 6 bytes, hence "wanted 5 at 3, have 6".
  // The three bytes of one character split over two chunks must survive, so text repair has to
  // come after the chunks are joined.
  const std::vector<Case> cases = {
      {"HTTP/1.1 204 No Content\r\n\r\n", "204 "},
      {"HTTP/1.0 200 OK\n\nbody", "error: no header terminator from h:1/p"},
      {"HTTP/1.1 abc\r\n\r\n", "error: malformed status line from h:1/p"},
      {"HTTP/1.1 500 Internal Server Error\r\n\r\noops", "500 oops"},
      {"HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\nhello world", "200 hello"},
      {"HTTP/1.0 200 OK\r\nContent-Length: 50\r\n\r\nshort", "200 short"},
      {"HTTP/1.0 200 OK\r\nContent-Length: abc\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
       "200 hello"},
      {"HTTP/1.0 200 OK\r\nContent-Length: 6\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
       "200 5\r\nhel"},
      {"HTTP/1.0 200 OK\r\nTransfer-Encoding : chunked\r\n\r\n5\r\nhello\r\n0\r\n", "200 5\r\nhello\r\n0\r\n"},
      {"HTTP/1.0 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;name=x\r\nhello\r\n0\r\n", "200 hello"},
      {"HTTP/1.0 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhel",
       "error: chunked: body ends inside a chunk (wanted 5 at 3, have 6)"},
      {"HTTP/1.0 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
       "error: chunked: bad size \"zz\": invalid digit found in string"},
      {"HTTP/1.0 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n", "error: chunked: no size line"},
      {"HTTP/1.0 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n\xE2\x82\r\n1\r\n\xAC\r\n0\r\n\r\n", "200 \xE2\x82\xAC"},
      {"HTTP/1.0 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello0\r\n\r\n", "200 hello"},
  };
  for (const auto& c : cases) EXPECT_EQ(answer_of(p, c.raw), c.out) << c.raw;
}

TEST(RawClient, ToolServerProfileFraming) {
  const Profile& p = tool_server_profile();
  struct Case {
    std::string raw, out;
  };
  // Here chunked wins even though a Content-Length follows it, and the size "A" is hexadecimal for
  // ten bytes. Chunk errors count what is left after the size line: "9\r\nabc" leaves 3.
  const std::vector<Case> cases = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n12345678", "200 12345"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n123", "error: h:1 answered: body is 3 B, content-length says 5"},
      {"HTTP/1.1 200 OK\r\nTRANSFER-ENCODING: Chunked\r\nContent-Length: 2\r\n\r\nA\r\n0123456789\r\n0\r\n\r\n",
       "200 0123456789"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n",
       "error: h:1 answered: chunk header unterminated"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nx1\r\n", "error: h:1 answered: bad chunk size \"x1\""},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n9\r\nabc", "error: h:1 answered: chunk claims 9 B, 3 left"},
      {"HTTP/1.1 x200 OK\r\n\r\n", "error: h:1 answered: bad status line \"HTTP/1.1 x200 OK\""},
      {"HTTP/1.1 202 Accepted\r\n\r\n", "202 "},
      {"short", "error: h:1 answered: no header terminator"},
  };
  for (const auto& c : cases) EXPECT_EQ(answer_of(p, c.raw), c.out) << c.raw;
}

TEST(RawClient, RegistryProfileFraming) {
  const Profile& p = registry_profile();
  struct Case {
    std::string raw, out;
  };
  // The second, unreadable Content-Length clears the first, so "abc" is kept whole instead of
  // being measured against 9. After the chunk "abc" the bytes "XY" are skipped unseen, and the
  // next size line starts at "2". An answer that opens with the terminator has an empty status
  // line.
  const std::vector<Case> cases = {
      {"HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\n\r\nnot found", "404 not found"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 9\r\nContent-Length: bad\r\n\r\nabc", "200 abc"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabcXY2\r\nde\r\n0\r\n\r\n", "200 abcde"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nab", "error: chunked body: truncated chunk"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n\xFF\r\nab", "error: chunked body: bad size line"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", "error: chunked body: no size line"},
      {"HTT", "error: no header terminator in the registry's answer"},
      {"\r\n\r\n", "error: bad status line \"\""},
  };
  for (const auto& c : cases) EXPECT_EQ(answer_of(p, c.raw), c.out) << c.raw;
}

TEST(RawClient, SendsTheHeadAndReadsAChunkedAnswer) {
  // The head arrives alone and the chunks follow in later sends, so the answer has to be put
  // together over several reads before it is decoded.
  ScriptedPeer peer({{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"},
                     {"4\r\nwiki\r\n", 20ms},
                     {"5\r\npedia\r\n0\r\n\r\n", 20ms}});
  auto head = request_head("POST", "/mcp", 1, {{"Host", "127.0.0.1:1"}, {"Content-Length", "2"}});
  ASSERT_TRUE(head);
  auto r = call(tool_server_profile(), peer.target(), *head, "{}", kRoomy);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "wikipedia");
  EXPECT_EQ(peer.request(), "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:1\r\nContent-Length: 2\r\n\r\n{}");
}

TEST(RawClient, ShortBodyOverTheWire) {
  // The peer closes after 3 of the 10 bytes. This profile reads until the close and only then
  // compares lengths, so the failure is about the body and not about the read.
  ScriptedPeer peer({{"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc"}});
  auto r = call(tool_server_profile(), peer.target(), "GET / HTTP/1.1\r\n\r\n", "", kRoomy);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "127.0.0.1:" + std::to_string(peer.port()) + " answered: body is 3 B, content-length says 10");
}

TEST(RawClient, ATricklePastTheDeadlineFails) {
  // Every byte arrives well within the read time-out; only the deadline stops it.
  std::vector<ScriptedPeer::Step> drip{{"HTTP/1.1 200 OK\r\n"}};
  // The drip would last about 4 s. Each byte starts a new read wait of 1.5 s, so that time-out
  // never fires.
  for (int i = 0; i < 200; ++i) drip.push_back({"x", 20ms});
  ScriptedPeer peer(drip);
  auto started = std::chrono::steady_clock::now();
  auto r = call(loopback_card_profile(), peer.target(), "GET / HTTP/1.0\r\n\r\n", "",
                {.deadline = 300ms, .reply_cap = 1 << 20});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "read 127.0.0.1:" + std::to_string(peer.port()) +
                           ": no complete answer within the deadline of 300 ms");
  // The bound lies below the 4 s of the script, so passing it shows that the deadline ended the
  // call and not the peer's close.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
}

TEST(RawClient, AnOversizedReplyIsCut) {
  // No header frames this body, so reading would go on until the close; the cap must end it at
  // 1000 of the 5019 bytes.
  ScriptedPeer peer({{"HTTP/1.1 200 OK\r\n\r\n" + std::string(5000, 'z')}});
  auto r = call(registry_profile(), peer.target(), "GET / HTTP/1.1\r\n\r\n", "", {.deadline = 5s, .reply_cap = 1000});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "reading from 127.0.0.1:" + std::to_string(peer.port()) + ": answer larger than 1000 bytes");
}

TEST(RawClient, APeerThatNeverAnswersHitsTheReadTimeOut) {
  // The connection is held open on purpose: a close would end the read normally and give the
  // missing terminator failure instead.
  ScriptedPeer peer({}, /*hold_open=*/true);
  // A copy, since the accessor returns a const reference. The shorter time-out keeps the test
  // quick and still far below the 10 s deadline.
  Profile quick = tool_server_profile();
  quick.read_timeout = 100ms;
  auto r = call(quick, peer.target(), "GET / HTTP/1.1\r\n\r\n", "", kRoomy);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "reading from 127.0.0.1:" + std::to_string(peer.port()) +
                           ": Resource temporarily unavailable (os error 11)");
}

TEST(RawClient, ConnectFailuresInEachProfilesWords) {
  // A port that was free a moment ago refuses connections.
  std::uint16_t port;
  {
    // Lives only to obtain a port number. At the end of this block its destructor closes the
    // listener, and connections to that port are refused from then on.
    ScriptedPeer gone({});
    port = gone.port();
    // The peer accepts once; connect and drop so it ends.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::close(fd);
  }
  Target t{"127.0.0.1", port, "/p"};
  const std::string p = std::to_string(port);
  auto card = call(loopback_card_profile(), t, "GET / HTTP/1.0\r\n\r\n", "", kRoomy);
  ASSERT_FALSE(card);
  // 111 is Linux's ECONNREFUSED. Of the three profiles only this one carries the system's text;
  // the other two name just the address.
  EXPECT_EQ(card.error(), "connect 127.0.0.1:" + p + ": Connection refused (os error 111)");
  auto tool = call(tool_server_profile(), t, "GET / HTTP/1.1\r\n\r\n", "", kRoomy);
  EXPECT_EQ(tool.error(), "cannot connect to 127.0.0.1:" + p);
  auto reg = call(registry_profile(), t, "GET / HTTP/1.1\r\n\r\n", "", kRoomy);
  EXPECT_EQ(reg.error(), "cannot connect to pelmor at 127.0.0.1:" + p);
}

TEST(RawClient, RequestHeadRefusesLineBreaks) {
  // The minor version 0 becomes HTTP/1.0, and the headers keep the order given.
  auto ok = request_head("GET", "/a?b=c", 0, {{"Host", "h"}, {"Connection", "close"}});
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, "GET /a?b=c HTTP/1.0\r\nHost: h\r\nConnection: close\r\n\r\n");
  // Written out as given, this target would end the request line early and make "X: y" a header of
  // its own; the Host value below would do the same with its second line.
  EXPECT_FALSE(request_head("GET", "/a\r\nX: y", 1, {}));
  EXPECT_FALSE(request_head("GET", "/", 1, {{"Host", "h\r\nEvil: 1"}}));
}

}  // namespace
