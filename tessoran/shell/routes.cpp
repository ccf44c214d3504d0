#include "tessoran/shell/routes.hpp"

#include "lib/http/cross_site.hpp"
#include "tessoran/shell/api.hpp"
#include "tessoran/shell/fetch.hpp"
#include "tessoran/shell/hosts.hpp"
#include "tessoran/shell/pages.hpp"

namespace tessoran {

qy::http::App http_app(const AppPtr& app) {
  using qy::http::Request;
  qy::http::Router r(qy::http::RouterOptions::satellite());
  // Routes that wait on the paste server or a worker.
  const qy::http::RouteOptions waits{.outbound = true};
  // The catalogue answers are a few microseconds of CPU: no hop to the handler pool.
  const qy::http::RouteOptions quick{.on_io_thread = true};
  auto index_h = [app](Request& req) { return index(app, req); };
  r.get("/", index_h, quick);
  r.get("/health", [app](Request&) { return health(app); }, quick);
  r.get("/status", [app](Request&) { return status_fragment(app); }, waits);
  r.get("/status.json", [app](Request&) { return status_json(app); }, waits);
  r.get("/ipfs", [app](Request&) { return ipfs_fragment(app); }, waits);
  r.get("/ipfs.json", [app](Request&) { return ipfs_json(app); }, waits);
  r.get("/api/tiles", [app](Request&) { return api_tiles(app); }, quick);
  r.get("/api/compiler", [app](Request& req) { return api_compiler(app, req); }, waits);
  r.post("/api/compose", [app](Request& req) { return api_compose(app, req); });
  r.post("/api/lean/{action}/{id}", [app](Request& req) { return api_lean(app, req); }, waits);
  r.post("/api/rust-eval/{action}/{id}", [app](Request& req) { return api_rust_eval(app, req); }, waits);
  // Like the lean and rust-eval routes, these hand work to a worker or a
  // plug-in and write telemetry: no foreign page may post them.
  auto own_site = [app](qy::http::Handler h) { return qy::http::same_site_only(std::move(h), app->allowed); };
  r.post("/api/zezezedav/split/{id}", own_site([app](Request& req) { return api_zezezedav_split(app, req); }), waits);
  r.post("/api/zezezedav/verify", own_site([app](Request& req) { return api_zezezedav_verify(app, req); }), waits);
  r.get("/api/zezezedav/viz.svg", [app](Request&) { return api_zezezedav_viz(app); }, waits);
  r.get("/api/yeb/verbs", [](Request&) { return api_verbs(); }, quick);
  r.get("/plugins", [app](Request&) { return api_plugins(app); }, quick);
  r.post("/plugin/{name}/{id}", own_site([app](Request& req) { return plugin_action(app, req); }), waits);
  r.get("/tiles", index_h, quick);
  r.get("/tiles/{name}", [app](Request& req) { return tile_page(app, req); }, waits);
  r.post("/tiles/{name}", [app](Request& req) { return tile_fragment(app, req); });
  auto served = qy::http::App::satellite(std::move(r));
  served.set_framing(app->allowed);
  return served;
}

}  // namespace tessoran
