/*
 * Builds the bug report page from one HTML template held as a constant and text gathered anew for
 * each request. report_bug_page collects the base path, the peer table and the capture logs;
 * render_report_bug_page escapes each value for the place where it lands, and fill puts the
 * results into the template's slots. The page's own script does the rest in the browser: it
 * fetches the diagnostics and the relay address and posts the report as JSON. No state is kept
 * here between requests.
 */
#include "server/mesh/bug_page.hpp"

#include <utility>
#include <vector>

#include "lib/text/escape.hpp"
#include "server/core/settings.hpp"
#include "server/intake/bug_report.hpp"
#include "server/mesh/mesh_state.hpp"
#include "server/model/mesh.hpp"

namespace quillory::handlers {

namespace {

// Slots: {{base}} (markup-escaped), {{base_js}} (a script literal),
// {{peers}} and {{logs}} (markup-escaped). The message line is built with
// DOM calls, so no answer text is ever read as markup.
constexpr std::string_view kPage = R"PAGE(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="UTF-8">
<meta name="viewport" content="width=device-width, initial-scale=1.0">
<title>Report a Bug — Jolv Pastebin</title>
<style>
  body { font-family: monospace; max-width: 800px; margin: 20px auto; padding: 20px; background: #0a0a0a; color: #0f0; }
  a { color: #0ff; text-decoration: none; }
  input, textarea { width: 100%; box-sizing: border-box; font-family: monospace; background: #111; color: #0f0; border: 1px solid #0f0; padding: 8px; margin-bottom: 8px; }
  textarea { min-height: 120px; }
  button { background: #0f0; color: #000; font-weight: bold; border: none; padding: 10px 20px; margin-right: 10px; cursor: pointer; }
  pre { background: #111; border: 1px solid #222; padding: 10px; overflow: auto; max-height: 40vh; color: #7a7; }
  .card { background: #111; border: 1px solid #1a5; border-radius: 10px; padding: 14px; margin: 12px 0; }
  .card h2 { font-size: 1rem; color: #0ff; margin-top: 0; }
  .nav { background: #111; padding: 10px; border: 1px solid #0f0; margin-bottom: 16px; }
  .nav a { margin-right: 15px; }
</style>
</head>
<body>
<div class="nav">
  <a href="{{base}}/">🏠 Home</a>
  <a href="{{base}}/browse">📚 Browse</a>
  <a href="{{base}}/api/diagnostics">🩺 Diagnostics</a>
</div>
<h1>🐞 Report a Bug</h1>
<p>Send a bug report to the pastebin. It is content-addressed and pinned to IPFS, so you get a permanent link to hand to somebody else.</p>
<div class="card">
  <h2>What happened</h2>
  <input id="bugtitle" placeholder="a title" value="Bug Report">
  <textarea id="bugdesc" placeholder="what happened"></textarea>
  <button id="btn-reportbug">Report bug</button>
  <div id="bugmsg" style="color:#7a7;margin-top:8px"></div>
</div>
<div class="card">
  <h2>Client log</h2>
  <p>Paste the browser-side diagnostics run here (copy it from the room's Diagnostics card, or the diagnostics page). It is appended to your report so nothing the network did is lost.</p>
  <textarea id="clientlog" placeholder="paste your diagnostics run here (optional)"></textarea>
</div>
<div class="card">
  <h2>Server diagnostics</h2>
  <pre id="serverdiag">loading…</pre>
</div>
<div class="card">
  <h2>P2P / mesh status</h2>
  <pre id="meshpeers">{{peers}}</pre>
  <div style="color:#7a7;font-size:0.85rem">Reach this copy at: <span id="relaybase">(querying…)</span></div>
</div>
<div class="card">
  <h2>Recent tmux capture logs</h2>
  <pre>{{logs}}</pre>
</div>
<script>
(function () {
  var basePath = {{base_js}};
  function el(id) { return document.getElementById(id); }
  function code(text) { var c = document.createElement('code'); c.textContent = text; return c; }
  fetch(basePath + '/api/diagnostics')
    .then(function (r) { return r.json(); })
    .then(function (j) { el('serverdiag').textContent = JSON.stringify(j, null, 2); })
    .catch(function (e) { el('serverdiag').textContent = 'diagnostics unavailable: ' + e.message; });
  fetch(basePath + '/api/mesh/peers')
    .then(function (r) { return r.json(); })
    .then(function (j) {
      var at = (j && (j.relay || j.url)) || 'see peers above';
      el('relaybase').textContent = at;
    })
    .catch(function () {});
  el('btn-reportbug').addEventListener('click', function () {
    var btn = el('btn-reportbug'), msg = el('bugmsg');
    btn.disabled = true;
    btn.textContent = '⏳ Posting...';
    msg.textContent = '';
    var desc = el('bugdesc').value || 'No description provided';
    var log = el('clientlog').value;
    if (log) desc += '\n\n---\nEmbedded client log:\n' + log;
    var body = { title: el('bugtitle').value || 'Bug Report', description: desc };
    fetch(basePath + '/api/report-bug', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify(body)
    })
      .then(function (r) { return r.json(); })
      .then(function (j) {
        if (j && j.id) {
          msg.appendChild(document.createTextNode('posted as '));
          msg.appendChild(code(j.id));
          msg.appendChild(document.createTextNode(' — '));
          var a = document.createElement('a');
          a.setAttribute('href', basePath + '/paste/' + encodeURIComponent(j.id));
          a.textContent = 'link';
          msg.appendChild(a);
          msg.appendChild(document.createTextNode(' (IPFS: '));
          msg.appendChild(code(j.ipfs_cid || 'no cid'));
          msg.appendChild(document.createTextNode(')'));
        } else {
          msg.textContent = 'failed: ' + ((j && j.error) || 'unknown');
        }
      })
      .catch(function (e) { msg.textContent = 'failed: ' + e.message; })
      .then(function () { btn.disabled = false; btn.textContent = 'Report bug'; });
  });
})();
</script>
</body>
</html>
)PAGE";

// One pass over the template, so a filled value is never searched for slots.
std::string fill(std::string_view tpl, const std::vector<std::pair<std::string_view, std::string>>& slots) {
  // A "{{" added to the style or script part of the template would count as the start of a slot.
  // Its name would then run to the next "}}", swallowing a real slot in between, which would go
  // out unfilled.
  std::string out;
  // The extra 4096 bytes leave room for the filled values; longer logs or peer tables only make
  // the string grow again.
  out.reserve(tpl.size() + 4096);
  // pos is the start of the template text not yet copied. Each round moves it past a closing "}}",
  // so the loop must end.
  std::size_t pos = 0;
  while (true) {
    std::size_t at = tpl.find("{{", pos);
    if (at == std::string_view::npos) break;
    std::size_t end = tpl.find("}}", at + 2);
    // An opening without a closing is no slot: the loop stops and the last append copies it as it
    // stands.
    if (end == std::string_view::npos) break;
    // For "a{{base}}b", at is 1 and end is 7, so the name starts at 3 and is 7 - 1 - 2 = 4
    // characters long: "base". pos then becomes 9, the "b".
    std::string_view name = tpl.substr(at + 2, end - at - 2);
    // Points into slots, which outlives the loop, so a long value is copied only once, into out.
    // If a name were listed twice, the later entry would win.
    const std::string* value = nullptr;
    for (const auto& [n, v] : slots)
      if (n == name) value = &v;
    out.append(tpl.substr(pos, at - pos));
    // An unknown name is copied with its braces, so a misspelled slot shows on the page instead of
    // vanishing.
    if (value)
      out += *value;
    else
      out.append(tpl.substr(at, end + 2 - at));
    pos = end + 2;
  }
  // Copies what follows the last slot, or the whole template when it has none.
  out.append(tpl.substr(pos));
  return out;
}

}  // namespace

// The base path fills two slots because it lands in two places: in href attributes, where it needs
// markup escaping, and in the script. The template puts no quotes around {{base_js}}, so js_string
// has to supply the whole literal. A new slot needs both its place in the template and an entry
// here.
std::string render_report_bug_page(const std::string& base, const std::string& peer_json, const std::string& logs) {
  return fill(kPage, {{"base", qy::text::html_escape(base)},
                      {"base_js", qy::text::js_string(base)},
                      {"peers", qy::text::html_escape(peer_json)},
                      {"logs", qy::text::html_escape(logs)}});
}

// The mesh pointer is only borrowed for the call and may be null. The peers are a copy taken at
// this moment, so the page shows the table as it was when asked for.
qy::http::Response report_bug_page(const mesh::MeshState* mesh) {
  const std::string peers = mesh ? model::write_mesh_peers_pretty(mesh->get_peers()) : std::string("[]");
  return qy::http::Response::html(200, render_report_bug_page(core::base_path(), peers, collect_recent_tmux_logs()));
}

}  // namespace quillory::handlers
