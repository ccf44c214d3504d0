/*
 * Applies the server's rules to telemetry events and hands reading, writing and locking to
 * lib/qrlog, with the server form passed each time. An incoming event goes through read_event,
 * sanitized and append; read_events later loads the same file, because both ask log_path where it
 * is.
 */
#include "server/modes/qr_telemetry.hpp"

#include <algorithm>
#include <chrono>
#include <span>

#include "lib/cli/cli.hpp"
#include "lib/text/text.hpp"

namespace quillory::qr_telemetry {

namespace {

constexpr auto kForm = qy::qrlog::Form::server;

}  // namespace

Event normalized(Event e) {
  qy::qrlog::normalize(e, kForm);
  return e;
}

// Numbers over a limit are clamped, not refused; an unknown kind is the one refusal. The sender's
// ts is overwritten with now, while at is left as it came.
std::optional<Event> sanitized(Event e, std::int64_t now) {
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

std::expected<Event, std::string> read_event(std::string_view json) { return qy::qrlog::read_line(json, kForm); }

std::string event_json(const Event& e) { return qy::qrlog::line(e, kForm); }

std::filesystem::path log_path(const std::filesystem::path& dir) {
  // A blank variable counts as unset; otherwise the value is used untrimmed.
  if (auto v = qy::cli::process_env("QR_TELEMETRY"); v && !qy::text::trim(*v).empty()) return *v;
  return dir / "events.jsonl";
}

std::expected<std::size_t, std::string> append(const std::filesystem::path& dir, const std::vector<Event>& events) {
  const auto first = std::span<const Event>(events).first(std::min(events.size(), kMaxAppend));
  // The callback tells how many lines a trim keeps: 500 of 1000.
  return qy::qrlog::append(log_path(dir), first, kForm, [](std::size_t n) { return n / 2; });
}

std::vector<Event> read_events(const std::filesystem::path& dir) { return qy::qrlog::load(log_path(dir), kForm); }

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace quillory::qr_telemetry
