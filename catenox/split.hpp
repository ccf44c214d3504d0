// The split pipeline behind the split verb and the /split routes: settle
// chunk size, label and level, cut and chain the text, draw one symbol per
// chunk, append one "split" event to the telemetry log.
//
// In two halves for answers that stream: plan() cuts the text and runs
// every fit check, so the problems (and with them the status) are known
// before anything is drawn; draw() renders one chunk; finish() appends the
// event. do_split() is the three in a row.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "catenox/chain.hpp"
#include "catenox/telemetry.hpp"

namespace catenox {

inline constexpr std::uint64_t kDefaultChunkSize = 400;
inline constexpr std::uint64_t kMinChunkSize = 32;
inline constexpr std::uint64_t kMaxChunkSize = 2000;

// 32..2000, 400 when unset.
std::uint64_t settle_chunk_size(const std::optional<std::uint64_t>& requested);
// The level index: "l"/"L" 0, "q"/"Q" 2, "h"/"H" 3, anything else 1 (M).
int settle_level(const std::optional<std::string>& ecc);

struct SplitPlan {
  SplitOut out;       // chunks without symbols yet; the fit problems
  int level = 1;
  bool render = true;  // the request's qr
  std::vector<std::uint8_t> versions;
  std::chrono::steady_clock::time_point started;
};

SplitPlan plan(const SplitReq& req);
// Renders chunk k (0-based) into plan.out.chunks[k] when symbols are on and
// it passed the fit check. An encoder failure here (never for a chunk
// within capacity) becomes the chunk's error and a problem.
void draw(SplitPlan& plan, std::size_t k);
// Appends the split event; a failed append changes nothing.
void finish(SplitPlan& plan, const std::filesystem::path& log);

SplitOut do_split(const SplitReq& req, const std::filesystem::path& log);

// The event the split appends (clock fields from now).
telemetry::Event split_event(const SplitPlan& plan);

// The wall clock as the events carry it: seconds, their date, milliseconds.
struct Stamp {
  std::uint64_t at = 0;
  std::string day;
  std::uint64_t ts = 0;
};
// One reading of the clock, so the three always agree.
Stamp stamp_now();
// The same fields of one given moment.
Stamp stamp_at(std::chrono::system_clock::time_point now);

}  // namespace catenox
