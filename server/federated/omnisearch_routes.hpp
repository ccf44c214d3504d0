// Wiring of the federated search into the server: install() hands the
// search to the tile routes (row 134, before the routes are registered),
// register_routes binds the plan route and the two page rows.
//
//   row 135 GET /api/omnisearch/plan/{plan_id}   plan
//   row 136 GET /omnisearch                      page
//   row 137 GET /tile/omnisearch                 page
#pragma once

namespace quillory::core {
class RouteSink;
}

namespace quillory::omnisearch {

void install();
void register_routes(core::RouteSink& sink);

}  // namespace quillory::omnisearch
