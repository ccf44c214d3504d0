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
#include "server/cids/collection.hpp"
#include "server/cids/integrity.hpp"
#include "server/core/routes.hpp"

namespace quillory::accounts {
class Sessions;
}

namespace quillory::handlers {

void register_cid_routes(core::RouteSink& sink);

qy::http::Response cids_page(qy::http::Request& req);
qy::http::Response ipfs_page(qy::http::Request& req);
qy::http::Response api_cid_refs(qy::http::Request& req);
qy::http::Response api_cid_scan(qy::http::Request& req);
qy::http::Response api_ipfs_index(qy::http::Request& req);

// Needs an identified agent (401 otherwise) and takes at most
// kMaxCollectionCids candidates; the paste itself has no author.
inline constexpr std::size_t kMaxCollectionCids = 10000;
qy::http::Response api_cid_collection(qy::http::Request& req, accounts::Sessions* sessions,
                                      const cid_collection::StorePaste& store);

// The paste page's CID-references box for paste name ("" without refs).
std::string cid_refs_box(const std::string& spool, std::string_view name, std::string_view base);

// The spool's integrity report; concurrent requests share one scan, and a
// scan that throws answers 500 "scan failed: {what}" as plain text.
qy::http::Response api_spool_integrity(qy::http::Request& req);
qy::http::Response api_spool_integrity_with(
    const std::function<spool_integrity::Report(const std::string&)>& run);

}  // namespace quillory::handlers
