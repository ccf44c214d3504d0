// A stand-in for the hash-chain worker catenox: POST "/split",
// "/split.html", "/verify" and GET "/viz.svg" on a free loopback port,
// each answering its canned reply and keeping what it was sent (path,
// header fields, body bytes). Header-only, for tests that link ql_http.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "lib/http/router.hpp"
#include "tessoran/tests/support/workers.hpp"
#include "tests/support/loopback.hpp"

namespace tessoran::testing {

struct Recorded {
  std::string method;
  std::string path;
  qy::http::Headers headers;
  std::string body;
};

class CatenoxRecorder {
 public:
  // Paths without a canned reply answer Canned{} (200, {"ok":true}, JSON).
  explicit CatenoxRecorder(std::map<std::string, Canned> canned = {}) : log_(std::make_shared<Log>()) {
    qy::http::Router r(qy::http::RouterOptions::satellite());
    for (std::string p : {"/split", "/split.html", "/verify", "/viz.svg"}) {
      auto c = canned.count(p) ? canned.at(p) : Canned{};
      auto h = [log = log_, c, p](qy::http::Request& req) {
        auto body = req.read_all(1u << 30);
        {
          std::lock_guard lock(log->mu);
          log->seen.push_back({std::string(req.method), p, req.headers, body ? *body : std::string()});
        }
        qy::http::Response res(c.status);
        res.body = c.body;
        if (!c.content_type.empty()) res.header("Content-Type", c.content_type);
        return res;
      };
      if (p == "/viz.svg")
        r.get(p, h);
      else
        r.post(p, h);
    }
    server_ = std::make_unique<qy::testing::LoopbackServer>(qy::http::App::satellite(std::move(r)));
  }

  std::string base() const { return server_->base_url(); }
  std::vector<Recorded> seen() const {
    std::lock_guard lock(log_->mu);
    return log_->seen;
  }

 private:
  struct Log {
    std::mutex mu;
    std::vector<Recorded> seen;
  };
  std::shared_ptr<Log> log_;
  std::unique_ptr<qy::testing::LoopbackServer> server_;
};

// A back end that answers every request 404 with a short text.
inline qy::testing::PeerScript not_found() {
  return qy::testing::PeerScript{{{qy::testing::http_answer(404, "no such page"), {}}}, false};
}

}  // namespace tessoran::testing
