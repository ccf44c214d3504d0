// The planner report parser: the text the planner prints, in sections
// recognised by their heading lines, turned into the report document. It
// never fails: text it does not understand gives empty lists.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace aimwright {

// {"agents", "plan", "processes", "state": {"done", "pending"}, "tasks",
// "tile_tasks"}, or {"error": "no output"} for no or empty text.
nlohmann::json parse_enriched(const std::optional<std::string>& text);

// At most n parts: words split at Unicode white space, the last part the
// rest of the text (trimmed at its end).
std::vector<std::string> split_max(std::string_view text, std::size_t n);

// The text without its first two characters, trimmed.
std::string after_marker(std::string_view text);

// Unicode White_Space trimmed from both ends.
std::string_view trim_unicode(std::string_view s);

}  // namespace aimwright
