// The compose and compiler API, the plug-in actions and the routes that
// front the hash-chain worker catenox.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "lib/http/body.hpp"
#include "lib/http/request.hpp"
#include "tessoran/shell/respond.hpp"

namespace tessoran {

// POST /api/compose: 200 or 422 with the report.
Response api_compose(const AppPtr& app, qy::http::Request& req);
// GET /api/compiler[?probe=true|1]: the back ends, probed one after another.
Response api_compiler(const AppPtr& app, qy::http::Request& req);
// POST /plugin/{name}/{id}.
Response plugin_action(const AppPtr& app, qy::http::Request& req);

// The form's value when the form has the name, else the query's; blank → none.
std::optional<std::string> pick(const std::map<std::string, std::string>& form, const qy::http::QueryMap& query,
                                std::string_view name);
// An optional "+" then decimal digits fitting 64 bits; anything else none.
std::optional<std::uint64_t> chunk_size(std::string_view s);

// POST /api/zezezedav/split/{id}, POST /api/zezezedav/verify, GET /api/zezezedav/viz.svg.
Response api_zezezedav_split(const AppPtr& app, qy::http::Request& req);
Response api_zezezedav_verify(const AppPtr& app, qy::http::Request& req);
Response api_zezezedav_viz(const AppPtr& app);

}  // namespace tessoran
