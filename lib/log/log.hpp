// Logging for every program: qy::log::init() sends lines to standard error,
// filtered by QUILLORY_LOG (default "info"; "debug", "warn", "trace",
// "error", "off", and comma-separated target=level pairs where the most
// specific target prefix wins) and coloured per QUILLORY_LOG_STYLE ("auto",
// "always", "never"). Each line names its target module:
//   2025-01-02T03:04:05.123456Z  INFO quillory::ipfs: message
//
// Use: qy::log::Logger log{"quillory::ipfs"}; log.info("got {}", n);
// A filtered-out call costs two atomic loads; arguments are not formatted.
// Everything here is thread-safe. Before init() nothing is written (but
// capture sinks still see lines at the current filter, default "info").
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/core.h>

namespace qy::log {

enum class Level : int { trace = 0, debug = 1, info = 2, warn = 3, error = 4, off = 5 };

std::optional<Level> parse_level(std::string_view s);  // case-insensitive
std::string_view level_name(Level l);                  // "TRACE" .. "ERROR", "OFF"

// A parsed filter: a default level and target prefixes with their levels.
struct Filter {
  Level default_level = Level::info;
  std::vector<std::pair<std::string, Level>> targets;  // as given

  // The level of the longest matching prefix. A prefix matches a target that
  // equals it or continues with "::".
  Level level_for(std::string_view target) const;
  bool operator==(const Filter&) const = default;
};

// Parses a QUILLORY_LOG value. Empty input gives "info". A bare word that is
// not a level names a target enabled at trace. Directives with an unknown
// level are skipped and listed in `ignored`.
Filter parse_filter(std::string_view spec, std::vector<std::string>* ignored = nullptr);

enum class Style { automatic, always, never };
std::optional<Style> parse_style(std::string_view s);

// Installs the standard-error logger from the environment. Idempotent; a
// later call re-reads the environment.
void init();
// The same with explicit settings (for programs with their own options).
void init(const Filter& filter, Style style);

// Stops writing to standard error (capture sinks keep working).
void shutdown();

// Replaces the filter at run time; current_filter reads it.
void set_filter(const Filter& filter);
Filter current_filter();

namespace detail {
extern std::atomic<std::uint64_t> generation;  // bumped on every filter change
Level resolve(std::string_view target);
void emit(std::string_view target, Level level, std::string_view message);
}  // namespace detail

class Logger {
 public:
  explicit Logger(std::string target) : target_(std::move(target)) {}
  Logger(const Logger& o) : target_(o.target_) {}
  Logger& operator=(const Logger& o) {
    target_ = o.target_;
    cache_.store(0, std::memory_order_relaxed);
    return *this;
  }
  const std::string& target() const { return target_; }

  bool enabled(Level l) const {
    std::uint64_t g = detail::generation.load(std::memory_order_acquire);
    std::uint64_t cached = cache_.load(std::memory_order_relaxed);
    // Low byte: level; the rest: generation + 1 (0 means not cached yet).
    if ((cached >> 8) != g + 1) {
      cached = ((g + 1) << 8) | static_cast<std::uint64_t>(detail::resolve(target_));
      cache_.store(cached, std::memory_order_relaxed);
    }
    return l != Level::off && static_cast<int>(l) >= static_cast<int>(cached & 0xFF);
  }

  template <typename... Args>
  void log(Level l, fmt::format_string<Args...> f, Args&&... args) const {
    if (!enabled(l)) return;
    detail::emit(target_, l, fmt::format(f, std::forward<Args>(args)...));
  }
  template <typename... Args>
  void trace(fmt::format_string<Args...> f, Args&&... a) const { log(Level::trace, f, std::forward<Args>(a)...); }
  template <typename... Args>
  void debug(fmt::format_string<Args...> f, Args&&... a) const { log(Level::debug, f, std::forward<Args>(a)...); }
  template <typename... Args>
  void info(fmt::format_string<Args...> f, Args&&... a) const { log(Level::info, f, std::forward<Args>(a)...); }
  template <typename... Args>
  void warn(fmt::format_string<Args...> f, Args&&... a) const { log(Level::warn, f, std::forward<Args>(a)...); }
  template <typename... Args>
  void error(fmt::format_string<Args...> f, Args&&... a) const { log(Level::error, f, std::forward<Args>(a)...); }

 private:
  std::string target_;
  mutable std::atomic<std::uint64_t> cache_{0};
};

// Collects formatted lines (without colour) while alive, for tests. Lines are
// those that pass the current filter; use set_filter to widen it.
class Capture {
 public:
  Capture();
  // Also sets the filter from spec while alive, restoring the old one after.
  explicit Capture(std::string_view filter_spec);
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  std::vector<std::string> lines() const;
  // Lines containing needle.
  bool contains(std::string_view needle) const;
  void clear();

  struct Sink;

 private:
  std::shared_ptr<Sink> sink_;
  std::optional<Filter> saved_;
};

// Control bytes (below 0x20, 0x7f) as "\n", "\r", "\t" or "\x1b", C1 controls and U+2028/U+2029 as "\u009b",
// "\u2028", a stray byte 0x80-0x9F as "\x9b"; every logged message passes through this (one call, one line).
std::string escape_controls(std::string_view s);

// Formats one line as the stderr logger writes it (without colour).
std::string format_line(std::string_view target, Level level, std::string_view message);

}  // namespace qy::log
