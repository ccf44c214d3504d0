#include "server/cards_data/service_card.hpp"

#include <fmt/format.h>

#include "server/cards_data/kit.hpp"

namespace quillory::cards {

std::string render_service_card(const ServiceCard& c, std::string_view id, std::string_view raw_base) {
  const std::string base = trim_slashes(raw_base);
  const std::string jid = attr_js(id), jbase = attr_js(base);
  std::string out = fmt::format(
      "<div class=\"{0}\" style=\"background:#1a1a2e;border:1px solid {1};border-radius:8px;padding:15px;margin:15px "
      "0;font-family:monospace\">\n<h3 style=\"color:{2};margin:0 0 6px 0\">{3}</h3>\n"
      "<div style=\"margin-bottom:10px;color:#888;font-size:12px\">{4}</div>\n"
      "<div style=\"display:flex;gap:10px;flex-wrap:wrap;align-items:center\">",
      c.css_class, c.accent, c.heading, c.title, c.subtitle);
  for (const auto& b : c.buttons)
    out += fmt::format(
        "<button class=\"{0}-btn\" style=\"background:{1};color:{2};border:none;padding:8px 14px;border-radius:4px;"
        "cursor:pointer\" onclick=\"{3}('{4}','{5}','{6}')\">{7}</button>\n",
        c.prefix, b.background, b.colour, c.function, jid, b.endpoint, jbase, b.label);
  out += "</div>\n";
  out += fmt::format(
      "<pre id=\"{0}-out-{1}\" style=\"background:#0d0d1a;padding:10px;border-radius:4px;margin-top:10px;"
      "max-height:300px;overflow:auto;font-size:12px;display:none;white-space:pre-wrap\"></pre>\n",
      c.prefix, card_escape(id));
  // Defined once per page; every text goes in as text.
  out += fmt::format(
      "<script>if(!window.{0}){{window.{1}=window.{1}||{{}};"
      "window.{0}=function(id,ep,bp){{var out=document.getElementById({2}+id);if(!out)return;"
      "out.style.display='block';out.textContent='\u231B '+ep+' \u2026';var cache=window.{1};"
      "var resolve=function(){{if(cache[bp]!==undefined)return Promise.resolve(cache[bp]);"
      "var cand=(bp.endsWith('/')?bp.slice(0,-1):bp)+{3};"
      "return fetch(cand+'/api/health').then(function(r){{cache[bp]=r.ok?cand:{4};return cache[bp];}},"
      "function(){{cache[bp]={4};return cache[bp];}});}};"
      "var base='';resolve().then(function(b){{base=b;return fetch(b+ep);}}).then(function(r){{"
      "return r.text().then(function(t){{if(!r.ok)throw new Error('HTTP '+r.status+' \u2014 '+t.trim());return t;}});}})"
      ".then(function(t){{try{{out.textContent=JSON.stringify(JSON.parse(t),null,2);}}catch(e){{out.textContent=t;}}}})"
      ".catch(function(e){{out.textContent='\u274C '+e.message+'\\n\\nExpected the {5} API at '+base+"
      "'.\\nOn a pastebin served from 127.0.0.1:8090 that is {6}; on a public page nginx {8}/ must proxy the {7} "
      "service.';}});}};}}</script>\n</div>",
      c.function, c.cache, script_js(std::string(c.prefix) + "-out-"), script_js("/" + std::string(c.prefix)),
      script_js(c.loopback), c.api_name, c.port, c.service, "/" + std::string(c.prefix));
  return out;
}

}  // namespace quillory::cards
