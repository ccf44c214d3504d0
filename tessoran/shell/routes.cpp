#include "tessoran/shell/routes.hpp"

#include "tessoran/shell/fetch.hpp"
#include "tessoran/shell/pages.hpp"

namespace tessoran {

qy::http::App http_app(const AppPtr& app) {
  using qy::http::Request;
  qy::http::Router r(qy::http::RouterOptions::satellite());
  // Routes that wait on the paste server or a worker.
  const qy::http::RouteOptions waits{.outbound = true};
  auto index_h = [app](Request& req) { return index(app, req); };
  r.get("/", index_h);
  r.get("/health", [app](Request&) { return health(app); });
  // "/status", "/status.json", "/ipfs", "/ipfs.json" join here.
  r.get("/api/tiles", [app](Request&) { return api_tiles(app); });
  // "/api/compiler" and "/api/compose" join here.
  r.post("/api/lean/{action}/{id}", [app](Request& req) { return api_lean(app, req); }, waits);
  r.post("/api/rust-eval/{action}/{id}", [app](Request& req) { return api_rust_eval(app, req); }, waits);
  // The three "/api/zezezedav/…" routes join here.
  r.get("/api/yeb/verbs", [](Request&) { return api_verbs(); });
  r.get("/plugins", [app](Request&) { return api_plugins(app); });
  // "/plugin/{name}/{id}" joins here.
  r.get("/tiles", index_h);
  r.get("/tiles/{name}", [app](Request& req) { return tile_page(app, req); }, waits);
  r.post("/tiles/{name}", [app](Request& req) { return tile_fragment(app, req); });
  return qy::http::App::satellite(std::move(r));
}

}  // namespace tessoran
