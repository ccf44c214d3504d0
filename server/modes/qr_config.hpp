// The QR forge settings: chunk size, error-correction level and label, kept
// per server in "<state dir>/config.json", and the QR state directory that
// also holds the telemetry log.
// Pure functions and whole-file reads/replaces; safe from any thread (two
// saves at once: the last rename wins).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace quillory::qr_forge {

inline constexpr std::uint64_t kMinChunk = 48;
inline constexpr std::uint64_t kMaxChunk = 1200;
inline constexpr std::uint64_t kDefaultChunk = 300;
inline constexpr std::uint64_t kMaxText = 16384;
inline constexpr std::size_t kMaxLabel = 48;
inline constexpr std::string_view kLevels[] = {"L", "M", "Q", "H"};

struct Config {
  std::uint64_t chunk_size = kDefaultChunk;
  std::string ec = "M";
  std::string label;

  // Chunk size clamped to 48..1200, level one of L/M/Q/H (else M), label
  // cut to 48 characters and then trimmed.
  static Config sanitized(const Config& config);
  bool operator==(const Config&) const = default;
};

// Why a label cannot travel in a frame: "|" separates the frame fields and
// a control character (a line feed above all) splits or garbles the line.
// Empty when the label is fine.
std::string label_problem(std::string_view label);

// QR_STATE_DIR verbatim when set, else ".qr-forge" in the server's spool.
std::filesystem::path state_dir();

// Never fails: anything unreadable gives the defaults.
Config load_config_from(const std::filesystem::path& dir);
// Saves the record as given (callers sanitise first), replacing config.json
// through a unique temporary; the error is the operating system's text.
std::expected<void, std::string> save_config_to(const std::filesystem::path& dir, const Config& config);

// The file's bytes: two-space indented JSON, members in declared order,
// no final line feed.
std::string config_file_text(const Config& config);
// {"chunk_size":…,"ec":…,"label":…} for answers (sorted members).
std::string config_json(const Config& config);

}  // namespace quillory::qr_forge
