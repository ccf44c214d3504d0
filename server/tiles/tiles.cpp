#include "server/tiles/tiles.hpp"

#include <algorithm>
#include <cstdlib>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "abi/tile.h"
#include "lib/fs/fs.hpp"
#include "lib/log/log.hpp"
#include "lib/text/text.hpp"
#include "lib/json/value.hpp"
#include "server/tiles/isolation.hpp"

namespace quillory::tiles {

namespace fs = std::filesystem;

namespace {
const qy::log::Logger& logger() {
  static const qy::log::Logger log{"quillory::tiles"};
  return log;
}
const qy::log::Logger& startup() {
  static const qy::log::Logger log{"quillory"};
  return log;
}

std::string tile_name_of(const fs::path& p) {
  std::string stem = p.stem().string();
  while (stem.starts_with("lib")) stem.erase(0, 3);
  return stem;
}
}  // namespace

std::vector<LoadedTile> discover_tiles(std::string_view dirs,
                                       const std::vector<std::string>& isolated_names) {
  std::vector<LoadedTile> out;
  std::size_t start = 0;
  while (start <= dirs.size()) {
    auto colon = dirs.find(':', start);
    std::string_view seg = dirs.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start);
    start = colon == std::string_view::npos ? dirs.size() + 1 : colon + 1;
    if (qy::text::trim(seg).empty()) continue;
    std::string dir(seg);
    logger().info("Scanning tile dir: {}", dir);
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) {
      logger().warn("TILES_DIR not found: {}", dir);
      continue;
    }
    auto entries = qy::fs::list_dir(dir);
    if (!entries) {
      logger().error("Cannot read TILES_DIR {}: {}", dir, entries.error());
      continue;
    }
    std::size_t found = 0;
    for (const auto& e : *entries) {
      fs::path path = fs::path(dir) / e.name;
      if (path.extension() != ".so" || !qy::text::is_valid_utf8(e.name) || e.name.size() < 3 ||
          !e.name.starts_with("lib"))
        continue;
      std::string name = tile_name_of(path);
      std::string quoted = qy::text::debug_quoted(path.string());
      if (std::find(isolated_names.begin(), isolated_names.end(), name) != isolated_names.end()) {
        // Runs in its sandbox only; its code never runs in this process.
        logger().info("TILE loaded: {} from {} (isolated)", name, quoted);
        out.push_back({name, path, nullptr});
        ++found;
        continue;
      }
      auto lib = tile_mount::open_library(path.string());
      if (!lib) continue;
      auto ping = reinterpret_cast<tile_ping_fn>(tile_mount::find_symbol(*lib, "tile_ping"));
      if (!ping) continue;
      int pong = ping();
      if (pong != 1) {
        logger().warn("Tile at {} ping returned {}", quoted, pong);
        continue;
      }
      const char* missing = nullptr;
      if (!tile_mount::find_symbol(*lib, "tile_render")) missing = "tile_render";
      else if (!tile_mount::find_symbol(*lib, "tile_free_result")) missing = "tile_free_result";
      if (missing) {
        logger().warn("Tile at {} is missing {} — not loaded", quoted, missing);
        continue;
      }
      logger().info("TILE loaded: {} from {} (ping={})", name, quoted, pong);
      out.push_back({name, path, std::move(*lib)});
      ++found;
    }
    logger().info("Discovered {} tile(s) in {}", found, dir);
  }
  return out;
}

plugin::PluginResult answer_map(std::string_view text, std::string_view prefix) {
  auto parsed = qy::json::parse(text);
  if (!parsed) return std::unexpected(std::string(prefix) + parsed.error());
  nlohmann::json& v = *parsed;
  plugin::PluginOutput out;
  if (!v.is_object()) return out;
  for (const auto& [k, val] : v.items())
    out[k] = val.is_string() ? val.get<std::string>()
                             : val.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return out;
}

plugin::PluginResult TilePlugin::execute(const plugin::PluginInput& input) {
  std::string request = input.tile_input();
  std::string err;
  auto render = reinterpret_cast<tile_render_fn>(tile_mount::find_symbol(tile_.library, "tile_render", &err));
  if (!render) return std::unexpected(fmt::format("symbol {}: {}", "tile_render", err));
  auto free_result =
      reinterpret_cast<tile_free_result_fn>(tile_mount::find_symbol(tile_.library, "tile_free_result", &err));
  if (!free_result) return std::unexpected(fmt::format("symbol {}: {}", "tile_free_result", err));
  char* answer = render(request.c_str());
  if (!answer) return std::unexpected("tile returned null");
  std::string text(answer);
  free_result(answer);
  if (!qy::text::is_valid_utf8(text)) return std::unexpected("CStr: invalid utf-8 sequence");
  return answer_map(text, "parse tile response: ");
}

void register_tile_plugins(plugin::PluginRegistry& registry) {
  const char* dirs = std::getenv("TILES_DIR");
  if (!dirs || !*dirs || !qy::text::is_valid_utf8(dirs)) {
    startup().warn("TILES_DIR not set — no tile plugins loaded");
    return;
  }
  std::optional<std::string> chroots;
  if (const char* c = std::getenv("TILE_CHROOTS")) chroots = c;
  // Names TILE_CHROOTS could match are decided per file below; collect the
  // names of all entries so that no isolated library is opened here.
  std::vector<std::string> isolated;
  if (chroots) {
    std::string_view rest = *chroots;
    while (true) {
      auto comma = rest.find(',');
      auto entry = rest.substr(0, comma);
      auto colon = entry.find(':');
      std::string name(entry.substr(0, colon));
      if (tile_executor::resolve_tile_config(name, *chroots)) isolated.push_back(name);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  for (auto& tile : discover_tiles(dirs, isolated)) {
    auto config = tile_executor::resolve_tile_config(tile.name, chroots);
    if (!config) {
      startup().info("Registering tile plugin: {}", tile.name);
      registry.register_plugin(std::make_unique<TilePlugin>(std::move(tile)));
    } else {
      startup().info("Registering isolated tile: {} in {}", tile.name, config->root);
      registry.register_plugin(std::make_unique<tile_executor::TileExecutor>(std::move(tile), *config));
    }
  }
  startup().info("Tile plugin discovery complete");
}

}  // namespace quillory::tiles
