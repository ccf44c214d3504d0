// The approval card (no plug-in object): an "[[approval]]" block asks for a
// decision that the card's buttons record through the pipeline API, from
// the browser (the server's proxy first, the pipeline front second).
#include <array>

#include <fmt/core.h>

#include "lib/text/escape.hpp"
#include "server/cards_forge/cards.hpp"
#include "server/cards_forge/family.hpp"
#include "server/cards_forge/key_value.hpp"

namespace quillory::plugins::approval {

namespace {

constexpr std::string_view kScript = R"JS(if(!window.apTile){window.apBases={};window.apTile=function(paste,id,base,decision){
var out=document.getElementById('approval-out-'+paste);if(!out)return;out.style.display='block';
out.textContent=decision?'\u231B recording '+decision+' \u2026':'\u231B reading state \u2026';
var local=(base.slice(-1)==='/'?base.slice(0,-1):base)+'/pipeline-api',front='http://127.0.0.1:8091/api',api='';
(apBases[base]?Promise.resolve(apBases[base]):fetch(local+'/pipelines').then(function(r){return r.ok?local:front;},function(){return front;})
.then(function(b){apBases[base]=b;return b;})).then(function(b){api=b;var url=b+'/approvals/'+encodeURIComponent(id);var o={method:'GET'};
if(decision){url+='/decide';o={method:'POST',headers:{'Content-Type':'application/json'},body:JSON.stringify({decision:decision})};}
return fetch(url,o).then(function(r){return r.text().then(function(t){if(!r.ok)throw new Error('HTTP '+r.status+' \u2014 '+t.trim());return t;});});})
.then(function(t){var s=t;try{s=JSON.stringify(JSON.parse(t),null,2);}catch(e){}out.textContent=s;})
.catch(function(e){out.textContent='\u274C '+(e&&e.message?e.message:e)+'\n\nExpected the pipeline API at '+api+
'.\nOn a pastebin served from 127.0.0.1:8090 that is 8091; on a public page both nginx /pipeline-api/ and the lumbrel service must be active.';});};})JS";

}  // namespace

std::optional<std::string> field(std::string_view text, std::string_view key) {
  return cards_forge::key_value(text, key);
}

// Only the id is mandatory. A text without the marker, without an id, or with an id that
// identifier_only reduces to nothing is no request; pipeline and question fall back to defaults
// when their key is absent.
std::optional<ApprovalRequest> parse(std::string_view text) {
  if (text.find("[[approval]]") == std::string_view::npos) return std::nullopt;
  auto id = field(text, "id");
  if (!id) return std::nullopt;
  ApprovalRequest r;
  r.id = plan::identifier_only(*id);
  if (r.id.empty()) return std::nullopt;
  r.pipeline = field(text, "pipeline").value_or("");
  r.question = field(text, "question").value_or("approve this request?");
  return r;
}

// Two ids meet here: id is the paste's and names the output block, r.id is the approval's and goes
// into the API URL. Swapping them would leave apTile without its output element.
std::string render_tile_html(std::string_view id, std::string_view base, const ApprovalRequest& r) {
  using plan::html_escape;
  using qy::text::js_attr;
  std::string_view bp = cards_forge::without_trailing_slashes(base);
  // Finished markup, escaped here because it is inserted as is below. Without a pipeline it is
  // empty, so no stray separator is left.
  std::string note =
      r.pipeline.empty() ? std::string() : fmt::format("<code style=\"color:#0ff\">{}</code> \u00B7 ", html_escape(r.pipeline));
  std::string out = fmt::format(
      "<div class=\"approval-tile\" style=\"background:#1a1a2e;border:1px solid #ffcc00;border-radius:8px;padding:15px;"
      "margin:15px 0;font-family:monospace\">\n<h3 style=\"color:#ffcc00;margin:0 0 8px 0\">\U0001F6C2 Approval "
      "requested</h3>\n<div style=\"color:#eee;font-size:14px\">{}</div>\n<div style=\"color:#888;font-size:12px;"
      "margin:4px 0 8px 0\">{}approval <code>{}</code> \u00B7 the buttons call the pipeline API, which is what a run "
      "consults</div>\n<div style=\"display:flex;gap:10px;flex-wrap:wrap\">\n",
      html_escape(r.question), note, html_escape(r.id));
  // Each row is decision, label, style. The empty decision of the last row makes apTile read the
  // state instead of recording one.
  constexpr std::array<std::array<std::string_view, 3>, 3> buttons = {{{"approve", "\u2705 Approve", "background:#0f0;color:#000"},
                                                                       {"deny", "\u274C Deny", "background:#c33;color:#fff"},
                                                                       {"", "\u21BB State", "background:#2b3138;color:#fff"}}};
  for (const auto& b : buttons)
    out += fmt::format(
        "<button class=\"approval-btn\" onclick=\"apTile('{}','{}','{}','{}')\" style=\"{};border:none;padding:8px "
        "16px;border-radius:4px;cursor:pointer\">{}</button>\n",
        js_attr(id), js_attr(r.id), js_attr(bp), b[0], b[2], b[1]);
  // The element id must decode to the same paste id that the buttons pass to apTile. kScript goes
  // in as an argument, so fmt does not read its braces as placeholders.
  out += fmt::format(
      "</div>\n<pre id=\"approval-out-{}\" style=\"background:#0d0d1a;padding:10px;border-radius:4px;margin-top:10px;"
      "max-height:220px;overflow:auto;font-size:12px;display:none;white-space:pre-wrap\"></pre>\n<script>{}</script>\n"
      "</div>",
      html_escape(id), kScript);
  return out;
}

}  // namespace quillory::plugins::approval
