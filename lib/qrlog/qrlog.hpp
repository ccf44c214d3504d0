// The QR telemetry log (docs/qr-telemetry.md): one compact JSON event per
// line, written by the paste server and by the QR chain worker, each in its
// own member order, and read by both. Appends go through
// qy::fs::append_lines_locked; each program passes how many lines a trim
// keeps.
// Thread-safety: every function may run from any thread and process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace qy::qrlog {

// A log larger than this is trimmed before the next append.
inline constexpr std::uint64_t kTrimAbove = 524288;
// A log that another writer let grow is read from its last this-many bytes.
inline constexpr std::size_t kReadCap = 8u << 20;

// Whose line:
//   server  ts at source kind bytes chunks chunk_size ec qr_versions label
//           detail ok ms; "kind" must be there; "ts" may be negative.
//   worker  ts at day source kind ok bytes chunks chunk_size ec qr_versions
//           label ms detail; every member may be left out; "ts" is not
//           negative.
// Either reads the other's lines (members it does not know are skipped);
// neither reads a line that is not valid UTF-8.
enum class Form { server, worker };

struct Event {
  std::int64_t ts = 0;   // ms since 1970 UTC
  std::uint64_t at = 0;  // whole seconds
  std::string day;       // YYYY-MM-DD of at; only the worker writes it
  std::string source;
  std::string kind;
  std::uint64_t bytes = 0;
  std::uint64_t chunks = 0;
  std::uint64_t chunk_size = 0;
  std::string ec;
  std::vector<std::uint8_t> qr_versions;
  std::string label;
  std::string detail;
  bool ok = true;
  std::uint64_t ms = 0;
  bool operator==(const Event&) const = default;
};

// The line without its line feed.
std::string line(const Event& e, Form form);
// One line (or any JSON text) read back, not normalised; an error text for
// one that is not such an event.
std::expected<Event, std::string> read_line(std::string_view text, Form form);
// The members as a generic value (sorted when dumped).
nlohmann::json to_generic(const Event& e, Form form);

// ts and at from each other (seconds past what milliseconds hold saturate),
// an empty ec "M". Then the server takes an empty source as "forge"; the
// worker also fills day from a non-zero at and takes an empty source as
// "chain" when at is set, else "forge".
void normalize(Event& e, Form form);

// Every readable line of the log's last kReadCap bytes, normalised, in file
// order; never fails (a missing or unreadable log has none).
std::vector<Event> load(const std::filesystem::path& log, Form form);

// How many of the newest of n lines a trim keeps.
using Keep = std::function<std::size_t(std::size_t n)>;

// Appends the events as lines, creating the log's directory when needed
// and trimming a log above kTrimAbove bytes first. Nothing for no events.
// The number written, or the operating system's error text.
std::expected<std::size_t, std::string> append(const std::filesystem::path& log, std::span<const Event> events,
                                               Form form, const Keep& keep);

}  // namespace qy::qrlog
