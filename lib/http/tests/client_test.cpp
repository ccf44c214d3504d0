/*
 * Runs the HTTP client against real loopback sockets and compares each result, an answer or a
 * classified error, with what the requested path is known to send. A fixture starts one server per
 * test; a plain function picks its reply from the request target, and tests add paths there
 * instead of writing their own server. The server's threads share a stop flag and a list of
 * sockets under one mutex, and its destructor sets the flag, wakes the sleepers and joins them.
 * Small helpers supply the other states of a peer: a port that refuses, and a listener that never
 * answers.
 */
#include "lib/http/client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

using namespace qy::http;
using namespace std::chrono_literals;

namespace {

// head holds the request line and the headers, each with its CRLF, but not the blank line that
// ends them. body is cut to the announced Content-Length.
struct SeenRequest {
  std::string method, target, head, body;
};

// What the test server writes back: pieces with a pause before each one
// after the first, optionally then holding the connection open.
struct Reply {
  // Each piece goes out in its own send call. An empty list sends nothing at all, which is how
  // /silent is made.
  std::vector<std::string> pieces;
  std::chrono::milliseconds gap{0};
  // The wait ends early when the server stops, so a hanging reply does not hold up the destructor.
  bool hang = false;
  // Read the next request on the same connection instead of closing it.
  bool keep_open = false;
};

// Content-Length is counted from the body, so extra_headers must not bring its own, and each
// header in it must end in CRLF. The Connection: close line has to agree with Reply::keep_open,
// which is false by default.
std::string response(int status, std::string_view reason, std::string_view extra_headers, std::string_view body) {
  return std::string("HTTP/1.1 ") + std::to_string(status) + " " + std::string(reason) + "\r\n" +
         std::string(extra_headers) + "Content-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + std::string(body);
}

// Announces no length, so a client learns the size only by counting what arrives. The caller
// appends the chunks and the closing "0\r\n\r\n" itself.
std::string chunked_head(int status) {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
}

// The size line is hexadecimal: 600 bytes of data give "258\r\n" before them. Empty data would
// give "0\r\n\r\n", which ends the body, so it must not be used for a piece in the middle.
std::string chunk(std::string_view data) {
  char size[32];
  std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  return size + std::string(data) + "\r\n";
}

// A loopback HTTP/1.1 server on raw sockets: one thread per connection, the
// reply chosen by a function of the request.
class TestServer {
 public:
  using Handler = std::function<Reply(const SeenRequest&)>;

  // Port 0 is left in the address, so the kernel picks a free port and getsockname reads it back;
  // parallel test runs do not collide. The accept thread starts last, when the socket and the port
  // are already set.
  explicit TestServer(Handler h) : handler_(std::move(h)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Without a listener every later check would fail for an unrelated reason, so the process ends
    // here.
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 64) != 0) std::abort();
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    accept_thread_ = std::thread([this] { accept_loop(); });
  }

  ~TestServer() {
    {
      // The flag must change under the mutex that pause() waits with; otherwise a waiter could
      // test it, miss the notification and sleep on.
      std::lock_guard lock(mu_);
      stopping_ = true;
      // Shutting a socket down makes a read blocked on it return, which ends that connection's
      // serve loop.
      for (int c : open_) ::shutdown(c, SHUT_RDWR);
    }
    cv_.notify_all();
    ::shutdown(fd_, SHUT_RDWR);
    // The accept thread is the one writer of conns_, so it has to be gone before the loop below
    // walks the vector without the lock.
    accept_thread_.join();
    for (auto& t : conns_) t.join();
    ::close(fd_);
  }

  std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  // Counts connections, not requests, so a test can tell whether the client reused one.
  int accepted() const { return accepted_; }

 private:
  void accept_loop() {
    for (;;) {
      // The 50 ms limit lets the loop look at stopping_ again even when no client ever connects.
      pollfd p{fd_, POLLIN, 0};
      ::poll(&p, 1, 50);
      {
        std::lock_guard lock(mu_);
        if (stopping_) return;
      }
      if (!(p.revents & POLLIN)) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      // Counted before the serving thread exists, so a client that has its answer is already
      // included in the number.
      ++accepted_;
      std::lock_guard lock(mu_);
      open_.push_back(c);
      conns_.emplace_back([this, c] { serve(c); });
    }
  }

  void serve(int c) {
    // Lives as long as the connection: bytes read beyond one request stay here as the start of the
    // next.
    std::string buf;
    while (serve_one(c, buf)) {
    }
    ::shutdown(c, SHUT_WR);
  }

  // One request of the connection; true when the connection stays open.
  bool serve_one(int c, std::string& buf) {
    char tmp[65536];
    SeenRequest req;
    std::size_t head_end;
    // The whole buffer is searched after each read, so a blank line split between two reads is
    // still found. Bytes left from the previous request may satisfy the search without any read.
    while ((head_end = buf.find("\r\n\r\n")) == std::string::npos) {
      ssize_t n = ::read(c, tmp, sizeof tmp);
      // Zero means the client closed or the destructor shut the socket down, negative a failed
      // read; either way no further request comes.
      if (n <= 0) return false;
      buf.append(tmp, static_cast<std::size_t>(n));
      if (buf[0] == '\x16') {  // a TLS handshake: answer in plain text, as a plain server does
        std::string no = response(400, "Bad Request", "", "");
        ::send(c, no.data(), no.size(), MSG_NOSIGNAL);
        return false;
      }
    }
    // Keeping two of the four bytes leaves the last header with its CRLF, so a test can search for
    // any header as a full line.
    req.head = buf.substr(0, head_end + 2);
    auto sp1 = req.head.find(' '), sp2 = req.head.find(' ', sp1 + 1);
    req.method = req.head.substr(0, sp1);
    // For "GET /ok HTTP/1.1" the spaces are at 3 and 7, so the target is the 3 characters from
    // position 4, "/ok".
    req.target = req.head.substr(sp1 + 1, sp2 - sp1 - 1);
    std::size_t want = 0;
    auto cl = req.head.find("Content-Length: ");
    // 16 is the length of the searched text, so parsing starts at the first digit. The match is
    // case-sensitive, and a request without the header counts as having no body.
    if (cl != std::string::npos) want = std::strtoull(req.head.c_str() + cl + 16, nullptr, 10);
    // May hold only part of the body, or the body and the beginning of another request; the next
    // steps deal with both.
    req.body = buf.substr(head_end + 4);
    while (req.body.size() < want) {
      ssize_t n = ::read(c, tmp, sizeof tmp);
      if (n <= 0) break;
      req.body.append(tmp, static_cast<std::size_t>(n));
    }
    // Has to come before the resize, which would drop the surplus. With 10 bytes read and 4
    // wanted, the last 6 go back to buf.
    buf = req.body.size() > want ? req.body.substr(want) : std::string();
    // The minimum stops resize from padding a body that was cut short with zero bytes.
    req.body.resize(std::min(req.body.size(), want));
    Reply reply = handler_(req);
    for (std::size_t i = 0; i < reply.pieces.size(); ++i) {
      if (i > 0 && reply.gap.count() > 0 && pause(reply.gap)) break;
      const std::string& p = reply.pieces[i];
      // With MSG_NOSIGNAL a client that has hung up, as after a time-out or a cancel, gives an
      // error here instead of a SIGPIPE that would kill the test program.
      if (::send(c, p.data(), p.size(), MSG_NOSIGNAL) < 0) break;
    }
    if (reply.hang) pause(std::chrono::hours(1));
    return reply.keep_open;
  }

  // Sleeps unless the server stops first; true when it stops.
  bool pause(std::chrono::milliseconds d) {
    std::unique_lock lock(mu_);
    // The predicate is tested before sleeping as well, so a stop that came earlier returns at
    // once, and a spurious wake-up does not count as one.
    return cv_.wait_for(lock, d, [this] { return stopping_; });
  }

  Handler handler_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread accept_thread_;
  // Guards stopping_ and open_, and conns_ while the accept thread runs.
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::vector<int> open_;
  std::vector<std::thread> conns_;
  // Atomic because tests read it while the accept thread may be adding to it.
  std::atomic<int> accepted_{0};
};

// A loopback port nothing listens on.
std::uint16_t closed_port() {
  // The socket is bound to learn a free port but never put into listening state, so a connect to
  // that port is refused at once.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// A listener that never accepts: the kernel completes connects into its
// queue until the queue is full (a backlog of 0 holds one), after which
// further connects wait for a SYN answer that does not come.
struct NeverAccepts {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  std::uint16_t port = 0;
  // The backlog chooses the effect: 64 lets a connect succeed and the request then go unanswered,
  // 0 makes later connects themselves wait.
  explicit NeverAccepts(int backlog) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, backlog);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~NeverAccepts() { ::close(fd); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port) + "/"; }
};

// Sets just these two fields; the rest keep their defaults, which several tests rely on.
ClientRequest request(std::string method, std::string url) {
  ClientRequest r;
  r.method = std::move(method);
  r.url = std::move(url);
  return r;
}

// Answers by path.
Reply routes(const SeenRequest& r) {
  if (r.target == "/ok") return {{response(200, "OK", "Content-Type: text/plain\r\n", "hello")}};
  if (r.target == "/missing") return {{response(404, "Not Found", "", "no such paste")}};
  if (r.target == "/broken") return {{response(500, "Internal Server Error", "", "boom")}};
  // Written by hand because a 204 has no body, and response() would add a Content-Length.
  if (r.target == "/empty") return {{"HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n"}};
  // Sends one header name twice in different case and another folded over two lines, for the
  // lookup rules in ResponseHeaders.
  if (r.target == "/cookies")
    return {{response(200, "OK", "Set-Cookie: a=1\r\nX-Folded: one\r\n  two\r\nset-cookie: b=2\r\n", "")}};
  // head already ends in CRLF, so the added newline makes "\r\n\n" the border between the echoed
  // head and body.
  if (r.target == "/echo") return {{response(200, "OK", "", r.head + "\n" + r.body)}};
  // Reuse needs both halves: no Connection: close in the text, and keep_open so that the server
  // reads on.
  if (r.target == "/keep")
    return {{"HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nkept"}, 0ms, false, true};
  if (r.target == "/moved") return {{response(302, "Found", "Location: /ok\r\n", "see /ok")}};
  if (r.target == "/loop") return {{response(302, "Found", "Location: /loop\r\n", "")}};
  if (r.target == "/big-declared") return {{response(200, "OK", "", std::string(1000, 'x'))}};
  // 1200 bytes in total, with no length declared anywhere.
  if (r.target == "/big-chunked")
    return {{chunked_head(200) + chunk(std::string(600, 'a')) + chunk(std::string(600, 'b')) + "0\r\n\r\n"}};
  if (r.target == "/silent") return {{}, 0ms, true};
  // The first chunk arrives at once, then 1500 ms pass in silence before the rest.
  if (r.target == "/stall")
    return {{chunked_head(200) + chunk("first"), chunk("late") + "0\r\n\r\n"}, std::chrono::milliseconds(1500)};
  // Head, eight ticks and the end marker make ten pieces, so nine gaps of 40 ms, about 360 ms in
  // all.
  if (r.target == "/slow-but-steady") {
    Reply rep{{chunked_head(200)}, 40ms};
    for (int i = 0; i < 8; ++i) rep.pieces.push_back(chunk("tick"));
    rep.pieces.push_back("0\r\n\r\n");
    return rep;
  }
  return {{response(404, "Not Found", "", "")}};
}

// GoogleTest builds a new fixture for each test, so accepted() starts at zero every time. The
// client is declared last and therefore destroyed before the server.
class HttpClient : public ::testing::Test {
 protected:
  TestServer server{routes};
  Client client;
};

// A 404 or 500 is a value, not an error: the error side is left for requests that got no usable
// answer.
TEST_F(HttpClient, AnyStatusIsAnAnswer) {
  struct Case {
    const char* path;
    int status;
    const char* body;
  } cases[] = {
      {"/ok", 200, "hello"},
      {"/missing", 404, "no such paste"},
      {"/broken", 500, "boom"},
      {"/empty", 204, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = client.get(server.url(c.path));
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->body, c.body);
    EXPECT_EQ(r->url, server.url(c.path));
  }
}

TEST_F(HttpClient, ResponseHeaders) {
  auto r = client.get(server.url("/cookies"));
  ASSERT_TRUE(r.has_value()) << r.error().message;
  // With a repeated name, header() gives the first value and header_values() all of them in the
  // order received.
  EXPECT_EQ(r->header("SET-COOKIE"), "a=1");
  EXPECT_EQ(r->header_values("set-cookie"), (std::vector<std::string_view>{"a=1", "b=2"}));
  // The line break and the two spaces of the fold come out as one space.
  EXPECT_EQ(r->header("x-folded"), "one two");
  EXPECT_EQ(r->header("content-length"), "0");
  // A missing header is nullopt, which callers can tell from one sent with an empty value.
  EXPECT_EQ(r->header("x-absent"), std::nullopt);
  EXPECT_TRUE(r->header_values("x-absent").empty());
}

TEST_F(HttpClient, RequestsGoOutAsGiven) {
  struct Case {
    ClientRequest req;
    // Entries of present are text to find as it stands; those of absent are bare names, and the
    // check adds the colon.
    std::vector<std::string> present, absent;
    std::string body;
  };
  ClientRequest plain_post = request("POST", server.url("/echo"));
  plain_post.body = std::string(2 << 20, 'p');  // large enough for curl to want 100-continue
  ClientRequest typed_put = request("PUT", server.url("/echo"));
  typed_put.body = "{\"a\":1}";
  // libcurl takes a bare "X-Empty:" as an order to remove the header, so an empty value needs its
  // own form to be sent at all.
  typed_put.headers = {{"Content-Type", "application/json"}, {"X-Token", "s3cret"}, {"X-Empty", ""}};
  ClientRequest get = request("GET", server.url("/echo"));
  get.headers = {{"User-Agent", "tester/1"}};
  Case cases[] = {
      {plain_post, {"POST /echo HTTP/1.1\r\n", "Content-Length: 2097152\r\n"}, {"Content-Type", "Expect"}, plain_post.body},
      {typed_put,
       {"PUT /echo HTTP/1.1\r\n", "Content-Type: application/json\r\n", "X-Token: s3cret\r\n", "X-Empty:\r\n"},
       {},
       typed_put.body},
      {get, {"GET /echo HTTP/1.1\r\n", "User-Agent: tester/1\r\n"}, {"Content-Length", "Content-Type"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.req.method);
    auto r = client.send(c.req);
    ASSERT_TRUE(r.has_value()) << r.error().message;
    auto split = r->body.find("\r\n\n");
    ASSERT_NE(split, std::string::npos);
    // The head keeps the CRLF of its last header; the body starts 3 characters on, after "\r\n\n".
    std::string head = r->body.substr(0, split + 2), body = r->body.substr(split + 3);
    for (const auto& p : c.present) EXPECT_NE(head.find(p), std::string::npos) << p << " in\n" << head;
    for (const auto& a : c.absent) EXPECT_EQ(head.find(a + ":"), std::string::npos) << a << " in\n" << head;
    // A plain comparison, so a failure does not print two bodies of 2 MiB.
    EXPECT_TRUE(body == c.body);
  }

  // The route ignores the method and still writes "hello", so the client must leave the body of a
  // HEAD answer alone.
  auto head = client.send(request("HEAD", server.url("/ok")));
  ASSERT_TRUE(head.has_value()) << head.error().message;
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->body, "");

  // The default client names no agent; a named one does.
  auto anonymous = client.get(server.url("/echo"));
  ASSERT_TRUE(anonymous.has_value());
  EXPECT_EQ(anonymous->body.find("User-Agent"), std::string::npos);
  auto named = Client("quillory-test").get(server.url("/echo"));
  ASSERT_TRUE(named.has_value());
  EXPECT_NE(named->body.find("User-Agent: quillory-test\r\n"), std::string::npos);
}

TEST_F(HttpClient, MalformedRequestsAreRefusedBeforeSending) {
  ClientRequest injected = request("GET", server.url("/ok"));
  // Sent as it stands, the value would end its line and begin a second header.
  injected.headers = {{"X-A", "1\r\nX-Injected: yes"}};
  ClientRequest bad_name = request("GET", server.url("/ok"));
  bad_name.headers = {{"X A", "1"}};
  ClientRequest cases[] = {
      injected,
      bad_name,
      request("GET", "file:///etc/passwd"),
      request("GET", "ftp://127.0.0.1/"),
      request("GET", "not a url"),
      request("GE T", server.url("/ok")),
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto r = client.send(c);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, ClientErrorKind::invalid_request) << r.error().message;
  }
  // Shows that the refusals came before any connection, not from the server's answer.
  EXPECT_EQ(server.accepted(), 0);
}

TEST_F(HttpClient, BodyCaps) {
  struct Case {
    const char* path;
    // declared is compared with Content-Length before the body, received with the bytes that
    // arrive. Both limits are inclusive: 1000 bytes pass a limit of 1000 and fail at 999. A
    // chunked answer declares nothing, so a declared limit of 10 lets 1200 bytes through.
    std::optional<std::uint64_t> declared, received;
    std::optional<std::string> error;  // nullopt: answered
  } cases[] = {
      {"/big-declared", 1000, 1000, std::nullopt},
      {"/big-declared", 999, std::nullopt, "response declares 1000 bytes, more than the limit of 999 bytes"},
      {"/big-declared", std::nullopt, 999, "response body exceeds the limit of 999 bytes"},
      {"/big-chunked", 10, 1200, std::nullopt},  // nothing declared
      {"/big-chunked", std::nullopt, 1199, "response body exceeds the limit of 1199 bytes"},
  };
  for (const auto& c : cases) {
    // Paths repeat in the table, so the expected error is needed to name the row.
    SCOPED_TRACE(c.path + std::string(" ") + c.error.value_or("ok"));
    ClientRequest req = request("GET", server.url(c.path));
    req.max_declared_length = c.declared;
    req.max_body_length = c.received;
    auto r = client.send(req);
    if (!c.error) {
      ASSERT_TRUE(r.has_value()) << r.error().message;
      EXPECT_EQ(r->body.size(), c.path == std::string("/big-declared") ? 1000u : 1200u);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().kind, ClientErrorKind::too_large);
      EXPECT_EQ(r.error().message, *c.error);
    }
  }
}

TEST_F(HttpClient, TransportFailures) {
  auto refused = client.get("http://127.0.0.1:" + std::to_string(closed_port()) + "/");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, ClientErrorKind::connect);
  EXPECT_NE(refused.error().message.find("Connection refused"), std::string::npos) << refused.error().message;

  // TLS spoken to a plain-text server fails in the handshake.
  std::string https = server.url("/ok").replace(0, 4, "https");
  // Same port, new scheme: the server sees the handshake's first byte and replies in plain text.
  auto handshake = client.get(https);
  ASSERT_FALSE(handshake.has_value());
  EXPECT_EQ(handshake.error().kind, ClientErrorKind::tls) << handshake.error().message;

  ClientRequest silent = request("GET", server.url("/silent"));
  silent.timeout = 300ms;
  auto timed_out = client.send(silent);
  ASSERT_FALSE(timed_out.has_value());
  EXPECT_EQ(timed_out.error().kind, ClientErrorKind::timeout);
  EXPECT_EQ(timed_out.error().message, "timed out after 300 ms");

  ClientRequest stall = request("GET", server.url("/stall"));
  // Much shorter than the route's 1500 ms pause, while the first chunk still arrives in time.
  stall.stall_timeout = 200ms;
  auto stalled = client.send(stall);
  ASSERT_FALSE(stalled.has_value());
  EXPECT_EQ(stalled.error().kind, ClientErrorKind::stalled);
  EXPECT_EQ(stalled.error().message, "no data received for 200 ms");

  // Slow pieces that keep coming are not a stall.
  ClientRequest steady = request("GET", server.url("/slow-but-steady"));
  // Each gap is about 40 ms, far below this limit.
  steady.stall_timeout = 1000ms;
  auto ok = client.send(steady);
  ASSERT_TRUE(ok.has_value()) << ok.error().message;
  EXPECT_EQ(ok->body, "ticktickticktickticktickticktick");
}

// The text names the phase that ran out: a connect that the kernel
// completed at once is not a connect time-out, however quick it was.
TEST_F(HttpClient, TimeOutTextNamesThePhase) {
  // The backlog has room for all twenty connects below, so each completes and only the answer is
  // missing.
  NeverAccepts quiet(64);
  for (int i = 0; i < 20; ++i) {
    ClientRequest r = request("GET", quiet.url());
    r.fresh_connection = true;
    r.timeout = 50ms;
    // Both limits run out together, so the message cannot be chosen by elapsed time alone; the
    // repeats expose a choice that depends on timing.
    r.connect_timeout = 50ms;  // as callers set it: never past the whole
    auto got = client.send(r);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind, ClientErrorKind::timeout);
    ASSERT_EQ(got.error().message, "timed out after 50 ms") << "try " << i;
  }
  // A connection kept from an earlier answer has no connect time of its
  // own; a time-out on it is not a connect time-out either.
  ASSERT_TRUE(client.get(server.url("/ok")).has_value());
  ClientRequest reused = request("GET", server.url("/silent"));
  reused.timeout = 300ms;
  auto late = client.send(reused);
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().message, "timed out after 300 ms");

  NeverAccepts full(0);
  int held[4];
  for (int& h : held) {
    // Non-blocking, because a connect to a full queue would otherwise hold up the test itself.
    h = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(full.port);
    ::connect(h, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  ClientRequest r = request("GET", full.url());
  r.fresh_connection = true;
  // Far shorter than the whole limit, so the connect phase is what runs out.
  r.connect_timeout = 200ms;
  r.timeout = 2000ms;
  auto got = client.send(r);
  // Closed only after the call, since they keep the queue full, and before the assertions, which
  // may leave the test early.
  for (int h : held) ::close(h);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind, ClientErrorKind::timeout);
  EXPECT_EQ(got.error().message, "connect timed out after 200 ms");
}

TEST_F(HttpClient, RedirectsOnlyWhenAsked) {
  // By default a redirect is an ordinary answer, with its own status, headers and body.
  auto kept = client.get(server.url("/moved"));
  ASSERT_TRUE(kept.has_value()) << kept.error().message;
  EXPECT_EQ(kept->status, 302);
  EXPECT_EQ(kept->header("location"), "/ok");
  EXPECT_EQ(kept->body, "see /ok");
  EXPECT_EQ(kept->redirect_url, server.url("/ok"));  // resolved against the request URL
  EXPECT_EQ(client.get(server.url("/ok"))->redirect_url, "");

  ClientRequest follow = request("GET", server.url("/moved"));
  follow.follow_redirects = true;
  auto followed = client.send(follow);
  ASSERT_TRUE(followed.has_value()) << followed.error().message;
  EXPECT_EQ(followed->status, 200);
  EXPECT_EQ(followed->body, "hello");
  EXPECT_EQ(followed->url, server.url("/ok"));
  EXPECT_EQ(followed->header("location"), std::nullopt);  // headers of the final answer only

  ClientRequest loop = request("GET", server.url("/loop"));
  loop.follow_redirects = true;
  // /loop points at itself, so only this limit ends the chain; the message repeats the number.
  loop.max_redirects = 3;
  auto looped = client.send(loop);
  ASSERT_FALSE(looped.has_value());
  EXPECT_EQ(looped.error().message, "more than 3 redirects");
}

TEST_F(HttpClient, FreshConnectionSharesNothing) {
  // Two calls on one thread reuse the connection unless each asks for its own.
  for (int i = 0; i < 2; ++i) EXPECT_EQ(client.get(server.url("/keep"))->body, "kept");
  // The second call found the first one's connection still open. /keep is used because the other
  // routes announce a close.
  EXPECT_EQ(server.accepted(), 1);
  ClientRequest fresh = request("GET", server.url("/keep"));
  fresh.fresh_connection = true;
  for (int i = 0; i < 2; ++i) EXPECT_EQ(client.send(fresh)->body, "kept");
  // The one shared connection plus one for each of the two fresh calls.
  EXPECT_EQ(server.accepted(), 3);
}

TEST_F(HttpClient, EnvironmentProxyOnlyWhenAsked) {
  // Nothing listens there, so a request sent through the proxy fails to connect, and success
  // proves that it was bypassed.
  std::string proxy = "http://127.0.0.1:" + std::to_string(closed_port());
  ::setenv("http_proxy", proxy.c_str(), 1);
  ::setenv("HTTP_PROXY", proxy.c_str(), 1);
  ::unsetenv("no_proxy");
  ::unsetenv("NO_PROXY");
  ClientRequest req = request("GET", server.url("/ok"));
  auto direct = client.send(req);
  req.use_env_proxy = true;
  auto proxied = client.send(req);
  ::unsetenv("http_proxy");
  ::unsetenv("HTTP_PROXY");
  // The variables are cleared before the first assertion, so a failure here cannot leak them into
  // later tests.
  ASSERT_TRUE(direct.has_value()) << direct.error().message;
  EXPECT_EQ(direct->status, 200);
  ASSERT_FALSE(proxied.has_value());
  EXPECT_EQ(proxied.error().kind, ClientErrorKind::connect);
}

TEST_F(HttpClient, StreamingHandsOverChunksAndCanCancel) {
  std::string got;
  int heads = 0;
  auto r = client.stream(
      request("GET", server.url("/big-chunked")),
      [&](std::string_view c) {
        // Appended, not compared piece by piece: the receiver may get the body cut at other places
        // than the server's chunks.
        got.append(c);
        return true;
      },
      [&](const ClientResponse& head) {
        ++heads;
        EXPECT_EQ(head.status, 200);
        EXPECT_EQ(head.header("transfer-encoding"), "chunked");
        EXPECT_EQ(head.url, server.url("/big-chunked"));
        return true;
      });
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(r->status, 200);
  // The data went to the receiver, so the returned answer carries only status and headers.
  EXPECT_EQ(r->body, "");
  EXPECT_EQ(got, std::string(600, 'a') + std::string(600, 'b'));
  EXPECT_EQ(heads, 1);

  std::size_t seen = 0;
  auto cancelled = client.stream(request("GET", server.url("/big-chunked")), [&](std::string_view c) {
    seen += c.size();
    return false;
  });
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_EQ(cancelled.error().kind, ClientErrorKind::cancelled);
  // Cancelling happens from within the first delivery, whose size is not fixed, so the test asks
  // only for more than zero.
  EXPECT_GT(seen, 0u);

  // Refusing the head means no body reaches the receiver.
  bool any_chunk = false;
  auto refused = client.stream(
      request("GET", server.url("/missing")),
      [&](std::string_view) {
        any_chunk = true;
        return true;
      },
      [](const ClientResponse& head) { return head.status == 200; });
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, ClientErrorKind::cancelled);
  EXPECT_FALSE(any_chunk);

  // A receiver may make requests of its own on the same thread.
  std::string inner;
  // The inner call runs while the outer transfer is still in progress. libcurl does not allow a
  // handle to be run again from its own callback, so the two calls need separate ones.
  auto nested = client.stream(request("GET", server.url("/ok")), [&](std::string_view) {
    auto r2 = client.get(server.url("/missing"));
    inner = r2 ? r2->body : r2.error().message;
    return true;
  });
  ASSERT_TRUE(nested.has_value()) << nested.error().message;
  EXPECT_EQ(inner, "no such paste");
}

TEST_F(HttpClient, ConcurrentCallsFromManyThreads) {
  // Threads only count matches, and the main thread judges the total after the joins: 8 threads
  // with 10 calls each make 80. Paths alternate, so an answer handed to the wrong call lowers the
  // count.
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 10; ++i) {
        auto r = client.get(server.url(i % 2 ? "/ok" : "/missing"));
        if (r && r->status == (i % 2 ? 200 : 404)) ++good;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(good, 80);
}

TEST(HttpStatusLine, KnownAndUnknownCodes) {
  EXPECT_EQ(status_line(200), "200 OK");
  EXPECT_EQ(status_line(404), "404 Not Found");
  // An unknown code gives the number alone, with no trailing space.
  EXPECT_EQ(status_line(599), "599");
}

}  // namespace
