// A test server with the view modes' routes and the reading routes over a
// temporary spool, an account "ann" with her agent token and a session, and
// loopback stand-ins for the notebook runner and the chat bridge whose
// answers each test scripts.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

#include "lib/http/body.hpp"
#include "lib/json/value.hpp"
#include "server/core/routes.hpp"
#include "server/intake/accounts.hpp"
#include "server/intake/create_paste.hpp"
#include "server/intake/sessions.hpp"
#include "server/intake/tile_access.hpp"
#include "server/modes/views/outside.hpp"
#include "server/modes/views/routes.hpp"
#include "server/reading/page_hooks.hpp"
#include "server/reading/routes.hpp"
#include "server/tiles/plugin.hpp"
#include "tests/support/loopback.hpp"
#include "tests/support/support.hpp"

namespace modes_test {

// One scripted peer: answers with the status, body and content type set,
// and keeps the last request body it got.
struct StandIn {
  // Guards the script and the record below: the handler runs on the server's threads while the
  // test sets answers and reads requests.
  std::mutex mu;
  int status = 200;
  std::string body = "{}";
  std::string content_type = "application/json";
  std::string last;
  // Lets a test show that a refused call did not reach the peer at all.
  int calls = 0;
  // Declared last, so it is destroyed first, while the mutex and strings its handler uses through
  // "this" still exist.
  std::unique_ptr<qy::testing::LoopbackServer> server;

  void start(const std::string& path) {
    qy::http::Router r;
    r.post(path, [this](qy::http::Request& req) {
      std::lock_guard g(mu);
      // Reads at most 16 MiB; a body that cannot be read is kept as an empty string.
      auto all = req.read_all(1 << 24);
      last = all ? *all : std::string();
      ++calls;
      return qy::http::Response::bytes(status, body, content_type);
    });
    server = std::make_unique<qy::testing::LoopbackServer>(qy::http::App(std::move(r)));
  }
  // Sets the three parts under one lock, so a request is answered from one script and not from a
  // mix of two. The script stays in force until the next call.
  void answer(int s, std::string b, std::string type = "application/json") {
    std::lock_guard g(mu);
    status = s;
    body = std::move(b);
    content_type = std::move(type);
  }
  std::string request() {
    std::lock_guard g(mu);
    return last;
  }
};

class ModesLive : public ::testing::Test {
 protected:
  void SetUp() override {
    home.apply_env();
    spool = home.spool().string();
    env.set("JOLV_ACCOUNTS", spool + "/accounts.jsonl");
    env.set("QR_STATE_DIR", (home.state() / "qr").string());
    // Cleared so that settings of the shell running the tests cannot change the answers.
    env.unset("QR_TELEMETRY");
    env.unset("BASE_PATH");
    env.unset("BASE_URL");
    runner.start("/run");
    bridge.start("/chat");
    env.set("NOTEBOOK_RUNNER_URL", runner.server->base_url());
    env.set("PI_CHAT_URL", bridge.server->base_url());
    token = quillory::accounts::create("ann", "password").value().token;

    auto state = std::make_shared<quillory::core::State>();
    // The same Sessions object serves the tile host and the routes' state, so the cookie issued
    // below is known to both.
    quillory::tile_host::set_agents(std::make_shared<quillory::accounts::Sessions>());
    state->sessions = quillory::tile_host::agents();
    state->plugins = std::make_shared<quillory::plugin::SharedRegistry>();
    cookie = state->sessions->issue("ann");
    quillory::core::RouteSink sink(state);
    quillory::modes::register_routes(sink);
    quillory::handlers::register_reading_routes(sink);
    qy::http::Router router;
    ASSERT_TRUE(sink.mount(router));
    // A front that serves the server under "/pb", as BASE_PATH says.
    auto sessions = state->sessions;
    // These call the handlers directly and count the hits, which shows whether a page script kept
    // the base path when it posted.
    router.post("/pb/api/notebook/run", [this, sessions](qy::http::Request& req) {
      ++prefixed;
      auto b = qy::http::json_body<quillory::modes::RunCell>(req, quillory::modes::read_run_cell);
      return b ? quillory::modes::notebook_run(req, *sessions, *b) : b.error();
    });
    router.post("/pb/api/chat", [this, sessions](qy::http::Request& req) {
      ++prefixed;
      auto b = qy::http::json_body<quillory::modes::ChatSend>(req, quillory::modes::read_chat_send);
      return b ? quillory::modes::chat_send(req, *sessions, *b) : b.error();
    });
    // Must come before the router is moved into the server. SetUp is no constructor, so the
    // override of a derived fixture is the one called.
    extra_routes(router);
    server = std::make_unique<qy::testing::LoopbackServer>(qy::http::App(std::move(router)));
    ASSERT_TRUE(server->started());
  }
  // register_routes installed the page hooks outside this object, where they would outlast the
  // test.
  void TearDown() override { quillory::handlers::clear_paste_page_hooks(); }
  virtual void extra_routes(qy::http::Router&) {}

  qy::http::HeaderPairs as_ann() const { return {{"Content-Type", "application/json"}, {"x-agent-token", token}}; }
  qy::http::HeaderPairs anonymous() const { return {{"Content-Type", "application/json"}}; }
  qy::http::ClientResponse post(const std::string& path, const std::string& body, bool signed_in = true) {
    return server->send("POST", path, body, signed_in ? as_ann() : anonymous());
  }

  // A paste stored by the intake (header, sheaf line and section included).
  std::string store(const std::string& content, const std::string& title) {
    // Returns the new paste's id, or "" after a recorded failure: gtest's ASSERT macros cannot be
    // used in a function that returns a value.
    quillory::model::Paste p;
    p.content = content;
    p.title = title;
    auto r = quillory::handlers::create_paste_as(p, spool, std::string("ann"));
    EXPECT_EQ(r.status, 200) << r.body;
    auto v = qy::json::parse(r.body);
    return v ? (*v)["id"].get<std::string>() : "";
  }

  // Declared first and so destroyed last: the servers below are gone before the temporary
  // directory is.
  qy::testing::TestHome home;
  qy::testing::ScopedEnv env;
  std::string spool, token, cookie;
  StandIn runner, bridge;
  // Atomic because server threads raise it while the test reads it.
  std::atomic<int> prefixed{0};
  std::unique_ptr<qy::testing::LoopbackServer> server;
};

}  // namespace modes_test
