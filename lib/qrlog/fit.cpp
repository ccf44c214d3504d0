/*
 * Turns chunk splits into points and draws a least-squares line through them, with measured chunk
 * count as y and the fractional ratio of bytes to chunk size as x. The same fit serves any list of
 * points; the per-engine pass filters a model's points by source and stores each result back in
 * that model. The JSON functions only read, so fits must be in the model before it is converted.
 */
#include "lib/qrlog/fit.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

namespace qy::qrlog {

// The braces fill Point by position, so the values must follow its field order. 1000 bytes at size
// 400 give 2 + 1 = 3; 800 bytes give exactly 2.
Point point(const Event& e) {
  // Not (bytes + size - 1) / size: that overflows for a large bytes.
  return Point{e.chunks, e.bytes, e.chunk_size, e.source,
               e.bytes / e.chunk_size + (e.bytes % e.chunk_size != 0 ? 1 : 0)};
}

std::uint64_t median(std::vector<std::uint64_t> sizes) {
  if (sizes.empty()) return 0;
  const std::size_t mid = sizes.size() / 2;
  // Only a partial sort, enough to put the right element at mid; it reorders the by-value copy,
  // not the caller's list. {400, 100, 300, 200} has mid 2 and gives 300.
  std::nth_element(sizes.begin(), sizes.begin() + static_cast<std::ptrdiff_t>(mid), sizes.end());
  return sizes[mid];
}

std::optional<Fit> fit(const std::vector<Point>& points) {
  const std::size_t n = points.size();
  if (n < 3) return std::nullopt;
  std::vector<double> xs, ys;
  xs.reserve(n);
  ys.reserve(n);
  double sx = 0, sy = 0;
  for (const Point& p : points) {
    // A size of 0 is divided as 1, which keeps x finite.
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
  // Without spread in x the slope would be a division by zero.
  if (sxx == 0) return std::nullopt;
  Fit f;
  f.n = n;
  f.slope = sxy / sxx;
  f.intercept = my - f.slope * mx;
  // Equal counts make syy 0 and the line flat through them, a perfect fit; the formula would give
  // 0/0.
  f.r2 = syy == 0 ? 1.0 : (sxy * sxy) / (sxx * syy);
  std::vector<std::uint64_t> sizes;
  sizes.reserve(n);
  for (const Point& p : points) sizes.push_back(p.chunk_size);
  f.chunk_size = static_cast<double>(median(std::move(sizes)));
  // Slope 1.25 at median size 400 gives 100 framing bytes, 3.2 codes per KiB and 320 payload bytes
  // per code.
  f.framing_per_symbol = (f.slope - 1) * f.chunk_size;
  f.codes_per_kib = f.chunk_size == 0 ? 0 : f.slope * 1024 / f.chunk_size;
  f.payload_per_code = f.slope > 0 ? f.chunk_size / f.slope : 0;
  // A negative intercept can pull the estimate below one symbol, hence the floor of 1.
  f.at_1k = std::max(f.intercept + f.slope * 1024 / f.chunk_size, 1.0);
  f.at_8k = std::max(f.intercept + f.slope * 8192 / f.chunk_size, 1.0);
  return f;
}

std::vector<std::pair<std::string_view, std::size_t>> fit_engines(Model& m) {
  std::vector<std::pair<std::string_view, std::size_t>> fitted;
  for (std::string_view engine : kEngines) {
    std::vector<Point> mine;
    for (const Point& p : m.points)
      if (p.source == engine) mine.push_back(p);
    if (mine.empty()) continue;
    fitted.emplace_back(engine, mine.size());
    // One or two points still leave an entry here, an empty fit that becomes null in the JSON.
    m.fits[std::string(engine)] = fit(mine);
  }
  return fitted;
}

nlohmann::json to_json(const std::optional<Fit>& f) {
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

nlohmann::json to_json(const Model& m) {
  nlohmann::json fits = nlohmann::json::object();
  for (const auto& [name, f] : m.fits) fits[name] = to_json(f);
  // Starting from an explicit array makes a model without points give [] and not null.
  nlohmann::json points = nlohmann::json::array();
  for (const Point& p : m.points)
    points.push_back(nlohmann::json{{"chunks", p.chunks},
                                    {"bytes", p.bytes},
                                    {"chunk_size", p.chunk_size},
                                    {"source", p.source},
                                    {"closed_form", p.closed_form}});
  return nlohmann::json{{"samples", m.samples},
                        {"fit", to_json(m.fit)},
                        {"fits", std::move(fits)},
                        {"mean_chunk_bytes", m.mean_chunk_bytes},
                        {"closed_form_bias", m.closed_form_bias},
                        {"points", std::move(points)},
                        {"notes", m.notes}};
}

}  // namespace qy::qrlog
