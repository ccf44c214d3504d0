// A loopback server serving only the CID rows, for the route tests.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "server/cids/routes/routes.hpp"
#include "server/core/routes.hpp"
#include "tests/support/loopback.hpp"

namespace quillory::cids_test {

// Returns null when the rows do not mount or the server does not start, so a test must check the
// result before using it.
inline std::unique_ptr<qy::testing::LoopbackServer> start_cid_rows() {
  core::RouteSink sink(std::make_shared<const core::State>());
  handlers::register_cid_routes(sink);
  EXPECT_TRUE(sink.errors().empty()) << sink.errors().front();
  qy::http::Router router;
  // The EXPECT above records a failure but does not leave the function, so the errors are tested
  // again before mounting.
  if (!sink.errors().empty() || !sink.mount(router)) {
    ADD_FAILURE() << "the rows did not mount";
    return nullptr;
  }
  auto server = std::make_unique<qy::testing::LoopbackServer>(qy::http::App(std::move(router)));
  if (!server->started()) return nullptr;
  return server;
}

}  // namespace quillory::cids_test
