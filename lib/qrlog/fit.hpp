// The chunk-size model both summaries of the QR telemetry log make: splits
// as points, a least-squares line of chunk count against the ideal count
// (bytes over chunk size), pooled and per engine, and its JSON form. Which
// splits count and the notes stay with each program.
// Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "lib/qrlog/qrlog.hpp"

namespace qy::qrlog {

// The writers' engines, in the order their fits are made.
inline constexpr std::string_view kEngines[] = {"chain", "forge"};

struct Point {
  std::uint64_t chunks = 0;
  std::uint64_t bytes = 0;
  std::uint64_t chunk_size = 0;  // never 0
  std::string source;
  std::uint64_t closed_form = 0;  // ⌈bytes / chunk_size⌉
  bool operator==(const Point&) const = default;
};

struct Fit {
  std::uint64_t n = 0;
  double slope = 0;
  double intercept = 0;
  double r2 = 0;
  double chunk_size = 0;
  double framing_per_symbol = 0;
  double codes_per_kib = 0;
  double payload_per_code = 0;
  double at_1k = 0;
  double at_8k = 0;
};

struct Model {
  std::uint64_t samples = 0;
  std::optional<Fit> fit;
  std::map<std::string, std::optional<Fit>> fits;
  double mean_chunk_bytes = 0;
  double closed_form_bias = 0;
  std::vector<Point> points;
  std::vector<std::string> notes;
};

// The point of a split whose chunk_size is not 0.
Point point(const Event& e);

// Element ⌊n/2⌋ of the sorted sizes (the upper middle); 0 for none.
std::uint64_t median(std::vector<std::uint64_t> sizes);

// None with fewer than 3 points or when every point has the same ratio.
std::optional<Fit> fit(const std::vector<Point>& points);

// Fits m.points of each engine into m.fits (an engine without points is
// left out); the engines fitted with their numbers of points, in kEngines
// order.
std::vector<std::pair<std::string_view, std::size_t>> fit_engines(Model& m);

// Generic values with sorted members; no fit is null.
nlohmann::json to_json(const std::optional<Fit>& f);
nlohmann::json to_json(const Model& m);

}  // namespace qy::qrlog
