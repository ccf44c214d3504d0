// The planner and proof tile pages: every spooled paste that carries a
// planner configuration ("/tiles/goap") or a launch-dialog proof request
// ("/tiles/lirrow"), each with its card. The cards' buttons call the
// services from the browser; the pages run nothing.
//
//   row 36 GET /tiles/goap
//   row 37 GET /tiles/lirrow
#pragma once

#include <string>
#include <string_view>

namespace quillory::core {
class RouteSink;
}

namespace quillory::cards {

enum class TilePage { goap, lirrow };

// The page over the spool's index, with the base path given.
std::string render_tile_page(TilePage page, const std::string& spool, std::string_view base);

void register_routes(core::RouteSink& sink);

}  // namespace quillory::cards
