// "vantre": the profiling audit pipeline card (phases, shards, chain) with
// a button that asks the zone to verify the chain, all from the browser.
#include "server/cards_forge/cards.hpp"
#include "server/cards_forge/zone.hpp"

namespace quillory::plugins::vantre {

namespace {

using namespace cards_forge;

constexpr Declaration kDeclaration{"vantre", "0.1.0",
                                   "vantre SELinux pipeline — recorded bench, generated policy, audit chain"};

// The outer div is left open here and closed by the render function after the script. Parts are
// addressed by class, not by id, so several cards can stand on one page; the dashes hold the place
// until the first poll.
constexpr std::string_view kMarkup = R"HTML(<div class="vantre-tile" style="background:#0d1117;border:1px solid #8957e5;border-radius:8px;padding:14px;margin:15px 0;font-family:monospace;color:#c9d1d9">
<h3 style="color:#8957e5;margin:0 0 6px 0">🧬 vantre SELinux Pipeline <span class="vt-dot" style="color:#8b949e">○</span></h3>
<div style="color:#8b949e;font-size:12px">record → generate → lean → semodule → audit chain · <span class="vt-dir">–</span></div>
<div class="vt-status" style="font-size:12px;margin-top:6px;color:#8b949e">contacting zone …</div>
<div style="border:1px solid #30363d;border-radius:6px;padding:8px;margin-top:8px;font-size:12px">
<div class="vt-phases"></div>
<div style="margin-top:6px">shards <b class="vt-shards">–</b> · commitment <span class="vt-commit">–</span> · updated <span class="vt-age">–</span></div>
<div class="vt-chain" style="white-space:pre-wrap;margin-top:6px;color:#8b949e"></div>
</div>
<button class="vt-verify" style="margin-top:8px;background:#8957e5;color:#fff;border:0;border-radius:4px;padding:5px 10px;cursor:pointer">🔐 verify chain</button>
<div class="vt-out" style="white-space:pre-wrap;margin-top:6px;font-size:12px"></div>
)HTML";

// Must run inside a function, since its first line returns when an earlier card has already
// installed it; that one copy serves every card on the page. Phases are read from the result:
// access.json marks record, the suffixes .te, .lean and .pp the next three, a non-empty shards
// list the chain. Only fixed phase names go through innerHTML; values from the zone are set as
// text. A failed poll forgets the zone, so the next one, 30 seconds later, searches again. The
// verify button is re-enabled after the catch, on success and failure alike.
constexpr std::string_view kScript = R"JS(if(window.vantreTile)return;window.vantreTile=true;
function each(f){var l=document.querySelectorAll('.vantre-tile');for(var i=0;i<l.length;i++)f(l[i]);}
function q(t,c){return t.querySelector('.'+c);}
function say(o,text,colour){o.textContent='';var s=document.createElement('span');s.style.color=colour;s.textContent=text;o.appendChild(s);}
function phase(ok,name){return '<span style="color:'+(ok?'#3fb950':'#484f58')+'">'+(ok?'\u2713 ':'\u25CB ')+name+'</span>';}
function ends(files,suffix){return files.some(function(f){f=String(f);return f.slice(-suffix.length)===suffix;});}
function poll(){zoneGet(BP,'/vantre/status').then(function(a){var r=a.result;var files=Array.isArray(r.files)?r.files:[];
var shards=Array.isArray(r.shards)?r.shards:[];
var ph=[phase(files.indexOf('access.json')>=0,'record'),phase(ends(files,'.te'),'generate'),phase(ends(files,'.lean'),'lean'),
phase(ends(files,'.pp'),'semodule'),phase(shards.length>0,'chain')].join('  \u00B7  ');
each(function(t){var d=q(t,'vt-dot');d.textContent='\u25CF';d.style.color='#3fb950';q(t,'vt-dir').textContent=r.dir?String(r.dir):'\u2013';
q(t,'vt-phases').innerHTML=ph;q(t,'vt-shards').textContent=String(shards.length);q(t,'vt-commit').textContent=r.commitment?String(r.commitment):'\u2013';
q(t,'vt-age').textContent=zoneTime(r.updated_unix);q(t,'vt-chain').textContent=shards.map(String).join('\n');
q(t,'vt-status').textContent=r.dir?'bench dir located':'no bench dir';});})
.catch(function(e){zoneForget();each(function(t){var d=q(t,'vt-dot');d.textContent='\u25CB';d.style.color='#f85149';
q(t,'vt-status').textContent='zone unreachable \u2014 '+(e&&e.message?e.message:e);});});}
document.addEventListener('click',function(ev){var b=ev.target&&ev.target.closest?ev.target.closest('.vt-verify'):null;if(!b)return;
var t=b.closest('.vantre-tile');if(!t)return;var o=q(t,'vt-out');b.disabled=true;b.textContent='\u23F3 verifying\u2026';
zoneFind(BP).then(function(base){return fetch(base+'/vantre/verify',{method:'POST'}).then(function(r){return r.json();});})
.then(function(j){j=j||{};var r=j.result||{};
if(r.compliant===true)say(o,'\u2713 COMPLIANT \u2014 root '+String(r.root_commitment||'').slice(0,16)+(r.total_shards!=null?' \u00B7 '+r.total_shards+' shards':''),'#3fb950');
else say(o,'\u2717 '+(r.error?r.error:(j.error?j.error:'verify rc '+r.rc)),'#f85149');})
.catch(function(e){say(o,'\u2717 '+(e&&e.message?e.message:e),'#f85149');})
.then(function(){b.disabled=false;b.textContent='\uD83D\uDD10 verify chain';});});
poll();setInterval(poll,30000);
)JS";

// Detection is the only action. The card is rendered on a hit only, so callers must not expect
// tile_html when is_vantre is "false".
PluginResult execute(const PluginInput& in) {
  std::string action = action_of(in);
  if (action != "detect") return unknown_action(action);
  bool hit = is_vantre(text_of(in));
  PluginOutput out{{"is_vantre", hit ? "true" : "false"}};
  if (hit) out["tile_html"] = render_vantre_tile_html(base_path_of(in));
  return out;
}

}  // namespace

std::unique_ptr<plugin::Plugin> make_plugin() { return make_card_plugin(kDeclaration, execute); }

// One of the three words is enough. Otherwise audit_ and .cbor must both occur, anywhere and in
// any order: a text naming audit_1.cbor matches, one with only audit_1.json does not.
bool is_vantre(std::string_view text) {
  return contains_any(text, {"files_read", "network_ports", "vantre-audit"}) ||
         (text.find("audit_") != std::string_view::npos && text.find(".cbor") != std::string_view::npos);
}

// The order of the parts matters: BP and the zone helpers must come before the card script, which
// polls as soon as it runs and calls zoneGet with BP. All of them share one function, so BP stays
// off the page's global scope.
std::string render_vantre_tile_html(std::string_view base) {
  std::string tpl = std::string(kMarkup) + "<script>(function(){var BP=__BP_JS__;\n" + std::string(kZoneFindScript) +
                    std::string(kScript) + "})();</script>\n</div>";
  std::string bp = base_literal(base);
  // The base literal brings its own quotes, so its placeholder stands bare in the template. The
  // zone address goes between single quotes already in the helper script and must therefore be
  // inserted without any.
  return fill_template(tpl, {{"__BP_JS__", bp}, {"__ZONE__", kZoneApi}});
}

}  // namespace quillory::plugins::vantre
