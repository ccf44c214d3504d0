/*
 * Renders the HTML page of one session: a table of its entries, with a script that calls the
 * server's archive routes. render_session_page makes one table row per entry from the outline,
 * escapes names and paths for the place they land in, and hands everything to fill(), which sets
 * the values into the fixed template. No entry text is read here; the script asks for one when a
 * preview is opened.
 */
#include <fmt/core.h>

#include "lib/text/escape.hpp"
#include "server/archives/archive_routes.hpp"
#include "server/model/spool.hpp"

namespace quillory::archives {

namespace {

// Markup and script take the base path from separate placeholders, {{base}} and {{base_js}},
// because the two places need different escaping. A placeholder added here also needs its value in
// render_session_page, or its braces show in the page. The script finds the files by the class
// file-select and reads their paths from the value attribute, and the rows call previewFile,
// postFile and updateSelectAll by name, so the row markup has to change together with it. With
// ?pattern= in the address the selection runs on load.
constexpr std::string_view kPage = R"PAGE(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Archive Viewer — {{filename}}</title>
<style>
body { background: #000; color: #0f0; font-family: monospace; max-width: 900px; margin: 0 auto; padding: 1em; }
a { color: #0ff; }
nav a { margin-right: 1em; }
.box { border: 1px solid #0f0; padding: 0.6em; margin: 0.8em 0; }
button { background: #111; color: #0f0; border: 1px solid #0f0; font-family: monospace; cursor: pointer; margin: 0.2em; }
button:disabled { opacity: 0.6; }
input[type=text] { background: #111; color: #0f0; border: 1px solid #0f0; font-family: monospace; width: 60%; }
table { width: 100%; border-collapse: collapse; }
td, th { padding: 0.2em 0.4em; text-align: left; border-bottom: 1px solid #030; }
tr.dir { color: #666; }
#previewModal { display: none; position: fixed; top: 5%; left: 5%; right: 5%; bottom: 5%; background: #000;
  border: 2px solid #0f0; padding: 1em; overflow: auto; }
#previewContent { white-space: pre-wrap; word-break: break-all; }
</style>
</head>
<body>
<nav><a href="{{base}}/">🏠 Home</a><a href="{{base}}/browse">📚 Browse</a><a href="{{base}}/gallery">🖼️ Gallery</a><a href="{{base}}/splitter/">✂️ Splitter</a></nav>
<h1>📦 Archive: {{filename}}</h1>
<p id="summary">{{entry_count}} files · {{total}} total · {{items}} entries</p>
<div class="box">
<label><input type="checkbox" id="selectAll" onchange="toggleAll(this.checked)"> Select All</label>
<button id="generateBtn" onclick="generateAllm()">📝 Generate allm.txt</button>
<button id="splitBtn" onclick="splitSelected()">✂️ Split Selected</button>
</div>
<div class="box">
<input type="text" id="patternInput" placeholder="src/**/*.rs · *.md · docs/ · lean">
<button id="patternBtn" onclick="selectMatching()">🎯 Select matching</button>
<button id="shareBtn" onclick="sharePattern()">🔗 Share pattern</button>
<div id="patternStatus">Match files by pattern, then Split or Generate the same selection.</div>
</div>
<table>
<thead><tr><th></th><th>File</th><th>Size</th><th>Type</th></tr></thead>
<tbody>
<tr class="dir"><td></td><td>📁 / (root)</td><td>{{root_size}}</td><td>dir</td></tr>
{{rows}}</tbody>
</table>
<div id="previewModal">
<button onclick="closePreview()">✕ Close</button>
<h2 id="previewTitle"></h2>
<pre id="previewContent"></pre>
</div>
<script>
const BASE = '{{base_js}}';
const SESSION = '{{session_js}}';
function fileBoxes() { return Array.from(document.querySelectorAll('input.file-select')); }
function updateSelectAll() {
  const boxes = fileBoxes();
  document.getElementById('selectAll').checked = boxes.length > 0 && boxes.every(b => b.checked);
}
function toggleAll(on) { fileBoxes().forEach(b => { b.checked = on; }); }
function selectedPaths() { return fileBoxes().filter(b => b.checked).map(b => b.value); }
async function postJson(url, body) {
  const r = await fetch(url, {method: 'POST', headers: {'Content-Type': 'application/json'}, body: JSON.stringify(body)});
  return r.json();
}
async function runSelection(btn, busy, idle, route) {
  const files = selectedPaths();
  if (!files.length) { alert('Select at least one file.'); return; }
  btn.disabled = true;
  btn.textContent = busy;
  try {
    const d = await postJson(BASE + route + SESSION, {files: files});
    if (d.error) alert('Error: ' + d.error);
    else window.location.href = BASE + d.url;
  } catch (e) {
    alert('Error: ' + e);
  } finally {
    btn.disabled = false;
    btn.textContent = idle;
  }
}
function generateAllm() {
  runSelection(document.getElementById('generateBtn'), '⏳ Generating...', '📝 Generate allm.txt', '/archive-generate/');
}
function splitSelected() {
  runSelection(document.getElementById('splitBtn'), '⏳ Splitting...', '✂️ Split Selected', '/archive-split/');
}
async function selectMatching() {
  const pattern = document.getElementById('patternInput').value;
  const status = document.getElementById('patternStatus');
  const btn = document.getElementById('patternBtn');
  if (!pattern.trim()) { status.textContent = 'Enter a pattern first.'; return; }
  btn.disabled = true;
  btn.textContent = '⏳ Selecting...';
  try {
    const d = await postJson(BASE + '/archive-pattern/' + SESSION, {pattern: pattern});
    if (d.error) {
      status.textContent = 'Error: ' + d.error;
    } else {
      const wanted = new Set(d.matches);
      let n = 0;
      fileBoxes().forEach(b => { b.checked = wanted.has(b.value); if (b.checked) n++; });
      updateSelectAll();
      status.textContent = n + ' of ' + d.total + ' files match \u201c' + d.pattern + '\u201d';
    }
  } catch (e) {
    status.textContent = 'Error: ' + e;
  } finally {
    btn.disabled = false;
    btn.textContent = '🎯 Select matching';
  }
}
function sharePattern() {
  const pattern = document.getElementById('patternInput').value;
  const status = document.getElementById('patternStatus');
  const query = '?pattern=' + encodeURIComponent(pattern);
  const link = window.location.origin + BASE + '/browse-archive/' + SESSION + query;
  history.replaceState(null, '', query);
  const fallback = () => { prompt('Copy this pattern link', link); };
  if (navigator.clipboard && navigator.clipboard.writeText) {
    navigator.clipboard.writeText(link).then(() => { status.textContent = 'Pattern link: ' + link; }, fallback);
  } else {
    fallback();
  }
}
async function previewFile(idx, path) {
  const r = await fetch(BASE + '/archive-preview/' + SESSION + '/' + idx);
  const d = await r.json();
  document.getElementById('previewTitle').textContent = path;
  document.getElementById('previewContent').textContent = d.content ? d.content : '(binary file — no preview)';
  document.getElementById('previewModal').style.display = 'block';
}
function closePreview() { document.getElementById('previewModal').style.display = 'none'; }
async function postFile(idx, path) {
  if (!confirm('Post "' + path + '" as a new paste?')) return;
  try {
    const d = await postJson(BASE + '/archive-post-file/' + SESSION + '/' + idx, {});
    if (d.error) alert('Error: ' + d.error);
    else window.location.href = BASE + d.url;
  } catch (e) {
    alert('Error: ' + e);
  }
}
const initial = new URLSearchParams(window.location.search).get('pattern');
if (initial) {
  document.getElementById('patternInput').value = initial;
  selectMatching();
}
</script>
</body>
</html>
)PAGE";

// Fills {{name}} placeholders in one pass; unknown ones stay as they are.
std::string fill(std::string_view tpl, const std::vector<std::pair<std::string_view, std::string>>& values) {
  // Values are appended to out and never searched again, so a file named {{rows}} shows up as that
  // text and is not expanded.
  std::string out;
  // The extra 4096 bytes are only a start; long rows make the string grow.
  out.reserve(tpl.size() + 4096);
  std::size_t at = 0;
  for (;;) {
    auto open = tpl.find("{{", at);
    // With no further complete placeholder, the rest of the template is copied below the loop.
    if (open == std::string_view::npos) break;
    // The name runs to the next closing pair, whatever lies between. A stray opening pair in the
    // template would therefore swallow the placeholder after it: "{{ x {{base}}" is looked up as "
    // x {{base" and stays as it is.
    auto close = tpl.find("}}", open + 2);
    if (close == std::string_view::npos) break;
    out.append(tpl.substr(at, open - at));
    const std::string_view name = tpl.substr(open + 2, close - open - 2);
    bool found = false;
    for (const auto& [k, v] : values)
      if (k == name) {
        out += v;
        found = true;
        break;
      }
    // Copies the name with both pairs of braces, close + 2 - open bytes in all.
    if (!found) out.append(tpl.substr(open, close + 2 - open));
    at = close + 2;
  }
  out.append(tpl.substr(at));
  return out;
}

}  // namespace

// The limits belong to the smaller unit: 1024 gives "1024 B" and 1025 gives "1.0 KB"; 1048576
// gives "1024.0 KB" and 1572864 gives "1.5 MB". There is no unit above MB.
std::string page_size_text(std::uint64_t n) {
  if (n <= 1024) return fmt::format("{} B", n);
  if (n <= 1'048'576) return fmt::format("{:.1f} KB", static_cast<double>(n) / 1024.0);
  return fmt::format("{:.1f} MB", static_cast<double>(n) / 1'048'576.0);
}

std::string render_session_page(const archive_store::Outline& r, std::string_view session_id, std::string_view base) {
  std::string rows;
  std::uint64_t summed = 0;
  // idx is the position in r.entries, and directories count too: if a directory comes first, the
  // file after it has idx 1. The preview and post buttons send this number to the server, so rows
  // must not be renumbered by files alone.
  for (std::size_t idx = 0; idx < r.entries.size(); ++idx) {
    const auto& e = r.entries[idx];
    // Serves both as visible text and as the checkbox value. The browser undoes the escaping, so
    // the script sees the plain path when it collects or matches files.
    const std::string path = qy::text::html_escape(e.path);
    // The disabled checkbox has no file-select class, so Select All, pattern matches and the
    // posted selection all pass directories by.
    if (e.is_dir) {
      rows += fmt::format(
          "<tr class=\"dir\"><td><input type=\"checkbox\" disabled></td><td>📁 {}</td><td>—</td><td>dir</td></tr>\n",
          path);
      continue;
    }
    // Sums the sizes of the files listed, for the root row. The total in the summary is the
    // record's own total_size, which nothing here compares with this sum.
    summed += e.size;
    std::string buttons;
    // Entries without stored text get no buttons, and the last column calls them binary. This goes
    // by has_content, not by is_text.
    if (e.has_content) {
      // The path stands in a script string inside an onclick attribute, so it is escaped from the
      // raw path by js_attr, not taken from the HTML-escaped one.
      const std::string lit = qy::text::js_attr(e.path);
      buttons = fmt::format(
          " <button class=\"preview-btn\" onclick=\"previewFile({0}, '{1}')\">👁️</button>"
          " <button class=\"post-btn\" onclick=\"postFile({0}, '{1}')\">📤</button>",
          idx, lit);
    }
    rows += fmt::format(
        "<tr><td><input type=\"checkbox\" class=\"file-select\" value=\"{0}\" data-idx=\"{1}\" "
        "onchange=\"updateSelectAll()\"></td><td>📄 {0}{2}</td><td>{3}</td><td>{4}</td></tr>\n",
        path, idx, buttons, page_size_text(e.size), e.has_content ? "text" : "binary");
  }
  const std::string base_html = qy::text::html_escape(base);
  // The names have to match the template's placeholders exactly. Numbers and formatted sizes go in
  // as they are, and rows was escaped while it was built.
  return fill(kPage, {
                         {"filename", qy::text::html_escape(r.filename)},
                         {"base", base_html},
                         {"entry_count", std::to_string(r.entry_count)},
                         {"total", handlers::format_size(r.total_size)},
                         {"items", std::to_string(r.entries.size())},
                         {"root_size", handlers::format_size(summed)},
                         {"rows", std::move(rows)},
                         {"base_js", qy::text::js_attr(base)},
                         {"session_js", qy::text::js_attr(session_id)},
                     });
}

}  // namespace quillory::archives
