// A loopback server serving only this folder's rows, for the route tests.
// One per test suite; start and stop from the suite's set-up and tear-down.
#pragma once

#include <gtest/gtest.h>

#include <memory>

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

}  // namespace quillory::ipfs::testing
