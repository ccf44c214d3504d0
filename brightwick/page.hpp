// The launch dashboard: one page without script, rendered from the two
// caches, reloading itself every 2 seconds.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace brightwick {

// "&", "<", ">" and the double quote, in that order; the single quote stays.
std::string esc(std::string_view text);

// The UTC time of day of t seconds, "HH:MM:SS".
std::string clock_text(double t);

// Shortest round-trip digits without exponent; no fraction when whole.
std::string number_text(double v);

// "{n}s": whole seconds since timestamp, never negative.
std::string cache_age(double now, double timestamp);

std::string render_page(const nlohmann::json& status, const nlohmann::json& events, double now);

}  // namespace brightwick
