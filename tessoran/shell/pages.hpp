// The read side of the catalogue over HTTP: the index page, "/health",
// "/api/tiles", "/plugins", the verb table, the tile page (which fetches
// the paste) and the bare fragment of a posted text.
#pragma once

#include <string>
#include <string_view>

#include "lib/http/request.hpp"
#include "tessoran/shell/respond.hpp"

namespace tessoran {

// The catalogue page's markup for the prefix its links start with.
std::string index_page(const std::vector<tiles::TilePtr>& kinds, std::string_view prefix);

Response index(const AppPtr& app, const qy::http::Request& req);
Response health(const AppPtr& app);
Response api_tiles(const AppPtr& app);
Response api_plugins(const AppPtr& app);
Response api_verbs();
Response tile_page(const AppPtr& app, qy::http::Request& req);
Response tile_fragment(const AppPtr& app, qy::http::Request& req);

// {"count", "tiles": [{"description", "name", "version"}, …]} of these kinds.
Json manifest_of(const std::vector<tiles::TilePtr>& kinds);

}  // namespace tessoran
