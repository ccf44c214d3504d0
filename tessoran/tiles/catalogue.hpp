// The catalogue of the eighteen tile kinds in their fixed order, the lookup
// by name and the JSON manifest. Each call builds its own list of kind
// objects (the kinds are empty), so nothing is shared between calls.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "tessoran/tiles/tile.hpp"

namespace tessoran::tiles {

using TilePtr = std::unique_ptr<Tile>;

// A new list of the eighteen kinds, in catalogue order.
std::vector<TilePtr> all();

// The first kind whose name equals `name` byte for byte, or nullptr.
TilePtr get(std::string_view name);

// {"count": 18, "tiles": [{"description", "name", "version"}, …]}.
Json manifest();

}  // namespace tessoran::tiles
