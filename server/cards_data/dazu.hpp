// dazu: the tile service card. Its buttons ask the tile service on
// 127.0.0.1:8870 for its health, tile manifest and live status.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "server/tiles/plugin.hpp"

namespace quillory::plugins::dazu {

inline constexpr std::uint16_t kTileServicePort = 8870;

bool is_dazu(std::string_view text);
std::string render_dazu_tile_html(std::string_view id, std::string_view base_path);
std::string html_escape(std::string_view text);
std::unique_ptr<plugin::Plugin> make_plugin();

// The port the card asks (kTileServicePort; tests point it at a stand-in).
std::uint16_t service_port();
void set_service_port(std::uint16_t port);

}  // namespace quillory::plugins::dazu
