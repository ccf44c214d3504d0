// "ops": the operations board. A paste holding "[[ops-board]]" shows
// buttons that check the serving server from the reader's browser: an
// upload round trip with bytes that are not UTF-8, a scan of the spool for
// damage, an archive probe for a CID, and the build's health and version.
// The server only draws the board; every probe is the browser's own
// request to this server's routes. Pure and safe from any thread.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "server/tiles/plugin.hpp"

namespace quillory::plugins::ops {

inline constexpr std::string_view kMarker = "[[ops-board]]";

// The board; trailing "/" of the base path dropped, every value escaped.
std::string render_ops_tile_html(std::string_view paste_id, std::string_view base_path, std::string_view cid);

// The board of a paste text as the card route and the page draw it (the
// first CID token of the text in the box), or nothing without the marker.
std::optional<std::string> board_of_text(std::string_view paste_id, std::string_view base_path,
                                         std::string_view text);

std::unique_ptr<plugin::Plugin> make_plugin();

}  // namespace quillory::plugins::ops
