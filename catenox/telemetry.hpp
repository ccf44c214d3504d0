// The QR telemetry log as this worker reads and writes it: one compact JSON
// event per line, shared with the paste server. Appends follow the lock
// rule of docs/qr-telemetry.md through qy::fs::append_lines_locked; this
// worker's trim keeps the newest n - n/2 lines. Also the summary of a
// loaded log by source and day.
// Thread-safety: load and append may run from any thread and process.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "lib/cli/cli.hpp"

namespace catenox::telemetry {

inline constexpr std::uint64_t kTrimAbove = 524288;
inline constexpr std::string_view kDefaultPath = "logs/zezezedav-telemetry.jsonl";
// A log that another writer let grow is read from its last this-many bytes.
inline constexpr std::size_t kReadCap = 8u << 20;

struct Event {
  std::uint64_t ts = 0;  // ms since 1970 UTC
  std::uint64_t at = 0;  // whole seconds
  std::string day;       // YYYY-MM-DD of at
  std::string source;
  std::string kind;
  bool ok = true;
  std::uint64_t bytes = 0;
  std::uint64_t chunks = 0;
  std::uint64_t chunk_size = 0;
  std::string ec;
  std::vector<std::uint8_t> qr_versions;
  std::string label;
  std::uint64_t ms = 0;
  std::string detail;

  // Fills ts/at from each other, then day, source and ec when empty.
  void normalize();
  bool operator==(const Event&) const = default;
};

// QR_TELEMETRY, then ZEZEZEDAV_TELEMETRY (each ignored when unset or only
// white space), else logs/zezezedav-telemetry.jsonl.
std::filesystem::path default_path(const qy::cli::EnvLookup& env = qy::cli::process_env);

// The line without its line feed: compact, the fourteen keys in order.
std::string event_line(const Event& e);
// One line read back (not normalized); an error for an unreadable line.
std::expected<Event, std::string> read_line(std::string_view line);

// Every readable line, normalized, in file order; never fails. A line that
// is not valid UTF-8 is skipped like any other unreadable line.
std::vector<Event> load(const std::filesystem::path& path);

// Creates the log's directory when needed and appends one line, trimming a
// log above 512 KiB to its newest n - n/2 lines first. The error is the
// operating system's text.
std::expected<void, std::string> append(const std::filesystem::path& path, const Event& event);

// Milliseconds since the epoch, now.
std::uint64_t now_ms();

// ---- summaries ----

struct DayRow {
  std::string day;
  std::uint64_t events = 0;
  std::uint64_t splits = 0;
  std::uint64_t chunks = 0;
  std::uint64_t bytes = 0;
  bool operator==(const DayRow&) const = default;
};

struct Aggregates {
  std::uint64_t events = 0;
  std::uint64_t splits = 0;
  std::uint64_t verifies = 0;
  std::uint64_t failures = 0;
  std::uint64_t bytes = 0;
  std::uint64_t chunks = 0;
  std::uint64_t verified_chunks = 0;
  std::uint64_t median_chunk_size = 0;
  std::vector<std::pair<std::string, std::uint64_t>> median_chunk_size_by_source;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> qr_versions;
  std::vector<std::pair<std::string, std::uint64_t>> by_source;
  std::vector<DayRow> by_day;  // ascending byte order of day
};

Aggregates aggregate(const std::vector<Event>& events);

// Element ⌊n/2⌋ of the sorted sizes (the upper middle); 0 for none.
std::uint64_t median(std::vector<std::uint64_t> sizes);

// The generic JSON values (keys come out sorted when dumped).
nlohmann::json to_json(const Aggregates& a);
nlohmann::json to_json(const DayRow& d);

}  // namespace catenox::telemetry
