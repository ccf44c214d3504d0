// Kind 8, zezezedav: a text meant to travel as a hash-chained set of QR
// symbols. The card does the capacity arithmetic; splitting and verifying
// run in the worker, reached by the reader's browser through the shell.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tessoran/tiles/tile.hpp"

namespace tessoran::tiles::zezezedav {

using Pairs = std::vector<std::pair<std::string, std::string>>;

struct MarkerConfig {
  Pairs pairs;
  bool found = false;
  std::uint64_t header_len = 0;
};

struct Surface {
  Pairs pairs;
  std::uint64_t bytes = 0, chars = 0, lines = 0, body_bytes = 0, frames = 0;
};

MarkerConfig marker_config(std::string_view text);
Surface surface(std::string_view text);
// The first "chunk_size" read as an unsigned decimal ("+" allowed), else 400.
std::uint64_t chunk_size(const Pairs& pairs);
// The capacity of one symbol at the level, 2331 for an unknown level.
std::uint64_t capacity(std::string_view ecc);
std::string verdict(const Surface& s);
std::string render_card(std::string_view paste_id, std::string_view base_path, std::string_view text);
// & < > " escaped; the apostrophe kept.
std::string escape(std::string_view s);

extern const Identity kIdentity;

class ZezezedavTile final : public Kind {
 public:
  ZezezedavTile() : Kind(kIdentity) {}
  bool detect(std::string_view text) const override;
  std::optional<std::string> render(const TileInput& input) const override;
};

}  // namespace tessoran::tiles::zezezedav
