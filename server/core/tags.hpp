// Tag cleaning shared by rooms, room pastes and the package routes: a tag is
// at most 48 of the characters a-z, 0-9, "-", "_", ".", ":" and "/"; a tag
// list holds at most 16 distinct tags, first occurrence first.
//
// clean_tag: trim Unicode white space, drop leading "#", lower-case by
// Unicode rules (the Kelvin sign becomes "k"), keep only the tag alphabet,
// cut at 48 characters; nothing left is no tag.
// clean_tags: every text split at ",", each piece cleaned; empty and repeated
// tags dropped; the first 16 kept.
// clean_tags_value: the same over a JSON value: a string is one text, an
// array's string elements are the texts (others skipped), anything else
// (absent, null, numbers, objects) gives no tags.
//
// Pure functions, safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace quillory::room_control {

inline constexpr std::size_t kTagMaxChars = 48;
inline constexpr std::size_t kTagMaxCount = 16;

std::optional<std::string> clean_tag(std::string_view text);
std::vector<std::string> clean_tags(const std::vector<std::string>& texts);
std::vector<std::string> clean_tags(std::string_view text);

}  // namespace quillory::room_control

namespace quillory::rooms {

std::vector<std::string> clean_tags_value(const nlohmann::json& value);

}  // namespace quillory::rooms
