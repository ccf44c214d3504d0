// The GitHub facts of one repository, their JSON form (cache file and
// index document) and their short texts for pages. Plain values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace harrowell::github {

struct Gh {
  std::uint64_t stars = 0;
  std::uint64_t forks = 0;
  std::string pushed;  // ISO 8601 as GitHub gives it; "" when none
  bool archived = false;
  std::optional<std::string> language;
  std::uint64_t size_kb = 0;
  std::optional<std::string> description;
  std::uint64_t fetched = 0;  // Unix seconds; 0 when not recorded

  // "999", "1.0k", "1000.0k", "1.0M".
  std::string stars_human() const;
  // "⭐ 7 · ⑂ 0 · C++ · 1.0 MB on GitHub · pushed 3d ago · archived";
  // the age taken at now_seconds (the system clock without it).
  std::string summary() const;
  std::string summary(std::int64_t now_seconds) const;
  // {"archived","description","fetched","forks","language","pushed","size_kb","stars"}
  nlohmann::json to_json() const;
  // The cache file's form: nothing without an unsigned "stars"; other
  // members defaulted when absent or of another type.
  static std::optional<Gh> from_json(const nlohmann::json& j);

  bool operator==(const Gh&) const = default;
};

}  // namespace harrowell::github
