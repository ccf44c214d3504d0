// The git and README facts of one repository directory (harrowell::meta::Meta)
// with its JSON form and its one-line summary, and the relative age of a date
// (`ago`). Plain values; every function is pure but for the clock that `ago`
// and `summary` read, and safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace harrowell::meta {

// The last commit as git reports it; a part git did not deliver is empty.
struct Commit {
  std::string sha;
  std::string date;  // committer date, strict ISO 8601 with zone
  std::string subject;
  std::string author;
  bool operator==(const Commit&) const = default;
};

struct Readme {
  std::string file;     // the candidate name found
  std::string path;     // the directory joined with that name, as text
  std::string title;    // at most 120 characters
  std::string excerpt;  // at most 320 characters, then " …" for a long file
  std::uint64_t bytes = 0;
  std::uint64_t modified = 0;  // not in the JSON form; 0 when read back
  bool operator==(const Readme&) const = default;
};

struct Meta {
  std::string dir;
  std::optional<std::string> git_dir;
  std::optional<std::string> branch;
  bool detached = false;
  std::optional<std::string> sha;  // at most 12 characters
  std::optional<Commit> commit;
  std::uint64_t branches = 0;
  std::uint64_t tags = 0;
  std::vector<std::pair<std::string, std::string>> remotes;  // (name, url)
  std::optional<Readme> readme;
  std::optional<std::string> error;
  std::string stamp;  // modification times joined by "-"

  bool operator==(const Meta&) const = default;

  // "3d ago · main · 📄", or the error text, or "". The age is taken
  // against now_seconds (seconds since the Unix epoch) or the clock.
  std::string summary() const;
  std::string summary(std::int64_t now_seconds) const;

  // The twelve members, keys in ascending byte order.
  nlohmann::json to_json() const;
  // Absent when "dir" is not a string; any other member that is malformed
  // takes its "not found" value.
  static std::optional<Meta> from_json(const nlohmann::json& v);
};

// The proleptic Gregorian day number (0 for 1970-01-01); months and days
// beyond their range roll over. Month and day are not negative.
std::int64_t days_from_civil(std::int64_t year, std::int64_t month, std::int64_t day);

// "today", "yesterday", "{}d ago", "{}mo ago", "{}y ago" for the date at the
// start of `date` ("2024-01-31T10:00:00+02:00"); nothing when it does not
// start with a date or the clock reads before the epoch.
std::optional<std::string> ago(std::string_view date);
std::optional<std::string> ago(std::string_view date, std::int64_t now_seconds);

}  // namespace harrowell::meta
