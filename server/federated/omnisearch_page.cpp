/*
 * Assembles the search page from two fixed pieces of text with a single value between them, the
 * base path as a JavaScript string. The browser does the rest: submitting the form fetches
 * /api/omnisearch under that prefix, and the script fills the status line and the plan, error and
 * hit areas from the JSON answer. No query or result is written into the HTML on the server, so
 * the page depends on base_path alone. The two pieces meet in the middle of a script statement, so
 * their order is fixed.
 */
#include "server/federated/omnisearch_page.hpp"

#include "lib/text/escape.hpp"

namespace quillory::omnisearch {

namespace {

// Ends inside an open script element, right after "const bp = ", so what is appended next must be
// a complete JavaScript expression. kScript looks up the ids form, q, src, go, status, plan,
// errors and hits, and builds the class names mode-api, mode-html and mode-sparql, so a rename
// here needs the same rename there. The ".box:empty" rule hides the plan and error boxes while
// they hold nothing; even a space between their tags would make an empty box show.
constexpr std::string_view kHead = R"HTML(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>OmniSearch — tiles, websites, SPARQL</title>
<style>
:root { --bg:#0b0f14; --panel:#131a22; --border:#253241; --text:#d7e0ea; --muted:#8b9aab; --accent:#58a6ff;
        --good:#3fb950; --warn:#d29922; --err:#f85149; --sparql:#b392f0; }
* { box-sizing: border-box; }
body { margin:0; background:var(--bg); color:var(--text); font-family: ui-monospace, SFMono-Regular, Menlo, Consolas, monospace; }
main { max-width:1080px; margin:0 auto; padding:1.2rem; }
h1 { margin:.2rem 0 .4rem; font-size:1.5rem; }
p.lead { color:var(--muted); margin:0 0 1rem; }
code { color:var(--accent); }
form { display:flex; flex-wrap:wrap; gap:.5rem; }
input { flex:1 1 18rem; background:var(--panel); color:var(--text); border:1px solid var(--border); border-radius:6px; padding:.55rem .7rem; font:inherit; }
button { background:var(--accent); color:#0b0f14; border:0; border-radius:6px; padding:.55rem 1.1rem; font:inherit; cursor:pointer; }
button:disabled { opacity:.5; cursor:wait; }
#status { color:var(--muted); margin:.8rem 0; }
.box { background:var(--panel); border:1px solid var(--border); border-radius:8px; padding:.7rem .9rem; margin:.6rem 0; }
.box:empty { display:none; }
#errors { color:var(--err); white-space:pre-wrap; }
#plan table { border-collapse:collapse; width:100%; margin-top:.5rem; font-size:.85rem; }
#plan th, #plan td { border-bottom:1px solid var(--border); padding:.25rem .4rem; text-align:left; }
#plan a { color:var(--accent); }
.hit h3 { margin:0 0 .3rem; font-size:1rem; }
.hit h3 a { color:var(--accent); text-decoration:none; }
.hit p { margin:.2rem 0 .5rem; color:var(--text); }
.tags span { display:inline-block; margin:0 .4rem .2rem 0; padding:.05rem .45rem; border:1px solid var(--border); border-radius:999px; color:var(--muted); font-size:.8rem; }
.tags .mode-api { color:var(--good); } .tags .mode-html { color:var(--warn); } .tags .mode-sparql { color:var(--sparql); }
</style>
</head>
<body>
<main>
<h1>🔎 OmniSearch</h1>
<p class="lead">Queries each tile/website's <code>/api/search</code> when implemented; otherwise renders and searches its HTML pages. Every result carries the committed cost plan it was executed under. The planner also runs a SPARQL step against <code>127.0.0.1:8088</code>.</p>
<form id="form">
<input id="q" type="search" placeholder="search every tile and website…" autofocus>
<input id="src" type="text" placeholder="optional source filter (comma-separated mount names)">
<button id="go" type="submit">Search</button>
</form>
<div id="status">ready</div>
<div id="plan" class="box"></div>
<div id="errors" class="box"></div>
<div id="hits"></div>
</main>
<script>
const bp = )HTML";

// The leading ";" ends the assignment begun in kHead. Values from the answer enter the page as
// textContent, so markup in a title or preview shows as plain characters. A hit's link goes
// through href: with bp "/x", "/wiki/a" becomes "/x/wiki/a", while "//host" or "javascript:" gives
// null and the title stays unlinked. An empty source box sends no source parameter, because
// read_options would turn an empty one into a filter that matches no mount. The finally block
// enables the button again after a failure too.
constexpr std::string_view kScript = R"JS(;
const $ = (id) => document.getElementById(id);
const str = (v) => (v === undefined || v === null ? "" : String(v));
function el(tag, text, cls) {
  const e = document.createElement(tag);
  if (text !== undefined) e.textContent = str(text);
  if (cls) e.className = cls;
  return e;
}
// Links only to this site's own paths and to http(s) addresses.
function href(url) {
  const u = str(url);
  if (u.startsWith("/") && !u.startsWith("//")) return bp + u;
  if (u.startsWith("http://") || u.startsWith("https://")) return u;
  return null;
}
function renderPlan(plan) {
  const box = $("plan");
  box.replaceChildren();
  if (!plan) return;
  const sources = Array.isArray(plan.sources) ? plan.sources.length : 0;
  box.appendChild(el("div", "committed plan " + str(plan.plan_id) + " · commitment " + str(plan.commitment) +
    " · cost " + str(plan.total_estimated_cost) + " · sources " + sources + " · executed " + str(plan.executed)));
  const steps = Array.isArray(plan.steps) ? plan.steps : [];
  const details = el("details");
  details.appendChild(el("summary", "steps (" + steps.length + ")"));
  const table = el("table");
  const head = el("tr");
  for (const h of ["step", "kind", "status", "est", "ms"]) head.appendChild(el("th", h));
  table.appendChild(head);
  for (const s of steps) {
    const row = el("tr");
    for (const v of [s.id, s.kind, s.status, s.estimated_cost, s.actual_ms]) row.appendChild(el("td", v));
    table.appendChild(row);
  }
  details.appendChild(table);
  box.appendChild(details);
  const link = el("a", "GET committed plan JSON");
  link.href = bp + "/api/omnisearch/plan/" + encodeURIComponent(str(plan.plan_id));
  box.appendChild(link);
}
function renderHit(hit) {
  const h = hit && typeof hit === "object" ? hit : {};
  const card = el("div", undefined, "box hit");
  const title = el("h3");
  const target = h.url ? href(h.url) : null;
  if (target !== null) {
    const a = el("a", h.title);
    a.href = target;
    title.appendChild(a);
  } else {
    title.textContent = str(h.title);
  }
  card.appendChild(title);
  card.appendChild(el("p", h.preview));
  const cp = h.cost_plan && typeof h.cost_plan === "object" ? h.cost_plan : {};
  const tags = el("div", undefined, "tags");
  const mode = str(h.mode);
  tags.appendChild(el("span", h.source));
  tags.appendChild(el("span", mode, ["api", "html", "sparql"].includes(mode) ? "mode-" + mode : ""));
  tags.appendChild(el("span", "plan " + str(cp.plan_id)));
  tags.appendChild(el("span", "cost " + str(cp.estimated_cost)));
  tags.appendChild(el("span", str(cp.actual_ms) + " ms"));
  card.appendChild(tags);
  return card;
}
$("form").addEventListener("submit", async (ev) => {
  ev.preventDefault();
  const q = $("q").value.trim();
  if (!q) return;
  const button = $("go");
  button.disabled = true;
  $("status").textContent = "planning and executing…";
  $("errors").textContent = "";
  $("hits").replaceChildren();
  try {
    let url = bp + "/api/omnisearch?q=" + encodeURIComponent(q);
    const filter = $("src").value.trim();
    if (filter) url += "&source=" + encodeURIComponent(filter);
    const res = await fetch(url);
    const data = await res.json();
    if (!res.ok || !data || data.ok !== true) throw new Error(data && data.error ? str(data.error) : "HTTP " + res.status);
    const plan = data.plan && typeof data.plan === "object" ? data.plan : null;
    const sparqlFailed = data.sparql && data.sparql.error;
    $("status").textContent = str(data.total) + " results · " + str(data.sources_api) + " api · " +
      str(data.sources_html_fallback) + " html fallback · " + str(data.sources_total) + " sources · " +
      str(plan && plan.actual_ms !== undefined ? plan.actual_ms : 0) + " ms · SPARQL " + (sparqlFailed ? "failed" : "ok");
    renderPlan(plan);
    const errors = plan && Array.isArray(plan.source_errors) ? plan.source_errors : [];
    if (errors.length) $("errors").textContent = errors.slice(0, 8).map(str).join("\n");
    const list = $("hits");
    for (const hit of Array.isArray(data.results) ? data.results : []) list.appendChild(renderHit(hit));
  } catch (e) {
    $("status").textContent = "error";
    $("errors").textContent = str(e && e.message !== undefined ? e.message : e);
  } finally {
    button.disabled = false;
  }
});
</script>
</body>
</html>
)JS";

}  // namespace

// "" and "/" both end as an empty prefix, and "/proxy/" becomes "/proxy", giving
// "/proxy/api/omnisearch" in the script. The script's own paths start with "/", so a slash kept
// here would produce "//api/omnisearch", which a browser reads as a host name. Only the local view
// shrinks; the caller's text is untouched.
std::string page_html(std::string_view base_path) {
  while (!base_path.empty() && base_path.back() == '/') base_path.remove_suffix(1);
  // The three parts must be joined in this order. kHead leaves the assignment open without quotes,
  // because the string literal appended next brings its own.
  std::string out(kHead);
  // A JSON string literal that also cannot end the script element.
  out += qy::text::js_string(base_path);
  out += kScript;
  return out;
}

}  // namespace quillory::omnisearch
