// What the three zone cards share: the zone API's fixed loopback address,
// the script that finds the zone (the same-origin "/gh-api" forward first)
// and the detect-only execute.
#pragma once

#include <string>
#include <string_view>

#include "server/cards_forge/family.hpp"

namespace quillory::cards_forge {

inline constexpr std::string_view kZoneApi = "http://127.64.4.1:8460";

// Script text defining window.zoneFind(bp): a promise of the zone base,
// remembered page-wide until window.zoneForget() after a failed poll.
extern const std::string_view kZoneFindScript;

// The base path as a script string literal.
std::string base_literal(std::string_view base);

}  // namespace quillory::cards_forge
