// The QR telemetry summary: totals, hourly volumes, the most common setting,
// the last events and a least-squares cost model per engine (fitted by
// lib/qrlog/fit.hpp). Pure functions over a list of events; safe from any
// thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/qrlog/fit.hpp"
#include "server/modes/qr_telemetry.hpp"

namespace quillory::qr_telemetry {

struct Hour {
  std::string hour;
  std::uint64_t events = 0, bytes = 0, chunks = 0;
};

using qy::qrlog::Fit;
using qy::qrlog::Model;
using qy::qrlog::Point;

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

// "YYYY-MM-DDTHH" in UTC of a time in milliseconds (floor division; the
// year padded to four digits; a year beyond ±9999 counts as the epoch).
std::string hour_key(std::int64_t ts_ms);

// The generic value with sorted members, as the routes answer it.
nlohmann::json to_json(const Summary& s);

}  // namespace quillory::qr_telemetry
