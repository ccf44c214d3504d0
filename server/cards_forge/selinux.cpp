// "selinux": the policy store card (enforcement, policy, loaded modules),
// read by the reader's browser from the zone API.
#include "server/cards_forge/cards.hpp"
#include "server/cards_forge/zone.hpp"

namespace quillory::plugins::selinux {

namespace {

using namespace cards_forge;

// Recognises pastes that talk about SELinux policy and answers with a card that the reader's
// browser fills in. The server part only joins markup, the shared zone script and this card's
// script, then replaces the placeholders; it asks the zone for nothing itself. In the browser one
// poller fetches the status and writes the result into every such card on the page through the ss-
// classes, which must match between markup and script.
constexpr Declaration kDeclaration{"selinux", "0.1.0",
                                   "SELinux policy store — loaded modules and enforcement, live from the zone API"};
// Spliced into the script unquoted as the value of HOUSE, so it must remain a valid JavaScript
// array.
constexpr std::string_view kHouse = R"(["gh_zone","github_actions_api_bench","kagenti_agents"])";

// The outer div is left open on purpose; render_selinux_tile_html adds the script inside it and
// then closes it.
constexpr std::string_view kMarkup = R"HTML(<div class="selinux-tile" style="background:#0d1117;border:1px solid #d29922;border-radius:8px;padding:14px;margin:15px 0;font-family:monospace;color:#c9d1d9">
<h3 style="color:#d29922;margin:0 0 6px 0">🛡️ SELinux Policy Store <span class="ss-dot" style="color:#8b949e">○</span></h3>
<div style="color:#8b949e;font-size:12px">semodule -l snapshot via zone API · updated <span class="ss-age">–</span></div>
<div class="ss-status" style="font-size:12px;margin-top:6px;color:#8b949e">contacting zone …</div>
<div style="border:1px solid #30363d;border-radius:6px;padding:8px;margin-top:8px;font-size:12px">
<div>enforcement <b class="ss-enf">–</b> · policy <b class="ss-pol">–</b> · modules <b class="ss-count">–</b></div>
<div class="ss-chips" style="margin-top:6px"></div>
</div>
)HTML";

// The first return is legal only because the render function wraps this text in a function. With
// several cards on a page the flag leaves a single 30 second poller, which looks the cards up
// afresh on each answer. House modules are shown first, ticked or crossed; of the others ten get a
// chip, so 13 others end in "+3 more". Chips go in through innerHTML and so need zoneEsc, while
// the other values are set as textContent.
constexpr std::string_view kScript = R"JS(if(window.selinuxTile)return;window.selinuxTile=true;var HOUSE=__HOUSE__;
function each(f){var l=document.querySelectorAll('.selinux-tile');for(var i=0;i<l.length;i++)f(l[i]);}
function q(t,c){return t.querySelector('.'+c);}
function chip(text,title,border,colour){return '<span title="'+zoneEsc(title)+'" style="display:inline-block;background:#161b22;border:1px solid '+
border+';color:'+colour+';border-radius:10px;padding:1px 7px;margin:2px">'+zoneEsc(text)+'</span>';}
function poll(){zoneGet(BP,'/selinux/status').then(function(a){var r=a.result;
if(r.available===false){each(function(t){var d=q(t,'ss-dot');d.textContent='\u25CB';d.style.color='#d29922';
q(t,'ss-status').textContent='no snapshot \u2014 '+(r.error?r.error:'run selinux-status-snapshot');});return;}
var mods=Array.isArray(r.modules)?r.modules:[];var enf=r.enforcing_config!=null?String(r.enforcing_config):'?';var chips='';
HOUSE.forEach(function(h){var on=mods.indexOf(h)>=0;var c=on?'#3fb950':'#f85149';chips+=chip((on?'\u2713 ':'\u2717 ')+h,h,c,c);});
var rest=mods.filter(function(m){return HOUSE.indexOf(m)<0;});
rest.slice(0,10).forEach(function(m){chips+=chip(m,m,'#30363d','#8b949e');});if(rest.length>10)chips+=' +'+(rest.length-10)+' more';
each(function(t){var d=q(t,'ss-dot');d.textContent='\u25CF';d.style.color='#3fb950';q(t,'ss-status').textContent='snapshot live';
var e=q(t,'ss-enf');if(enf==='enforcing'){e.textContent='enforcing';e.style.color='#3fb950';}else{e.textContent=enf+' (not enforcing)';e.style.color='#d29922';}
q(t,'ss-pol').textContent=r.policy?String(r.policy):'?';q(t,'ss-count').textContent=String(r.module_count!=null?r.module_count:mods.length);
q(t,'ss-age').textContent=zoneTime(r.updated_unix);q(t,'ss-chips').innerHTML=chips;});})
.catch(function(e){zoneForget();each(function(t){var d=q(t,'ss-dot');d.textContent='\u25CB';d.style.color='#f85149';
q(t,'ss-status').textContent='zone unreachable \u2014 '+(e&&e.message?e.message:e);});});}
poll();setInterval(poll,30000);
)JS";

PluginResult execute(const PluginInput& in) {
  std::string action = action_of(in);
  if (action != "detect") return unknown_action(action);
  bool hit = is_selinux(text_of(in));
  PluginOutput out{{"is_selinux", hit ? "true" : "false"}};
  if (hit) out["tile_html"] = render_selinux_tile_html(base_path_of(in));
  return out;
}

}  // namespace

std::unique_ptr<plugin::Plugin> make_plugin() { return make_card_plugin(kDeclaration, execute); }

// One match anywhere in the text is enough.
bool is_selinux(std::string_view text) {
  return contains_any(text, {"neverallow", "policy_module(", "checkmodule", "selinux://"});
}

std::string render_selinux_tile_html(std::string_view base) {
  // BP has to be declared ahead of kScript, which starts polling as soon as it runs. The enclosing
  // function also keeps the helper names off the page's global scope.
  std::string tpl = std::string(kMarkup) + "<script>(function(){var BP=__BP_JS__;\n" + std::string(kZoneFindScript) +
                    std::string(kScript) + "})();</script>\n</div>";
  std::string bp = base_literal(base);
  return fill_template(tpl, {{"__BP_JS__", bp}, {"__ZONE__", kZoneApi}, {"__HOUSE__", kHouse}});
}

}  // namespace quillory::plugins::selinux
