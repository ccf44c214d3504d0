/*
 * Reads and writes the telemetry log through qy::qrlog with one fixed form, and condenses loaded
 * events into totals, medians and rows per day. The usual path is load, then aggregate, then
 * to_json. aggregate groups in ordered maps, so its lists come out sorted by key without a
 * separate sort.
 */
#include "catenox/telemetry.hpp"

#include <chrono>
#include <map>
#include <optional>
#include <span>

#include <nlohmann/json.hpp>

#include "lib/qrlog/fit.hpp"
#include "lib/text/text.hpp"

namespace catenox::telemetry {

namespace {

constexpr auto kForm = qy::qrlog::Form::worker;

// Set and not only white space; values that are not UTF-8 are unset
// already (process_env).
std::optional<std::string> non_blank(const char* name, const qy::cli::EnvLookup& env) {
  // Trimming serves the test only; a value with text in it is returned with its outer spaces
  // intact.
  auto v = env(name);
  if (!v || qy::text::trim(*v).empty()) return std::nullopt;
  return v;
}

}  // namespace

std::filesystem::path default_path(const qy::cli::EnvLookup& env) {
  if (auto v = non_blank("QR_TELEMETRY", env)) return *v;
  if (auto v = non_blank("ZEZEZEDAV_TELEMETRY", env)) return *v;
  return std::filesystem::path(kDefaultPath);
}

std::string event_line(const Event& e) { return qy::qrlog::line(e, kForm); }

std::expected<Event, std::string> read_line(std::string_view line) { return qy::qrlog::read_line(line, kForm); }

std::vector<Event> load(const std::filesystem::path& path) { return qy::qrlog::load(path, kForm); }

std::expected<void, std::string> append(const std::filesystem::path& path, const Event& event) {
  // The callback tells how many of n lines survive a trim. It rounds up: 5 keeps 3, 4 keeps 2, and
  // a single line is kept.
  auto written = qy::qrlog::append(path, std::span<const Event>(&event, 1), kForm, [](std::size_t n) { return n - n / 2; });
  if (!written) return std::unexpected(written.error());
  return {};
}

std::uint64_t now_ms() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
  return ms.count() < 0 ? 0 : static_cast<std::uint64_t>(ms.count());
}

// ---- summaries ----

Aggregates aggregate(const std::vector<Event>& events) {
  Aggregates a;
  a.events = events.size();
  std::vector<std::uint64_t> sizes;
  // std::string orders by unsigned bytes, a prefix first.
  std::map<std::string, std::vector<std::uint64_t>> sizes_by_source;
  std::map<std::uint64_t, std::uint64_t> versions;
  std::map<std::string, std::uint64_t> sources;
  std::map<std::string, DayRow> days;
  for (const Event& e : events) {
    // Sources are counted for events of every kind, failed ones included.
    ++sources[e.source];
    // The match is exact, so an event of kind "Split" still counts for its source, day and
    // versions but adds nothing to the split totals.
    const bool is_split = e.kind == "split";
    if (e.kind == "verify") {
      ++a.verifies;
      // Verified chunks have their own total, so checking a text does not inflate the number of
      // chunks produced.
      a.verified_chunks += e.chunks;
    }
    if (is_split) {
      ++a.splits;
      a.bytes += e.bytes;
      a.chunks += e.chunks;
      // A size of 0 would drag the medians down, so it is left out, although the split's bytes and
      // chunks have been counted above.
      if (e.chunk_size != 0) {
        sizes.push_back(e.chunk_size);
        sizes_by_source[e.source].push_back(e.chunk_size);
      }
    }
    // A failed split is counted here and also stays in the split totals.
    if (!e.ok) ++a.failures;
    for (std::uint8_t v : e.qr_versions) ++versions[v];
    // The first event of a day creates the row and names it; later ones find it. Events with an
    // empty day share a row of their own, which sorts first.
    auto [it, fresh] = days.try_emplace(e.day);
    DayRow& row = it->second;
    if (fresh) row.day = e.day;
    ++row.events;
    if (is_split) {
      ++row.splits;
      row.chunks += e.chunks;
      row.bytes += e.bytes;
    }
  }
  // With no sizes the median is 0, and for 400 and 600 it is 600, the upper of the two.
  a.median_chunk_size = qy::qrlog::median(std::move(sizes));
  for (auto& [source, list] : sizes_by_source) a.median_chunk_size_by_source.emplace_back(source, qy::qrlog::median(std::move(list)));
  for (const auto& [v, n] : versions) a.qr_versions.emplace_back(v, n);
  for (const auto& [s, n] : sources) a.by_source.emplace_back(s, n);
  // The loop variable is not const so that the finished rows can be moved out of the map.
  for (auto& [d, row] : days) a.by_day.push_back(std::move(row));
  return a;
}

nlohmann::json to_json(const DayRow& d) {
  return nlohmann::json{{"day", d.day}, {"events", d.events}, {"splits", d.splits}, {"chunks", d.chunks},
                        {"bytes", d.bytes}};
}

nlohmann::json to_json(const Aggregates& a) {
  auto pairs = [](const auto& list) {
    // Starts as an array because a default JSON value is null, and an empty list must come out as
    // [].
    nlohmann::json out = nlohmann::json::array();
    for (const auto& [k, v] : list) out.push_back(nlohmann::json::array({k, v}));
    return out;
  };
  nlohmann::json days = nlohmann::json::array();
  for (const DayRow& d : a.by_day) days.push_back(to_json(d));
  return nlohmann::json{{"events", a.events},
                        {"splits", a.splits},
                        {"verifies", a.verifies},
                        {"failures", a.failures},
                        {"bytes", a.bytes},
                        {"chunks", a.chunks},
                        {"verified_chunks", a.verified_chunks},
                        {"median_chunk_size", a.median_chunk_size},
                        {"median_chunk_size_by_source", pairs(a.median_chunk_size_by_source)},
                        {"qr_versions", pairs(a.qr_versions)},
                        {"by_source", pairs(a.by_source)},
                        {"by_day", std::move(days)}};
}

}  // namespace catenox::telemetry
