// Kind 17, ship: the fleet's control deck — a fixed chart of the eighteen
// kinds as islands, a ledger of the other seventeen in five regions, the
// upgrade cycle, the command verbs, and the paste's first 600 characters as
// orders. Everything but the orders is fixed data held here.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "tessoran/tiles/tile.hpp"

namespace tessoran::tiles::ship {

// The chart position of an island by exact name; (0, 0) for any other.
std::pair<int, int> pos_of(std::string_view name);
std::string chart_svg();
std::string ledger_html();
std::string render_deck(std::string_view text);
// The apostrophe as "&#39;".
std::string html_escape(std::string_view s);

extern const Identity kIdentity;

class ShipTile final : public Kind {
 public:
  ShipTile() : Kind(kIdentity) {}
  bool detect(std::string_view text) const override;
  std::optional<std::string> render(const TileInput& input) const override;
};

}  // namespace tessoran::tiles::ship
