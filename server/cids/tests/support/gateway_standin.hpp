// A public IPFS gateway on a loopback port for the fetch tests: GET
// "/ipfs/{cid}" answers the bytes held for that CID, else 404 with an HTML
// page; a switch makes it answer 404 always, or a block larger than the
// mirror's cap. Every request target is recorded. Header-only; one per test.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "lib/http/router.hpp"
#include "server/ipfs/mirror.hpp"
#include "tests/support/loopback.hpp"

namespace quillory::cids_test {

class GatewayStandin {
 public:
  enum class Mode { serve, not_found, oversized };

  GatewayStandin() : state_(std::make_shared<State>()), server_(app(state_)) {}

  std::string url() const { return server_.base_url(); }
  void put(const std::string& cid, std::string bytes) {
    std::lock_guard lock(state_->mu);
    state_->blocks[cid] = std::move(bytes);
  }
  void set_mode(Mode m) {
    std::lock_guard lock(state_->mu);
    state_->mode = m;
  }
  std::vector<std::string> requests() const {
    std::lock_guard lock(state_->mu);
    return state_->log;
  }

 private:
  struct State {
    mutable std::mutex mu;
    std::unordered_map<std::string, std::string> blocks;
    Mode mode = Mode::serve;
    std::vector<std::string> log;
  };

  static qy::http::App app(std::shared_ptr<State> st) {
    qy::http::Router r;
    r.get("/ipfs/{cid}", [st](qy::http::Request& req) {
      const std::string cid(req.param("cid").value_or(""));
      std::unique_lock lock(st->mu);
      st->log.push_back(req.target);
      const Mode mode = st->mode;
      auto it = st->blocks.find(cid);
      std::string held = it == st->blocks.end() ? std::string() : it->second;
      const bool found = it != st->blocks.end();
      lock.unlock();
      if (mode == Mode::oversized)
        return qy::http::Response::bytes(200, std::string(ipfs_node::kMirrorBlockCap + 1, 'x'),
                                         "application/octet-stream");
      if (mode == Mode::not_found || !found)
        return qy::http::Response::html(404, "<html><head><title>Not Found</title></head></html>");
      return qy::http::Response::bytes(200, std::move(held), "application/octet-stream");
    });
    return qy::http::App(std::move(r));
  }

  std::shared_ptr<State> state_;
  qy::testing::LoopbackServer server_;
};

}  // namespace quillory::cids_test
