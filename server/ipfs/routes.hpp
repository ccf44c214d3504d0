// The HTTP routes of the block store: block API, pins and statistics, and
// the "/tile/ipfs" node tile, bound to their rows of the server's route
// table. The handlers hold no state; register once at start-up.
#pragma once

#include "lib/http/request.hpp"
#include "lib/http/response.hpp"
#include "server/core/routes.hpp"

namespace quillory::ipfs {

// Binds rows 82-86, 89-97 and 173-180.
void register_routes(quillory::core::RouteSink& sink);

}  // namespace quillory::ipfs

namespace quillory::ipfs_node {

qy::http::Response pins_route(qy::http::Request& req);    // GET "/api/ipfs/pins"
qy::http::Response stats_route(qy::http::Request& req);   // GET "/api/ipfs/stats"
qy::http::Response pin_route(qy::http::Request& req);     // POST "/api/ipfs/pin/{cid}"
qy::http::Response unpin_route(qy::http::Request& req);   // POST "/api/ipfs/unpin/{cid}"

}  // namespace quillory::ipfs_node

namespace quillory::ipfs_tile {

qy::http::Response page(qy::http::Request& req);         // GET "/tile/ipfs"
qy::http::Response status(qy::http::Request& req);       // GET "/tile/ipfs/status"
qy::http::Response start(qy::http::Request& req);        // GET "/tile/ipfs/start"
qy::http::Response stop(qy::http::Request& req);         // GET "/tile/ipfs/stop"
qy::http::Response restart(qy::http::Request& req);      // GET "/tile/ipfs/restart"
qy::http::Response pin(qy::http::Request& req);          // GET "/tile/ipfs/pin/{cid}"
qy::http::Response unpin(qy::http::Request& req);        // GET "/tile/ipfs/unpin/{cid}"
qy::http::Response peers(qy::http::Request& req);        // GET "/tile/ipfs/peers"

}  // namespace quillory::ipfs_tile
