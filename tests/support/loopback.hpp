// An HTTP app served on a free 127.0.0.1 port for one test (or one suite),
// and one-call requests to it that fail the test on a transport error.
// Header-only, for GoogleTest binaries that link ql_http.
// send() and get() may be called from any thread while the server runs.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "lib/http/client.hpp"
#include "lib/http/server.hpp"

namespace qy::testing {

// One request to base_url + path. A transport failure fails the test and
// gives an empty answer (status 0).
inline qy::http::ClientResponse call(const std::string& base_url, const std::string& method,
                                     const std::string& path, std::string body = {},
                                     qy::http::HeaderPairs headers = {}) {
  qy::http::ClientRequest req;
  req.method = method;
  req.url = base_url + path;
  req.body = std::move(body);
  req.headers = std::move(headers);
  auto r = qy::http::Client().send(req);
  EXPECT_TRUE(r) << (r ? "" : r.error().message);
  return r ? *r : qy::http::ClientResponse{};
}

// First value of a header field of an answer; "" when absent.
inline std::string header_of(const qy::http::ClientResponse& r, std::string_view name) {
  return std::string(r.header(name).value_or(""));
}

// Binds 127.0.0.1:0 and starts at construction; a failed bind fails the
// test and leaves started() false. Destruction stops gracefully and joins.
class LoopbackServer {
 public:
  explicit LoopbackServer(qy::http::App app, qy::http::ServerOptions opts = {})
      : server_(std::move(app), opts) {
    auto bound = server_.bind("127.0.0.1:0");
    EXPECT_TRUE(bound) << (bound ? "" : bound.error());
    if (!bound) return;
    server_.start();
    started_ = true;
    base_url_ = "http://127.0.0.1:" + std::to_string(server_.port());
  }
  ~LoopbackServer() {
    if (!started_) return;
    server_.stop();
    server_.wait();
  }
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  bool started() const { return started_; }
  std::uint16_t port() const { return server_.port(); }
  // "http://127.0.0.1:PORT"; empty when not started.
  const std::string& base_url() const { return base_url_; }

  qy::http::ClientResponse send(const std::string& method, const std::string& path,
                                std::string body = {}, qy::http::HeaderPairs headers = {}) const {
    return call(base_url_, method, path, std::move(body), std::move(headers));
  }
  qy::http::ClientResponse get(const std::string& path, qy::http::HeaderPairs headers = {}) const {
    return send("GET", path, {}, std::move(headers));
  }

 private:
  qy::http::Server server_;
  bool started_ = false;
  std::string base_url_;
};

}  // namespace qy::testing
