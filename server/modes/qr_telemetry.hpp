// The QR telemetry log: one compact JSON event per line in "events.jsonl"
// of the QR state directory (or QR_TELEMETRY), appended by this server's
// QR routes and by the QR chain worker. The file format and its locking
// rule are written down in docs/qr-telemetry.md; lib/qrlog owns both, and
// this server writes the server form and trims to the newest ⌊n/2⌋ lines.
//
// Thread-safety: append may be called from any thread and from several
// processes at once (lib/qrlog appends through qy::fs::append_lines_locked).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/qrlog/qrlog.hpp"

namespace quillory::qr_telemetry {

inline constexpr std::size_t kMaxAppend = 64;
inline constexpr std::string_view kKinds[] = {"preview", "split", "verify", "save", "config", "scan"};

using Event = qy::qrlog::Event;

// Fills ts/at from each other, source "forge" and ec "M" when empty.
Event normalized(Event e);
// The server's rules for an event it is about to write; none when the kind
// is not one of the six.
std::optional<Event> sanitized(Event e, std::int64_t now_ms);

// One event read from JSON text: "kind" required, a wrong type or a
// repeated member makes it unreadable.
std::expected<Event, std::string> read_event(std::string_view json);
// The line without its line feed: 13 members in declared order.
std::string event_json(const Event& e);

std::filesystem::path log_path(const std::filesystem::path& dir);
// Appends at most 64 events (trimming first when the log is over 512 KiB),
// creating the log's directory when needed; the number written, or the
// operating system's error text.
std::expected<std::size_t, std::string> append(const std::filesystem::path& dir, const std::vector<Event>& events);
// Every readable event in file order, normalised. Never fails.
std::vector<Event> read_events(const std::filesystem::path& dir);

// Milliseconds since the epoch, now.
std::int64_t now_ms();

}  // namespace quillory::qr_telemetry
