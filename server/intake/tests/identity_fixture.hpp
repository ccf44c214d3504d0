// What the identity tests start from: a spool and an accounts file in a
// temporary tree, and the identity rows (plus any others) mounted on a
// router with one session table for the routes and the guard's check.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>

#include "lib/http/router.hpp"
#include "server/core/routes.hpp"
#include "server/core/state.hpp"
#include "server/intake/identity_routes.hpp"
#include "server/intake/sessions.hpp"
#include "server/intake/tile_access.hpp"
#include "tests/support/support.hpp"

namespace intake_test {

// UUCP_SPOOL and JOLV_ACCOUNTS inside home; no link prefix and no tile
// publish token.
inline void identity_env(qy::testing::ScopedEnv& env, const qy::testing::TestHome& home) {
  env.set("UUCP_SPOOL", home.spool().string());
  env.set("JOLV_ACCOUNTS", (home.state() / "accounts.jsonl").string());
  env.unset("BASE_PATH");
  env.unset("BASE_URL");
  env.unset("TRUSTED_PROXIES");
  env.unset("JOLV_TILE_PUBLISH_TOKEN");
  // Every request here comes from the one in-process caller, which makes
  // many accounts and fails many logins; the pacing has tests of its own.
  env.set("REGISTRATION_FREE_ATTEMPTS", "100000");
  env.set("LOGIN_FREE_FAILURES", "100000");
}

struct IdentityRows {
  std::shared_ptr<quillory::accounts::Sessions> sessions;
  std::optional<qy::http::Router> router;  // none (with a test failure) when the rows do not mount
};

// The identity rows, then whatever `more` registers, mounted on a new
// router. One session table serves the routes and the tile host, as at
// start-up; the process keeps the first table installed.
inline IdentityRows identity_rows(const std::function<void(quillory::core::RouteSink&)>& more = {}) {
  IdentityRows out;
  quillory::tile_host::set_agents(std::make_shared<quillory::accounts::Sessions>());
  out.sessions = quillory::tile_host::agents();
  auto state = std::make_shared<quillory::core::State>();
  state->sessions = out.sessions;
  quillory::core::RouteSink sink(state);
  quillory::handlers::register_identity_routes(sink);
  if (more) more(sink);
  qy::http::Router router;
  auto mounted = sink.mount(router);
  EXPECT_TRUE(mounted) << (mounted ? "" : mounted.error());
  if (mounted) out.router.emplace(std::move(router));
  return out;
}

}  // namespace intake_test
