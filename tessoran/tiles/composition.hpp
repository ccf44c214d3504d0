// The composition kind: a "composition/1" paste shown as the composition
// compiler sees it (the analysis fragment). No actions, no markup of its
// own; an entry naming this kind is refused by the analysis, so rendering
// never recurses.
#pragma once

#include "tessoran/tiles/tile.hpp"

namespace tessoran::tiles::composition {

extern const Identity kIdentity;

class CompositionTile final : public Kind {
 public:
  CompositionTile() : Kind(kIdentity) {}
  bool detect(std::string_view text) const override;
  std::optional<std::string> render(const TileInput& input) const override;
  std::optional<Json> action_answer(std::string_view, const TileInput&) const override { return std::nullopt; }
};

}  // namespace tessoran::tiles::composition
