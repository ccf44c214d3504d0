/*
 * Builds one HTML string by appending from top to bottom: a heading with a status line, the
 * diagnostics table, the tile fragments, the plan table and the paths of the generated files. A
 * list that is empty leaves out its whole block, so with all four empty just the heading and the
 * closing note remain. Texts pass through html_escape as they are appended, while the fragments go
 * in unchanged. Each block closes the elements it opened, and the outer card is closed last.
 */
#include "tessoran/compose/fragment.hpp"

namespace tessoran::compose {

std::string render_fragment(std::string_view name, const Report& report, const TileFragments& fragments) {
  const Counts& c = report.counts;
  // The wording depends on the diagnostics list but the numbers come from the counts, so the
  // caller has to keep the two in step.
  const std::string status = report.diagnostics.empty()
                                 ? std::string("compile plan ready")
                                 : std::to_string(c.diagnostics) + " diagnostic(s), " + std::to_string(c.errors) +
                                       " error(s)";
  // Errors alone decide the colour: two warnings and no error read "2 diagnostic(s), 0 error(s)"
  // on a green card.
  const std::string_view verdict = c.errors != 0 ? "#f66" : "#0f0";

  std::size_t tiles_bytes = 0;
  for (const auto& [tile, html] : fragments) tiles_bytes += html.size();
  std::string out;
  // Room for the fragments plus 4096 bytes for the markup around them; this is an estimate, and a
  // longer card simply makes the string grow.
  out.reserve(4096 + tiles_bytes);

  out += "<div class=\"composition-tile\" style=\"background:#1a1a2e;border:1px solid ";
  out += verdict;
  out += ";border-radius:8px;padding:15px;margin:15px 0;font-family:monospace\">\n";
  out += "<h3 style=\"color:#0ff;margin:0 0 4px 0\">⚙️ composition — " + html_escape(name) + "</h3>\n";
  out += "<div style=\"color:";
  out += verdict;
  out += ";font-size:12px;margin-bottom:10px\">" + html_escape(status) + " · protocol " +
         html_escape("composition/1") + " · tiles " + std::to_string(c.tiles) + " · nix " + std::to_string(c.nix) +
         " · rust " + std::to_string(c.rust) + " · vendor " + std::to_string(c.vendor) + "</div>\n";

  if (!report.diagnostics.empty()) {
    out += "<table style=\"width:100%;border-collapse:collapse;font-size:12px;margin-bottom:10px\">\n";
    for (const Diag& d : report.diagnostics) {
      std::string place = d.at;
      if (d.line && d.column) place += ":" + std::to_string(*d.line) + ":" + std::to_string(*d.column);
      out += "<tr><td style=\"color:";
      out += d.level == "error" ? "#f66" : "#fc6";
      out += ";padding:2px 8px 2px 0;white-space:nowrap;vertical-align:top\">" + html_escape(d.level) + "</td>";
      out += "<td style=\"padding:2px 8px 2px 0;white-space:nowrap;vertical-align:top;color:#888\">" +
             html_escape(place) + "</td>";
      out += "<td style=\"padding:2px 0;vertical-align:top\">" + html_escape(d.message) + "</td></tr>\n";
    }
    out += "</table>\n";
  }

  if (!fragments.empty()) {
    out += "<div style=\"border-top:1px solid #333;padding-top:10px\">\n";
    for (const auto& [tile, html] : fragments) {
      out += "<section class=\"composition-part\" data-tile=\"" + html_escape(tile) + "\">\n";
      // Goes in as markup; escaping it here would show the tile's tags as text.
      out += html;
      out += "\n</section>\n";
    }
    out += "</div>\n";
  }

  // This opens a div that stays open until the block's end, whereas the caption's div is closed
  // right after its words.
  constexpr std::string_view section =
      "<div style=\"border-top:1px solid #333;margin-top:12px;padding-top:8px\">\n";
  constexpr std::string_view caption = "<div style=\"color:#888;font-size:12px;margin-bottom:4px\">";
  if (!report.plan.empty()) {
    out += section;
    out += caption;
    out += "where each step runs</div>\n";
    out += "<table style=\"border-collapse:collapse;font-size:12px\">\n";
    for (const Step& s : report.plan) {
      // An endpoint wins over the kind; the dash is left for a step that has no endpoint and does
      // not run in-process.
      std::string where = s.endpoint ? *s.endpoint : s.kind == "in-process" ? "this process" : "—";
      out += "<tr><td style=\"padding:2px 10px 2px 0;color:#0ff\">" + html_escape(s.step) + "</td>";
      out += "<td style=\"padding:2px 10px 2px 0;color:#ccc\">" + html_escape(s.backend) + "</td>";
      out += "<td style=\"padding:2px 10px 2px 0;color:#888\">" + html_escape(s.kind) + "</td>";
      out += "<td style=\"padding:2px 0;color:#666;word-break:break-all\">" + html_escape(where) + "</td></tr>\n";
    }
    out += "</table>\n</div>\n";
  }

  if (!report.artifacts.empty()) {
    out += section;
    out += caption;
    out += "generated tree (nothing written by this service)</div>\n";
    out += "<details><summary style=\"color:#0f0;font-size:12px;cursor:pointer\">" +
           std::to_string(report.artifacts.size()) + " file(s)</summary>";
    out += "<pre style=\"white-space:pre-wrap;font-size:11px;color:#aaa;margin:6px 0\">";
    for (const Artifact& a : report.artifacts) out += html_escape(a.path) + "\n";
    out += "</pre></details>\n</div>\n";
  }

  out += "<div style=\"color:#555;font-size:11px;margin-top:10px\">nothing here builds or writes: the plan names the "
         "services that do, and <code>GET /api/compiler</code> reports which answer now</div>\n";
  out += "\n</div>";
  return out;
}

}  // namespace tessoran::compose
