// "pipelight": a card for pipelight configurations. It lists the pipelines
// the paste names; its buttons call the pipeline API from the browser (the
// server's proxy, else the pipeline front on loopback) and follow a run's
// logs. The plug-in's own actions only say where the work happens.
#include <algorithm>

#include <fmt/core.h>

#include "lib/text/escape.hpp"
#include "lib/text/text.hpp"
#include "server/cards_forge/cards.hpp"
#include "server/cards_forge/family.hpp"

namespace quillory::plugins::pipelight {

namespace {

using namespace cards_forge;

// Recognises pipeline configurations in a paste and builds a card with a Run and a Logs button for
// each pipeline name it finds. On the server, execute only inspects text and returns HTML, or for
// the other known actions the address of the pipeline API. The work happens in the browser: the
// buttons call plTile from the embedded script, which finds a reachable API base, sends the
// request and, after a run, polls the logs. No state is kept between calls on the server.
constexpr Declaration kDeclaration{"pipelight", "0.2.0",
                                   "Interactive pipelight pipeline tile — starts pipelines via the pipeline API"};
// Each of these gets the same "delegated" reply from execute, with the API address in it. A name
// outside this list, other than "detect", ends in unknown_action.
constexpr std::string_view kActions[] = {"list", "logs", "run", "status"};
constexpr std::string_view kDelegated =
    "pipelight actions run in the pipeline API, not in the web tier: the tile's buttons call it directly and "
    "stream the run's own logs.";

// For "detect" the names are extracted and the card is built only when the text qualifies;
// otherwise the reply is just is_pipelight = "false".
PluginResult execute(const PluginInput& in) {
  std::string text = text_of(in);
  std::string action = action_of(in);
  std::string base = base_path_of(in);
  if (action == "detect") {
    bool hit = is_pipelight_config(text);
    PluginOutput out{{"is_pipelight", hit ? "true" : "false"}};
    if (hit) out["tile_html"] = render_tile_html(in.id, base, pipeline_names(text));
    return out;
  }
  for (auto a : kActions)
    if (action == a)
      return PluginOutput{{"api", fmt::format("{}/pipeline-api/pipelines", without_trailing_slashes(base))},
                          {"output", std::string(kDelegated)},
                          {"status", "delegated"}};
  return unknown_action(action);
}

// The characters a pipeline name may consist of. Blanks, quotes and '/' are outside the set, so a
// value that still holds one of them is not taken as a name.
bool identifier_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_';
}

// Strips every leading or trailing character found in `chars`, however many there are. With
// `front` false only the end is trimmed, as for the comma after a value.
std::string_view trim_chars(std::string_view s, std::string_view chars, bool front) {
  if (front)
    while (!s.empty() && chars.find(s.front()) != std::string_view::npos) s.remove_prefix(1);
  while (!s.empty() && chars.find(s.back()) != std::string_view::npos) s.remove_suffix(1);
  return s;
}

// The card's script: defined once per page, shared by every pipelight card.
constexpr std::string_view kScript = R"JS(if(!window.plTile){
window.plBases={};
window.plApi=function(bp){if(plBases[bp])return Promise.resolve(plBases[bp]);
var local=(bp.slice(-1)==='/'?bp.slice(0,-1):bp)+'/pipeline-api';var front='http://127.0.0.1:8091/api';
return fetch(local+'/pipelines').then(function(r){return r.ok?local:front;},function(){return front;})
.then(function(b){plBases[bp]=b;return b;});};
window.plTile=function(id,action,name,bp){var out=document.getElementById('pipelight-out-'+id);if(!out)return;
out.style.display='block';out.textContent='\u231B '+action+(name?' '+name:'')+' \u2026';var base='';
plApi(bp).then(function(b){base=b;var url=b+'/pipelines'+(name?'/'+encodeURIComponent(name):'');var method='GET';
if(action==='run'){url+='/run';method='POST';}else if(action==='logs'){url+='/logs';}
return fetch(url,{method:method}).then(function(r){return r.text().then(function(t){
if(!r.ok)throw new Error('HTTP '+r.status+' \u2014 '+t.trim());return t;});});})
.then(function(t){var shown=t;try{shown=JSON.stringify(JSON.parse(t),null,2);}catch(e){}out.textContent=shown;
if(action==='run')plPoll(id,base,name,0);})
.catch(function(e){out.textContent='\u274C '+(e&&e.message?e.message:e)+'\n\nExpected the pipeline API at '+base+
'.\nOn a pastebin served from 127.0.0.1:8090 that is 8091; on a public page both nginx /pipeline-api/ and the lumbrel service must be active.';});};
window.plPoll=function(id,base,name,n){var out=document.getElementById('pipelight-out-'+id);if(!out)return;
if(n>90){out.textContent+='\n\n(stopped polling after 3 minutes \u2014 \uD83D\uDCDC Logs shows the rest)';return;}
setTimeout(function(){fetch(base+'/pipelines/'+encodeURIComponent(name)+'/logs').then(function(r){
return r.text().then(function(t){if(!r.ok)throw new Error('HTTP '+r.status+(t.trim()?' \u2014 '+t.trim():''));
var j;try{j=JSON.parse(t);}catch(e){throw new Error('not JSON: '+t.slice(0,200));}return j;});})
.then(function(j){var s=name+' \u2014 '+j.state;if(j.exit!==undefined&&j.exit!==null)s+=' (exit '+j.exit+')';
s+='\n\n'+(j.output?j.output:'(no output yet)');if(j.artifact)s+='\n\n--- artifact ---\n'+j.artifact;
out.textContent=s;if(j.state==='running')plPoll(id,base,name,n+1);})
.catch(function(e){out.textContent+='\n\u274C poll '+name+': '+(e&&e.message?e.message:e)+'\n   (asked '+base+
') If that is 404, no nginx location is proxying /pipeline-api/ to the job API on 8091 yet.';});},2000);};
})JS";

}  // namespace

std::unique_ptr<plugin::Plugin> make_plugin() { return make_card_plugin(kDeclaration, execute); }

// Unlike the registry card's escape, this one encodes the apostrophe too, so the result also fits
// a single-quoted attribute.
std::string html_escape(std::string_view s) { return qy::text::html_escape(s, qy::text::Apostrophe::dec); }

// The markers in the first test are enough alone, but "pipelines:" must open the trimmed text
// while the others may stand anywhere. The bare word "pipelight" is not enough: the text must also
// hold "export default" or "pipeline", which "pipelight" itself does not contain.
bool is_pipelight_config(std::string_view text) {
  std::string_view t = qy::text::trim(text);
  if (contains_any(t, {"[[pipelines]]", "[pipelines]"}) || t.starts_with("pipelines:") ||
      t.find("pipelines {") != std::string_view::npos)
    return true;
  return t.find("pipelight") != std::string_view::npos && contains_any(t, {"export default", "pipeline"});
}

// Reads `name = x` and `name: x` lines as plain text, with no parser for the format. The names
// come back in order of first appearance, without duplicates and at most 12, which also bounds the
// length of the card.
std::vector<std::string> pipeline_names(std::string_view text) {
  std::vector<std::string> names;
  std::size_t pos = 0;
  while (pos <= text.size() && names.size() < 12) {
    std::size_t lf = text.find('\n', pos);
    std::string_view line = text.substr(pos, lf == std::string_view::npos ? std::string_view::npos : lf - pos);
    // After a last line without a newline, size() + 1 ends the loop. Plain size() would not, since
    // the condition admits pos == size() for an empty final line.
    pos = lf == std::string_view::npos ? text.size() + 1 : lf + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = qy::text::trim(line);
    if (line.size() < 2) continue;
    // Lets a YAML list item such as "- name: build" be read like "name: build".
    if (line.starts_with("- ")) line.remove_prefix(2);
    if (line.size() < 4 || !line.starts_with("name")) continue;
    line = qy::text::trim_start(line.substr(4));
    // The separator must follow "name" directly or after blanks, so "names: x" is passed over.
    if (line.empty() || (line.front() != '=' && line.front() != ':')) continue;
    std::string_view value = qy::text::trim(line.substr(1));
    // The order matters: for `"build" ,` the comma has to go first, then the blank it leaves
    // behind, and only then are the quotes at the ends where they can be stripped.
    value = trim_chars(value, ",", false);
    value = qy::text::trim(value);
    value = trim_chars(value, "'\"", true);
    if (value.empty()) continue;
    bool ok = true;
    // One character outside the set rejects the whole value; it is not shortened. `name = "my
    // job"` therefore gives no button at all.
    for (char c : value) ok = ok && identifier_char(c);
    if (!ok) continue;
    if (std::find(names.begin(), names.end(), value) != names.end()) continue;
    names.emplace_back(value);
  }
  return names;
}

// `names` is expected to come from pipeline_names, but each name is still escaped here for the
// place it lands in, so the function does not depend on that filter.
std::string render_tile_html(std::string_view id, std::string_view base, const std::vector<std::string>& names) {
  using qy::text::js_attr;
  std::string_view bp = without_trailing_slashes(base);
  std::string hid = html_escape(id);
  // These values sit in a JavaScript string inside an HTML attribute. html_escape alone would not
  // do there: the browser decodes the attribute before the script runs, so an encoded apostrophe
  // would end the string.
  std::string jid = js_attr(id), jbase = js_attr(bp);
  std::string out =
      "<div class=\"pipelight-tile\" style=\"background:#1a1a2e;border:1px solid #0f0;border-radius:8px;padding:15px;"
      "margin:15px 0;font-family:monospace\">\n"
      "<h3 style=\"color:#0ff;margin:0 0 6px 0\">\U0001F537 Pipelight Pipeline</h3>\n"
      "<div style=\"margin-bottom:10px;color:#888;font-size:12px\">buttons call the pipeline API \u2014 no process "
      "starts in the web tier</div>\n"
      "<div style=\"display:flex;gap:10px;flex-wrap:wrap;align-items:center\">\n";
  // The empty name makes plTile ask for /pipelines itself, the list of all pipelines, and not for
  // one of them.
  out += fmt::format(
      "<button class=\"pipelight-btn\" style=\"background:#0f0;color:#000\" onclick=\"plTile('{}','list','','{}')\">"
      "\U0001F504 Pipelines</button>\n",
      jid, jbase);
  for (const auto& name : names)
    out += fmt::format(
        "<span style=\"display:inline-flex;gap:6px;align-items:center;background:#0d0d1a;border:1px solid #333;"
        "border-radius:4px;padding:4px 8px\"><code style=\"color:#0ff\">{0}</code><button class=\"pipelight-btn\" "
        "style=\"background:#ff6600;color:#fff;padding:4px 10px\" onclick=\"plTile('{1}','run','{2}','{3}')\">\u25B6 "
        "Run</button><button class=\"pipelight-btn\" style=\"background:#9933ff;color:#fff;padding:4px 10px\" "
        "onclick=\"plTile('{1}','logs','{2}','{3}')\">\U0001F4DC</button></span>\n",
        html_escape(name), jid, js_attr(name), jbase);
  if (names.empty())
    out += "<span style=\"color:#888;font-size:12px\">no pipeline is named in this paste; \U0001F504 Pipelines lists "
           "what the API can run</span>\n";
  // Hidden until plTile finds it by this id, so the prefix must match the one in the script. After
  // a run, plPoll rewrites it with a wait of 2 s before each request while the state is "running".
  // Its counter goes from 0 to 90, which makes at most 91 requests in a little over 3 minutes.
  out += fmt::format(
      "</div>\n<pre id=\"pipelight-out-{}\" style=\"background:#0d0d1a;padding:10px;border-radius:4px;margin-top:10px;"
      "max-height:300px;overflow:auto;font-size:12px;display:none;white-space:pre-wrap\"></pre>\n",
      hid);
  // The script is appended, not formatted, because fmt would read its braces as replacement
  // fields. Each card carries a copy, and the test for window.plTile turns later copies into
  // no-ops.
  out += "<script>";
  out += kScript;
  out += "</script>\n</div>";
  return out;
}

}  // namespace quillory::plugins::pipelight
