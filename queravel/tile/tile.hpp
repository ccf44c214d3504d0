// The repository-queue tile: one dated queue snapshot joined with the
// newest activity record, published as a static mount of the paste server
// (a folder with index.html and queue.json, and a "jolv-tile/1" mount
// document beside it), then optionally a reload request to the server.
// Reads files under the checkout root only; no GitHub call, no git. Runs on
// the caller's thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "queravel/base/opts.hpp"
#include "queravel/queue/records.hpp"

namespace queravel::tile {

inline constexpr std::string_view kGithubWeb = "https://github.com";

struct Env {
  std::chrono::milliseconds reload_timeout{std::chrono::seconds(20)};
};

struct TilePr {
  std::uint64_t n = 0;
  std::string t;
};

// One repository as the tile shows it.
struct TileRow {
  std::string repo;
  std::optional<std::string> lang;
  bool fork = false;
  std::optional<std::string> parent;
  std::optional<std::uint64_t> behind;
  std::optional<std::uint64_t> ahead;
  std::uint64_t prs = 0;
  std::vector<TilePr> pr_titles;
  std::optional<std::string> mirror;
  std::optional<std::int32_t> fetch_rc;
  std::optional<std::uint64_t> moved;
  std::vector<std::string> new_refs;
  std::optional<std::string> pushed;
  std::optional<std::uint64_t> refs;

  static TileRow of(const queue::Row& row, std::optional<std::uint64_t> mentions);
};

// What the newest activity record gives: lower-cased "owner/name" to
// mentions, and its "activity" member when it has one (null included).
struct ActivityRecord {
  std::unordered_map<std::string, std::uint64_t> mentions;
  std::optional<nlohmann::json> activity;
};

// The five characters & < > " ' as entities ("&#39;").
std::string esc(std::string_view s);

// The greatest stem (trailing ".json"s removed) of the entries that begin
// with a digit and end with ".json"; none when there is none.
std::optional<std::string> newest_snapshot(const std::filesystem::path& dir);
// The newest "activity-*.json", or an empty record.
ActivityRecord newest_activity(const std::filesystem::path& dir);

// TileData: date, counts (referenced = named), repos, activity (null when
// absent), compact or indented.
std::string data_text(std::string_view date, queue::Counts counts, const std::vector<TileRow>& rows,
                      const std::optional<nlohmann::json>& activity, bool pretty);
// The compact data made safe inside a script element.
std::string script_data(std::string text);

std::string html_rows(std::vector<TileRow> rows);
std::string html_chips(const queue::Counts& c, const std::optional<nlohmann::json>& activity,
                       std::uint64_t named);

// The page template with each __X__ replaced where it stands in the
// template, never inside an inserted value.
std::string fill(std::string_view tmpl,
                 const std::unordered_map<std::string_view, std::string_view>& values);

// The paste server's mount-name rule.
bool valid_mount_name(std::string_view name);
// Whether the base URL's host is 127.0.0.0/8, ::1 or localhost.
bool loopback_base(std::string_view base);

std::expected<nlohmann::json, std::string> build(const opts::Opts& o, const Env& env = {});

}  // namespace queravel::tile
