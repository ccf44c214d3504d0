#include "lib/http/outbound.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <vector>

#include "lib/http/server.hpp"
#include "lib/http/tests/wire.hpp"

using namespace qy::http;

namespace {

// Holds every handler that enters until released; counts who is inside.
struct Hold {
  std::mutex mu;
  std::condition_variable cv;
  int inside = 0;
  bool open = false;
  void wait() {
    std::unique_lock lk(mu);
    ++inside;
    cv.notify_all();
    cv.wait(lk, [&] { return open; });
  }
  void wait_inside(int n) {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return inside >= n; });
  }
  void release() {
    std::lock_guard lk(mu);
    open = true;
    cv.notify_all();
  }
};

App outbound_app(Hold& hold) {
  Router r;
  r.get("/quick", [](Request&) { return Response::text(200, "quick"); });
  r.get("/outside", [&hold](Request&) {
    hold.wait();
    return Response::text(200, "outside");
  }, RouteOptions{.outbound = true});
  r.get("/sometimes", [&hold](Request&) {
    OutboundWait w;
    hold.wait();
    return Response::text(200, w.lent() ? "lent" : "not lent");
  });
  r.get("/finish", [&hold](Request&) {
    OutboundWait w(OnFull::wait_here);
    hold.wait();
    return Response::text(200, w.lent() ? "lent" : "here");
  });
  return App(std::move(r));
}

std::vector<std::future<std::optional<wire::Reply>>> start_many(std::uint16_t port, std::string_view path, int n) {
  std::vector<std::future<std::optional<wire::Reply>>> out;
  for (int i = 0; i < n; ++i)
    out.push_back(std::async(std::launch::async, [port, p = std::string(path)] {
      return wire::once(port, wire::req("GET", p));
    }));
  return out;
}

TEST(OutboundPool, HeldOutsideCallsLeaveTheRequestPoolFree) {
  Hold hold;
  wire::Running srv(outbound_app(hold), ServerOptions{.handler_threads = 2, .outbound_threads = 16});
  auto held = start_many(srv.port(), "/outside", 8);  // four times the request pool
  hold.wait_inside(8);
  for (int i = 0; i < 4; ++i) {
    auto q = wire::once(srv.port(), wire::req("GET", "/quick"));
    ASSERT_TRUE(q);
    EXPECT_EQ(q->body, "quick");
  }
  hold.release();
  for (auto& f : held) {
    auto r = f.get();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "outside");
  }
}

TEST(OutboundPool, AFullPoolAnswersBusyAtOnceAndRecovers) {
  Hold hold;
  wire::Running srv(outbound_app(hold), ServerOptions{.handler_threads = 2, .outbound_threads = 3});
  auto held = start_many(srv.port(), "/outside", 3);
  hold.wait_inside(3);
  auto busy = wire::once(srv.port(), wire::req("GET", "/outside", "Origin: http://127.0.0.1:9\r\n"));
  ASSERT_TRUE(busy);
  EXPECT_EQ(busy->status, 503);
  EXPECT_EQ(busy->headers.get("retry-after").value_or(""), "1");
  EXPECT_EQ(busy->headers.get("content-type").value_or(""), "application/json");
  EXPECT_EQ(busy->body, R"({"error":"server busy: too many outside calls in flight"})");
  EXPECT_EQ(busy->headers.get("access-control-allow-origin").value_or(""), "http://127.0.0.1:9");
  // A handler that would lend its thread is refused the same way.
  auto lend = wire::once(srv.port(), wire::req("GET", "/sometimes"));
  ASSERT_TRUE(lend);
  EXPECT_EQ(lend->status, 503);
  EXPECT_EQ(lend->body, R"({"error":"server busy: too many outside calls in flight"})");
  hold.release();
  for (auto& f : held) ASSERT_EQ(f.get()->status, 200);
  auto again = wire::once(srv.port(), wire::req("GET", "/outside"));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 200);
}

TEST(OutboundPool, ALentRequestThreadIsStoodInFor) {
  Hold hold;
  // One request thread: while it is lent, a stand-in serves quick routes.
  wire::Running srv(outbound_app(hold), ServerOptions{.handler_threads = 1, .outbound_threads = 2});
  auto held = start_many(srv.port(), "/sometimes", 2);
  hold.wait_inside(2);
  auto q = wire::once(srv.port(), wire::req("GET", "/quick"));
  ASSERT_TRUE(q);
  EXPECT_EQ(q->body, "quick");
  // Full now: work that must finish runs where it is.
  auto here = std::async(std::launch::async, [&] { return wire::once(srv.port(), wire::req("GET", "/finish")); });
  hold.wait_inside(3);
  hold.release();
  for (auto& f : held) EXPECT_EQ(f.get()->body, "lent");
  EXPECT_EQ(here.get()->body, "here");
}

TEST(OutboundPool, OutsideAServerTheHelperDoesNothing) {
  OutboundWait w;
  EXPECT_FALSE(w.lent());
}

}  // namespace
