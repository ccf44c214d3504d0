// task-enricher: the card of the outside task-enricher plug-in's status
// document. Operations run from the browser through the tile mount
// "task-enricher"; the plug-in's own verbs run elsewhere.
#include <fmt/format.h>

#include "lib/text/escape.hpp"
#include "server/cards_data/cards.hpp"
#include "server/cards_data/kit.hpp"
#include "server/cards_data/status_doc.hpp"

namespace quillory::plugins::task_enricher {

using namespace quillory::cards;

namespace {

const Declaration kDecl{"task-enricher", "0.1.0",
                        "task-enricher — YEB plugin verbs (document, enrich) and /api/document API", "task_enricher",
                        {"detect", "document", "enrich"}};

constexpr std::string_view kScript = R"JS(<script>(function(){if(window.taskEnricherTile)return;window.taskEnricherTile=true;
var TE_BASE=__BASE__;
function tePost(path,body){return fetch(TE_BASE+path,{method:'POST',credentials:'same-origin',headers:{'Content-Type':'application/json'},body:body||'{}'});}
function teShow(row,text,warn){var r=row.querySelector('.te-res');r.style.display='block';r.style.color=warn?'#d29922':'#c9d1d9';r.textContent=text;}
function teRun(row,btn){var op=row.getAttribute('data-op');var arg=row.querySelector('.te-arg').value.trim()||'{}';btn.disabled=true;teShow(row,'running '+op+' \u2026',true);
tePost('/tile/task-enricher/'+encodeURIComponent(op),arg).then(function(r){return r.text().then(function(t){t=t.trim();
if(r.status===401||r.status===403){row.querySelector('.te-login').style.display='block';teShow(row,r.status+' \u00b7 '+t,true);}
else teShow(row,r.ok?t:r.status+' \u00b7 '+t,!r.ok);});}).catch(function(e){teShow(row,'request failed: '+e,true);}).then(function(){btn.disabled=false;});}
function teLogin(row){var f=row.querySelector('.te-token');var tok=f.value.trim();if(!tok)return;
tePost('/api/tiles/login',JSON.stringify({token:tok})).then(function(r){return r.text().then(function(t){
if(!r.ok){teShow(row,'login failed \u00b7 '+t.trim(),true);return;}f.value='';row.querySelector('.te-login').style.display='none';teRun(row,row.querySelector('.te-run'));});})
.catch(function(e){teShow(row,'login failed \u00b7 '+e,true);});}
document.addEventListener('click',function(ev){var b=ev.target.closest&&ev.target.closest('button');if(!b)return;var row=b.closest('.te-op');
if(b.classList.contains('te-copy')){var cmd=b.getAttribute('data-cmd');var done=function(t){b.textContent=t;setTimeout(function(){b.textContent='copy';},1200);};
if(navigator.clipboard&&navigator.clipboard.writeText)navigator.clipboard.writeText(cmd).then(function(){done('copied');},function(){done('copy failed');});else done('copy failed');}
else if(b.classList.contains('te-run')&&row)teRun(row,b);else if(b.classList.contains('te-login-go')&&row)teLogin(row);});})();</script>)JS";

class TaskEnricherPlugin : public DeclaredPlugin {
 public:
  TaskEnricherPlugin() : DeclaredPlugin(kDecl) {}
  PluginResult execute(const PluginInput& in) override {
    const std::string action = action_of(in);
    if (action == "detect") {
      // Both the check and the renderer parse this text for themselves, so they must be given the
      // same one.
      const std::string text = card_text_of(in.content);
      bool hit = is_task_enricher(text);
      PluginOutput out{{"is_task_enricher", hit ? "true" : "false"}};
      if (hit) out["tile_html"] = render_tile_html(text, base_path_of(in));
      return out;
    }
    if (action == "document" || action == "enrich")
      // Nothing runs here, so nothing is reported as running.
      return PluginOutput{{"status", "error"},
                          {"output", "task-enricher " + action +
                                         " does not run in the web tier: run it through the tile mount "
                                         "(/tile/task-enricher/" + action + ") or yeb-plugin"}};
    return unknown_action(action);
  }
};

}  // namespace

std::unique_ptr<plugin::Plugin> make_plugin() { return std::make_unique<TaskEnricherPlugin>(); }

std::optional<nlohmann::json> detect_tile_json(std::string_view text) { return first_json_object(text); }

// Walks a dotted path, one member per round. For "plugin.version" the first dot is at 6, so the
// first step is "plugin"; at becomes 7, no further dot is found, and the last step is "version".
// Text is returned as it is, booleans as true or false, numbers in their JSON form; null, arrays
// and objects give empty text.
std::string value_to_string(const nlohmann::json& value, std::string_view path) {
  const nlohmann::json* v = &value;
  // Static so that v can point at it when a member is missing. If more steps follow, the next
  // round finds that null is not an object and returns empty text; if it was the last step, the
  // type tests after the loop end the same way.
  static const nlohmann::json null_value;
  std::size_t at = 0;
  while (true) {
    std::size_t dot = path.find('.', at);
    std::string_view step = path.substr(at, dot == std::string_view::npos ? std::string_view::npos : dot - at);
    if (!v->is_object()) return "";
    auto it = v->find(step);
    v = it == v->end() ? &null_value : &*it;
    if (dot == std::string_view::npos) break;
    at = dot + 1;
  }
  if (v->is_string()) return v->get<std::string>();
  if (v->is_boolean()) return v->get<bool>() ? "true" : "false";
  if (v->is_number()) return v->dump();
  return "";
}

// Stricter than render_tile_html: besides the tile name it wants a plugin object named
// task-enricher, a version that is a text, and an operation called document. A document with
// "version": 2 is therefore not detected, although the renderer could print the number.
bool is_task_enricher(std::string_view text) {
  auto doc = detect_tile_json(text);
  if (!doc || !doc->is_object()) return false;
  if (text_member(*doc, "tile") != "task-enricher") return false;
  auto p = doc->find("plugin");
  if (p == doc->end() || !p->is_object()) return false;
  auto name = p->find("name"), version = p->find("version");
  if (name == p->end() || !name->is_string() || *name != "task-enricher") return false;
  if (version == p->end() || !version->is_string()) return false;
  // An entry that is not an object is passed over, since text_member gives empty text for it. A
  // missing ops gives an empty array, so the loop is skipped and the result is false.
  for (const auto& op : array_member(*doc, "ops"))
    if (text_member(op, "name") == "document") return true;
  return false;
}

std::string html_escape(std::string_view s) { return qy::text::html_escape(s, qy::text::Apostrophe::dec); }

// Takes the text rather than a parsed document, so it can be called without is_task_enricher, as
// the browser test does. Missing plugin members then show as empty text.
std::string render_tile_html(std::string_view text, std::string_view base) {
  auto doc = detect_tile_json(text);
  if (!doc || text_member(*doc, "tile") != "task-enricher") return "";
  std::string out = fmt::format(
      "<div class=\"task-enricher-tile\" style=\"background:#0d1117;border:1px solid #30363d;border-radius:8px;"
      "padding:15px;margin:15px 0;font-family:monospace;color:#c9d1d9\">\n"
      "<h3 style=\"margin:0 0 6px 0;color:#58a6ff\">\U0001F4C4 task-enricher <span style=\"font-size:12px;color:#8b949e\">v{}</span></h3>\n"
      "<div style=\"font-size:12px;color:#8b949e;margin-bottom:8px\">plugin <b>{}</b> \u00B7 YEB plugin verbs (document, enrich)</div>\n",
      html_escape(value_to_string(*doc, "plugin.version")), html_escape(value_to_string(*doc, "plugin.name")));
  const auto& ops = array_member(*doc, "ops");
  if (!ops.empty()) {
    out += "<div style=\"color:#8b949e;font-size:12px;margin:6px 0\">operations</div>\n";
    for (const auto& op : ops) {
      const std::string name = op.is_object() ? value_to_string(op, "name") : "";
      const std::string does = op.is_object() ? value_to_string(op, "does") : "";
      const std::string args = op.is_object() ? value_to_string(op, "args") : "";
      // The copied command quotes each argument: a paste cannot smuggle a
      // second command into the reader's shell.
      const std::string cmd = "yeb-plugin " + qy::text::shell_quote(name) + " " + qy::text::shell_quote(args);
      // HTML escaping comes last, after the shell quoting, so the browser undoes exactly that
      // layer: getAttribute('data-cmd') returns the command as quoted above, and
      // getAttribute('data-op') the plain name that teRun puts in the URL.
      out += fmt::format(
          "<div class=\"te-op\" data-op=\"{0}\" style=\"border:1px solid #30363d;border-radius:6px;padding:8px;margin:6px 0\">"
          "<b>{0}</b> <span style=\"color:#8b949e\">{1}</span><br>"
          "<input class=\"te-arg\" spellcheck=\"false\" value=\"{2}\" style=\"width:60%;background:#161b22;color:#c9d1d9;"
          "border:1px solid #30363d\"> <button class=\"te-run\">run</button> "
          "<button class=\"te-copy\" data-cmd=\"{3}\">copy</button>"
          "<div class=\"te-login\" style=\"display:none;margin-top:6px\"><input class=\"te-token\" type=\"password\" "
          "placeholder=\"JOLV_TILE_PUBLISH_TOKEN (once)\"> <button class=\"te-login-go\">log in</button></div>"
          "<pre class=\"te-res\" style=\"display:none;max-height:260px;overflow:auto;white-space:pre-wrap\"></pre></div>\n",
          html_escape(name), html_escape(does), html_escape(args), html_escape(cmd));
    }
  }
  std::string script(kScript);
  // 8 is the length of __BASE__. The marker has to stay in kScript: without it find gives npos and
  // replace throws std::out_of_range.
  script.replace(script.find("__BASE__"), 8, script_js(base));
  out += script;
  out += "\n</div>";
  return out;
}

}  // namespace quillory::plugins::task_enricher
