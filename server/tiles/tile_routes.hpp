// The tile HTTP surface of the paste server: the mount pages, the tile
// management API, the federated search entry and the plug-in card fragment
// route, each bound to its row of the route table by register_tile_routes.
//
//   row 134 GET    /api/omnisearch           (only once a search is installed)
//   row 146 POST   /plugin/{name}/{id}       plugin::run_plugin (behind the mutation guard)
//   row 147 GET    /plugin                   plugin::catalogue_body
//   row 148 GET    /plugin/{name}/{id}       handlers::render_plugin_fragment
//   row 149 GET    /plugins                  plugin::list_body
//   row 205 GET    /api/web-tiles            api_web_tiles
//   row 206 GET    /api/tiles                api_list
//   row 207 POST   /api/tiles/reload         api_reload (behind the mutation guard)
//   row 208 POST   /api/tiles/login          api_login
//   row 213 POST   /api/tiles/logout         api_logout
//   row 214 GET    /api/tiles/session        api_session
//   rows 215-217   /api/tiles/{name}         GET api_one, PUT api_publish, DELETE api_unpublish
//   row 218 GET    /tile/{mount}             render
//   rows 219-220   /tile/{mount}/{tail:.*}   GET and POST render_tail
//
// Handlers block their thread for file work, tile calls and rebuilds; the
// tile host guards the table. Answers of the API are JSON objects with
// their members in ascending name order; a refusal is {"error": message}.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "lib/http/request.hpp"
#include "lib/http/response.hpp"

namespace quillory::core {
class RouteSink;
}
namespace quillory::tile_host {
class TileHost;
}

namespace quillory::tile_mount {

void register_tile_routes(core::RouteSink& sink);

// The query of a tile route or the search route: form-decoded pairs, a
// later name replacing an earlier one.
std::map<std::string, std::string> query_map(const qy::http::Request& req);

qy::http::Response render(qy::http::Request& req, tile_host::TileHost& host);
qy::http::Response render_tail(qy::http::Request& req, tile_host::TileHost& host);

qy::http::Response api_login(qy::http::Request& req);
qy::http::Response api_session(const qy::http::Request& req);
qy::http::Response api_list(tile_host::TileHost& host);
qy::http::Response api_one(std::string_view name, tile_host::TileHost& host);
qy::http::Response api_publish(qy::http::Request& req, std::string_view name, tile_host::TileHost& host);
qy::http::Response api_unpublish(const qy::http::Request& req, std::string_view name,
                                 tile_host::TileHost& host);
qy::http::Response api_reload(tile_host::TileHost& host);
// The web tiles of the current table; "probe=1" also tries each one's port.
// The deployment subsystem installs the full answer at start-up; until then
// a least form lists the table's entries.
qy::http::Response api_web_tiles(const qy::http::Request& req, tile_host::TileHost& host);
class MountTable;
using WebTilesAnswer =
    std::function<qy::http::Response(const std::map<std::string, std::string>& query, const MountTable& table)>;
void install_web_tiles_answer(WebTilesAnswer answer);
// Clears the tile session cookie; checks nothing.
qy::http::Response api_logout();

// The federated search lives in its own subsystem, which installs its entry
// at start-up (before the routes are registered); it gets the query map, the
// tile host and the request (for the caller's tile session) and answers the
// whole response.
using FederatedSearch = std::function<qy::http::Response(std::map<std::string, std::string> query,
                                                         std::shared_ptr<tile_host::TileHost> host,
                                                         const qy::http::Request& request)>;
void install_federated_search(FederatedSearch search);
bool federated_search_installed();
qy::http::Response omnisearch(const qy::http::Request& req, std::shared_ptr<tile_host::TileHost> host);

}  // namespace quillory::tile_mount

namespace quillory::handlers {

// One plug-in card of a paste on its own: 404 JSON for a name outside the
// fragment catalogue or a paste that does not ask for the card, else the
// card's HTML, not to be cached. What can be answered without the paste
// (an unknown name, a kind without a card, a marker kind whose markers the
// file lacks) is answered before the paste is read; reading it takes a share
// of the whole-paste budget (server/core/paste_work.hpp).
qy::http::Response render_plugin_fragment(const qy::http::Request& req, std::string_view name, std::string_view id);

}  // namespace quillory::handlers
