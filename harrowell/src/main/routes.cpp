#include "harrowell/src/main/routes.hpp"

#include <utility>

#include "harrowell/src/main/handlers.hpp"
#include "lib/http/body.hpp"

namespace harrowell {

std::vector<Route> route_table() {
  // One row per route, in this order. A route whose handler has not been
  // built yet has no row, so its path answers 404 until it lands:
  //   GET  "/"           root           home page (the snapshot as it is)
  //   POST "/"           root_refresh   home page after a rescan (outbound)
  //   GET  "/repo"       repo           repository page
  //   GET  "/similar"    similar_route  (outbound)
  //   GET  "/related"    related_route  (outbound)
  //   GET  "/dead"       dead_route     dead repositories page
  //   GET  "/index.json" index_route    index document (the snapshot as it is)
  //   POST "/index.json" index_refresh  index document after a rescan (outbound)
  //   GET  "/check"      check_page     check action (outbound)
  //   POST "/run"        run            tool actions (outbound)
  //   POST "/share"      share          share to the paste server (outbound)
  //   GET  "/telemetry"  telemetry      telemetry log
  //   GET  "/stats"      stats          statistics page
  //   GET  "/health"     health         health answer
  std::vector<Route> rows;
  rows.push_back({"GET", "/", root});
  rows.push_back({"POST", "/", root_refresh, /*outbound=*/true});
  rows.push_back({"GET", "/repo", repo, /*outbound=*/true});
  rows.push_back({"GET", "/similar", similar_route, /*outbound=*/true});
  rows.push_back({"GET", "/related", related_route, /*outbound=*/true});
  rows.push_back({"GET", "/dead", dead_route});
  rows.push_back({"GET", "/index.json", index_route});
  rows.push_back({"POST", "/index.json", index_refresh, /*outbound=*/true});
  rows.push_back({"GET", "/check", check_page, /*outbound=*/true});
  rows.push_back({"POST", "/run", run, /*outbound=*/true});
  rows.push_back({"POST", "/share", share, /*outbound=*/true});
  rows.push_back({"GET", "/telemetry", telemetry});
  rows.push_back({"GET", "/stats", stats});
  rows.push_back({"GET", "/health", health});
  return rows;
}

qy::http::App http_app(const AppPtr& app, const std::vector<Route>& routes) {
  qy::http::Router r(qy::http::RouterOptions::satellite());
  for (const auto& row : routes) {
    const bool post = row.method == "POST";
    Handler h = row.handler;
    r.route(
        row.method, row.path,
        [app, h, post](qy::http::Request& req) -> qy::http::Response {
          auto query = qy::http::strict_query_map(req);
          if (!query) return std::move(query.error());
          std::string body;
          if (post) {
            auto text = qy::http::text_body(req);
            if (!text) return std::move(text.error());
            body = std::move(*text);
          }
          return h(app, Input{req, *query, body});
        },
        qy::http::RouteOptions{.outbound = row.outbound});
  }
  auto served = qy::http::App::satellite(std::move(r));
  served.set_framing(app->allowed_origins);
  return served;
}

}  // namespace harrowell
