#include "tessoran/tiles/approval.hpp"

#include "lib/text/text.hpp"
#include "tessoran/tiles/pipelight.hpp"

namespace tessoran::tiles::approval {

const Identity kIdentity{
    "approval", "Approval tile — a paste that asks a human and records the answer via the pipeline API",
    "is_approval", {}};

bool is_approval(std::string_view text) { return text.find("[[approval]]") != std::string_view::npos; }

std::optional<std::string> field(std::string_view text, std::string_view key) {
  for (std::string_view line : qy::text::split_lines(text)) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::string_view t = qy::text::trim(line);
    if (t.size() >= 2 && t.starts_with("- ")) t.remove_prefix(2);
    if (!t.starts_with(key)) continue;
    std::string_view rest = qy::text::trim_start(t.substr(key.size()));
    if (rest.empty() || (rest[0] != ':' && rest[0] != '=')) continue;
    std::string_view v = qy::text::trim(rest.substr(1));
    while (!v.empty() && v.back() == ',') v.remove_suffix(1);
    v = qy::text::trim(v);
    if (v.size() >= 2 && (v.front() == '\'' || v.front() == '"') && v.back() == v.front()) v = v.substr(1, v.size() - 2);
    if (!v.empty()) return std::string(v);
  }
  return std::nullopt;
}

std::string safe_id(std::string_view text) {
  std::string out;
  for (char c : text) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
                c == '_';
    if (keep) out += c;
  }
  return out;
}

std::optional<ApprovalRequest> parse(std::string_view text) {
  if (!is_approval(text)) return std::nullopt;
  auto id = field(text, "id");
  if (!id) return std::nullopt;
  ApprovalRequest r;
  r.id = safe_id(*id);
  if (r.id.empty()) return std::nullopt;
  r.pipeline = field(text, "pipeline").value_or("");
  r.question = field(text, "question").value_or("approve this request?");
  return r;
}

std::string render_tile_html(std::string_view paste_id, std::string_view base_path, const ApprovalRequest& request) {
  const std::string ui = html_escape(pipelight::ui_base(base_path));
  const std::string id = html_escape(request.id);
  const std::string frame = "approval-out-" + html_escape(paste_id);
  std::string out;
  out.reserve(2048);
  out += "<div class=\"approval-tile\" style=\"background:#1a1a2e;border:1px solid #ffcc00;border-radius:8px;"
         "padding:15px;margin:15px 0;font-family:monospace\">\n";
  out += "<h3 style=\"color:#ffcc00;margin:0 0 6px 0\">🛂 Approval requested</h3>\n";
  out += "<div style=\"margin-bottom:10px;color:#ddd;font-size:14px\">" + html_escape(request.question) + "</div>\n";
  out += "<div style=\"margin-bottom:10px;color:#888;font-size:12px\">";
  if (!request.pipeline.empty())
    out += "<code style=\"color:#0ff\">" + html_escape(request.pipeline) + "</code> · ";
  out += "approval <code>" + id + "</code> · the buttons call the pipeline API, which is what a run consults</div>\n";
  out += "<form method=\"post\" action=\"" + ui + "?decide=" + id + "\" target=\"" + frame +
         "\" style=\"display:flex;gap:10px;flex-wrap:wrap;align-items:center;margin:0\">\n";
  out += "<input name=\"note\" placeholder=\"note (optional)\" style=\"background:#0d0d1a;color:#ddd;border:1px solid "
         "#333;border-radius:4px;padding:6px 10px;font:inherit;font-size:12px\">\n";
  out += "<button class=\"approval-btn\" name=\"decision\" value=\"approve\" style=\"background:#0f0;color:#000;"
         "padding:6px 14px\">✅ Approve</button>\n";
  out += "<button class=\"approval-btn\" name=\"decision\" value=\"deny\" style=\"background:#c33;color:#fff;"
         "padding:6px 14px\">❌ Deny</button>\n";
  out += "</form>\n";
  out += "<a class=\"approval-btn\" style=\"background:#2b3138;color:#ddd;padding:6px 14px;border-radius:4px;"
         "text-decoration:none;display:inline-block;margin-top:10px\" href=\"" +
         ui + "?approval=" + id + "\" target=\"" + frame + "\">↻ State</a>\n";
  out += "<iframe name=\"" + frame + "\" title=\"approval state\" style=\"width:100%;height:140px;border:0;"
         "background:#0d0d1a;border-radius:4px;margin-top:10px;display:block\"></iframe>\n";
  out += "</div>";
  return out;
}

std::optional<std::string> ApprovalTile::render(const TileInput& input) const {
  auto r = parse(input.text);
  if (!r) return std::nullopt;
  return render_tile_html(input.paste_id, input.base_path, *r);
}

std::optional<Json> ApprovalTile::detect_answer(const TileInput& input) const {
  auto r = parse(input.text);
  if (!r) return Json{{"is_approval", "false"}};
  return Json{{"approval_id", r->id},
              {"is_approval", "true"},
              {"tile_html", render_tile_html(input.paste_id, input.base_path, *r)}};
}

}  // namespace tessoran::tiles::approval
