/*
 * Renders the dashboard as one HTML string from the status and event documents. The small readers
 * member, number_of and text_of replace missing or mistyped fields with defaults, so an incomplete
 * document still gives a complete page. Text taken from the documents passes through esc before it
 * is appended, and numbers go through formatters that cope with values out of range. Nothing is
 * stored between calls: the same documents and time give the same page.
 */
#include "brightwick/page.hpp"

#include <cmath>
#include <cstdint>
#include <limits>

#include "brightwick/style.hpp"
#include "lib/json/writer.hpp"
#include "lib/text/escape.hpp"
#include "lib/text/text.hpp"
#include "lib/text/unicode.hpp"

namespace brightwick {

namespace {

constexpr std::size_t kShownEvents = 50;
constexpr std::size_t kRawChars = 200;

// Returns null for a missing field and also when obj is not an object. The pointer refers into obj
// and is valid only as long as obj is unchanged.
const nlohmann::json* member(const nlohmann::json& obj, const char* name) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(name);
  return it == obj.end() ? nullptr : &*it;
}

double number_of(const nlohmann::json& obj, const char* name) {
  const auto* v = member(obj, name);
  return v && v->is_number() ? v->get<double>() : 0;
}

std::string text_of(const nlohmann::json& obj, const char* name, const char* fallback) {
  const auto* v = member(obj, name);
  return v && v->is_string() ? v->get<std::string>() : fallback;
}

// Gives the CSS class for a state: lower case to match the style rules, and escaped because it is
// written inside an attribute.
std::string state_class(const std::string& state) { return esc(qy::text::to_lower(state)); }

// The first n characters of s (s is valid UTF-8: it came from a JSON text).
std::string first_chars(const std::string& s, std::size_t n) {
  std::size_t pos = 0;
  // Steps by code point, so the cut cannot fall inside a multi-byte character. A shorter text is
  // returned whole.
  for (std::size_t k = 0; k < n && pos < s.size(); ++k) qy::text::next_code_point(s, pos);
  return s.substr(0, pos);
}

// Appends label and value as they are, without escaping. The callers pass literals and formatted
// numbers; other text would have to go through esc first.
void metric(std::string& out, const char* label, const std::string& value) {
  out += "<div class=\"metric\"><div class=\"metric-label\">";
  out += label;
  out += "</div><div class=\"metric-value\">";
  out += value;
  out += "</div></div>";
}

}  // namespace

// The single quote can stay because the page writes its attributes in double quotes.
std::string esc(std::string_view text) { return qy::text::html_escape(text, qy::text::Apostrophe::keep); }

// Fractions are cut off, and negative or non-finite times count as 0: 3725.9 gives "01:02:05".
std::string clock_text(double t) {
  if (!std::isfinite(t)) t = 0;
  t = std::max(t, 0.0);
  // Values at or past 2^64 saturate.
  const std::uint64_t whole =
      t >= 18446744073709551616.0 ? std::numeric_limits<std::uint64_t>::max() : static_cast<std::uint64_t>(t);
  // Drops whole days, so 90061 s, a day and 3661 s, shows as "01:01:01".
  const std::uint64_t s = whole % 86400;
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02u:%02u:%02u", static_cast<unsigned>(s / 3600),
                static_cast<unsigned>(s % 3600 / 60), static_cast<unsigned>(s % 60));
  return buf;
}

std::string number_text(double v) { return qy::json::display_f64(v); }

std::string cache_age(double now, double timestamp) {
  // A timestamp in the future gives 0. std::max returns its first argument when that is NaN, so a
  // NaN passes through and is caught below, before the cast to an integer.
  const double d = std::floor(std::max(now - timestamp, 0.0));
  std::int64_t n = 0;
  // Converting a double that does not fit the integer is undefined behaviour, so NaN and values
  // from 2^63 up are settled before the cast.
  if (std::isnan(d)) n = 0;
  else if (d >= 9223372036854775808.0) n = std::numeric_limits<std::int64_t>::max();
  else n = static_cast<std::int64_t>(d);
  return std::to_string(n) + "s";
}

std::string render_page(const nlohmann::json& status, const nlohmann::json& events, double now) {
  // Only a boolean true counts as online; a missing field, a number or a string shows OFFLINE.
  const bool online = [&] {
    const auto* v = member(status, "online");
    return v && v->is_boolean() && v->get<bool>();
  }();
  // Anything but an array counts as no events, which also keeps the loop further down from
  // indexing it.
  const std::size_t event_count = events.is_array() ? events.size() : 0;
  std::string out;
  out.reserve(32 * 1024);
  out += "<!DOCTYPE html><html lang=\"en\"><head><meta charset=\"UTF-8\">";
  out += "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1.0\">";
  out += "<meta http-equiv=\"refresh\" content=\"2\">";
  out += "<title>Flurn Live — Zantor</title>";
  out += "<style>\n";
  out += kStyleRules;
  out += "    </style>";
  out += "</head><body>";
  out += "<div class=\"event-indicator\">" + clock_text(now) + " | " + std::to_string(event_count) + " events</div>";
  out += "<div class=\"container\"><div class=\"header\"><h1>🔥 Flurn Live — Zantor</h1>";
  out += "<div class=\"live-status-row\">";
  out += std::string("<div class=\"dot\" style=\"background:") + (online ? "#22c55e" : "#dc2626") + "\"></div><span>" +
         (online ? "LIVE" : "OFFLINE") + "</span><span>" + number_text(number_of(status, "total_crates")) +
         " crates</span><span>server-rendered</span>";
  out += "</div></div>";
  out += "<div class=\"metrics-grid\">";
  metric(out, "Total Records", number_text(number_of(status, "total_records")));
  metric(out, "Total Crates", number_text(number_of(status, "total_crates")));
  metric(out, "Started", number_text(number_of(status, "started_count")));
  metric(out, "Ended", number_text(number_of(status, "ended_count")));
  metric(out, "In Progress", number_text(number_of(status, "unique_steps_in_progress")));
  // A status without a timestamp reads as 0, so the age shown is then the full value of now.
  metric(out, "Cache Age", cache_age(now, number_of(status, "timestamp")));
  out += "</div><div class=\"grid\">";
  out += "<div class=\"card\"><h3>📦 Active Projects</h3><div class=\"status-badges\">";
  const nlohmann::json* crates = member(status, "crate_states");
  // Guards both walks over the crates: the badges here and the cards after them.
  const bool any_crate = crates && crates->is_object() && !crates->empty();
  if (!any_crate) {
    out += "no crate state yet";
  } else {
    for (const auto& [name, summary] : crates->items()) {
      const std::string state = text_of(summary, "state", "unknown");
      out += "<span class=\"badge badge-" + state_class(state) + "\">" + esc(name) + ": " + esc(state) + "</span>";
    }
  }
  out += "</div><div style=\"margin-top:1rem\">";
  if (any_crate)
    for (const auto& [name, summary] : crates->items())
      out += "<div class=\"crate-card\"><div class=\"crate-name\">" + esc(name) + "</div><div class=\"crate-meta\">" +
             esc(text_of(summary, "state", "unknown")) + " | " + number_text(number_of(summary, "total_events")) +
             " events | " + clock_text(number_of(summary, "timestamp")) + "</div></div>";
  out += "</div></div>";
  out += "<div class=\"card\"><h3>📈 Build Activity Timeline</h3><div class=\"timeline-track\">";
  if (event_count == 0) out += "<div style=\"color:#666;padding:1rem;\">no events yet</div>";
  for (std::size_t k = 0; k < std::min(event_count, kShownEvents); ++k) {
    // Walks back from the end of the array, so the last event comes first. With 120 events the
    // loop shows indexes 119 down to 70.
    const auto& e = events[event_count - 1 - k];
    const std::string state = text_of(e, "state", "unknown");
    // at_ns is in nanoseconds and clock_text takes seconds. The raw text is shortened before it is
    // escaped; the other way round, the cut could split an entity such as "&lt;".
    out += "<div class=\"event-item " + state_class(state) + "\"><strong>" + clock_text(number_of(e, "at_ns") / 1e9) +
           "</strong> <span class=\"crate-name\">" + esc(text_of(e, "crate", "?")) + "</span>: " + esc(state) + " | " +
           esc(first_chars(text_of(e, "raw", ""), kRawChars)) + "</div>";
  }
  out += "</div></div></div>";
  out += "<div class=\"controls\"><h3>🔧 Build Control</h3>";
  // Plain forms, as the page has no script. The handler answers with a redirect back to this page.
  out += "<form method=\"post\" action=\"/flurn/zantor/?do=start\" style=\"display:inline\"><button>▶ Start Build</button></form>";
  out += "<form method=\"post\" action=\"/flurn/zantor/?do=stop\" style=\"display:inline\"><button>⏹ Stop Build</button></form>";
  out += "<span style=\"margin-left:1rem;color:#94a3b8\">API via 127.0.0.1:8080 · refreshes every 2s</span>";
  out += "</div></div></body></html>";
  return out;
}

}  // namespace brightwick
