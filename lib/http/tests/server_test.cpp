#include "lib/http/server.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "lib/http/body.hpp"
#include "lib/http/multipart.hpp"
#include "lib/http/tests/method_table.hpp"
#include "lib/http/tests/wire.hpp"
#include "tests/support/support.hpp"

using namespace qy::http;

namespace {

// A gate a handler waits at until the test opens it.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false, entered = false;
  void wait() {
    std::unique_lock lk(mu);
    entered = true;
    cv.notify_all();
    cv.wait(lk, [&] { return open; });
  }
  void wait_entered() {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return entered; });
  }
  void release() {
    std::lock_guard lk(mu);
    open = true;
    cv.notify_all();
  }
};

std::expected<std::string, std::string> any_text(std::string_view s) { return std::string(s); }

App test_app(Gate& gate) {
  Router r;
  r.get("/hello", [](Request&) { return Response::text(200, "hello"); }, RouteOptions{.serve_head = true});
  r.get("/peer", [](Request& q) { return Response::text(200, q.peer_address); });
  r.get("/local", [](Request& q) { return Response::text(200, q.local_address); });
  r.get("/odd", [](Request&) { return Response::text(599, "odd"); });
  r.get("/slow", [&gate](Request&) {
    gate.wait();
    return Response::text(200, "slow done");
  });
  r.resource("/thing/{id}", {{"GET", [](Request& q) { return Response::text(200, std::string(*q.param("id"))); }}});
  r.post("/raw", [](Request& q) {
    auto b = raw_body(q);
    if (!b) return b.error();
    return Response::text(200, std::to_string(b->size()));
  });
  r.post("/json", [](Request& q) {
    auto b = json_body<std::string>(q, &any_text);
    if (!b) return b.error();
    return Response::text(200, std::to_string(b->size()));
  });
  r.post("/multi", [](Request& q) {
    auto parts = read_multipart(q, {.field_limit = 1 << 20, .total_limit = 4 << 20});
    if (!parts) return parts.error().response();
    std::string out;
    for (auto& p : *parts) out += p.head.name + "=" + std::to_string(p.data.size()) + ";";
    return Response::text(200, out);
  });
  r.get("/events", [](Request&) {
    return Response::events([](Sink& s) { return s.event("one") && s.event("two\nlines", "note"); });
  });
  r.get("/big-stream", [](Request&) {
    return Response::stream(200, "application/octet-stream", [](Sink& s) {
      std::string block(64 * 1024, 'z');
      for (int i = 0; i < 128; ++i)
        if (!s.write(block)) return false;
      return true;
    });
  });
  return App(std::move(r), CrossOrigin::from_setting("http://127.0.0.1:3000"));
}

TEST(Server, AnswersOverTheWire) {
  Gate gate;
  gate.release();
  wire::Running srv(test_app(gate));
  wire::Conn c(srv.port());

  auto r = c.request(wire::req("GET", "/hello"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "hello");
  EXPECT_EQ(r->headers.get("content-type"), "text/plain; charset=utf-8");
  EXPECT_TRUE(r->headers.has("date"));

  // HEAD keeps the length but sends no body; the connection stays usable.
  r = c.request(wire::req("HEAD", "/hello"), true);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->headers.get("content-length"), "5");
  r = c.request(wire::req("GET", "/nothing"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);
  EXPECT_EQ(r->headers.get("content-length"), "0");
  EXPECT_EQ(r->body, "");
  r = c.request(wire::req("DELETE", "/thing/7"));
  EXPECT_EQ(r->status, 405);
  EXPECT_EQ(r->body, "");
  r = c.request(wire::req("GET", "/thing/a%2Fb"));
  EXPECT_EQ(r->body, "a/b");
  r = c.request(wire::req("GET", "/peer"));
  EXPECT_EQ(r->body, "127.0.0.1");
  r = c.request(wire::req("GET", "/local"));
  EXPECT_EQ(r->body, "127.0.0.1:" + std::to_string(srv.port()));

  // Pipelined requests are answered in order.
  r = c.request(wire::req("GET", "/thing/1") + wire::req("GET", "/thing/2"));
  EXPECT_EQ(r->body, "1");
  r = c.read();
  EXPECT_EQ(r->body, "2");

  // A code without a phrase goes out with an empty reason.
  wire::Conn raw(srv.port());
  raw.send(wire::req("GET", "/odd"));
  char buf[64] = {};
  ASSERT_GT(::recv(raw.fd(), buf, 17, MSG_WAITALL), 0);
  EXPECT_EQ(std::string(buf, 17), "HTTP/1.1 599 \r\nCo");

  // Preflights are never routed; only an allowed origin gets the allow fields.
  r = wire::once(srv.port(), wire::req("OPTIONS", "/anything/at/all",
                                       "Origin: http://127.0.0.1:3000\r\nAccess-Control-Request-Method: PUT\r\n"));
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->headers.get("access-control-max-age"), "3600");
  EXPECT_EQ(r->headers.get("access-control-allow-origin"), "http://127.0.0.1:3000");
  r = wire::once(srv.port(), wire::req("OPTIONS", "/anything/at/all",
                                       "Origin: http://x.example\r\nAccess-Control-Request-Method: PUT\r\n"));
  EXPECT_EQ(r->status, 200);
  EXPECT_FALSE(r->headers.has("access-control-allow-origin"));

  // A malformed head gets 400 and a close.
  r = wire::once(srv.port(), "GET /hello HTTP/1.1\r\nBad Header\r\n\r\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
}

TEST(Server, ReadsAndRefusesBodies) {
  Gate gate;
  wire::Running srv(test_app(gate));
  struct {
    std::string raw;
    int status;
    std::string body;
  } cases[] = {
      {wire::req("POST", "/raw", "", std::string(100000, 'b')), 200, "100000"},
      // Declared sizes over the limit are refused before any body byte is sent.
      {"POST /raw HTTP/1.1\r\nHost: t\r\nContent-Length: 268435457\r\n\r\n", 413, "Payload reached size limit."},
      {"POST /json HTTP/1.1\r\nHost: t\r\nContent-Type: application/json\r\nContent-Length: 3000000\r\n\r\n", 413,
       "JSON payload (3000000 bytes) is larger than allowed (limit: 2097152 bytes)."},
      {wire::req("POST", "/json", "Content-Type: text/plain\r\n", "{}"), 415,
       "Content type error: send Content-Type: application/json (or a +json type)"},
      {"POST /raw HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n3\r\nabc\r\n0\r\n\r\n", 200,
       "8"},
  };
  for (auto& c : cases) {
    auto r = wire::once(srv.port(), c.raw);
    ASSERT_TRUE(r) << c.raw.substr(0, 40);
    EXPECT_EQ(r->status, c.status) << c.raw.substr(0, 40);
    EXPECT_EQ(r->body, c.body);
  }

  // A chunked JSON body that runs over the limit.
  wire::Conn c(srv.port());
  c.send("POST /json HTTP/1.1\r\nHost: t\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n");
  std::string piece(1 << 20, ' ');
  char size[16];
  std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
  for (int i = 0; i < 3; ++i)
    if (!c.send(size + piece + "\r\n")) break;
  auto r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 413);
  EXPECT_EQ(r->body, "JSON payload has exceeded limit (2097152 bytes).");

  // Expect: 100-continue gets its interim answer once the handler reads.
  wire::Conn e(srv.port());
  e.send("POST /raw HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\n");
  auto interim = e.read();
  ASSERT_TRUE(interim);
  EXPECT_EQ(interim->status, 100);
  e.send("abc");
  r = e.read();
  EXPECT_EQ(r->body, "3");

  const std::string b = "BB";
  std::string form = "--BB\r\nContent-Disposition: form-data; name=\"f\"; filename=\"x\"\r\n\r\n" +
                     std::string(300000, 'q') + "\r\n--BB--\r\n";
  r = wire::once(srv.port(), wire::req("POST", "/multi", "Content-Type: multipart/form-data; boundary=BB\r\n", form));
  EXPECT_EQ(r->body, "f=300000;");
}

TEST(Server, FramingFaultsEndOneConnectionAtTheHead) {
  // Each row is refused from its head or its framing (the connection closed
  // after), and the server answers the next request on a new connection.
  Gate gate;
  gate.release();
  ServerOptions opts;
  opts.hosts = AllowedHosts("TEST_HOSTS");
  wire::Running srv(test_app(gate), opts);
  const std::string chunked = "POST /raw HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string get_chunked = "GET /hello HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n";
  std::string many_trailers = get_chunked + "0\r\n";
  for (int i = 0; i < 20000; ++i) many_trailers += "a: b\r\n";
  many_trailers += "\r\n";
  auto with_te = [](std::string_view codings, std::string_view version = "1.1") {
    return "POST /raw HTTP/" + std::string(version) + "\r\nHost: 127.0.0.1\r\nTransfer-Encoding: " +
           std::string(codings) + "\r\n\r\n5\r\nhello\r\n0\r\n\r\n" + wire::req("GET", "/hello");
  };
  struct {
    const char* what;
    std::string raw;
    int status;
  } cases[] = {
      {"a trailer line of 65,536 bytes", get_chunked + "0\r\nX-T: " + std::string(65536, 'a') + "\r\n\r\n", 431},
      {"a trailer name that long", get_chunked + "0\r\n" + std::string(65536, 'n') + ": v\r\n\r\n", 431},
      {"20,000 small trailer lines", many_trailers, 431},
      {"a chunk extension of 200 KB", chunked + "5;" + std::string(200000, 'e') + "\r\nhello\r\n0\r\n\r\n", 431},
      {"codings ending in identity", with_te("chunked, identity"), 400},
      {"identity alone", with_te("identity"), 400},
      {"a coding named like chunked", with_te("x-chunked"), 400},
      {"chunked twice", with_te("chunked, chunked"), 400},
      {"an empty coding list", with_te(""), 400},
      {"a coding before chunked", with_te("gzip, chunked"), 501},
      {"chunked on HTTP/1.0", with_te("chunked", "1.0"), 400},
      {"a Content-Length list",
       "POST /raw HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 3000000, 3000000\r\n\r\n", 400},
      {"two Content-Length fields",
       "POST /raw HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 5\r\nContent-Length: 5\r\n\r\nhello", 400},
      {"no Host", "GET /hello HTTP/1.1\r\n\r\n", 400},
      {"two Host fields", "GET /hello HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: evil.example\r\n\r\n", 400},
      {"an absolute target naming another host",
       "GET http://evil.example/hello HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 403},
      {"an absolute target with no host", "GET http:///hello HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    {
      wire::Conn conn(srv.port());
      conn.send(c.raw);
      auto r = conn.read();
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, c.status);
      // Nothing after the head is answered as a request of its own (a
      // refused Host is an answer like another, its connection kept).
      if (c.status != 403) {
        EXPECT_TRUE(r->closed);
        EXPECT_FALSE(conn.read());
      }
    }
    auto next = wire::once(srv.port(), wire::req("GET", "/hello"));
    ASSERT_TRUE(next);
    EXPECT_EQ(next->body, "hello");
  }
  // Forms that are kept: HTTP/1.0 without Host, an absolute target naming an
  // allowed host, trailers within the cap; each followed on its connection.
  for (const std::string& raw : {std::string("GET /hello HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"),
                                 std::string("GET http://127.0.0.1/hello HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"),
                                 get_chunked + "0\r\nX-T: " + std::string(1000, 'a') + "\r\n\r\n"}) {
    wire::Conn conn(srv.port());
    auto r = conn.request(raw);
    ASSERT_TRUE(r) << raw.substr(0, 40);
    EXPECT_EQ(r->body, "hello") << raw.substr(0, 40);
    r = conn.request(wire::req("GET", "/hello"));
    ASSERT_TRUE(r) << raw.substr(0, 40);
    EXPECT_EQ(r->body, "hello");
  }
}

TEST(Server, BodiesAreKnownAtTheHead) {
  // A route's body limit answers a longer declared body right after its
  // head, and a path no route takes is answered whatever the declared
  // length: none of those bodies is sent, yet each answer comes.
  Router r;
  auto size = [](Request& q) {
    auto b = raw_body(q, 64 * 1024 * 1024);
    if (!b) return b.error();
    return Response::text(200, std::to_string(b->size()));
  };
  r.get("/hello", [](Request&) { return Response::text(200, "hello"); });
  r.post("/small", [](Request& q) {
    auto b = json_text(q);
    if (!b) return b.error();
    return Response::text(200, std::to_string(b->size()));
  }, RouteOptions{.body = BodyKind::json, .body_limit = 1024});
  r.post("/form", size, RouteOptions{.body = BodyKind::form});
  r.post("/any", size);
  wire::Running srv(App(std::move(r)));
  const std::string json = "Content-Type: application/json\r\n";
  struct {
    std::string raw;
    int status;
    std::string body;
  } cases[] = {
      {"POST /small HTTP/1.1\r\nHost: t\r\n" + json + "Content-Length: 3000000\r\n\r\n", 413,
       "JSON payload (3000000 bytes) is larger than allowed (limit: 1024 bytes)."},
      {"POST /form HTTP/1.1\r\nHost: t\r\nContent-Length: 16385\r\n\r\n", 413,
       "URL encoded payload is larger (16385 bytes) than allowed (limit: 16384 bytes)."},
      {"POST /any HTTP/1.1\r\nHost: t\r\nContent-Length: 268435457\r\n\r\n", 413, "Payload reached size limit."},
      {"POST /nosuch HTTP/1.1\r\nHost: t\r\nContent-Length: 2097152\r\n\r\n", 404, ""},
      // A known path asked with a method it lacks: 405 at the head, unread.
      {"POST /hello HTTP/1.1\r\nHost: t\r\nContent-Length: 2097152\r\n\r\n", 405, ""},
      {"POST /nosuch HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n", 404, ""},
      // Chunked: refused once it passes the limit.
      {"POST /small HTTP/1.1\r\nHost: t\r\n" + json + "Transfer-Encoding: chunked\r\n\r\n400\r\n" +
           std::string(1024, ' ') + "\r\n1\r\n ", 413, "JSON payload has exceeded limit (1024 bytes)."},
  };
  for (const auto& c : cases) {
    wire::Conn conn(srv.port());
    conn.send(c.raw);
    auto reply = conn.read();
    ASSERT_TRUE(reply) << c.raw.substr(0, 40);
    EXPECT_EQ(reply->status, c.status) << c.raw.substr(0, 40);
    EXPECT_EQ(reply->body, c.body);
    EXPECT_TRUE(reply->closed);
  }
  // At the limit it is read.
  auto fits = wire::once(srv.port(), wire::req("POST", "/small", json, std::string(1024, ' ')));
  ASSERT_TRUE(fits);
  EXPECT_EQ(fits->body, "1024");
}

// The minimum body rate scaled down: 1 KiB per 200 ms window.
qy::http::ServerOptions slow_body_options() {
  qy::http::ServerOptions o;
  o.min_body_bytes_per_window = 1024;
  o.body_rate_window = std::chrono::milliseconds(200);
  o.body_prebuffer = 64 * 1024;
  return o;
}

TEST(Server, SlowBodiesCostAConnectionNotAHandlerThread) {
  Gate gate;
  wire::Running srv(test_app(gate), slow_body_options());
  // Twenty clients trickle bodies (1 byte every 20 ms) to a server with four
  // handler threads; other requests, bodies included, answer meanwhile.
  std::vector<std::unique_ptr<wire::Conn>> slow;
  for (int i = 0; i < 20; ++i) {
    slow.push_back(std::make_unique<wire::Conn>(srv.port()));
    slow.back()->send("POST /raw HTTP/1.1\r\nHost: t\r\nContent-Length: 1000\r\n\r\n");
  }
  std::atomic<bool> stop{false};
  std::thread trickle([&] {
    while (!stop) {
      for (auto& c : slow) c->send("x");
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  auto t0 = std::chrono::steady_clock::now();
  auto hello = wire::once(srv.port(), wire::req("GET", "/hello"));
  auto posted = wire::once(srv.port(), wire::req("POST", "/raw", "", std::string(5000, 'b')));
  auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_TRUE(hello);
  EXPECT_EQ(hello->body, "hello");
  ASSERT_TRUE(posted);
  EXPECT_EQ(posted->body, "5000");
  EXPECT_LT(took, std::chrono::milliseconds(1500));  // not the 20 s the slow bodies take
  // Each slow body is cut with 408 when a window ends short of the rate.
  for (auto& c : slow) {
    auto r = c->read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 408);
    EXPECT_TRUE(r->closed);
  }
  stop = true;
  trickle.join();
}

TEST(Server, BodyRateHoldsForEveryWindow) {
  Gate gate;
  wire::Running srv(test_app(gate), slow_body_options());
  struct Case {
    const char* what;
    std::size_t total, piece;
    int every_ms;
    bool chunked;
    int status;
  } cases[] = {
      // 2 KiB every 100 ms: over the rate all the way through.
      {"steady and long", 8000, 2048, 100, false, 200},
      {"steady, chunked", 6000, 2048, 100, true, 200},
      // Read by the handler past the read-ahead, still held to the rate.
      {"declared beyond the read-ahead, then slow", 100000, 512, 150, false, 408},
      {"fast start, then stalls", 4000, 3000, 800, false, 408},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    wire::Conn conn(srv.port());
    std::string head = "POST /raw HTTP/1.1\r\nHost: t\r\n";
    head += c.chunked ? "Transfer-Encoding: chunked\r\n\r\n" : "Content-Length: " + std::to_string(c.total) + "\r\n\r\n";
    conn.send(head);
    if (c.total > 64 * 1024) conn.send(std::string(64 * 1024, 'a'));  // the read-ahead, at once
    std::size_t sent = c.total > 64 * 1024 ? 64 * 1024 : 0;
    while (sent < c.total) {
      std::size_t k = std::min(c.piece, c.total - sent);
      std::string piece(k, 'p');
      if (c.chunked) {
        char size[16];
        std::snprintf(size, sizeof size, "%zx\r\n", k);
        piece = size + piece + "\r\n";
      }
      if (!conn.send(piece)) break;
      sent += k;
      if (sent < c.total) std::this_thread::sleep_for(std::chrono::milliseconds(c.every_ms));
    }
    if (c.chunked) conn.send("0\r\n\r\n");
    auto r = conn.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    if (c.status == 200) EXPECT_EQ(r->body, std::to_string(c.total));
  }
}

TEST(Server, RoutesForAgentsRefuseOthersBeforeTheBody) {
  // A route marked for identified callers, and the App's check of who is.
  std::atomic<int> ran{0};
  Router r;
  r.post("/mine", [&ran](Request& q) {
    ++ran;
    auto b = raw_body(q, 16 * 1024 * 1024);
    if (!b) return b.error();
    return Response::text(200, std::to_string(b->size()));
  }, RouteOptions{.unidentified = [] { return Response::text(401, "who are you"); }});
  App app(std::move(r));
  app.set_agent_check([](const Request& q) { return q.header("x-agent") == std::optional<std::string_view>("me"); });
  // A caller who sends a name that is not (or no longer) known is told so.
  app.set_unidentified_answer([](const Request& q) -> std::optional<Response> {
    if (!q.header("x-agent")) return std::nullopt;
    return Response::text(401, "not known now");
  });
  wire::Running srv(std::move(app));
  {
    wire::Conn c(srv.port());
    c.send("POST /mine HTTP/1.1\r\nHost: t\r\nx-agent: gone\r\nContent-Length: 5\r\n\r\nhello");
    auto reply = c.read();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 401);
    EXPECT_EQ(reply->body, "not known now");
  }
  // Whatever the body: small (read ahead otherwise), declared huge, chunked,
  // or one waiting for 100-continue, the stranger gets the 401 and no byte of
  // it is asked for; the connection closes after.
  for (const std::string& framing : {std::string("Content-Length: 5\r\n\r\nhello"),
                                     std::string("Content-Length: 10000000000\r\n\r\n"),
                                     std::string("Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n"),
                                     std::string("Content-Length: 5\r\nExpect: 100-continue\r\n\r\n")}) {
    wire::Conn c(srv.port());
    c.send("POST /mine HTTP/1.1\r\nHost: t\r\n" + framing);
    auto reply = c.read();
    ASSERT_TRUE(reply) << framing;
    EXPECT_EQ(reply->status, 401) << framing;
    EXPECT_EQ(reply->body, "who are you");
    EXPECT_TRUE(reply->closed) << framing;
  }
  EXPECT_EQ(ran, 0);
  // The agent's request is handled, its body read.
  auto mine = wire::once(srv.port(), wire::req("POST", "/mine", "x-agent: me\r\n", std::string(3000000, 'm')));
  ASSERT_TRUE(mine);
  EXPECT_EQ(mine->status, 200);
  EXPECT_EQ(mine->body, "3000000");
  EXPECT_EQ(ran, 1);
}

TEST(Server, TheGuardAndARoutesHeadCheckRefuseBeforeTheBody) {
  // The guard and a route's own lookup decide from the head: a refused
  // request gets its answer while its body is still unsent.
  std::atomic<int> ran{0};
  Router r;
  auto echo = [&ran](Request& q) {
    ++ran;
    auto b = raw_body(q, 16 * 1024 * 1024);
    if (!b) return b.error();
    return Response::text(200, std::to_string(b->size()));
  };
  r.post("/guarded", echo);
  r.route("POST", "/things/{name}", echo, {}, [](const Request& q) -> std::optional<Response> {
    if (q.param("name") == std::optional<std::string_view>("known")) return std::nullopt;
    return Response::text(404, "no such thing");
  });
  App app(std::move(r));
  app.set_guard([](const Request& q) -> std::optional<Response> {
    if (q.path == "/guarded" && !q.header("x-session")) return Response::text(401, "session needed");
    return std::nullopt;
  });
  wire::Running srv(std::move(app));
  struct Case {
    std::string path, fields;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"/guarded", "", 401, "session needed"},
      {"/things/nosuch", "", 404, "no such thing"},
      {"/things/nosuch", "x-session: 1\r\n", 404, "no such thing"},
  };
  for (const auto& c : cases)
    for (const std::string& framing : {std::string("Content-Length: 134217728\r\n\r\n"),
                                       std::string("Content-Length: 1000\r\n\r\n"),
                                       std::string("Transfer-Encoding: chunked\r\n\r\n")}) {
      wire::Conn conn(srv.port());
      conn.send("POST " + c.path + " HTTP/1.1\r\nHost: t\r\n" + c.fields + framing);
      auto reply = conn.read();
      ASSERT_TRUE(reply) << c.path << " " << framing;
      EXPECT_EQ(reply->status, c.status) << c.path << " " << framing;
      EXPECT_EQ(reply->body, c.body);
      EXPECT_TRUE(reply->closed);
    }
  EXPECT_EQ(ran, 0);
  for (const char* path : {"/guarded", "/things/known"}) {
    auto ok = wire::once(srv.port(), wire::req("POST", path, "x-session: 1\r\n", std::string(3000, 'm')));
    ASSERT_TRUE(ok) << path;
    EXPECT_EQ(ok->status, 200) << path;
    EXPECT_EQ(ok->body, "3000");
  }
  EXPECT_EQ(ran, 2);
}

TEST(Server, ReadAheadHasOneBoundOverAllConnections) {
  // Room for two bodies read ahead (counted as they arrive): a third that
  // arrives while both wait for their rest is answered 503 unread; once one
  // is done there is room.
  Router r;
  r.post("/take", [](Request& q) {
    auto b = raw_body(q, 1024 * 1024);
    if (!b) return b.error();
    return Response::text(200, std::to_string(b->size()));
  });
  ServerOptions opts;
  opts.body_prebuffer = 256 * 1024;
  opts.read_ahead_total = 512 * 1024;
  opts.client_percent = 100;  // the bound over all, not one client's share
  wire::Running srv(App(std::move(r)), opts);
  const std::string head_only = "POST /take HTTP/1.1\r\nHost: t\r\nContent-Length: 250000\r\n\r\n";
  wire::Conn a(srv.port()), b(srv.port());
  a.send(head_only + std::string(249000, 'a'));
  b.send(head_only + std::string(249000, 'b'));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  {
    wire::Conn c(srv.port());
    c.send(head_only + std::string(1000, 'c'));
    auto busy = c.read();
    ASSERT_TRUE(busy);
    EXPECT_EQ(busy->status, 503);
    EXPECT_EQ(busy->headers.get("retry-after"), std::optional<std::string_view>("1"));
  }
  a.send(std::string(1000, 'a'));
  auto done = a.read();
  ASSERT_TRUE(done);
  EXPECT_EQ(done->body, "250000");
  auto next = wire::once(srv.port(), wire::req("POST", "/take", "", std::string(200000, 'd')));
  ASSERT_TRUE(next);
  EXPECT_EQ(next->status, 200);
  EXPECT_EQ(next->body, "200000");
}

TEST(Server, OneClientAndAllAnonymousCallersHoldAStatedShare) {
  // 512 KiB read ahead: one client may hold a quarter, anonymous callers
  // together half. Bodies of 60,000 bytes wait for their last byte.
  Router r;
  auto size = [](Request& q) {
    auto b = raw_body(q, 1024 * 1024);
    if (!b) return b.error();
    return Response::text(200, std::to_string(b->size()));
  };
  r.post("/take", size);
  r.post("/long", size);
  App app(std::move(r));
  app.set_client_of([](const Request& q) -> ClientKey {
    if (auto a = q.header("x-agent")) return {"account " + std::string(*a)};
    return {"address " + q.peer_address, true};
  });
  ServerOptions opts;
  opts.body_prebuffer = 64 * 1024;
  opts.read_ahead_total = 512 * 1024;
  opts.anonymous_percent = 50;
  opts.body_threads = 8;
  // The waiting bodies stall on purpose; a slow machine must not time them out.
  opts.body_rate_window = std::chrono::minutes(5);
  wire::Running srv(std::move(app), opts);
  auto waiting = [&](const char* from, std::string_view extra = "") {
    auto c = std::make_unique<wire::Conn>(srv.port(), from);
    c->send("POST /take HTTP/1.1\r\nHost: t\r\n" + std::string(extra) + "Content-Length: 60000\r\n\r\n" +
            std::string(1000, 'w'));
    return c;
  };
  // Time for the server to take the heads it was sent and claim their
  // bytes; generous, as a loaded machine reads them late.
  auto settle = [] { std::this_thread::sleep_for(std::chrono::seconds(1)); };
  auto busy = [&](const char* from, std::string_view extra = "") {
    auto c = waiting(from, extra);
    auto reply = c->read();
    return reply && reply->status == 503 && reply->headers.get("retry-after") == std::optional<std::string_view>("1");
  };
  // Two bodies from one address fill its share: a third is refused.
  auto a1 = waiting("127.0.0.1"), a2 = waiting("127.0.0.1");
  settle();
  EXPECT_TRUE(busy("127.0.0.1"));
  // Another address has its own; with it the anonymous half is nearly full.
  auto b1 = waiting("127.0.0.2"), b2 = waiting("127.0.0.2");
  settle();
  EXPECT_TRUE(busy("127.0.0.3"));
  // Signed-in callers are served meanwhile, one account held to its share
  // whatever address it comes from.
  auto agent = wire::once(srv.port(), wire::req("POST", "/take", "x-agent: me\r\n", std::string(60000, 'm')));
  ASSERT_TRUE(agent);
  EXPECT_EQ(agent->body, "60000");
  auto m1 = waiting("127.0.0.4", "x-agent: me\r\n"), m2 = waiting("127.0.0.5", "x-agent: me\r\n");
  settle();
  EXPECT_TRUE(busy("127.0.0.6", "x-agent: me\r\n"));
  EXPECT_EQ(wire::once(srv.port(), wire::req("POST", "/take", "x-agent: you\r\n", std::string(60000, 'y')))->body,
            "60000");
  // A body done gives its share back.
  a1->send(std::string(59000, 'w'));
  auto done = a1->read();
  ASSERT_TRUE(done);
  EXPECT_EQ(done->body, "60000");
  auto again = wire::once(srv.port(), wire::req("POST", "/take", "", std::string(60000, 'a')));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->body, "60000");
  // The body threads too: two long bodies of one client (a quarter of
  // eight), the third refused, another client's taken.
  const std::string long_head = "POST /long HTTP/1.1\r\nHost: t\r\nx-agent: big\r\nContent-Length: 500000\r\n\r\n";
  wire::Conn l1(srv.port()), l2(srv.port());
  l1.send(long_head);
  l2.send(long_head);
  settle();
  {
    wire::Conn l3(srv.port());
    auto refused = l3.request(long_head);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 503);
  }
  auto other = wire::once(srv.port(), "POST /long HTTP/1.1\r\nHost: t\r\nx-agent: small\r\nContent-Length: 100000\r\n\r\n" +
                                          std::string(100000, 's'));
  ASSERT_TRUE(other);
  EXPECT_EQ(other->body, "100000");
}

TEST(Server, ConnectionsPastTheCapWaitUntilOneCloses) {
  // The two connections at the cap have their requests in handlers: the
  // third connects (the backlog takes it) but is not served until one is
  // answered, and that answer closes its connection to make room.
  Gate one, two;
  Router r;
  r.get("/hello", [](Request&) { return Response::text(200, "hello"); });
  r.get("/one", [&one](Request&) {
    one.wait();
    return Response::text(200, "one");
  });
  r.get("/two", [&two](Request&) {
    two.wait();
    return Response::text(200, "two");
  });
  ServerOptions opts;
  opts.max_connections = 2;
  wire::Running srv(App(std::move(r)), opts);
  wire::Conn a(srv.port()), b(srv.port());
  ASSERT_TRUE(a.send(wire::req("GET", "/one")));
  ASSERT_TRUE(b.send(wire::req("GET", "/two")));
  one.wait_entered();
  two.wait_entered();
  wire::Conn c(srv.port());
  c.send(wire::req("GET", "/hello"));
  pollfd p{c.fd(), POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 300), 0);
  one.release();
  auto first = a.read();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->body, "one");
  EXPECT_TRUE(first->closed) << "kept alive while others wait";
  auto reply = c.read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "hello");
  two.release();
}

TEST(Server, IdleConnectionsMakeRoomAtTheCap) {
  // At the cap, connections that only wait for a request (one served and
  // kept alive, one that never sent a byte) close, oldest first, however
  // long their time-outs: the one in the backlog is served.
  Router r;
  r.get("/hello", [](Request&) { return Response::text(200, "hello"); });
  ServerOptions opts;
  opts.max_connections = 2;
  opts.keep_alive = std::chrono::minutes(5);
  opts.head_timeout = std::chrono::minutes(5);
  wire::Running srv(App(std::move(r)), opts);
  wire::Conn a(srv.port());
  auto first = a.request(wire::req("GET", "/hello"));
  ASSERT_TRUE(first);
  EXPECT_FALSE(first->closed);
  wire::Conn b(srv.port());
  wire::Conn c(srv.port());
  auto reply = c.request(wire::req("GET", "/hello"));
  ASSERT_TRUE(reply) << "not served within the client's 10 s";
  EXPECT_EQ(reply->body, "hello");
  char byte;
  EXPECT_EQ(::recv(a.fd(), &byte, 1, 0), 0) << "the oldest idle connection is still open";
}

TEST(Server, SlowLongBodiesHoldNoHandlerThread) {
  // Four clients sending long bodies slowly, and a pool of two handler
  // threads: their handlers read on the body pool, so the quick route still
  // answers at once. A stranger leaves the body pool's reserve free.
  Router r;
  r.get("/hello", [](Request&) { return Response::text(200, "hello"); });
  r.post("/take", [](Request& q) {
    auto b = raw_body(q, 64 * 1024 * 1024);
    if (!b) return b.error();
    return Response::text(200, std::to_string(b->size()));
  });
  App app(std::move(r));
  app.set_outbound_priority([](const Request& q) { return q.header("x-agent").has_value(); });
  ServerOptions opts;
  opts.handler_threads = 2;
  opts.body_prebuffer = 64 * 1024;
  opts.body_threads = 6;
  opts.body_reserve = 2;
  opts.client_percent = 100;  // the reserve, not one client's share
  wire::Running srv(std::move(app), opts);
  std::vector<std::unique_ptr<wire::Conn>> slow;
  for (int i = 0; i < 4; ++i) {
    slow.push_back(std::make_unique<wire::Conn>(srv.port()));
    slow.back()->send("POST /take HTTP/1.1\r\nHost: t\r\nContent-Length: 10000000\r\n\r\nxx");
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const auto t0 = std::chrono::steady_clock::now();
  auto hello = wire::once(srv.port(), wire::req("GET", "/hello"));
  ASSERT_TRUE(hello);
  EXPECT_EQ(hello->body, "hello");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
  // Four strangers took what they may: the fifth is refused, an agent is not.
  {
    wire::Conn more(srv.port());
    more.send("POST /take HTTP/1.1\r\nHost: t\r\nContent-Length: 10000000\r\n\r\nxx");
    auto busy = more.read();
    ASSERT_TRUE(busy);
    EXPECT_EQ(busy->status, 503);
  }
  wire::Conn agent(srv.port());
  agent.send("POST /take HTTP/1.1\r\nHost: t\r\nx-agent: 1\r\nContent-Length: 100000\r\n\r\n" +
             std::string(100000, 'a'));
  auto taken = agent.read();
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->status, 200);
  EXPECT_EQ(taken->body, "100000");
}

TEST(Server, WhatAnAnswerKeepsGoesBackOnceItIsParked) {
  // The handler keeps a token for its answer of 32 MiB (more than the socket
  // buffers take) and the client does not read. Parked in a temporary file,
  // the answer holds no token while it waits for the reader; with no room
  // for temporary files it waits in memory and holds its token until
  // written. Either way the whole body arrives.
  struct Case {
    const char* name;
    std::uint64_t spill_total;
    bool held_while_unread;
  };
  for (const Case& k : {Case{"parked in a file", 4ull << 30, false}, Case{"no room on disk", 0, true}}) {
    SCOPED_TRACE(k.name);
    std::atomic<int> alive{0};
    Router r;
    r.get("/big", [&alive](Request&) {
      ++alive;
      keep_until_written(std::shared_ptr<void>(new int(0), [&alive](void* p) {
        delete static_cast<int*>(p);
        --alive;
      }));
      std::string body(32 * 1024 * 1024, 'b');
      body[12345678] = 'x';
      return Response::text(200, std::move(body));
    });
    wire::Running srv{App(std::move(r)), ServerOptions{.answer_spill_total = k.spill_total}};
    wire::Conn c(srv.port(), 4096);
    c.send(wire::req("GET", "/big"));
    if (k.held_while_unread) {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      EXPECT_EQ(alive, 1) << "given back before the answer was written";
    } else {
      for (int i = 0; i < 1000 && alive != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      EXPECT_EQ(alive, 0) << "held while the answer waits for its reader";
    }
    auto reply = c.read();
    ASSERT_TRUE(reply);
    ASSERT_EQ(reply->body.size(), 32u * 1024 * 1024);
    EXPECT_EQ(reply->body.find_first_not_of('b'), 12345678u);
    EXPECT_EQ(reply->body.find_last_not_of('b'), 12345678u);
    for (int i = 0; i < 100 && alive; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(alive, 0);
  }
  // Outside a server's handler nothing is kept.
  std::atomic<int> alive{0};
  keep_until_written(std::shared_ptr<void>(new int(0), [&alive](void* p) {
    delete static_cast<int*>(p);
    alive = -1;
  }));
  EXPECT_EQ(alive, -1);
}

namespace {

// The pieces a producer writes: sizes on both sides of the answer window,
// each piece its own letter, so that a byte out of place shows.
std::string piece(std::size_t i) {
  static constexpr std::size_t sizes[] = {1, 100, 4096, 70000, 300000, 1 << 20};
  return std::string(sizes[i % 6], static_cast<char>('a' + i % 26));
}
constexpr std::size_t kPieces = 48;  // 11,382,184 bytes

std::string all_pieces() {
  std::string out;
  for (std::size_t i = 0; i < kPieces; ++i) out += piece(i);
  return out;
}

// /pieces streams them; /checked too, asking before each piece whether its
// client has gone (as long renders do); /hello answers at once.
App piece_app() {
  Router r;
  r.get("/hello", [](Request&) { return Response::text(200, "hello"); });
  r.get("/pieces", [](Request&) {
    return Response::stream(200, "application/octet-stream", [](Sink& s) {
      for (std::size_t i = 0; i < kPieces; ++i)
        if (!s.write(piece(i))) return false;
      return true;
    });
  });
  r.get("/checked", [](Request&) {
    return Response::stream(200, "application/octet-stream", [](Sink& s) {
      for (std::size_t i = 0; i < kPieces; ++i)
        if (s.gone() || client_gone_here() || !s.write(piece(i))) return false;
      return true;
    });
  });
  r.get("/long", [](Request&) { return Response::text(200, all_pieces()); });
  return App(std::move(r));
}

}  // namespace

namespace {

// n clients of /pieces that do not read, then /hello three times.
void never_read(const ServerOptions& opts, int n) {
  wire::Running srv{piece_app(), opts};
  std::vector<std::unique_ptr<wire::Conn>> stuck;
  for (int i = 0; i < n; ++i) {
    stuck.push_back(std::make_unique<wire::Conn>(srv.port(), 4096));
    ASSERT_TRUE(stuck.back()->send(wire::req("GET", "/pieces")));
  }
  for (int round = 0; round < 3; ++round) {
    auto hello = wire::once(srv.port(), wire::req("GET", "/hello"));
    ASSERT_TRUE(hello) << "no answer within the client's 10 s";
    EXPECT_EQ(hello->body, "hello");
  }
  const std::string expected = all_pieces();
  for (auto& c : stuck) {
    auto r = c->read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->headers.get("transfer-encoding"), "chunked");
    ASSERT_EQ(r->body.size(), expected.size());
    EXPECT_TRUE(r->body == expected);
  }
}

}  // namespace

TEST(Server, ReadersThatNeverReadHoldNoHandlerThread) {
  // Two handler threads, three clients of a streamed answer (11 MB, far more
  // than the socket buffers take) that do not read: the small route still
  // answers, and the streams arrive whole once their clients read.
  never_read(ServerOptions{.io_threads = 1, .handler_threads = 2}, 3);
  // With no room for temporary files the producers wait for their readers:
  // two of four on threads lent out of the handler pool, so that it still
  // has threads for the small route.
  SCOPED_TRACE("no room for files");
  never_read(ServerOptions{.io_threads = 1, .handler_threads = 4, .answer_spill_total = 0}, 4);
}

TEST(Server, AClientsStreamedAnswersBeingMadeHoldAPartOfThePool) {
  // Eight handler threads and no room for files: a producer waits for its
  // reader, holding its place. One account holds two of the eight (a
  // quarter); its third is refused before its head, another account's is
  // made, and the place comes back once a stream is done.
  Router r;
  r.get("/pieces", [](Request&) {
    return Response::stream(200, "application/octet-stream", [](Sink& s) {
      for (std::size_t i = 0; i < kPieces; ++i)
        if (!s.write(piece(i))) return false;
      return true;
    });
  });
  r.get("/hello", [](Request&) { return Response::text(200, "hello"); });
  // A handler that asks for its place before long work; its answer is not
  // streamed after all, so the place goes back with it.
  r.get("/reserving", [](Request&) {
    return reserve_stream_here() ? Response::text(200, "reserved") : streams_busy_response();
  });
  App app(std::move(r));
  app.set_client_of([](const Request& q) -> ClientKey {
    if (auto a = q.header("x-agent")) return {"account " + std::string(*a)};
    return {"address " + q.peer_address, true};
  });
  wire::Running srv{std::move(app), ServerOptions{.handler_threads = 8, .answer_spill_total = 0}};
  const std::string mine = "GET /pieces HTTP/1.1\r\nHost: t\r\nx-agent: me\r\n\r\n";
  std::vector<std::unique_ptr<wire::Conn>> held;
  for (int i = 0; i < 2; ++i) {
    held.push_back(std::make_unique<wire::Conn>(srv.port(), 4096));
    ASSERT_TRUE(held.back()->send(mine));
  }
  // A head has come once its producer holds its place.
  for (auto& c : held) {
    char first = 0;
    ASSERT_EQ(::recv(c->fd(), &first, 1, MSG_PEEK), 1);
  }
  {
    wire::Conn third(srv.port());
    auto refused = third.request(mine);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 503);
    EXPECT_EQ(refused->body, R"({"error":"server busy: too many streamed answers being made"})");
    EXPECT_EQ(refused->headers.get("retry-after"), std::optional<std::string_view>("1"));
  }
  // Refused before its work, where it holds its part; another's places
  // come back with answers that were not streamed.
  auto early = wire::once(srv.port(), "GET /reserving HTTP/1.1\r\nHost: t\r\nx-agent: me\r\n\r\n");
  ASSERT_TRUE(early);
  EXPECT_EQ(early->status, 503);
  for (int i = 0; i < 3; ++i) {
    auto theirs = wire::once(srv.port(), "GET /reserving HTTP/1.1\r\nHost: t\r\nx-agent: you\r\n\r\n");
    ASSERT_TRUE(theirs);
    EXPECT_EQ(theirs->body, "reserved");
  }
  const std::string expected = all_pieces();
  auto other = wire::once(srv.port(), "GET /pieces HTTP/1.1\r\nHost: t\r\nx-agent: you\r\n\r\n");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->status, 200);
  EXPECT_TRUE(other->body == expected);
  auto hello = wire::once(srv.port(), wire::req("GET", "/hello"));
  ASSERT_TRUE(hello);
  EXPECT_EQ(hello->body, "hello");
  auto done = held.front()->read();
  ASSERT_TRUE(done);
  EXPECT_TRUE(done->body == expected);
  held.front().reset();
  auto again = wire::once(srv.port(), mine);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 200);
  EXPECT_TRUE(again->body == expected);
}

TEST(Server, StreamedAnswersArriveWholeHoweverTheyWait) {
  // In the window, in a temporary file, or (with no room for files) with the
  // producer waiting for the reader: the same bytes, chunked or, for
  // HTTP/1.0, up to the close.
  struct Case {
    const char* name;
    ServerOptions opts;
  };
  const Case cases[] = {
      {"defaults", {}},
      {"a small window", {.answer_window = 4096}},
      {"no room for files", {.answer_spill_total = 0}},
      {"room for a part", {.answer_spill_total = 1 << 20}},
  };
  const std::string expected = all_pieces();
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    wire::Running srv{piece_app(), k.opts};
    for (const char* version : {"HTTP/1.1", "HTTP/1.0"}) {
      SCOPED_TRACE(version);
      wire::Conn c(srv.port(), 4096);
      ASSERT_TRUE(c.send(std::string("GET /pieces ") + version + "\r\nHost: t\r\n\r\n"));
      auto r = c.read();
      ASSERT_TRUE(r);
      ASSERT_EQ(r->body.size(), expected.size());
      EXPECT_TRUE(r->body == expected);
      if (std::string_view(version) == "HTTP/1.1") {
        auto again = c.request(wire::req("GET", "/hello"));
        ASSERT_TRUE(again) << "kept alive after a streamed answer";
        EXPECT_EQ(again->body, "hello");
      }
    }
  }
}

TEST(Server, AHalfCloseIsNoDepartureForALongHandler) {
  // The handler asks whether its client has gone once the client's side is
  // shut, and again a moment later. After a half-close it has not, and the
  // answer follows the interim 100 that asked; a client that closed is gone
  // by the second question.
  for (bool half : {true, false}) {
    SCOPED_TRACE(half ? "half-close" : "close");
    Gate asked;
    std::promise<std::pair<bool, bool>> seen;
    Router r;
    r.get("/work", [&](Request&) {
      asked.wait();
      const bool first = client_gone_here();
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      seen.set_value({first, client_gone_here()});
      return Response::text(200, "done");
    });
    wire::Running srv{App(std::move(r))};
    auto c = std::make_unique<wire::Conn>(srv.port());
    ASSERT_TRUE(c->send(wire::req("GET", "/work")));
    if (half)
      ASSERT_EQ(::shutdown(c->fd(), SHUT_WR), 0);
    else
      c.reset();
    asked.wait_entered();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the shutdown has arrived
    asked.release();
    const auto answers = seen.get_future().get();
    if (!half) {
      EXPECT_EQ(answers, std::make_pair(false, true));
      continue;
    }
    EXPECT_EQ(answers, std::make_pair(false, false));
    auto reply = c->read();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 100);
    reply = c->read();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->body, "done");
  }
}

TEST(Server, AHalfCloseStillGetsTheWholeAnswer) {
  // The client sends its request and shuts its side for writing: a stream
  // that asks whether its client has gone, a long body (from a temporary
  // file) and a short one all arrive whole, then the server closes.
  wire::Running srv{piece_app()};
  const std::string pieces = all_pieces();
  struct Case {
    const char* target;
    const std::string& body;
  };
  const std::string hello = "hello";
  for (const Case& k : {Case{"/checked", pieces}, Case{"/long", pieces}, Case{"/hello", hello}}) {
    SCOPED_TRACE(k.target);
    wire::Conn c(srv.port(), 4096);
    ASSERT_TRUE(c.send(wire::req("GET", k.target)));
    ASSERT_EQ(::shutdown(c.fd(), SHUT_WR), 0);
    auto r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    ASSERT_EQ(r->body.size(), k.body.size());
    EXPECT_TRUE(r->body == k.body);
    EXPECT_TRUE(c.peer_closed());
  }
}

TEST(Server, AnAnswerMarkedHeadOnlySendsItsHeadAlone) {
  // The length fields are the body's; nothing of the body follows, and the
  // next answer on the connection reads clean.
  Router r;
  r.get("/text", [](Request&) {
    Response res = Response::text(200, "hello");
    res.head_only = true;
    return res;
  });
  r.get("/long", [](Request&) {
    Response res = Response::text(200, std::string(1 << 20, 'l'));
    res.head_only = true;
    return res;
  });
  r.get("/stream", [](Request&) {
    Response res = Response::stream(200, "text/plain", [](Sink& s) { return s.write("never"); });
    res.head_only = true;
    return res;
  });
  r.get("/hello", [](Request&) { return Response::text(200, "hello"); });
  wire::Running srv{App(std::move(r))};
  wire::Conn c(srv.port());
  struct Case {
    const char* target;
    const char* field;
    const char* value;
  };
  for (const Case& k : {Case{"/text", "content-length", "5"}, Case{"/long", "content-length", "1048576"},
                        Case{"/stream", "transfer-encoding", "chunked"}}) {
    SCOPED_TRACE(k.target);
    auto head = c.request(wire::req("GET", k.target), /*head_only=*/true);
    ASSERT_TRUE(head);
    EXPECT_EQ(head->status, 200);
    EXPECT_EQ(head->headers.get(k.field), k.value);
    auto next = c.request(wire::req("GET", "/hello"));
    ASSERT_TRUE(next);
    EXPECT_EQ(next->body, "hello");
  }
}

TEST(Server, LongWorkLearnsThatItsClientHasGone) {
  // A handler and a streamed answer's producer each work until their client
  // has gone (or 10 s); the client closes 50 ms after asking.
  using clock = std::chrono::steady_clock;
  auto work = [] {
    const auto until = clock::now() + std::chrono::seconds(10);
    while (!client_gone_here() && clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return clock::now();
  };
  std::promise<clock::time_point> handler_done, producer_done;
  Router r;
  r.get("/work", [&](Request&) {
    handler_done.set_value(work());
    return Response::text(200, "late");
  });
  r.get("/stream", [&](Request&) {
    return Response::stream(200, "text/plain", [&](Sink& s) {
      if (!s.write("head")) return false;
      producer_done.set_value(work());
      return s.write("tail");
    });
  });
  wire::Running srv{App(std::move(r))};
  for (auto* route : {"/work", "/stream"}) {
    auto& done = std::string_view(route) == "/work" ? handler_done : producer_done;
    auto ended = done.get_future();
    clock::time_point left;
    {
      wire::Conn c(srv.port());
      c.send(wire::req("GET", route));
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      left = clock::now();
    }
    ASSERT_EQ(ended.wait_for(std::chrono::seconds(15)), std::future_status::ready) << route;
    EXPECT_LT(ended.get() - left, std::chrono::milliseconds(500)) << route;
  }
  EXPECT_FALSE(client_gone_here()) << "outside a handler nobody has gone";
}

TEST(Server, SlowHandlerDoesNotBlockOthers) {
  Gate gate;
  wire::Running srv(test_app(gate));
  auto slow = std::async(std::launch::async, [&] { return wire::once(srv.port(), wire::req("GET", "/slow")); });
  gate.wait_entered();
  auto fast = wire::once(srv.port(), wire::req("GET", "/hello"));
  ASSERT_TRUE(fast);
  EXPECT_EQ(fast->body, "hello");
  gate.release();
  auto s = slow.get();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->body, "slow done");
}

TEST(Server, StreamsChunkedBodies) {
  Gate gate;
  wire::Running srv(test_app(gate));
  auto r = wire::once(srv.port(), wire::req("GET", "/events"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->headers.get("transfer-encoding"), "chunked");
  EXPECT_EQ(r->headers.get("content-type"), "text/event-stream");
  EXPECT_EQ(r->body, "data: one\n\nevent: note\ndata: two\ndata: lines\n\n");

  r = wire::once(srv.port(), wire::req("GET", "/big-stream"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body.size(), 128u * 64 * 1024);

  // HTTP/1.0 peers get a close-delimited body.
  r = wire::once(srv.port(), "GET /events HTTP/1.0\r\n\r\n");
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->closed);
  EXPECT_FALSE(r->headers.has("transfer-encoding"));
  EXPECT_EQ(r->body, "data: one\n\nevent: note\ndata: two\ndata: lines\n\n");
}

TEST(Server, GracefulStopFinishesRequestsInFlight) {
  Gate gate;
  auto server = std::make_unique<Server>(test_app(gate), ServerOptions{.io_threads = 1, .handler_threads = 2});
  ASSERT_TRUE(server->bind("127.0.0.1:0"));
  server->start();
  auto port = server->port();
  wire::Conn idle(port);  // keep-alive connection with no request
  auto slow = std::async(std::launch::async, [&] { return wire::once(port, wire::req("GET", "/slow")); });
  gate.wait_entered();
  server->stop();
  EXPECT_TRUE(idle.peer_closed());
  gate.release();
  auto s = slow.get();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->body, "slow done");
  EXPECT_TRUE(s->closed);
  server->wait();
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_NE(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ::close(fd);
}

TEST(Server, StopWithoutGraceClosesBusyConnections) {
  Gate gate;
  auto server = std::make_unique<Server>(test_app(gate), ServerOptions{.io_threads = 1, .handler_threads = 2});
  ASSERT_TRUE(server->bind("127.0.0.1:0"));
  server->start();
  wire::Conn busy(server->port());
  ASSERT_TRUE(busy.send(wire::req("GET", "/slow")));
  gate.wait_entered();
  server->stop(std::chrono::milliseconds(0));
  // The request in flight gets no answer: its connection is closed.
  EXPECT_FALSE(busy.read());
  gate.release();
  server->wait();
}

TEST(Server, BindErrorsAreValues) {
  Server first{App(Router())};
  ASSERT_TRUE(first.bind("127.0.0.1:0"));
  Server second{App(Router())};
  auto taken = second.bind("127.0.0.1:" + std::to_string(first.port()));
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error(), "Address already in use");
  EXPECT_FALSE(second.bind(""));
  EXPECT_FALSE(second.bind("no-port"));
  EXPECT_TRUE(second.bind("localhost:0"));
}

}  // namespace

namespace {

TEST(Server, RunStopsGracefullyOnTerminate) {
  Router r;
  r.get("/x", [](Request&) { return Response::text(200, "x"); });
  Server server{App(std::move(r)), ServerOptions{.io_threads = 1, .handler_threads = 1}};
  ASSERT_TRUE(server.bind("127.0.0.1:0"));
  auto port = server.port();
  auto ran = std::async(std::launch::async, [&] { return server.run(); });
  // run() installs its signal handling before it starts serving.
  std::optional<wire::Reply> first;
  while (!first) {
    try {
      first = wire::once(port, wire::req("GET", "/x"));
    } catch (const std::runtime_error&) {
      std::this_thread::yield();
    }
  }
  EXPECT_EQ(first->body, "x");
  ::kill(::getpid(), SIGTERM);
  EXPECT_TRUE(ran.get());
}

TEST(Server, EveryGetAnswersHeadAndAKnownPathNamesItsMethods) {
  qy::testing::TempDir dir;
  {
    std::ofstream(dir.path() / "page.html") << "<p>seventeen b</p>";
  }
  Router r;
  r.get("/text", [](Request&) { return Response::text(200, "twelve bytes").header("X-Kind", "text"); });
  r.post("/text", [](Request&) { return Response::text(200, "posted"); });
  r.get("/missing", [](Request&) { return Response::text(404, "no such thing"); });
  r.get("/stream", [](Request&) {
    return Response::stream(200, "text/plain", [](Sink& s) { return s.write("streamed"); });
  });
  r.resource("/thing/{id}", {{"GET", [](Request& q) { return Response::text(200, std::string(*q.param("id"))); }},
                             {"PUT", [](Request&) { return Response::empty(204); }}});
  r.post("/only-post", [](Request&) { return Response::empty(204); });
  r.static_dir("/static", dir.path());
  wire::Running srv(App(std::move(r), CrossOrigin::none()));
  wire::expect_head_like_get(srv.port(), {"/text", "/missing", "/stream", "/thing/a%20b", "/static/page.html",
                                          "/static/none.html", "/nothing"});
  auto head = wire::once(srv.port(), wire::req("HEAD", "/static/page.html"), true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->headers.get("content-length"), "18");
  const wire::NotAllowed rows[] = {
      {"PUT", "/text", "GET, HEAD, POST"},
      {"TRACE", "/text", "GET, HEAD, POST"},
      {"DELETE", "/missing", "GET, HEAD"},
      {"POST", "/thing/1", "GET, HEAD, PUT"},
      {"GET", "/only-post", "POST"},
      {"HEAD", "/only-post", "POST"},
      {"DELETE", "/static/page.html", "GET, HEAD"},
  };
  wire::expect_not_allowed(srv.port(), rows);

  // A program dispatching its own paths: HEAD reaches it as a GET.
  Router own;
  own.fallback([](Request& q) {
    if (q.method == "GET" && q.path == "/") return Response::html(200, "<p>home</p>");
    return Response::text(404, q.method + " " + q.path);
  });
  wire::Running dispatched(App(std::move(own), CrossOrigin::none()));
  wire::expect_head_like_get(dispatched.port(), {"/", "/elsewhere"});
  head = wire::once(dispatched.port(), wire::req("HEAD", "/"), true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->headers.get("content-length"), "11");
}

}  // namespace
