#include "tessoran/tiles/harbourmaster.hpp"

#include <unordered_set>

#include "lib/text/text.hpp"

namespace tessoran::tiles::harbourmaster {
namespace {

bool ends_token(char32_t cp) {
  return qy::text::is_unicode_space(cp) || cp == '"' || cp == '\'' || cp == ',' || cp == ';';
}

bool trimmed_char(char c) { return c == '(' || c == ')' || c == ':' || c == '[' || c == ']'; }

bool is_name(std::string_view t) {
  if (t.starts_with('_')) return true;
  return t.find('.') != std::string_view::npos && t.find("0x") == std::string_view::npos;
}

}  // namespace

const Identity kIdentity{"harbourmaster",
                         "Harbourmaster tile — checks if DNS-SD records (harbourmaster questions) are answered",
                         "is_harbourmaster", {}};

std::string html_escape(std::string_view s) { return qy::text::html_escape(s, qy::text::Apostrophe::dec); }

std::vector<std::string> berth_names(std::string_view text) {
  std::vector<std::string> names;
  std::unordered_set<std::string_view> seen;  // views into text
  auto take = [&](std::string_view tok) {
    tok = qy::text::trim(tok);
    while (!tok.empty() && trimmed_char(tok.front())) tok.remove_prefix(1);
    while (!tok.empty() && trimmed_char(tok.back())) tok.remove_suffix(1);
    if (tok.empty() || !is_name(tok) || !seen.insert(tok).second) return;
    names.emplace_back(tok);
  };
  std::size_t start = 0, pos = 0;
  while (pos < text.size()) {
    std::size_t at = pos;
    char32_t cp = qy::text::next_code_point(text, pos);
    if (!ends_token(cp)) continue;
    take(text.substr(start, at - start));
    start = pos;
  }
  take(text.substr(start));
  return names;
}

std::string render_card(std::string_view text) {
  std::size_t lines = 0;
  for (std::string_view l : qy::text::split_lines(text))
    if (!qy::text::trim(l).empty()) ++lines;
  const std::vector<std::string> names = berth_names(text);
  const bool named = text.find("mdns_check") != std::string_view::npos;

  std::string out;
  out.reserve(3000 + 2 * text.size() + 250 * names.size());
  out += "<div style=\"background:#241708;padding:10px;border-radius:6px;margin:15px 0\"><div style=\"background:"
         "#e9d8a6;border:3px double #8a6d1f;border-radius:4px;padding:16px 18px;font-family:Georgia,'Palatino "
         "Linotype','Times New Roman',serif;color:#3a2410;box-shadow:inset 0 0 40px #d9c48f\">\n";
  out += "<h3 style=\"color:#6e1423;margin:0 0 4px 0;font-size:17px;letter-spacing:1px\">🌊 HARBOURMASTER — "
         "BERTH CHECK</h3>\n";
  out += "<div style=\"font-style:italic;color:#6e4f16;font-size:12px;margin-bottom:10px\">“Does the berth "
         "answer?” — the DNS-SD question, charted honestly: what was asked is shown; what answered is measured on "
         "the network, never asserted here.</div>\n";
  out += "<div style=\"background:#f4ead0;border:1px solid #9a7b24;border-radius:3px;padding:10px 14px;"
         "margin-bottom:10px\"><div style=\"font-size:11px;letter-spacing:1px;color:#6e4f16\">THE QUESTION AS "
         "RECEIVED (" +
         std::to_string(lines) + " line" + (lines == 1 ? "" : "s") + ", mdns_check: " +
         (named ? "yes" : "not named") +
         ")</div><div style=\"font-family:monospace;font-size:12.5px;white-space:pre-wrap;word-break:break-word;"
         "margin-top:4px\">" +
         html_escape(text) + "</div></div>\n";
  out += "<table style=\"width:100%;border-collapse:collapse;font-size:13px;background:#f4ead0;border:1px solid "
         "#9a7b24;border-radius:3px\">";
  for (const std::string& name : names) {
    out += "<tr><td style=\"padding:3px 8px;font-family:monospace;color:#6e1423\">" + html_escape(name) +
           "</td><td style=\"padding:3px 8px;color:#5a3d16\">berth named in the question — an answer, if any, is "
           "measured on the wire</td></tr>";
  }
  if (names.empty()) {
    out += "<tr><td style=\"padding:3px 8px;color:#6e4f16;font-style:italic\">no berth named — the harbourmaster "
           "asks again: which service, which berth?</td></tr>";
  }
  out += "</table>\n";
  out += "<div style=\"margin-top:10px;font-size:13px;color:#3a2410\">⚜ Status: <b>question received &amp; "
         "charted</b> · berths named: <b>" +
         std::to_string(names.size()) + "</b> · lines asked: <b>" + std::to_string(lines) + "</b></div>\n";
  out += "<div style=\"font-style:italic;color:#6e4f16;font-size:12px;margin-top:6px\">A pure tile spawns nothing "
         "and measures nothing on the wire — the probe that walks the harbour is the shipwright's, run outside "
         "this fragment.</div>\n";
  out += "</div></div>";
  return out;
}

bool HarbourmasterTile::detect(std::string_view text) const {
  return text.find("mdns_check") != std::string_view::npos || text.find("harbourmaster") != std::string_view::npos;
}

std::optional<std::string> HarbourmasterTile::render(const TileInput& input) const {
  return render_card(input.text);
}

}  // namespace tessoran::tiles::harbourmaster
