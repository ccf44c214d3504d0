// "pelmor": the registry card, its reports and the summary slot.
#include "server/cards_forge/pelmor.hpp"

#include <atomic>
#include <cstdlib>
#include <map>
#include <utility>

#include <fmt/core.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "lib/http/outbound.hpp"
#include "lib/json/value.hpp"
#include "lib/text/text.hpp"
#include "lib/text/unicode.hpp"
#include "server/cards_forge/family.hpp"

namespace quillory::plugins::pelmor {

namespace {

using namespace cards_forge;
using git2pelmor::index_path_for;
using git2pelmor::pelmor_call;
using nlohmann::json;

// Turns a paste or an agent's action into text about one crate registry reached over HTTP. execute
// picks the action: "detect" yields the HTML card, the others yield plain reports built from the
// dashboard JSON and a crate's sparse index file. Requests go through registry_call, which keeps
// the process-wide outage memory current, and the card reads that memory before it asks anything.
// The card's summary text and the archive sizes are shared by all threads too, each behind its own
// mutex, while "list" and "search" fetch the dashboard afresh.
constexpr Declaration kDeclaration{"pelmor", "0.2.0",
                                   "Pelmor crate registry — its activity, and any crate's published versions, over HTTP"};

// An accepted name goes into request paths without encoding, so the set must stay free of '/',
// '.', '%' and blanks. "serde_json" passes; "a/b" and the empty string do not.
bool is_crate_name(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_'))
      return false;
  return true;
}

std::string not_a_crate(std::string_view name) {
  return fmt::format("'{}' is not a crate name: letters, digits, '-' and '_' only.", name);
}

// Returns an owned string because the decoded text is a temporary: a view of it would dangle once
// the expression ends.
std::string lossy_trimmed(std::string_view body) { return std::string(qy::text::trim(qy::text::utf8_lossy(body))); }

// A missing, negative, fractional or non-numeric member counts as 0, and so does an `obj` that is
// not an object, so a report line still prints when a field is absent.
std::uint64_t count_of(const json& obj, const char* key) {
  if (!obj.is_object()) return 0;
  auto it = obj.find(key);
  if (it == obj.end()) return 0;
  // The unsigned case comes first because is_number_integer is true for unsigned values as well,
  // and one above the int64_t range would turn negative if read as int64_t.
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(it->get<std::int64_t>());
  return 0;
}

// The "?" fallback keeps a row's columns in place when a member is absent or not a string. Callers
// that test for or print an empty value pass "" instead.
std::string text_of_member(const json& obj, const char* key, std::string_view missing = "?") {
  if (obj.is_object())
    if (auto it = obj.find(key); it != obj.end() && it->is_string()) return it->get<std::string>();
  return std::string(missing);
}

// Counts characters, not bytes, so text with multi-byte characters still lines up. "pull" gets six
// blanks at width 10; text already at the width or beyond is returned uncut.
std::string pad_right(std::string s, std::size_t width) {
  std::size_t chars = qy::text::char_count(s);
  if (chars < width) s.append(width - chars, ' ');
  return s;
}

// Nineteen characters are the length of YYYY-MM-DDTHH:MM:SS, so on such a stamp fractions of a
// second and the zone are cut off.
std::string activity_line(const json& e) {
  std::string stamp = text_of_member(e, "timestamp", "");
  return fmt::format("  {}  {} {}\n", qy::text::cut_chars(stamp, 19), pad_right(text_of_member(e, "action"), 10),
                     text_of_member(e, "artifact"));
}

// Every call of this file goes through here: a transport failure is
// remembered for the card, an answer (any status) ends the memory.
std::expected<git2pelmor::Answer, std::string> registry_call(std::string_view path, std::optional<Deadline> deadline) {
  auto r = pelmor_call("GET", path, "", "", deadline);
  // Any HTTP answer counts as success here, a 500 included, so each caller has to check the status
  // itself.
  if (r) registry_outage().clear();
  else registry_outage().remember(r.error(), OutageMemory::Clock::now());
  return r;
}

// Atomic because a render on one thread may read it while set_card_deadline writes on another. It
// holds a plain count of milliseconds.
std::atomic<long long> g_card_deadline_ms{kCardDeadline.count()};

constexpr std::string_view kClosing =
    "\nWhy this is activity and not a catalogue: the registry has no collection\n"
    "endpoint (/cargo/api/v1/crates and /api/v1/search are 404, and\n"
    "/api-docs/openapi.json lists none). Per-crate truth is\n"
    "GET /cargo/index/{path}, which Search, Info and Versions use.\n";

// What is known once the registry has answered. A transport failure never gets this far;
// fetch_dashboard returns it as the unexpected value.
struct DashboardAnswer {
  std::optional<json> value;  // none: not 200 or not JSON
  std::uint16_t status = 0;
  std::string body;
  std::string parse_error;
};

// Leaves the verdict on a poor answer to the caller. A status other than 200 gives no value and an
// empty parse_error, and a 200 that is not JSON gives no value and a filled one. dashboard turns
// both into errors, while search merely leaves out its activity part.
std::expected<DashboardAnswer, std::string> fetch_dashboard(std::optional<Deadline> deadline) {
  auto r = registry_call("/api/ui/dashboard", deadline);
  if (!r) return std::unexpected(r.error());
  DashboardAnswer a;
  a.status = r->status;
  // Decoded before parsing, so the parser and the error text in dashboard both work on this copy
  // and not on the raw bytes.
  a.body = qy::text::utf8_lossy(r->body);
  if (r->status == 200) {
    auto v = qy::json::parse(a.body);
    if (v) a.value = std::move(*v);
    else a.parse_error = v.error();
  }
  return a;
}

// Sizes of newest archives by (name, version): a published archive never
// changes, so a page view need not download it again.
struct ArchiveSizes {
  std::mutex mu;
  std::map<std::pair<std::string, std::string>, std::uint64_t> sizes;
};
// A function-local static is built on first use, and the language makes that first use
// thread-safe.
ArchiveSizes& archive_sizes() {
  static ArchiveSizes s;
  return s;
}

// The size is the length of the downloaded body, so a miss costs a full download. Only a 200 is
// stored: after a failure or another status the next call asks again. A hit prints the same line
// as a download would.
std::string archive_line(std::string_view name, std::string_view version, std::optional<Deadline> deadline) {
  std::string path = fmt::format("/cargo/api/v1/crates/{}/{}/download", name, version);
  auto key = std::make_pair(std::string(name), std::string(version));
  {
    // The lock covers only the lookup and is released before the request, so a slow download does
    // not hold up other cards. Two threads that miss the same key may both download it; the second
    // store then just overwrites the first.
    std::lock_guard lk(archive_sizes().mu);
    if (auto it = archive_sizes().sizes.find(key); it != archive_sizes().sizes.end())
      return fmt::format("Archive: GET {} → 200, {} B\n", path, comma(it->second));
  }
  auto r = registry_call(path, deadline);
  if (!r) return fmt::format("Archive: could not fetch — {}\n", r.error());
  if (r->status != 200) return fmt::format("Archive: GET {} → HTTP {}\n", path, r->status);
  {
    std::lock_guard lk(archive_sizes().mu);
    archive_sizes().sizes[key] = r->body.size();
  }
  return fmt::format("Archive: GET {} → 200, {} B\n", path, comma(r->body.size()));
}

// Keeps the order of the record, which versions_of sorts ascending, so the newest version is named
// last.
std::string versions_joined(const VersionRecord& r) {
  std::vector<std::string> v;
  for (const auto& p : r.versions) v.push_back(p.version);
  return fmt::format("{}", fmt::join(v, ", "));
}

// Joins two independent lookups: the index says whether the exact name exists, the dashboard shows
// events whose artifact contains it. A failed call to either ends the search with an error, but a
// dashboard that answers without usable JSON only drops the activity part and the status stays
// "ok".
PluginOutput search(std::string_view query) {
  std::string q(qy::text::trim(query));
  std::string out = fmt::format("Query: {}\nRegistry: {}\n\n", q, registry());
  // versions_of would refuse such a query with an error and end the search. Testing it here first
  // turns that into a "skipped" line, so "a/b" is still matched against the activity.
  if (!is_crate_name(q)) {
    out += fmt::format("Index probe: skipped — '{}' is not a crate name\n", q);
  } else {
    auto rec = versions_of(q);
    if (!rec) return status_output("error", rec.error());
    // versions_of returns a record only for 404 and 200, so the middle branch below means a 200
    // whose body held no usable version line.
    if (rec->status == 404)
      out += fmt::format("Index probe: GET /cargo/index/{} → 404, no crate of that name\n", rec->index_path);
    else if (rec->versions.empty())
      out += fmt::format("Index probe: GET /cargo/index/{} → HTTP {}\n", rec->index_path, rec->status);
    else
      out += fmt::format("Index probe: GET /cargo/index/{} → 200, {} version(s): {}\n", rec->index_path,
                         rec->versions.size(), versions_joined(*rec));
  }
  auto d = fetch_dashboard(std::nullopt);
  if (!d) return status_output("error", d.error());
  if (d->value) {
    // Both sides are lowered, so "Serde" finds "serde_json". An empty needle would match every
    // event that has an artifact string; execute refuses an empty query before it gets here.
    std::string needle = qy::text::ascii_lower(q);
    const json* activity = nullptr;
    if (d->value->is_object())
      if (auto it = d->value->find("activity"); it != d->value->end() && it->is_array()) activity = &*it;
    // The pointers refer to elements inside d->value, so `d` must stay alive and unchanged until
    // the rows are printed.
    std::vector<const json*> matches;
    if (activity)
      for (const auto& e : *activity)
        if (e.is_object())
          if (auto a = e.find("artifact"); a != e.end() && a->is_string() &&
                                            qy::text::ascii_lower(a->get<std::string>()).find(needle) != std::string::npos)
            matches.push_back(&e);
    out += fmt::format("\nActivity matches: {} of the last {} events\n", matches.size(), activity ? activity->size() : 0);
    for (const json* e : matches) out += activity_line(*e);
  }
  return status_output("ok", out);
}

std::string param(const PluginInput& in, const char* key) {
  auto it = in.params.find(key);
  return it != in.params.end() ? it->second : std::string();
}

// Without an "action" parameter this is a detect call. Failures come back as a status_output with
// "error" and the text.
PluginResult execute(const PluginInput& in) {
  auto action_it = in.params.find("action");
  std::string action = action_it != in.params.end() ? action_it->second : "detect";
  std::string text = text_of(in);
  // The `name` parameter wins over the paste. If it is missing or blank, the first usable name
  // line of the paste is taken, and `crate` stays empty if there is none.
  std::string crate(qy::text::trim(param(in, "name")));
  if (crate.empty()) crate = paste_crate_name(text).value_or("");
  if (action == "detect") {
    bool hit = mentions_registry(text);
    PluginOutput out{{"is_pelmor", hit ? "true" : "false"}};
    // `crate` may be empty, or a parameter value that is no crate name. The renderer drops the
    // crate section for the first, and versions_of refuses the second before any request is made.
    if (hit) out["tile_html"] = render_pelmor_tile_html(in.id, param(in, "base_path"), crate);
    return out;
  }
  if (action == "list") {
    // Bypasses the summary slot that the card uses, so an agent gets the current activity and not
    // a text up to 15 s old.
    auto d = dashboard();
    return d ? status_output("ok", *d) : status_output("error", d.error());
  }
  if (action == "info" || action == "versions") {
    if (crate.empty()) return status_output("error", "this paste names no crate: use the box, or a `name = \"…\"` line.");
    auto rec = versions_of(crate);
    if (!rec) return status_output("error", rec.error());
    // The info report may send one more request, for the newest archive; the versions report only
    // formats the record it is given.
    return status_output("ok", action == "info" ? info_report(crate, *rec) : versions_report(crate, *rec));
  }
  if (action == "search") {
    std::string q(qy::text::trim(param(in, "q")));
    // With no `q`, the crate name found above becomes the query, be it from the `name` parameter
    // or from the paste.
    if (q.empty()) q = crate;
    if (q.empty())
      return status_output("error",
                           "search needs a name: put it in the box, or in a `name = \"…\"` line in the paste.\n"
                           "The registry has no search route — what this does is ask the sparse index whether\n"
                           "that name exists, and match it against the activity the registry lists.");
    return search(q);
  }
  return unknown_action(action);
}

}  // namespace

// The environment is read on each call, not kept. A value that is not valid UTF-8 is ignored in
// favour of the default, since the result is printed in reports and in the card's HTML.
std::string registry() {
  const char* v = std::getenv("PELMOR_URL");
  if (v && qy::text::is_valid_utf8(v)) return v;
  return "http://127.0.0.1:4000";
}

// Fits element text and double-quoted attributes, the two places where the card uses it. Inside a
// single-quoted attribute the kept apostrophe would end the value.
std::string escape(std::string_view s) { return qy::text::html_escape(s, qy::text::Apostrophe::keep); }

// A comma goes before a digit when the digits still to come, itself included, are a multiple of
// three. For 123456 that holds at i = 3, giving "123,456"; it holds at i = 0 too, where the i > 0
// test prevents a leading comma.
std::string comma(std::uint64_t n) {
  std::string digits = std::to_string(n);
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out.push_back(',');
    out.push_back(digits[i]);
  }
  return out;
}

// A line that does not fit is passed over and the scan goes on, so `name = "my crate"` does not
// hide a valid name further down. The line is read as plain text, with no TOML parsing.
std::optional<std::string> paste_crate_name(std::string_view text) {
  for (;;) {
    std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = qy::text::trim(line);
    if (line.size() > 3 && line.starts_with("name")) {
      // Only blanks may stand between "name" and '=', which rules out keys such as `names` or
      // `name-x`.
      std::string_view rest = qy::text::trim_start(line.substr(4));
      if (rest.starts_with('=')) {
        rest = qy::text::trim(rest.substr(1));
        if (!rest.empty() && (rest.front() == '\'' || rest.front() == '"')) {
          // The next quote of either kind closes the value and whatever follows is ignored. For
          // `name = "foo" # x` the close is at index 4, and the three characters after the opening
          // quote give foo.
          std::size_t close = rest.find_first_of("'\"", 1);
          if (close != std::string_view::npos) {
            std::string_view name = qy::text::trim(rest.substr(1, close - 1));
            if (is_crate_name(name)) return std::string(name);
          }
        }
      }
    }
    // Tested after the line has been examined, so a last line without a newline is still read.
    if (nl == std::string_view::npos) return std::nullopt;
    text.remove_prefix(nl + 1);
  }
}

bool mentions_registry(std::string_view text) {
  return contains_any(text, {"registry = \"pelmor\"", "[[pelmor]]", "/cargo/index/", "pelmor"});
}

// Checks the trimmed name before any path is built from it. A 404 is a valid record with no
// versions, so callers can report an unknown crate; a bad name, a transport failure or another
// status is the unexpected value.
std::expected<VersionRecord, std::string> versions_of(std::string_view name, std::optional<Deadline> deadline) {
  std::string_view n = qy::text::trim(name);
  if (!is_crate_name(n)) return std::unexpected(not_a_crate(n));
  VersionRecord rec;
  rec.index_path = index_path_for(n);
  auto r = registry_call("/cargo/index/" + rec.index_path, deadline);
  if (!r) return std::unexpected(r.error());
  if (r->status == 404) {
    rec.status = 404;
    return rec;
  }
  if (r->status != 200)
    return std::unexpected(
        fmt::format("GET /cargo/index/{} answered HTTP {}: {}", rec.index_path, r->status, lossy_trimmed(r->body)));
  rec.status = 200;
  // `body` and `line` are views into this string, so it has to outlive the loop.
  std::string text = qy::text::utf8_lossy(r->body);
  std::string_view body = text;
  // The sparse index holds one JSON object per line. A line that does not parse, or has no string
  // "vers", is skipped alone and the other versions are kept.
  for (;;) {
    std::size_t nl = body.find('\n');
    std::string_view line = body.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = qy::text::trim(line);
    auto v = qy::json::parse(line);  // an empty line is no JSON value either
    if (v && v->is_object()) {
      auto vers = v->find("vers");
      if (vers != v->end() && vers->is_string()) {
        Published p;
        p.version = vers->get<std::string>();
        p.checksum = text_of_member(*v, "cksum", "");
        // An absent or wrongly typed member leaves the default of Published, so the version is
        // still listed with 0 or false there.
        if (auto d = v->find("deps"); d != v->end() && d->is_array()) p.deps = d->size();
        if (auto f = v->find("features"); f != v->end() && f->is_object()) p.features = f->size();
        if (auto y = v->find("yanked"); y != v->end() && y->is_boolean()) p.yanked = y->get<bool>();
        rec.versions.push_back(std::move(p));
      }
    }
    if (nl == std::string_view::npos) break;
    body.remove_prefix(nl + 1);
  }
  // info_report takes the last element as the newest, so this order must hold. The stable sort
  // keeps versions that compare equal in the order of the index file.
  std::stable_sort(rec.versions.begin(), rec.versions.end(), [](const Published& a, const Published& b) {
    return git2pelmor::version_less(a.version, b.version);
  });
  return rec;
}

// `name` goes into the archive path exactly as given, so pass the trimmed form that versions_of
// accepted. A record without versions returns early and sends no request.
std::string info_report(std::string_view name, const VersionRecord& record, std::optional<Deadline> deadline) {
  std::string out = fmt::format("Crate: {}\nRegistry: {}\nIndex: GET /cargo/index/{} → HTTP {}\n", name, registry(),
                                record.index_path, record.status);
  if (record.versions.empty()) {
    out += "Published versions: none — the name is free\n";
    out += "Publish a paste whose ```toml fence names it, and it appears here.\n";
    return out;
  }
  // back() is valid only because the empty case has returned above. A yanked version can be the
  // newest; the report marks it but does not look for an older one.
  const Published& newest = record.versions.back();
  out += fmt::format("Published versions: {} ({})\n", record.versions.size(), versions_joined(record));
  out += fmt::format("Newest: {}\n", newest.version);
  out += fmt::format("  sha256 {}\n", newest.checksum.empty() ? "—" : newest.checksum);
  out += fmt::format("  deps {}  features {}  yanked {}\n", newest.deps, newest.features, newest.yanked ? "YES" : "no");
  out += archive_line(name, newest.version, deadline);
  out += "No shell, no CLI: the index line and the archive are the whole record.\n";
  return out;
}

std::string versions_report(std::string_view name, const VersionRecord& record) {
  std::string out = fmt::format("Crate: {}\nIndex: GET /cargo/index/{} → HTTP {}\n", name, record.index_path, record.status);
  if (record.versions.empty()) return out + "No versions published.\n";
  // The widths are minimums: a version of more than 14 characters shifts the rest of its row and
  // is not cut. The checksum is cut to 16 characters to fit its column of 18.
  out += fmt::format("\n{:<14} {:<18} {:>4} {:>8}  yanked\n", "version", "sha256", "deps", "features");
  for (const auto& p : record.versions)
    out += fmt::format("{:<14} {:<18} {:>4} {:>8}  {}\n", p.version, qy::text::cut_chars(p.checksum, 16), p.deps,
                       p.features, p.yanked ? "yes" : "no");
  return out;
}

// A status other than 200 or a body that is not JSON is an error. After that each section is
// optional: one that is missing or has the wrong shape is left out, and the closing text is still
// added.
std::expected<std::string, std::string> dashboard(std::optional<Deadline> deadline) {
  auto d = fetch_dashboard(deadline);
  if (!d) return std::unexpected(d.error());
  if (d->status != 200)
    return std::unexpected(fmt::format("GET /api/ui/dashboard answered HTTP {}: {}", d->status, qy::text::trim(d->body)));
  if (!d->value) return std::unexpected("dashboard is not JSON: " + d->parse_error);
  const json& v = *d->value;
  std::string out = fmt::format("Registry: {}\n", registry());
  if (v.is_object()) {
    if (auto g = v.find("global_stats"); g != v.end()) {
      // If global_stats exists but is not an object, the totals line still prints, with every
      // figure at 0.
      double pct = 0;
      if (g->is_object())
        if (auto c = g->find("cache_hit_percent"); c != g->end() && c->is_number()) pct = c->get<double>();
      out += fmt::format("Totals: {} artifacts, {} B, {} downloads, {:.1f}% cached\n", count_of(*g, "artifacts"),
                         comma(count_of(*g, "storage_bytes")), count_of(*g, "downloads"), pct);
    }
    if (auto s = v.find("registry_stats"); s != v.end() && s->is_array())
      for (const auto& e : *s)
        out += fmt::format("  {}: {} artifacts, {} B, {} downloads\n", text_of_member(e, "name"),
                           count_of(e, "artifact_count"), comma(count_of(e, "size_bytes")), count_of(e, "downloads"));
    if (auto a = v.find("activity"); a != v.end() && a->is_array()) {
      out += fmt::format("\nRecent activity ({} events the registry reports):\n", a->size());
      for (const auto& e : *a) out += activity_line(e);
    }
  }
  out += kClosing;
  return out;
}

// The mutex is not recursive and is held during `fetch`, so `fetch` must not call get on the same
// slot.
std::string SummarySlot::get(Clock::time_point now, const std::function<std::string()>& fetch) {
  std::lock_guard lk(mu_);
  if (!fetched_ || now - *fetched_ > max_age_) {
    // The age runs from the caller's `now`, not from the moment the text arrives. A fetch begun at
    // 0 s that takes 3 s is refreshed after 15 s, not after 18 s.
    fetched_ = now;
    text_ = fetch();
  }
  return text_;
}

// The deadline matters only to the call that really fetches; the others get the stored text. An
// error text is stored like a report and served for just as long.
std::string summary_report(std::optional<Deadline> deadline) {
  static SummarySlot slot;
  return slot.get(SummarySlot::Clock::now(), [&] {
    auto d = dashboard(deadline);
    return d ? *d : "registry unreachable: " + d.error() + "\n";
  });
}

// A later failure replaces the text and starts the span again from its own time.
void OutageMemory::remember(std::string error, Clock::time_point now) {
  std::lock_guard lk(mu_);
  failed_ = now;
  error_ = std::move(error);
}

// Resetting the time is enough: recalled tests it first and never reaches the old text.
void OutageMemory::clear() {
  std::lock_guard lk(mu_);
  failed_.reset();
}

// The end is exclusive: with a span of 60 s the error is recalled at 59 s and no longer at 60 s.
// SummarySlot differs, as it still serves its text at exactly max_age.
std::optional<std::string> OutageMemory::recalled(Clock::time_point now) const {
  std::lock_guard lk(mu_);
  if (!failed_ || now - *failed_ >= span_) return std::nullopt;
  return error_;
}

OutageMemory& registry_outage() {
  static OutageMemory memory;
  return memory;
}

std::chrono::milliseconds card_deadline() { return std::chrono::milliseconds(g_card_deadline_ms.load()); }
// Takes effect from the next render, since one under way has already turned the old value into a
// fixed point in time.
void set_card_deadline(std::chrono::milliseconds d) { g_card_deadline_ms.store(d.count()); }

// Takes one of two routes. While a failure is remembered, both boxes are filled from its text with
// no request; otherwise the summary is read first, then the crate's index record, then perhaps its
// archive.
std::string render_pelmor_tile_html(std::string_view id, std::string_view base_path, std::string_view crate_name) {
  std::string summary, section, body;
  if (auto down = registry_outage().recalled(OutageMemory::Clock::now())) {
    // A registry that just failed is not asked again by every page view.
    summary = "registry unreachable: " + *down + "\n";
    body = fmt::format("crate '{}': registry unreachable: {}\n", crate_name, *down);
  } else {
    // The page waits on the registry off the request pool (or here, when
    // the outbound pool is full: a page is never refused for its card),
    // with one short deadline for every request of this render.
    qy::http::OutboundWait wait(qy::http::OnFull::wait_here);
    // A point in time, not a duration, so the requests draw on one budget: if the summary uses 2
    // of the 3 seconds, the index and the archive share the last one.
    Deadline deadline = std::chrono::steady_clock::now() + card_deadline();
    summary = summary_report(deadline);
    if (!crate_name.empty()) {
      auto rec = versions_of(crate_name, deadline);
      body = rec ? info_report(crate_name, *rec, deadline) : fmt::format("crate '{}': {}\n", crate_name, rec.error());
    }
  }
  // With no crate name `section` stays empty, and its place in the card collapses to nothing.
  if (!crate_name.empty()) {
    section = fmt::format(
        "<h4 style=\"color:#6fd3ff;margin:12px 0 4px 0\">crate {}</h4>\n<pre style=\"background:#0d0d1a;padding:10px;"
        "border-radius:4px;margin:0;max-height:260px;overflow:auto;font-size:12px;white-space:pre-wrap\">{}</pre>\n",
        escape(crate_name), escape(body));
  }
  // Each value is escaped once, where it enters the HTML. `section` is passed on as it is, because
  // it is already markup built from escaped parts and a second pass would show its tags as text.
  std::string base = escape(base_path);
  return fmt::format(
      "<div class=\"pelmor-tile\" id=\"pelmor-tile-{0}\" style=\"background:#1a1a2e;border:1px solid #0f0;"
      "border-radius:8px;padding:15px;margin:15px 0;font-family:monospace\">\n"
      "<h3 style=\"color:#0ff;margin:0 0 8px 0\">📦 Pelmor Registry <span style=\"color:#6c7a89;font-size:.8em;"
      "font-weight:400\">read at page build, no press</span></h3>\n"
      "<pre style=\"background:#0d0d1a;padding:10px;border-radius:4px;margin:0;max-height:300px;overflow:auto;"
      "font-size:12px;white-space:pre-wrap\">{1}</pre>\n"
      "{2}<p style=\"margin:10px 0 0 0;font-size:12px;color:#8b98a7\">the whole tile: <a style=\"color:#6fd3ff\" "
      "href=\"{3}/tile/pelmor\">/tile/pelmor</a> · the registry itself: <a style=\"color:#6fd3ff\" href=\"{4}\">ui/</a>"
      " · the same page as JSON: <a style=\"color:#6fd3ff\" href=\"{3}/tile/pelmor?format=json\">"
      "/tile/pelmor?format=json</a></p>\n</div>",
      escape(id), escape(summary), section, base, escape(registry()));
}

std::unique_ptr<plugin::Plugin> make_plugin() { return make_card_plugin(kDeclaration, execute); }

// After this, archive_line has to download an archive again before it can state its size.
void forget_archive_sizes() {
  std::lock_guard lk(archive_sizes().mu);
  archive_sizes().sizes.clear();
}

}  // namespace quillory::plugins::pelmor
