// The two Markdown files of the large-file plan: BIGFILES.md for readers,
// ARCHIVE.md a shell recipe of upload commands that nothing here runs.
// Pure functions of the plan's records.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "queravel/bigfiles/plan.hpp"

namespace queravel::bigfiles {

inline constexpr std::string_view kService = "Internet Archive";

std::uint64_t mb(std::uint64_t bytes);

// repo ("/" → "-", "~" → "home") "-" path (outer "/" dropped, "/" → "-"),
// cut at 90 bytes on a character boundary.
std::string item_id(std::string_view repo, std::string_view path);

std::string render_report(const std::vector<Scanned>& scanned, const std::vector<Tracked>& tracked,
                          const nlohmann::json& failures, std::size_t mirror_pairs,
                          std::uint64_t threshold);

std::string render_recipe(const std::vector<Candidate>& candidates, std::uint64_t threshold);

}  // namespace queravel::bigfiles
