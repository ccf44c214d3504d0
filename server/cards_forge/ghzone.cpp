// "ghzone": a live preview of the zone's state records. The server never
// talks to the zone: the card's script polls it from the reader's browser.
#include "server/cards_forge/cards.hpp"
#include "server/cards_forge/zone.hpp"

namespace quillory::plugins::ghzone {

namespace {

using namespace cards_forge;

constexpr Declaration kDeclaration{"ghzone", "0.1.0", "GitHub zone — live status preview of the chrooted action API"};

// The outer div is left open on purpose: render_ghzone_tile_html appends the script and then the
// closing tag. The script finds its targets by the gz- classes, not by ids, so several tiles can
// stand on one page.
constexpr std::string_view kMarkup = R"HTML(<div class="ghzone-tile" style="background:#0d1117;border:1px solid #3fb950;border-radius:8px;padding:14px;margin:15px 0;font-family:monospace;color:#c9d1d9">
<h3 style="color:#3fb950;margin:0 0 6px 0">🐙 GitHub Zone <span class="gz-dot" style="color:#8b949e">○</span></h3>
<div style="color:#8b949e;font-size:12px">chrooted action API · 127.64.4.1:8460 · fd00:64:4::1 · <span class="gz-ver"></span></div>
<div class="gz-status" style="font-size:12px;margin-top:6px;color:#8b949e">contacting zone …</div>
<div style="border:1px solid #30363d;border-radius:6px;padding:8px;margin-top:8px;font-size:12px">
<div>records <b class="gz-count">–</b> · updated <span class="gz-age">–</span></div>
<div class="gz-preview" style="white-space:pre-wrap;margin-top:6px;color:#c9d1d9">…</div>
</div>
<a class="gz-link" href="#" target="_blank" rel="noopener" style="color:#58a6ff;font-size:12px">state json ↗</a>
)HTML";

// Polls at once and then every five seconds. The flag on window lets only the first tile's script
// run; that one poller updates all tiles on the page. zoneGet and zoneForget are used but not
// defined here, so they must be in scope in the wrapping function. Up to six records are listed:
// with eight, the last line says +2 more. Values are written through textContent, so markup in a
// record stays plain text. On failure the dot turns red while the last preview stays in place.
constexpr std::string_view kScript = R"JS(if(window.ghZoneTile)return;window.ghZoneTile=true;
function each(f){var l=document.querySelectorAll('.ghzone-tile');for(var i=0;i<l.length;i++)f(l[i]);}
function q(t,c){return t.querySelector('.'+c);}
function poll(){zoneGet(BP,'/state').then(function(a){var r=a.result;var recs=Array.isArray(r.records)?r.records:[];var lines=[];
recs.slice(0,6).forEach(function(x){x=x||{};var l='\u25AA '+(x.title!=null?x.title:x.key);if(x.number!=null)l+='  #'+x.number;lines.push(l);
var p=[];if(x.branch!=null)p.push('branch '+x.branch);if(x.worktree!=null)p.push('worktree '+x.worktree);if(x.task!=null)p.push('task '+x.task);
if(p.length)lines.push('   '+p.join(' \u00B7 '));});
if(recs.length>6)lines.push('\u2026 +'+(recs.length-6)+' more');
var prev=recs.length?lines.join('\n'):'no records yet \u2014 attach a PR in a github tile';
each(function(t){var d=q(t,'gz-dot');d.textContent='\u25CF';d.style.color='#3fb950';q(t,'gz-ver').textContent='live';
q(t,'gz-status').textContent='healthy \u00B7 '+(r.state_file!=null?r.state_file:'state');q(t,'gz-count').textContent=String(recs.length);
q(t,'gz-age').textContent=new Date().toLocaleTimeString();q(t,'gz-link').href=a.base+'/state';q(t,'gz-preview').textContent=prev;});})
.catch(function(e){zoneForget();each(function(t){var d=q(t,'gz-dot');d.textContent='\u25CB';d.style.color='#f85149';q(t,'gz-ver').textContent='';
q(t,'gz-status').textContent='zone unreachable \u2014 '+(e&&e.message?e.message:e);});});}
poll();setInterval(poll,5000);
)JS";

PluginResult execute(const PluginInput& in) {
  std::string action = action_of(in);
  // "detect" is the single action here; the live data never passes through this plug-in.
  if (action != "detect") return unknown_action(action);
  bool hit = is_ghzone(text_of(in));
  PluginOutput out{{"is_ghzone", hit ? "true" : "false"}};
  // The tile is built only on a match, so callers must expect tile_html to be absent.
  if (hit) out["tile_html"] = render_ghzone_tile_html(base_path_of(in));
  return out;
}

}  // namespace

std::unique_ptr<plugin::Plugin> make_plugin() { return make_card_plugin(kDeclaration, execute); }

// Plain substring tests: one address or scheme anywhere in the text is enough.
bool is_ghzone(std::string_view text) { return contains_any(text, {"127.64.4.1", "fd00:64:4", "gh-zone://"}); }

std::string render_ghzone_tile_html(std::string_view base) {
  // The function wrapper keeps BP and the helpers out of the global scope, and it also makes the
  // early return at the top of kScript legal.
  std::string tpl = std::string(kMarkup) + "<script>(function(){var BP=__BP_JS__;\n" + std::string(kZoneFindScript) +
                    std::string(kScript) + "})();</script>\n</div>";
  std::string bp = base_literal(base);
  // Markers are filled after the pieces are joined, so those inside kZoneFindScript are covered
  // too. __BP_JS__ stands unquoted in the script, so base_literal has to supply a complete
  // JavaScript literal.
  return fill_template(tpl, {{"__BP_JS__", bp}, {"__ZONE__", kZoneApi}});
}

}  // namespace quillory::plugins::ghzone
