// "pr-queue": a browser application over the zone API's PR queue (ranked
// open PRs, their Actions verdict and security read, and dispatch). The
// server only detects and renders; every request goes from the browser.
#include "lib/text/escape.hpp"
#include "server/cards_forge/cards.hpp"
#include "server/cards_forge/family.hpp"
#include "server/cards_forge/zone.hpp"

namespace quillory::plugins::pr_queue {

namespace {

using namespace cards_forge;

// Nothing but "detect" is answered under this name on the server; load, triage and dispatch are
// calls the browser makes to the queue service.
constexpr Declaration kDeclaration{"pr-queue", "0.1.0",
                                   "PR queue — ranked open PRs, Actions verdict, security read, dispatch"};

// The script finds these parts by class inside the tile, so prq-dot, prq-status, prq-load,
// prq-triage, prq-rows and prq-out must keep their names in both strings. The output box starts
// hidden and is shown the first time the script writes to it. There is no per-paste id here, which
// fits a script that drives a single tile.
constexpr std::string_view kMarkup = R"HTML(<div class="prq-tile" style="background:#0d1117;border:1px solid #8957e5;border-radius:8px;padding:15px;margin:15px 0;font-family:monospace"><h3 style="color:#a371f7;margin:0 0 4px 0">📋 PR queue <span class="prq-dot" style="color:#8b949e">○</span></h3><div style="color:#8b949e;font-size:12px">every open PR · GitHub's Actions verdict · security read · priority · dispatch</div><div class="prq-status" style="font-size:12px;margin-top:6px;color:#8b949e">not loaded yet</div><div class="prq-actions" style="margin-top:8px;display:flex;gap:8px;flex-wrap:wrap"><button class="prq-load" style="background:#8957e5;color:#fff;border:0;border-radius:4px;padding:5px 10px;cursor:pointer">📋 Load queue</button><button class="prq-triage" style="background:#21262d;color:#c9d1d9;border:1px solid #30363d;border-radius:4px;padding:5px 10px;cursor:pointer">🔁 Re-triage last repos</button></div><div class="prq-rows" style="margin-top:10px"></div><pre class="prq-out" style="display:none;background:#010409;border:1px solid #21262d;border-radius:4px;padding:8px;font-size:11px;white-space:pre-wrap;max-height:240px;overflow:auto"></pre></div>)HTML";

// The window flag lets one copy run per page, and wire() attaches it to the first tile, polling
// every 200 ms until one exists, then loads the queue at once. resolve() probes the local proxy's
// health and remembers the base it picks; if the probe fails, an https page stays with the local
// path and others use the zone address. A failed fetch clears that choice so the next call probes
// again, while an HTTP error keeps it. Answers may come bare or wrapped in "result". Re-triage
// sends the repos from the last answer, or none before one has arrived.
constexpr std::string_view kScript = R"JS((function(){if(window.prQueueTile)return;window.prQueueTile=true;
var BP=__BP_JS__,ZONE='__ZONE__';var base=null,repos=[],items=[],tile=null;
function el(c){return tile.querySelector('.'+c);}
function msg(e){return e&&e.message?e.message:String(e);}
function status(t,c){var s=el('prq-status');s.textContent=t;s.style.color=c||'#8b949e';}
function out(t){var o=el('prq-out');o.style.display='block';o.textContent=t;}
function resolve(){if(base)return Promise.resolve(base);var local=(BP.slice(-1)==='/'?BP.slice(0,-1):BP)+'/gh-api';
return fetch(local+'/health').then(function(r){if(!r.ok)throw new Error('HTTP '+r.status);return local;})
.catch(function(){return location.protocol==='https:'?local:ZONE;}).then(function(b){base=b;return b;});}
function call(method,path,body){return resolve().then(function(b){var o={method:method};
if(body!==undefined){o.headers={'Content-Type':'application/json'};o.body=JSON.stringify(body);}
return fetch(b+path,o).then(function(r){return r.text().then(function(t){var j=null;try{j=JSON.parse(t);}catch(e){}
if(!r.ok){var m=(j&&j.error)||(j&&j.message)||t.slice(0,200);var err=new Error('HTTP '+r.status+' \u2014 '+m);err.status=r.status;throw err;}
return j!==null?j:t;});},function(e){base=null;throw e;});});}
function repoName(x){return x&&typeof x==='object'?(x.owner+'/'+(x.repo!=null?x.repo:x.name)):String(x);}
function safeUrl(u){return typeof u==='string'&&/^https?:\/\//i.test(u)?u:'#';}
function row(it){var r=document.createElement('div');r.className='prq-row';r.style.cssText='border-top:1px solid #21262d;padding:8px 0;font-size:12px';
var h=document.createElement('div');h.style.color='#c9d1d9';h.textContent='['+it.priority+']  '+it.owner+'/'+it.repo+' #'+it.number+'  '+(it.title!=null?it.title:'');
var g=document.createElement('div');g.style.color='#8b949e';var ts=it.tests||{};var sec=Array.isArray(it.security)?it.security:[];
g.textContent='actions '+(ts.state!=null?ts.state:'none')+' ('+(ts.passed||0)+'\u2713 '+(ts.failed||0)+'\u2717 '+(ts.pending||0)+'\u23F3) \u00B7 ready '+
(it.execution_ready?'yes':'no')+' \u00B7 branch '+(it.branch!=null?it.branch:'?')+
(it.head_repo&&it.head_repo!==it.base_repo?' (fork '+it.head_repo+' \u2192 re-run)':'')+
(sec.length?' \u00B7 '+sec.map(function(s){return s.severity+':'+s.kind;}).join(', '):' \u00B7 no security finding');
var a=document.createElement('div');a.style.cssText='display:flex;gap:6px;flex-wrap:wrap;margin-top:4px';
var b=document.createElement('button');b.style.cssText='background:#1f6feb;color:#fff;border:0;border-radius:4px;padding:3px 8px;cursor:pointer;font-size:11px';
b.textContent='\u25B6 Dispatch';b.onclick=function(){dispatch(it,b);};
var l=document.createElement('a');l.style.cssText='color:#58a6ff;font-size:11px;padding:3px 0';l.href=safeUrl(it.url);l.target='_blank';l.rel='noopener';l.textContent='PR \u2197';
a.appendChild(b);a.appendChild(l);r.appendChild(h);r.appendChild(g);r.appendChild(a);return r;}
function show(ans){var r=ans&&ans.result!==undefined?ans.result:ans;r=r||{};items=Array.isArray(r.queue)?r.queue:[];
repos=(Array.isArray(r.repos)?r.repos:[]).map(repoName);var rows=el('prq-rows');rows.textContent='';
items.forEach(function(it){rows.appendChild(row(it||{}));});
if(!items.length){var n=document.createElement('div');n.style.cssText='font-size:12px;color:#8b949e';
n.textContent=r.available===false?'no queue yet \u2014 press Re-triage to build one':'the queue is empty';rows.appendChild(n);}
var d=el('prq-dot');d.textContent='\u25CF';d.style.color='#a371f7';
status(items.length+' PRs \u00B7 built '+(r.generated_at!=null?r.generated_at:'')+(repos.length?' \u00B7 '+repos.join(' '):''),'#a371f7');
if(Array.isArray(r.errors)&&r.errors.length)out('some repos could not be read:'+r.errors.map(function(e){return '\n- '+(typeof e==='string'?e:JSON.stringify(e));}).join(''));}
function load(){status('reading the last queue \u2026');call('GET','/pr-queue').then(show).catch(function(e){status('queue unavailable \u2014 '+msg(e),'#f85149');});}
function triage(){status('reading every open PR (two GitHub requests each) \u2026','#d29922');var t0=Date.now();
var body=repos.length?{repos:repos,max_prs:10}:{max_prs:10};
call('POST','/triage',body).then(function(a){show(a);status('triaged '+items.length+' PRs in '+((Date.now()-t0)/1000).toFixed(1)+'s','#a371f7');})
.catch(function(e){status('triage failed \u2014 '+msg(e),'#f85149');});}
function dispatch(it,b){var br=it.branch;if(!confirm('Dispatch a GitHub Actions run on '+it.owner+'/'+it.repo+'#'+it.number+' (branch '+br+')?\n\n'+(it.title!=null?it.title:'')))return;
var old=b.textContent;b.disabled=true;b.textContent='\u23F3 dispatching';status('dispatching on '+br+' \u2026','#d29922');
call('POST','/dispatch',{owner:it.owner,repo:it.repo,branch:it.branch,sha:it.sha,head_repo:it.head_repo}).then(function(a){
var r=a&&a.result!==undefined?a.result:a;r=r||{};var run=r.run||{};
if(r.already_running===true){b.textContent='\u23F3 already running';b.style.background='#9e6a03';
status('run '+(run.id!=null?run.id:'?')+' is already queued or running on '+(r.ref!=null?r.ref:br),'#d29922');
if(run.url)out('in flight: '+run.url+'\nits checks replace the old verdict when it finishes \u2014 re-triage then.');return;}
var rerun=r.strategy==='rerun';b.textContent=rerun?'\u2705 re-running':'\u2705 queued';b.style.background='#238636';
status((rerun?'re-ran run '+(run.id!=null?run.id:'?'):'dispatched '+(r.workflow!=null?r.workflow:'?'))+' on '+(r.ref!=null?r.ref:br)+' \u2014 '+(r.why!=null?r.why:''),'#3fb950');
out(run.url?'run queued: '+run.id+' '+run.status+'\n'+run.url:'GitHub accepted the dispatch but the run list has not caught up yet.\nRe-triage in a moment to see it.');})
.catch(function(e){b.disabled=false;b.textContent=old;status('dispatch failed \u2014 '+msg(e),'#f85149');out('dispatch failed: '+msg(e));});}
function wire(){var t=document.querySelector('.prq-tile');if(!t){setTimeout(wire,200);return;}if(t.dataset.wired)return;
t.dataset.wired='1';tile=t;el('prq-load').onclick=load;el('prq-triage').onclick=triage;load();}
wire();})();)JS";

// Handles detection alone. The tile's buttons never come through here, so an action named "load"
// or "dispatch" gets the unknown-action answer like any other name.
PluginResult execute(const PluginInput& in) {
  std::string action = action_of(in);
  if (action != "detect") return unknown_action(action);
  bool hit = is_pr_queue(text_of(in));
  // The flag is the text "true" or "false" and is present on a miss too; tile_html is added on a
  // hit, so a caller has to expect it to be absent.
  PluginOutput out{{"is_pr_queue", hit ? "true" : "false"}};
  // The paste id is not passed on, unlike in the other cards: the tile is the same for each paste
  // and depends just on the base path.
  if (hit) out["tile_html"] = render_pr_queue_tile_html(base_path_of(in));
  return out;
}

}  // namespace

std::unique_ptr<plugin::Plugin> make_plugin() { return make_card_plugin(kDeclaration, execute); }

// Either marker may stand anywhere in the text, even in the middle of a line; no mount, name or
// other key is read from the paste.
bool is_pr_queue(std::string_view text) { return contains_any(text, {"[[pr-queue]]", "pr-queue://"}); }

// Builds the whole tile from two constants and two substitutions. No paste text enters the markup;
// the queue's own data arrives later in the browser, where the script writes it through
// textContent.
std::string render_pr_queue_tile_html(std::string_view base) {
  // The markup goes before the script so that the tile is already in the document when wire()
  // first looks for it; in the other order the first look would miss and wait for the timer.
  std::string tpl = std::string(kMarkup) + "<script>" + std::string(kScript) + "</script>";
  // __BP_JS__ stands without quotes in the script, so its replacement has to be a complete
  // JavaScript string literal, quotes included. A bare path there would be a syntax error and stop
  // the whole script.
  std::string bp = base_literal(base);
  // __ZONE__ already sits between single quotes, so the address goes in as it is and must contain
  // no quote or backslash. Both placeholders occur in the script part of the template; renaming
  // one there means renaming it here.
  return fill_template(tpl, {{"__BP_JS__", bp}, {"__ZONE__", kZoneApi}});
}

}  // namespace quillory::plugins::pr_queue
