// The dated queue snapshot data/repo-watch/{date}.json: counts over the
// rows, and the file written whole through a unique temporary and a rename
// (readers never meet a half-written snapshot) and read back strictly.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "queravel/queue/records.hpp"

namespace queravel::queue {

Counts summarise(const std::vector<Row>& rows);

// "write {}: {}" on failure.
std::expected<void, std::string> write_snapshot(const std::filesystem::path& path,
                                                const Snapshot& s);
// "read {}: {}" or "parse {}: {}".
std::expected<Snapshot, std::string> read_snapshot(const std::filesystem::path& path);

// What to say when the day's snapshot is not there, and how to make it:
// "no snapshot for {date} ({path} is not there) — run the queue verb with
// --date {date}, or name a day that has one".
std::string missing_snapshot_text(const std::string& date, const std::filesystem::path& path);

// The counts as an answer object (`referenced` left out when 0).
nlohmann::json counts_json(const Counts& c);

}  // namespace queravel::queue
