// repo-onboard: the card of the repository onboarding plug-in's status
// document: checks, live results, operations (run through the tile mount
// "repo-onboard" from the browser) and numbered next steps.
#include <fmt/format.h>

#include "lib/text/escape.hpp"
#include "lib/text/text.hpp"
#include "server/cards_data/cards.hpp"
#include "server/cards_data/kit.hpp"
#include "server/cards_data/status_doc.hpp"

namespace quillory::plugins::repo_onboard {

using namespace quillory::cards;

namespace {

const Declaration kDecl{"repo-onboard", "0.1.0", "repo onboarding plugin status — ops, checks, live results, next steps",
                        "repo_onboard", {"detect"}};

constexpr std::string_view kScript = R"JS(<script>(function(){if(window.repoOnboardTile)return;window.repoOnboardTile=true;
var RO_BASE=__BASE__;
function roPost(path,body){return fetch(RO_BASE+path,{method:'POST',credentials:'same-origin',headers:{'Content-Type':'application/json'},body:body||'{}'});}
function roShow(row,text,warn){var r=row.querySelector('.ro-res');r.style.display='block';r.style.color=warn?'#d29922':'#c9d1d9';r.textContent=text;}
function roRun(row,btn){var op=row.getAttribute('data-op');var arg=row.querySelector('.ro-arg').value.trim()||'{}';btn.disabled=true;roShow(row,'running '+op+' \u2026',true);
roPost('/tile/repo-onboard/'+encodeURIComponent(op),arg).then(function(r){return r.text().then(function(t){t=t.trim();
if(r.status===401||r.status===403){row.querySelector('.ro-login').style.display='block';roShow(row,r.status+' \u00b7 '+t,true);}
else roShow(row,r.ok?t:r.status+' \u00b7 '+t,!r.ok);});}).catch(function(e){roShow(row,'request failed: '+e,true);}).then(function(){btn.disabled=false;});}
function roLogin(row){var f=row.querySelector('.ro-token');var tok=f.value.trim();if(!tok)return;
roPost('/api/tiles/login',JSON.stringify({token:tok})).then(function(r){return r.text().then(function(t){
if(!r.ok){roShow(row,'login failed \u00b7 '+t.trim(),true);return;}f.value='';row.querySelector('.ro-login').style.display='none';roRun(row,row.querySelector('.ro-run'));});})
.catch(function(e){roShow(row,'login failed \u00b7 '+e,true);});}
document.addEventListener('click',function(ev){var b=ev.target.closest&&ev.target.closest('button');if(!b)return;var row=b.closest('.ro-op');
if(b.classList.contains('ro-copy')){var cmd=b.getAttribute('data-cmd');var done=function(t){b.textContent=t;setTimeout(function(){b.textContent='copy';},1200);};
if(navigator.clipboard&&navigator.clipboard.writeText)navigator.clipboard.writeText(cmd).then(function(){done('copied');},function(){done('copy failed');});else done('copy failed');}
else if(b.classList.contains('ro-run')&&row)roRun(row,b);else if(b.classList.contains('ro-login-go')&&row)roLogin(row);});})();</script>)JS";

std::string grey(std::string_view s) { return fmt::format("<span style=\"color:#8b949e\">{}</span>", s); }

std::string section(std::string_view title, const std::string& rows) {
  if (rows.empty()) return "";
  return fmt::format("<div style=\"color:#8b949e;font-size:12px;margin:8px 0 4px 0\">{}</div>\n{}", title, rows);
}

class RepoOnboardPlugin : public DeclaredPlugin {
 public:
  RepoOnboardPlugin() : DeclaredPlugin(kDecl) {}
  PluginResult execute(const PluginInput& in) override {
    const std::string action = action_of(in);
    if (action == "detect") {
      const std::string text = card_text_of(in.content);
      bool hit = status_doc(text).has_value();
      PluginOutput out{{"is_repo_onboard", hit ? "true" : "false"}};
      if (hit) out["tile_html"] = render_tile_html(text, base_path_of(in));
      return out;
    }
    return unknown_action(action);
  }
};

}  // namespace

std::unique_ptr<plugin::Plugin> make_plugin() { return std::make_unique<RepoOnboardPlugin>(); }

std::optional<nlohmann::json> status_doc(std::string_view text) {
  auto doc = first_json_object(text);
  if (!doc || !doc->is_object()) return std::nullopt;
  auto t = doc->find("tile");
  if (t == doc->end() || !t->is_string() || *t != "repo-onboard") return std::nullopt;
  return doc;
}

std::string esc(std::string_view s) { return qy::text::html_escape(s, qy::text::Apostrophe::keep); }

std::string render_tile_html(std::string_view text, std::string_view base) {
  auto doc = status_doc(text);
  if (!doc) return "";
  static const nlohmann::json no_object = nlohmann::json::object();
  auto pit = doc->find("plugin");
  const nlohmann::json& plugin = pit != doc->end() && pit->is_object() ? *pit : no_object;
  auto loaded_it = plugin.find("loaded");
  const bool loaded = loaded_it != plugin.end() && loaded_it->is_boolean() && loaded_it->get<bool>();
  std::string out = fmt::format(
      "<div class=\"repo-harrowell\" style=\"background:#0d1117;border:1px solid #30363d;border-radius:8px;padding:15px;"
      "margin:15px 0;font-family:monospace;color:#c9d1d9\">\n"
      "<h3 style=\"margin:0 0 6px 0;color:#58a6ff\">\U0001F9FE repo-onboard <span style=\"color:{}\">{}</span> "
      "<span style=\"font-size:12px;color:#8b949e\">v{} \u00B7 {}</span></h3>\n"
      "<div style=\"font-size:12px\">plugin <b>{}</b> \u00B7 binary {}</div>\n",
      loaded ? "#3fb950" : "#8b949e", loaded ? "\u25CF" : "\u25CB", esc(text_member(plugin, "version")),
      loaded ? "loaded by yeb_server" : "not loaded", esc(text_member(plugin, "name")),
      grey(esc(text_member(plugin, "binary"))));
  std::string rows;
  for (const auto& c : array_member(*doc, "checks")) {
    bool pass = text_member(c, "status") == "pass";
    rows += fmt::format("<div class=\"ro-check\"><span style=\"color:{}\">{}</span> <b>{}</b> {}</div>\n",
                        pass ? "#3fb950" : "#f85149", pass ? "\u2713" : "\u2717", esc(text_member(c, "what")),
                        grey(esc(text_member(c, "detail"))));
  }
  out += section("checks", rows);
  rows.clear();
  for (const auto& l : array_member(*doc, "live"))
    rows += fmt::format("<div class=\"ro-live\"><span style=\"color:#58a6ff\">{}</span> {}</div>\n",
                        esc(text_member(l, "op")), grey(esc(text_member(l, "result"))));
  out += section("live results", rows);
  rows.clear();
  for (const auto& op : array_member(*doc, "ops")) {
    const std::string name = text_member(op, "name");
    std::string arg = text_member(op, "input");
    if (qy::text::trim(arg).empty()) arg = "{}";
    const std::string cmd = "yeb invoke repo-onboard " + qy::text::shell_quote(name) + " " + qy::text::shell_quote(arg);
    rows += fmt::format(
        "<div class=\"ro-op\" data-op=\"{0}\" style=\"border:1px solid #30363d;border-radius:6px;padding:8px;margin:6px 0\">"
        "<b style=\"color:#58a6ff\">{0}</b> {1}<br>"
        "<input class=\"ro-arg\" spellcheck=\"false\" value=\"{2}\" style=\"width:60%;background:#161b22;color:#c9d1d9;"
        "border:1px solid #30363d\"> <button class=\"ro-run\">run</button> "
        "<button class=\"ro-copy\" data-cmd=\"{3}\">copy</button>"
        "<div class=\"ro-login\" style=\"display:none;margin-top:6px\"><input class=\"ro-token\" type=\"password\" "
        "placeholder=\"JOLV_TILE_PUBLISH_TOKEN (once)\"> <button class=\"ro-login-go\">log in</button></div>"
        "<pre class=\"ro-res\" style=\"display:none;max-height:260px;overflow:auto;white-space:pre-wrap\"></pre></div>\n",
        esc(name), grey(esc(text_member(op, "does"))), esc(arg), esc(cmd));
  }
  out += section(std::string("operations ") + grey("\u00B7 run executes here, copy puts it on the clipboard"), rows);
  rows.clear();
  int n = 0;
  for (const auto& s : array_member(*doc, "next")) {
    const std::string cmd = text_member(s, "cmd");
    rows += fmt::format(
        "<div class=\"ro-next\" style=\"margin:6px 0\"><b style=\"color:#d29922\">{}. {}</b> {}<br>"
        "<code style=\"display:inline-block;background:#161b22;padding:4px 6px;margin-top:4px\">{}</code> "
        "<button class=\"ro-copy\" data-cmd=\"{}\" style=\"background:#238636;color:#fff;border:none\">copy</button> "
        "<span class=\"ro-from\" style=\"color:#d29922;font-size:11px\">from the paste</span></div>\n",
        ++n, esc(text_member(s, "title")), grey(esc(text_member(s, "why"))), esc(cmd), esc(cmd));
  }
  out += section("next steps", rows);
  std::string script(kScript);
  script.replace(script.find("__BASE__"), 8, script_js(base));
  out += script;
  out += "\n</div>";
  return out;
}

}  // namespace quillory::plugins::repo_onboard
