// Kind 6, ipfs: a paste naming IPFS content addresses becomes a table of
// links per address (gateway, this host's block store, ipfs://) and three
// buttons whose actions are refusals saying where the work really runs.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "tessoran/tiles/tile.hpp"

namespace tessoran::tiles::ipfs {

// The CIDs named in the text: at most 8, distinct, in order of first occurrence.
std::vector<std::string> find_cids(std::string_view text);
std::string render_ipfs_tile_html(std::string_view paste_id, const std::vector<std::string>& cids);

extern const Identity kIdentity;

class IpfsTile final : public Kind {
 public:
  IpfsTile() : Kind(kIdentity) {}
  bool detect(std::string_view text) const override;
  std::optional<std::string> render(const TileInput& input) const override;
};

}  // namespace tessoran::tiles::ipfs
