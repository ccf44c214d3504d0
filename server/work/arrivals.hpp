// The arrival feed, GET "/api/pastes": index rows filtered by time, author,
// reply and keyword, newest first, for a loop that runs on another host
// (and for the tool server's listing of recent pastes). Read-only: the
// index is read afresh on each call (through the shared snapshot), nothing
// is written or re-indexed. Safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "server/core/routes.hpp"
#include "server/model/records.hpp"

namespace quillory::ooda {

inline constexpr std::uint64_t kArrivalsDefault = 50;
inline constexpr std::uint64_t kArrivalsMax = 500;

// Empty texts count as not given.
struct PastesParams {
  std::optional<std::uint64_t> limit;
  std::optional<std::string> since;
  std::optional<std::string> author;
  std::optional<std::string> reply_to;
  std::optional<std::string> keyword;
};

// One arrival record (members in name order); url = base path + "/paste/" + id.
nlohmann::json arrival(const model::PasteIndex& record, const std::string& base);

// The filtered records of the spool's index, newest first (stable by file
// order), at most the effective limit (absent 50, 0 counts as 1, at most 500).
std::vector<nlohmann::json> arrivals(const PastesParams& params);
std::vector<nlohmann::json> arrivals(const PastesParams& params, const std::string& spool, const std::string& base);

// Row 30.
void register_arrival_route(core::RouteSink& sink);

}  // namespace quillory::ooda
