#include "tessoran/tiles/composition.hpp"

#include "tessoran/compose/names.hpp"
#include "tessoran/tiles/analyse.hpp"

namespace tessoran::tiles::composition {

const Identity kIdentity{
    "composition",
    "A tile composition: tiles to render, Nix to parse, Rust to augment, and the services that build it",
    "is_composition", {}};

bool CompositionTile::detect(std::string_view text) const { return compose::is_composition(text); }

std::optional<std::string> CompositionTile::render(const TileInput& input) const {
  if (!compose::is_composition(input.text)) return std::nullopt;
  return compose::analyse(input.text, input.paste_id, input.base_path).fragment;
}

}  // namespace tessoran::tiles::composition
