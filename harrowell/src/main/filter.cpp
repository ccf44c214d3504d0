// The row filter shared by the home page and "/index.json", and the small
// page helpers (clock, state colours, template fill-in).
#include <chrono>

#include "harrowell/src/main/pages.hpp"
#include "lib/text/text.hpp"

namespace harrowell {

namespace {

// Selects index entries for the listings by text, state and limit, and supplies the helpers those
// pages lean on: query lookup, clock and age, state colour and template fill-in. The filter
// normalises its search text and status once, then walks the entries in order. No function here
// keeps state between calls.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

}  // namespace

// The pointers lead into entries, so the caller must keep that vector alive and unchanged while it
// uses them.
std::vector<const Entry*> filter(const std::vector<Entry>& entries, std::string_view q, std::string_view status,
                                 std::uint64_t limit, bool mirrors) {
  std::string needle(qy::text::trim(q));
  for (char& c : needle) c = lower(c);
  std::string wanted(qy::text::trim(status));
  for (char& c : wanted) c = upper(c);
  std::vector<const Entry*> out;
  std::string key;
  for (const Entry& e : entries) {
    // Tested against the matches so far, not the rows looked at; zero means no limit.
    if (limit != 0 && out.size() >= limit) break;
    if (!needle.empty()) {
      // Joined so that a needle may span the slash: "b/c" finds "ab/cd".
      key.assign(e.owner).append("/").append(e.name);
      for (char& c : key) c = lower(c);
      if (key.find(needle) == std::string::npos) continue;
    }
    // With no status asked for, mirrors decides. The test leans on the order of LedgerState:
    // mirror_only and what is declared after it are hidden, as is a label state_of does not know.
    // A named status or ALL ignores mirrors.
    if (wanted.empty()) {
      if (!mirrors) {
        auto s = state_of(e.status);
        if (!s || *s >= LedgerState::mirror_only) continue;
      }
    } else if (wanted != "ALL" && wanted != e.status) {
      continue;
    }
    out.push_back(&e);
  }
  return out;
}

std::string query_text(const QueryMap& query, std::string_view key) {
  auto it = query.find(key);
  return it == query.end() ? std::string() : it->second;
}

std::int64_t unix_now() {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return s < 0 ? 0 : s;
}

std::uint64_t days_ago(std::int64_t now, std::uint64_t asked) {
  const auto n = static_cast<std::uint64_t>(now < 0 ? 0 : now);
  // The comparison comes first because the unsigned subtraction would wrap. Part days are dropped:
  // 172799 seconds give 1.
  return asked >= n ? 0 : (n - asked) / 86400;
}

std::string_view state_colour(std::string_view label) {
  auto s = state_of(label);
  if (!s) return "#ddd";
  switch (*s) {
    case LedgerState::onboarded: return "#0f0";
    case LedgerState::untracked:
    case LedgerState::off_layout: return "#ffcc00";
    case LedgerState::no_checkout:
    case LedgerState::missing: return "#f66";
    case LedgerState::mirror_only:
    case LedgerState::mirror_missing: return "#8ab4f8";
  }
  return "#ddd";
}

std::string fill(std::string_view tpl, const Fills& values) {
  std::string out;
  out.reserve(tpl.size() + 256);
  std::size_t at = 0;
  while (at < tpl.size()) {
    std::size_t open = tpl.find("{{", at);
    if (open == std::string_view::npos) break;
    std::size_t close = tpl.find("}}", open + 2);
    // An unclosed "{{" ends the loop, and the last append copies it unchanged.
    if (close == std::string_view::npos) break;
    out.append(tpl.substr(at, open - at));
    std::string_view name = tpl.substr(open + 2, close - open - 2);
    for (const auto& [k, v] : values)
      if (k == name) {
        out.append(v);
        break;
      }
    at = close + 2;
  }
  out.append(tpl.substr(at));
  return out;
}

}  // namespace harrowell
