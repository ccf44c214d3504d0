// Stand-ins for the workers tessoran posts to: provenor ("/scan", "/build",
// "/disassemble") and the outside Rust evaluation worker ("/eval"), each a
// router on a free loopback port answering canned replies and recording
// what it was sent. A silent worker is a ScriptPeer that holds every
// connection open without a byte (tests/support/scripted_peer.hpp).
// Header-only, for tests that link ql_http.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "lib/http/router.hpp"
#include "tests/support/loopback.hpp"
#include "tests/support/scripted_peer.hpp"

namespace tessoran::testing {

struct Canned {
  int status = 200;
  std::string body = R"({"ok":true})";
  // Empty: the answer carries no Content-Type.
  std::string content_type = "application/json";
};

class WorkerStandin {
 public:
  // Every path answers `canned`.
  WorkerStandin(std::vector<std::string> paths, Canned canned) : log_(std::make_shared<Log>()) {
    qy::http::Router r(qy::http::RouterOptions::satellite());
    for (const auto& p : paths) {
      r.post(p, [log = log_, canned, p](qy::http::Request& req) {
        auto body = req.read_all(1u << 30);
        {
          std::lock_guard lock(log->mu);
          log->calls.emplace_back(p, body ? *body : std::string());
          log->content_types.emplace_back(req.header("content-type").value_or(""));
        }
        qy::http::Response res(canned.status);
        res.body = canned.body;
        if (!canned.content_type.empty()) res.header("Content-Type", canned.content_type);
        return res;
      });
    }
    server_ = std::make_unique<qy::testing::LoopbackServer>(qy::http::App::satellite(std::move(r)));
  }

  std::string base() const { return server_->base_url(); }
  // (path, body) of every request, in arrival order.
  std::vector<std::pair<std::string, std::string>> calls() const {
    std::lock_guard lock(log_->mu);
    return log_->calls;
  }
  std::vector<std::string> content_types() const {
    std::lock_guard lock(log_->mu);
    return log_->content_types;
  }

 private:
  struct Log {
    std::mutex mu;
    std::vector<std::pair<std::string, std::string>> calls;
    std::vector<std::string> content_types;
  };
  std::shared_ptr<Log> log_;
  std::unique_ptr<qy::testing::LoopbackServer> server_;
};

inline WorkerStandin provenor_standin(Canned c = {}) { return WorkerStandin({"/scan", "/build", "/disassemble"}, c); }
inline WorkerStandin rust_worker_standin(Canned c = {}) { return WorkerStandin({"/eval"}, c); }

// A worker that accepts and never answers.
inline qy::testing::PeerScript silence() { return qy::testing::PeerScript{{}, true}; }

}  // namespace tessoran::testing
