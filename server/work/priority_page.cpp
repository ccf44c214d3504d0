/*
 * Serves the priority queue of pastes with code links, as an HTML page and as JSON and plain-text
 * endpoints. The page handler rescans a stale spool, takes a queue snapshot and has render_page
 * filter it and draw the rows; the JSON list applies the same matches filter without scanning. The
 * page's script then fetches each row's item from the API and posts decisions to it, so the
 * element ids, the state names used as CSS classes and the JSON members must agree across the
 * markup, the script and the handlers. Decisions need a logged-in agent, and each handler finds
 * the spool directory anew.
 */
#include "server/work/priority_page.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "lib/http/body.hpp"
#include "lib/http/refusals.hpp"
#include "lib/http/whole_number.hpp"
#include "lib/json/record.hpp"
#include "lib/json/value.hpp"
#include "lib/log/log.hpp"
#include "lib/text/text.hpp"
#include "server/core/query_param.hpp"
#include "server/core/settings.hpp"
#include "server/intake/identity.hpp"
#include "server/model/spool.hpp"
#include "server/work/priority_queue.hpp"
#include "server/work/priority_scan.hpp"

namespace quillory::priority {

namespace {

using qy::text::percent_encode;

// Short name for the one escape used for text and attribute values here; script strings go through
// js_attr or js_string instead.
std::string esc(std::string_view s) { return html_escape(s); }
// A name inside a link: percent-encoded, then escaped for the markup.
std::string link_part(std::string_view s) { return esc(percent_encode(s)); }

// Removes every trailing slash so that paths can be appended: "/p//" becomes "/p", and "/" becomes
// an empty string.
std::string trimmed_base(std::string_view base) {
  while (base.ends_with('/')) base.remove_suffix(1);
  return std::string(base);
}

// A state's name doubles as its CSS class, both in render_row and in the script, so a new state
// needs a rule here to get a colour. The log rule hides its box until the script has a run to
// show.
constexpr std::string_view kStyle = R"(body{font-family:monospace;max-width:1100px;margin:20px auto;padding:20px;background:#0a0a0a;color:#ddd}
a{color:#0ff;text-decoration:none}
h1{color:#0f0;font-size:20px}
.nav{background:#111;padding:10px;margin:10px 0;border:1px solid #0f0}
.bar{display:flex;flex-wrap:wrap;gap:6px;align-items:center;margin:12px 0}
.filter{background:#161b22;color:#8b949e;border:1px solid #30363d;padding:4px 10px;border-radius:4px;font-size:12px}
.filter.on{background:#0f0;color:#000;border-color:#0f0}
table,th,td{font-size:13px}
table{width:100%;border-collapse:collapse}
th{text-align:left;color:#0f0;border-bottom:1px solid #333;font-weight:normal;padding:6px}
td{border-bottom:1px solid #1c1c1c;padding:6px;vertical-align:top}
.id{color:#666;font-size:11px;word-break:break-all}
.links a{display:inline-block;margin-right:6px;font-size:12px}
.gh{color:#f05033}
.ip{color:#00aaff}
.pri{color:#ffcc00}
.approved{color:#0f0}
.rejected{color:#f55}
.running{color:#ffcc00}
.passed{color:#0f0}
.failed{color:#f55}
.unsupported{color:#888}
.error{color:#f80}
.pending{color:#888}
button{font-family:monospace;border:none;border-radius:4px;padding:4px 10px;cursor:pointer;font-size:12px}
.approve{background:#0a0;color:#fff}
.reject{background:#a22;color:#fff}
.log{background:#0d0d1a;padding:8px;margin-top:6px;max-height:160px;overflow:auto;font-size:11px;color:#9f9;white-space:pre-wrap;display:none})";

// The page script; the base path follows as a string literal.
constexpr std::string_view kScript = R"(window.PRIORITY = window.PRIORITY || {
  render: function (id, data) {
    var cell = document.getElementById('state-' + id);
    if (cell) { cell.textContent = data.state; cell.className = data.state; }
    var box = document.getElementById('log-' + id);
    if (!box) return;
    var run = data.last_run;
    if (!run) { box.style.display = 'none'; return; }
    var exit = (run.exit_code === null || run.exit_code === undefined) ? '\u2014' : String(run.exit_code);
    var head = (run.recipe || 'no recipe') + ' \u00b7 ' + (run.command || '') + ' \u00b7 exit ' + exit +
      ' \u00b7 ' + Math.round((run.duration_ms || 0) / 1000) + 's' + (run.message ? ' \u00b7 ' + run.message : '');
    box.textContent = head + '\n\n' + (run.log || '(no output)');
    box.style.display = 'block';
  },
  get: function (id, base) {
    fetch(base + '/api/priority/' + encodeURIComponent(id))
      .then(function (r) { if (!r.ok) throw new Error(String(r.status)); return r.json(); })
      .then(function (d) { PRIORITY.render(id, d); })
      .catch(function () {});
  },
  // An answer that is not JSON (a plain-text refusal) shows as a failure.
  answer: function (r) {
    return r.text().then(function (t) {
      try { return JSON.parse(t); } catch (e) { throw new Error(t || String(r.status)); }
    });
  },
  decide: function (id, decision, base) {
    var cell = document.getElementById('state-' + id);
    var show = function (t) { if (cell) cell.textContent = t; };
    show(decision === 'approve' ? 'approving\u2026' : 'rejecting\u2026');
    fetch(base + '/api/priority/' + encodeURIComponent(id) + '/decide', {
      method: 'POST', headers: {'Content-Type': 'application/json'},
      body: JSON.stringify({decision: decision, reviewer: 'web', note: ''})
    }).then(PRIORITY.answer)
      .then(function (d) { if (d && d.error) show('\u274c ' + d.error); else PRIORITY.render(id, d); })
      .catch(function (e) { show('\u274c ' + e.message); });
  },
  rescan: function (base) {
    var out = document.getElementById('scan-out');
    out.textContent = 'scanning\u2026';
    fetch(base + '/api/priority/scan', {method: 'POST'}).then(PRIORITY.answer)
      .then(function (d) {
        if (d && d.error) { out.textContent = '\u274c ' + d.error; return; }
        out.textContent = d.candidates + ' of ' + d.scanned + ' records carry code links';
        setTimeout(function () { location.reload(); }, 400);
      })
      .catch(function (e) { out.textContent = '\u274c ' + e.message; });
  }
};
)";

// The value goes into the link and is compared by matches; the label is only shown. An empty value
// means no filter.
struct Choice {
  std::string_view value, label;
};
constexpr Choice kKinds[] = {
    {"", "all links"}, {"github", "\U0001F419 github"}, {"ipfs", "\U0001F9E9 ipfs"}, {"tile", "\U0001F9E9 tiles"}};
// The states offered as links. Others, such as "running" or "error", have no link but still filter
// when written in the address, because matches compares the text as given.
constexpr std::string_view kStates[] = {"pending", "approved", "passed", "failed", "rejected"};

// Expects the unescaped base, since it escapes here; an escaped one would turn "&" into
// "&amp;amp;". The link carries kind and state but no repo, so following it drops a repository
// filter.
std::string filter_link(const std::string& base, bool on, std::string_view kind, std::string_view state,
                        std::string_view label) {
  return fmt::format("<a class=\"{}\" href=\"{}/priority?kind={}&state={}\">{}</a>", on ? "filter on" : "filter", esc(base),
                     link_part(kind), link_part(state), esc(label));
}

}  // namespace

// The operations pages call this too, so the form chosen for the apostrophe applies to them as
// well.
std::string html_escape(std::string_view s) { return qy::text::html_escape(s, qy::text::Apostrophe::hex); }

// Gives only fixed text, so render_row can insert it without escaping. An unknown or empty state
// reads as pending.
std::string badge(std::string_view state) {
  if (state == "approved") return "\U0001F7E2 approved";
  if (state == "rejected") return "\U0001F534 rejected";
  if (state == "running") return "\U0001F7E1 building";
  if (state == "passed") return "\u2705 passed";
  if (state == "failed") return "\u274C failed";
  if (state == "unsupported") return "\u26AA unsupported";
  if (state == "error") return "\u26A0\uFE0F error";
  return "\u26AA pending";
}

std::uint64_t limit_param(std::optional<std::uint64_t> n, std::uint64_t max) {
  constexpr std::uint64_t kDefault = 200;
  // A value out of range falls back to the default and is not clamped: with a max of 1000, 1000
  // stays 1000, while 1001 and 0 both give 200.
  if (!n || *n == 0 || *n > max) return kDefault;
  return *n;
}

std::string normalize_repo(std::string_view repo) {
  // Trimming comes first, because a space after the last slash would keep the loop from seeing
  // that slash: " Owner/Tool/ " becomes "owner/tool".
  std::string_view r = qy::text::trim(repo);
  while (r.ends_with('/')) r.remove_suffix(1);
  return qy::text::ascii_lower(r);
}

// All given filters must hold. An unknown kind excludes nothing, and an empty state or repo is no
// filter. The repo must already have been through normalize_repo, because only the item's side is
// lowercased here.
bool matches(const Item& item, std::string_view kind, std::string_view state, std::string_view repo) {
  if (kind == "github" && item.links.github.empty()) return false;
  if (kind == "ipfs" && item.links.ipfs.empty()) return false;
  if (kind == "tile" && item.links.tiles.empty()) return false;
  if (!state.empty() && item.state != state) return false;
  if (repo.empty()) return true;
  // The leading slash makes a bare name match a whole path part: "tool" finds "owner/tool" but not
  // "owner/mytool".
  const std::string tail = "/" + std::string(repo);
  for (const auto& g : item.links.github) {
    std::string_view r = g.repo;
    while (r.ends_with('/')) r.remove_suffix(1);
    const std::string lower = qy::text::ascii_lower(r);
    if (lower == repo || lower.ends_with(tail)) return true;
  }
  // A repository filter looks at GitHub links alone, so an item with only IPFS or tile links never
  // passes it.
  return false;
}

// Expects the unescaped base and derives two forms from it, one for attributes and one for the
// script strings in the buttons.
std::string render_row(std::string_view base_in, const Item& it) {
  const std::string base = esc(base_in);
  const std::string js_base = qy::text::js_attr(base_in);
  const std::string id = esc(it.id);
  std::string paste = fmt::format("<a href=\"{}/paste/{}\">{}</a>", base, link_part(it.id), esc(it.title));
  if (!it.task.empty())
    paste += fmt::format("<div style=\"font-size:11px;margin-top:2px\"><a href=\"{}/xref?q={}\">\u27F6 {}</a></div>", base,
                         link_part(it.task), esc(it.task));
  // A run without an exit code shows a dash, which keeps it apart from exit 0.
  if (it.last_run)
    paste += fmt::format("<div style=\"color:#555;font-size:11px;margin-top:4px\">{} \u00B7 {} \u00B7 exit {}</div>",
                         esc(it.last_run->recipe), esc(it.last_run->command),
                         it.last_run->exit_code ? std::to_string(*it.last_run->exit_code) : std::string("\u2014"));
  paste += fmt::format("<div class=\"id\">{}</div>", id);

  std::string links;
  for (const auto& g : it.links.github) {
    // Owner and name are encoded separately and joined by a literal slash, so the separator in the
    // address stays a slash. Only the first one is treated so: for "a/b/c" the parts are "a" and
    // "b/c".
    const std::size_t slash = g.repo.find('/');
    const std::string href = slash == std::string::npos
                                 ? percent_encode(g.repo)
                                 : percent_encode(std::string_view(g.repo).substr(0, slash)) + "/" +
                                       percent_encode(std::string_view(g.repo).substr(slash + 1));
    links += fmt::format("<a class=\"gh\" target=\"_blank\" href=\"https://github.com/{}\">\U0001F419 {}{}</a>", esc(href),
                         esc(g.repo), g.reference ? "@" + esc(*g.reference) : std::string());
  }
  for (const auto& i : it.links.ipfs)
    links += fmt::format("<a class=\"ip\" target=\"_blank\" href=\"{}/ipfs/{}\">\U0001F9E9 {}\u2026</a>", base,
                         link_part(i.cid), esc(qy::text::cut_chars(i.cid, 14)));
  for (const auto& t : it.links.tiles)
    links += fmt::format(
        "<a class=\"ip\" target=\"_blank\" href=\"{}/tile/{}/\">\U0001F9E9 {} <span style=\"color:#666\">{}</span></a>", base,
        link_part(t.name), esc(t.name), esc(t.provider));

  // HTML escaping alone is not enough inside onclick: the browser resolves the references before
  // it runs the handler, so an escaped apostrophe would still end the script string.
  const std::string js_id = qy::text::js_attr(it.id);
  // The script finds its targets by these names: data-pid gives the id, and "state-" and "log-"
  // plus the id give the cells it fills. Renaming one here without the script leaves the row
  // without updates.
  return fmt::format(
      "<tr data-pid=\"{id}\">\n<td>{paste}</td>\n<td class=\"links\">{links}</td>\n<td class=\"pri\">{pri}</td>\n"
      "<td id=\"state-{id}\" class=\"{state}\">{badge}</td>\n"
      "<td><button class=\"approve\" onclick=\"PRIORITY.decide('{jid}','approve','{jbase}')\">\u2705 Approve</button> "
      "<button class=\"reject\" onclick=\"PRIORITY.decide('{jid}','reject','{jbase}')\">\u274C Reject</button>"
      "<div id=\"log-{id}\" class=\"log\"></div></td>\n</tr>",
      fmt::arg("id", id), fmt::arg("paste", paste), fmt::arg("links", links), fmt::arg("pri", it.priority),
      fmt::arg("state", esc(it.state)), fmt::arg("badge", badge(it.state)), fmt::arg("jid", js_id),
      fmt::arg("jbase", js_base));
}

std::string render_page(std::string_view base_in, const std::vector<Item>& items, std::string_view kind,
                        std::string_view state, std::string_view repo_in, const std::optional<ScanSummary>& summary,
                        std::uint64_t limit) {
  // Keeps both forms of the base: the raw one for helpers that escape by themselves, the escaped
  // one for markup written directly in this function.
  const std::string raw_base = trimmed_base(base_in);
  const std::string base = esc(raw_base);
  const std::string repo = normalize_repo(repo_in);

  std::string kinds;
  for (const auto& k : kKinds) {
    if (!kinds.empty()) kinds += ' ';
    kinds += filter_link(raw_base, k.value == kind, k.value, state, k.label);
  }
  // The first link clears the state and keeps the kind; it is highlighted when no state is chosen.
  std::string states = filter_link(raw_base, state.empty(), kind, "", "any state");
  for (auto s : kStates) states += " " + filter_link(raw_base, s == state, kind, s, badge(s));
  // Shown only with a repository filter. Its link repeats kind and state without the repo, so a
  // click removes just that filter.
  std::string chip;
  if (!repo.empty())
    chip = fmt::format("<a class=\"filter on\" href=\"{}/priority?kind={}&state={}\">\U0001F419 {} \u2715</a>", base,
                       link_part(kind), link_part(state), esc(repo));

  std::uint64_t n = 0;
  std::string rows;
  for (const auto& it : items) {
    if (!matches(it, kind, state, repo)) continue;
    // Counts every match but draws only the first ones, so the loop must run to the end. With 250
    // matches and a limit of 200, 200 rows are drawn and the line above the table says "showing
    // 200 of 250".
    if (n++ < limit) {
      if (!rows.empty()) rows += '\n';
      rows += render_row(raw_base, it);
    }
  }
  const std::uint64_t shown = std::min(n, limit);
  // Also reached when the queue has items but none passes the filters.
  if (rows.empty())
    rows = "<tr><td colspan=\"5\" style=\"color:#666\">No queue entries yet \u2014 press Rescan, or post a paste with a "
           "GitHub or IPFS link.</td></tr>";
  // The summary exists only when this request made a scan that succeeded; otherwise the line gives
  // the size of the whole queue, before filtering.
  std::string head = summary ? fmt::format("{} of {} records carry code links \u00B7 scanned {}", summary->candidates,
                                           summary->scanned, summary->scanned_at)
                             : fmt::format("{} items in the queue", items.size());
  std::string tail = fmt::format("showing {} of {}", shown, n);
  if (n > limit) tail += fmt::format(" \u2014 narrow it with a filter, or ask /api/priority?limit={} for JSON", n);

  std::string page;
  // Room for the fixed parts plus the rows, so that the appends below seldom have to move the
  // text.
  page.reserve(8192 + rows.size());
  page += "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"UTF-8\">\n"
          "<title>Priority queue \u2014 pastes with code links</title>\n<style>\n";
  page += kStyle;
  page += "\n</style>\n</head>\n<body>\n";
  page += fmt::format(
      "<div class=\"nav\"><a href=\"{0}/\">\U0001F3E0 Home</a> <a href=\"{0}/browse\">\U0001F4DA Browse</a> "
      "<a href=\"{0}/cids\">\U0001F517 CID refs</a> <a href=\"{0}/priority\">\U0001F6A6 Priority</a></div>\n",
      base);
  page += "<h1>\U0001F6A6 Priority queue \u2014 pastes with GitHub and IPFS links</h1>\n"
          "<div style=\"color:#888;font-size:12px;max-width:820px\">"
          "A paste that names a repository or an IPFS object asks for that code to be fetched, built and tested.<br>\n"
          "Nothing runs on its own: approve an item and the worker picks it up, clones or fetches it, and runs its<br>\n"
          "build and test recipe inside the chroot. The run's output is kept next to the decision.</div>\n";
  // The base is passed unescaped to js_attr, because the rescan button holds it as a script string
  // inside an attribute.
  page += fmt::format(
      "<div class=\"bar\">{} <span style=\"color:#444\">|</span> {}\n<span style=\"color:#444\">|</span>{} "
      "<button class=\"approve\" onclick=\"PRIORITY.rescan('{}')\">\u21BB Rescan spool</button> "
      "<span id=\"scan-out\" style=\"color:#888;font-size:12px\"></span></div>\n",
      kinds, states, chip, qy::text::js_attr(raw_base));
  page += fmt::format("<div style=\"color:#666;font-size:12px;margin-bottom:8px\">{} \u00B7 {}</div>\n", esc(head),
                      esc(tail));
  page += "<table>\n<thead><tr><th style=\"width:26%\">paste</th><th>links</th><th style=\"width:8%\">priority</th>"
          "<th style=\"width:12%\">state</th><th style=\"width:16%\">decide</th></tr></thead>\n<tbody>\n";
  page += rows;
  page += "\n</tbody>\n</table>\n<script>\n";
  // Appended as it is and not passed through fmt::format, which would read the script's single
  // braces as fields. The text must not contain a closing script tag, since the browser would end
  // the script there.
  page += kScript;
  // Doubled braces come out as single ones. The script stands after the table because it looks up
  // the rows as soon as it runs, and it sends one item request per row, so the page limit also
  // bounds those requests.
  page += fmt::format(
      "(function (base) {{\n"
      "  document.querySelectorAll('[data-pid]').forEach(function (el) {{ PRIORITY.get(el.getAttribute('data-pid'), base); }});\n"
      "}})({});\n</script>\n</body>\n</html>\n",
      qy::text::js_string(raw_base));
  return page;
}

}  // namespace quillory::priority

namespace quillory::handlers {

namespace {

using nlohmann::json;
using qy::http::Request;
using qy::http::Response;

// Stored text may hold bytes that are not valid UTF-8. The replace handler puts a substitute
// character there, where the library's default would throw in the middle of an answer.
std::string dump(const json& v) { return v.dump(-1, ' ', false, json::error_handler_t::replace); }
Response json_answer(int status, const json& v) { return Response::json(status, dump(v)); }
// The page script checks for the member "error" to tell a refusal from a result, so failures of
// the JSON endpoints should keep this shape.
Response error_answer(int status, const std::string& text) { return json_answer(status, json{{"error", text}}); }

// An absent value becomes an explicit null, so the member is present in each answer.
json opt(const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); }
// The script takes a null run as "nothing to show" and hides the log box.
json run_json(const std::optional<priority::RunRecord>& r) {
  return r ? priority::run_record_record().to_generic(*r) : json(nullptr);
}

// A missing route parameter becomes an empty id, which is then looked up like any other.
std::string id_param(const Request& req) { return std::string(req.param("id").value_or("")); }

// Built on first use; the language makes that initialisation happen once even with concurrent
// callers.
const qy::log::Logger& log() {
  static const qy::log::Logger l{"quillory::priority"};
  return l;
}

}  // namespace

Response priority_page(Request& req) {
  // Checked before anything else, so a malformed limit is refused without the cost of a scan.
  auto asked = qy::http::query_whole(req, "limit");
  if (!asked) return asked.error();
  const std::string base = core::base_path();
  const std::string spool = spool_dir();
  const std::string kind = priority_param(req, "kind"), state = priority_param(req, "state"),
                    repo = priority_param(req, "repo");
  // Stays empty when the spool is not stale or the scan fails, and render_page then shows the
  // queue size instead.
  std::optional<priority::ScanSummary> summary;
  if (priority::scan_is_stale(spool)) {
    // A failed scan leaves the page to the queue as it stands.
    try {
      if (auto s = priority::scan(spool)) summary = std::move(*s);
      else log().warn("priority scan of {} failed: {}", spool, s.error());
    } catch (const std::exception& e) {
      log().error("priority scan of {} failed: {}", spool, e.what());
    }
  }
  // Read after the scan, so the page shows the queue as that scan left it.
  auto q = priority::queue(spool);
  const std::uint64_t limit = priority::limit_param(*asked, 1000);
  return Response::html(200, priority::render_page(base, q->items, kind, state, repo, summary, limit));
}

// Reads the queue without checking for staleness, unlike the page. The repo is normalised here
// because matches expects it, whereas render_page does that for itself.
Response api_priority_list(Request& req) {
  const std::string spool = spool_dir();
  const std::string kind = priority_param(req, "kind"), state = priority_param(req, "state"),
                    repo = priority::normalize_repo(priority_param(req, "repo"));
  auto asked = qy::http::query_whole(req, "limit");
  if (!asked) return asked.error();
  const std::uint64_t limit = priority::limit_param(*asked, 2000);
  // One snapshot gives both the matches and the total.
  auto q = priority::queue(spool);
  json list = json::array();
  for (const auto& it : q->items) {
    // Stops as soon as the limit is reached, so "returned" does not tell how many items match in
    // all; "total" is the size of the whole queue, filters ignored.
    if (list.size() >= limit) break;
    if (priority::matches(it, kind, state, repo)) list.push_back(priority::item_record().to_generic(it));
  }
  // The order matters: a braced list is evaluated from left to right, so list.size() is read
  // before the list is moved into "items". With "items" first, the count would come from a
  // moved-from list.
  json out{{"counts", {{"returned", list.size()}, {"total", q->items.size()}}},
           {"items", std::move(list)},
           {"spool", qy::text::utf8_lossy(spool)},
           {"state_dir", qy::text::utf8_lossy(priority::state_dir(spool))}};
  return json_answer(200, out);
}

// The page script calls this for each row and uses "state" and "last_run" from the answer.
Response api_priority_item(Request& req) {
  const std::string spool = spool_dir();
  const std::string id = id_param(req);
  auto it = priority::item_fresh(spool, id);
  if (!it) return error_answer(404, fmt::format("{} is not in the priority queue", id));
  // Asks for a quarter of what api_priority_log does. A missing log is no error here and gives a
  // null "log_tail".
  auto tail = priority::log_tail(spool, id, 65536);
  json out{{"decided_at", opt(it->decided_at)},
           {"id", it->id},
           {"last_run", run_json(it->last_run)},
           {"links", priority::links_record().to_generic(it->links)},
           {"log_tail", opt(tail)},
           {"note", opt(it->note)},
           {"priority", it->priority},
           {"reviewer", opt(it->reviewer)},
           {"runs", it->runs},
           {"state", it->state}};
  return json_answer(200, out);
}

// The steps run from cheap to binding: read the body, parse it, check the login, then decide. Each
// failure returns at once, so nothing is recorded before the login check has passed.
Response api_priority_decide(Request& req, accounts::Sessions* sessions) {
  auto text = qy::http::json_text(req);
  if (!text) return std::move(text.error());
  auto body = qy::json::parse(*text);
  if (!body) return qy::http::refusal::json_deserialize(body.error());
  // An approval makes the build worker fetch and run code: only an
  // identified agent may decide.
  if (!sessions || !current_agent(req, *sessions)) return login_required();
  // Gives a pointer into the parsed body, valid only while body lives. A body that is no object, a
  // missing member and a member that is not a string all give null, so a number as "note" is
  // treated as if it were left out.
  auto member = [&](const char* name) -> const json* {
    if (!body->is_object()) return nullptr;
    auto f = body->find(name);
    return f != body->end() && f->is_string() ? &*f : nullptr;
  };
  const std::string decision = member("decision") ? member("decision")->get<std::string>() : std::string();
  std::string reviewer = "web";
  // A reviewer of only white space keeps the default "web"; any other text is taken untrimmed.
  if (const json* r = member("reviewer"); r && !qy::text::trim(r->get_ref<const std::string&>()).empty())
    reviewer = r->get<std::string>();
  // The note is cut to 500 characters without an error, and a missing one becomes an empty string.
  const std::string note(member("note") ? qy::text::cut_chars(member("note")->get_ref<const std::string&>(), 500)
                                        : std::string_view());
  auto it = priority::decide(spool_dir(), id_param(req), decision, reviewer, note);
  // A refusal by the queue, whatever its reason, is answered with 400 and the queue's own message,
  // which the page shows in the state cell.
  if (!it) return error_answer(400, it.error());
  // Holds "state" and "last_run" like the item answer, because the script passes both answers to
  // the same render function.
  json out{{"decided_at", opt(it->decided_at)},
           {"id", it->id},
           {"last_run", run_json(it->last_run)},
           {"reviewer", opt(it->reviewer)},
           {"state", it->state}};
  return json_answer(200, out);
}

Response api_priority_log(Request& req) {
  const std::string id = id_param(req);
  auto tail = priority::log_tail(spool_dir(), id, 262144);
  // The id comes from the request and may hold arbitrary bytes, so it is made valid UTF-8 before
  // it is echoed. This endpoint answers in plain text, for failures too.
  if (!tail) return Response::text(404, fmt::format("no build log for {}\n", qy::text::utf8_lossy(id)));
  return Response::text(200, std::move(*tail));
}

}  // namespace quillory::handlers
