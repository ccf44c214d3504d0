// POST "/api/bundle": a list of pastes, with their catalogue data and texts,
// packed into one bundle object and stored as DAG-CBOR, as pretty JSON and as
// a paste text file, listed by one new index line. Needs an identified agent,
// who becomes the bundle's author. The three files are created exclusively: a
// stem already taken gets "_2", "_3", ... so no earlier bundle is replaced.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "lib/http/request.hpp"
#include "lib/http/response.hpp"

namespace quillory::accounts { class Sessions; }

namespace quillory::handlers {

qy::http::Response api_bundle(qy::http::Request& req, accounts::Sessions* sessions);

namespace bundle {

// "dag-bundle-" and the first 40 characters of the joined ids.
std::string title_of(const std::string& joined);
// Every character that is neither alphanumeric (any script) nor "-" as "_".
std::string file_safe(const std::string& title);
// The bundle object for these ids, read from the spool: "created", "nodes",
// "total_nodes", "type", "version", in that (name) order.
nlohmann::json build(const std::string& spool, const nlohmann::json& pastes, const std::string& created);

}  // namespace bundle

}  // namespace quillory::handlers
