/*
 * Turns log calls into single lines on standard error and in test captures. One process-wide State
 * holds the filter, the sink and the captures behind a shared mutex. A Logger gets its target's
 * level from resolve and caches it against a generation counter, which set_filter raises so that
 * old caches lapse. A message that passes goes to emit, which escapes it, copies the sink and
 * capture pointers under the lock and writes after letting go. Both outputs build their line in
 * append_line. parse_filter and filter_problem split the filter text with the same helper, so they
 * agree on what a directive is.
 */
#include "lib/log/log.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <shared_mutex>

#include <spdlog/details/log_msg.h>
#include <spdlog/formatter.h>
#include <spdlog/sinks/ansicolor_sink.h>

#include "lib/log/filter_check.hpp"

namespace qy::log {

namespace detail {
// Logger stores this value plus one beside its cached level, so a cache of 0 never matches, even
// at generation 0.
std::atomic<std::uint64_t> generation{0};
}

// Shared by the Capture, the State list and any emit under way, so a thread that copied the list
// can still add its line after the Capture is gone. It has its own mutex because emit adds lines
// without holding the State lock.
struct Capture::Sink {
  mutable std::mutex mu;
  std::vector<std::string> lines;
};

namespace {

struct State {
  // Guards the three fields below: shared for emit, resolve and current_filter, exclusive for
  // whatever changes them. It is not recursive, so no holder may call set_filter.
  std::shared_mutex mu;
  Filter filter;
  // Null before init and after shutdown; emit then writes to the captures alone.
  std::shared_ptr<spdlog::sinks::sink> stderr_sink;
  std::vector<std::shared_ptr<Capture::Sink>> captures;
};

// Built on the first call, which C++ makes thread-safe, so logging also works from static
// constructors.
State& state() {
  static State* s = new State();  // never destroyed: threads may log during exit
  return *s;
}

std::string lower(std::string_view s) {
  std::string out(s);
  // tolower is undefined for negative values, and char may be signed, hence the cast to unsigned
  // char.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The result points into the caller's text and must not outlive it.
std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Calls f with each comma-separated directive of a filter, trimmed, empty
// ones skipped.
template <class F>
void for_each_directive(std::string_view spec, F&& f) {
  std::size_t i = 0;
  // The bound is <= so that the piece after a last comma, or an empty spec, gets its pass: "a,"
  // visits "a" at 0, then an empty piece at 2, which is skipped, and i becomes 3. substr accepts a
  // start equal to the size, but throws beyond it.
  while (i <= spec.size()) {
    std::size_t j = spec.find(',', i);
    if (j == std::string_view::npos) j = spec.size();
    std::string_view item = trim_ascii(spec.substr(i, j - i));
    i = j + 1;
    if (!item.empty()) f(item);
  }
}

spdlog::level::level_enum to_spd(Level l) {
  switch (l) {
    case Level::trace: return spdlog::level::trace;
    case Level::debug: return spdlog::level::debug;
    case Level::info: return spdlog::level::info;
    case Level::warn: return spdlog::level::warn;
    case Level::error: return spdlog::level::err;
    case Level::off: return spdlog::level::off;
  }
  return spdlog::level::off;
}

// Undoes to_spd for each Level, so the formatter gets back the level emit was given. critical has
// no Level of its own and reads as error.
Level from_spd(spdlog::level::level_enum l) {
  switch (l) {
    case spdlog::level::trace: return Level::trace;
    case spdlog::level::debug: return Level::debug;
    case spdlog::level::info: return Level::info;
    case spdlog::level::warn: return Level::warn;
    case spdlog::level::err:
    case spdlog::level::critical: return Level::error;
    default: return Level::off;
  }
}

// "2025-01-02T03:04:05.123456Z ", then the level padded to five, then
// " target: message". Returns the offsets of the level word.
std::pair<std::size_t, std::size_t> append_line(std::string& out,
                                                std::chrono::system_clock::time_point t,
                                                std::string_view target, Level level,
                                                std::string_view message) {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(us / 1'000'000);
  long frac = static_cast<long>(us % 1'000'000);
  // Division rounds toward zero, so a time before 1970 leaves a negative remainder. One
  // microsecond before the epoch gives secs 0 and frac -1, corrected to -1 and 999999.
  if (frac < 0) frac += 1'000'000, --secs;
  std::tm tm{};
  // gmtime_r fills the caller's tm; gmtime would share one static buffer between threads.
  gmtime_r(&secs, &tm);
  fmt::format_to(std::back_inserter(out), "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z ",
                 tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                 frac);
  std::string_view name = level_name(level);
  // INFO gets one space and ERROR none. The min keeps the unsigned subtraction from wrapping if a
  // name were longer than five.
  out.append(5 - std::min<std::size_t>(5, name.size()), ' ');
  std::size_t start = out.size();
  out.append(name);
  std::size_t end = out.size();
  out.push_back(' ');
  out.append(target);
  out.append(": ");
  out.append(message);
  return {start, end};
}

class LineFormatter final : public spdlog::formatter {
 public:
  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
    std::string line;
    auto [start, end] =
        append_line(line, msg.time, std::string_view(msg.logger_name.data(), msg.logger_name.size()),
                    from_spd(msg.level), std::string_view(msg.payload.data(), msg.payload.size()));
    // The line feed is added here and not in append_line, so captured lines and format_line have
    // none.
    line.push_back('\n');
    // The colour sink paints this byte range of the formatted buffer. The offsets count from the
    // start of line, so they fit because the sink hands over an empty dest.
    msg.color_range_start = start;
    msg.color_range_end = end;
    dest.append(line.data(), line.data() + line.size());
  }
  // The formatter holds no state, so a new one serves as a copy.
  std::unique_ptr<spdlog::formatter> clone() const override {
    return std::make_unique<LineFormatter>();
  }
};

bool is_control(char c) {
  // Without the cast, bytes from 0x80 up could be negative and would pass as below 0x20.
  auto u = static_cast<unsigned char>(c);
  return u < 0x20 || u == 0x7f;
}

// The length of the UTF-8 sequence at s[i] when its lead and continuation
// bytes are all there; 0 otherwise.
std::size_t utf8_length_at(std::string_view s, std::size_t i) {
  auto u = static_cast<unsigned char>(s[i]);
  std::size_t n = u >= 0xF0 && u <= 0xF4 ? 4 : u >= 0xE0 ? 3 : u >= 0xC2 && u < 0xE0 ? 2 : 0;
  // A sequence cut off by the end of s counts as absent, which also keeps the loop below inside s.
  if (n == 0 || i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k)
    if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 0;
  return n;
}

// C1 controls (U+0080-U+009F) and the line and paragraph separators
// (U+2028, U+2029): terminals act on the first, and JavaScript and some
// viewers break lines at the others.
bool is_wide_control(std::string_view seq) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(seq[k]); };
  // U+0080 to U+009F are encoded as C2 80 to C2 9F. The caller has already checked the
  // continuation byte, so the upper bound is enough.
  if (seq.size() == 2) return b(0) == 0xC2 && b(1) <= 0x9F;
  return seq.size() == 3 && b(0) == 0xE2 && b(1) == 0x80 && (b(2) == 0xA8 || b(2) == 0xA9);
}

// Plain ASCII text without control bytes is written as it is; anything
// else goes through escape_controls.
bool may_need_escape(std::string_view s) {
  // Lets most plain messages skip the copy. A byte from 0x80 up may belong to a wide control, so
  // it takes the slow path even when, as with an accented letter, nothing changes.
  return std::any_of(s.begin(), s.end(), [](char c) { return is_control(c) || static_cast<unsigned char>(c) >= 0x80; });
}

}  // namespace

std::string escape_controls(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 8);
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    auto u = static_cast<unsigned char>(c);
    if (u >= 0x80) {
      std::size_t n = utf8_length_at(s, i);
      if (n == 0) {
        // Terminals in 8-bit mode act on these single bytes as C1 controls; other stray bytes are
        // copied as they are.
        if (u <= 0x9F) fmt::format_to(std::back_inserter(out), "\\x{:02x}", u);
        else out.push_back(c);
        continue;
      }
      std::string_view seq = s.substr(i, n);
      // The loop's own ++i steps over the last byte of the sequence.
      i += n - 1;
      if (!is_wide_control(seq)) {
        out.append(seq);
        continue;
      }
      // U+0080-U+009F are C2 xx; U+2028 and U+2029 are E2 80 A8/A9.
      unsigned cp = n == 2 ? static_cast<unsigned char>(seq[1]) : 0x2000u + (static_cast<unsigned char>(seq[2]) - 0x80u);
      fmt::format_to(std::back_inserter(out), "\\u{:04x}", cp);
      continue;
    }
    if (!is_control(c)) {
      out.push_back(c);
      continue;
    }
    switch (c) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: fmt::format_to(std::back_inserter(out), "\\x{:02x}", u);
    }
  }
  return out;
}

std::optional<Level> parse_level(std::string_view s) {
  // Trimming matters after an equals sign: "a = debug" hands over " debug". Whole words are
  // compared, so "warning" is no level.
  std::string l = lower(trim_ascii(s));
  if (l == "trace") return Level::trace;
  if (l == "debug") return Level::debug;
  if (l == "info") return Level::info;
  if (l == "warn") return Level::warn;
  if (l == "error") return Level::error;
  if (l == "off") return Level::off;
  return std::nullopt;
}

// append_line pads to five columns, the length of the longest name here.
std::string_view level_name(Level l) {
  switch (l) {
    case Level::trace: return "TRACE";
    case Level::debug: return "DEBUG";
    case Level::info: return "INFO";
    case Level::warn: return "WARN";
    case Level::error: return "ERROR";
    case Level::off: return "OFF";
  }
  return "OFF";
}

Level Filter::level_for(std::string_view target) const {
  Level best = default_level;
  std::size_t best_len = 0;
  bool found = false;
  for (const auto& [prefix, level] : targets) {
    // The prefix "a::b" matches "a::b" and "a::b::c" but not "a::bc", where the two characters
    // after it are not "::".
    bool match = target.size() >= prefix.size() && target.substr(0, prefix.size()) == prefix &&
                 (target.size() == prefix.size() || target.substr(prefix.size(), 2) == "::");
    // Longest prefix wins; among equal prefixes the later directive wins.
    if (match && (!found || prefix.size() >= best_len)) {
      best = level;
      best_len = prefix.size();
      found = true;
    }
  }
  return best;
}

Filter parse_filter(std::string_view spec, std::vector<std::string>* ignored) {
  Filter f;
  for_each_directive(spec, [&](std::string_view item) {
    std::size_t eq = item.find('=');
    if (eq == std::string_view::npos) {
      // A later bare level replaces an earlier one: "debug,warn" leaves warn as the default.
      if (auto l = parse_level(item))
        f.default_level = *l;
      else
        f.targets.emplace_back(std::string(item), Level::trace);
      return;
    }
    std::string_view target = trim_ascii(item.substr(0, eq));
    auto l = parse_level(item.substr(eq + 1));
    // Both "a=loud" and "=debug" end here: skipped, and listed if the caller gave a vector.
    if (!l || target.empty()) {
      if (ignored) ignored->emplace_back(item);
      return;
    }
    // Order is kept, since level_for lets the later of two equal prefixes win.
    f.targets.emplace_back(std::string(target), *l);
  });
  return f;
}

std::optional<std::string> filter_problem(std::string_view spec) {
  std::optional<std::string> first;
  for_each_directive(spec, [&](std::string_view item) {
    // for_each_directive cannot be stopped early, so the remaining directives are passed over once
    // one is refused.
    if (first) return;
    std::size_t eq = item.find('=');
    // "inof" is refused, being neither a level nor a path with "::"; "a::b" passes, and
    // "a::b=loud" is refused for its level.
    bool fine = eq == std::string_view::npos
                    ? parse_level(item) || item.find("::") != std::string_view::npos
                    : !trim_ascii(item.substr(0, eq)).empty() && parse_level(item.substr(eq + 1));
    if (!fine) first = std::string(item);
  });
  return first;
}

std::optional<Style> parse_style(std::string_view s) {
  std::string l = lower(trim_ascii(s));
  if (l == "auto") return Style::automatic;
  if (l == "always") return Style::always;
  if (l == "never") return Style::never;
  return std::nullopt;
}

void set_filter(const Filter& filter) {
  auto& s = state();
  std::unique_lock lock(s.mu);
  s.filter = filter;
  // Raised after the filter is stored and under the same lock, so a Logger that sees the new
  // number resolves against the new filter. One that still saw the old number looks again on its
  // next call.
  detail::generation.fetch_add(1, std::memory_order_acq_rel);
}

Filter current_filter() {
  auto& s = state();
  std::shared_lock lock(s.mu);
  return s.filter;
}

void init(const Filter& filter, Style style) {
  auto sink = std::make_shared<spdlog::sinks::ansicolor_stderr_sink_mt>(
      style == Style::always  ? spdlog::color_mode::always
      : style == Style::never ? spdlog::color_mode::never
                              : spdlog::color_mode::automatic);
  sink->set_formatter(std::make_unique<LineFormatter>());
  // Logger::enabled has already filtered by the time emit runs, so the sink lets every level
  // through.
  sink->set_level(spdlog::level::trace);
  {
    auto& s = state();
    // Held in an inner block because set_filter below locks the same mutex and would deadlock.
    std::unique_lock lock(s.mu);
    s.stderr_sink = std::move(sink);
  }
  set_filter(filter);
}

// The sink is taken out under the lock and flushed outside it. A second call finds null and does
// nothing; an emit already under way finishes on its own copy of the pointer.
void shutdown() {
  auto& s = state();
  std::shared_ptr<spdlog::sinks::sink> old;
  {
    std::unique_lock lock(s.mu);
    old = std::move(s.stderr_sink);
  }
  if (old) old->flush();
}

void init() {
  const char* spec = std::getenv("QUILLORY_LOG");
  const char* style_env = std::getenv("QUILLORY_LOG_STYLE");
  std::vector<std::string> ignored;
  // An unset variable reads as empty text, which gives the default level info.
  Filter filter = parse_filter(spec ? spec : "", &ignored);
  Style style = Style::automatic;
  if (style_env)
    if (auto st = parse_style(style_env)) style = *st;
  init(filter, style);
  Logger self("qy::log");
  // Reported after init so that the new sink shows them. They pass through the filter just set, so
  // "off" hides them too.
  for (const auto& d : ignored) self.warn("ignoring QUILLORY_LOG directive {}", d);
}

namespace detail {

Level resolve(std::string_view target) {
  auto& s = state();
  std::shared_lock lock(s.mu);
  return s.filter.level_for(target);
}

void emit(std::string_view target, Level level, std::string_view raw) {
  // Logged values come from outside (peer names, paths, headers): a line
  // feed or an escape byte in them must not start a forged line or drive
  // the terminal, so control bytes are written as escapes.
  std::string escaped;
  // Views either raw or escaped; escaped is declared outside the if so that it lives as long as
  // this view.
  std::string_view message = raw;
  if (may_need_escape(raw)) {
    escaped = escape_controls(raw);
    message = escaped;
  }
  auto& s = state();
  std::shared_ptr<spdlog::sinks::sink> sink;
  std::vector<std::shared_ptr<Capture::Sink>> captures;
  {
    // Copying the shared_ptrs keeps the sinks alive after the lock is released, so slow output
    // does not hold up a filter change.
    std::shared_lock lock(s.mu);
    sink = s.stderr_sink;
    captures = s.captures;
  }
  if (sink) {
    // log_msg holds views, so target and message must last until sink->log returns.
    spdlog::details::log_msg msg(spdlog::string_view_t(target.data(), target.size()),
                                 to_spd(level),
                                 spdlog::string_view_t(message.data(), message.size()));
    sink->log(msg);
  }
  if (!captures.empty()) {
    // Formatted once, so all captures get the same text; its time is read separately from the one
    // in msg and may differ slightly.
    std::string line = format_line(target, level, message);
    for (auto& c : captures) {
      std::lock_guard lock(c->mu);
      c->lines.push_back(line);
    }
  }
}

}  // namespace detail

// Does no escaping itself; emit passes a message that is already escaped.
std::string format_line(std::string_view target, Level level, std::string_view message) {
  std::string line;
  append_line(line, std::chrono::system_clock::now(), target, level, message);
  return line;
}

Capture::Capture() : sink_(std::make_shared<Sink>()) {
  auto& s = state();
  std::unique_lock lock(s.mu);
  s.captures.push_back(sink_);
}

// The delegated constructor has finished before this body runs, so if anything here throws, the
// destructor still takes the sink off the list.
Capture::Capture(std::string_view filter_spec) : Capture() {
  saved_ = current_filter();
  set_filter(parse_filter(filter_spec));
}

Capture::~Capture() {
  // Done before the lock below, as set_filter takes the same mutex. Captures with a filter must
  // end in reverse order of creation, or an older saved filter is overwritten by a later one.
  if (saved_) set_filter(*saved_);
  auto& s = state();
  std::unique_lock lock(s.mu);
  std::erase(s.captures, sink_);
}

std::vector<std::string> Capture::lines() const {
  std::lock_guard lock(sink_->mu);
  return sink_->lines;
}

// Searches whole formatted lines, so needle may also match the level or the target, but not text
// spanning two lines.
bool Capture::contains(std::string_view needle) const {
  std::lock_guard lock(sink_->mu);
  return std::any_of(sink_->lines.begin(), sink_->lines.end(),
                     [&](const std::string& l) { return l.find(needle) != std::string::npos; });
}

void Capture::clear() {
  std::lock_guard lock(sink_->mu);
  sink_->lines.clear();
}

}  // namespace qy::log
