// The chunk-size model: successful splits of the log as points, a
// least-squares line of chunk count against ideal chunk count (bytes over
// chunk size), pooled and per writer, two ratios and notes.
// Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "catenox/telemetry.hpp"

namespace catenox::model {

struct Point {
  std::uint64_t chunks = 0;
  std::uint64_t bytes = 0;
  std::uint64_t chunk_size = 0;  // never 0
  std::string source;
  std::uint64_t closed_form = 0;  // ⌈bytes / chunk_size⌉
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

// None with fewer than 3 points or when every point has the same ratio.
std::optional<Fit> fit(const std::vector<Point>& points);
Model build(const std::vector<telemetry::Event>& events, const telemetry::Aggregates& aggregates);

nlohmann::json to_json(const Model& m);

}  // namespace catenox::model
