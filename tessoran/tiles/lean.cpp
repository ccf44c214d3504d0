/*
 * Recognises Lean source in a paste and draws a card with its declarations, its imports and three
 * buttons. surface reads the text line by line into counts and short lists, is_lean combines its
 * declaration count with a search for typical Lean notation, and render_lean_tile_html formats a
 * finished Surface without seeing the text. The buttons post to the Lean API routes and their
 * answers load in the iframe at the foot of the card.
 */
#include "tessoran/tiles/lean.hpp"

#include <algorithm>

#include "lib/text/text.hpp"
#include "tessoran/ipfs_node/esc.hpp"

namespace tessoran::tiles::lean {
namespace {

// These keys repeat the action names in kButtons, which also become the last fixed part of each
// form's route; keep the three in step.
constexpr Refusal kRefusals[] = {
    {"scan", "the security scan runs in dazu-provenor.service: POST /api/lean/scan/<paste_id>"},
    {"build", "compiling runs in dazu-provenor.service: POST /api/lean/build/<paste_id>"},
    {"disassemble", "reading an olean runs in dazu-provenor.service: POST /api/lean/disassemble/<paste_id>"},
};

// Pairs the text a line must start with and the kind shown for it. The closing space keeps
// "define" from matching "def ". No prefix begins another, so the order of the pairs doesn't
// affect the result.
constexpr std::pair<std::string_view, std::string_view> kPrefixes[] = {
    {"def ", "def"},         {"theorem ", "theorem"},     {"lemma ", "lemma"},
    {"example ", "example"}, {"structure ", "structure"}, {"inductive ", "inductive"},
    {"class ", "class"},     {"instance ", "instance"},   {"abbrev ", "abbrev"},
    {"opaque ", "opaque"},   {"axiom ", "axiom"},         {"noncomputable def ", "def"},
    {"partial def ", "def"}, {"unsafe def ", "def"},
};

// The text up to the first white-space character or one of `stops`.
std::string_view word(std::string_view t, std::string_view stops) {
  std::size_t pos = 0;
  while (pos < t.size()) {
    std::size_t at = pos;
    char32_t cp = qy::text::next_code_point(t, pos);
    // The range test must come before the cast: U+0128 cut down to one byte would be 0x28, an
    // opening bracket, and would end the word wrongly.
    if (qy::text::is_unicode_space(cp) || (cp < 0x80 && stops.find(static_cast<char>(cp)) != stops.npos))
      return t.substr(0, at);
  }
  return t;
}

// Words such as "class " also start lines in other languages, so is_lean asks for one of these as
// well as a declaration.
constexpr std::string_view kMarkers[] = {":=", ":= by", " by ", "by\n", " by\n", "#check", "#eval", "⟨", "∀"};

struct Button {
  std::string_view action, label, colour;
};
constexpr Button kButtons[] = {
    {"scan", "🔍 Security scan", "#65c3ff"},
    {"build", "🔨 Build olean", "#8ad"},
    {"disassemble", "🧩 Disassemble", "#9c9"},
};

}  // namespace

const Identity kIdentity{
    "lean", "Lean modules — compile a paste to an .olean, scan it for trusted constructs, and disassemble the olean",
    "is_lean", kRefusals};

std::string html_escape(std::string_view s) { return ipfs_node::esc(s); }

Surface surface(std::string_view text) {
  Surface s;
  for (std::string_view line : qy::text::split_lines(text)) {
    std::string_view t = qy::text::trim_start(line);
    if (t.empty()) continue;
    // A single byte is too short for the comment tests below, so it is settled here: a lone "/" is
    // ignored and anything else, such as a closing bracket, counts as a line.
    if (t.size() == 1) {
      if (t != "/") ++s.lines;
      continue;
    }
    // Comments are judged by the first characters of the line alone; no block state is carried
    // from one line to the next.
    if (t.starts_with("--") || t.starts_with("/")) continue;
    ++s.lines;
    // The shortest prefix, "def ", has four characters, so a shorter line is counted but needs no
    // matching.
    if (t.size() <= 3) continue;
    if (t.starts_with("import ")) {
      std::string_view w = word(qy::text::trim_start(t.substr(7)), "");
      while (!w.empty() && w.back() == ',') w.remove_suffix(1);
      // Keeps each import once, in order of first appearance.
      if (!w.empty() && std::find(s.imports.begin(), s.imports.end(), w) == s.imports.end())
        s.imports.emplace_back(w);
      continue;
    }
    for (const auto& [prefix, kind] : kPrefixes) {
      if (!t.starts_with(prefix)) continue;
      // Counts past the twelve names kept below, so the heading can show 30 declarations above a
      // table of 12.
      ++s.declarations;
      // Stops at a bracket, brace or colon too, so "def f(x : Nat)" gives "f". A declaration
      // without a name is counted but gets no row.
      std::string_view name = word(t.substr(prefix.size()), "(:{");
      if (!name.empty() && s.decls.size() < 12) s.decls.emplace_back(kind, name);
      break;
    }
  }
  return s;
}

// Both conditions are needed: a declaration at the start of a line, and a marker anywhere in the
// text.
bool is_lean(std::string_view text) {
  if (surface(text).declarations == 0) return false;
  return std::any_of(std::begin(kMarkers), std::end(kMarkers),
                     [&](std::string_view m) { return text.find(m) != std::string_view::npos; });
}

std::string decl_row(std::string_view kind, std::string_view name) {
  return "<tr><td style=\"padding:2px 8px;border-bottom:1px solid #233;color:#9ab\">" + html_escape(kind) +
         "</td><td style=\"padding:2px 8px;border-bottom:1px solid #233\"><code>" + html_escape(name) +
         "</code></td></tr>";
}

std::string render_lean_tile_html(std::string_view paste_id, const Surface& s) {
  const std::string id = html_escape(paste_id);
  // The id is one path segment of the form action.
  const std::string seg = html_escape(qy::text::percent_encode(paste_id));
  std::string out;
  out.reserve(3000 + 200 * s.decls.size() + 64 * s.imports.size());
  out += "<div class=\"lean-tile\" style=\"background:#111a2e;border:1px solid #65c3ff;border-radius:8px;"
         "padding:15px;margin:15px 0;font-family:monospace\">\n";
  out += "<h3 style=\"color:#65c3ff;margin:0 0 10px 0\">🎓 Lean · " + std::to_string(s.declarations) +
         " declaration" + (s.declarations == 1 ? "" : "s") + " · " + std::to_string(s.lines) + " line" +
         (s.lines == 1 ? "" : "s") + "</h3>\n";
  out += "<table style=\"width:100%;border-collapse:collapse;font-size:12px\">";
  for (const auto& [kind, name] : s.decls) out += decl_row(kind, name);
  out += "</table>\n";
  if (s.decls.size() == 12) out += "<p style=\"color:#888;margin:4px 0 0 0;font-size:11px\">first 12 shown</p>";
  out += "<p style=\"color:#889;margin:6px 0 0 0;font-size:11px\">";
  if (s.imports.empty()) {
    out += "imports nothing";
  } else {
    out += "imports: ";
    for (std::size_t i = 0; i < s.imports.size(); ++i) {
      if (i) out += ' ';
      out += "<code>" + html_escape(s.imports[i]) + "</code>";
    }
  }
  out += "</p>\n";
  out += "<div style=\"display:flex;gap:10px;flex-wrap:wrap;margin-top:10px\">\n";
  for (const Button& b : kButtons) {
    out += "<form method=\"post\" action=\"/api/lean/";
    out += b.action;
    // The target must equal the iframe's name below. It uses the escaped id, while the route uses
    // the percent-encoded one.
    out += "/" + seg + "\" target=\"lean-output-" + id + "\" style=\"margin:0\"><button style=\"background:";
    out += b.colour;
    out += ";color:#032;border:none;padding:8px 16px;border-radius:4px;cursor:pointer\">";
    out += b.label;
    out += "</button></form>";
  }
  out += "\n</div>\n";
  out += "<iframe name=\"lean-output-" + id +
         "\" title=\"lean output\" style=\"width:100%;height:320px;border:0;background:#0d1220;border-radius:4px;"
         "margin-top:10px;display:block\"></iframe>\n";
  out += "<p style=\"color:#778;font-size:11px;margin:8px 0 0 0\">compiling and reading oleans run in "
         "<code>dazu-provenor.service</code> (127.0.0.1:8873); the buttons report what it found</p>\n";
  out += "</div>";
  return out;
}

std::optional<std::string> LeanTile::render(const TileInput& input) const {
  const Surface s = surface(input.text);
  // The count already at hand is tested first because is_lean reads the whole text again.
  if (s.declarations == 0 || !is_lean(input.text)) return std::nullopt;
  return render_lean_tile_html(input.paste_id, s);
}

}  // namespace tessoran::tiles::lean
