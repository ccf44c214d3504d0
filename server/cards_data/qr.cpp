// qr: the QR forge and the QR telemetry panel. The server only renders the
// two cards; splitting, joining, the settings and the telemetry log are the
// server's QR routes, which the cards' scripts call from the browser.
#include <fmt/format.h>

#include "lib/text/escape.hpp"
#include "server/cards_data/cards.hpp"
#include "server/cards_data/kit.hpp"

namespace quillory::plugins::qr {

using namespace quillory::cards;

namespace {

// Renders two browser cards, one that splits a payload into QR codes and joins frames again, and
// one that charts the log of such runs. QrPlugin::execute hands the paste's text and base path to
// render_cards, which looks for one marker per card and appends the filled template for each it
// finds. fill puts the shared script helpers and the base path into a template. The C++ side keeps
// nothing between calls; what changes lives in the page's script variables and behind the QR
// routes. The two scripts meet at the server's log, which the forge adds to and the telemetry card
// reads.
const Declaration kDecl{"qr", "1.0.0",
                        "Multi-symbol QR transfer: chunk a payload into frames with a checksum, draw the codes, verify "
                        "a reassembly, and chart the log.",
                        "qr", {}};

// Asks for the forge card. It is searched for as plain text, brackets included, so a paste that
// only quotes it gets the card as well.
constexpr std::string_view kForgeMarker = "[[qr-forge]]";
// The same text is the last line of the report that qrTelPublish builds in kTelemetry, which is
// how a published report shows the live panel with its snapshot. Change the two together, or new
// reports lose their panel.
constexpr std::string_view kTelemetryMarker = "[[qr-telemetry]]";

// Shared by both scripts: how a failed answer is read.
constexpr std::string_view kReadAnswer =
    R"JS(function qrAnswer(r){return r.text().then(function(t){if(!r.ok){var m=t;try{var j=JSON.parse(t);if(j&&j.error)m=j.error;}catch(e){}if(!m)m='HTTP '+r.status;throw new Error(m);}var d=JSON.parse(t);if(d&&d.error)throw new Error(d.error);return d;});}
function qrSay(id,text,colour){var e=document.getElementById(id);if(!e)return;e.textContent=text;e.style.color=colour||'#8aa';}
function qrPost(path,body){return fetch(bp+path,{method:'POST',headers:{'Content-Type':'application/json'},body:JSON.stringify(body)}).then(qrAnswer);}
function qrLink(url,id){var a=document.createElement('a');a.href=url;a.style.color='#4cc9f0';a.textContent=id;return a;})JS";

// Forge template. Its script runs inside a function, so bp and the helpers do not clash with the
// other card's; functions named in onclick or oninput are therefore put on window. The variable
// last holds the latest successful split, and copying or saving is refused before there is one.
// qrDraw reads bits row by row, highest bit first, inside a border of four modules. Width 21 gives
// scale 5 and a side of (21+8)*5 = 145 pixels; bit 22 is in byte 2 and lands on row 1, column 1.
constexpr std::string_view kForge = R"HTML(<div class="qr-forge" style="background:#0b1020;color:#dde;border:1px solid #4cc9f0;border-radius:8px;padding:15px;margin:15px 0;font-family:monospace">
<h3 style="color:#4cc9f0;margin:0 0 6px 0">&#x25A6; qr forge &#xB7; one payload, many codes</h3>
<div style="color:#8aa;font-size:12px;margin-bottom:8px">every code carries its own header, so the parts scan in any order and a lost part is named; the split happens on the server.</div>
<div style="display:flex;gap:10px;flex-wrap:wrap;align-items:center">
<input id="qr-label" placeholder="caption beside the codes" oninput="qrLabelChanged()">
<label>chunk <input id="qr-chunk" type="range" min="48" max="1200" step="4" value="300" oninput="qrChunkChanged()"> <span id="qr-chunk-n">300</span> chars</label>
<label>correction <select id="qr-ec"><option value="L">L &#xB7; 7%</option><option value="M" selected>M &#xB7; 15%</option><option value="Q">Q &#xB7; 25%</option><option value="H">H &#xB7; 30%</option></select></label>
<button onclick="qrSplit()">Split &amp; draw</button> <button onclick="qrSaveConfig()">Save config</button> <button onclick="qrLoadConfig()">Reload config</button>
</div>
<textarea id="qr-text" rows="4" style="width:100%;margin-top:8px" placeholder="paste a URL, a Wi-Fi password, a short config &#x2014; up to 16 KiB"></textarea>
<div id="qr-status" style="color:#8aa;margin:6px 0">idle &#xB7; nothing split yet</div>
<div id="qr-grid" style="display:flex;flex-wrap:wrap;gap:10px"></div>
<hr style="border-color:#234">
<div style="color:#4cc9f0">the other end &#xB7; paste frames back and prove the set</div>
<div style="color:#8aa;font-size:12px">one frame per line, any order, duplicates welcome</div>
<textarea id="qr-frames" rows="4" style="width:100%" placeholder="QR1|a1b2c3|1/3|0f3d9a11|label|YmFzZTY0&#x2026;"></textarea>
<div><button onclick="qrJoin()">Verify &amp; join</button> <button onclick="qrCopyFrames()">Copy frames</button> <button onclick="qrSavePaste()">Save as paste</button></div>
<div id="qr-join-out" style="color:#8aa;margin-top:6px">not verified</div>
<script>(function(){var bp=__BP__;
__READ__
var last=null;
function settings(){var n=parseInt(document.getElementById('qr-chunk').value,10);if(isNaN(n))n=300;return {chunk_size:n,ec:document.getElementById('qr-ec').value,label:document.getElementById('qr-label').value};}
window.qrChunkChanged=function(){document.getElementById('qr-chunk-n').textContent=document.getElementById('qr-chunk').value;};
window.qrLabelChanged=function(){};
window.qrLoadConfig=function(){fetch(bp+'/api/qr/config').then(qrAnswer).then(function(d){var c=d.config||{};document.getElementById('qr-chunk').value=c.chunk_size;document.getElementById('qr-chunk-n').textContent=String(c.chunk_size);document.getElementById('qr-ec').value=c.ec;document.getElementById('qr-label').value=c.label||'';
qrSay('qr-status','config loaded: '+c.chunk_size+' chars \u00b7 '+c.ec+(c.label?' \u00b7 "'+c.label+'"':''));}).catch(function(e){qrSay('qr-status','\u274c '+e.message,'#f55');});};
window.qrSaveConfig=function(){qrSay('qr-status','saving config\u2026');qrPost('/api/qr/config',settings()).then(function(d){var c=d.config||{};qrSay('qr-status','\u2713 config saved: '+c.chunk_size+' chars \u00b7 '+c.ec+' \u2014 the CLI and other browsers start from it','#0f0');}).catch(function(e){qrSay('qr-status','\u274c '+e.message,'#f55');});};
window.qrDraw=function(canvas,width,b64){var bin=atob(b64);var scale=width<=45?5:(width<=77?4:3);var side=(width+8)*scale;canvas.width=side;canvas.height=side;var g=canvas.getContext('2d');g.fillStyle='#ffffff';g.fillRect(0,0,side,side);g.fillStyle='#000000';
for(var i=0;i<width*width;i++){var byte=bin.charCodeAt(i>>3);if((byte>>(7-(i%8)))&1){var row=Math.floor(i/width),col=i%width;g.fillRect((col+4)*scale,(row+4)*scale,scale,scale);}}return side;};
function frameCard(ch,total){var box=document.createElement('div');box.className='qr-frame';box.style.cssText='border:1px solid #234;padding:6px;background:#fff;color:#000';var cv=document.createElement('canvas');cv.style.imageRendering='pixelated';qrDraw(cv,ch.width,ch.bits_b64);box.appendChild(cv);
var cap=document.createElement('div');cap.style.fontSize='11px';cap.textContent=ch.index+'/'+total+' \u00b7 '+ch.chars+' chars \u00b7 '+ch.width+'\u00d7'+ch.width;box.appendChild(cap);var b=document.createElement('button');b.textContent='copy frame';b.style.fontSize='10px';
b.onclick=function(){if(navigator.clipboard)navigator.clipboard.writeText(ch.frame).then(function(){b.textContent='copied';});};box.appendChild(b);return box;}
window.qrSplit=function(){var text=document.getElementById('qr-text').value;if(!text){qrSay('qr-status','put something in the payload box first','#ffcc00');return;}qrSay('qr-status','splitting\u2026');var s=settings();s.text=text;s.record=true;
qrPost('/api/qr/split',s).then(function(d){last=d;var grid=document.getElementById('qr-grid');grid.textContent='';(d.chunks||[]).forEach(function(ch){grid.appendChild(frameCard(ch,d.total));});
qrSay('qr-status',d.total+' code'+(d.total===1?'':'s')+' \u00b7 '+d.bytes+' bytes \u00b7 id '+d.id+' \u00b7 crc '+d.crc32+' \u00b7 '+d.chunk_size+' char chunks \u00b7 '+d.ec,'#0f0');}).catch(function(e){qrSay('qr-status','\u274c '+e.message,'#f55');});};
window.qrCopyFrames=function(){if(!last){qrSay('qr-join-out','split something first','#ffcc00');return;}var text=(last.chunks||[]).map(function(c){return c.frame;}).join('\n');
if(navigator.clipboard&&navigator.clipboard.writeText){navigator.clipboard.writeText(text).then(function(){qrSay('qr-join-out','\u2713 '+last.chunks.length+' frames on the clipboard','#0f0');},function(){document.getElementById('qr-frames').value=text;qrSay('qr-join-out','clipboard unavailable \u2014 frames put in the box below','#ffcc00');});}
else{document.getElementById('qr-frames').value=text;qrSay('qr-join-out','clipboard unavailable \u2014 frames put in the box below','#ffcc00');}};
window.qrJoin=function(){var frames=document.getElementById('qr-frames').value;if(!frames.trim()){qrSay('qr-join-out','paste the frames first','#ffcc00');return;}qrSay('qr-join-out','checking\u2026');
qrPost('/api/qr/join',{text:frames}).then(function(d){if(!d.ok){qrSay('qr-join-out','\u274c '+d.error+' ('+d.received+'/'+d.total+' frames)','#f55');return;}qrSay('qr-join-out','\u2713 '+d.total+' frames \u2192 '+d.bytes+' bytes \u00b7 crc '+d.crc32+' verified \u00b7 payload below','#0f0');document.getElementById('qr-text').value=d.text;}).catch(function(e){qrSay('qr-join-out','\u274c '+e.message,'#f55');});};
window.qrSavePaste=function(){if(!last){qrSay('qr-join-out','split something first','#ffcc00');return;}var d=last;var lines=['QR transfer \u00b7 '+d.total+' code(s) \u00b7 '+d.bytes+' bytes \u00b7 crc '+d.crc32,'chunk_size '+d.chunk_size+' \u00b7 ec '+d.ec+(d.label?' \u00b7 label '+d.label:''),'id '+d.id+' \u00b7 reassemble in any order; a lost part is named by number',''];
(d.chunks||[]).forEach(function(c){lines.push(c.frame);});qrSay('qr-join-out','creating the paste\u2026');
qrPost('/paste',{title:'QR frames \u00b7 '+d.bytes+' bytes in '+d.total+' code(s) \u00b7 crc '+d.crc32,description:'Frames from the qr-forge tile. Paste them into its verify box in any order.',content:lines.join('\n'),keywords:['qr','transfer','frames',d.id]}).then(function(p){var out=document.getElementById('qr-join-out');out.textContent='\u2713 saved as a paste \u00b7 ';out.style.color='#0f0';
out.appendChild(qrLink(bp+(p.url||('/paste/'+p.id)),p.id));fetch(bp+'/api/qr/telemetry',{method:'POST',headers:{'Content-Type':'application/json'},body:JSON.stringify({events:[{kind:'save',bytes:d.bytes,chunks:d.total,chunk_size:d.chunk_size,ec:d.ec}]})}).catch(function(){});}).catch(function(e){qrSay('qr-join-out','\u274c '+e.message,'#f55');});};
if(document.readyState!=='loading')qrLoadConfig();else document.addEventListener('DOMContentLoaded',qrLoadConfig);})();</script>
</div>)HTML";

// Telemetry template. tel keeps the last loaded answer: qrTelRefresh fills it, once at the end of
// the script and on each click, and qrTelPublish reports from it without fetching again. In the
// chart, big starts at 1 so that the division holds when no hour has events. With a peak of 8, an
// hour of 2 events is 2/8*80 = 20 units high and starts at y 60. Bars are at least 24 units wide,
// so 40 hours make a view box 960 wide. Hour labels are drawn for up to 12 bars.
constexpr std::string_view kTelemetry = R"HTML(<div class="qr-telemetry" style="background:#0b1020;color:#dde;border:1px solid #4cc9f0;border-radius:8px;padding:15px;margin:15px 0;font-family:monospace">
<h3 style="color:#4cc9f0;margin:0 0 6px 0">&#x25A4; qr telemetry &#xB7; what the codes cost</h3>
<div style="color:#8aa;font-size:12px;margin-bottom:8px">every split, verify and save of the forge lands here; the fit is least squares on payload bytes and number of codes.</div>
<div><button onclick="qrTelRefresh()">Refresh</button> <button onclick="qrTelPublish()">Publish report as paste</button></div>
<div id="qr-tel-counts" style="display:flex;gap:10px;flex-wrap:wrap;margin:8px 0">loading&#x2026;</div>
<div id="qr-tel-chart"></div>
<div id="qr-tel-model" style="margin:6px 0"></div>
<pre id="qr-tel-recent" style="font-size:11px;white-space:pre"></pre>
<div id="qr-tel-out" style="color:#8aa"></div>
<script>(function(){var bp=__BP__;
__READ__
var tel=null;
function el(tag,css,text){var e=document.createElement(tag);if(css)e.style.cssText=css;if(text!==undefined)e.textContent=String(text);return e;}
var SVG='http://www.w3.org/2000/svg';function sv(tag,attrs){var e=document.createElementNS(SVG,tag);for(var k in attrs)e.setAttribute(k,String(attrs[k]));return e;}
function pad(s,n){s=String(s);while(s.length<n)s+=' ';return s.slice(0,n);}
function lpad(s,n){s=String(s);while(s.length<n)s=' '+s;return s;}
function fitOf(m){if(!m)return null;if(m.fits&&m.fits.forge)return m.fits.forge;return m.fit||null;}
function draw(d){var s=d.summary||{};var tiles=[[s.total,'events'],[s.split_events,'splits'],[s.verified+' / '+s.failed,'verified / failed'],[s.bytes+' B','payload bytes'],[s.chunks,'codes drawn'],[s.common||'\u2014','most common config']];
var counts=document.getElementById('qr-tel-counts');counts.textContent='';tiles.forEach(function(t){var box=el('div');box.appendChild(el('div','font-size:16px;color:#4cc9f0',t[0]));box.appendChild(el('div','font-size:10px;color:#8aa',t[1]));counts.appendChild(box);});
var hours=s.hourly||[];var chart=document.getElementById('qr-tel-chart');chart.textContent='';if(!hours.length){chart.textContent='no events yet \u2014 split something in the forge';}else{var n=hours.length,w=Math.max(24,Math.floor(640/n)),big=1;hours.forEach(function(h){if(h.events>big)big=h.events;});
var svg=sv('svg',{width:'100%',height:102,viewBox:'0 0 '+(w*n)+' 102',preserveAspectRatio:'none'});hours.forEach(function(h,i){var ht=Math.max(1,Math.round(h.events/big*80));var r=sv('rect',{x:i*w+1,y:80-ht,width:w-2,height:ht,fill:'#4cc9f0'});var tt=sv('title',{});tt.textContent=h.hour+' \u00b7 '+h.events+' events \u00b7 '+h.bytes+' B';r.appendChild(tt);svg.appendChild(r);
if(n<=12){var lab=sv('text',{x:i*w+w/2,y:96,'font-size':9,fill:'#8aa','text-anchor':'middle'});lab.textContent=String(h.hour).slice(11)+'h';svg.appendChild(lab);}});chart.appendChild(svg);}
var m=s.model||{};var f=fitOf(m);var c=d.config||{};var mod=document.getElementById('qr-tel-model');mod.textContent='';
if(!f)mod.textContent='model: '+m.samples+' split(s) with a size \u2014 a fit needs at least three';else{mod.appendChild(document.createTextNode('model \u00b7 n='+f.n+' \u00b7 '));mod.appendChild(el('b','',Number(f.codes_per_kib).toFixed(3)));
mod.appendChild(document.createTextNode(' codes per KiB (r\u00b2 '+Number(f.r2).toFixed(3)+') \u00b7 payload/code '+Math.round(f.payload_per_code)+' B \u00b7 framing '+Math.round(f.framing_per_symbol)+' chars/frame \u00b7 predicts '+Number(f.at_1k).toFixed(1)+' codes at 1 KiB, '+Number(f.at_8k).toFixed(1)+' at 8 KiB \u00b7 config '+c.chunk_size+' chars / '+c.ec+(m.fits&&m.fits.chain?' \u00b7 chain engine also recorded':'')));}
var rec=s.recent||[];document.getElementById('qr-tel-recent').textContent=rec.length?rec.map(function(e){var t=new Date(e.ts).toISOString().replace('T',' ').slice(0,19);return t+'  '+pad(e.kind,8)+(e.ok?' ok  ':' FAIL')+' '+lpad(e.bytes,6)+' B  '+lpad(e.chunks,3)+' codes  '+e.chunk_size+'/'+e.ec;}).join('\n'):'no events';}
window.qrTelRefresh=function(){qrSay('qr-tel-out','loading\u2026');fetch(bp+'/api/qr/telemetry').then(qrAnswer).then(function(d){tel=d;draw(d);qrSay('qr-tel-out','log '+d.log_bytes+' bytes \u00b7 refreshed '+new Date().toISOString().slice(11,19)+'Z','#8aa');}).catch(function(e){qrSay('qr-tel-out','\u274c '+e.message,'#f55');});};
window.qrTelPublish=function(){if(!tel){qrSay('qr-tel-out','nothing loaded yet');return;}var s=tel.summary||{},m=s.model||{},f=fitOf(m),c=tel.config||{};var L=['QR telemetry report \u00b7 '+new Date().toISOString(),'','events '+s.total+' \u00b7 splits '+s.split_events+' \u00b7 verified '+s.verified+' \u00b7 failed '+s.failed,
'payload bytes '+s.bytes+' \u00b7 codes drawn '+s.chunks+' \u00b7 mean '+Number(s.mean_chunks).toFixed(2)+' codes per split \u00b7 most common '+(s.common||'n/a'),'','by kind: '+Object.keys(s.by_kind||{}).map(function(k){return k+'='+s.by_kind[k];}).join(' '),''];
if(f){L.push('model (least squares on payload bytes / chunk size -> codes)','  n='+f.n+' slope='+Number(f.slope).toFixed(3)+' r2='+Number(f.r2).toFixed(3)+' at '+Math.round(f.chunk_size)+' chars/frame','  '+Number(f.codes_per_kib).toFixed(3)+' codes per KiB \u00b7 payload per code '+Math.round(f.payload_per_code)+' B \u00b7 framing '+Math.round(f.framing_per_symbol)+' chars/frame',
'  predicts '+Number(f.at_1k).toFixed(1)+' codes at 1 KiB, '+Number(f.at_8k).toFixed(1)+' at 8 KiB','  reading: a 1 KiB URL costs about '+Math.round(f.at_1k)+' phone-scannable codes at this chunk size;','  framing far from the QR1 header + base64 arithmetic means the frames gained or lost weight.');}else L.push('  model: '+m.samples+' split(s) \u2014 a fit needs three');
if(m.notes&&m.notes.length)L.push('','notes: '+m.notes.join('; '));L.push('','hours (UTC): '+(s.hourly||[]).map(function(h){return String(h.hour).slice(11)+'='+h.events;}).join(' '),'','The numbers above are a snapshot; the tile below reads the same log live.','','[[qr-telemetry]]');
qrSay('qr-tel-out','creating the paste\u2026');qrPost('/paste',{title:'QR telemetry \u00b7 '+s.split_events+' splits, '+s.chunks+' codes, '+(f?Number(f.codes_per_kib).toFixed(3)+' codes/KiB':'model pending'),description:'Generated by the qr-telemetry tile from the live event log.',content:L.join('\n'),keywords:['qr','telemetry','model']}).then(function(p){var out=document.getElementById('qr-tel-out');out.textContent='\u2713 report pasted \u00b7 ';out.style.color='#0f0';out.appendChild(qrLink(bp+(p.url||('/paste/'+p.id)),p.id));
fetch(bp+'/api/qr/telemetry',{method:'POST',headers:{'Content-Type':'application/json'},body:JSON.stringify({events:[{kind:'save',bytes:s.bytes,chunks:s.chunks,chunk_size:c.chunk_size,ec:c.ec}]})}).catch(function(){});}).catch(function(e){qrSay('qr-tel-out','\u274c '+e.message,'#f55');});};
qrTelRefresh();})();</script>
</div>)HTML";

// Works on a copy, so the constant template stays intact and each call can carry another base
// path. Plain slots avoid the doubled braces that fmt::format would need throughout these scripts.
std::string fill(std::string_view tpl, std::string_view base) {
  std::string out(tpl);
  // Replaces the first occurrence of a slot and no other, so a slot written twice in a template
  // would leave its second copy as literal text in the script. It changes out in place, and the
  // second call therefore searches the result of the first.
  auto put = [&](std::string_view slot, std::string_view value) {
    std::size_t at = out.find(slot);
    // A slot that is not found is passed over without any report, so a misspelt name shows up only
    // as a broken script in the browser. The length removed is the slot's own, 8 characters for
    // __READ__, however long the value is.
    if (at != std::string::npos) out.replace(at, slot.size(), value);
  };
  // The helpers go in before the base path. __BP__ stands ahead of __READ__ in both templates, so
  // in the reverse order a base path containing the text __READ__ would be found first and receive
  // the helpers. kReadAnswer holds no slot itself, so the next call still finds the template's own
  // __BP__. The slot lies in the same script function as bp because qrPost reads that variable.
  put("__READ__", kReadAnswer);
  // The base path is a script literal, so no quote in it can end the string.
  put("__BP__", script_js(trim_slashes(base)));
  return out;
}

// A plugin without actions: its declaration lists none and execute does not look at one. Whether a
// card appears depends on the paste's text alone, while the base path only shapes the request
// paths inside it. The class adds no fields, so nothing carries over from one call to the next.
class QrPlugin : public DeclaredPlugin {
 public:
  QrPlugin() : DeclaredPlugin(kDecl) {}
  PluginResult execute(const PluginInput& in) override {
    // The markers are tested in render_cards only. Judging the returned text below, and not the
    // markers a second time, keeps the two decisions from drifting apart.
    std::string html = render_cards(card_text_of(in.content), base_path_of(in));
    // Without a marker the output is an empty map, not is_qr set to false as the detect actions of
    // the other cards would do. A caller has to test whether the key exists, not what it says.
    if (html.empty()) return PluginOutput{};
    // A single tile_html carries both cards when both markers are present. html can be moved from
    // because nothing reads it afterwards.
    return PluginOutput{{"is_qr", "true"}, {"tile_html", std::move(html)}};
  }
};

}  // namespace

// Each call makes a new plugin, and the caller owns it.
std::unique_ptr<plugin::Plugin> make_plugin() { return std::make_unique<QrPlugin>(); }

// Apostrophe::dec selects the decimal form for an escaped apostrophe.
std::string escape(std::string_view s) { return qy::text::html_escape(s, qy::text::Apostrophe::dec); }

// Draws the card whether or not its marker is present; that test belongs to render_cards. The base
// can be passed as it comes, since fill does both the trimming and the escaping, and doing either
// here again would apply it twice.
std::string render_forge_html(std::string_view base) { return fill(kForge, base); }
// Takes the same path through fill as the forge, so a slot added to one template needs its own put
// there and is simply passed over in the other.
std::string render_telemetry_html(std::string_view base) { return fill(kTelemetry, base); }

// Returns an empty string when the text holds neither marker, which execute reads as no card. The
// forge comes first even if the telemetry marker stands earlier in the paste.
std::string render_cards(std::string_view text, std::string_view base) {
  std::string out;
  // find only asks whether the marker is there, so a paste that repeats it three times still gets
  // one forge. That matters because the card's element ids, such as qr-text, are fixed and its
  // script looks elements up by them; a second copy in the same tile would share them.
  if (text.find(kForgeMarker) != std::string_view::npos) out += render_forge_html(base);
  // A separate test and not an else, so a paste with both markers gets both cards. They can stand
  // on one page because this card's ids begin with qr-tel and its window functions with qrTel,
  // names the forge does not use. Keep those prefixes when adding elements or handlers.
  if (text.find(kTelemetryMarker) != std::string_view::npos) out += render_telemetry_html(base);
  return out;
}

}  // namespace quillory::plugins::qr
