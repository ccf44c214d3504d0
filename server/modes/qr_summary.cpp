/*
 * Turns a list of telemetry events into the summary the routes answer with. summarize makes one
 * pass over the events, adding to plain counters and to two ordered maps, one keyed by hour_key
 * and one by chunk size with level, and collects usable splits as model points. Averages, fits,
 * notes and the most common setting come from those afterwards, and the order matters because the
 * notes read what the fitting step stores. to_json renders the finished Summary.
 */
#include "server/modes/qr_summary.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "lib/text/text.hpp"

namespace quillory::qr_telemetry {

// C++ division truncates towards zero, so each quotient drops by one when a negative value leaves
// a remainder. For -1 ms, secs goes from 0 to -1, days from 0 to -1, and (-1 + 86400) / 3600 gives
// hour 23.
std::string hour_key(std::int64_t ts) {
  // Floor division: -1 ms is the last hour of 1969.
  std::int64_t secs = ts / 1000;
  if (ts % 1000 != 0 && ts < 0) --secs;
  std::int64_t days = secs / 86400;
  if (secs % 86400 != 0 && secs < 0) --days;
  std::int64_t year = qy::text::civil_from_days(days).year;
  // Events with such stamps share the bucket of the first hour of 1970.
  if (year > 9999 || year < -9999) return "1970-01-01T00";
  return fmt::format("{}T{:02}", qy::text::civil_date(days), (secs - days * 86400) / 3600);
}

Summary summarize(const std::vector<Event>& events) {
  Summary s;
  std::map<std::string, Hour> hours;
  std::map<std::pair<std::uint64_t, std::string>, std::uint64_t> settings;
  std::uint64_t split_bytes = 0;
  for (const Event& e : events) {
    ++s.total;
    ++s.by_kind[e.kind];
    s.bytes += e.bytes;
    s.chunks += e.chunks;
    if (!e.ok) ++s.failed;
    if (e.kind == "verify") ++s.verified;
    Hour& h = hours[hour_key(e.ts)];
    ++h.events;
    h.bytes += e.bytes;
    h.chunks += e.chunks;
    ++settings[{e.chunk_size, e.ec}];
    if (e.kind == "split") {
      split_bytes += e.bytes;
      // A point needs all three values nonzero, which also keeps the divisor pt_chunks above zero
      // whenever pts has an entry.
      if (e.chunk_size && e.chunks && e.bytes)
        s.model.points.push_back(qy::qrlog::point(e));
    }
  }
  for (auto& [key, h] : hours) {
    h.hour = key;
    s.hourly.push_back(h);
  }
  const auto& pts = s.model.points;
  s.split_events = pts.size();
  std::uint64_t pt_chunks = 0, pt_bytes = 0, pt_closed = 0;
  for (const Point& p : pts) {
    pt_chunks += p.chunks;
    pt_bytes += p.bytes;
    pt_closed += p.closed_form;
  }
  if (!pts.empty()) {
    s.mean_chunks = static_cast<double>(pt_chunks) / static_cast<double>(pts.size());
    // split_bytes also holds splits that gave no point: 300, 600, 900 and a chunkless 500 make
    // 2300 / 3.
    s.mean_bytes = static_cast<double>(split_bytes) / static_cast<double>(pts.size());
    s.model.mean_chunk_bytes = static_cast<double>(pt_bytes) / static_cast<double>(pt_chunks);
    s.model.closed_form_bias = static_cast<double>(pt_closed) / static_cast<double>(pt_chunks);
  }
  // Runs before the size test below, since nothing else in this function fills model.fits.
  for (const auto& [engine, n] : qy::qrlog::fit_engines(s.model))
    if (n <= 2)
      s.model.notes.push_back(fmt::format("{}: {} split(s) recorded \u2014 the fit needs 3, arithmetic only", engine, n));
  if (s.model.fits.size() > 1)
    s.model.notes.push_back(
        "two engines are recorded: chain parts are sized in payload bytes, forge frames in frame characters, so the "
        "pooled fit averages different units \u2014 read fits by source");
  s.model.fit = qy::qrlog::fit(pts);
  s.model.samples = pts.size();
  // Newest means last in the list; ts is not compared.
  for (std::size_t k = 0; k < 12 && k < events.size(); ++k) s.recent.push_back(events[events.size() - 1 - k]);
  // Largest count; among equals the last in (chunk size, level) order.
  const std::pair<std::uint64_t, std::string>* best = nullptr;
  std::uint64_t best_count = 0;
  for (const auto& [key, count] : settings)
    if (count >= best_count) {
      // The pointer stays valid because settings is not changed after the counting loop.
      best = &key;
      best_count = count;
    }
  if (best) s.common = fmt::format("{} chars \u00B7 {}", best->first, best->second);
  return s;
}

nlohmann::json to_json(const Summary& s) {
  // An explicit object makes an empty map print as {} where a default value would print null.
  nlohmann::json by_kind = nlohmann::json::object();
  for (const auto& [k, v] : s.by_kind) by_kind[k] = v;
  nlohmann::json hourly = nlohmann::json::array();
  for (const Hour& h : s.hourly) hourly.push_back({{"hour", h.hour}, {"events", h.events}, {"bytes", h.bytes}, {"chunks", h.chunks}});
  nlohmann::json recent = nlohmann::json::array();
  for (const Event& e : s.recent) recent.push_back(qy::qrlog::to_generic(e, qy::qrlog::Form::server));
  return {{"total", s.total},
          {"by_kind", by_kind},
          {"bytes", s.bytes},
          {"chunks", s.chunks},
          {"split_events", s.split_events},
          {"mean_chunks", s.mean_chunks},
          {"mean_bytes", s.mean_bytes},
          {"verified", s.verified},
          {"failed", s.failed},
          {"hourly", hourly},
          {"model", qy::qrlog::to_json(s.model)},
          {"recent", recent},
          {"common", s.common}};
}

}  // namespace quillory::qr_telemetry
