// The local search routes, bound to their rows of the route table:
// GET "/api/search", "/api/search-doc", "/api/cid-search", "/api/search/ipfs",
// "/api/ipld/cid/{cid}", "/api/ipld/resolve/{cid}" and POST
// "/api/blackboards/tasks". The handlers are also callable directly (tests).
#pragma once

#include "lib/http/request.hpp"
#include "lib/http/response.hpp"
#include "server/core/routes.hpp"

namespace quillory::search { class PgPool; }
namespace quillory::tile_host { class TileHost; }

namespace quillory::handlers {

void register_search_routes(core::RouteSink& sink);

qy::http::Response api_search(qy::http::Request& req, search::PgPool* pool, tile_host::TileHost* tiles);
qy::http::Response api_search_doc(qy::http::Request& req);
qy::http::Response cid_search(qy::http::Request& req, search::PgPool* pool);
qy::http::Response search_ipfs_by_name(qy::http::Request& req, search::PgPool* pool);
qy::http::Response ipld_cid(qy::http::Request& req);
qy::http::Response ipld_resolve(qy::http::Request& req);
qy::http::Response blackboard_tasks(qy::http::Request& req);

}  // namespace quillory::handlers
