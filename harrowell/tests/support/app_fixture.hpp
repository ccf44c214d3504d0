// An App over a ledger fixture for handler tests, and in-process requests
// through the route table. Header-only: its users link harrowell_main.
//
//   testing::LedgerTree t;  ...rows...
//   auto app = testing::fixture_app(t);           // snapshot already stored
//   auto http = http_app(app, route_table());
//   auto r = testing::call(http, "GET", "/health");
#pragma once

#include <filesystem>
#include <string>
#include <utility>

#include "harrowell/src/main/app.hpp"
#include "harrowell/src/main/routes.hpp"
#include "harrowell/tests/support/ledger_tree.hpp"
#include "lib/http/request.hpp"

namespace harrowell::testing {

// The App reads t's master list (written now) with t's time-root prefix
// and the tools directory {root}/tools; no knowledge stores (start_stores
// does nothing); with `scanned`, one rebuild has stored a snapshot.
inline AppPtr fixture_app(const LedgerTree& t, bool scanned = true) {
  auto app = std::make_shared<App>();
  app->master_list = t.write();
  app->time_root_prefix = t.prefix();
  app->tools = t.root() / "tools";
  app->home = t.root();
  app->start_stores = [](App&, const DirList&, const std::vector<std::string>&) {};
  if (scanned) (void)rebuild(app);
  return app;
}

// One request through the HTTP application, on this thread.
inline qy::http::Response call(const qy::http::App& http, std::string method, std::string target,
                               std::string body = "", qy::http::Headers headers = {}) {
  auto req = qy::http::Request::with_body(std::move(method), std::move(target), std::move(body), std::move(headers));
  return http.handle(req);
}

}  // namespace harrowell::testing
