// Tile answers: how a library's or child's text becomes a TileResponse, the
// box that stands in for a nested tile that failed, and the card listing
// the cdylib mounts of a table. Pure functions (render_yeb_card reads
// BASE_PATH); safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "server/tiles/mount_doc.hpp"

namespace quillory::tile_mount {

class MountTable;

TileResponse interpret_output(std::string_view text);
std::string nested_error(std::string_view name, std::string_view message);
std::string render_yeb_card(const MountTable& table);

// & < > " ' as &amp; &lt; &gt; &quot; &#x27; (the tile pages' escaping).
std::string html_escape(std::string_view s);

}  // namespace quillory::tile_mount
