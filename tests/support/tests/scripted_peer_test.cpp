/*
 * Tests the scripted servers that stand in for daemons and HTTP peers, using raw sockets as the
 * client. A peer accepts a connection, reads one request according to its framing, plays back its
 * timed pieces and then closes or holds the connection. The tests cover both framings, a peer that
 * stays silent, a socket with no listener, and destruction while a client is still connected. The
 * last test uses a listener whose queue is already full to make an HTTP client time out.
 */
#include "tests/support/scripted_peer.hpp"

#include <sys/socket.h>
#include <sys/un.h>

#include <gtest/gtest.h>

#include "tests/support/support.hpp"

using namespace qy::testing;
using namespace std::chrono_literals;

namespace {

// Connects, sends `bytes`, shuts the writing side when asked, and reads
// until the peer closes or `limit` passes.
std::string talk(const std::string& path, const std::string& bytes, bool shut_write,
                 std::chrono::milliseconds limit = 5s) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strcpy(a.sun_path, path.c_str());
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << std::strerror(errno);
  ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  // Half-closing signals the end of the request while leaving the reading side open for the
  // answer.
  if (shut_write) ::shutdown(fd, SHUT_WR);
  // Splits the limit into seconds and microseconds: 200 ms becomes 0 and 200000, 5 s becomes 5 and
  // 0.
  timeval tv{static_cast<time_t>(limit.count() / 1000), static_cast<suseconds_t>(limit.count() % 1000 * 1000)};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string got;
  char buf[4096];
  // Ends on 0, when the peer closed, and on -1, which includes the receive time-out.
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) got.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return got;
}

TEST(UnixScriptPeer, AnswersEachFramingFromTheScript) {
  TempDir dir;
  const std::string path = (dir.path() / "daemon.sock").string();
  {
    // The script may be a function of the request, which it receives with its newline; that
    // newline ends the first line of the answer.
    UnixScriptPeer peer(path, [](const std::string& req) {
      return PeerScript{{{"  got " + req, 0ms}, {"more\n", 20ms}}};
    });
    // The default framing ends a request at the first newline, so the peer answers without waiting
    // for a shutdown, and "ignored" is not part of the recorded request.
    EXPECT_EQ(talk(path, "start\nignored", false), "  got start\nmore\n");
    EXPECT_EQ(peer.requests(), std::vector<std::string>{"start\n"});
  }
  EXPECT_FALSE(std::filesystem::exists(path));  // removed with the peer

  // The path can be bound again because the first peer removed its socket file. With to_end the
  // request runs until the client shuts its writing side, so talk must be told to do that.
  UnixScriptPeer to_end(path, PeerScript{{{"done", 0ms}}}, UnixScriptPeer::Framing::to_end);
  EXPECT_EQ(talk(path, "a\nb\n", true), "done");
  EXPECT_EQ(to_end.last_request(), "a\nb\n");
}

TEST(UnixScriptPeer, SilentPeerAndDeadSocket) {
  TempDir dir;
  const std::string path = (dir.path() / "s.sock").string();
  {
    // Accepts and never answers: the reader's own time-out ends the wait,
    // and the peer's destruction releases the held connection.
    UnixScriptPeer silent(path, PeerScript{{}, true});
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(talk(path, "stop\n", false, 200ms), "");
    // The lower bound, a little under the 200 ms limit, shows that the client waited and was not
    // cut off by an early close.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 150ms);
    EXPECT_EQ(silent.connections(), 1u);
  }
  // Leaves a socket file that nobody listens on. Connecting then gives ECONNREFUSED, where a
  // missing file would give ENOENT.
  dead_unix_socket(path);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strcpy(a.sun_path, path.c_str());
  EXPECT_NE(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  EXPECT_EQ(errno, ECONNREFUSED);
  ::close(fd);
  // A Unix socket address holds a little over 100 bytes of path, so 200 characters cannot fit and
  // the constructor must throw.
  EXPECT_THROW(UnixScriptPeer(std::string(200, 'x'), PeerScript{}), std::invalid_argument);
}

TEST(UnixScriptPeer, DestructionReleasesAPeerBlockedReading) {
  TempDir dir;
  const std::string path = (dir.path() / "r.sock").string();
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  {
    UnixScriptPeer peer(path, PeerScript{{{"x", 0ms}}}, UnixScriptPeer::Framing::to_end);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strcpy(a.sun_path, path.c_str());
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // Waits up to a second, 200 times 5 ms, for the accept. Without it the peer might be destroyed
    // before it has a connection to be blocked on.
    for (int i = 0; i < 200 && peer.connections() == 0; ++i) std::this_thread::sleep_for(5ms);
  }  // must not wait for this client, which never shuts its side
  ::close(fd);
}

TEST(ScriptPeer, StillAnswersHttpRequests) {
  ScriptPeer peer(ScriptPeer::Script{{{http_answer(200, "hi"), 0ms}}});
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(peer.port());
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // The client never shuts its writing side, so the peer has to find the end of the request from
  // Content-Length: three bytes after the blank line.
  const std::string req = "POST /x HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc";
  ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  std::string got;
  char buf[256];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) got.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  // The loop above reads until the peer closes, so this is the full answer.
  EXPECT_EQ(got, "HTTP/1.0 200 X\r\nContent-Length: 2\r\n\r\nhi");
  EXPECT_EQ(peer.last_request(), req);
}

}  // namespace

#include <chrono>

#include "lib/http/client.hpp"
#include "tests/support/full_backlog.hpp"

namespace {

TEST(FullBacklog, AFurtherConnectRunsIntoItsTimeout) {
  qy::testing::FullBacklog full;
  qy::http::ClientRequest req;
  req.url = full.base() + "/x";
  req.connect_timeout = std::chrono::milliseconds(300);
  // Both limits are the same, so the request is bounded whether or not the connect completes.
  req.timeout = std::chrono::milliseconds(300);
  const auto start = std::chrono::steady_clock::now();
  auto r = qy::http::Client().send(req);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, qy::http::ClientErrorKind::timeout) << r.error().message;
  // A refused connection would fail almost at once; lasting 250 ms of the 300 shows that the
  // time-out really ran.
  EXPECT_GE(took, std::chrono::milliseconds(250));
}

}  // namespace
