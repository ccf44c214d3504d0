// POST "/api/search-results-bundle": the texts of a set of search results
// joined into one plain-text bundle, stored as a paste in the acting agent's
// name through the one paste-creation road.
#pragma once

#include <nlohmann/json.hpp>

#include "lib/http/request.hpp"
#include "lib/http/response.hpp"

namespace quillory::accounts { class Sessions; }

namespace quillory::handlers {

qy::http::Response api_search_results_bundle(qy::http::Request& req, accounts::Sessions* sessions);

// The bundle text for these result ids over the spool, with "created"
// already written ("%Y-%m-%d %H:%M:%S UTC").
std::string results_bundle_text(const std::string& spool, const std::string& title,
                                const std::vector<std::string>& ids, const std::string& created);

}  // namespace quillory::handlers
