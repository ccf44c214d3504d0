/*
 * Connects the federated search to HTTP: a callback answers searches for the tile routes, and
 * three more rows serve stored plans and the search page under two paths.
 */
#include "server/federated/omnisearch_routes.hpp"

#include "server/core/routes.hpp"
#include "server/core/settings.hpp"
#include "server/federated/omnisearch_api.hpp"
#include "server/federated/omnisearch_page.hpp"
#include "server/federated/omnisearch_plan.hpp"
#include "server/intake/tile_access.hpp"
#include "server/tiles/tile_host.hpp"
#include "server/tiles/tile_routes.hpp"

namespace quillory::omnisearch {

void install() {
  tile_mount::install_federated_search(
      [](std::map<std::string, std::string> query, std::shared_ptr<tile_host::TileHost> host,
         const qy::http::Request& req) {
        // Must stay ahead of *host below, which would otherwise dereference a null pointer.
        if (!host) return qy::http::Response::empty(404);
        // Only the yes or no goes on: a refused session does not end the request here, and the
        // refusal's own status and message are dropped.
        return api(query, *host, tile_host::session_allowed(req).has_value());
      });
}

void register_routes(core::RouteSink& sink) {
  using qy::http::Request;
  using qy::http::Response;
  sink.add(135, "GET", "/api/omnisearch/plan/{plan_id}",
           [](Request& r) { return plan(r.param("plan_id").value_or("")); });
  auto page = [](Request&) {
    return Response::html(200, page_html(core::base_path()));
  };
  sink.add(136, "GET", "/omnisearch", page);
  sink.add(137, "GET", "/tile/omnisearch", page);
}

}  // namespace quillory::omnisearch
