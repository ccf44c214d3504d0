// Kind 14, screenshot: a card for a render proof. The reader's browser asks
// the proof service; the kind itself calls nothing.
#pragma once

#include <string>
#include <string_view>

#include "tessoran/tiles/tile.hpp"

namespace tessoran::tiles::screenshot {

// Each character that is not an ASCII letter or digit becomes "-".
std::string safe_id(std::string_view paste_id);
// The tile named by the first "tile:" / "tile =" line with a value, or
// "this paste"; not escaped.
std::string target(std::string_view text);
std::string render_card(std::string_view paste_id, std::string_view text);

extern const Identity kIdentity;

class ScreenshotTile final : public Kind {
 public:
  ScreenshotTile() : Kind(kIdentity) {}
  bool detect(std::string_view text) const override;
  std::optional<std::string> render(const TileInput& input) const override;
};

}  // namespace tessoran::tiles::screenshot
