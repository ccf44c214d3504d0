// "xref-posts.json" in the priority state directory: which task holds each
// post, as the cross-reference build last saw it. One compact JSON object,
// members sorted by post id, each value a task slug. The cross-reference
// build writes it; the priority queue reads it back as its post → task map.
// Pure functions; safe from any thread.
#pragma once

#include <expected>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

namespace quillory::xref {

using PostMap = std::map<std::string, std::string>;  // post id → task slug

// "xref-posts.json" in priority::state_dir(spool).
std::filesystem::path posts_path(const std::string& spool);

std::string write_post_map(const PostMap& map);

// An object whose every member is a text; anything else is refused
// (the strict reader's error, "xref-posts.json is not an object" or
// "the task of {id} is not a text").
std::expected<PostMap, std::string> read_post_map(std::string_view text);

}  // namespace quillory::xref
