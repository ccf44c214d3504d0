// Static mounts: answering a tile request from a directory of text files
// without leaving it. Every request resolves the directory anew; nothing is
// cached. Safe from any thread; blocking file I/O on the calling thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "server/tiles/mount_doc.hpp"

namespace quillory::tile_mount {

inline constexpr std::size_t kBodyCap = 2097152;

Result<TileResponse> call_static(const StaticProvider& provider, const TileRequest& request);
Result<TileResponse> serve_file(const std::filesystem::path& path);
std::optional<std::string> text_content_type(const std::filesystem::path& path);
std::string directory_listing(const std::filesystem::path& dir, std::string_view rel);

}  // namespace quillory::tile_mount
