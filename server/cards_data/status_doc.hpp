// The status documents that outside plug-ins publish as pastes: the first
// JSON value of the text from its first "{", whatever follows it ignored.
#pragma once

#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace quillory::cards {

std::optional<nlohmann::json> first_json_object(std::string_view text);

// Member `key` of an object as text; empty when missing or not a text.
std::string text_member(const nlohmann::json& v, std::string_view key);
// Member `key` of an object when it is an array; empty otherwise.
const nlohmann::json& array_member(const nlohmann::json& v, std::string_view key);

}  // namespace quillory::cards
