// The plan card (no plug-in object): a "[[plan]]" block names a plan tile
// mount; the card's buttons call the plan service from the browser, through
// the mount first and the service's own port second. Nothing runs here.
#include <fmt/core.h>

#include "lib/text/escape.hpp"
#include "server/cards_forge/cards.hpp"
#include "server/cards_forge/family.hpp"
#include "server/cards_forge/key_value.hpp"

namespace quillory::plugins::plan {

namespace {

// Defines pnTile once per page, however many plan tiles it holds. A click tries the mount's
// address, then the local port; a network failure or a 404 moves on to the next candidate. Other
// error statuses, such as 409 from Start, stop the search and show the body, because they are the
// service's own answer. "state" is sent as GET, the other actions as POST with an empty JSON
// object.
constexpr std::string_view kScript = R"JS(if(!window.pnTile){window.pnTile=function(paste,action,mount,base){
var out=document.getElementById('plan-out-'+paste);if(!out)return;out.style.display='block';out.textContent='\u231B '+action+' \u2026';
var c=[(base.slice(-1)==='/'?base.slice(0,-1):base)+'/tile/'+encodeURIComponent(mount)+'/api','http://127.0.0.1:8121/api'];
function pretty(t){try{return JSON.stringify(JSON.parse(t),null,2);}catch(e){return t;}}
function next(i){if(i>=c.length){out.textContent='\u274C no plan API answered at '+c.join(' or ')+'\n\nExpected the plan tile service (jolv-tile-plan) on 8121.';return;}
var o=action==='state'?{method:'GET'}:{method:'POST',headers:{'Content-Type':'application/json'},body:'{}'};
fetch(c[i]+'/'+action,o).then(function(r){return r.text().then(function(t){if(r.status===404){next(i+1);return;}
if(!r.ok){out.textContent=t.trim();return;}out.textContent=pretty(t);});},function(){next(i+1);});}
next(0);};})JS";

}  // namespace

std::string html_escape(std::string_view s) { return qy::text::html_escape(s, qy::text::Apostrophe::hex); }

// Drops characters outside ASCII letters, digits, '-', '.' and '_' instead of rejecting the text:
// "my plan/1" becomes "myplan1". The result can be empty, which parse checks.
std::string identifier_only(std::string_view s) {
  std::string out;
  for (char c : s)
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_')
      out += c;
  return out;
}

// Returns the mount to render, or nothing when the paste should get no plan card. The tag is
// required; the mount key is optional and defaults to "plan".
std::optional<std::string> parse(std::string_view text) {
  if (text.find("[[plan]]") == std::string_view::npos) return std::nullopt;
  std::string mount = identifier_only(cards_forge::key_value(text, "mount").value_or("plan"));
  // A mount made up wholly of dropped characters, such as "///", ends here and counts as no plan
  // block, rather than falling back to "plan".
  if (mount.empty()) return std::nullopt;
  return mount;
}

// The same values land in two contexts: html_escape serves text and the id attribute, js_attr
// serves the quoted arguments inside onclick. The id must decode to the same string in both, or
// pnTile finds no output box and returns silently.
std::string render_tile_html(std::string_view id, std::string_view base, std::string_view mount) {
  using qy::text::js_attr;
  std::string_view bp = cards_forge::without_trailing_slashes(base);
  std::string out = fmt::format(
      "<div class=\"plan-tile\" style=\"background:#101a2e;border:1px solid #2b6cb0;border-radius:8px;padding:15px;"
      "margin:15px 0;font-family:monospace\">\n<h3 style=\"color:#63b3ed;margin:0 0 8px 0\">\U0001F5FA\uFE0F Plan "
      "tile</h3>\n<div style=\"color:#ddd;font-size:13px\">mount <code style=\"color:#0ff\">{}</code> \u2014 statuses, "
      "the schedule gate and the build button are the plan service's; each button below calls it. Nothing runs "
      "here.</div>\n<div style=\"color:#888;font-size:12px;margin:4px 0 8px 0\">Schedule reuses an open approval "
      "instead of asking twice \u00B7 Start answers 409 until that approval is approved</div>\n"
      "<div style=\"display:flex;gap:10px;flex-wrap:wrap\">\n",
      html_escape(mount));
  // The first member becomes the last part of the request path and is written into onclick
  // unescaped, so it has to stay a plain word.
  constexpr std::pair<std::string_view, std::string_view> buttons[] = {{"state", "\u21BB State"},
                                                                       {"schedule", "\U0001F5D3 Schedule"},
                                                                       {"surface", "\U0001F4C4 Surface"},
                                                                       {"start", "\u25B6 Start"}};
  for (const auto& [action, label] : buttons)
    out += fmt::format(
        "<button class=\"plan-btn\" onclick=\"pnTile('{}','{}','{}','{}')\" style=\"background:#2b6cb0;color:#fff;"
        "border:none;padding:8px 16px;border-radius:4px;cursor:pointer\">{}</button>\n",
        js_attr(id), action, js_attr(mount), js_attr(bp), label);
  // The script goes in as an argument because its braces would be read as replacement fields if it
  // were part of the format string.
  out += fmt::format(
      "</div>\n<pre id=\"plan-out-{}\" style=\"background:#0d0d1a;padding:10px;border-radius:4px;margin-top:10px;"
      "max-height:260px;overflow:auto;font-size:12px;display:none;white-space:pre-wrap\"></pre>\n<script>{}</script>\n"
      "</div>",
      html_escape(id), kScript);
  return out;
}

}  // namespace quillory::plugins::plan
