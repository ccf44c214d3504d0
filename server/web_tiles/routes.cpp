#include "server/web_tiles/routes.hpp"

#include "lib/http/response.hpp"
#include "server/core/routes.hpp"
#include "server/tiles/tile_routes.hpp"
#include "server/web_tiles/hydration.hpp"
#include "server/web_tiles/web_tiles.hpp"

namespace quillory::web_tiles {

namespace {

std::string compact(const nlohmann::json& j) {
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

qy::http::Response web_tiles_answer(const std::map<std::string, std::string>& query,
                                    const tile_mount::MountTable& table) {
  auto p = query.find("probe");
  bool probing = p != query.end() && p->second == "1";
  std::vector<WebTile> tiles;
  for (const auto& e : table.web_tiles)
    if (auto t = from_entry(e)) tiles.push_back(std::move(*t));
  return qy::http::Response::json(200, compact(listing(tiles, probing)));
}

}  // namespace

void register_routes(core::RouteSink& sink) {
  tile_mount::install_web_tiles_answer(web_tiles_answer);
  sink.add(202, "GET", "/api/hydration", [](qy::http::Request&) {
    auto r = hydration::report();
    return qy::http::Response::json(200, compact(hydration::report_value(r, std::chrono::system_clock::now())));
  });
}

}  // namespace quillory::web_tiles
