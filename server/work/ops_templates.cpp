#include "server/work/ops_pages.hpp"

#include "lib/text/text.hpp"
#include "server/core/base_url.hpp"
#include "server/core/settings.hpp"

namespace quillory::ops {
namespace {

// The page templates, filled by fill_template: "{{n}}" marks a value,
// every other brace is literal.
constexpr std::string_view kMountsPage = R"tpl(<!DOCTYPE html>
<html><head><meta charset="UTF-8"><title>Tile mounts</title>
<style>
body{font-family:monospace;max-width:1200px;margin:20px auto;padding:20px;background:#0a0a0a;color:#0f0}
a{color:#0ff;text-decoration:none} a:hover{text-decoration:underline}
h1{color:#0f0} h2{color:#ffcc00;font-size:1em;margin-top:28px}
table{width:100%;border-collapse:collapse}
th,td{text-align:left;vertical-align:top;padding:8px 10px;border-bottom:1px solid #1c2b1c}
th{color:#8b949e;font-weight:normal;border-bottom:1px solid #2c4a2c}
.badge{border:1px solid;padding:0 5px;font-size:0.85em}
.dim{color:#888;font-size:0.85em}
.path{color:#0a0;font-size:0.8em;word-break:break-all;margin-top:2px}
.cid{color:#4cc9f0;font-size:0.8em}
.err{color:#f66}
.sep{height:6px}
pre{background:#111;border:1px solid #1c2b1c;padding:12px;overflow-x:auto}
.try input{background:#0a0a0a;color:#0f0;border:1px solid #2c4a2c;font-family:monospace;padding:2px 4px}
.try button{background:#0f0;color:#000;border:none;font-family:monospace;padding:2px 6px}
</style></head><body>
<div class="nav"><a href="{{0}}/">🏠 Home</a> <a href="{{0}}/browse">📚 Browse</a> \
<a href="{{0}}/tasks">🗂 Task chain</a> <a href="{{0}}/priority">🚦 Priority</a> \
<a href="{{0}}/api/tiles">📦 table as JSON</a></div>
<h1>🧩 Tile mounts</h1>
<p class="dim">{{1}} mount(s) of {{2}}, read from {{3}} at {{4}};
{{5}} of them generated from the live nginx tree (<a href="{{0}}/web-tiles">🌐 web tiles</a>).
A mount document names a tile and its renderer; <code>/tile/&lt;name&gt;</code> is the
same call whichever renderer answers.</p>
<table>
<tr><th style="width:30%">mount</th><th style="width:34%">renderer</th><th style="width:22%">descriptor</th><th>try</th></tr>
{{6}}
</table>
{{7}}
{{8}}
<h2>The protocol in one request</h2>
<pre>GET {{9}}/tile/plocate?q=nginx

{"protocol":"{{2}}","mount":"plocate","method":"GET","path":"",
 "query":{"q":"nginx"},"body":null}

→ {"status":200,"content_type":"text/html; charset=utf-8","headers":{},"body":"..."}</pre>
<p class="dim">A <code>cdylib</code> receives that JSON from <code>tile_render</code> and
returns it from <code>tile_free_result</code>/stdout; an <code>exec</code> provider gets it on
stdin; an <code>http</code> provider gets the same path and query as an HTTP request.
The contract is <code>docs/TILE_MOUNT_PROTOCOL.md</code>.</p>
</body></html>)tpl";

constexpr std::string_view kWebTilesPage = R"tpl(<!DOCTYPE html>
<html><head><meta charset="UTF-8"><title>Web tiles</title>
<style>
body{font-family:monospace;max-width:1200px;margin:20px auto;padding:20px;background:#0a0a0a;color:#0f0}
a{color:#0ff;text-decoration:none} a:hover{text-decoration:underline}
h1{color:#0f0} h2{color:#ffcc00;font-size:1em;margin-top:28px}
table{width:100%;border-collapse:collapse}
th,td{text-align:left;vertical-align:top;padding:8px 10px;border-bottom:1px solid #1c2b1c}
th{color:#8b949e;font-weight:normal;border-bottom:1px solid #2c4a2c}
.dim{color:#888;font-size:0.85em}
.path{color:#0a0;font-size:0.8em;word-break:break-all;margin-top:2px}
.kind{border:1px solid #4cc9f0;color:#4cc9f0;padding:0 5px;font-size:0.85em}
.up{color:#0f0} .down{color:#f66}
</style></head><body>
<div><a href="{{0}}/">🏠 Home</a> <a href="{{0}}/tiles">🧩 Tile mounts</a> \
<a href="{{0}}/api/web-tiles">📦 as JSON</a> {{1}}</div>
<h1>🌐 Web tiles</h1>
<p class="dim">{{2}} web surface(s) read from the live nginx tree at startup.
An <code>http</code> surface is mounted as a client mount that reaches the same
upstream; a <code>static</code> surface is served by this binary itself.
<div class="dim">probe: {{3}}. A probe is a 250 ms TCP connect to the
upstream, done only when asked — "listed" is not "reachable".</div></p>
<table>
<tr><th style="width:28%">mount</th><th style="width:34%">nginx location</th>\
<th style="width:28%">renderer</th><th>upstream</th></tr>
{{4}}
</table>
{{5}}
<p class="dim">Each row is also a <code>jolv-tile/1</code> mount: 
<code>GET {{6}}/tile/&lt;name&gt;/</code>. The documents are generated from the
config, never written, so the tree is the only source of truth.</p>
</body></html>)tpl";

constexpr std::string_view kHydrationPage = R"tpl(<!DOCTYPE html>
<html><head><meta charset="UTF-8"><title>Hydration</title>
<style>
body{font-family:monospace;max-width:1200px;margin:20px auto;padding:20px;background:#0a0a0a;color:#0f0}
a{color:#0ff;text-decoration:none} a:hover{text-decoration:underline}
h1{font-size:1.3em} h2{font-size:1em;color:#ffcc00;margin-top:26px}
table{width:100%;border-collapse:collapse}
th,td{text-align:left;vertical-align:top;padding:7px 10px;border-bottom:1px solid #1c2b1c}
th{color:#8b949e;font-weight:normal;border-bottom:1px solid #2c4a2c}
td:nth-child(2){white-space:nowrap}
.dim{color:#888;font-size:0.85em}
.path{color:#0a0;font-size:0.8em;word-break:break-all}
pre{background:#111;border:1px solid #1c2b1c;padding:12px;overflow-x:auto}
</style></head><body>
<div class="nav"><a href="{{0}}/">🏠 Home</a> <a href="{{0}}/tiles">🧩 Tile mounts</a> \
<a href="{{0}}/tasks">🗂 Task chain</a> <a href="{{0}}/priority">🚦 Priority</a> \
<a href="{{0}}/api/hydration">📦 report as JSON</a></div>
<h1>Hydrated form</h1>
<p class="dim">{{1}} deployed · {{2}} declared · {{3}} missing · \
{{4}} not applicable — root {{5}}, artifact {{6}}, bind {{7}}, at {{8}}</p>
<pre>H(f) = (G,B,A,S,W,C,I,D,P,N,V6,R,Z)
DONE(f) ⇔ Declared(f) ∧ Hydrated(f)</pre>
<table>
<tr><th style="width:26%">component</th><th style="width:10%">state</th><th>evidence</th></tr>
{{9}}
</table>
<h2>Reading the states</h2>
<p class="dim">● <b>deployed</b> — observed on this host (file, listening socket, running unit, installed artifact).
◐ <b>declared</b> — the repository or a config says it exists; this process cannot see it running.
○ <b>missing</b> — neither. — <b>not applicable</b>, with the reason recorded, which is the only
form of "not applicable" the definition allows.</p>
<p class="dim">A tile mount can carry the same block in its own document:
<code>"hydration": [{"id":"nginx","status":"deployed","evidence":["/etc/nginx/services.d/pastebin.conf"]}]</code>.
The <a href="{{0}}/tiles">mount table</a> then shows the tile's completion next to the host's, and
<a href="{{10}}/api/tiles">/api/tiles</a> returns it.</p>
</body></html>)tpl";

}  // namespace

PageContext context_of(const qy::http::Request& req) {
  PageContext ctx;
  ctx.base = core::base_path();
  ctx.time = qy::text::utc_display_stamp_now();
  ctx.absolute = handlers::normalized_base_url(req, ctx.base);
  while (!ctx.absolute.empty() && ctx.absolute.back() == '/') ctx.absolute.pop_back();
  return ctx;
}

std::string_view mounts_template() { return kMountsPage; }
std::string_view web_tiles_template() { return kWebTilesPage; }
std::string_view hydration_template() { return kHydrationPage; }

}  // namespace quillory::ops
