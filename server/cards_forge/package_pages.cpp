// GET "/packages" (tag crates, route tags to workflows) and GET
// "/api/workflows" (the declared workflows as JSON). Both read the
// workflows file on every request and take no lock of the store.
#include "server/cards_forge/package_pages.hpp"

#include <filesystem>

#include <fmt/core.h>

#include "lib/json/writer.hpp"
#include "lib/text/escape.hpp"
#include "server/core/settings.hpp"

namespace quillory::cards_forge {

using nlohmann::json;
using qy::http::Response;

namespace {

constexpr std::string_view kStyle =
    "body{font-family:monospace;max-width:960px;margin:20px auto;padding:20px;background:#0a0a0a;color:#0f0}"
    "a{color:#0ff;text-decoration:none}"
    "input,select{background:#111;color:#0f0;border:1px solid #0f0;padding:6px;font-family:monospace;"
    "box-sizing:border-box;margin:4px 0 8px}"
    "button{background:#0f0;color:#000;border:none;padding:8px 14px;cursor:pointer;font-weight:bold}"
    ".nav{background:#111;padding:10px;margin-bottom:15px;border:1px solid #0f0}"
    ".nav a{margin-right:12px}"
    ".card{border:1px solid #1f4d1f;background:#0d120d;padding:10px;margin:10px 0}"
    ".meta{color:#888;font-size:12px;margin-top:4px}"
    ".tag{display:inline-block;background:#111a11;border:1px solid #1f4d1f;border-radius:3px;padding:1px 6px;"
    "margin:2px 4px 0 0;font-size:11px;color:#7ad17a}"
    "form{background:#111;border:1px solid #0f0;padding:12px;margin:12px 0}"
    ".status{color:#ff0;font-size:12px;margin-top:6px;white-space:pre-wrap}"
    ".muted{color:#888;font-size:12px}";

// Every answer is read as JSON; one that is not counts as {}.
constexpr std::string_view kScript = R"JS(
function tagsOf(id){return document.getElementById(id).value.split(',').map(s=>s.trim()).filter(s=>s.length>0);}
function esc(s){return String(s).replace(/[&<>"']/g,c=>({'&':'&amp;','<':'&lt;','>':'&gt;','"':'&quot;',"'":'&#x27;'}[c]));}
async function ask(path,opts){
  const r=await fetch(bp+path,opts);
  let data={};
  try{data=await r.json();}catch(e){data={};}
  if(data===null||typeof data!=='object')data={};
  return {r:r,data:data};
}
function problem(res){return 'Error: '+(res.data.error!==undefined?res.data.error:res.r.status);}
async function load(){
  const res=await ask('/api/packages');
  const pkgList=document.getElementById('pkgList');
  const routeList=document.getElementById('routeList');
  if(res.data.ok!==true){pkgList.textContent=problem(res);return;}
  const pkgs=Array.isArray(res.data.packages)?res.data.packages:[];
  const routes=Array.isArray(res.data.routes)?res.data.routes:[];
  pkgList.innerHTML=pkgs.length?pkgs.map(p=>{
    const tags=(p.tags||[]).map(t=>'<span class="tag">#'+esc(t)+'</span>').join(' ');
    const wf=(p.workflows||[]).length?(p.workflows||[]).map(esc).join(', '):'none';
    return '<article class="card"><h3>'+esc(p.name)+' <span class="muted">'+esc(p.version)+'</span></h3><div>'+tags+'</div><div class="meta">workflows: '+wf+' · updated '+esc(p.updated)+'</div></article>';
  }).join(''):'no tagged packages yet';
  routeList.innerHTML=routes.length?routes.map(r=>'<div class="meta">#'+esc(r.tag)+' → '+esc(r.workflow)+'</div>').join(''):'no routes yet';
}
function post(path,body){return ask(path,{method:'POST',headers:{'Content-Type':'application/json'},body:JSON.stringify(body)});}
document.getElementById('tagForm').addEventListener('submit',async e=>{
  e.preventDefault();
  const st=document.getElementById('tagStatus');
  st.textContent='checking package in Pelmor…';
  const res=await post('/api/packages/tag',{package:document.getElementById('pkgName').value.trim(),tags:tagsOf('pkgTags')});
  if(!res.r.ok||res.data.ok!==true){st.textContent=problem(res);}
  else{const wf=res.data.workflows||[];st.textContent='tagged '+(res.data.package||{}).name+' '+res.data.version+' — workflows: '+(wf.length?wf.join(', '):'none');}
  load();
});
document.getElementById('routeForm').addEventListener('submit',async e=>{
  e.preventDefault();
  const st=document.getElementById('routeStatus');
  const res=await post('/api/packages/route',{tags:tagsOf('routeTag'),workflow:document.getElementById('routeWorkflow').value});
  if(!res.r.ok||res.data.ok!==true){st.textContent=problem(res);}
  else{st.textContent='routed '+(res.data.tags||[]).join(', ')+' → '+res.data.workflow;}
  load();
});
load();
)JS";

// The page uses this for text between tags and for attribute values in double quotes alike, so one
// escaped string can serve both places, as the option line below does.
std::string esc(std::string_view s) { return qy::text::html_escape(s); }

}  // namespace

// Draws the frame of the page and the workflow choices on the server, and leaves the package and
// route lists as "loading…" boxes for the script to fill from /api/packages. The ids in this
// markup (pkgList, routeList, tagForm, pkgName, tagStatus and so on) are the ones kScript looks
// up, so a rename here needs the same rename there.
std::string packages_page(const package_routes::PackageRoutes& store, std::string_view base) {
  // An unreadable workflows file does not fail the page: the error becomes the summary line, the
  // select stays empty, and the tag form and both lists are still drawn.
  auto answer = store.workflows_json();
  std::string summary;
  std::string options;
  if (answer) {
    summary = fmt::format("{} declared workflow(s) from {}", (*answer)["total"].get<std::uint64_t>(),
                          (*answer)["source"].get<std::string>());
    for (const auto& w : (*answer)["workflows"]) {
      // For an element that is not an object, contains() is false, so it is skipped here, before
      // value() below could throw a type error on it.
      if (!w.contains("name") || !w["name"].is_string()) continue;
      std::string name = w["name"].get<std::string>();
      std::string parts;
      // Each part is escaped as it is joined, while the separator is our own text. Parts "build"
      // and "a&b" give "build → a&amp;b". A part that is not a string is shown as its JSON text.
      for (const auto& p : w.value("parts", json::array())) {
        if (!parts.empty()) parts += " → ";
        parts += esc(p.is_string() ? p.get<std::string>() : p.dump());
      }
      // Argument 0 is used twice, as the value the form posts and as the visible label. A
      // publishing workflow "deploy" with parts "build" and "test" reads "deploy (build → test) ·
      // publishes". The parts were escaped in the loop above; escaping them again here would show
      // "&amp;" to the reader.
      options += fmt::format("<option value=\"{0}\">{0} ({1}){2}</option>", esc(name), parts,
                             w.value("publishes", false) ? " · publishes" : "");
    }
  } else {
    // Kept raw here, as is the source path in the other branch, because the summary is escaped
    // once where it is written into the page.
    summary = "workflows not readable: " + answer.error();
  }
  // Only for the links in the markup. The script gets the raw base further down, since HTML
  // escapes are not undone inside a script element.
  std::string bp = esc(base);
  std::string out;
  out += "<!DOCTYPE html><html lang=\"en\"><head><meta charset=\"UTF-8\">"
         "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
         "<title>Pelmor packages · Jolv Pastebin</title><style>";
  out += kStyle;
  out += "</style></head><body>";
  // The base is followed directly by "/", so an empty base gives "/browse" and a base of "/paste"
  // gives "/paste/browse".
  out += fmt::format(
      "<nav class=\"nav\"><a href=\"{0}/\">🏠 Home</a><a href=\"{0}/browse\">📚 Browse</a><a href=\"{0}/rooms\">🚪 "
      "Rooms</a><a href=\"{0}/packages\">📦 Pelmor packages</a><a href=\"{0}/ipfs\">🧩 IPFS Index</a></nav>",
      bp);
  out += "<h1>📦 Pelmor packages → workflows</h1>";
  out += fmt::format("<p class=\"muted\">{}</p>", esc(summary));
  out += "<p class=\"muted\">A package is checked against the Pelmor sparse index before its tags are stored. A route "
         "connects a tag to a declared workflow; a workflow's parts are its pipeline steps. A room connects to a "
         "package when they share a tag.</p>";
  out += "<form id=\"tagForm\"><h2>Tag a Pelmor package</h2>\n"
         "<input id=\"pkgName\" placeholder=\"package name (crate)\" style=\"width:60%\">\n"
         "<input id=\"pkgTags\" placeholder=\"tags, comma separated\" style=\"width:60%\">\n"
         "<button type=\"submit\">Tag package</button><div class=\"status\" id=\"tagStatus\"></div></form>\n";
  out += "<form id=\"routeForm\"><h2>Route a tag to a workflow</h2>\n"
         "<input id=\"routeTag\" placeholder=\"tag, comma separated\">\n";
  // The options are finished markup, already escaped piece by piece, so they are joined in as they
  // are. With no readable workflows the select is empty, its value is an empty string, and
  // route_tag answers that with an error.
  out += "<select id=\"routeWorkflow\">" + options + "</select>\n";
  out += "<button type=\"submit\">Route tag</button><div class=\"status\" id=\"routeStatus\"></div></form>\n";
  out += "<h2>Packages</h2><div id=\"pkgList\" class=\"muted\">loading…</div>\n"
         "<h2>Routes</h2><div id=\"routeList\" class=\"muted\">loading…</div>";
  // Must come before the main script: that one calls load() as it runs, and each request it sends
  // starts with bp. A top-level const of one classic script is visible to the scripts after it.
  out += "<script>const bp=" + qy::text::js_string(base) + ";</script>";
  out += "<script>";
  // Added by plain concatenation because the braces of the script would be taken for fields by
  // fmt::format. It stands after the forms and lists in the body, since it binds its submit
  // handlers by id as soon as it runs.
  out += kScript;
  out += "</script></body></html>";
  return out;
}

// Three outcomes: 404 when the file does not exist, 500 when it exists but cannot be read or
// parsed, and 200 with the listing, which may hold no workflow at all.
Response workflows_answer(const package_routes::PackageRoutes& store) {
  // No configuration file is no server fault: say which file is missing.
  std::error_code ec;
  // Only a clear "does not exist" ends here. When the check itself fails, ec is set and the code
  // goes on to the read, which reports the real reason as a 500. A file that vanishes between the
  // check and the read also ends as a 500.
  if (const auto& file = store.workflows_path(); !std::filesystem::exists(file, ec) && !ec)
    return Response::json(404, qy::json::dump(json{{"error", "no workflow file at " + file.string()},
                                                   {"ok", false},
                                                   {"source", file.string()}}));
  auto answer = store.workflows_json();
  if (!answer) return Response::json(500, qy::json::dump(json{{"error", answer.error()}, {"ok", false}}));
  return Response::json(200, qy::json::dump(*answer));
}

// Binds the two rows to one store. Each handler captures its own copy of the store pointer,
// because the local one is gone once this function returns and the requests come later.
void register_package_pages(core::RouteSink& sink) {
  auto store = sink.state().package_routes;
  if (!store) return;  // a state without the store: rows stay unbound
  // The base path is asked for on each request, not kept from the time of binding.
  sink.add(4, "GET", "/packages",
           [store](qy::http::Request&) { return Response::html(200, packages_page(*store, core::base_path())); });
  sink.add(8, "GET", "/api/workflows", [store](qy::http::Request&) { return workflows_answer(*store); });
}

}  // namespace quillory::cards_forge
