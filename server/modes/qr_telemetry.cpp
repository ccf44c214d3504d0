#include "server/modes/qr_telemetry.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <limits>
#include <cerrno>
#include <chrono>

#include "lib/cli/cli.hpp"
#include "lib/fs/fs.hpp"
#include "lib/json/record.hpp"
#include "lib/text/text.hpp"

namespace quillory::qr_telemetry {

namespace {

// The reading form: versions as plain numbers, checked for 0..255 after.
struct Wire {
  std::int64_t ts = 0;
  std::uint64_t at = 0;
  std::string source;
  std::string kind;
  std::uint64_t bytes = 0;
  std::uint64_t chunks = 0;
  std::uint64_t chunk_size = 0;
  std::string ec;
  std::vector<std::uint64_t> qr_versions;
  std::string label;
  std::string detail;
  bool ok = true;
  std::uint64_t ms = 0;
};

const qy::json::Record<Wire>& wire_record() {
  static const qy::json::Record<Wire> r{"Event",
                                        {
                                            qy::json::with_default("ts", &Wire::ts),
                                            qy::json::with_default("at", &Wire::at),
                                            qy::json::with_default("source", &Wire::source),
                                            qy::json::required("kind", &Wire::kind),
                                            qy::json::with_default("bytes", &Wire::bytes),
                                            qy::json::with_default("chunks", &Wire::chunks),
                                            qy::json::with_default("chunk_size", &Wire::chunk_size),
                                            qy::json::with_default("ec", &Wire::ec),
                                            qy::json::with_default("qr_versions", &Wire::qr_versions),
                                            qy::json::with_default("label", &Wire::label),
                                            qy::json::with_default("detail", &Wire::detail),
                                            qy::json::with_default("ok", &Wire::ok, true),
                                            qy::json::with_default("ms", &Wire::ms),
                                        }};
  return r;
}

// Reading keeps at most this much of the end of a log that another writer
// let grow (the server's own rotation keeps it near 512 KiB).
constexpr std::size_t kReadCap = 8u << 20;

std::optional<std::string> read_tail(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  off_t size = st.st_size;
  off_t start = size > static_cast<off_t>(kReadCap) ? size - static_cast<off_t>(kReadCap) : 0;
  std::string out;
  char buf[65536];
  off_t at = start;
  while (true) {
    ssize_t n = ::pread(fd, buf, sizeof buf, at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    at += n;
    if (out.size() >= kReadCap) break;
  }
  ::close(fd);
  // A cut start lands inside a line: drop that piece.
  if (start > 0) {
    std::size_t nl = out.find('\n');
    out.erase(0, nl == std::string::npos ? out.size() : nl + 1);
  }
  return out;
}

}  // namespace

Event Event::normalized(Event e) {
  // A seconds stamp past what milliseconds can hold saturates instead of
  // overflowing.
  constexpr std::uint64_t kMaxAt = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() / 1000);
  if (e.ts == 0 && e.at != 0)
    e.ts = e.at > kMaxAt ? std::numeric_limits<std::int64_t>::max() : static_cast<std::int64_t>(e.at) * 1000;
  else if (e.at == 0 && e.ts > 0) e.at = static_cast<std::uint64_t>(e.ts / 1000);
  if (e.source.empty()) e.source = "forge";
  if (e.ec.empty()) e.ec = "M";
  return e;
}

std::optional<Event> Event::sanitized(Event e, std::int64_t now) {
  e.kind = qy::text::ascii_lower(qy::text::trim(e.kind));
  if (std::find(std::begin(kKinds), std::end(kKinds), e.kind) == std::end(kKinds)) return std::nullopt;
  e.ts = now;
  if (e.source.empty()) e.source = "forge";
  e.bytes = std::min<std::uint64_t>(e.bytes, 16384);
  e.chunks = std::min<std::uint64_t>(e.chunks, 4096);
  e.chunk_size = std::min<std::uint64_t>(e.chunk_size, 1200);
  std::string ec = qy::text::ascii_upper(qy::text::trim(e.ec));
  e.ec = (ec == "H" || ec == "L" || ec == "M" || ec == "Q") ? ec : "M";
  e.ms = std::min<std::uint64_t>(e.ms, 600000);
  return e;
}

std::expected<Event, std::string> read_event(std::string_view json) {
  auto w = wire_record().read(json);
  if (!w) return std::unexpected(w.error());
  Event e;
  e.ts = w->ts;
  e.at = w->at;
  e.source = std::move(w->source);
  e.kind = std::move(w->kind);
  e.bytes = w->bytes;
  e.chunks = w->chunks;
  e.chunk_size = w->chunk_size;
  e.ec = std::move(w->ec);
  for (auto v : w->qr_versions) {
    if (v > 255) return std::unexpected("invalid value: integer `" + std::to_string(v) + "`, expected u8");
    e.qr_versions.push_back(static_cast<std::uint8_t>(v));
  }
  e.label = std::move(w->label);
  e.detail = std::move(w->detail);
  e.ok = w->ok;
  e.ms = w->ms;
  return e;
}

std::string event_json(const Event& e) {
  Wire w{e.ts, e.at, e.source, e.kind, e.bytes, e.chunks, e.chunk_size, e.ec, {}, e.label, e.detail, e.ok, e.ms};
  w.qr_versions.assign(e.qr_versions.begin(), e.qr_versions.end());
  return wire_record().write(w);
}

std::filesystem::path log_path(const std::filesystem::path& dir) {
  if (auto v = qy::cli::process_env("QR_TELEMETRY"); v && !qy::text::trim(*v).empty()) return *v;
  return dir / "events.jsonl";
}

std::expected<std::size_t, std::string> append(const std::filesystem::path& dir, const std::vector<Event>& events) {
  if (events.empty()) return 0;
  if (auto made = qy::fs::make_dirs(dir); !made) return std::unexpected(made.error());
  std::vector<std::string> lines;
  for (const Event& e : events) {
    if (lines.size() == kMaxAppend) break;
    lines.push_back(event_json(e));
  }
  return qy::fs::append_lines_locked(log_path(dir), lines, {.rotate_above = kRotateBytes, .keep = {}, .mode = 0666});
}

std::vector<Event> read_events(const std::filesystem::path& dir) {
  std::vector<Event> out;
  auto text = read_tail(log_path(dir));
  if (!text) return out;
  for (std::string_view line : qy::text::split_lines(*text)) {
    if (qy::text::trim(line).empty()) continue;
    auto e = read_event(line);
    if (e) out.push_back(Event::normalized(std::move(*e)));
  }
  return out;
}

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace quillory::qr_telemetry
