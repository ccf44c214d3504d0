// Where the queue keeps its files, how the GitHub token is found, and the
// UTC calendar arithmetic behind every date the queue writes or reads.
// Nothing is cached: each call reads the environment, the token file and
// the clock afresh. Safe from any thread (the environment is only read).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace queravel::conf {

using Path = std::filesystem::path;

// QUERAVEL_ROOT, else $HOME/projects/dazu, else ".".
Path root();
// root/tasks/2026-11-24-repo-activity-trace
Path report_dir();
// root/tasks/2026-11-24-mcp-rust-update-queue
Path queue_dir();
// root/data/repo-watch: snapshots, listing caches, activity records.
Path watch_dir();

// GITHUB_TOKEN, else the token file under HOME, else that file read through
// `sudo -n`; else "no GITHUB_TOKEN in env or {} (and `sudo -n` could not
// read it)".
std::expected<std::string, std::string> token();
// The token of a token file's text: the first trimmed line beginning with
// "GITHUB_TOKEN=" decides; an empty value there gives none.
std::optional<std::string> token_line(std::string_view text);

std::string today();
std::string now_iso();
// YYYY-MM-DDTHH:MM:SSZ of seconds since the epoch.
std::string iso_of(std::int64_t seconds);
std::string date_of(std::int64_t seconds);
std::optional<std::int64_t> parse_ts(std::string_view text);
std::int64_t days_from_civil(std::int64_t year, std::uint32_t month, std::uint32_t day);

// A real calendar date written YYYY-MM-DD (four-digit year).
bool is_calendar_date(std::string_view text);

}  // namespace queravel::conf
