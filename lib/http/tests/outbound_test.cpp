/*
 * Runs real servers with small thread pools and checks where handlers that wait on outside calls
 * spend their time. Hold parks handlers inside a request, so a test can fill a pool to an exact
 * count, probe the server while it is full, and then release everyone. The same order recurs:
 * start requests on other threads, wait until they are inside, probe, release, collect the
 * answers. Further tests cover the share and reserve for callers without priority, and the cancel
 * scope that tells a handler its client has left.
 */
#include "lib/http/outbound.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "lib/http/server.hpp"
#include "lib/http/tests/wire.hpp"

using namespace qy::http;

namespace {

// Holds every handler that enters until released; counts who is inside.
struct Hold {
  // Guards both inside and open; handlers and the test thread wait on the one condition variable
  // below.
  std::mutex mu;
  std::condition_variable cv;
  // Counts entries and is not lowered when a handler leaves, so a test that adds requests step by
  // step waits for the running total.
  int inside = 0;
  // Stays true once set: handlers that enter after release() pass straight through, which lets a
  // test send one more request to the same route.
  bool open = false;
  void wait() {
    std::unique_lock lk(mu);
    ++inside;
    // Wakes the test thread in wait_inside. It has to be notify_all, since parked handlers sleep
    // on the same variable and a single wake-up could go to one of them.
    cv.notify_all();
    cv.wait(lk, [&] { return open; });
  }
  // Returns once at least n handlers are parked, so the pool's fill level is known before the next
  // probe. It has no timeout: if the server can't run n handlers at once, the test hangs here.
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

// The handlers keep a reference to hold, so it must outlive the server; the tests declare it first
// for that reason.
App outbound_app(Hold& hold) {
  Router r;
  r.get("/quick", [](Request&) { return Response::text(200, "quick"); });
  r.get("/outside", [&hold](Request&) {
    hold.wait();
    return Response::text(200, "outside");
  }, RouteOptions{.outbound = true});
  // Not marked outbound, so it starts on a request thread and lends that thread when OutboundWait
  // is built. With the outbound pool full the request is answered 503 instead of reaching
  // hold.wait().
  r.get("/sometimes", [&hold](Request&) {
    OutboundWait w;
    hold.wait();
    return Response::text(200, w.lent() ? "lent" : "not lent");
  });
  r.get("/finish", [&hold](Request&) {
    // With wait_here a full pool is no refusal: the handler goes on, on its own thread, and lent()
    // is false.
    OutboundWait w(OnFull::wait_here);
    hold.wait();
    return Response::text(200, w.lent() ? "lent" : "here");
  });
  return App(std::move(r), CrossOrigin::from_setting("http://127.0.0.1:9"));
}

// Each request gets its own thread, because once() doesn't return until the handler has been
// released. The path is copied into a string, so the thread doesn't depend on the caller's view.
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
  // Eight handlers inside at once can't fit on two request threads, so getting past this line
  // already shows that they run in the outbound pool.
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
  // Sent with an Origin so that the busy answer can be checked for its cross-origin field as well:
  // a page of that origin can then read the 503.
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
  // The hold is open by now, so this returns at once if the pool has taken its threads back.
  auto again = wire::once(srv.port(), wire::req("GET", "/outside"));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 200);
}

TEST(OutboundPool, CallersTheAppDoesNotVouchForKeepToTheirShareAndOutOfTheReserve) {
  Hold hold;
  // The route keeps a pointer to the share, so it must outlive the server; static storage sees to
  // that.
  static OutboundShare share(2);
  Router r;
  auto held = [&hold](Request&) {
    hold.wait();
    return Response::text(200, "done");
  };
  r.get("/gate", held, RouteOptions{.outbound = true, .anonymous_share = &share});
  r.get("/outside", held, RouteOptions{.outbound = true});
  App app(std::move(r));
  // Decides who is vouched for: a request with the X-Vouch field, whatever its value.
  app.set_outbound_priority([](const Request& req) { return req.header("x-vouch").has_value(); });
  // Of the 6 threads 2 are reserved, so callers without the field can take the pool up to 4 in
  // use. On /gate the share stops them earlier, at 2.
  wire::Running srv(std::move(app), ServerOptions{.outbound_threads = 6, .outbound_reserve = 2});
  const std::string vouched = "X-Vouch: yes\r\n";
  std::vector<std::future<std::optional<wire::Reply>>> inside;
  auto enter = [&](std::string path, std::string extra, int now_inside) {
    inside.push_back(std::async(std::launch::async, [port = srv.port(), path, extra] {
      return wire::once(port, wire::req("GET", path, extra));
    }));
    // Waiting after each request fixes the order of arrival; without it the counts that the next
    // check relies on would be a race.
    hold.wait_inside(now_inside);
  };
  // Sent on the test's own thread, which works only because a refusal comes at once: a request let
  // in by mistake would park in hold and block the test.
  auto refused = [&](std::string path, std::string extra) {
    auto a = wire::once(srv.port(), wire::req("GET", path, extra));
    return a && a->status == 503;
  };
  enter("/gate", "", 1);
  enter("/gate", "", 2);
  EXPECT_TRUE(refused("/gate", ""));         // the share is full
  // Still 2: the refused third caller has left no count behind.
  EXPECT_EQ(share.in_use(), 2u);
  enter("/gate", vouched, 3);                // vouched-for callers pass it
  enter("/outside", "", 4);                  // two left: the reserve
  EXPECT_TRUE(refused("/outside", ""));
  enter("/outside", vouched, 5);             // the reserve is theirs
  enter("/outside", vouched, 6);
  EXPECT_TRUE(refused("/outside", vouched));  // and then the pool is full
  hold.release();
  for (auto& f : inside) ASSERT_EQ(f.get()->status, 200);
  EXPECT_EQ(share.in_use(), 0u);
}

// A handler that waits up to 5 s for its call's cancel scope to say the
// client left, counting each time it does.
Handler wait_for_leave(std::atomic<bool>& entered, std::atomic<int>& saw_gone) {
  return [&entered, &saw_gone](Request&) {
    // Set before the polling starts, so the client leaves only when the handler is already
    // running.
    entered = true;
    // Null when the call runs outside any scope, hence the check before each use.
    const auto* gone = CancelScope::current();
    for (int i = 0; i < 200; ++i) {
      if (gone && (*gone)()) {
        ++saw_gone;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return Response::text(200, "done");
  };
}

// Asks for /gate, leaves once its handler has begun, and expects the
// handler to see it within 2 s.
void leave_once_entered(std::uint16_t port, std::atomic<bool>& entered, std::atomic<int>& saw_gone) {
  {
    wire::Conn c(port);
    ASSERT_TRUE(c.send(wire::req("GET", "/gate")));
    for (int i = 0; i < 200 && !entered; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(entered);
  }  // the client leaves
  // The handler polls every 25 ms, so its count may lag behind the disconnect; this waits up to
  // 200 times 10 ms for it.
  for (int i = 0; i < 200 && !saw_gone; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(saw_gone.load(), 1);
}

TEST(OutboundPool, AnOutsideCallOfAShareRouteStopsWhenItsClientLeaves) {
  static OutboundShare share(4);
  std::atomic<int> saw_gone{0};
  std::atomic<bool> entered{false};
  Router r;
  r.get("/gate", wait_for_leave(entered, saw_gone), RouteOptions{.outbound = true, .anonymous_share = &share});
  App app(std::move(r));
  // No caller is vouched for, so the request counts against the share.
  app.set_outbound_priority([](const Request&) { return false; });
  wire::Running srv(std::move(app));
  leave_once_entered(srv.port(), entered, saw_gone);
  // The handler raises saw_gone before it returns, and its place in the share is given back later,
  // so the count is polled and not read once.
  for (int i = 0; i < 200 && share.in_use(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(share.in_use(), 0u);
  // Outside a scope nothing is cancelled.
  EXPECT_EQ(CancelScope::current(), nullptr);
  {
    // Scopes nest: the inner one hides the outer, whose answer is back as soon as the inner one
    // ends.
    CancelScope outer([] { return false; });
    {
      CancelScope inner([] { return true; });
      EXPECT_TRUE((*CancelScope::current())());
    }
    EXPECT_FALSE((*CancelScope::current())());
  }
  EXPECT_EQ(CancelScope::current(), nullptr);
}

TEST(OutboundPool, AnOutsideCallOfAVouchedCallerStopsWhenItsClientLeaves) {
  // No share, a caller the App vouches for (a signed-in agent, the tool
  // server's own call): its outside calls stop all the same once it left.
  std::atomic<bool> entered{false};
  std::atomic<int> saw_gone{0};
  Router r;
  r.get("/gate", wait_for_leave(entered, saw_gone), RouteOptions{.outbound = true});
  App app(std::move(r));
  app.set_outbound_priority([](const Request&) { return true; });
  wire::Running srv(std::move(app));
  leave_once_entered(srv.port(), entered, saw_gone);
}

TEST(OutboundPool, ALentRequestThreadIsStoodInFor) {
  Hold hold;
  // One request thread: while it is lent, a stand-in serves quick routes.
  wire::Running srv(outbound_app(hold), ServerOptions{.handler_threads = 1, .outbound_threads = 2});
  auto held = start_many(srv.port(), "/sometimes", 2);
  // Two handlers inside with one request thread: the second could enter only because the first had
  // lent its thread and was stood in for.
  hold.wait_inside(2);
  auto q = wire::once(srv.port(), wire::req("GET", "/quick"));
  ASSERT_TRUE(q);
  EXPECT_EQ(q->body, "quick");
  // Full now: work that must finish runs where it is.
  auto here = std::async(std::launch::async, [&] { return wire::once(srv.port(), wire::req("GET", "/finish")); });
  // The third entry is /finish, let in although both outbound places are taken. Waiting for it
  // before the release makes sure it met a full pool, which the body "here" confirms.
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
