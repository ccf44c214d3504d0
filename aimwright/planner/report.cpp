/*
 * Turns the planner's printed text into one JSON document in a single pass over its lines. A
 * heading line switches section flags, and any other line is offered to each section whose flag is
 * on, so one line can land in several lists. Items are cut into words by helpers that step through
 * the text by code point, which lets multi-byte white space separate words too. A line with too
 * few words or without its section's mark is skipped, and three of the lists are shortened once
 * the whole text is read.
 */
#include "aimwright/planner/report.hpp"

#include "lib/text/text.hpp"
#include "lib/text/unicode.hpp"

namespace aimwright {

namespace {

using nlohmann::json;

// The length of the white-space character at s[i], or 0.
std::size_t space_at(std::string_view s, std::size_t i) {
  // next_code_point moves p past the character, so p - i is its length in bytes: 3 for U+3000, 1
  // for a plain space. The index i must lie inside s.
  std::size_t p = i;
  const char32_t cp = qy::text::next_code_point(s, p);
  return qy::text::is_unicode_space(cp) ? p - i : 0;
}

// Goes forward because UTF-8 is decoded from the front. end is the byte after the last character
// that is not white space, so it stays 0 for blank text and the result is empty. The view points
// into the caller's bytes.
std::string_view trim_end_unicode(std::string_view s) {
  std::size_t end = 0;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t p = i;
    const char32_t cp = qy::text::next_code_point(s, p);
    if (!qy::text::is_unicode_space(cp)) end = p;
    i = p;
  }
  return s.substr(0, end);
}

// Removes each trailing dot, so "3..." gives "3" and "..." gives an empty string.
std::string strip_dots(std::string_view s) {
  while (!s.empty() && s.back() == '.') s.remove_suffix(1);
  return std::string(s);
}

bool contains(std::string_view s, std::string_view what) { return s.find(what) != std::string_view::npos; }

// Each search starts again at the front, so an occurrence formed by joining the two sides of a
// removed one goes as well. what must not be empty: an empty text is found every time and the loop
// would not end.
std::string remove_all(std::string s, std::string_view what) {
  for (std::size_t at; (at = s.find(what)) != std::string::npos;) s.erase(at, what.size());
  return s;
}

// A signed 64-bit decimal with an optional sign; anything else gives 0.
std::int64_t read_i64(std::string_view s) {
  bool neg = false;
  // Only one sign is taken. A sign alone leaves nothing and gives 0, and a second sign fails the
  // digit check below.
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) neg = s[0] == '-', s.remove_prefix(1);
  if (s.empty()) return 0;
  unsigned long long v = 0;
  // The limit is on the magnitude, and a negative number may be one larger than a positive one.
  const unsigned long long limit = neg ? 9223372036854775808ull : 9223372036854775807ull;
  for (char c : s) {
    if (c < '0' || c > '9') return 0;
    const unsigned d = static_cast<unsigned>(c - '0');
    // Tests before multiplying, so v cannot overflow. For a positive number with v =
    // 922337203685477580, the digit 7 passes and reaches the limit exactly; the digit 8 lowers the
    // bound to 922337203685477579 and gives 0.
    if (v > (limit - d) / 10) return 0;
    v = v * 10 + d;
  }
  // The negation is done on the unsigned value, since the magnitude of the lowest number does not
  // fit the signed type.
  return neg ? static_cast<std::int64_t>(0 - v) : static_cast<std::int64_t>(v);
}

std::string first_word(std::string_view s) {
  auto parts = split_max(s, 2);
  return parts.empty() ? std::string() : parts[0];
}

}  // namespace

std::string_view trim_unicode(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    const std::size_t n = space_at(s, begin);
    if (n == 0) break;
    begin += n;
  }
  return trim_end_unicode(s.substr(begin));
}

// Works on its own view of the text, taking words off the front. The parts are copies and are
// never empty; blank text gives no parts.
std::vector<std::string> split_max(std::string_view text, std::size_t n) {
  std::vector<std::string> parts;
  auto skip_space = [&] {
    std::size_t i = 0;
    while (i < text.size()) {
      const std::size_t k = space_at(text, i);
      if (k == 0) break;
      i += k;
    }
    text.remove_prefix(i);
  };
  // From here on the text starts with a non-space character at the head of each loop pass, so
  // every pass takes at least one character and the loop ends.
  skip_space();
  while (!text.empty()) {
    // Tested before a word is cut, so the last part keeps its inner spacing: "1. open  fix-login
    // with  inner  spacing" with n = 4 ends in "with  inner  spacing".
    if (parts.size() + 1 == n) {
      parts.emplace_back(trim_end_unicode(text));
      break;
    }
    std::size_t i = 0;
    while (i < text.size() && space_at(text, i) == 0) {
      std::size_t p = i;
      qy::text::next_code_point(text, p);
      i = p;
    }
    parts.emplace_back(text.substr(0, i));
    text.remove_prefix(i);
    skip_space();
  }
  return parts;
}

std::string after_marker(std::string_view text) {
  std::size_t p = 0;
  // Skips two code points, not two bytes: the mark and whatever follows it, space or not. A
  // shorter text stops at its end and gives an empty string.
  for (int k = 0; k < 2 && p < text.size(); ++k) qy::text::next_code_point(text, p);
  return std::string(trim_unicode(text.substr(p)));
}

json parse_enriched(const std::optional<std::string>& text) {
  if (!text || text->empty()) return json{{"error", "no output"}};
  bool done = false, pending = false, queue = false, agent = false, tile = false, plan = false, process = false;
  json done_list = json::array(), pending_list = json::array(), tasks = json::array(), agents = json::array(),
       plan_list = json::array(), tiles = json::array(), processes = json::array();
  std::string_view rest = *text;
  for (;;) {
    const std::size_t nl = rest.find('\n');
    const std::string_view line = rest.substr(0, nl);
    // These two headings count only at the very start of the raw line, while those below may stand
    // anywhere in it. The first match wins, and a heading line is never read as an item. Each
    // heading clears only the flags named in its branch, so sections in an unusual order can stay
    // on together.
    if (line.starts_with("Done:")) {
      done = true, pending = false;
    } else if (line.starts_with("Pending:")) {
      pending = true, done = false;
    } else if (contains(line, "Prioritized Task Queue")) {
      queue = true, done = false, pending = false;
    } else if (contains(line, "Agent-Created Tasks")) {
      agent = true, queue = false;
    } else if (contains(line, "Tile System Tasks")) {
      tile = true, agent = false;
    } else if (contains(line, "GOAP Plan")) {
      plan = true, tile = false;
    } else if (contains(line, "Running Processes")) {
      process = true, plan = false;
    } else {
      const std::string_view t = trim_unicode(line);
      if (done && t.size() >= 3 && t.starts_with("\u2713")) done_list.push_back(after_marker(t));
      if (pending && t.size() >= 3 && t.starts_with("\u25CC")) pending_list.push_back(after_marker(t));
      if (queue && !t.empty()) {
        auto p = split_max(t, 4);
        if (p.size() >= 3)
          tasks.push_back({{"num", strip_dots(p[0])}, {"status", p[1]}, {"name", p[2]},
                           {"info", p.size() > 3 ? p[3] : std::string()}});
      }
      if (agent) {
        // The separator is five bytes long, a space, a three-byte dash and a space, which is why
        // info starts at at + 5.
        if (const auto at = line.find(" \u2014 "); at != std::string_view::npos) {
          const std::string info(trim_unicode(line.substr(at + 5)));
          std::string sources;
          const auto open = info.find('['), close = info.find(']');
          if (open != std::string::npos && close != std::string::npos && open < close)
            sources = info.substr(open + 1, close - open - 1);
          agents.push_back({{"name", std::string(trim_unicode(line.substr(0, at)))}, {"info", info}, {"sources", sources}});
        }
      }
      if (plan && !t.empty() && t[0] >= '0' && t[0] <= '9') {
        auto p = split_max(t, 4);
        if (p.size() >= 3) {
          std::string cost = remove_all(p[2], "(cost:");
          while (!cost.empty() && cost.back() == ')') cost.pop_back();
          plan_list.push_back({{"num", strip_dots(p[0])}, {"action", p[1]}, {"cost", cost}});
        }
      }
      // The raw line needs two spaces in a row somewhere, its indentation included; a line with
      // single spacing throughout is passed over.
      if (tile && contains(line, "  ") && !t.empty()) {
        auto p = split_max(t, 5);
        if (p.size() >= 4) {
          const std::string num = strip_dots(p[0]);
          const bool digits = !num.empty() && num.find_first_not_of("0123456789") == std::string::npos;
          if (digits && p[3].starts_with("cost=")) {
            const std::string cost = remove_all(p[3], "cost=");
            tiles.push_back({{"num", num},
                             {"status", contains(p[1], "\u25CB") ? "todo" : "done"},
                             {"dir_name", p[2]},
                             {"cost", read_i64(trim_unicode(cost))},
                             {"atom", p.size() > 4 ? remove_all(first_word(p[4]), "atom=") : std::string()}});
          }
        }
      }
      if (process && contains(line, "PID=")) processes.push_back(std::string(t));
    }
    // Leaves only after the line is handled, so a last line without a newline still counts.
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  // Keeps the first n entries. The done, pending, plan and tile lists are not cut.
  auto cut = [](json& list, std::size_t n) {
    if (list.size() > n) list.erase(list.begin() + static_cast<std::ptrdiff_t>(n), list.end());
  };
  cut(tasks, 15);
  cut(agents, 15);
  cut(processes, 12);
  return json{{"agents", std::move(agents)},
              {"plan", std::move(plan_list)},
              {"processes", std::move(processes)},
              {"state", {{"done", std::move(done_list)}, {"pending", std::move(pending_list)}}},
              {"tasks", std::move(tasks)},
              {"tile_tasks", std::move(tiles)}};
}

}  // namespace aimwright
