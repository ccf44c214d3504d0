/*
 * Turns environment texts into the server's limits. Texts are read by scaled(), and positive()
 * keeps the default when a variable is absent, unreadable or zero. bounds() reads the process
 * environment once and then hands out the same object; set_bounds() puts its own values there
 * instead.
 */
#include "server/core/bounds.hpp"

#include <algorithm>
#include <charconv>
#include <mutex>
#include <thread>

#include "lib/http/server.hpp"
#include "lib/text/text.hpp"

namespace quillory::core {

namespace {

// units and factors run in parallel: in "2K" the K is at position 0 of "KMG", so 2 is multiplied
// by 1,024. With empty units no suffix matches, so factors is not touched and may be null.
std::optional<std::uint64_t> scaled(std::string_view text, std::string_view units,
                                    const std::uint64_t* factors) {
  text = qy::text::trim(text);
  std::uint64_t factor = 1;
  if (!text.empty()) {
    const auto at = units.find(text.back());
    if (at != std::string_view::npos) {
      factor = factors[at];
      text.remove_suffix(1);
    }
  }
  // A lone suffix such as "K" is empty by now and is refused here.
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // The number must fill the whole text: "1.5K" stops at the point and "12 M" at the space, so
  // both are refused.
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  // Checked by division because the product would wrap: "17179869184G" is exactly 2^64 and is
  // refused, while one less fits.
  if (n > UINT64_MAX / factor) return std::nullopt;
  return n * factor;
}

// A positive value, else the default.
void positive(const EnvLookup& env, const char* name, std::uint64_t& field,
              std::optional<std::uint64_t> (*parse)(std::string_view)) {
  auto v = env(name);
  if (!v) return;
  if (auto n = parse(*v); n && *n > 0) field = *n;
}

struct Global {
  std::once_flag once;
  Bounds b;
};
Global& global() {
  static Global g;
  return g;
}

}  // namespace

unsigned Bounds::preview_slots() const {
  // Capped at 65,536 before the cast, so a huge count cannot wrap to a small one.
  if (previews > 0) return static_cast<unsigned>(std::min<std::uint64_t>(previews, 1u << 16));
  return qy::http::usable_cpus();
}

std::optional<std::uint64_t> parse_size(std::string_view text) {
  static constexpr std::uint64_t f[] = {std::uint64_t{1} << 10, std::uint64_t{1} << 20, std::uint64_t{1} << 30};
  return scaled(text, "KMG", f);
}

std::optional<std::uint64_t> parse_age_seconds(std::string_view text) {
  static constexpr std::uint64_t f[] = {1, 60, 3600, 86'400};
  return scaled(text, "smhd", f);
}

namespace {
std::optional<std::uint64_t> parse_count(std::string_view text) { return scaled(text, "", nullptr); }
}  // namespace

Bounds read_bounds(const EnvLookup& env) {
  Bounds b;
  positive(env, "ARCHIVE_XZ_MEMORY", b.xz_memory, parse_size);
  positive(env, "ARCHIVE_DECODED_LIMIT", b.archive_decoded, parse_size);
  positive(env, "ARCHIVE_SESSION_CACHE", b.session_cache, parse_size);
  positive(env, "ARCHIVE_SESSION_BUDGET", b.session_budget, parse_size);
  positive(env, "ARCHIVE_SESSION_MAX_AGE", b.session_max_age_seconds, parse_age_seconds);
  positive(env, "ARCHIVE_PREVIEWS", b.previews, parse_count);
  positive(env, "FILE_VIEW_LIMIT", b.file_view, parse_size);
  positive(env, "INPUT_LIMIT", b.input, parse_size);
  positive(env, "PASTE_WORK_BUDGET", b.paste_work, parse_size);
  positive(env, "PASTE_WORK_CLIENT_PERCENT", b.paste_work_client_percent, parse_count);
  positive(env, "PASTE_WORK_ANONYMOUS_PERCENT", b.paste_work_anonymous_percent, parse_count);
  // A percentage above 100 becomes 100 and does not fall back to the default.
  b.paste_work_client_percent = std::min<std::uint64_t>(b.paste_work_client_percent, 100);
  b.paste_work_anonymous_percent = std::min<std::uint64_t>(b.paste_work_anonymous_percent, 100);
  positive(env, "PASTE_READ_AHEAD", b.read_ahead, parse_size);
  positive(env, "PASTE_MAX_CONNECTIONS", b.max_connections, parse_count);
  positive(env, "PASTE_BODY_THREADS", b.body_threads, parse_count);
  positive(env, "PASTE_BODY_CLIENT_PERCENT", b.body_client_percent, parse_count);
  positive(env, "PASTE_BODY_ANONYMOUS_PERCENT", b.body_anonymous_percent, parse_count);
  b.body_client_percent = std::min<std::uint64_t>(b.body_client_percent, 100);
  b.body_anonymous_percent = std::min<std::uint64_t>(b.body_anonymous_percent, 100);
  // 0 is a wait too: none.
  if (auto v = env("PASTE_WORK_WAIT"))
    if (auto n = parse_age_seconds(*v)) b.paste_work_wait_seconds = std::min<std::uint64_t>(*n, 3600);
  return b;
}

const Bounds& bounds() {
  Global& g = global();
  std::call_once(g.once, [&] { g.b = read_bounds(process_env); });
  return g.b;
}

void set_bounds(const Bounds& b) {
  Global& g = global();
  // Uses up the flag, so that a later first call of bounds() does not overwrite these values from
  // the environment.
  std::call_once(g.once, [] {});
  g.b = b;
}

}  // namespace quillory::core
