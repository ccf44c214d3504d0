#include "tessoran/tiles/action_cards.hpp"

#include "lib/text/text.hpp"

namespace tessoran::tiles {

std::string render_action_card(const CardRow& row, std::string_view paste_id, std::string_view base_path) {
  while (!base_path.empty() && base_path.back() == '/') base_path.remove_suffix(1);
  const std::string base = row.escape(base_path);
  const std::string paste = row.escape(paste_id);
  // An id holding "/", "?" or "#" must not retarget the form: one encoded segment.
  const std::string segment = row.escape(qy::text::percent_encode(paste_id));
  const std::string kind(row.kind);
  const std::string frame = kind + "-output-" + paste;

  std::string out;
  out.reserve(1024 + 320 * row.buttons.size());
  out += "<div class=\"" + kind + "-tile\" style=\"background:#1a1a2e;border:1px solid ";
  out += row.border;
  out += ";border-radius:8px;padding:15px;margin:15px 0;font-family:monospace\">\n";
  out += "<h3 style=\"color:";
  out += row.heading_colour;
  out += ";margin:0 0 10px 0\">";
  out += row.heading;
  out += "</h3>\n";
  if (!row.intro.empty()) {
    out += "<p style=\"color:#ccc;font-size:13px;margin:0 0 10px 0\">";
    out += row.intro;
    out += "</p>\n";
  }
  out += "<div style=\"display:flex;gap:10px;flex-wrap:wrap\">\n";
  for (const CardButton& b : row.buttons) {
    out += "<form method=\"post\" action=\"" + base + "/plugin/" + kind + "/" + segment + "?format=html\" target=\"" +
           frame + "\" style=\"margin:0\"><input type=\"hidden\" name=\"action\" value=\"";
    out += b.action;
    out += "\"><button class=\"" + kind + "-btn\" style=\"background:";
    out += b.background;
    out += ";color:";
    out += b.colour;
    out += ";border:none;padding:8px 16px;border-radius:4px;cursor:pointer\">";
    out += b.label;
    out += "</button></form>\n";
  }
  out += "</div>\n";
  out += "<iframe name=\"" + frame + "\" title=\"";
  out += row.iframe_title;
  out += "\" style=\"width:100%;height:120px;border:0;background:#0d0d1a;border-radius:4px;margin-top:10px;"
         "display:block\"></iframe>\n";
  out += "</div>";
  return out;
}

}  // namespace tessoran::tiles
