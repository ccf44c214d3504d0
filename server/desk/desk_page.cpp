// The desk's JSON form, its Markdown digest and its page.
#include <fmt/format.h>

#include "lib/json/writer.hpp"
#include "lib/text/escape.hpp"
#include "lib/text/text.hpp"
#include "lib/text/unicode.hpp"
#include "server/desk/desk.hpp"

namespace quillory::ostrevo {

namespace {

using OJ = nlohmann::ordered_json;

OJ strings(const std::vector<std::string>& v) {
  OJ a = OJ::array();
  for (const auto& s : v) a.push_back(s);
  return a;
}

OJ match_json(const Match& m) {
  OJ o = OJ::object();
  o["slug"] = m.slug;
  o["score"] = m.score;
  o["status"] = m.status;
  o["enrichment"] = m.enrichment;
  return o;
}

OJ post_json(const Post& p) {
  OJ o = OJ::object();
  o["id"] = p.id;
  o["title"] = p.title;
  o["description"] = p.description;
  o["timestamp"] = p.timestamp;
  o["size"] = p.size;
  o["author"] = p.author;
  o["keywords"] = strings(p.keywords);
  o["tagged"] = p.tagged;
  o["requests"] = strings(p.requests);
  OJ ms = OJ::array();
  for (const auto& m : p.tasks) ms.push_back(match_json(m));
  o["tasks"] = std::move(ms);
  o["body_bytes"] = p.body_bytes;
  o["url"] = p.url;
  return o;
}

OJ task_json(const Task& t) {
  OJ o = OJ::object();
  o["slug"] = t.slug;
  o["path"] = t.path;
  o["title"] = t.title;
  o["status"] = t.status;
  o["priority"] = t.priority;
  o["requester"] = t.requester;
  o["repo"] = t.repo;
  o["tags"] = strings(t.tags);
  o["enrichment"] = t.enrichment;
  o["enrichment_bytes"] = t.enrichment_bytes;
  o["enrichment_at"] = t.enrichment_at;
  o["files"] = strings(t.files);
  o["posts"] = strings(t.posts);
  return o;
}

std::string f1(double v) { return fmt::format("{:.1f}", v); }

// A post's first match (slug and score), or none.
const Match* best_of(const Post& p) { return p.tasks.empty() ? nullptr : &p.tasks[0]; }

std::string score_span(double s) {
  const char* cls = s >= 40 ? "score hi" : s > 0 ? "score lo" : "score";
  return fmt::format("<span class=\"{}\">{}</span>", cls, f1(s));
}

// The "when" cell: "%Y%m%d_%H%M%S" shown as year-month-day hour:minute; a
// stamp whose cut points fall inside a character is shown unchanged.
std::string when_text(std::string_view ts) {
  std::string_view prefix = qy::text::cut_chars(ts, 15);
  if (prefix.size() <= 12) return std::string(prefix);
  for (std::size_t cut : {4u, 6u, 8u, 9u, 11u, 13u})
    if (qy::text::floor_char_boundary(prefix, cut) != cut) return std::string(prefix);
  return fmt::format("{}-{}-{} {}:{}", prefix.substr(0, 4), prefix.substr(4, 2), prefix.substr(6, 2), prefix.substr(9, 2),
                     prefix.substr(11, 2));
}

std::uint64_t uint_at(const nlohmann::json& v, std::initializer_list<const char*> path) {
  const nlohmann::json* cur = &v;
  for (const char* k : path) {
    if (!cur->is_object()) return 0;
    auto it = cur->find(k);
    if (it == cur->end()) return 0;
    cur = &*it;
  }
  if (cur->is_number_unsigned()) return cur->get<std::uint64_t>();
  if (cur->is_number_integer() && cur->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(cur->get<std::int64_t>());
  return 0;
}

const char* kStyle = R"(
:root{--bg:#0b0d10;--panel:#13161c;--border:#222732;--text:#e6e9ef;--muted:#9aa3b2;--accent:#6fcf97;--warn:#f2c94c;--bad:#eb5757;--link:#6fb3cf}
*{box-sizing:border-box}
body{margin:0;background:var(--bg);color:var(--text);font:13px ui-monospace,SFMono-Regular,Menlo,Consolas,monospace}
a{color:var(--link)}
.wrap{max-width:1180px;margin:0 auto;padding:18px}
header h1{margin:0 0 4px;font-size:20px}
.sub{display:block;color:var(--muted)}
.chips{display:flex;flex-wrap:wrap;gap:6px;margin:12px 0}
.chip{border:1px solid var(--border);border-radius:999px;padding:3px 10px;background:var(--panel);text-decoration:none;color:var(--text)}
.chip b{color:var(--accent)}
.chip.warn b{color:var(--warn)}
.stage{display:grid;grid-template-columns:repeat(6,1fr);gap:8px;margin:12px 0}
@media (max-width:900px){.stage{grid-template-columns:repeat(2,1fr)}}
.s{background:var(--panel);border:1px solid var(--border);border-radius:8px;padding:10px}
.s h2{margin:0 0 6px;font-size:12px;text-transform:uppercase;color:var(--muted)}
.v{font-size:15px;margin-bottom:8px}
.v.ok{color:var(--accent)}
.v.bad{color:var(--warn)}
button{background:var(--panel);color:var(--text);border:1px solid var(--border);border-radius:6px;padding:4px 10px;cursor:pointer;font:inherit}
button.primary{border-color:var(--accent);color:var(--accent)}
.card{background:var(--panel);border:1px solid var(--border);border-radius:8px;padding:12px;margin:10px 0}
.card h2{margin:0 0 8px;font-size:12px;text-transform:uppercase;color:var(--muted)}
table{width:100%;border-collapse:collapse}
th,td{text-align:left;padding:4px 6px;border-bottom:1px solid var(--border);vertical-align:top}
td.n,th.n{text-align:right}
.tag{color:var(--muted);font-size:11px}
.tag.on{color:var(--accent)}
.score{color:var(--muted)}
.score.hi{color:var(--accent)}
.score.lo{color:var(--warn)}
#log{white-space:pre-wrap;color:var(--muted);max-height:280px;overflow:auto;background:var(--bg);border:1px solid var(--border);padding:8px}
code{color:#9ee6b8}
)";

// The buttons post to the embedded base path (the server's BASE_PATH), so a
// desk served under a prefix posts under it.
const char* kScript = R"(
const log = document.getElementById('log');
function show(t) { log.textContent = t; }
async function post(path, payload) {
  show(path + ' …');
  try {
    const r = await fetch(base + path, {method: 'POST', headers: {'content-type': 'application/json'}, body: JSON.stringify(payload)});
    const text = await r.text();
    show(path + ' → ' + r.status + '\n' + text);
    if (r.ok) setTimeout(() => location.reload(), 900);
  } catch (e) {
    show(path + ' failed: ' + e.message);
  }
}
document.addEventListener('click', (ev) => {
  const b = ev.target.closest('button[data-post]');
  if (!b) return;
  let payload = {};
  if (b.dataset.body) { try { payload = JSON.parse(b.dataset.body); } catch (e) { payload = {}; } }
  post(b.dataset.post, payload);
});
)";

}  // namespace

nlohmann::ordered_json counts_json(const Counts& c) {
  OJ o = OJ::object();
  o["posts"] = c.posts;
  o["tagged"] = c.tagged;
  o["requests"] = c.requests;
  o["tasks"] = c.tasks;
  o["enriched"] = c.enriched;
  o["covered"] = c.covered;
  o["open"] = c.open;
  return o;
}

nlohmann::ordered_json desk_json(const Desk& d) {
  OJ o = OJ::object();
  o["generated"] = d.generated;
  o["spool"] = d.spool;
  o["enricher"] = d.enricher;
  o["query"] = d.query;
  o["counts"] = counts_json(d.counts);
  OJ posts = OJ::array();
  for (const auto& p : d.posts) posts.push_back(post_json(p));
  o["posts"] = std::move(posts);
  OJ tasks = OJ::array();
  for (const auto& t : d.tasks) tasks.push_back(task_json(t));
  o["tasks"] = std::move(tasks);
  OJ cov = OJ::object();
  cov["covered"] = strings(d.coverage.covered);
  OJ open = OJ::array();
  for (const auto& p : d.coverage.open) {
    OJ x = OJ::object();
    x["id"] = p.id;
    x["title"] = p.title;
    x["best"] = p.best;
    x["score"] = p.score;
    open.push_back(std::move(x));
  }
  cov["open"] = std::move(open);
  o["coverage"] = std::move(cov);
  o["related"] = OJ::parse(d.related.dump());
  return o;
}

std::string size_text(std::uint64_t b) {
  if (b < 1024) return fmt::format("{} B", b);
  if (b < 1048576) return fmt::format("{} KB", f1(static_cast<double>(b) / 1024.0));
  return fmt::format("{} MB", f1(static_cast<double>(b) / 1048576.0));
}

std::string digest(const Desk& d) {
  const Counts& c = d.counts;
  std::string out = fmt::format("# {} desk — coverage\n\nGenerated {} · query `{}` · spool `{}`\n\n", qy::text::to_upper(d.query),
                                d.generated, d.query, d.spool);
  out += fmt::format(
      "| measure | count |\n|---|---|\n| posts | {} |\n| tagged | {} |\n| asks found | {} |\n| tasks | {} |\n"
      "| tasks enriched | {} |\n| posts covered by a task | {} |\n| posts still open | {} |\n\n",
      c.posts, c.tagged, c.requests, c.tasks, c.enriched, c.covered, c.open);
  out += "## Open posts\n\n";
  for (const auto& o : d.coverage.open)
    out += fmt::format("- `{}` {} — best candidate `{}` ({})\n", o.id, o.title, o.best.empty() ? "none" : o.best, f1(o.score));
  out += "\n## Tasks\n\n| task | status | enriched | posts named |\n|---|---|---|---|\n";
  for (const auto& t : d.tasks) {
    std::string enriched = t.enrichment ? fmt::format("{} ({})", size_text(t.enrichment_bytes), t.enrichment_at) : "—";
    out += fmt::format("| {} | {} | {} | {} |\n", t.slug, clip(t.status, 60), enriched, t.posts.size());
  }
  out += "\n## Posts\n\n";
  for (const auto& p : d.posts) {
    const Match* m = best_of(p);
    out += fmt::format("- `{}` {} — asks {} · task {} ({})\n", p.id, clip(p.title, 90), p.requests.size(), m ? m->slug : "none",
                       f1(m ? m->score : 0.0));
  }
  return out;
}

std::string render(const Desk& d, std::string_view base_view) {
  const std::string base(base_view);
  const std::string eb = esc(base);  // links: the base as markup-safe text
  const std::string Q = esc(qy::text::to_upper(d.query));
  const std::string QE = qy::text::percent_encode(d.query);
  const Counts& c = d.counts;
  std::string o;
  o.reserve(16384);
  o += "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\">"
       "<meta name=\"viewport\" content=\"width=device-width,initial-scale=1\">";
  o += fmt::format("<title>{} desk — posts, tasks, coverage</title><style>{}</style></head><body><div class=\"wrap\">", Q, kStyle);
  o += fmt::format("<header><h1>{} desk</h1><span class=\"sub\">search · tag · relate · enrich · fetch · build</span>", Q);
  o += fmt::format("<span class=\"sub\">generated {} · spool <code>{}</code> · enricher <code>{}</code></span></header>", esc(d.generated),
                   esc(d.spool), esc(d.enricher));

  o += "<div class=\"chips\">";
  auto chip = [&](std::string_view label, std::uint64_t n, bool warn) {
    o += fmt::format("<span class=\"chip{}\">{} <b>{}</b></span>", warn ? " warn" : "", label, n);
  };
  chip("posts", c.posts, false);
  chip("tagged", c.tagged, false);
  chip("asks", c.requests, false);
  chip("tasks", c.tasks, false);
  chip("enriched", c.enriched, false);
  chip("covered", c.covered, c.covered == 0);
  chip("open", c.open, c.open > 0);
  o += fmt::format("<a class=\"chip\" href=\"{}/browse?q={}&amp;per=50\">browse</a>", eb, QE);
  o += fmt::format("<a class=\"chip\" href=\"{}/xref?q={}\">xref</a>", eb, QE);
  o += fmt::format("<a class=\"chip\" href=\"{}/tasks?q={}\">tasks</a>", eb, QE);
  o += fmt::format("<a class=\"chip\" href=\"{}/api/ostrevo\">json</a></div>", eb);

  const bool tag_ok = c.tagged == c.posts && c.posts != 0;
  const bool rel_ok = !d.related.is_null();
  const bool enr_ok = c.enriched == c.tasks && c.tasks != 0;
  o += "<div class=\"stage\">";
  o += fmt::format("<div class=\"s\"><h2>1 search</h2><div class=\"v ok\">{} posts</div><span class=\"tag\">from the live index</span></div>",
                   c.posts);
  o += fmt::format(
      "<div class=\"s\"><h2>2 tag</h2><div class=\"v{}\">{}/{} tagged</div><button class=\"primary\" data-post=\"/api/ostrevo/tag\" "
      "data-body='{{\"dry_run\":false}}'>tag as {}</button></div>",
      tag_ok ? " ok" : " bad", c.tagged, c.posts, Q);
  o += fmt::format("<div class=\"s\"><h2>3 relate</h2><div class=\"v{}\">{}</div><button data-post=\"/api/ostrevo/relate\">relate</button></div>",
                   rel_ok ? " ok" : " bad", rel_ok ? "computed" : "not computed");
  o += fmt::format(
      "<div class=\"s\"><h2>4 enrich</h2><div class=\"v{}\">{}/{} enriched</div><button data-post=\"/api/ostrevo/enrich\" "
      "data-body='{{\"dry_run\":false,\"limit\":3}}'>next 3</button> <button data-post=\"/api/ostrevo/enrich\" "
      "data-body='{{\"dry_run\":true}}'>dry</button></div>",
      enr_ok ? " ok" : " bad", c.enriched, c.tasks);
  o += "<div class=\"s\"><h2>5 fetch</h2><div class=\"v\">dossier of task files</div><button data-post=\"/api/ostrevo/fetch\" "
       "data-body='{\"record\":true}'>fetch</button></div>";
  o += "<div class=\"s\"><h2>6 build</h2><div class=\"v\">coverage digest</div><button data-post=\"/api/ostrevo/build\" "
       "data-body='{\"record\":true}'>build</button></div></div>";

  o += "<div class=\"card\"><h2>run log</h2><div id=\"log\">Buttons post to the API above and reload the desk when a stage "
       "succeeds.</div></div>";

  o += "<div class=\"card\"><h2>coverage — posts still open</h2><p class=\"tag\">A post counts as covered only when one task wins by 40 "
       "points of rare-token overlap and 1.4× the runner-up. The score is shown for every row, so a weak match stays visibly "
       "weak.</p><ul>";
  if (d.coverage.open.empty()) o += "<li><span class=\"tag on\">Every post has a confident task.</span></li>";
  for (const auto& p : d.coverage.open)
    o += fmt::format("<li><a href=\"{}/paste/{}\">{}</a> — best <code>{}</code> {}</li>", eb, esc(p.id), esc(p.title),
                     p.best.empty() ? std::string("none") : esc(p.best), score_span(p.score));
  o += "</ul></div>";

  o += "<div class=\"card\"><h2>tasks</h2><table><thead><tr><th>task</th><th>status</th><th>ENRICHMENT.md</th><th class=\"n\">posts "
       "named</th><th></th></tr></thead><tbody>";
  for (const auto& t : d.tasks) {
    std::string enriched = t.enrichment
                               ? fmt::format("<span class=\"tag on\">{} · {}</span>", size_text(t.enrichment_bytes), esc(t.enrichment_at))
                               : "<span class=\"tag\">—</span>";
    // The attribute's JSON comes from the JSON writer, then markup escaping.
    nlohmann::ordered_json b = nlohmann::ordered_json::object();
    b["dir"] = t.slug;
    b["dry_run"] = false;
    o += fmt::format(
        "<tr><td><code>{}</code><div class=\"tag\">{}</div></td><td>{}</td><td>{}</td><td class=\"n\">{}</td><td><button "
        "data-post=\"/api/ostrevo/enrich\" data-body='{}'>enrich</button></td></tr>",
        esc(t.slug), esc(clip(t.title, 90)), esc(clip(t.status, 70)), enriched, t.posts.size(), esc(qy::json::dump(b)));
  }
  o += "</tbody></table></div>";

  o += fmt::format(
      "<div class=\"card\"><h2>his posts — {}</h2><table><thead><tr><th>when</th><th>title</th><th>best task</th><th>state</th><th "
      "class=\"n\">asks</th><th>tags</th></tr></thead><tbody>",
      c.posts);
  for (const auto& p : d.posts) {
    const Match* m = best_of(p);
    std::string best = m ? fmt::format("{} {}", esc(m->slug), score_span(m->score)) : "<span class=\"score\">—</span>";
    std::string state = covered(p) ? "<span class=\"tag on\">covered</span>" : "<span class=\"tag\">open</span>";
    std::string tags;
    for (const auto& k : p.keywords) {
      if (!tags.empty()) tags += ' ';
      tags += fmt::format("<span class=\"tag{}\">#{}</span>", qy::text::to_lower(k) == d.query ? " on" : "", esc(k));
    }
    if (p.keywords.empty()) tags = "<span class=\"tag\">—</span>";
    o += fmt::format(
        "<tr><td>{}</td><td><a href=\"{}{}\">{}</a><div class=\"tag\">{}</div></td><td>{}</td><td>{}</td><td class=\"n\">{}</td><td>{}</td></tr>",
        esc(when_text(p.timestamp)), eb, esc(p.url), esc(clip(p.title, 96)), esc(clip(p.description, 110)), best, state, p.requests.size(),
        tags);
  }
  o += "</tbody></table></div>";

  o += "<div class=\"card\"><h2>asks found</h2>";
  bool any = false;
  for (const auto& p : d.posts) {
    if (p.requests.empty()) continue;
    any = true;
    std::string items;
    for (const auto& a : p.requests) items += "<li>" + esc(a) + "</li>";
    o += fmt::format("<details><summary><a href=\"{}{}\">{}</a> — {} ask(s)</summary><ul>{}</ul></details>", eb, esc(p.url),
                     esc(clip(p.title, 90)), p.requests.size(), items);
  }
  if (!any) o += "<div class=\"tag\">No ask-shaped lines found in his posts.</div>";
  o += "</div>";

  o += "<div class=\"card\"><h2>related</h2>";
  if (d.related.is_null()) {
    o += "<div class=\"tag\">Not computed yet — press Relate.</div>";
  } else {
    const auto& r = d.related;
    o += fmt::format(
        "<div>similar computed for <b>{}</b> posts · graph: <b>{}</b> tasks, <b>{}</b> PRs, <b>{}</b> commits, <b>{}</b> CIDs, <b>{}</b> "
        "chats, <b>{}</b> unclaimed corpus-wide · <a href=\"{}/xref?q={}\">open the graph</a></div>",
        uint_at(r, {"posts"}), uint_at(r, {"xref", "counts", "tasks"}), uint_at(r, {"xref", "counts", "prs"}),
        uint_at(r, {"xref", "counts", "commits"}), uint_at(r, {"xref", "counts", "cids"}), uint_at(r, {"xref", "counts", "chats"}),
        uint_at(r, {"xref", "orphans"}), eb, QE);
  }
  o += "</div>";

  o += "<script>const base = " + qy::text::js_string(base) + ";" + kScript + "</script></div></body></html>";
  return o;
}

}  // namespace quillory::ostrevo
