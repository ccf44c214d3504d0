// Readers of the members of a JSON request object, shared by the room
// controller and the package routes. A member that is absent and one that
// is null read the same.
//
// parse_object: blank text is an empty object; "input is not JSON: {msg}",
//   "input must be a JSON object".
// str_field: a non-empty string (untrimmed); absent, null and "" give none;
//   another type "{key} must be a string, got {json}".
// u64_field: a non-negative integer, or a string of an optional "+" and
//   ASCII digits within 64 bits; other numbers and strings
//   "{key} must be a non-negative integer"; other types
//   "{key} must be a number, got {json}".
// tags_field: an array of strings or one string, cleaned (tags.hpp);
//   "{key} entries must be strings, got {json}",
//   "{key} must be an array of strings, got {json}".
// tag_texts_field: the same member read the same way, its texts as given
//   (one string is one text), before any cleaning.
// tags_scan_text: what a privacy scan of tags reads: the texts as given on
//   one line, the cleaned tags on the next, since cleaning drops the spaces
//   and signs a finding is recognised by ("ssn 123-45-6789" cleans to
//   "ssn123-45-6789").
//
// Pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace quillory::room_control {

std::expected<nlohmann::json, std::string> parse_object(std::string_view text);
std::expected<std::optional<std::string>, std::string> str_field(const nlohmann::json& obj, std::string_view key);
std::expected<std::optional<std::uint64_t>, std::string> u64_field(const nlohmann::json& obj,
                                                                   std::string_view key);
std::expected<std::vector<std::string>, std::string> tags_field(const nlohmann::json& obj, std::string_view key);
std::expected<std::vector<std::string>, std::string> tag_texts_field(const nlohmann::json& obj,
                                                                     std::string_view key);
std::string tags_scan_text(const std::vector<std::string>& given, const std::vector<std::string>& cleaned);

}  // namespace quillory::room_control
