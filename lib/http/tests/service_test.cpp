// The satellite side of the server: first-address binding, the peer-gone
// probe, the profile over the wire, and the service shell.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include "lib/http/server.hpp"
#include "lib/http/service.hpp"
#include "lib/http/tests/wire.hpp"

using namespace qy::http;
using namespace std::chrono_literals;

namespace {

App hello_app() {
  Router r(RouterOptions::satellite());
  r.get("/health", [](Request&) { return Response::text(200, "ok"); });
  return App::satellite(std::move(r));
}

// Waits up to five seconds for cond.
template <class F>
bool eventually(F cond) {
  // The deadline uses the steady clock, so a change of the system time can't shorten or stretch
  // it. cond runs at least once, and the time is checked only after it has failed.
  auto until = std::chrono::steady_clock::now() + 5s;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

TEST(BindFirst, BindsTheFirstAddressAndSaysWhyNot) {
  Server a(hello_app());
  // Port 0 lets the OS pick a free port, so the real number has to be read back from the result.
  auto bound = a.bind_first("127.0.0.1", 0);
  ASSERT_TRUE(bound) << bound.error();
  EXPECT_EQ(bound->address, "127.0.0.1");
  EXPECT_NE(bound->port, 0);
  EXPECT_EQ(a.port(), bound->port);
  EXPECT_EQ(a.endpoints().size(), 1u);

  // The port is taken: the last attempt's OS error.
  Server b(hello_app());
  // a still holds this port, so the second bind must fail; 98 is EADDRINUSE on Linux.
  auto taken = b.bind_first("127.0.0.1", bound->port);
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error(), "Address already in use (os error 98)");

  // A name that no resolver can look up (longer than any DNS name, so no
  // query leaves the machine): the resolver's text.
  Server c(hello_app());
  auto unknown = c.bind_first(std::string(300, 'a'), 0);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "Name or service not known");

  // A name from the hosts file binds to its first address.
  Server d(hello_app());
  auto named = d.bind_first("localhost", 0);
  ASSERT_TRUE(named) << named.error();
  // The checks above need only a bind, but this server has to answer a request, so it is started
  // first, and stopped before the wait.
  d.start();
  auto r = wire::once(named->port, wire::req("GET", "/health"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "ok");
  d.stop();
  d.wait();
}

TEST(BindFirst, TakesIpv6LiteralsWithOrWithoutBrackets) {
  for (const char* host : {"::1", "[::1]"}) {
    Server s(hello_app());
    auto bound = s.bind_first(host, 0);
    // 99 is EADDRNOTAVAIL on Linux: the machine has no ::1 to bind. The skip leaves the whole
    // test, not just this turn of the loop.
    if (!bound && bound.error().find("os error 99") != std::string::npos) GTEST_SKIP() << "no IPv6 loopback here";
    ASSERT_TRUE(bound) << host << ": " << bound.error();
    EXPECT_EQ(bound->address, "::1") << host;
  }
}

TEST(SatelliteServer, TheProfileOverTheWire) {
  Router r(RouterOptions::satellite());
  r.get("/health", [](Request&) { return Response::text(200, "ok"); });
  r.fallback([](Request& q) { return Response::text(404, "no " + q.path); });
  wire::Running srv(App::satellite(std::move(r)));
  wire::Conn c(srv.port());

  auto res = c.request(wire::req("HEAD", "/health"), true);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->headers.get("content-length"), "2");
  // The path is known but the method is not, so the answer is 405 and not the fallback's 404.
  // Allow lists HEAD although only GET was registered.
  res = c.request(wire::req("DELETE", "/health"));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 405);
  EXPECT_EQ(res->headers.get("allow"), "GET, HEAD");
  EXPECT_EQ(res->body, "");
  res = c.request(wire::req("PATCH", "/elsewhere", "Origin: http://127.0.0.1:1\r\n"));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 404);
  EXPECT_EQ(res->body, "no /elsewhere");
  EXPECT_FALSE(res->headers.has("vary"));
  // A preflight reaches the fallback like any request.
  res = c.request(wire::req("OPTIONS", "/elsewhere",
                            "Origin: http://127.0.0.1:1\r\nAccess-Control-Request-Method: POST\r\n"));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 404);
  EXPECT_FALSE(res->headers.has("access-control-allow-origin"));
}

TEST(PeerGone, ALongHandlerSeesTheClientLeave) {
  // The handler writes these flags while the test thread reads them, hence the atomics. They are
  // declared before the server, so they outlive it.
  std::atomic<bool> entered{false}, saw_gone{false}, stayed{false};
  Router r;
  r.get("/wait", [&](Request& q) {
    entered = true;
    // A client that is still there reads as present.
    stayed = !q.peer_gone();
    // The limit ends the handler even if the departure is never noticed. It is longer than the
    // five seconds of eventually(), so the test's own wait fails first.
    auto until = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < until) {
      if (q.peer_gone()) {
        saw_gone = true;
        break;
      }
      std::this_thread::sleep_for(10ms);
    }
    return Response::text(200, "done");
  });
  wire::Running srv(App(std::move(r), CrossOrigin::none()));
  {
    wire::Conn c(srv.port());
    ASSERT_TRUE(c.send(wire::req("GET", "/wait")));
    ASSERT_TRUE(eventually([&] { return entered.load(); }));
    // entered is set before the first peer_gone() call. The pause gives that call time to run
    // while the client is connected; closing at once could leave stayed false.
    std::this_thread::sleep_for(50ms);
  }  // the client closes
  EXPECT_TRUE(eventually([&] { return saw_gone.load(); }));
  EXPECT_TRUE(stayed);

  // In-process requests have no peer.
  EXPECT_FALSE(Request::with_body("GET", "/", "").peer_gone());
}

TEST(PeerGone, ARequestKeptPastItsConnectionReadsAsGone) {
  std::optional<Request> kept;
  std::atomic<bool> present{false};
  {
    Router r;
    r.get("/keep", [&](Request& q) {
      present = !q.peer_gone();
      // This copies the request out of the handler. kept is declared outside the block, so the
      // copy is still there after the server and its connection are gone.
      kept = q;
      return Response::text(200, "kept");
    });
    wire::Running srv(App(std::move(r), CrossOrigin::none()));
    auto res = wire::once(srv.port(), wire::req("GET", "/keep"));
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body, "kept");
  }  // the server stops and its connections go
  EXPECT_TRUE(present);
  ASSERT_TRUE(kept);
  EXPECT_TRUE(kept->peer_gone());
}

TEST(PeerGone, AClientThatWaitsIsNotGone) {
  std::atomic<int> checks{0};
  std::atomic<bool> gone{false};
  Router r;
  r.post("/work", [&](Request& q) {
    auto body = q.read_all(1024);
    // The body has been read and the client sends nothing more, so these probes run for about 50
    // ms against a silent but open connection. Silence must not count as leaving.
    for (int i = 0; i < 10; ++i) {
      if (q.peer_gone()) gone = true;
      ++checks;
      std::this_thread::sleep_for(5ms);
    }
    return Response::text(200, body ? *body : "?");
  });
  wire::Running srv(App(std::move(r)));
  wire::Conn c(srv.port());
  auto res = c.request(wire::req("POST", "/work", "", "abc"));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "abc");
  EXPECT_EQ(checks.load(), 10);
  EXPECT_FALSE(gone);
}

// A FILE* over a temporary file, read back whole.
struct Capture {
  std::FILE* f = std::tmpfile();
  ~Capture() { std::fclose(f); }
  std::string text() const {
    // Flushing puts buffered writes into the file before it is read. The read runs to the end of
    // the file, so later writes continue from there and another call returns the whole text again.
    std::fflush(f);
    std::rewind(f);
    std::string out;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    return out;
  }
};

TEST(Service, BindsPrintsServesAndStopsOnSigterm) {
  Capture out;
  std::promise<std::uint16_t> ready;
  Service s;
  s.host = "127.0.0.1";
  s.before_bind = {"starting"};
  s.banner = {"🔗 demo — http://127.0.0.1:0", "   second line"};
  s.stop_line = stopped_line(0);
  s.out = out.f;
  s.init_log = false;
  s.on_ready = [&](std::uint16_t port) { ready.set_value(port); };
  // serve() blocks until the service stops, so it runs on its own thread while the test acts as
  // the client. The port arrives through the promise that on_ready fulfils.
  auto served = std::async(std::launch::async, [&] { return serve(hello_app(), s); });
  auto port = ready.get_future().get();
  auto r = wire::once(port, wire::req("GET", "/health"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "ok");
  EXPECT_EQ(out.text(), "starting\n🔗 demo — http://127.0.0.1:0\n   second line\n");
  // The Host check is on without being asked for.
  auto foreign = wire::once(port, "GET /health HTTP/1.1\r\nHost: evil.example\r\n\r\n");
  ASSERT_TRUE(foreign);
  EXPECT_EQ(foreign->status, 403);

  ::kill(::getpid(), SIGTERM);
  // The signal goes to the whole test process, so serve() must catch it and return; the default
  // action would end the test run.
  ASSERT_EQ(served.wait_for(10s), std::future_status::ready);
  auto done = served.get();
  EXPECT_TRUE(done) << done.error().message;
  EXPECT_EQ(out.text(),
            "starting\n🔗 demo — http://127.0.0.1:0\n   second line\n"
            "{\n  \"port\": 0,\n  \"status\": \"stopped\"\n}\n");
}

TEST(Service, ABindFailurePrintsOnlyTheLinesBeforeBinding) {
  Server holder(hello_app());
  auto held = holder.bind_first("127.0.0.1", 0);
  ASSERT_TRUE(held);
  Capture out;
  Service s;
  s.host = "127.0.0.1";
  s.port = held->port;
  s.before_bind = {"🎯 before"};
  s.banner = {"after"};
  s.stop_line = "stopped";
  s.out = out.f;
  s.init_log = false;
  // This can run on the test's own thread, because a failed bind makes serve() return without
  // waiting for a signal.
  auto served = serve(hello_app(), s);
  ASSERT_FALSE(served);
  EXPECT_EQ(served.error().kind, ServiceError::Kind::bind);
  EXPECT_EQ(served.error().message,
            "bind 127.0.0.1:" + std::to_string(held->port) + ": Address already in use (os error 98)");
  EXPECT_EQ(out.text(), "🎯 before\n");
}

}  // namespace
