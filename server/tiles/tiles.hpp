// Tile libraries of the tiles directory (TILES_DIR): discovery of shared
// objects exporting the tile ABI, the in-process plug-in made from one, and
// the start-up step that registers them (in process, or isolated when
// TILE_CHROOTS names them).
//
// Discovery runs once at start-up. TilePlugin::execute is called under the
// plug-in's own registry lock, so one library is never called twice at once.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "server/tiles/mount_table.hpp"
#include "server/tiles/plugin.hpp"

namespace quillory::tiles {

struct LoadedTile {
  std::string name;  // file stem with every leading "lib" removed
  std::filesystem::path path;
  tile_mount::SharedLibrary library;  // null for a tile that runs isolated
};

// Scans the ":"-separated directories. With isolated_names, files whose tile
// name is listed are accepted by name only and never opened here (an
// isolated library is not trusted with the server process).
std::vector<LoadedTile> discover_tiles(std::string_view dirs,
                                       const std::vector<std::string>& isolated_names = {});

// Turns a library's answer text into the plug-in answer map (object members;
// strings as text, other values as compact JSON; non-objects give {}).
plugin::PluginResult answer_map(std::string_view text, std::string_view parse_prefix);

class TilePlugin : public plugin::Plugin {
 public:
  explicit TilePlugin(LoadedTile tile) : tile_(std::move(tile)) {}
  std::string_view name() const override { return tile_.name; }
  std::string_view version() const override { return "0.1.0"; }
  std::string_view description() const override {
    return "Dynamically loaded tile plugin from .so";
  }
  plugin::PluginResult execute(const plugin::PluginInput& input) override;

 private:
  LoadedTile tile_;
};

// Start-up: reads TILES_DIR and TILE_CHROOTS and registers every tile after
// the built-in plug-ins, in discovery order.
void register_tile_plugins(plugin::PluginRegistry& registry);

}  // namespace quillory::tiles
