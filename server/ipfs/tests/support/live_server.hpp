// A loopback server serving only this folder's rows, for the route tests.
// One per test suite; start it from the suite's set-up and reset it in the
// tear-down.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "server/core/routes.hpp"
#include "server/ipfs/routes.hpp"
#include "tests/support/loopback.hpp"

namespace quillory::ipfs::testing {

// Null (with a test failure) when the rows do not mount or the bind fails.
inline std::unique_ptr<qy::testing::LoopbackServer> start_rows_server() {
  core::RouteSink sink(std::make_shared<const core::State>());
  ipfs::register_routes(sink);
  EXPECT_TRUE(sink.errors().empty()) << sink.errors().front();
  qy::http::Router router;
  if (!sink.errors().empty() || !sink.mount(router)) {
    ADD_FAILURE() << "the rows did not mount";
    return nullptr;
  }
  auto server = std::make_unique<qy::testing::LoopbackServer>(qy::http::App(std::move(router)));
  if (!server->started()) return nullptr;
  return server;
}

}  // namespace quillory::ipfs::testing
