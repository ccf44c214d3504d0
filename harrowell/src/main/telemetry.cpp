// GET "/telemetry" (the log as it is on disk) and GET "/stats" (the
// statistics page). Both keep what they learnt of the file by its stamp
// (device, inode, size, modification time): an unchanged log is neither
// re-read for "/telemetry" nor re-parsed for "/stats".
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "harrowell/src/main/handlers.hpp"
#include "lib/fs/fs.hpp"
#include "lib/json/value.hpp"
#include "lib/text/lines.hpp"
#include "lib/text/text.hpp"
#include "lib/text/unicode.hpp"

namespace harrowell {

namespace {

// Serves the log's raw bytes and turns its JSON lines into an HTML page of counts. Both routes
// open the log, take its stamp from the open descriptor and look that stamp up in a cache shared
// by all requests under one mutex. The raw route needs just the UTF-8 verdict; the page also needs
// the aggregates, which come from one pass over the text and are then rendered without touching
// the file again. A log that is absent, unreadable or not valid UTF-8 is answered as if it were
// empty.
constexpr std::size_t kRecentRows = 20;
constexpr std::size_t kArgvChars = 90;

using Counts = std::map<std::string, std::uint64_t>;

// Totals over the whole log, but for newest. aggregate() keeps ok at or below runs, and puts each
// action of successes in per_action too: the "failed" subtraction and the at() in summary_line
// rest on that.
struct Stats {
  std::uint64_t runs = 0, ok = 0, repos = 0, avg = 0, max = 0, stars = 0, forks = 0;
  Counts per_action, successes, since, owner;
  std::vector<nlohmann::json> newest;  // the last 20 events, newest first
};

// One log's cache: the stamp it was made for, the UTF-8 verdict, and the
// aggregates once a page asked for them.
struct Seen {
  qy::fs::FileStamp stamp;
  bool utf8 = false;
  // Null while just the raw route has asked. Shared and const, so a page still being rendered
  // keeps its aggregates alive when a newer stamp resets this pointer.
  std::shared_ptr<const Stats> stats;
};

// Guards cache. It is held for lookups and updates, not while the log is read or parsed, and it is
// not recursive: code holding it must not call utf8_verdict or stats_of.
std::mutex cache_mu;
std::map<std::filesystem::path, Seen> cache;

// Owns one descriptor and closes it on destruction; -1 means it holds none.
struct Fd {
  int fd = -1;
  Fd() = default;
  // The source is left at -1, so its destructor closes nothing. open_log needs this move to return
  // its Opened.
  Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd& operator=(Fd&&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  // Gives the descriptor up unclosed; from here on the caller answers for it.
  int release() { return std::exchange(fd, -1); }
};

// Null when j is no object or lacks the name, so lookups can be chained on lines of any shape. The
// pointer leads into j and is good only as long as j is.
const nlohmann::json* member(const nlohmann::json& j, const char* name) {
  if (!j.is_object()) return nullptr;
  auto it = j.find(name);
  return it == j.end() ? nullptr : &*it;
}

// Negative numbers, fractions, text and absent members all come out as 0: -5 and 12.5 both give 0.
std::uint64_t non_negative(const nlohmann::json* v) {
  if (!v) return 0;
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  if (v->is_number_integer() && v->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v->get<std::int64_t>());
  return 0;
}

const std::string* text_of(const nlohmann::json* v) { return v && v->is_string() ? v->get_ptr<const std::string*>() : nullptr; }

bool is_true(const nlohmann::json* v) { return v && v->is_boolean() && v->get<bool>(); }

// The config holds its switches as text, so a JSON true does not count here, unlike "ok", which
// must be a JSON boolean.
bool toggle(const nlohmann::json* config, const char* key) {
  const std::string* v = text_of(config ? member(*config, key) : nullptr);
  return v && (*v == "1" || *v == "true");
}

std::string action_of(const nlohmann::json& e) {
  const std::string* a = text_of(member(e, "action"));
  return a ? *a : "?";
}

// One pass over the text, a line at a time. Blank lines and lines that do not parse are skipped
// and do not count as runs.
Stats aggregate(std::string_view text) {
  Stats s;
  std::set<std::string> repos;
  std::uint64_t sum = 0;
  std::vector<nlohmann::json> ring;  // the last 20, oldest first
  for (std::string_view line : qy::text::Lines(text)) {
    line = qy::text::trim(line);
    if (line.empty()) continue;
    auto parsed = qy::json::parse(line);
    if (!parsed) continue;
    const nlohmann::json& e = *parsed;
    ++s.runs;
    const bool ok = is_true(member(e, "ok"));
    const std::string action = action_of(e);
    ++s.per_action[action];
    if (ok) {
      ++s.ok;
      ++s.successes[action];
    }
    if (const std::string* r = text_of(member(e, "repo")); r && !r->empty()) repos.insert(*r);
    // An event without a usable elapsed_ms adds 0 here yet still counts in runs, so it pulls the
    // average down.
    const std::uint64_t d = non_negative(member(e, "elapsed_ms"));
    sum += d;
    s.max = std::max(s.max, d);
    const nlohmann::json* config = member(e, "config");
    if (config) {
      if (const std::string* v = text_of(member(*config, "since")); v && !v->empty()) ++s.since[*v];
      if (const std::string* v = text_of(member(*config, "owner")); v && !v->empty()) ++s.owner[*v];
    }
    if (toggle(config, "stars_only")) ++s.stars;
    if (toggle(config, "forks_only")) ++s.forks;
    // Dropping the oldest before adding keeps the ring at 20 or fewer: event 21 pushes out event
    // 1.
    if (ring.size() == kRecentRows) ring.erase(ring.begin());
    // Must stay the last use of the event, as e refers to the value that is moved away here.
    ring.push_back(std::move(*parsed));
  }
  s.repos = repos.size();
  // Whole milliseconds, rounded down: 10 ms over 3 runs gives 3. No runs gives 0 instead of a
  // division by zero.
  s.avg = s.runs ? sum / s.runs : 0;
  s.newest.assign(ring.rbegin(), ring.rend());
  return s;
}

// The log's bytes and stamp, or none when it cannot be read.
struct Opened {
  Fd fd;
  qy::fs::FileStamp stamp;
  std::uint64_t size = 0;
};
std::optional<Opened> open_log(const std::filesystem::path& p) {
  Opened o;
  // O_NONBLOCK keeps the open from hanging if the path names a FIFO with no writer; the S_ISREG
  // test then turns such a file away.
  o.fd.fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (o.fd.fd < 0) return std::nullopt;
  struct stat st {};
  // Asks the descriptor, not the path, so stamp and size belong to the file that will be read even
  // if the path is replaced meanwhile. On failure the destructor of o closes the descriptor.
  if (::fstat(o.fd.fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  o.stamp = qy::fs::stamp_of(st);
  o.size = static_cast<std::uint64_t>(st.st_size);
  return o;
}

// The verdict for this stamp, reading the file only when it changed.
bool utf8_verdict(const std::filesystem::path& p, Opened& o, std::optional<std::string>* bytes_out = nullptr) {
  {
    // A caller that wants the bytes gets past a matching stamp while no aggregates are kept, since
    // the cache holds no text. The lock ends with this block, so the read below does not hold up
    // other requests.
    std::lock_guard lock(cache_mu);
    auto it = cache.find(p);
    if (it != cache.end() && it->second.stamp == o.stamp && (!bytes_out || it->second.stats)) return it->second.utf8;
  }
  auto bytes = qy::fs::pread_whole(o.fd.fd, o.size);
  // A failed read gives false, the same as invalid UTF-8.
  const bool utf8 = bytes && qy::text::is_valid_utf8(*bytes);
  std::lock_guard lock(cache_mu);
  auto& seen = cache[p];
  // Aggregates of the former stamp must go before the new stamp is written, or old figures would
  // pass for those of the changed log.
  if (!(seen.stamp == o.stamp)) seen.stats.reset();
  seen.stamp = o.stamp;
  seen.utf8 = utf8;
  if (bytes_out) *bytes_out = std::move(bytes);
  return utf8;
}

std::shared_ptr<const Stats> stats_of(const std::filesystem::path& p) {
  static const auto empty = std::make_shared<const Stats>();
  auto o = open_log(p);
  if (!o) return empty;
  {
    // The block must close before utf8_verdict is called, which takes the same mutex.
    std::lock_guard lock(cache_mu);
    auto it = cache.find(p);
    if (it != cache.end() && it->second.stamp == o->stamp && it->second.stats) return it->second.stats;
  }
  std::optional<std::string> bytes;
  const bool utf8 = utf8_verdict(p, *o, &bytes);
  auto s = std::make_shared<const Stats>(utf8 && bytes ? aggregate(*bytes) : Stats{});
  std::lock_guard lock(cache_mu);
  auto& seen = cache[p];
  // Another request may have recorded a different stamp during the parse; these aggregates are
  // then returned but not kept.
  if (seen.stamp == o->stamp) seen.stats = s;
  return s;
}

// YYYY-MM-DD HH:MM:SS in UTC, proleptic Gregorian.
std::string utc_time(std::uint64_t ts) {
  const std::int64_t days = static_cast<std::int64_t>(ts / 86400);
  const std::uint64_t secs = ts % 86400;
  // Counts days from 1 March of year 0, so that a leap day ends its year; 146097 days make 400
  // years. For ts 0, z is 719468, era 4, doe 135080, yoe 369 and doy 306.
  std::int64_t z = days + 719468;
  const std::int64_t era = z / 146097;
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  std::int64_t y = yoe + era * 400;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months count from March as 0. With doy 306, mp is 10, d is 1 and m is 1, which is January.
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t d = doy - (153 * mp + 2) / 5 + 1;
  const std::int64_t m = mp < 10 ? mp + 3 : mp - 9;
  // January and February still belong to the March-based year before: 1969 becomes 1970 for ts 0.
  if (m <= 2) ++y;
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", y, m, d, secs / 3600, secs / 60 % 60, secs % 60);
}

// "{value} ({count})" of the highest count, the later value among equals.
std::string most_common(const Counts& c, bool escape) {
  // Points into c, so nothing is copied while searching.
  const std::pair<const std::string, std::uint64_t>* best = nullptr;
  for (const auto& e : c)
    if (!best || e.second >= best->second) best = &e;
  if (!best) return "\xE2\x80\x94";
  // Pass escape as true when the result goes straight into HTML; summary_line passes false because
  // page_of escapes the whole line.
  return fmt::format("{} ({})", escape ? html_escape(best->first) : best->first, best->second);
}

// Rounds down, so 2 of 3 is 66; a whole of 0 gives 0.
std::uint64_t percent(std::uint64_t part, std::uint64_t whole) { return whole ? part * 100 / whole : 0; }

const char* const kNoneYet = "<div style=\"color:#666;font-size:11px\">none yet</div>";

// Puts its arguments into the markup as they are, so callers must escape any text that comes from
// the log.
std::string bar_box(std::string_view left, std::string_view right, std::uint64_t pct, std::string_view colour) {
  return fmt::format(
      "<div style=\"background:#0d0d1a;border:1px solid #26263a;border-radius:4px;padding:3px 6px;margin:2px 0\">"
      "<div style=\"display:flex;justify-content:space-between;color:#ddd;font-size:11px\"><span>{}</span>"
      "<span>{}</span></div><div style=\"height:6px;background:#1e2a44;margin-top:2px\">"
      "<div style=\"height:6px;width:{}%;background:{}\"></div></div></div>",
      left, right, pct, colour);
}

// Shows the first n values in the map's key order, not the n highest counts. Widths are relative
// to the highest count of the whole map: counts 8 and 2 give 100% and 25%.
std::string bar_list(const Counts& c, std::size_t n, std::string_view colour) {
  if (c.empty()) return kNoneYet;
  std::uint64_t m = 0;
  for (const auto& e : c) m = std::max(m, e.second);
  if (m == 0) m = 1;
  std::string out;
  std::size_t i = 0;
  for (const auto& [value, count] : c) {
    if (i++ == n) break;
    out += bar_box(html_escape(value), std::to_string(count), count * 100 / m, colour);
  }
  return out;
}

std::string success_bars(const Stats& s) {
  if (s.per_action.empty()) return kNoneYet;
  std::string out;
  for (const auto& [action, runs] : s.per_action) {
    auto it = s.successes.find(action);
    // An action that has not succeeded yet has no entry in successes.
    const std::uint64_t ok = it == s.successes.end() ? 0 : it->second;
    const std::uint64_t p = percent(ok, runs);
    // 49 is red, 50 to 79 yellow, 80 and up green.
    const char* colour = p < 50 ? "#f66" : p < 80 ? "#ffcc00" : "#0f0";
    out += bar_box(html_escape(action), fmt::format("{} / {} ok ({}%)", ok, runs, p), p, colour);
  }
  return out;
}

// Plain text for the share form. Actions without a success are left out of the model part; 3 ok of
// 4 runs of "a" reads "a:75%".
std::string summary_line(const Stats& s) {
  std::string model;
  for (const auto& [action, ok] : s.successes) {
    if (ok == 0) continue;
    if (!model.empty()) model += "; ";
    model += fmt::format("{}:{}%", action, percent(ok, s.per_action.at(action)));
  }
  if (model.empty()) model = "none";
  return fmt::format(
      "harrowell telemetry summary: {} runs, {} ok, {} failed, {} repos, avg {} ms, max {} ms | model: {} | "
      "top since: {} | top owner: {} | stars_only: {} | forks_only: {}",
      s.runs, s.ok, s.runs - s.ok, s.repos, s.avg, s.max, model, most_common(s.since, false),
      most_common(s.owner, false), s.stars, s.forks);
}

std::string argv_text(const nlohmann::json& e) {
  std::string out;
  const nlohmann::json* argv = member(e, "argv");
  if (argv && argv->is_array()) {
    // A flag, not out.empty(), so that an empty first argument still gets its separating space.
    bool first = true;
    for (const auto& a : *argv) {
      if (!a.is_string()) continue;
      if (!first) out += ' ';
      out += a.get<std::string>();
      first = false;
    }
  }
  std::string_view cut = qy::text::cut_chars(out, kArgvChars);
  // The ellipsis is added only when something was cut off.
  if (cut.size() < out.size()) return std::string(cut) + "\xE2\x80\xA6";
  return out;
}

std::string row_of(const nlohmann::json& e) {
  const bool ok = is_true(member(e, "ok"));
  const std::string* repo = text_of(member(e, "repo"));
  return fmt::format(
      "<tr><td style=\"color:#888;white-space:nowrap\">{}</td><td>{}</td><td style=\"color:#4af\">{}</td>"
      "<td style=\"color:#999\">{}</td><td style=\"color:#666;word-break:break-all\">{}</td>"
      "<td style=\"text-align:right;white-space:nowrap;color:{}\">{} ms</td></tr>",
      utc_time(non_negative(member(e, "ts"))), ok ? "\xE2\x9C\x85" : "\xE2\x9D\x8C", html_escape(action_of(e)),
      repo ? html_escape(*repo) : "", html_escape(argv_text(e)), ok ? "#0f0" : "#f66",
      non_negative(member(e, "elapsed_ms")));
}

std::string page_of(const Stats& s, std::string_view prefix) {
  std::string_view trimmed = prefix;
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
  // With its trailing slashes gone, "/x/" gives "/x" and "/" gives "", so that base + "/telemetry"
  // has a single slash. Escaped, as it lands in attributes.
  const std::string base = html_escape(trimmed);
  std::string p =
      "<div class=\"harrowell\" style=\"background:#0d0d1a;color:#eee;font-family:ui-monospace,monospace;"
      "font-size:12px;padding:10px;border-radius:6px\">"
      "<div style=\"color:#4af;font-size:14px;font-weight:bold\">\xF0\x9F\x93\x8A Onboard \xE2\x80\x94 action "
      "telemetry</div>";
  p += fmt::format(
      "<div style=\"color:#888\">{} runs \xC2\xB7 <span style=\"color:#0f0\">{} ok</span> \xC2\xB7 "
      "<span style=\"color:#f66\">{} failed</span> \xC2\xB7 {} repos \xC2\xB7 avg {} ms \xC2\xB7 max {} ms</div>",
      s.runs, s.ok, s.runs - s.ok, s.repos, s.avg, s.max);
  if (s.runs == 0)
    p += fmt::format(
        "<div style=\"color:#888\">no action has run yet \xE2\x80\x94 <a href=\"{0}/\">Audit all</a> or "
        "<a href=\"{0}/\">\xF0\x9F\x93\x85 Recent</a> on the index, and this page fills in.</div>",
        base);
  p += fmt::format(
      "<div><a href=\"{0}/\">\xE2\x86\x90 index</a> \xC2\xB7 <a href=\"{0}/telemetry\">raw JSONL</a> \xC2\xB7 "
      "reloads with the page</div>",
      base);
  // Takes ready-made HTML, so values from the log must be escaped before they are passed in.
  const auto heading = [](std::string_view t) { return "<div style=\"color:#aaa;margin-top:8px\">" + std::string(t) + "</div>"; };
  p += heading("actions \xE2\x80\x94 how often each ran") + bar_list(s.per_action, 10, "#4af");
  p += heading("recent parameters \xE2\x80\x94 <code>since</code>") + bar_list(s.since, 15, "#00ccaa");
  p += heading("recent parameters \xE2\x80\x94 <code>owner</code>") + bar_list(s.owner, 15, "#ffcc00");
  p += heading(fmt::format("recent toggles \xE2\x80\x94 <code>stars_only</code> {} \xC2\xB7 <code>forks_only</code> {}",
                           s.stars, s.forks));
  p += heading("model \xE2\x80\x94 success rate by action") + success_bars(s);
  p += heading(fmt::format("model \xE2\x80\x94 most common since: {} \xC2\xB7 most common owner: {}",
                           most_common(s.since, true), most_common(s.owner, true)));
  p += fmt::format(
      "<form method=\"POST\" action=\"{}/share\" id=\"stats-share-form\" style=\"margin-top:8px\">"
      "<input type=\"hidden\" name=\"content\" value=\"{}\"><input type=\"hidden\" name=\"title\" "
      "value=\"onboard telemetry\"><button type=\"submit\">\xF0\x9F\x94\x97 Share telemetry</button>"
      "<div style=\"font-size:10px;color:grey\">pastes this summary into the pastebin and navigates to the link</div>"
      "</form>",
      base, html_escape(summary_line(s)));
  p += heading(fmt::format("last {} runs", std::min<std::uint64_t>(s.runs, kRecentRows)));
  p += "<table style=\"width:100%;border-collapse:collapse;font-size:11px\"><tr><th>when</th><th></th>"
       "<th>action</th><th>repo</th><th>argv</th><th style=\"text-align:right\">elapsed</th></tr>";
  if (s.newest.empty()) p += "<tr><td colspan=\"6\" style=\"color:#666\">none yet</td></tr>";
  for (const auto& e : s.newest) p += row_of(e);
  p += "</table></div>";
  return p;
}

}  // namespace

qy::http::Response telemetry(const AppPtr& app, const Input&) {
  auto answer = [](qy::http::Response r) {
    r.set_header("Content-Type", "application/x-ndjson");
    r.set_header("Cache-Control", "no-store");
    return r;
  };
  auto o = open_log(app->telemetry_log);
  // No usable log is still a 200, with an empty body, so a reader sees no events instead of an
  // error.
  if (!o || !utf8_verdict(app->telemetry_log, *o)) return answer(qy::http::Response::bytes(200, "", "application/x-ndjson"));
  qy::http::Response r(200);
  auto body = std::make_shared<qy::http::FileBody>();
  // Without the release, o would close the descriptor on return, before the body is sent. The
  // length is the size taken at opening, so lines appended later are not part of this answer.
  body->fd = o->fd.release();
  body->length = o->size;
  r.file = std::move(body);
  return answer(std::move(r));
}

// The shared pointer lives until the full expression ends, so the aggregates outlast page_of even
// if the cache drops them.
std::string stats_page(const App& app, std::string_view prefix) { return page_of(*stats_of(app.telemetry_log), prefix); }

qy::http::Response stats(const AppPtr& app, const Input& in) {
  return tile_response(in.headers(), "onboard telemetry", stats_page(*app, prefix_of(*app, in.headers())));
}

}  // namespace harrowell
