// Kind 16, harbourmaster: a DNS-SD question shown as a parchment card — the
// question as received and one row per service or host name in it. It
// probes nothing; the card says so.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "tessoran/tiles/tile.hpp"

namespace tessoran::tiles::harbourmaster {

// The berth names of the text, once each, in order of first occurrence.
std::vector<std::string> berth_names(std::string_view text);
std::string render_card(std::string_view text);
// The apostrophe as "&#39;".
std::string html_escape(std::string_view s);

extern const Identity kIdentity;

class HarbourmasterTile final : public Kind {
 public:
  HarbourmasterTile() : Kind(kIdentity) {}
  bool detect(std::string_view text) const override;
  std::optional<std::string> render(const TileInput& input) const override;
};

}  // namespace tessoran::tiles::harbourmaster
