/*
 * Builds the HTML of one card as a single string: a heading, a row of buttons, a hidden output box
 * and a script. A click calls the card's script function with the paste id and the button's
 * action, which posts the action as JSON to the plug-in's route and writes the answer into the
 * box. The function name and the output id prefix tie these parts together, so each must be the
 * same wherever it is used.
 */
#include "server/cards_data/button_card.hpp"

#include <fmt/format.h>

#include "server/cards_data/kit.hpp"

namespace quillory::cards {

std::string render_button_card(const ButtonCard& c, std::string_view id, std::string_view base) {
  std::string out = fmt::format(
      "<div class=\"{0}\" style=\"background:#1a1a2e;border:1px solid {1};border-radius:8px;padding:15px;margin:15px "
      "0;font-family:monospace\">\n<h3 style=\"color:{1};margin:0 0 10px 0\">{2}</h3>\n"
      "<div style=\"display:flex;gap:10px;flex-wrap:wrap\">\n",
      c.css_class, c.accent, c.title);
  // The id lands in a script string inside an onclick attribute, so it needs a different escape
  // from the plain attribute use further down.
  const std::string jid = attr_js(id);
  for (const auto& b : c.buttons)
    out += fmt::format(
        "<button class=\"{0}\" onclick=\"{1}('{2}','{3}')\" style=\"background:{4};color:{5};border:none;"
        "padding:8px 16px;border-radius:4px;cursor:pointer\">{6}</button>\n",
        c.button_class, c.function, jid, b.action, b.background, b.colour, b.label);
  // The box stays hidden until the first click shows it.
  out += fmt::format(
      "</div>\n<pre id=\"{0}{1}\" style=\"background:#0d0d1a;padding:10px;border-radius:4px;margin-top:10px;"
      "max-height:300px;overflow:auto;font-size:12px;display:none;white-space:pre-wrap\"></pre>\n</div>\n",
      c.output_id, card_escape(id));
  // Answers are written as text: an answer never becomes markup.
  out += fmt::format(
      "<script>function {0}(id,action){{var out=document.getElementById({1}+id);if(!out)return;"
      "out.style.display='block';out.textContent='\u23F3 Running...';"
      "fetch({2}+'/plugin/{3}/'+encodeURIComponent(id),{{method:'POST',headers:{{'Content-Type':'application/json'}},"
      "body:JSON.stringify({{action:action}})}}).then(function(r){{return r.json();}}).then(function(d){{"
      "out.textContent=d.status==='ok'?'\u2705 OK\\n'+(d.output||{4}):'\u274C Error\\n'+(d.output||d.error||'');}})"
      ".catch(function(e){{out.textContent='\u274C '+e.message;}});}}</script>",
      c.function, script_js(c.output_id), script_js(base), c.plugin, script_js(c.ok_when_empty));
  return out;
}

}  // namespace quillory::cards
