#include "server/modes/qr_summary.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "lib/text/text.hpp"

namespace quillory::qr_telemetry {

std::string hour_key(std::int64_t ts) {
  // Floor division: -1 ms is the last hour of 1969.
  std::int64_t secs = ts / 1000;
  if (ts % 1000 != 0 && ts < 0) --secs;
  std::int64_t days = secs / 86400;
  if (secs % 86400 != 0 && secs < 0) --days;
  std::int64_t year = qy::text::civil_from_days(days).year;
  if (year > 9999 || year < -9999) return "1970-01-01T00";
  return fmt::format("{}T{:02}", qy::text::civil_date(days), (secs - days * 86400) / 3600);
}

std::optional<Fit> fit_one(const std::vector<Point>& points) {
  std::size_t n = points.size();
  if (n < 3) return std::nullopt;
  std::vector<double> xs, ys;
  double mx = 0, my = 0;
  for (const Point& p : points) {
    double x = static_cast<double>(p.bytes) / static_cast<double>(std::max<std::uint64_t>(p.chunk_size, 1));
    double y = static_cast<double>(p.chunks);
    xs.push_back(x);
    ys.push_back(y);
    mx += x;
    my += y;
  }
  mx /= static_cast<double>(n);
  my /= static_cast<double>(n);
  double sxx = 0, sxy = 0, syy = 0;
  for (std::size_t k = 0; k < n; ++k) {
    sxx += (xs[k] - mx) * (xs[k] - mx);
    sxy += (xs[k] - mx) * (ys[k] - my);
    syy += (ys[k] - my) * (ys[k] - my);
  }
  if (sxx == 0) return std::nullopt;
  Fit f;
  f.n = n;
  f.slope = sxy / sxx;
  f.intercept = my - f.slope * mx;
  f.r2 = syy == 0 ? 1.0 : (sxy * sxy) / (sxx * syy);
  std::vector<std::uint64_t> sizes;
  for (const Point& p : points) sizes.push_back(p.chunk_size);
  std::sort(sizes.begin(), sizes.end());
  f.chunk_size = static_cast<double>(sizes[n / 2]);
  f.framing_per_symbol = (f.slope - 1) * f.chunk_size;
  f.codes_per_kib = f.chunk_size == 0 ? 0 : f.slope * 1024 / f.chunk_size;
  f.payload_per_code = f.slope <= 0 ? 0 : f.chunk_size / f.slope;
  f.at_1k = std::max(f.intercept + f.slope * 1024 / f.chunk_size, 1.0);
  f.at_8k = std::max(f.intercept + f.slope * 8192 / f.chunk_size, 1.0);
  return f;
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
      if (e.chunk_size && e.chunks && e.bytes)
        s.model.points.push_back(
            {e.chunks, e.bytes, e.chunk_size, e.source, (e.bytes + e.chunk_size - 1) / e.chunk_size});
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
    s.mean_bytes = static_cast<double>(split_bytes) / static_cast<double>(pts.size());
    s.model.mean_chunk_bytes = static_cast<double>(pt_bytes) / static_cast<double>(pt_chunks);
    s.model.closed_form_bias = static_cast<double>(pt_closed) / static_cast<double>(pt_chunks);
  }
  for (const char* engine : {"chain", "forge"}) {
    std::vector<Point> mine;
    for (const Point& p : pts)
      if (p.source == engine) mine.push_back(p);
    if (mine.empty()) continue;
    if (mine.size() <= 2)
      s.model.notes.push_back(
          fmt::format("{}: {} split(s) recorded \u2014 the fit needs 3, arithmetic only", engine, mine.size()));
    s.model.fits[engine] = fit_one(mine);
  }
  if (s.model.fits.size() > 1)
    s.model.notes.push_back(
        "two engines are recorded: chain parts are sized in payload bytes, forge frames in frame characters, so the "
        "pooled fit averages different units \u2014 read fits by source");
  s.model.fit = fit_one(pts);
  s.model.samples = pts.size();
  for (std::size_t k = 0; k < 12 && k < events.size(); ++k) s.recent.push_back(events[events.size() - 1 - k]);
  // Largest count; among equals the last in (chunk size, level) order.
  const std::pair<std::uint64_t, std::string>* best = nullptr;
  std::uint64_t best_count = 0;
  for (const auto& [key, count] : settings)
    if (count >= best_count) {
      best = &key;
      best_count = count;
    }
  if (best) s.common = fmt::format("{} chars \u00B7 {}", best->first, best->second);
  return s;
}

namespace {

nlohmann::json fit_json(const std::optional<Fit>& f) {
  if (!f) return nullptr;
  return {{"n", f->n},
          {"slope", f->slope},
          {"intercept", f->intercept},
          {"r2", f->r2},
          {"chunk_size", f->chunk_size},
          {"framing_per_symbol", f->framing_per_symbol},
          {"codes_per_kib", f->codes_per_kib},
          {"payload_per_code", f->payload_per_code},
          {"at_1k", f->at_1k},
          {"at_8k", f->at_8k}};
}

}  // namespace

nlohmann::json to_json(const Event& e) {
  nlohmann::json versions = nlohmann::json::array();
  for (auto v : e.qr_versions) versions.push_back(static_cast<std::uint64_t>(v));
  return {{"ts", e.ts},         {"at", e.at},
          {"source", e.source}, {"kind", e.kind},
          {"bytes", e.bytes},   {"chunks", e.chunks},
          {"chunk_size", e.chunk_size}, {"ec", e.ec},
          {"qr_versions", versions},    {"label", e.label},
          {"detail", e.detail}, {"ok", e.ok},
          {"ms", e.ms}};
}

nlohmann::json to_json(const Summary& s) {
  nlohmann::json by_kind = nlohmann::json::object();
  for (const auto& [k, v] : s.by_kind) by_kind[k] = v;
  nlohmann::json hourly = nlohmann::json::array();
  for (const Hour& h : s.hourly) hourly.push_back({{"hour", h.hour}, {"events", h.events}, {"bytes", h.bytes}, {"chunks", h.chunks}});
  nlohmann::json fits = nlohmann::json::object();
  for (const auto& [k, v] : s.model.fits) fits[k] = fit_json(v);
  nlohmann::json points = nlohmann::json::array();
  for (const Point& p : s.model.points)
    points.push_back({{"chunks", p.chunks}, {"bytes", p.bytes}, {"chunk_size", p.chunk_size}, {"source", p.source},
                      {"closed_form", p.closed_form}});
  nlohmann::json recent = nlohmann::json::array();
  for (const Event& e : s.recent) recent.push_back(to_json(e));
  nlohmann::json model = {{"samples", s.model.samples},
                          {"fit", fit_json(s.model.fit)},
                          {"fits", fits},
                          {"mean_chunk_bytes", s.model.mean_chunk_bytes},
                          {"closed_form_bias", s.model.closed_form_bias},
                          {"points", points},
                          {"notes", s.model.notes}};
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
          {"model", model},
          {"recent", recent},
          {"common", s.common}};
}

}  // namespace quillory::qr_telemetry
