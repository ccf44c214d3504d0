// The planner and proof tile pages: every spooled paste that carries a
// planner configuration ("/tiles/goap") or a launch-dialog proof request
// ("/tiles/lirrow"), each with its card. The cards' buttons call the
// services from the browser; the pages run nothing.
//
//   row 36 GET /tiles/goap
//   row 37 GET /tiles/lirrow
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace quillory::core {
class RouteSink;
}

namespace quillory::cards {

enum class TilePage { goap, lirrow };

// The page over the spool's index, with the base path given. Each paste is
// read whole, one after another; admit, when given, is told each one's file
// size before it is read, and false ends the page (with nothing).
std::string render_tile_page(TilePage page, const std::string& spool, std::string_view base,
                             const std::function<bool(std::uint64_t)>& admit = {});

void register_routes(core::RouteSink& sink);

}  // namespace quillory::cards
