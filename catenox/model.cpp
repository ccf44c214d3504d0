#include "catenox/model.hpp"

#include <algorithm>
#include <cstdio>

#include <nlohmann/json.hpp>

namespace catenox::model {

namespace {

constexpr const char* kSources[] = {"chain", "forge"};

std::string one_decimal(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f", v);
  return buf;
}

nlohmann::json fit_json(const std::optional<Fit>& f) {
  if (!f) return nullptr;
  return nlohmann::json{{"n", f->n},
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

std::optional<Fit> fit(const std::vector<Point>& points) {
  const std::size_t n = points.size();
  if (n < 3) return std::nullopt;
  std::vector<double> xs, ys;
  xs.reserve(n);
  ys.reserve(n);
  double sx = 0, sy = 0;
  for (const Point& p : points) {
    xs.push_back(static_cast<double>(p.bytes) / static_cast<double>(std::max<std::uint64_t>(p.chunk_size, 1)));
    ys.push_back(static_cast<double>(p.chunks));
    sx += xs.back();
    sy += ys.back();
  }
  const double mx = sx / static_cast<double>(n), my = sy / static_cast<double>(n);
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
  f.chunk_size = static_cast<double>(telemetry::median(std::move(sizes)));
  f.framing_per_symbol = (f.slope - 1) * f.chunk_size;
  f.codes_per_kib = f.chunk_size == 0 ? 0 : f.slope * 1024 / f.chunk_size;
  f.payload_per_code = f.slope > 0 ? f.chunk_size / f.slope : 0;
  f.at_1k = std::max(f.intercept + f.slope * 1024 / f.chunk_size, 1.0);
  f.at_8k = std::max(f.intercept + f.slope * 8192 / f.chunk_size, 1.0);
  return f;
}

Model build(const std::vector<telemetry::Event>& events, const telemetry::Aggregates& aggregates) {
  Model m;
  for (const telemetry::Event& e : events) {
    if (e.kind != "split" || !e.ok || e.chunk_size == 0) continue;
    Point p;
    p.chunks = e.chunks;
    p.bytes = e.bytes;
    p.chunk_size = e.chunk_size;
    p.source = e.source;
    p.closed_form = e.bytes / e.chunk_size + (e.bytes % e.chunk_size != 0 ? 1 : 0);
    m.points.push_back(std::move(p));
  }
  m.samples = m.points.size();
  if (aggregates.chunks != 0)
    m.mean_chunk_bytes = static_cast<double>(aggregates.bytes) / static_cast<double>(aggregates.chunks);
  std::uint64_t closed = 0, chunks = 0;
  for (const Point& p : m.points) {
    closed += p.closed_form;
    chunks += p.chunks;
  }
  if (chunks > 0) m.closed_form_bias = static_cast<double>(closed) / static_cast<double>(chunks);
  m.fit = fit(m.points);

  if (m.points.size() < 3)
    m.notes.push_back(std::to_string(m.points.size()) +
                      " split(s) recorded: too few for a fit (3 needed), arithmetic only");
  else if (!m.fit)
    m.notes.push_back("every split used the same bytes/part ratio: no variance to fit, arithmetic only");
  if (aggregates.chunks != 0)
    m.notes.push_back("the source is delivered " + one_decimal(m.mean_chunk_bytes) +
                      " bytes per symbol on average, header included");
  for (const char* name : kSources) {
    std::vector<Point> mine;
    for (const Point& p : m.points)
      if (p.source == name) mine.push_back(p);
    if (mine.empty()) continue;
    if (mine.size() < 3)
      m.notes.push_back(std::string(name) + ": " + std::to_string(mine.size()) + " split(s) recorded \u2014 the " +
                        name + " fit needs 3");
    m.fits[name] = fit(mine);
  }
  if (m.fits.size() > 1)
    m.notes.push_back(
        "two engines are recorded: chain parts are sized in payload bytes, forge frames in frame characters, so the "
        "pooled fit above averages different units \u2014 read fits by source");
  return m;
}

nlohmann::json to_json(const Model& m) {
  nlohmann::json fits = nlohmann::json::object();
  for (const auto& [name, f] : m.fits) fits[name] = fit_json(f);
  nlohmann::json points = nlohmann::json::array();
  for (const Point& p : m.points)
    points.push_back(nlohmann::json{{"chunks", p.chunks},
                                    {"bytes", p.bytes},
                                    {"chunk_size", p.chunk_size},
                                    {"source", p.source},
                                    {"closed_form", p.closed_form}});
  return nlohmann::json{{"samples", m.samples},
                        {"fit", fit_json(m.fit)},
                        {"fits", std::move(fits)},
                        {"mean_chunk_bytes", m.mean_chunk_bytes},
                        {"closed_form_bias", m.closed_form_bias},
                        {"points", std::move(points)},
                        {"notes", m.notes}};
}

}  // namespace catenox::model
