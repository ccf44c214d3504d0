// The tool server's calls of its own routes: in-process where the URL is
// this server's own, over HTTP elsewhere.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>

#include <fcntl.h>

#include "lib/http/server.hpp"
#include "server/core/outbound_roads.hpp"
#include "server/core/settings.hpp"
#include "server/federated/self_call.hpp"
#include "server/federated/tests/recording_standin.hpp"
#include "tests/support/support.hpp"

using namespace quillory;
using mcp_server::self_call;
using mcp_server::self_call_head;
using qy::http::Request;
using qy::http::Response;

namespace {

// The own chain registered and this process "bound" at a port where
// nothing listens: an answer can only have come in-process.
class OwnRoad : public ::testing::Test {
 protected:
  void TearDown() override {
    mcp_server::set_own_app(nullptr);
    core::set_bound_address(core::kDefaultBindAddr, 8090);
  }
  void own(const qy::http::App& app, std::uint16_t port = 1) {
    core::set_bound_address("127.0.0.1", port);
    mcp_server::set_own_app(&app);
  }
  qy::testing::ScopedEnv env_;
};

qy::http::App routes(std::atomic<int>& pieces, const std::string& file) {
  qy::http::Router r;
  r.get("/echo", [](Request& q) {
    std::string out = q.method + " " + q.target + " host=" + std::string(q.header("host").value_or("-")) +
                      " auth=" + std::string(q.header("authorization").value_or("-")) +
                      " mark=" + (core::is_self_call(q) ? "yes" : "no");
    return Response::text(200, out);
  });
  r.get("/stream", [&pieces](Request&) {
    return Response::stream(200, "text/plain", [&pieces](qy::http::Sink& s) {
      for (int i = 0; i < 100; ++i) {
        ++pieces;
        if (!s.write("0123456789")) return false;
      }
      return true;
    });
  });
  r.get("/file", [file](Request&) {
    auto body = std::make_shared<qy::http::FileBody>();
    body->fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    body->offset = 2;
    body->length = 5;
    Response res(200);
    res.file = body;
    return res;
  });
  r.post("/made", [](Request& q) {
    auto b = q.read_all(1024);
    return Response::redirect("/landed?from=" + (b ? *b : std::string("?")));
  });
  r.get("/landed", [](Request& q) { return Response::text(200, q.method + " " + q.target); });
  r.get("/loop", [](Request&) { return Response::redirect("/loop", 302); });
  r.post("/small", [](Request& q) { return Response::text(200, *q.read_all(8)); },
         {.body = qy::http::BodyKind::raw, .body_limit = 8});
  r.get("/throws", [](Request&) -> Response { throw std::runtime_error("broken"); });
  return qy::http::App(std::move(r));
}

TEST_F(OwnRoad, OwnUrlsRunTheirRouteInProcess) {
  std::atomic<int> pieces{0};
  qy::testing::TempDir dir;
  const std::string file = (dir.path() / "f").string();
  std::ofstream(file) << "abcdefghij";
  qy::http::App app = routes(pieces, file);
  own(app);
  const std::string base = "http://127.0.0.1:1";
  struct Case {
    std::string method, url, body;
    int status;
    std::string answer;
  };
  const Case cases[] = {
      {"GET", base + "/echo?x=1", "", 200, "GET /echo?x=1 host=127.0.0.1:1 auth=Bearer t mark=yes"},
      // A loopback base on the bound port is this server too.
      {"GET", "http://localhost:1/echo", "", 200, "GET /echo host=localhost:1 auth=Bearer t mark=yes"},
      {"GET", base + "/file", "", 200, "cdefg"},
      {"GET", base + "/stream", "", 200, std::string(1000, '-')},
      // 303 after a POST: the next is a GET of the Location, without the body.
      {"POST", base + "/made", "abc", 200, "GET /landed?from=abc"},
      {"POST", base + "/small", "12345678", 200, "12345678"},
      {"POST", base + "/small", "123456789", 413, ""},
      {"GET", base + "/throws", "", 500, ""},
      {"GET", base + "/nosuch", "", 404, ""},
  };
  for (const auto& c : cases) {
    mcp_server::SelfCall call{.method = c.method, .url = c.url, .body = c.body, .headers = {}};
    call.headers.emplace_back("Authorization", "Bearer t");
    auto r = self_call(call);
    ASSERT_TRUE(r) << c.url << ": " << r.error().message;
    EXPECT_EQ(r->status, c.status) << c.method << " " << c.url;
    if (c.answer == std::string(1000, '-')) {
      std::string want;
      for (int i = 0; i < 100; ++i) want += "0123456789";
      EXPECT_EQ(r->body, want);
    } else if (c.status == 200) {
      EXPECT_EQ(r->body, c.answer) << c.url;
    }
  }
  // Ten redirects are followed, the eleventh is an error.
  auto looped = self_call({.method = "GET", .url = base + "/loop", .body = {}, .headers = {}});
  ASSERT_FALSE(looped);
  EXPECT_EQ(looped.error().message, "too many redirects");
  // A head-only call stops the producer once it has its bytes.
  pieces = 0;
  EXPECT_EQ(self_call_head({.method = "GET", .url = base + "/stream", .body = {}, .headers = {}}, 15),
            "012345678901234");
  EXPECT_EQ(pieces.load(), 2);
  EXPECT_EQ(self_call_head({.method = "GET", .url = base + "/file", .body = {}, .headers = {}}, 3), "cde");
}

TEST_F(OwnRoad, OtherUrlsGoOverHttp) {
  std::atomic<int> pieces{0};
  qy::http::App app = routes(pieces, "/nonexistent");
  own(app);
  federated_test::RecordingStandin other;
  other.answer([](const federated_test::Seen&) { return Response::text(200, "from afar"); });
  // The stand-in listens on another port of loopback: not this server.
  auto r = self_call({.method = "GET", .url = other.url() + "/echo", .body = {}, .headers = {}});
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->body, "from afar");
  EXPECT_EQ(other.targets(), std::vector<std::string>{"GET /echo"});
}

TEST_F(OwnRoad, ACallTakesNoRequestThreadAndGivesItsSharesBack) {
  // One request thread, held by a handler that waits: over HTTP the call
  // would wait behind it; in-process it is answered on the caller's thread.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> held_alive{false};
  qy::http::Router r;
  r.get("/block", [released](Request&) {
    released.wait();
    return Response::text(200, "unblocked");
  });
  r.get("/quick", [&held_alive](Request&) {
    // What a route keeps for its answer (a work share) lives while that
    // answer does, not the caller's.
    held_alive = true;
    qy::http::keep_until_written(std::shared_ptr<void>(new int(0), [&held_alive](void* p) {
      delete static_cast<int*>(p);
      held_alive = false;
    }));
    return Response::text(200, "quick");
  });
  r.get("/outer", [&held_alive](Request&) {
    auto inner = self_call({.method = "GET", .url = mcp_server::base_url() + "/quick", .body = {}, .headers = {}});
    const bool still = held_alive.load();
    return Response::text(200, (inner ? inner->body : "failed: " + inner.error().message) +
                                   (still ? " kept" : " given back"));
  }, {.outbound = true});
  qy::http::Server server(qy::http::App(std::move(r)), {.handler_threads = 1, .outbound_threads = 4});
  ASSERT_TRUE(server.bind("127.0.0.1:0"));
  server.start();
  own(server.app(), server.port());
  const std::string base = "http://127.0.0.1:" + std::to_string(server.port());
  auto blocked = std::async(std::launch::async, [&] { return qy::testing::call(base, "GET", "/block", {}, {}); });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  auto outer = qy::testing::call(base, "GET", "/outer", {}, {});
  EXPECT_EQ(outer.status, 200);
  EXPECT_EQ(outer.body, "quick given back");
  release.set_value();
  EXPECT_EQ(blocked.get().body, "unblocked");
  mcp_server::set_own_app(nullptr);
  server.stop();
  server.wait();
}

}  // namespace
