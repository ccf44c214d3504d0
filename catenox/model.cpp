/*
 * Turns logged splits into the chunk-size model: points, ratios, a pooled fit and notes in plain
 * words. The build function filters the events into points, takes the mean from the given
 * aggregates and the bias from the points, so both arguments should describe the same events. The
 * notes come last because they explain which figures are absent or doubtful.
 */
#include "catenox/model.hpp"

#include <cstdio>

#include <nlohmann/json.hpp>

namespace catenox::model {

namespace {

std::string one_decimal(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f", v);
  return buf;
}

}  // namespace

Model build(const std::vector<telemetry::Event>& events, const telemetry::Aggregates& aggregates) {
  Model m;
  for (const telemetry::Event& e : events) {
    if (e.kind != "split" || !e.ok || e.chunk_size == 0) continue;
    m.points.push_back(qy::qrlog::point(e));
  }
  m.samples = m.points.size();
  if (aggregates.chunks != 0)
    m.mean_chunk_bytes = static_cast<double>(aggregates.bytes) / static_cast<double>(aggregates.chunks);
  // Summed over all points before dividing, so large splits weigh more: closed forms of 10 and 1
  // against 8 and 2 chunks give 11 / 10 = 1.1.
  std::uint64_t closed = 0, chunks = 0;
  for (const Point& p : m.points) {
    closed += p.closed_form;
    chunks += p.chunks;
  }
  if (chunks > 0) m.closed_form_bias = static_cast<double>(closed) / static_cast<double>(chunks);
  m.fit = qy::qrlog::fit(m.points);

  // The count is tested first, so a missing fit is put down to equal ratios only when there were 3
  // points or more.
  if (m.points.size() < 3)
    m.notes.push_back(std::to_string(m.points.size()) +
                      " split(s) recorded: too few for a fit (3 needed), arithmetic only");
  else if (!m.fit)
    m.notes.push_back("every split used the same bytes/part ratio: no variance to fit, arithmetic only");
  if (aggregates.chunks != 0)
    m.notes.push_back("the source is delivered " + one_decimal(m.mean_chunk_bytes) +
                      " bytes per symbol on average, header included");
  for (const auto& [name, n] : qy::qrlog::fit_engines(m))
    if (n < 3)
      m.notes.push_back(std::string(name) + ": " + std::to_string(n) + " split(s) recorded \u2014 the " +
                        std::string(name) + " fit needs 3");
  if (m.fits.size() > 1)
    m.notes.push_back(
        "two engines are recorded: chain parts are sized in payload bytes, forge frames in frame characters, so the "
        "pooled fit above averages different units \u2014 read fits by source");
  return m;
}

nlohmann::json to_json(const Model& m) { return qy::qrlog::to_json(m); }

}  // namespace catenox::model
