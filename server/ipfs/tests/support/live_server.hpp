// A loopback server serving only this folder's rows, for the route tests.
// One per test suite; start and stop from the suite's set-up and tear-down.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "lib/http/client.hpp"
#include "lib/http/server.hpp"
#include "server/core/routes.hpp"
#include "server/ipfs/routes.hpp"

namespace quillory::ipfs::testing {

// Null (with a test failure) when the rows do not mount or the bind fails.
inline qy::http::Server* start_rows_server() {
  core::RouteSink sink(std::make_shared<const core::State>());
  ipfs::register_routes(sink);
  EXPECT_TRUE(sink.errors().empty()) << sink.errors().front();
  qy::http::Router router;
  if (!sink.errors().empty() || !sink.mount(router)) {
    ADD_FAILURE() << "the rows did not mount";
    return nullptr;
  }
  auto* server = new qy::http::Server(qy::http::App(std::move(router)));
  if (!server->bind("127.0.0.1:0")) {
    ADD_FAILURE() << "no loopback port";
    delete server;
    return nullptr;
  }
  server->start();
  return server;
}

inline void stop_rows_server(qy::http::Server*& server) {
  if (!server) return;
  server->stop();
  server->wait();
  delete server;
  server = nullptr;
}

// One request to the server; a transport failure fails the test and gives
// an empty answer.
inline qy::http::ClientResponse call(const qy::http::Server* server, const std::string& method,
                                     const std::string& path, std::string body = {},
                                     qy::http::HeaderPairs headers = {}) {
  qy::http::ClientRequest r;
  r.method = method;
  r.url = "http://127.0.0.1:" + std::to_string(server->port()) + path;
  r.body = std::move(body);
  r.headers = std::move(headers);
  auto res = qy::http::Client().send(r);
  EXPECT_TRUE(res) << res.error().message;
  return res ? *res : qy::http::ClientResponse{};
}

}  // namespace quillory::ipfs::testing
