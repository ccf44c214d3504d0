// Stand-ins for the outside members of a peer mesh, on loopback: a scripted
// relay (GET /api/mesh/peers answers what the test sets: status, body,
// delay) that is also a recording peer (every POST to /api/mesh/ping and
// /api/mesh/message is kept, and answered with the status the test sets,
// or held until the delay passes or the stand-in goes).
// Header-only, for GoogleTest binaries that link ql_http. Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "lib/http/response.hpp"
#include "lib/http/router.hpp"
#include "tests/support/loopback.hpp"

namespace qy::testing {

class MeshStandIn {
 public:
  struct Received {
    std::string path;
    std::string body;
    std::string content_type;
    std::string secret;  // the X-Mesh-Secret header, "" when absent
  };

  MeshStandIn() : server_(make_app()) {}
  ~MeshStandIn() { release(); }

  const std::string& base_url() const { return server_.base_url(); }

  // What GET /api/mesh/peers answers.
  void set_peers(std::string body, int status = 200, std::chrono::milliseconds delay = {}) {
    std::lock_guard lk(mu_);
    peers_body_ = std::move(body);
    peers_status_ = status;
    peers_delay_ = delay;
  }
  // What the POST routes answer, and how long they hold the request first.
  void set_post_answer(int status, std::chrono::milliseconds delay = {}) {
    std::lock_guard lk(mu_);
    post_status_ = status;
    post_delay_ = delay;
  }
  std::vector<Received> received() const {
    std::lock_guard lk(mu_);
    return received_;
  }
  int peer_list_requests() const {
    std::lock_guard lk(mu_);
    return peer_requests_;
  }
  // Ends every held request at once.
  void release() {
    {
      std::lock_guard lk(mu_);
      released_ = true;
    }
    cv_.notify_all();
  }

 private:
  void hold(std::chrono::milliseconds delay) {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, delay, [this] { return released_; });
  }

  qy::http::App make_app() {
    qy::http::Router r;
    r.get("/api/mesh/peers", [this](qy::http::Request&) {
      std::chrono::milliseconds delay;
      {
        std::lock_guard lk(mu_);
        ++peer_requests_;
        delay = peers_delay_;
      }
      if (delay.count() > 0) hold(delay);
      std::lock_guard lk(mu_);
      return qy::http::Response::json(peers_status_, peers_body_);
    });
    auto record = [this](qy::http::Request& req) {
      auto body = req.read_all(4u << 20);
      std::chrono::milliseconds delay;
      {
        std::lock_guard lk(mu_);
        received_.push_back({req.path, body ? *body : std::string(),
                             std::string(req.header("content-type").value_or("")),
                             std::string(req.header("x-mesh-secret").value_or(""))});
        delay = post_delay_;
      }
      if (delay.count() > 0) hold(delay);
      std::lock_guard lk(mu_);
      return qy::http::Response::json(post_status_, R"({"ok":true})");
    };
    r.post("/api/mesh/ping", record);
    r.post("/api/mesh/message", record);
    return qy::http::App(std::move(r));
  }

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::string peers_body_ = "[]";
  int peers_status_ = 200;
  std::chrono::milliseconds peers_delay_{0};
  int post_status_ = 200;
  std::chrono::milliseconds post_delay_{0};
  bool released_ = false;
  int peer_requests_ = 0;
  std::vector<Received> received_;
  // Last: destroyed (and joined) first, while the members above still live.
  LoopbackServer server_;
};

// A MeshPeer record as a relay lists it.
inline std::string peer_record(const std::string& id, const std::string& relay, const std::string& status = "Online",
                               const std::string& name = "n") {
  return R"({"id":")" + id + R"(","identity":{"id":")" + id + R"(","name":")" + name +
         R"(","display_name":null,"avatar_id":null,"bio":null,"relays":[],"created":1,"updated":2},"relay":")" +
         relay + R"(","last_seen":5,"status":")" + status + R"("})";
}

}  // namespace qy::testing
