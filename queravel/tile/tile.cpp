/*
 * Renders a repo-watch snapshot, joined with the newest activity record, into a static page, a
 * JSON copy of its data and a mount record, and can then ask a server to reload its tiles. build
 * drives this: it checks name and date, reads both inputs, makes a TileRow per repo, renders the
 * fragments and lets fill put them into the template. The page is complete in memory before the
 * first write. After that come index.html, queue.json, the mount record and the reload request; an
 * error ends the run there and leaves earlier files in place.
 */
#include "queravel/tile/tile.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "lib/cli/cli.hpp"
#include "lib/fs/fs.hpp"
#include "lib/http/client.hpp"
#include "lib/json/value.hpp"
#include "lib/json/writer.hpp"
#include "lib/text/escape.hpp"
#include "lib/text/text.hpp"
#include "lib/text/unicode.hpp"
#include "queravel/base/conf.hpp"
#include "queravel/base/cut.hpp"
#include "queravel/base/dateopt.hpp"
#include "queravel/base/newest.hpp"
#include "queravel/queue/listing.hpp"
#include "queravel/queue/snapshot.hpp"

namespace queravel::tile::assets {
// The template whose `__NAME__` placeholders build replaces through fill.
std::string_view page();
}

namespace queravel::tile {

namespace {

using Json = nlohmann::json;
namespace qj = qy::json;

constexpr std::string_view kDash = "\u2014";
constexpr std::string_view kNote =
    "from a snapshot in data/repo-watch, rendered by the `queravel` YEB plugin";
constexpr std::string_view kDefaultMounts = "/mnt/data3/jolv/pastebin-cidrefs/tiles/mounts";
constexpr std::string_view kDefaultBase = "http://127.0.0.1:8090";
// 64 MiB, the read limit for the activity record; a failed read counts as having no record.
constexpr std::size_t kRecordCap = 64u << 20;
constexpr std::uint64_t kReloadBodyCap = 1u << 20;

// A Json made from a signed C++ integer is not flagged as unsigned, so the second test accepts
// those that are zero or more. -3, 1.5 and "4" all give nullopt, which the callers turn into 0.
std::optional<std::uint64_t> count_value(const Json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(v.get<std::int64_t>());
  return std::nullopt;
}

void opt_text(qj::Writer& w, const std::optional<std::string>& v) {
  if (v) w.string(*v);
  else w.null();
}
void opt_u64(qj::Writer& w, const std::optional<std::uint64_t>& v) {
  if (v) w.u64(*v);
  else w.null();
}

// Absent values are written as null and their keys kept, so each row has the same keys in the same
// order.
void write_row(qj::Writer& w, const TileRow& r) {
  w.begin_object();
  w.key("repo");
  w.string(r.repo);
  w.key("lang");
  opt_text(w, r.lang);
  w.key("fork");
  w.boolean(r.fork);
  w.key("parent");
  opt_text(w, r.parent);
  w.key("behind");
  opt_u64(w, r.behind);
  w.key("ahead");
  opt_u64(w, r.ahead);
  w.key("prs");
  w.u64(r.prs);
  w.key("pr_titles");
  w.begin_array();
  for (const auto& p : r.pr_titles) {
    w.begin_object();
    w.key("n");
    w.u64(p.n);
    w.key("t");
    w.string(p.t);
    w.end_object();
  }
  w.end_array();
  w.key("mirror");
  opt_text(w, r.mirror);
  w.key("fetch_rc");
  if (r.fetch_rc) w.i64(*r.fetch_rc);
  else w.null();
  w.key("moved");
  opt_u64(w, r.moved);
  w.key("new_refs");
  w.begin_array();
  for (const auto& s : r.new_refs) w.string(s);
  w.end_array();
  w.key("pushed");
  opt_text(w, r.pushed);
  w.key("refs");
  opt_u64(w, r.refs);
  w.end_object();
}

// Continues behind the inserted text, so the loop ends even if `to` contains `from`. `from` must
// not be empty, as an empty match would be found without end.
void replace_all(std::string& s, std::string_view from, std::string_view to) {
  for (auto at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
}

bool above_zero(const std::optional<std::uint64_t>& v) { return v && *v > 0; }

// In the table an unknown count and a zero both show as a dash; the JSON from write_row keeps them
// apart as null and 0.
std::string num_or_dash(const std::optional<std::uint64_t>& v) {
  return above_zero(v) ? std::to_string(*v) : std::string(kDash);
}

bool ipv4_loopback(std::string_view h) {
  int parts = 0;
  std::size_t i = 0;
  int first = -1;
  while (true) {
    std::size_t j = i;
    int v = 0;
    while (j < h.size() && h[j] >= '0' && h[j] <= '9' && j - i < 3) v = v * 10 + (h[j++] - '0');
    // No digits means an empty or non-numeric part, which also rejects a trailing dot. At most
    // three digits are read, so v stays below 1000; a fourth digit fails the dot check below.
    if (j == i || v > 255) return false;
    if (first < 0) first = v;
    ++parts;
    if (j == h.size()) break;
    if (h[j] != '.') return false;
    i = j + 1;
  }
  return parts == 4 && first == 127;
}

}  // namespace

TileRow TileRow::of(const queue::Row& row, std::optional<std::uint64_t> mentions) {
  TileRow t;
  t.repo = row.repo;
  t.lang = row.language;
  t.fork = row.fork;
  // Without an upstream, parent, behind and ahead stay unset and are written as null.
  if (row.upstream) {
    t.parent = row.upstream->parent;
    t.behind = row.upstream->behind_by;
    t.ahead = row.upstream->ahead_by;
  }
  // A missing count becomes 0 here, so unlike behind and ahead, an unknown number of PRs cannot be
  // told from none.
  t.prs = row.open_prs.value_or(0);
  for (const auto& p : row.pr_list) t.pr_titles.push_back({p.number, p.title});
  t.mirror = row.mirror;
  if (row.fetch) t.fetch_rc = row.fetch->rc;
  if (row.head_moved) t.moved = row.head_moved->commits;
  t.new_refs = row.new_refs;
  t.pushed = row.pushed_at;
  // Comes from the activity record, not the snapshot. Unset means the repo is not listed there,
  // which differs from being listed with 0.
  t.refs = mentions;
  return t;
}

std::string esc(std::string_view s) { return qy::text::html_escape(s, qy::text::Apostrophe::dec); }

std::optional<std::string> newest_snapshot(const std::filesystem::path& dir) {
  auto n = newest_of_kind(dir, [](std::string_view name) -> std::optional<std::string> {
    // Snapshot names start with a digit, so this keeps out activity-* and notes.json, which lie in
    // the same directory.
    if (name.empty() || name[0] < '0' || name[0] > '9' || !name.ends_with(".json")) return std::nullopt;
    while (name.ends_with(".json")) name.remove_suffix(5);
    return std::string(name);
  });
  if (!n) return std::nullopt;
  return n->key;
}

// Activity is optional, so no file, a failed read, bad JSON and a document that is not an object
// all return an empty record instead of an error. The tile is then built without activity chips or
// mention counts.
ActivityRecord newest_activity(const std::filesystem::path& dir) {
  ActivityRecord out;
  auto path = newest_named(dir, "activity-", ".json");
  if (!path) return out;
  auto text = qy::fs::read_file(*path, kRecordCap);
  if (!text) return out;
  auto doc = qy::json::parse(*text);
  if (!doc) return out;
  if (!doc->is_object()) return out;
  if (auto it = doc->find("referenced_ours"); it != doc->end() && it->is_array()) {
    for (const auto& el : *it) {
      if (!el.is_object()) continue;
      auto repo = el.find("repo");
      if (repo == el.end() || !repo->is_string()) continue;
      std::uint64_t n = 0;
      // A missing or unusable count still records the repo, with 0, so it remains distinct from
      // one that is not listed.
      if (auto m = el.find("mentions"); m != el.end()) n = count_value(*m).value_or(0);
      // Keys are lower-cased, and build must look them up the same way. If a repo is listed twice,
      // the later entry wins.
      out.mentions[qy::text::to_lower(repo->get<std::string>())] = n;
    }
  }
  // A JSON null is stored as a present value, which html_chips shows as three zeros; a missing key
  // leaves activity unset and those chips out.
  if (auto it = doc->find("activity"); it != doc->end()) out.activity = *it;
  return out;
}

std::string data_text(std::string_view date, queue::Counts counts, const std::vector<TileRow>& rows,
                      const std::optional<Json>& activity, bool pretty) {
  std::uint64_t named = 0;
  for (const auto& r : rows)
    if (above_zero(r.refs)) ++named;
  // counts is a copy, so the total is set for this output without touching the caller's snapshot.
  counts.referenced = named;
  std::string out;
  qj::Writer w(out, pretty ? qj::Style::pretty : qj::Style::compact);
  w.begin_object();
  w.key("date");
  w.string(date);
  w.key("counts");
  queue::write_counts(w, counts);
  w.key("repos");
  w.begin_array();
  for (const auto& r : rows) write_row(w, r);
  w.end_array();
  w.key("activity");
  if (activity) w.value(*activity);
  else w.null();
  w.end_object();
  return out;
}

// An HTML parser ends a script element at its closing tag even inside a JavaScript string, so a
// title like "Fix </script>" would cut the data short. It becomes "Fix <\/script>", which
// JavaScript reads as the same text. queue.json is not embedded in HTML and skips this step.
std::string script_data(std::string text) {
  // Both only occur inside JSON strings, where the escapes read back the same.
  replace_all(text, "<!--", "\\u003c!--");
  replace_all(text, "</", "<\\/");
  return text;
}

// Takes its own copy of the rows because it sorts them by name; build goes on using the snapshot
// order for queue.json.
std::string html_rows(std::vector<TileRow> rows) {
  std::stable_sort(rows.begin(), rows.end(),
                   [](const TileRow& a, const TileRow& b) { return a.repo < b.repo; });
  std::uint64_t max_behind = 0;
  for (const auto& r : rows)
    if (r.behind) max_behind = std::max(max_behind, *r.behind);
  // With no repo behind, log10(1 + 0) would make the denominator 0.
  if (max_behind == 0) max_behind = 1;
  // Bars use a logarithmic scale so that one very stale fork does not flatten the rest. With a
  // maximum of 999, a row 99 behind gets log10(100) / log10(1000) = 2/3, so 67%.
  const double denominator = std::log10(1.0 + static_cast<double>(max_behind));

  std::string out;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const TileRow& r = rows[i];
    // Newlines go between rows only, so an empty list gives an empty string.
    if (i) out += '\n';
    const std::string name = esc(r.repo);
    out += "<tr class=\"row\" data-repo=\"" + name + "\"><td><a class=\"repo\" href=\"" +
           std::string(kGithubWeb) + "/" + name + "\" target=\"_blank\" rel=\"noopener\">" + name + "</a>";
    if (r.fork) out += "<span class=\"tag fork\">fork</span>";
    if (r.prs > 0) out += fmt::format("<span class=\"tag pr\">{} PR</span>", r.prs);
    // Needs a recorded nonzero code; a row without a fetch result gets no tag.
    if (r.fetch_rc && *r.fetch_rc != 0) out += "<span class=\"tag dead\">dead remote</span>";
    if (!r.mirror) out += "<span class=\"tag none\">no mirror</span>";
    out += "</td><td>" + (r.lang ? esc(*r.lang) : std::string(kDash));
    out += "</td><td data-num>";
    if (above_zero(r.behind)) {
      const double pct = std::min(
          100.0, 100.0 * std::log10(1.0 + static_cast<double>(*r.behind)) / denominator);
      out += fmt::format("<span class=\"behind\" style=\"--pct:{}%\">{}</span>", std::lround(pct),
                         *r.behind);
    } else {
      out += kDash;
    }
    out += "</td><td data-num>" + num_or_dash(r.ahead);
    out += "</td><td data-num>" + (r.prs > 0 ? std::to_string(r.prs) : std::string(kDash));
    out += "</td><td>" + std::string(r.mirror ? "\u2713" : kDash);
    // Ten characters keep just the date of a timestamp that starts with YYYY-MM-DD. A missing
    // value leaves the cell empty, not dashed.
    out += "</td><td>" + esc(first_chars(r.pushed.value_or(""), 10));
    out += "</td><td data-num>" + num_or_dash(r.refs);
    out += "</td></tr>";
  }
  return out;
}

std::string html_chips(const queue::Counts& c, const std::optional<Json>& activity,
                       std::uint64_t named) {
  struct Chip {
    std::string_view label;
    std::uint64_t value;
    std::string_view cls;
  };
  std::vector<Chip> chips = {
      {"selected", c.selected, ""},           {"open PRs", c.open_prs, ""},
      {"forks behind", c.behind_upstream, "hot"}, {"mirrors fetched", c.local_mirror, "ok"},
      {"no mirror", c.no_mirror, ""},         {"fetch failures", c.fetch_failed, "hot"},
      {"forks", c.forks, ""},                 {"new forks 14d", c.recent_forks, ""},
  };
  if (activity) {
    auto member = [&](const char* key) -> std::uint64_t {
      // Null, or anything else that is not an object, gives 0 for all three chips.
      if (!activity->is_object()) return 0;
      auto it = activity->find(key);
      return it == activity->end() ? 0 : count_value(*it).value_or(0);
    };
    chips.push_back({"org pushed 7d", member("7d"), "ok"});
    // Shows the stored "30d" value as it is; the 7d count is not subtracted from it.
    chips.push_back({"8\u201330d", member("30d"), ""});
    chips.push_back({"never pushed", member("never"), ""});
  }
  if (named > 0) chips.push_back({"named in pastes", named, ""});
  std::string out;
  // An empty class still leaves the space after "chip", and the tests compare that exact markup.
  for (const auto& ch : chips)
    out += fmt::format("<div class=\"chip {}\"><b>{}</b><span>{}</span></div>", ch.cls, ch.value,
                       ch.label);
  return out;
}

// Makes one pass over the template and copies values without scanning them, so a placeholder name
// inside a value stays as text. Names without an entry in the map stay in the output.
std::string fill(std::string_view tmpl,
                 const std::unordered_map<std::string_view, std::string_view>& values) {
  std::string out;
  out.reserve(tmpl.size());
  std::size_t pos = 0;
  while (pos < tmpl.size()) {
    const auto at = tmpl.find("__", pos);
    if (at == std::string_view::npos) break;
    const auto close = tmpl.find("__", at + 2);
    if (close != std::string_view::npos) {
      if (auto it = values.find(tmpl.substr(at + 2, close - at - 2)); it != values.end()) {
        out.append(tmpl.substr(pos, at - pos));
        out.append(it->second);
        pos = close + 2;
        continue;
      }
    }
    // Advances by one character, not two, so a match that starts one later is still found: in
    // "___DATE__" the first try reads the name "_DATE", the next one "DATE".
    out.append(tmpl.substr(pos, at + 1 - pos));
    pos = at + 1;
  }
  out.append(tmpl.substr(pos));
  return out;
}

// The name is used as a path component. Since the first character must be a letter or digit, "."
// and ".." fail, and no separator is allowed anywhere.
bool valid_mount_name(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  auto lower_digit = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (!lower_digit(name[0])) return false;
  for (char c : name.substr(1))
    if (!lower_digit(c) && c != '.' && c != '_' && c != '-') return false;
  return true;
}

// Judges the host as written and looks no name up, so a host name that merely resolves to this
// machine is refused.
bool loopback_base(std::string_view base) {
  const auto scheme = base.find("://");
  if (scheme == std::string_view::npos) return false;
  std::string_view auth = base.substr(scheme + 3);
  auth = auth.substr(0, std::min(auth.find_first_of("/?#"), auth.size()));
  if (auto at = auth.rfind('@'); at != std::string_view::npos) auth.remove_prefix(at + 1);
  std::string_view host;
  if (auth.starts_with('[')) {
    const auto end = auth.find(']');
    if (end == std::string_view::npos) return false;
    // For "[::1]:8090" the bracket closes at index 4, so three characters, "::1", are taken.
    host = auth.substr(1, end - 1);
  } else {
    host = auth.substr(0, std::min(auth.find(':'), auth.size()));
  }
  const std::string h = qy::text::ascii_lower(host);
  return h == "localhost" || h == "::1" || ipv4_loopback(h);
}

std::expected<Json, std::string> build(const opts::Opts& o, const Env& env) {
  const std::string name = o.text("name").value_or("queravel");
  if (!valid_mount_name(name))
    return std::unexpected(fmt::format(
        "bad tile name {}: expected a-z or 0-9, then a-z, 0-9, '.', '_' or '-' (at most 64)", name));
  auto given = date_option(o);
  if (!given) return std::unexpected(given.error());
  const auto watch = conf::watch_dir();
  std::string date;
  // An unusable date has already returned an error, so an empty value here means that none was
  // given.
  if (*given) {
    date = **given;
  } else {
    auto newest = newest_snapshot(watch);
    if (!newest)
      return std::unexpected(
          fmt::format("no dated snapshot in {} \u2014 run the queue verb first", watch.string()));
    date = *newest;
  }
  auto snap = queue::read_snapshot(watch / (date + ".json"));
  if (!snap) return std::unexpected(snap.error());

  // Takes the newest record even when an older snapshot was asked for.
  const ActivityRecord record = newest_activity(watch);
  std::vector<TileRow> rows;
  rows.reserve(snap->repos.size());
  std::uint64_t named = 0;
  for (const auto& r : snap->repos) {
    std::optional<std::uint64_t> m;
    if (auto it = record.mentions.find(qy::text::to_lower(r.repo)); it != record.mentions.end())
      m = it->second;
    rows.push_back(TileRow::of(r, m));
    // Uses the same test as data_text, so the tab and chip agree with the total in the data.
    if (above_zero(rows.back().refs)) ++named;
  }
  const queue::Counts& c = snap->counts;
  const std::string data = script_data(data_text(date, c, rows, record.activity, false));
  const std::string chips = html_chips(c, record.activity, named);
  const std::string table = html_rows(rows);
  // DATE is the date used to find the file, STAMP the one stored inside it.
  const std::string date_html = esc(date), stamp_html = esc(snap->date);
  const std::string n_selected = std::to_string(c.selected), n_prs = std::to_string(c.open_prs),
                    n_behind = std::to_string(c.behind_upstream), n_nomirror = std::to_string(c.no_mirror),
                    n_dead = std::to_string(c.fetch_failed), n_moved = std::to_string(c.head_moved),
                    n_named = std::to_string(named);
  // The map holds views, so the strings behind it must stay alive until fill returns.
  const std::string page = fill(assets::page(), {
      {"DATE", date_html}, {"STAMP", stamp_html}, {"NOTE", kNote}, {"SELECTED", n_selected},
      {"PRS", n_prs}, {"BEHIND", n_behind}, {"NOMIRROR", n_nomirror}, {"DEAD", n_dead},
      {"MOVED", n_moved}, {"NAMED", n_named}, {"DATA", data}, {"CHIPS", chips}, {"ROWS", table},
  });

  const std::filesystem::path mounts(o.text("mounts").value_or(std::string(kDefaultMounts)));
  const auto dir = mounts / name;
  // The first change on disk; errors returned above this point leave the mount root untouched.
  if (auto m = qy::fs::make_dirs(dir, 0777); !m)
    return std::unexpected(fmt::format("create {}: {}", dir.string(), m.error()));
  auto put = [](const std::filesystem::path& p, std::string_view bytes) -> std::expected<void, std::string> {
    if (auto w = qy::fs::write_atomic(p, bytes); !w)
      return std::unexpected(fmt::format("write {}: {}", p.string(), w.error()));
    return {};
  };
  const auto index = dir / "index.html";
  if (auto w = put(index, page); !w) return std::unexpected(w.error());
  if (auto w = put(dir / "queue.json", data_text(date, c, rows, record.activity, true) + "\n"); !w)
    return std::unexpected(w.error());
  // nlohmann::json keeps object keys sorted, so their order here has no effect. Json::array() is
  // spelled out because empty braces would give null.
  const Json doc = {
      {"a11y", Json::array()},
      {"description",
       fmt::format("Every MCP-named, Rust, or paste-named repo in {} measured {}: {} repos, {} open "
                   "PRs, {} forks behind parent. Filter, sort, click a row for the github tile's verbs.",
                   queue::kOrg, date, c.selected, c.open_prs, c.behind_upstream)},
      {"name", name},
      {"protocol", "jolv-tile/1"},
      {"provider", {{"dir", dir.string()}, {"index", "index.html"}, {"kind", "static"}}},
      {"source", fmt::format("{} \u2014 queravel YEB plugin snapshot {}", conf::root().string(), date)},
      {"tags", {"static", "repos", "queue", "prs", "forks", "mirrors", "activity"}},
      {"title", "queravel \u00b7 orvanel"},
      {"version", "0.1.0"},
  };
  // Written last, so the directory and index it names already exist when it appears.
  if (auto w = put(mounts / (name + ".json"), qj::dump(doc, qj::Style::pretty) + "\n"); !w)
    return std::unexpected(w.error());

  const std::string base = o.text("base").value_or(std::string(kDefaultBase));
  Json reload = nullptr;
  if (o.flag("reload")) {
    qy::http::ClientRequest req;
    req.method = "POST";
    req.url = base + "/api/tiles/reload";
    req.timeout = env.reload_timeout;
    // Keeps the connect limit from exceeding the limit for the whole request.
    req.connect_timeout = std::min(req.connect_timeout, env.reload_timeout);
    req.max_declared_length = kReloadBodyCap;
    // The declared length alone would not bound an answer that states none.
    req.max_body_length = kReloadBodyCap;
    // The deployment token opens the server's guard; it goes to loopback only.
    if (auto token = qy::cli::process_env("JOLV_TILE_PUBLISH_TOKEN"); token && !token->empty() &&
                                                                      loopback_base(base))
      req.headers.emplace_back("x-tile-token", *token);
    auto r = qy::http::Client().send(req);
    if (!r) return std::unexpected(fmt::format("reload: {}", r.error().message));
    // Other success codes count as failures too, 201 for one. The files written above remain.
    if (r->status != 200) return std::unexpected(fmt::format("reload answered HTTP {}", r->status));
    // The body may hold any bytes, and nlohmann's own dump throws on invalid UTF-8 by default, so
    // it is repaired before it is cut and stored.
    reload = Json{{"body", first_chars(qy::text::utf8_lossy(r->body), 200)}, {"status", r->status}};
  }
  return Json{{"bytes", page.size()},
              {"index", index.string()},
              {"reload", reload},
              {"rows", rows.size()},
              {"tile", fmt::format("{}/tile/{}/", base, name)}};
}

}  // namespace queravel::tile
