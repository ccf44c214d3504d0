#include "tessoran/tiles/catalogue.hpp"

#include "tessoran/tiles/action_cards.hpp"
#include "tessoran/tiles/approval.hpp"
#include "tessoran/tiles/harbourmaster.hpp"
#include "tessoran/tiles/ipfs.hpp"
#include "tessoran/tiles/lean.hpp"
#include "tessoran/tiles/nixstore.hpp"
#include "tessoran/tiles/composition.hpp"
#include "tessoran/tiles/pipelight.hpp"
#include "tessoran/tiles/rust_eval.hpp"
#include "tessoran/tiles/screenshot.hpp"
#include "tessoran/tiles/ship.hpp"
#include "tessoran/tiles/wiki.hpp"
#include "tessoran/tiles/zezezedav.hpp"

namespace tessoran::tiles {

Json detect_shape(const Tile& kind, bool detected, const TileInput& input) {
  Json answer = Json::object();
  answer[std::string(kind.detect_key())] = detected ? "true" : "false";
  if (detected) {
    if (auto html = kind.render(input)) answer["tile_html"] = std::move(*html);
  }
  return answer;
}

std::optional<Json> refusal_shape(std::span<const Refusal> refusals, std::string_view action) {
  for (const Refusal& r : refusals) {
    if (r.action == action) return Json{{"output", r.reason}, {"status", "error"}};
  }
  return std::nullopt;
}

std::vector<TilePtr> all() {
  std::vector<TilePtr> kinds;
  kinds.reserve(18);
  kinds.push_back(std::make_unique<approval::ApprovalTile>());
  kinds.push_back(std::make_unique<composition::CompositionTile>());
  kinds.push_back(std::make_unique<forgejo::ForgejoTile>());
  kinds.push_back(std::make_unique<git::GitTile>());
  kinds.push_back(std::make_unique<git2pelmor::Git2PelmorTile>());
  kinds.push_back(std::make_unique<ipfs::IpfsTile>());
  kinds.push_back(std::make_unique<lean::LeanTile>());
  kinds.push_back(std::make_unique<zezezedav::ZezezedavTile>());
  kinds.push_back(std::make_unique<nixstore::NixStoreTile>());
  kinds.push_back(std::make_unique<pelmor::PelmorTile>());
  kinds.push_back(std::make_unique<pipelight::PipelightTile>());
  kinds.push_back(std::make_unique<pipelite::ZozodiraTile>());
  kinds.push_back(std::make_unique<rust_eval::RustEvalTile>());
  kinds.push_back(std::make_unique<screenshot::ScreenshotTile>());
  kinds.push_back(std::make_unique<task::TaskTile>());
  kinds.push_back(std::make_unique<harbourmaster::HarbourmasterTile>());
  kinds.push_back(std::make_unique<ship::ShipTile>());
  kinds.push_back(std::make_unique<wiki::WikiTile>());
  return kinds;
}

TilePtr get(std::string_view name) {
  for (TilePtr& kind : all()) {
    if (kind->name() == name) return std::move(kind);
  }
  return nullptr;
}

Json manifest() {
  Json tiles = Json::array();
  for (const TilePtr& kind : all()) {
    tiles.push_back({{"description", kind->description()}, {"name", kind->name()}, {"version", kind->version()}});
  }
  Json m = Json::object();
  m["count"] = static_cast<std::uint64_t>(tiles.size());
  m["tiles"] = std::move(tiles);
  return m;
}

}  // namespace tessoran::tiles
