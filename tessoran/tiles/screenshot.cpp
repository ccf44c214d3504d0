/*
 * Renders a card whose inline script lets the viewer's browser talk to a proof service on its own
 * loopback address, so the C++ code only builds text. target picks the tile name shown from the
 * paste, and safe_id turns the paste id into a token for element ids and script strings. The
 * script finds the status and output elements through that token, so the markup and the script
 * must use the same one. Health is asked for when the card loads; the proof and the checks wait
 * for a click.
 */
#include "tessoran/tiles/screenshot.hpp"

#include "lib/text/text.hpp"

namespace tessoran::tiles::screenshot {
namespace {

// Takes a full code point, so a letter outside ASCII fails the ranges instead of being cut down to
// a byte that might pass.
bool ascii_alnum(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

bool target_char(char c) { return ascii_alnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_'; }

}  // namespace

const Identity kIdentity{"screenshot", "Render-proof via lirrow + Zantor (delegated, no shell-out)", "is_screenshot",
                         {}};

// Works by code point, so "a_ñ" becomes "a--", with one dash for the two-byte letter. The result
// holds only ASCII letters, digits and "-", so it fits both an HTML id and a quoted script string.
// HTML escaping would not do for the onclick attributes, since the browser undoes it before the
// script runs.
std::string safe_id(std::string_view paste_id) {
  std::string out;
  out.reserve(paste_id.size());
  std::size_t pos = 0;
  while (pos < paste_id.size()) {
    char32_t cp = qy::text::next_code_point(paste_id, pos);
    out += ascii_alnum(cp) ? static_cast<char>(cp) : '-';
  }
  return out;
}

// The first "tile" line with a value decides: tile = "pipelight" gives pipelight. Lines without a
// separator or with an empty value are passed over.
std::string target(std::string_view text) {
  for (std::string_view line : qy::text::split_lines(text)) {
    std::string_view t = qy::text::trim(line);
    if (t.size() < 2) continue;
    if (t.starts_with("- ")) t.remove_prefix(2);
    if (t.size() < 4 || !t.starts_with("tile")) continue;
    t = qy::text::trim_start(t.substr(4));
    // Rejects longer keys: "tiles: x" leaves "s: x" here, which starts with neither separator.
    if (t.empty() || (t.front() != ':' && t.front() != '=')) continue;
    std::string_view v = qy::text::trim(t.substr(1));
    while (!v.empty() && (v.front() == '"' || v.front() == '\'')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == '"' || v.back() == '\'')) v.remove_suffix(1);
    if (v.empty()) continue;
    // A bad character ends the search with the fallback text; later "tile" lines are not tried.
    for (char c : v)
      if (!target_char(c)) return "this paste";
    return std::string(v);
  }
  return "this paste";
}

// The proof service's address is 127.0.0.1:8843, the port that service
// listens on by default.
std::string render_card(std::string_view paste_id, std::string_view text) {
  const std::string sid = safe_id(paste_id);
  const std::string tgt = qy::text::html_escape(target(text), qy::text::Apostrophe::dec);
  std::string out;
  out.reserve(4200);
  out += "<div style=\"background:#241708;padding:10px;border-radius:6px;margin:15px 0\"><div style=\"background:"
         "#e9d8a6;border:3px double #8a6d1f;border-radius:4px;padding:16px 18px;font-family:Georgia,'Palatino "
         "Linotype','Times New Roman',serif;color:#3a2410;box-shadow:inset 0 0 40px #d9c48f\">\n";
  out += "<h3 style=\"color:#6e1423;margin:0 0 4px 0;font-size:17px;letter-spacing:1px\">📸 SCREENSHOT — RENDER "
         "PROOF, BY DELEGATION</h3>\n";
  out += "<div style=\"font-style:italic;color:#6e4f16;font-size:12px;margin-bottom:10px\">This tile spawns nothing "
         "and fetches nothing. The proof runs in marrowcap (127.0.0.1:8843) driving the Zantor headless renderer; "
         "your browser calls it directly, exactly as the pipelight tile calls its pipeline API. No chromium is "
         "spawned by this host.</div>\n";
  out += "<div style=\"background:#f4ead0;border:1px solid #9a7b24;border-radius:3px;padding:10px 14px;"
         "margin-bottom:10px;font-size:13px\">Proving tile: <b style=\"font-family:monospace;color:#6e1423\">" +
         tgt + "</b><br>Zantor status: <span id=\"shot-status-" + sid +
         "\" style=\"font-family:monospace\">…asking marrowcap…</span></div>\n";
  out += "<div>\n";
  out += "<button onclick=\"shotProof('" + sid +
         "','proof')\" style=\"background:#6e1423;color:#f4ead0;border:1px solid #3a0a12;border-radius:3px;"
         "padding:6px 14px;font-family:Georgia,serif;font-size:13px;cursor:pointer;margin-right:8px\">▶ Run "
         "proof</button>\n";
  out += "<button onclick=\"shotProof('" + sid +
         "','checks')\" style=\"background:#e9d8a6;color:#6e1423;border:1px solid #8a6d1f;border-radius:3px;"
         "padding:6px 14px;font-family:Georgia,serif;font-size:13px;cursor:pointer;margin-right:8px\">"
         "Checks</button>\n";
  out += "<a href=\"http://127.0.0.1:8843/dashboard\" target=\"_blank\" rel=\"noreferrer\" style=\"color:#6e1423;"
         "font-size:13px\">lirrow dashboard ↗</a>\n";
  out += "</div>\n";
  out += "<pre id=\"shot-out-" + sid +
         "\" style=\"background:#241708;color:#e9d8a6;border-radius:3px;padding:10px 12px;font-family:monospace;"
         "font-size:11.5px;white-space:pre-wrap;word-break:break-word;max-height:320px;overflow:auto;margin:10px 0 "
         "0 0\">The proof report will land here. Nothing runs until you press the button.</pre>\n";
  out += "</div></div>\n";
  out += "<script>\n";
  // The guard lets several cards on one page share a single function, which works because the
  // card's token comes in as an argument. The action becomes the last part of the URL, so the
  // button values must be names the service knows. The answer is shown as indented JSON cut at
  // 4000 characters, and a failed request or unreadable JSON ends in the catch text.
  out += "if(!window.shotProof){window.shotProof=function(sid,action){var out=document.getElementById('shot-out-'+"
         "sid);if(out){out.textContent='running '+action+' via marrowcap…'};fetch('http://127.0.0.1:8843/api/'+"
         "action).then(function(r){return r.json()}).then(function(j){if(out){out.textContent=JSON.stringify(j,"
         "null,1).slice(0,4000)}}).catch(function(e){if(out){out.textContent='marrowcap unreachable at "
         "127.0.0.1:8843 ('+e+') — start the proof service, then retry'}})}}\n";
  // Stands outside the guard because each card has its own status element to fill, with the token
  // written into the script. A reply with a false or absent zantor_ok shows the backend as down,
  // while a failed request shows the service itself as unreachable.
  out += "fetch('http://127.0.0.1:8843/api/health').then(function(r){return r.json()}).then(function(j){var el="
         "document.getElementById('shot-status-" +
         sid +
         "');if(el){el.textContent=j.zantor_ok?'up — Zantor headless renderer answering':'marrowcap up, Zantor "
         "backend DOWN (proofs will report unreachable)'}}).catch(function(e){var el=document.getElementById("
         "'shot-status-" +
         sid + "');if(el){el.textContent='UNREACHABLE — start marrowcap on 127.0.0.1:8843'}});\n";
  out += "</script>";
  return out;
}

bool ScreenshotTile::detect(std::string_view text) const {
  return text.find("[[screenshot]]") != std::string_view::npos;
}

// Does not repeat the marker test and returns a card for any text, so a caller that wants only
// marked pastes must call detect first. Without a usable "tile" line the card names "this paste".
std::optional<std::string> ScreenshotTile::render(const TileInput& input) const {
  return render_card(input.paste_id, input.text);
}

}  // namespace tessoran::tiles::screenshot
