/*
 * Returns four HTML tool pages, each held as one constant string with its styles and script
 * inside. The search and runner pages carry placeholders for the site's base path, which are
 * filled in anew on each call; the two CID pages have none and are copied out as they stand. The
 * work of a page happens in the browser, where its script calls JSON endpoints and builds the
 * results as DOM nodes. Nothing is remembered here between calls, and the caller owns the string
 * it gets.
 */
#include "server/web_tiles/tool_pages.hpp"

#include "lib/text/escape.hpp"

namespace quillory::web_tiles {

namespace {

// Fills every "@B@" with the markup form of the base path and every "@BJ@"
// with its script literal.
std::string fill(std::string_view page, std::string_view base) {
  // Both forms are made once, before the scan, because a page repeats the placeholder: the search
  // page has five "@B@" and one "@BJ@". The markup form lands inside double-quoted href
  // attributes, where a raw quote in the base would end the attribute early.
  const std::string markup = qy::text::html_escape(base);
  // The scripts say var BASE = @BJ@; with no quotes around the placeholder, so the literal has to
  // bring its own. The markup form would not do here, since a browser does not decode character
  // entities inside a script element.
  const std::string literal = qy::text::js_string(base);
  std::string out;
  // The 256 spare bytes are only a saving, not a limit; a longer result makes the string grow. In
  // a page with five "@B@" and one "@BJ@", a base of 45 characters that needs no escaping, with a
  // literal of 47, adds 5 * 42 + 43 = 253 bytes and still fits.
  out.reserve(page.size() + 256);
  // One pass from left to right, with no step in the loop header because each branch moves i by
  // the length it consumed. For "a@B@b" the scan copies "a" at 0, matches the placeholder at 1,
  // jumps to 4 and copies "b".
  for (std::size_t i = 0; i < page.size();) {
    // Near the end of the page substr() returns a shorter view instead of failing, since i is
    // below the size here, and a short view matches no placeholder. The two markers differ in
    // their third character, so neither can be taken for the other and the order of the two tests
    // does not matter.
    if (page.substr(i, 4) == "@BJ@") {
      // The inserted text goes to the output and is not scanned again. A base path that itself
      // held "@B@" would therefore appear as it is, and could not set off a further replacement.
      out += literal;
      i += 4;
    } else if (page.substr(i, 3) == "@B@") {
      out += markup;
      i += 3;
    } else {
      // A lone "@" or an unfinished marker such as "@B" takes this path and is kept character by
      // character. Copying single bytes also leaves the multi-byte UTF-8 characters of the page
      // intact, because both markers are plain ASCII.
      out += page[i++];
    }
  }
  return out;
}

// The raw string ends only at a closing parenthesis followed by html and a quote, so the page text
// must not contain that sequence. At start the script restores the saved source boxes first and
// then applies the address, so sources given there win over the saved ones. With a q in the
// address it searches at once, and that search saves the boxes as they now stand. Mode and scope
// from the address count only if they match an existing option. The limit of 100 goes to the
// server but is not written into the address.
constexpr std::string_view kSearch = R"html(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Search - quillory</title>
<style>
body{font-family:monospace;background:#111;color:#ddd;margin:20px;max-width:1100px}
a{color:#6cf}nav a{margin-right:14px}
form{margin:12px 0;display:flex;gap:8px;flex-wrap:wrap}
input[type=text]{flex:1;min-width:260px;padding:6px;background:#222;color:#eee;border:1px solid #444}
select,button{padding:6px;background:#222;color:#eee;border:1px solid #555}
button{cursor:pointer}
#sources{margin:6px 0 12px}#sources label{margin-right:12px}
#status{color:#aaa;margin:8px 0}
#toolbar{display:none;gap:8px;margin:8px 0}
.hit{border-bottom:1px solid #333;padding:8px 0}
.badge{color:#fc6;margin-right:6px}
.meta{color:#888;font-size:12px}
.excerpt{white-space:pre-wrap;color:#bbb;font-size:12px;margin-top:4px}
</style>
</head>
<body>
<nav><a href="@B@/">🏠 Home</a><a href="@B@/browse">📚 Browse</a><a href="@B@/api/search">🔍 API</a><a href="@B@/search-config">⚙️ Sources</a></nav>
<h1>🔍 Search</h1>
<form id="search-form">
<input type="text" id="q" name="q" placeholder="Search query" autofocus>
<select id="mode" name="mode"><option value="phrase">Phrase</option><option value="all">All terms</option><option value="any">Any term</option></select>
<select id="scope" name="scope"><option value="all">All</option><option value="metadata">Metadata only</option><option value="content">Content only</option></select>
<button type="submit">Search</button>
</form>
<div id="sources">
<label><input type="checkbox" id="src-paste" value="paste" checked> pastes</label>
<label><input type="checkbox" id="src-doc" value="doc" checked> docs</label>
<label><input type="checkbox" id="src-git" value="git" checked> git</label>
<label><input type="checkbox" id="src-chat" value="chat" checked> chat logs</label>
<a href="@B@/search-config">configure roots</a>
</div>
<div id="status"></div>
<div id="toolbar">
<button type="button" id="selectVisible">Select Visible</button>
<button type="button" id="clearSelected">Clear</button>
<button type="button" id="bundleSelected">Bundle Selected as Paste</button>
<button type="button" id="chunkSelected">Chunk Selected as Deduped Pastes</button>
</div>
<div id="results"></div>
<script>
(function () {
  var BASE = @BJ@;
  var SOURCES = ['paste', 'doc', 'git', 'chat'];
  var selected = new Set();
  var $ = function (id) { return document.getElementById(id); };
  function box(s) { return $('src-' + s); }
  function ticked() { return SOURCES.filter(function (s) { return box(s).checked; }); }
  function saveSources() {
    try { localStorage.setItem('search-sources', ticked().join(',')); } catch (e) {}
  }
  function restoreSources() {
    var saved = null;
    try { saved = localStorage.getItem('search-sources'); } catch (e) {}
    if (saved === null) return;
    var list = saved.split(',');
    SOURCES.forEach(function (s) { box(s).checked = list.indexOf(s) >= 0; });
  }
  function status(t) { $('status').textContent = t; }
  function el(tag, text, cls) {
    var e = document.createElement(tag);
    if (text !== undefined && text !== null) e.textContent = String(text);
    if (cls) e.className = cls;
    return e;
  }
  function render(data) {
    var list = $('results');
    list.textContent = '';
    var counts = data.counts || {};
    var parts = Object.keys(counts).map(function (k) { return k + ':' + counts[k]; });
    status(String(data.total) + ' results  ' + parts.join('  ') +
           (data.truncated === true ? '  — budget reached, more may exist' : ''));
    $('toolbar').style.display = 'flex';
    (data.results || []).forEach(function (r) {
      var source = r.source || 'paste';
      var row = el('div', null, 'hit');
      if (source === 'paste') {
        var cb = document.createElement('input');
        cb.type = 'checkbox';
        cb.className = 'pick';
        cb.dataset.id = String(r.id);
        cb.checked = selected.has(String(r.id));
        cb.addEventListener('change', function () {
          if (cb.checked) selected.add(cb.dataset.id); else selected.delete(cb.dataset.id);
        });
        row.appendChild(cb);
      } else {
        row.appendChild(el('span', '[' + source + ']', 'badge'));
      }
      var a = el('a', r.title || r.id);
      var href = String(r.url || '');
      // Only site paths and web addresses become links.
      if (/^(\/|https?:)/i.test(href)) a.href = href;
      row.appendChild(a);
      row.appendChild(el('div', '[' + r.match_type + '] ' + r.timestamp + ' ' + r.size + ' bytes', 'meta'));
      row.appendChild(el('div', r.excerpt, 'excerpt'));
      list.appendChild(row);
    });
  }
  function search(ev) {
    if (ev) ev.preventDefault();
    var q = $('q').value.trim();
    if (!q) return;
    saveSources();
    var srcs = ticked();
    if (!srcs.length) { status('pick a source'); return; }
    status('Searching...');
    var wanted = 'q=' + encodeURIComponent(q) + '&mode=' + encodeURIComponent($('mode').value) +
                 '&scope=' + encodeURIComponent($('scope').value) + '&sources=' + encodeURIComponent(srcs.join(','));
    // The address names the search, so it can be linked and reloaded.
    try { history.replaceState(null, '', location.pathname + '?' + wanted); } catch (e) {}
    var url = BASE + '/api/search?' + wanted + '&limit=100';
    fetch(url).then(function (r) { return r.json(); }).then(render)
      .catch(function (e) { status('❌ ' + e); });
  }
  function picked() { return Array.from(selected).map(function (id) { return {id: id}; }); }
  function go(url) {
    if (url.indexOf('/paste/') === 0) url = BASE + url;
    window.location.href = url;
  }
  function send(path, body, waiting, opening, label, button) {
    var old = button.textContent;
    button.disabled = true;
    status(waiting);
    if (button.id === 'bundleSelected') button.textContent = waiting;
    fetch(BASE + path, {method: 'POST', headers: {'Content-Type': 'application/json'}, body: JSON.stringify(body)})
      .then(function (r) { return r.json(); })
      .then(function (d) {
        if (d && d.url) { status(opening); go(String(d.url)); return; }
        alert(label + ' error: ' + ((d && d.error) || 'unknown'));
        button.disabled = false;
        button.textContent = old;
      })
      .catch(function (e) {
        alert(label + ' error: ' + (e && e.message ? e.message : 'unknown'));
        button.disabled = false;
        button.textContent = old;
      });
  }
  $('search-form').addEventListener('submit', search);
  SOURCES.forEach(function (s) { box(s).addEventListener('change', saveSources); });
  $('selectVisible').addEventListener('click', function () {
    document.querySelectorAll('#results input.pick').forEach(function (cb) {
      cb.checked = true;
      selected.add(cb.dataset.id);
    });
  });
  $('clearSelected').addEventListener('click', function () {
    selected.clear();
    document.querySelectorAll('#results input.pick').forEach(function (cb) { cb.checked = false; });
  });
  $('bundleSelected').addEventListener('click', function () {
    if (!selected.size) return;
    send('/api/search-results-bundle', {results: picked(), title: 'search bundle: ' + $('q').value},
         'Bundling...', 'Opening bundle...', 'Bundle', $('bundleSelected'));
  });
  $('chunkSelected').addEventListener('click', function () {
    if (!selected.size) return;
    var n = Number(prompt('Chunk bytes per paste', '250000'));
    var size = isFinite(n) && n > 0 ? n : 250000;
    send('/api/search-results-chunks',
         {results: picked(), title: 'search chunks: ' + $('q').value, chunk_size: size, overlap: 0},
         'Deduplicating lines and chunking...', 'Opening chunk manifest...', 'Chunk', $('chunkSelected'));
  });
  restoreSources();
  // A search named in the address (?q=…&mode=…&scope=…&sources=…) runs at once.
  var given = new URLSearchParams(location.search);
  function choose(id) {
    var v = given.get(id);
    if (v === null) return;
    var sel = $(id);
    for (var i = 0; i < sel.options.length; i++) if (sel.options[i].value === v) sel.value = v;
  }
  choose('mode');
  choose('scope');
  if (given.get('sources') !== null) {
    var list = given.get('sources').split(',');
    SOURCES.forEach(function (s) { box(s).checked = list.indexOf(s) >= 0; });
  }
  if (given.get('q') !== null) {
    $('q').value = given.get('q');
    search();
  }
})();
</script>
</body>
</html>
)html";

// Both buttons read the same input and write to the same results area, which each reply empties
// before it draws. Query shows the not-found text only when found is exactly false, so a reply
// without that key is drawn as a hit, with blank values for null or missing fields. Resolve
// numbers the chain from 1 and gives each CID two links, one under /ipfs/ and one under /paste/.
// The catch comes last in the chain, so a failed request, a reply that is not JSON and an error
// while drawing all end in fail().
constexpr std::string_view kIpld = R"html(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>IPLD CID Query</title>
<style>
body{font-family:monospace;background:#111;color:#ddd;margin:20px;max-width:1000px}
a{color:#6cf}
input{width:60%;padding:6px;background:#222;color:#eee;border:1px solid #444}
button{padding:6px 10px;margin-left:4px;background:#222;color:#eee;border:1px solid #555;cursor:pointer}
#results{margin-top:16px}
.label{color:#8cf}
pre{white-space:pre-wrap;background:#1a1a1a;padding:8px;border:1px solid #333}
.step{margin:4px 0}
</style>
</head>
<body>
<h1>🔗 IPLD CID Query</h1>
<div>
<input type="text" id="cid-input" placeholder="Enter CID (bafk..., Qm...)" value="bafk26ced9e439f678632689aeae842da24c">
<button type="button" id="query">Query CID</button>
<button type="button" id="resolve">Resolve Recursive</button>
<button type="button" id="clear">Clear</button>
</div>
<div id="results"></div>
<script>
(function () {
  var input = document.getElementById('cid-input');
  var out = document.getElementById('results');
  function el(tag, text, cls) {
    var e = document.createElement(tag);
    if (text !== undefined && text !== null) e.textContent = String(text);
    if (cls) e.className = cls;
    return e;
  }
  function line(label, value) {
    var d = el('div');
    d.appendChild(el('span', label, 'label'));
    d.appendChild(document.createTextNode(' ' + (value === undefined || value === null ? '' : String(value))));
    out.appendChild(d);
  }
  function link(href, text) {
    var a = el('a', text);
    a.href = href;
    return a;
  }
  function fail(e) { out.textContent = '❌ ' + e; }
  function query() {
    var cid = input.value.trim();
    out.textContent = 'Querying...';
    fetch('/api/ipld/cid/' + encodeURIComponent(cid)).then(function (r) { return r.json(); }).then(function (d) {
      out.textContent = '';
      if (d.found === false) { out.appendChild(el('div', 'CID not found: ' + cid)); return; }
      line('CID:', d.cid);
      line('Paste ID:', d.paste_id);
      line('Content Length:', d.content_length);
      out.appendChild(el('div', 'Content Preview:', 'label'));
      out.appendChild(el('pre', d.content));
    }).catch(fail);
  }
  function resolve() {
    var cid = input.value.trim();
    out.textContent = 'Resolving...';
    fetch('/api/ipld/resolve/' + encodeURIComponent(cid)).then(function (r) { return r.json(); }).then(function (d) {
      out.textContent = '';
      line('Start CID:', d.start_cid);
      line('Resolved:', d.resolved);
      (d.chain || []).forEach(function (c, i) {
        var step = el('div', null, 'step');
        step.appendChild(document.createTextNode((i + 1) + '. '));
        step.appendChild(link('/ipfs/' + encodeURIComponent(String(c)), String(c)));
        step.appendChild(document.createTextNode(' '));
        step.appendChild(link('/paste/' + encodeURIComponent(String(c)), 'View as Paste'));
        out.appendChild(step);
      });
    }).catch(fail);
  }
  document.getElementById('query').addEventListener('click', query);
  document.getElementById('resolve').addEventListener('click', resolve);
  document.getElementById('clear').addEventListener('click', function () { input.value = ''; out.textContent = ''; });
  input.addEventListener('keydown', function (e) { if (e.key === 'Enter') query(); });
})();
</script>
</body>
</html>
)html";

// The search takes a CID or a keyword through the same endpoint and leaves it to the server to
// tell them apart. A reply without results counts as an empty list. The no-results line quotes
// what was typed, while the heading above the hits uses the count and query that the server sent
// back. Each row links the cid, adds a second link only if ipfs_cid is present and not empty, and
// opens the paste by its id, not by its CID. An empty input is sent as well; the script does not
// stop it.
constexpr std::string_view kSparql = R"html(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>SPARQL CID Query</title>
<style>
body{font-family:monospace;background:#111;color:#ddd;margin:20px;max-width:1000px}
a{color:#6cf}
input{width:60%;padding:6px;background:#222;color:#eee;border:1px solid #444}
button{padding:6px 10px;margin-left:4px;background:#222;color:#eee;border:1px solid #555;cursor:pointer}
#results{margin-top:16px}
.hit{border-bottom:1px solid #333;padding:6px 0}
.desc{color:#aaa}
</style>
</head>
<body>
<h1>🔍 SPARQL CID Search</h1>
<div>
<input type="text" id="cid-input" placeholder="Enter CID (bafk..., Qm...) or keyword">
<button type="button" id="search">Search</button>
<button type="button" id="clear">Clear</button>
</div>
<div id="results"></div>
<script>
(function () {
  var input = document.getElementById('cid-input');
  var out = document.getElementById('results');
  function el(tag, text, cls) {
    var e = document.createElement(tag);
    if (text !== undefined && text !== null) e.textContent = String(text);
    if (cls) e.className = cls;
    return e;
  }
  function link(href, text) {
    var a = el('a', text);
    a.href = href;
    return a;
  }
  function search() {
    var q = input.value.trim();
    out.textContent = 'Searching...';
    fetch('/api/cid-search?q=' + encodeURIComponent(q)).then(function (r) { return r.json(); }).then(function (d) {
      out.textContent = '';
      var results = d.results || [];
      if (!results.length) { out.appendChild(el('div', 'No results found for "' + q + '"')); return; }
      out.appendChild(el('div', d.count + ' results for "' + d.query + '"'));
      results.forEach(function (r) {
        var row = el('div', null, 'hit');
        row.appendChild(el('div', r.id));
        var cid = el('div');
        cid.appendChild(link('/ipfs/' + encodeURIComponent(String(r.cid)), String(r.cid)));
        row.appendChild(cid);
        if (r.ipfs_cid) {
          var ic = el('div');
          ic.appendChild(link('/ipfs/' + encodeURIComponent(String(r.ipfs_cid)), String(r.ipfs_cid)));
          row.appendChild(ic);
        }
        row.appendChild(el('div', r.title));
        row.appendChild(el('div', r.description, 'desc'));
        row.appendChild(link('/paste/' + encodeURIComponent(String(r.id)), 'View Paste'));
        out.appendChild(row);
      });
    }).catch(function (e) { out.textContent = '❌ ' + e; });
  }
  document.getElementById('search').addEventListener('click', search);
  document.getElementById('clear').addEventListener('click', function () { input.value = ''; out.textContent = ''; });
  input.addEventListener('keydown', function (e) { if (e.key === 'Enter') search(); });
})();
</script>
</body>
</html>
)html";

// Four panels work side by side and load independently at start, so one service that is down shows
// its message in its own panel and leaves the others working. The three API roots are built from
// the base without its final slash: "/q/" gives "/q/runner-api". HINTS is keyed by those same
// roots, so call() can name the likely cause when a request gets no answer at all. A reply that is
// not JSON, or an object with a non-empty error field, is rejected too. The HTTP status alone does
// not reject: it is passed on as ok and status.
constexpr std::string_view kRunner = R"html(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Runner — Jolv Pastebin</title>
<style>
body{font-family:monospace;background:#111;color:#ddd;margin:20px;max-width:1200px}
a{color:#6cf}nav a{margin-right:14px}
section{border:1px solid #333;border-radius:6px;padding:10px;margin:12px 0}
h2{margin:0 0 8px;font-size:16px;color:#8cf}
button{padding:3px 8px;margin:0 4px 0 0;background:#222;color:#eee;border:1px solid #555;cursor:pointer}
button:disabled{opacity:.5;cursor:not-allowed}
input[type=text]{padding:4px;background:#222;color:#eee;border:1px solid #444;min-width:280px}
table{border-collapse:collapse;width:100%}td{padding:3px 6px;border-bottom:1px solid #222}
pre{white-space:pre-wrap;background:#0d0d0d;border:1px solid #333;padding:8px;max-height:320px;overflow:auto;margin:6px 0}
.msg{color:#aaa;font-size:12px;margin:4px 0}.err{color:#f66}
.panes{display:flex;gap:10px;flex-wrap:wrap}.panes>div{flex:1;min-width:300px}
</style>
</head>
<body>
<nav><a href="@B@/">🏠 Home</a><a href="@B@/browse">📚 Browse</a><a href="@B@/runner">🚀 Runner</a><a href="@B@/gallery">🖼️ Gallery</a><a href="@B@/tile/task-attachments">📋 Tasks</a></nav>
<h1>🚀 Runner</h1>
<section id="plan">
<h2>Plan</h2>
<div><button type="button" id="plan-consult">Consult planner</button><button type="button" id="plan-pipeline">Planner pipeline</button><button type="button" id="plan-step">Live step</button></div>
<div class="msg" id="plan-msg"></div>
<table id="plan-rows"></table>
<pre id="plan-out" hidden></pre>
</section>
<section id="tasks">
<h2>Tasks</h2>
<input type="text" id="task-filter" placeholder="filter tasks">
<div class="msg" id="task-msg"></div>
<table id="task-rows"></table>
<div class="panes">
<div><div class="msg">live capture</div><pre id="watch-pane">(nothing watched)</pre></div>
<div><div class="msg">telemetry</div><pre id="telemetry-pane"></pre></div>
</div>
</section>
<section id="pipelines">
<h2>Pipelines</h2>
<div class="msg" id="pipe-msg"></div>
<table id="pipe-rows"></table>
<pre id="pipe-log" hidden></pre>
</section>
<section id="proof">
<h2>Proof capture</h2>
<input type="text" id="proof-spec" value="specs/launch-dialog.json">
<button type="button" id="proof-run">Run</button><button type="button" id="proof-status">Status</button>
<pre id="proof-out"></pre>
<div id="proof-artifacts"></div>
</section>
<script>
(function () {
  var BASE = @BJ@;
  var bp = BASE.slice(-1) === '/' ? BASE.slice(0, -1) : BASE;
  var runner = bp + '/runner-api', pipeline = bp + '/pipeline-api', proof = bp + '/lirrow-api';
  var HINTS = {};
  HINTS[runner] = 'is ' + runner + ' proxied to the task runner (drovemark)?';
  HINTS[pipeline] = 'is ' + pipeline + ' reaching the pipeline front (lumbrel)?';
  HINTS[proof] = 'is ' + proof + ' proxied to the proof capture service?';
  var $ = function (id) { return document.getElementById(id); };
  function el(tag, text, cls) {
    var e = document.createElement(tag);
    if (text !== undefined && text !== null) e.textContent = String(text);
    if (cls) e.className = cls;
    return e;
  }
  function button(label, fn) {
    var b = el('button', label);
    b.type = 'button';
    b.addEventListener('click', fn);
    return b;
  }
  // {ok, status, data, text}; rejects with the message shown for a failure.
  function call(api, method, path, body) {
    var opts = {method: method};
    if (method === 'POST') {
      opts.headers = {'content-type': 'application/json'};
      if (body !== undefined) opts.body = JSON.stringify(body);
    }
    return fetch(api + path, opts).then(function (r) {
      return r.text().then(function (t) {
        var data;
        try { data = JSON.parse(t); } catch (e) { throw new Error('not JSON: ' + t.slice(0, 150)); }
        if (data && typeof data === 'object' && !Array.isArray(data) && data.error)
          throw new Error('❌ ' + data.error);
        return {ok: r.ok, status: r.status, data: data, text: t};
      });
    }, function (e) {
      throw new Error('❌ ' + e + ' — ' + (HINTS[api] || api));
    });
  }
  function show(id, text, bad) {
    var e = $(id);
    e.textContent = String(text);
    e.classList.toggle('err', !!bad);
  }
  function shown(e) { return e instanceof Error ? e.message : String(e); }

  // ---- tasks -------------------------------------------------------------
  var tasks = [], watching = null;
  function watch(name) {
    if (watching) watching.close();
    var pane = $('watch-pane');
    pane.textContent = 'watching ' + name + '…';
    watching = new EventSource(runner + '/api/task/' + encodeURIComponent(name) + '/watch');
    watching.onmessage = function (ev) { pane.textContent = ev.data; };
    watching.onerror = function () {
      pane.textContent += '\n(watch disconnected or session ended)';
      if (watching) watching.close();
      watching = null;
    };
  }
  function start(name, dry) {
    fetch(runner + '/api/start', {method: 'POST', headers: {'content-type': 'application/json'},
                                  body: JSON.stringify({name: name, dry_run: dry})})
      .then(function (r) {
        return r.text().then(function (t) {
          if (!r.ok) { show('task-msg', 'HTTP ' + r.status + ' — ' + t, true); return; }
          var d = null;
          try { d = JSON.parse(t); } catch (e) {}
          if (d && d.run_id) watch(name);
          loadTasks();
        });
      }, function (e) { show('task-msg', '❌ ' + e + ' — ' + HINTS[runner], true); });
  }
  function stop(name) {
    call(runner, 'POST', '/api/stop', {name: name}).then(loadTasks, function (e) { show('task-msg', shown(e), true); });
  }
  function drawTasks() {
    var f = $('task-filter').value.toLowerCase();
    var rows = $('task-rows');
    rows.textContent = '';
    var shownTasks = tasks.filter(function (t) { return String(t.name).toLowerCase().indexOf(f) >= 0; });
    show('task-msg', tasks.length + ' tasks' + (f ? ' · showing ' + shownTasks.length : ''));
    shownTasks.forEach(function (t) {
      var tr = el('tr');
      var last = (t.runs && t.runs[0]) || null;
      tr.appendChild(el('td', t.name));
      tr.appendChild(el('td', t.status || 'open'));
      tr.appendChild(el('td', last ? (last.run_id || '') + ' ' + (last.capture_status || '') : ''));
      var td = el('td');
      td.appendChild(button('Run', function () { start(t.name, false); }));
      td.appendChild(button('Dry', function () { start(t.name, true); }));
      td.appendChild(button('Stop', function () { stop(t.name); }));
      td.appendChild(button('Watch', function () { watch(t.name); }));
      tr.appendChild(td);
      rows.appendChild(tr);
    });
  }
  function loadTasks() {
    call(runner, 'GET', '/api/tasks').then(function (r) {
      var d = r.data;
      tasks = Array.isArray(d) ? d : (d && Array.isArray(d.tasks) ? d.tasks : []);
      drawTasks();
    }, function (e) { show('task-msg', shown(e), true); });
  }
  function loadTelemetry() {
    call(runner, 'GET', '/api/telemetry').then(function (r) { show('telemetry-pane', r.text); },
                                               function (e) { show('telemetry-pane', shown(e), true); });
  }

  // ---- plan --------------------------------------------------------------
  var schedule = [];
  function loadPlan() {
    call(runner, 'GET', '/api/schedule?limit=25').then(function (r) {
      schedule = (r.data && r.data.schedule) || [];
      var rows = $('plan-rows');
      rows.textContent = '';
      show('plan-msg', 'top ' + schedule.length + ' by task-runner schedule (priority × dependencies)');
      schedule.forEach(function (s) {
        var tr = el('tr');
        tr.appendChild(el('td', s.order));
        tr.appendChild(el('td', s.name));
        tr.appendChild(el('td', s.priority));
        var td = el('td');
        td.appendChild(button('Run', function () { start(s.name, false); }));
        td.appendChild(button('Dry', function () { start(s.name, true); }));
        td.appendChild(button('Watch', function () { watch(s.name); }));
        tr.appendChild(td);
        rows.appendChild(tr);
      });
    }, function (e) { show('plan-msg', shown(e), true); });
  }
  function consult() {
    var out = $('plan-out');
    out.hidden = false;
    out.textContent = 'asking the planner…';
    call(runner, 'GET', '/api/planner/dry-run').then(function (r) {
      var d = r.data || {};
      out.textContent = String(d.output === undefined ? '' : d.output);
      var next = d.next_task;
      if (next && schedule.some(function (s) { return s.name === next; })) {
        out.appendChild(document.createTextNode('\n'));
        out.appendChild(button('▶ Run it', function () { start(next, false); }));
      }
    }, function (e) { out.textContent = shown(e); });
  }

  // ---- pipelines ---------------------------------------------------------
  var follow = null;
  function followLogs(name) {
    if (follow) clearTimeout(follow);
    var out = $('pipe-log');
    out.hidden = false;
    var reads = 0;
    function read() {
      reads++;
      call(pipeline, 'GET', '/pipelines/' + encodeURIComponent(name) + '/logs').then(function (r) {
        var d = r.data || {};
        var text = name + ' · ' + (d.state || '') + (d.exit !== undefined && d.exit !== null ? ' · exit ' + d.exit : '') +
                   '\n' + (d.output || '') + (d.artifact ? '\nartifact: ' + d.artifact : '');
        if (d.state === 'running' && reads < 91) {
          out.textContent = text;
          follow = setTimeout(read, 2000);
        } else {
          if (d.state === 'running') text += '\n(stopped polling after 3 minutes — 📜 Logs shows the rest)';
          out.textContent = text;
          follow = null;
        }
      }, function (e) { out.textContent = shown(e); follow = null; });
    }
    read();
  }
  function runPipeline(name) {
    call(pipeline, 'POST', '/pipelines/' + encodeURIComponent(name) + '/run').then(function () { followLogs(name); },
      function (e) { show('pipe-msg', shown(e), true); });
  }
  function loadPipelines() {
    call(pipeline, 'GET', '/pipelines').then(function (r) {
      var list = (r.data && r.data.pipelines) || [];
      var rows = $('pipe-rows');
      rows.textContent = '';
      show('pipe-msg', list.length + ' pipelines');
      list.forEach(function (p) {
        var tr = el('tr');
        tr.appendChild(el('td', p.name));
        tr.appendChild(el('td', p.state));
        var td = el('td');
        var run = button('Run', function () { runPipeline(p.name); });
        if (!p.allowed) { run.disabled = true; run.title = 'pipeline is not in LUMBREL_ALLOW'; }
        td.appendChild(run);
        td.appendChild(button('📜 Logs', function () { followLogs(p.name); }));
        tr.appendChild(td);
        rows.appendChild(tr);
      });
    }, function (e) { show('pipe-msg', shown(e), true); });
  }

  // ---- proof capture -----------------------------------------------------
  var proofTimer = null;
  function artifactsOf(d) {
    var box = $('proof-artifacts');
    box.textContent = '';
    var latest = d && d.latest;
    if (!latest || !latest.run || !latest.artifacts) return;
    Object.keys(latest.artifacts).forEach(function (file) {
      var url = proof + '/artifacts/' + encodeURIComponent(String(latest.run)) + '/' + encodeURIComponent(file);
      var item;
      if (/\.(webm|mp4)$/i.test(file)) { item = el('video'); item.controls = true; item.src = url; }
      else if (/\.gif$/i.test(file)) { item = el('img'); item.src = url; item.alt = file; }
      else { item = el('a', file); item.href = url; }
      var row = el('div');
      row.appendChild(item);
      box.appendChild(row);
    });
  }
  function proofStatus() {
    return call(proof, 'GET', '/api/status').then(function (r) { show('proof-out', r.text); artifactsOf(r.data); },
                                                   function (e) { show('proof-out', shown(e), true); });
  }
  function proofRun() {
    var spec = $('proof-spec').value.trim();
    var opts = {method: 'POST', headers: {'content-type': 'application/json'}};
    if (spec) opts.body = JSON.stringify({spec: spec});
    fetch(proof + '/api/run', opts).then(function () {
      if (proofTimer) clearInterval(proofTimer);
      var reads = 1;
      proofStatus();
      proofTimer = setInterval(function () {
        if (++reads > 152) { clearInterval(proofTimer); proofTimer = null; return; }
        proofStatus();
      }, 2000);
    }, function (e) { show('proof-out', '❌ ' + e + ' — ' + HINTS[proof], true); });
  }

  $('task-filter').addEventListener('input', drawTasks);
  $('plan-consult').addEventListener('click', consult);
  $('plan-pipeline').addEventListener('click', function () { runPipeline('planner'); });
  $('plan-step').addEventListener('click', function () { runPipeline('planner-step'); });
  $('proof-run').addEventListener('click', proofRun);
  $('proof-status').addEventListener('click', proofStatus);
  loadPlan();
  loadTasks();
  loadTelemetry();
  loadPipelines();
  proofStatus();
})();
</script>
</body>
</html>
)html";

}  // namespace

// The set of picked pastes lives outside render(), so picks survive a new search: boxes that come
// back are ticked again, and a bundle also includes picks no longer in view. Clear empties the
// whole set, not just the visible part. Only hits from the paste source get a box, and a hit
// without a source counts as a paste. For chunking, a cancelled prompt gives Number(null), which
// is 0, and falls back to 250000, as text such as "abc" does; "5000" is used as 5000. A returned
// address that starts with /paste/ gets the base put in front.
std::string search_page(std::string_view base) { return fill(kSearch, base); }
// Takes no base because the page has no placeholder: its script asks for /api/ipld/ addresses from
// the root of the site. If a base is ever needed, the page text needs the markers and this
// function has to call fill(), since a marker copied out from here would reach the browser
// unreplaced. The Enter key runs the plain query, not the recursive one. CIDs are passed through
// encodeURIComponent, so a slash typed into the input stays within one path segment.
std::string ipld_query_page() { return std::string(kIpld); }
// Like the other CID page, it uses addresses from the site root and so needs no base. Server
// values are put in through textContent, which shows tags in a title or description as plain text;
// a change to innerHTML would lose that. Clear empties the input and the results but does not
// cancel a request under way, so a late reply still draws its rows.
std::string sparql_query_page() { return std::string(kSparql); }
// Polling is bounded in both places. Pipeline logs are read at most 91 times with 2 seconds
// between reads, so 90 waits make the 3 minutes named in the message. Proof status is read once at
// the start and then on 151 ticks, about 302 seconds, before the timer is cleared; a new run
// replaces the old timer. Task output comes through one EventSource at a time: watch() closes the
// previous one, and the error handler closes it too, because a browser would otherwise reconnect
// by itself. Each message replaces the pane's text instead of adding to it.
std::string runner_page(std::string_view base) { return fill(kRunner, base); }

}  // namespace quillory::web_tiles
