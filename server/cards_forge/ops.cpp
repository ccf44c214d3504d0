/*
 * Draws a board of service checks for texts that contain a marker. The server only fills two
 * templates; the checks themselves run in the browser, where the script calls the service's own
 * endpoints and writes each outcome into the board. Two paths lead to render_ops_tile_html:
 * execute for the plug-in route and board_of_text for the card dispatcher. Both look for the same
 * marker and offer the first CID they find as the archive probe's starting value.
 */
#include "server/cards_forge/ops.hpp"

#include "lib/text/escape.hpp"
#include "lib/text/text.hpp"
#include "server/cards_forge/family.hpp"
#include "server/cids/refs.hpp"
#include "server/work/links.hpp"
#include "server/work/priority_page.hpp"

namespace quillory::plugins::ops {

namespace {

using cards_forge::PluginInput;
using cards_forge::PluginOutput;

// The outer div opened here is closed at the end of kScript, so the two pieces must be joined in
// this order. The script finds its elements by the ids used here, such as ops-probe-out and
// ops-cid, and the buttons call functions it puts on window, so a rename has to be made on both
// sides. A missing output element raises no error: the script's say function just returns. The
// double-underscore words are placeholders for render_ops_tile_html.
constexpr std::string_view kMarkup = R"HTML(<div class="ops-board" data-paste="__ID__" style="background:#0f1419;border:1px solid #4cc9f0;border-radius:8px;padding:14px;margin:15px 0;font-family:monospace;color:#cfe">
<h3 style="color:#4cc9f0;margin:0 0 6px 0">🛠 ops board · check and steer this pastebin</h3>
<div style="color:#889;font-size:12px;margin-bottom:8px">Every button asks the service that serves this page. Nothing here is a stored answer: a green line means the probe ran now and passed. The upload probe writes one paste (the test file it reads back).</div>
<div style="border-left:3px solid #4cc9f0;padding:4px 10px;margin:8px 0"><div>1 · upload round trip · the 2026-11-28 regression</div>
<button onclick="opsProbe()">🧪 Upload 4 KiB of non-UTF-8 and read it back</button>
<div id="ops-probe-out" style="font-size:11px;white-space:pre-wrap;color:#8aa">not run</div></div>
<div style="border-left:3px solid #4cc9f0;padding:4px 10px;margin:8px 0"><div>2 · spool damage scan · files written by the lossy path</div>
<button onclick="opsSpool()">🩺 Scan the spool for U+FFFD</button>
<div id="ops-spool-out" style="font-size:11px;white-space:pre-wrap;color:#8aa">not run</div></div>
<div style="border-left:3px solid #4cc9f0;padding:4px 10px;margin:8px 0"><div>3 · archive probe · any CID, as a manifest or one .tar</div>
<input type="text" id="ops-cid" value="__CID__" placeholder="bafy… / Qm…" spellcheck="false" style="min-width:320px">
<button onclick="opsArchiveInfo()">ℹ Manifest</button> <button onclick="opsArchive()">⬇ .tar</button>
<div id="ops-cid-out" style="font-size:11px;white-space:pre-wrap;color:#8aa">not run</div></div>
<div style="border-left:3px solid #4cc9f0;padding:4px 10px;margin:8px 0"><div>4 · the build behind this page</div>
<button onclick="opsHealth()">🩺 Health and version</button>
<div id="ops-health-out" style="font-size:11px;white-space:pre-wrap;color:#8aa">not run</div></div>
<div style="margin:8px 0"><button onclick="opsAll()">▶ Run 1, 2 and 4</button> <span style="color:#889;font-size:12px">the archive probe needs a CID in the box above</span></div>
<div style="color:#889;font-size:12px">same service: <a href="__BP__/tiles">/tiles</a> · <a href="__BP__/priority">/priority</a> · <a href="__BP__/ipfs">/ipfs</a> · <a href="__BP__/api/diagnostics">/api/diagnostics</a> · <a href="__BP__/health">/health</a></div>
)HTML";

// Result lines are written with textContent; the one link is a DOM node.
constexpr std::string_view kScript = R"JS(<script>(function(){var base=__BP_JS__;
function say(id,text,colour){var o=document.getElementById(id);if(!o)return;o.textContent=text;o.style.color=colour||'#8aa';}
function hex(b){var s='';for(var i=0;i<b.length;i++)s+=(b[i]<16?'0':'')+b[i].toString(16);return s;}
function failed(r){return r.text().then(function(t){var m=String(t).slice(0,300).trim();
try{var j=JSON.parse(t);if(j&&j.error)m=String(j.error);}catch(e){}throw new Error(m||('HTTP '+r.status));});}
function answer(r){if(!r.ok)return failed(r);return r.json().then(function(j){if(j&&j.error)throw new Error(String(j.error));return j;});}
function fail(id){return function(e){say(id,'\u274C '+(e&&e.message?e.message:e),'#f55');};}
function withLink(id,text,colour,href){var o=document.getElementById(id);if(!o)return;o.textContent=text+' \u00B7 ';
var a=document.createElement('a');a.href=href;a.textContent='test paste';o.appendChild(a);o.style.color=colour;}
window.opsProbe=function(){var id='ops-probe-out';say(id,'building 4 KiB with a gzip header and non-UTF-8 bytes\u2026');
var sent=new Uint8Array(4096);sent[0]=0x1f;sent[1]=0x8b;sent[2]=0x08;sent[3]=0x00;for(var i=4;i<4096;i++)sent[i]=(i*37+0x80)%256;
var fd=new FormData();fd.append('file',new Blob([sent],{type:'application/gzip'}),'ops-probe.tar.gz');var up={};
return fetch(base+'/upload',{method:'POST',body:fd}).then(answer).then(function(j){up=j||{};
var name=up.filename?String(up.filename):String(up.id)+'.gz';
return fetch(base+'/file/'+encodeURIComponent(name)).then(function(r){if(!r.ok)return failed(r);return r.arrayBuffer();});})
.then(function(buf){var got=new Uint8Array(buf);var same=got.length===sent.length;for(var i=0;same&&i<got.length;i++)if(got[i]!==sent[i])same=false;
var summary='uploaded '+sent.length+' B \u00B7 stored '+got.length+' B \u00B7 bytes '+(same?'identical':'DIFFERENT')+' \u00B7 first bytes '+hex(got.slice(0,4));
if(!same){say(id,'\u274C FAIL \u00B7 '+summary+' \u2014 the multipart path is rewriting bytes again','#f55');return;}
var paste=base+'/paste/'+encodeURIComponent(String(up.id));
if(!(window.crypto&&crypto.subtle)){withLink(id,'\u2705 PASS \u00B7 '+summary+' \u00B7 sha256 not checked (no crypto.subtle on this origin)','#0f0',paste);return;}
return crypto.subtle.digest('SHA-256',got).then(function(d){var h=hex(new Uint8Array(d));var w=up.witness;
if(w===undefined||w===null||w===''||String(w).toLowerCase()===h){
withLink(id,'\u2705 PASS \u00B7 '+summary+' \u00B7 sha256 '+h.slice(0,16)+'\u2026'+(w?' = stored witness':' (no witness returned)'),'#0f0',paste);}
else say(id,'\u274C FAIL \u00B7 '+summary+' \u00B7 sha256 '+h.slice(0,16)+'\u2026 \u2260 stored witness '+String(w).slice(0,16)+'\u2026','#f55');});})
.catch(fail(id));};
window.opsSpool=function(){var id='ops-spool-out';say(id,'scanning the spool\u2026');
return fetch(base+'/api/spool-integrity').then(answer).then(function(j){var dmg=Array.isArray(j.damaged)?j.damaged:[];
var lines=['scanned '+j.scanned+' binary files \u00B7 '+j.skipped+' text/meta/small skipped \u00B7 '+dmg.length+' damaged \u00B7 '+j.elapsed_ms+' ms'+
(j.truncated===true?' (budget '+j.budget_ms+' ms reached \u2014 partial)':'')];
dmg.slice(0,8).forEach(function(d){lines.push('  '+d.bytes+' B \u00B7 '+d.replacement_chars+' \u00D7U+FFFD \u00B7 '+d.name);});
if(dmg.length>8)lines.push('  \u2026 '+(dmg.length-8)+' more');
if(!dmg.length)lines.push('  none: no file in this spool carries the signature');
say(id,lines.join('\n'),dmg.length?'#ffcc00':'#0f0');}).catch(fail(id));};
function cidOf(){var b=document.getElementById('ops-cid');var c=b?String(b.value).trim():'';
if(!c)say('ops-cid-out','put a CID in the box first','#ffcc00');return c;}
window.opsArchiveInfo=function(){var id='ops-cid-out';var cid=cidOf();if(!cid)return Promise.resolve();
say(id,'reading the root block of '+cid+'\u2026');
return fetch(base+'/api/ipfs/archive/'+encodeURIComponent(cid)+'?manifest=1').then(answer).then(function(j){
var e=Array.isArray(j.entries)?j.entries:[];var lines=[j.kind+' \u00B7 '+j.bytes+' B \u00B7 '+e.length+' entries \u00B7 '+j.cid];
e.slice(0,20).forEach(function(x){lines.push('  '+x.name+'  '+x.bytes+' B');});
if(e.length>20)lines.push('  \u2026 '+(e.length-20)+' more');say(id,lines.join('\n'),'#0f0');}).catch(fail(id));};
window.opsArchive=function(){var id='ops-cid-out';var cid=cidOf();if(!cid)return Promise.resolve();
say(id,'assembling '+cid+' \u2014 fetching every block\u2026');
return fetch(base+'/api/ipfs/archive/'+encodeURIComponent(cid)).then(function(r){if(!r.ok)return failed(r);
return r.blob().then(function(b){var u=URL.createObjectURL(b);var a=document.createElement('a');a.href=u;a.download=cid+'.tar';
document.body.appendChild(a);a.click();a.remove();setTimeout(function(){URL.revokeObjectURL(u);},60000);
say(id,'\u2713 '+r.headers.get('X-Archive-Files')+' files \u00B7 '+r.headers.get('X-Archive-Bytes')+' B \u2014 saved as '+cid+'.tar','#0f0');});})
.catch(fail(id));};
window.opsHealth=function(){var id='ops-health-out';say(id,'asking the service\u2026');
return Promise.all([fetch(base+'/health').then(answer),fetch(base+'/api/version').then(answer)]).then(function(a){var h=a[0]||{},v=a[1]||{};
say(id,['status '+h.status+' \u00B7 '+h.service,'git_commit '+(h.git_commit||'unknown')+' \u00B7 build_time '+(h.build_time||'unknown'),
'version '+v.version+' \u00B7 c++ '+(v.compiler||'unknown')+' \u00B7 nix_build '+v.nix_build,'binary '+v.binary].join('\n'),h.status==='ok'?'#0f0':'#f55');})
.catch(fail(id));};
window.opsAll=function(){return Promise.all([window.opsProbe(),window.opsSpool(),window.opsHealth()]);};
})();</script>
</div>)JS";

// Lets the renderer below use the same HTML escaping as the priority page.
std::string escape(std::string_view s) { return priority::html_escape(s); }

// Any action draws the board, so the plug-in route and the page agree.
cards_forge::PluginResult execute(const PluginInput& in) {
  // The content may hold any bytes, so it is made valid UTF-8 before it is searched and before a
  // CID from it goes into the markup.
  std::string body = qy::text::utf8_lossy(priority::body_of(in.content));
  bool hit = body.find(kMarker) != std::string::npos;
  // is_ops is present on a hit and on a miss, as the text "true" or "false". tile_html is added on
  // a hit only, so its absence goes with "false".
  PluginOutput out{{"is_ops", hit ? "true" : "false"}};
  if (hit) {
    auto links = priority::extract(body);
    // Calling front() on an empty list is undefined, hence the test. With no link the input box
    // starts empty, and the script asks for a CID when an archive button is pressed.
    std::string cid = links.ipfs.empty() ? std::string() : links.ipfs.front().cid;
    out["tile_html"] = render_ops_tile_html(in.id, cards_forge::base_path_of(in), cid);
  }
  return out;
}

constexpr cards_forge::Declaration kDeclaration{
    "ops", "0.1.0", "Ops board — upload integrity probe, spool damage scan, archive probe, build status"};

}  // namespace

// The returned script works on its own in the browser. Its upload probe sends 4096 bytes: a gzip
// header, then (i*37+128) mod 256 from position 4 on, which gives 20, 57, 94 and so on. As 37 is
// odd, 256 positions in a row contain every byte value once, so a path that rewrites non-UTF-8
// bytes shows up in the comparison. Length and bytes are compared first, then the SHA-256 against
// the returned witness where the browser offers crypto.subtle.
std::string render_ops_tile_html(std::string_view paste_id, std::string_view base_path, std::string_view cid) {
  // The templates put a slash after the base themselves, so "/app/" has to become "/app" to give
  // "/app/tiles" and not "/app//tiles". The result is used for both templates.
  std::string_view base = cards_forge::without_trailing_slashes(base_path);
  // The id and the CID land inside quoted attributes and the base inside href values. Escaping
  // keeps a quote in any of them from ending its attribute early.
  std::string markup = cards_forge::fill_template(
      kMarkup, {{"__ID__", escape(paste_id)}, {"__CID__", escape(cid)}, {"__BP__", escape(base)}});
  // The base takes a different form here because browsers do not decode HTML entities inside a
  // script: an escaped "&amp;" would stay in the address as those five characters. The placeholder
  // has no quotes around it in kScript, so js_string has to supply the complete literal. The
  // script joins this base to each path it fetches.
  return markup + cards_forge::fill_template(kScript, {{"__BP_JS__", qy::text::js_string(base)}});
}

// Serves as the "ops" card function in install_cards, which fixes its parameters and its empty
// result for a non-match. Unlike execute it searches the text as given and collects CIDs with
// cids_in, so a change to how one path picks its CID does not reach the other.
std::optional<std::string> board_of_text(std::string_view paste_id, std::string_view base_path,
                                         std::string_view text) {
  // The marker test comes first, so a text without it costs one search and no CID scan.
  if (text.find(kMarker) == std::string_view::npos) return std::nullopt;
  auto cids = cid_collection::cids_in(text);
  // Both branches are views, so no string is copied to choose between them. The view into cids
  // stays valid because cids lives until this function returns, and the renderer builds its own
  // string.
  return render_ops_tile_html(paste_id, base_path, cids.empty() ? std::string_view() : std::string_view(cids.front()));
}

// Joins the declaration and execute into the plug-in object; the caller owns the result.
std::unique_ptr<plugin::Plugin> make_plugin() { return cards_forge::make_card_plugin(kDeclaration, execute); }

}  // namespace quillory::plugins::ops
