// The OODA frame: what an observe-orient-decide-act loop over the spool
// needs in one read. A paste with the keyword "ooda:open" is an open item,
// one with "ooda:decision" a decision; a decision closes an item by naming
// its id after "closes: " or "closes " anywhere in its stored text, in any
// letter case.
//
//   row 28 GET /api/ooda   the frame as JSON
//   row 29 GET /ooda       the open items as a page, each with its action tile
//   (row 30, the arrival feed, is in arrivals.hpp)
//
// Everything is derived from the index (through the shared snapshot) and
// the paste files; nothing is written. Pastes are anyone's to make, so a
// derivation reads at most kBodyPrefix bytes of each paste and kReadBudget
// in all, and what it derives is kept for the index snapshot it came from
// (a few query forms at a time): repeated calls read no file until the
// index changes. Concurrent callers of one form wait for one derivation.
// Safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "server/core/openapi.hpp"
#include "server/core/routes.hpp"
#include "server/model/records.hpp"

namespace quillory::ooda {

inline constexpr std::uint64_t kRecentDefault = 25;
inline constexpr std::uint64_t kRecentMax = 200;
inline constexpr std::size_t kOpenMax = 50;
inline constexpr std::size_t kDecisionsListed = 20;
inline constexpr std::size_t kDecisionsRead = 200;
inline constexpr std::size_t kTopAuthors = 10;
inline constexpr std::size_t kTopKeywords = 15;
// The most read of one paste, and of all pastes for one derivation: a
// closing phrase past the first 64 KiB of a decision is not seen.
inline constexpr std::size_t kBodyPrefix = 64u << 10;
inline constexpr std::size_t kReadBudget = 4u << 20;

// An empty q counts as not given.
struct FrameParams {
  std::optional<std::uint64_t> limit;
  std::optional<std::string> q;
};

// The brief of one record (members in name order); url = base + "/paste/" + id.
nlohmann::json brief(const model::PasteIndex& record, const std::string& base);

// The first `limit` bytes of "{spool}/{id}.txt", header included; "" when
// the id is not a paste id or the file is not a readable regular file (a
// link is not followed, a FIFO does not hold the read).
std::string body_of(const std::string& spool, std::string_view id, std::size_t limit = kBodyPrefix);

// Drops what was derived so far (tests that rewrite paste files under an
// unchanged index).
void forget_derived();

// & < > " ' as &amp; &lt; &gt; &quot; &#39;.
std::string esc(std::string_view text);

// UUCP_SPOOL, else the built-in spool.
std::string spool_dir();

// The frame at `now` over the spool's index; never fails (a missing index
// gives zero counts and empty lists).
nlohmann::json frame(const FrameParams& params, const std::string& spool, const std::string& base,
                     std::chrono::system_clock::time_point now);
nlohmann::json frame(const FrameParams& params);

// The HTML page of the frame's open items.
std::string page(const FrameParams& params, const std::string& spool, const std::string& base,
                 std::chrono::system_clock::time_point now);

// Rows 28 and 29.
void register_frame_routes(core::RouteSink& sink);

// The documented entries of "/api/ooda" and "/api/pastes", under BASE_PATH.
std::vector<core::ApiPath> openapi_paths();

}  // namespace quillory::ooda
