/*
 * Recognises pipelight configurations by marker strings, pulls pipeline names out line by line
 * without a real parser, and writes an HTML card that hands the work to the pipeline API.
 * PipelightTile::render runs these steps in order: the marker test, then pipeline_names, then
 * render_tile_html, which gets its link address from ui_base. The names reach the URLs without
 * percent-encoding, so the narrow character set enforced during extraction is what keeps those
 * URLs well formed. action_answer takes a separate path and only reports where the API is.
 */
#include "tessoran/tiles/pipelight.hpp"

#include <algorithm>

#include "lib/text/text.hpp"

namespace tessoran::tiles::pipelight {
namespace {

constexpr std::size_t kMaxNames = 12;
constexpr std::string_view kFrontUi = "http://127.0.0.1:8091/api/ui";

bool contains(std::string_view t, std::string_view m) { return t.find(m) != std::string_view::npos; }

// The result is a view into the caller's string. "/app//" gives "/app", and "/" gives an empty
// view, which ui_base treats as no base path.
std::string_view trimmed_base(std::string_view base_path) {
  while (!base_path.empty() && base_path.back() == '/') base_path.remove_suffix(1);
  return base_path;
}

bool name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_';
}

}  // namespace

const Identity kIdentity{"pipelight", "Interactive pipelight pipeline tile — starts pipelines via the pipeline API",
                         "is_pipelight", {}};

// "pipelines:" counts only at the start of the trimmed text, while the other markers match
// anywhere. The word "pipelight" is too weak alone and needs "export default" or "pipeline" beside
// it.
bool is_pipelight_config(std::string_view text) {
  std::string_view t = qy::text::trim(text);
  return contains(t, "[[pipelines]]") || contains(t, "[pipelines]") || t.starts_with("pipelines:") ||
         contains(t, "pipelines {") ||
         (contains(t, "pipelight") && (contains(t, "export default") || contains(t, "pipeline")));
}

// Reads one line at a time with no notion of sections, so a "name" line counts wherever it stands.
// For example, - name = "build", loses the dash, the key, the "=", the comma and the quotes in
// turn, leaving build.
std::vector<std::string> pipeline_names(std::string_view text) {
  std::vector<std::string> names;
  for (std::string_view line : qy::text::split_lines(text)) {
    if (names.size() >= kMaxNames) break;
    std::string_view t = qy::text::trim(line);
    if (t.size() < 2) continue;
    if (t.starts_with("- ")) t.remove_prefix(2);
    if (t.size() < 4 || !t.starts_with("name")) continue;
    std::string_view rest = qy::text::trim_start(t.substr(4));
    // Requiring the separator right after the key and optional blanks keeps out longer keys such
    // as "names:" or "namespace =".
    if (rest.empty() || (rest[0] != ':' && rest[0] != '=')) continue;
    std::string_view v = qy::text::trim(rest.substr(1));
    while (!v.empty() && v.back() == ',') v.remove_suffix(1);
    // Commas go before quotes because a trailing comma would hide the closing quote from the loop
    // below.
    v = qy::text::trim(v);
    while (!v.empty() && (v.front() == '"' || v.front() == '\'')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == '"' || v.back() == '\'')) v.remove_suffix(1);
    // One character outside the set drops the whole name instead of being cut out, so a value
    // followed by a comment on the same line is skipped too.
    if (v.empty() || !std::all_of(v.begin(), v.end(), name_char)) continue;
    // Duplicates keep their first position and do not use up the limit of 12.
    if (std::find(names.begin(), names.end(), v) != names.end()) continue;
    names.emplace_back(v);
  }
  return names;
}

std::string ui_base(std::string_view base_path) {
  std::string_view b = trimmed_base(base_path);
  if (b.empty()) return std::string(kFrontUi);
  return std::string(b) + "/pipeline-api/ui";
}

std::string render_tile_html(std::string_view paste_id, std::string_view base_path,
                             const std::vector<std::string>& names) {
  // Both values are escaped once here and then pasted into attributes as they are; escaping them
  // again further down would corrupt them.
  const std::string ui = html_escape(ui_base(base_path));
  // Links and forms use this string as their target and the iframe as its name. They must stay
  // identical, or the answer opens outside the card; the paste id keeps several cards on a page
  // apart.
  const std::string target = "pipelight-out-" + html_escape(paste_id);
  std::string out;
  out.reserve(2048 + 260 * names.size());
  out += "<div class=\"pipelight-tile\" style=\"background:#1a1a2e;border:1px solid #0f0;border-radius:8px;"
         "padding:15px;margin:15px 0;font-family:monospace\">\n";
  out += "<h3 style=\"color:#0ff;margin:0 0 6px 0\">🔷 Pipelight Pipeline</h3>\n";
  out += "<div style=\"margin-bottom:10px;color:#888;font-size:12px\">buttons call the pipeline API — no process "
         "starts in the web tier</div>\n";
  out += "<div style=\"display:flex;gap:10px;flex-wrap:wrap;align-items:center\">\n";
  out += "<a class=\"pipelight-btn\" style=\"background:#0f0;color:#000;padding:6px 12px;border-radius:4px;"
         "text-decoration:none;font-weight:bold\" href=\"" +
         ui + "\" target=\"" + target + "\">🔄 Pipelines</a>\n";
  for (const std::string& name : names) {
    const std::string n = html_escape(name);
    out += "<span style=\"display:inline-flex;gap:6px;align-items:center;background:#0d0d1a;border:1px solid #333;"
           "border-radius:4px;padding:4px 8px\">";
    out += "<code style=\"color:#0ff\">" + n + "</code>";
    // A POST form keeps the query part of its action URL, so the name can travel in "?run="
    // without a hidden field.
    out += "<form method=\"post\" action=\"" + ui + "?run=" + n + "\" target=\"" + target +
           "\" style=\"margin:0\"><button class=\"pipelight-btn\" style=\"background:#ff6600;color:#fff;"
           "padding:4px 10px\">▶ Run</button></form>";
    out += "<a class=\"pipelight-btn\" style=\"background:#9933ff;color:#fff;padding:4px 10px;border-radius:4px;"
           "text-decoration:none\" href=\"" +
           ui + "?pipeline=" + n + "\" target=\"" + target + "\">📜</a>";
    out += "</span>\n";
  }
  if (names.empty())
    out += "<span style=\"color:#888;font-size:12px\">no pipeline is named in this paste; 🔄 Pipelines lists what "
           "the API can run</span>\n";
  out += "</div>\n";
  out += "<iframe name=\"" + target + "\" title=\"pipeline output\" style=\"width:100%;height:180px;border:0;"
         "background:#0d0d1a;border-radius:4px;margin-top:10px;display:block\"></iframe>\n";
  out += "\n</div>";
  return out;
}

std::optional<std::string> PipelightTile::render(const TileInput& input) const {
  if (!is_pipelight_config(input.text)) return std::nullopt;
  return render_tile_html(input.paste_id, input.base_path, pipeline_names(input.text));
}

// Starts nothing: the four known actions get the same JSON pointing at the API, so "/p/" as base
// path yields "/p/pipeline-api/pipelines". An unknown action yields nullopt.
std::optional<Json> PipelightTile::action_answer(std::string_view action, const TileInput& input) const {
  if (action != "run" && action != "status" && action != "list" && action != "logs") return std::nullopt;
  return Json{{"api", std::string(trimmed_base(input.base_path)) + "/pipeline-api/pipelines"},
              {"output",
               "pipelight actions run in the pipeline API, not in the web tier: the tile's buttons open that API's "
               "own page, which starts the run and shows its logs."},
              {"status", "delegated"}};
}

}  // namespace tessoran::tiles::pipelight
