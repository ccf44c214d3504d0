/*
 * Turns a ButtonCard description into one HTML string: box, button row, hidden output block and
 * the script behind the buttons. A click passes the paste id and an action to the page-global
 * function, which posts the action to the plug-in route and writes the JSON answer into the output
 * block. The block's id is built from kind and paste id in both the markup and the script, so the
 * two must change together.
 */
#include "server/cards_forge/button_card.hpp"

#include <fmt/core.h>

#include "lib/text/escape.hpp"

namespace quillory::cards_forge {

// Only id, base and the button actions are escaped here; kind, colour, title, extra, label and
// style go in as they stand, so the caller must supply finished markup.
std::string render_button_card(const ButtonCard& c, std::string_view id, std::string_view base) {
  using qy::text::html_escape;
  using qy::text::js_attr;
  using qy::text::js_string;
  std::string hid = html_escape(id, qy::text::Apostrophe::hex);
  std::string out = fmt::format(
      "<div class=\"{0}-tile\" style=\"background:#1a1a2e;border:1px solid {1};border-radius:8px;padding:15px;"
      "margin:15px 0;font-family:monospace\">\n<h3 style=\"color:{1};margin:{2}\">{3}</h3>\n{4}"
      "<div style=\"display:flex;gap:10px;flex-wrap:wrap\">\n",
      c.kind, c.colour, c.h3_margin, c.title, c.extra);
  // The id stands in a script literal inside the handler: js_attr leaves
  // nothing the HTML parser would decode, and paste ids come out unchanged.
  for (const auto& b : c.buttons)
    out += fmt::format(
        "<button class=\"{}-btn\" onclick=\"{}('{}','{}')\" style=\"{};border:none;padding:8px 16px;"
        "border-radius:4px;cursor:pointer\">{}</button>\n",
        c.kind, c.function, js_attr(id), js_attr(b.action), b.style, b.label);
  out += fmt::format(
      "</div>\n<pre id=\"{}-output-{}\" style=\"background:#0d0d1a;padding:10px;border-radius:4px;margin-top:10px;"
      "max-height:300px;overflow:auto;font-size:12px;display:none;white-space:pre-wrap\"></pre>\n</div>\n",
      c.kind, hid);
  // The first form shows " done" for a missing, null or empty output; the second shows nothing for
  // it.
  std::string_view ok = c.done_when_empty ? "(d.output?d.output:' done')" : "(d.output==null?'':d.output)";
  // Doubled braces are literal ones for fmt.
  out += fmt::format(
      "<script>function {0}(id,action){{var prefix={1};var out=document.getElementById({2}+id);if(!out)return;"
      "out.style.display='block';out.textContent='\u23F3 Running...';"
      "fetch(prefix+'/plugin/{3}/'+encodeURIComponent(id),{{method:'POST',headers:{{'Content-Type':'application/json'}},"
      "body:JSON.stringify({{action:action}})}}).then(function(r){{return r.json();}}).then(function(d){{"
      "out.textContent=d.status==='ok'?'\u2705 OK\\n'+{4}:'\u274C Error\\n'+(d.output!=null?d.output:"
      "(d.error!=null?d.error:''));}}).catch(function(e){{out.textContent='\u274C '+(e&&e.message?e.message:e);}});}}"
      "</script>",
      c.function, js_string(base), js_string(fmt::format("{}-output-", c.kind)), c.route, ok);
  return out;
}

}  // namespace quillory::cards_forge
