// A loopback HTTP stand-in that records every request (method, target,
// headers, body) and answers with a function the test sets. It stands for
// the paste server's own routes (tool server tests) and for the pipeline
// front (proxy tests). Thread-safe.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "lib/http/router.hpp"
#include "tests/support/loopback.hpp"

namespace quillory::federated_test {

struct Seen {
  std::string method;
  std::string target;
  qy::http::Headers headers;
  std::string body;
};

class RecordingStandin {
 public:
  using Answer = std::function<qy::http::Response(const Seen&)>;

  explicit RecordingStandin(qy::http::ServerOptions opts = {}) {
    qy::http::Router router;
    auto handler = [this](qy::http::Request& req) {
      Seen s{req.method, req.target, req.headers, std::string(req.read_all(1 << 26).value_or(""))};
      Answer a;
      {
        std::lock_guard lock(mu_);
        seen_.push_back(s);
        a = answer_;
      }
      return a ? a(s) : qy::http::Response::json(200, "{}");
    };
    router.resource("/{p:.*}", {{"GET", handler}, {"POST", handler}});
    router.get("/", handler);
    router.post("/", handler);
    server_ = std::make_unique<qy::testing::LoopbackServer>(qy::http::App(std::move(router)), opts);
  }

  const std::string& url() const { return server_->base_url(); }
  void answer(Answer a) {
    std::lock_guard lock(mu_);
    answer_ = std::move(a);
  }
  std::vector<Seen> seen() const {
    std::lock_guard lock(mu_);
    return seen_;
  }
  std::vector<std::string> targets() const {
    std::vector<std::string> out;
    for (const auto& s : seen()) out.push_back(s.method + " " + s.target);
    return out;
  }
  void clear() {
    std::lock_guard lock(mu_);
    seen_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::vector<Seen> seen_;
  Answer answer_;
  std::unique_ptr<qy::testing::LoopbackServer> server_;
};

}  // namespace quillory::federated_test
