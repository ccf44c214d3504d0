// The built-in plug-ins of the paste server: one table, in registration
// order, of position (1 to 38), name and factory. A card subsystem joins by
// filling its rows' factories here; a row whose plug-in is not built yet
// has no factory and registers nothing. Start-up step 10 registers the
// table before the tile plug-ins, so a tile named like a built-in replaces
// it in its place.
#pragma once

#include <memory>
#include <span>
#include <string_view>

#include "server/tiles/plugin.hpp"

namespace quillory::app {

struct BuiltinPlugin {
  int position;
  std::string_view name;
  std::unique_ptr<plugin::Plugin> (*make)();  // null: not built yet
};

std::span<const BuiltinPlugin> builtin_plugins();

// Registers every row that has a factory, in table order.
void register_builtin_plugins(plugin::PluginRegistry& registry,
                              std::span<const BuiltinPlugin> table = builtin_plugins());

}  // namespace quillory::app
