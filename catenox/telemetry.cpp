#include "catenox/telemetry.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <limits>
#include <map>

#include <nlohmann/json.hpp>

#include "lib/fs/fs.hpp"
#include "lib/json/record.hpp"
#include "lib/text/text.hpp"

namespace catenox::telemetry {

namespace {

// The reading form: versions as plain numbers, checked for 0..255 after.
struct Wire {
  std::uint64_t ts = 0;
  std::uint64_t at = 0;
  std::string day;
  std::string source;
  std::string kind;
  bool ok = true;
  std::uint64_t bytes = 0;
  std::uint64_t chunks = 0;
  std::uint64_t chunk_size = 0;
  std::string ec;
  std::vector<std::uint64_t> qr_versions;
  std::string label;
  std::uint64_t ms = 0;
  std::string detail;
};

const qy::json::Record<Wire>& wire_record() {
  static const qy::json::Record<Wire> r{"Event",
                                        {
                                            qy::json::with_default("ts", &Wire::ts),
                                            qy::json::with_default("at", &Wire::at),
                                            qy::json::with_default("day", &Wire::day),
                                            qy::json::with_default("source", &Wire::source),
                                            qy::json::with_default("kind", &Wire::kind),
                                            qy::json::with_default("ok", &Wire::ok, true),
                                            qy::json::with_default("bytes", &Wire::bytes),
                                            qy::json::with_default("chunks", &Wire::chunks),
                                            qy::json::with_default("chunk_size", &Wire::chunk_size),
                                            qy::json::with_default("ec", &Wire::ec),
                                            qy::json::with_default("qr_versions", &Wire::qr_versions),
                                            qy::json::with_default("label", &Wire::label),
                                            qy::json::with_default("ms", &Wire::ms),
                                            qy::json::with_default("detail", &Wire::detail),
                                        }};
  return r;
}

// The last kReadCap bytes of a regular file, starting at a line; none when
// it cannot be read.
std::optional<std::string> read_tail(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  const off_t size = st.st_size;
  const off_t start = size > static_cast<off_t>(kReadCap) ? size - static_cast<off_t>(kReadCap) : 0;
  std::string out;
  char buf[65536];
  off_t at = start;
  bool failed = false;
  while (out.size() < kReadCap) {
    ssize_t n = ::pread(fd, buf, std::min(sizeof buf, kReadCap - out.size()), at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) failed = true;
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    at += n;
  }
  ::close(fd);
  if (failed) return std::nullopt;
  // A cut start lands inside a line: drop that piece.
  if (start > 0) {
    std::size_t nl = out.find('\n');
    out.erase(0, nl == std::string::npos ? out.size() : nl + 1);
  }
  return out;
}

// Set and not only white space; values that are not UTF-8 are unset
// already (process_env).
std::optional<std::string> non_blank(const char* name, const qy::cli::EnvLookup& env) {
  auto v = env(name);
  if (!v || qy::text::trim(*v).empty()) return std::nullopt;
  return v;
}

}  // namespace

void Event::normalize() {
  if (ts == 0 && at != 0) {
    // Seconds past what milliseconds can hold saturate.
    ts = at > std::numeric_limits<std::uint64_t>::max() / 1000 ? std::numeric_limits<std::uint64_t>::max()
                                                               : at * 1000;
  } else if (at == 0 && ts != 0) {
    at = ts / 1000;
  }
  if (day.empty() && at != 0) day = qy::text::civil_date(static_cast<std::int64_t>(at / 86400));
  if (source.empty()) source = at != 0 ? "chain" : "forge";
  if (ec.empty()) ec = "M";
}

std::filesystem::path default_path(const qy::cli::EnvLookup& env) {
  if (auto v = non_blank("QR_TELEMETRY", env)) return *v;
  if (auto v = non_blank("ZEZEZEDAV_TELEMETRY", env)) return *v;
  return std::filesystem::path(kDefaultPath);
}

std::string event_line(const Event& e) {
  Wire w{e.ts,    e.at, e.day, e.source, e.kind, e.ok, e.bytes, e.chunks, e.chunk_size, e.ec, {},
         e.label, e.ms, e.detail};
  w.qr_versions.assign(e.qr_versions.begin(), e.qr_versions.end());
  return wire_record().write(w);
}

std::expected<Event, std::string> read_line(std::string_view line) {
  auto w = wire_record().read(line);
  if (!w) return std::unexpected(w.error());
  Event e;
  e.ts = w->ts;
  e.at = w->at;
  e.day = std::move(w->day);
  e.source = std::move(w->source);
  e.kind = std::move(w->kind);
  e.ok = w->ok;
  e.bytes = w->bytes;
  e.chunks = w->chunks;
  e.chunk_size = w->chunk_size;
  e.ec = std::move(w->ec);
  for (auto v : w->qr_versions) {
    if (v > 255) return std::unexpected("invalid value: integer `" + std::to_string(v) + "`, expected u8");
    e.qr_versions.push_back(static_cast<std::uint8_t>(v));
  }
  e.label = std::move(w->label);
  e.ms = w->ms;
  e.detail = std::move(w->detail);
  return e;
}

std::vector<Event> load(const std::filesystem::path& path) {
  std::vector<Event> out;
  if (path.empty()) return out;
  auto text = read_tail(path);
  if (!text) return out;
  for (std::string_view line : qy::text::split_lines(*text)) {
    if (line.empty() || !qy::text::is_valid_utf8(line)) continue;
    auto e = read_line(line);
    if (!e) continue;
    e->normalize();
    out.push_back(std::move(*e));
  }
  return out;
}

std::expected<void, std::string> append(const std::filesystem::path& path, const Event& event) {
  if (path.empty()) return std::unexpected(qy::text::os_error_text(ENOENT));
  if (path.has_parent_path()) {
    if (auto made = qy::fs::make_dirs(path.parent_path(), 0777); !made) return std::unexpected(made.error());
  }
  qy::fs::RotationRule rule;
  rule.rotate_above = kTrimAbove;
  rule.keep = [](std::size_t n) { return n - n / 2; };
  rule.mode = 0666;
  auto written = qy::fs::append_lines_locked(path, {event_line(event)}, rule);
  if (!written) return std::unexpected(written.error());
  return {};
}

std::uint64_t now_ms() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
  return ms.count() < 0 ? 0 : static_cast<std::uint64_t>(ms.count());
}

// ---- summaries ----

std::uint64_t median(std::vector<std::uint64_t> sizes) {
  if (sizes.empty()) return 0;
  const std::size_t mid = sizes.size() / 2;
  std::nth_element(sizes.begin(), sizes.begin() + static_cast<std::ptrdiff_t>(mid), sizes.end());
  return sizes[mid];
}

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
    ++sources[e.source];
    const bool is_split = e.kind == "split";
    if (e.kind == "verify") {
      ++a.verifies;
      a.verified_chunks += e.chunks;
    }
    if (is_split) {
      ++a.splits;
      a.bytes += e.bytes;
      a.chunks += e.chunks;
      if (e.chunk_size != 0) {
        sizes.push_back(e.chunk_size);
        sizes_by_source[e.source].push_back(e.chunk_size);
      }
    }
    if (!e.ok) ++a.failures;
    for (std::uint8_t v : e.qr_versions) ++versions[v];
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
  a.median_chunk_size = median(sizes);
  for (auto& [source, list] : sizes_by_source) a.median_chunk_size_by_source.emplace_back(source, median(list));
  for (const auto& [v, n] : versions) a.qr_versions.emplace_back(v, n);
  for (const auto& [s, n] : sources) a.by_source.emplace_back(s, n);
  for (auto& [d, row] : days) a.by_day.push_back(std::move(row));
  return a;
}

nlohmann::json to_json(const DayRow& d) {
  return nlohmann::json{{"day", d.day}, {"events", d.events}, {"splits", d.splits}, {"chunks", d.chunks},
                        {"bytes", d.bytes}};
}

nlohmann::json to_json(const Aggregates& a) {
  auto pairs = [](const auto& list) {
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
