// The planner dashboard: one page without script from a planner run and
// the narrative file, reloading every 15 seconds.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace aimwright {

// "&", "<", ">" and the double quote; the apostrophe stays.
std::string esc(std::string_view text);

// The task's "agents" strings joined by ",".
std::string agents_of(const nlohmann::json& task);

// report: the report document; n1 and n2: the narrative as read twice.
std::string dashboard_page(const nlohmann::json& report, const std::optional<nlohmann::json>& n1,
                           const std::optional<nlohmann::json>& n2);

}  // namespace aimwright
