// The CID routes bound to their rows of the route table: GET "/cids",
// "/ipfs", "/api/cid/refs/{id}", "/api/cid/scan", "/api/ipfs-index",
// "/api/spool-integrity" and POST "/api/cid/collection". Every route reads
// the spool of handlers::spool_dir() per request. The handlers are also
// callable directly (tests).
#pragma once

#include <functional>
#include <string>

#include "lib/http/request.hpp"
#include "lib/http/response.hpp"
#include "server/cids/integrity.hpp"
#include "server/core/routes.hpp"

namespace quillory::handlers {

void register_cid_routes(core::RouteSink& sink);

// The spool's integrity report; concurrent requests share one scan, and a
// scan that throws answers 500 "scan failed: {what}" as plain text.
qy::http::Response api_spool_integrity(qy::http::Request& req);
qy::http::Response api_spool_integrity_with(
    const std::function<spool_integrity::Report(const std::string&)>& run);

}  // namespace quillory::handlers
