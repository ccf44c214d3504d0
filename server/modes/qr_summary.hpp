// The QR telemetry summary: totals, hourly volumes, the most common setting,
// the last events and a least-squares cost model per engine. Pure functions
// over a list of events; safe from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "server/modes/qr_telemetry.hpp"

namespace quillory::qr_telemetry {

struct Hour {
  std::string hour;
  std::uint64_t events = 0, bytes = 0, chunks = 0;
};

struct Point {
  std::uint64_t chunks = 0, bytes = 0, chunk_size = 0;
  std::string source;
  std::uint64_t closed_form = 0;
};

struct Fit {
  std::uint64_t n = 0;
  double slope = 0, intercept = 0, r2 = 0, chunk_size = 0;
  double framing_per_symbol = 0, codes_per_kib = 0, payload_per_code = 0, at_1k = 0, at_8k = 0;
};

struct Model {
  std::uint64_t samples = 0;
  std::optional<Fit> fit;
  std::map<std::string, std::optional<Fit>> fits;
  double mean_chunk_bytes = 0, closed_form_bias = 0;
  std::vector<Point> points;
  std::vector<std::string> notes;
};

struct Summary {
  std::uint64_t total = 0;
  std::map<std::string, std::uint64_t> by_kind;
  std::uint64_t bytes = 0, chunks = 0, split_events = 0;
  double mean_chunks = 0, mean_bytes = 0;
  std::uint64_t verified = 0, failed = 0;
  std::vector<Hour> hourly;
  Model model;
  std::vector<Event> recent;
  std::string common;
};

Summary summarize(const std::vector<Event>& events);
std::optional<Fit> fit_one(const std::vector<Point>& points);

// "YYYY-MM-DDTHH" in UTC of a time in milliseconds (floor division; the
// year padded to four digits; a year beyond ±9999 counts as the epoch).
std::string hour_key(std::int64_t ts_ms);

// Generic values with sorted members, as the routes answer them.
nlohmann::json to_json(const Event& e);
nlohmann::json to_json(const Summary& s);

}  // namespace quillory::qr_telemetry
