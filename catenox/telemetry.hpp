// The QR telemetry log as this worker reads and writes it (lib/qrlog, the
// worker's form), shared with the paste server; this worker's trim keeps
// the newest n - n/2 lines. Also the summary of a loaded log by source and
// day.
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
#include "lib/qrlog/qrlog.hpp"

namespace catenox::telemetry {

inline constexpr std::string_view kDefaultPath = "logs/zezezedav-telemetry.jsonl";

using Event = qy::qrlog::Event;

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

// The generic JSON values (keys come out sorted when dumped).
nlohmann::json to_json(const Aggregates& a);
nlohmann::json to_json(const DayRow& d);

}  // namespace catenox::telemetry
