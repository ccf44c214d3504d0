/*
 * Spots Rust text by simple substring tests, lists its first items and renders a card with an Eval
 * button. render checks is_rust, then passes the result of surface to render_card, so the text is
 * scanned but not parsed. The limit of 12 items ties the last two together: surface stops adding
 * there, and render_card reads that count as the sign to show its note. Evaluation happens
 * elsewhere, when the form is posted.
 */
#include "tessoran/tiles/rust_eval.hpp"

#include <algorithm>

#include "lib/text/text.hpp"
#include "tessoran/tiles/lean.hpp"

namespace tessoran::tiles::rust_eval {
namespace {

constexpr Refusal kRefusals[] = {
    {"eval", "eval runs in dazu-rust-worker.service: POST /api/rust-eval/<paste_id> — compile and run"},
};

// The prefix ends in a blank so that it matches a whole keyword; stops holds the ASCII characters
// that end the name, besides white space.
struct Prefix {
  std::string_view prefix, kind, stops;
};
constexpr Prefix kPrefixes[] = {
    {"fn ", "fn", "({"}, {"struct ", "struct", "{"}, {"enum ", "enum", "{"},
    {"trait ", "trait", "{"}, {"impl ", "impl", "{"},
};

constexpr std::string_view kWords[] = {"fn ", "struct ", "enum ", "match ", "impl ", "use "};
constexpr std::string_view kOperators[] = {"==", "!=", "+=", "-=", "*=", "/=",  "%=",
                                           "|=", "&=", "^=", "<<=", ">>=", "=>", "::"};

bool holds_any(std::string_view text, std::span<const std::string_view> needles) {
  return std::any_of(needles.begin(), needles.end(),
                     [&](std::string_view n) { return text.find(n) != std::string_view::npos; });
}

// Returns the text up to the first stop or Unicode space, or all of it if there is none. With
// "main() {" and the stops "({" the result is "main".
std::string_view name_of(std::string_view t, std::string_view stops) {
  std::size_t pos = 0;
  while (pos < t.size()) {
    // next_code_point moves pos past the character, so its start is saved to leave the delimiter
    // out of the name.
    std::size_t at = pos;
    char32_t cp = qy::text::next_code_point(t, pos);
    // The ASCII test must come before the cast: U+0128 cut down to one byte would be 0x28, the "("
    // stop.
    if (qy::text::is_unicode_space(cp) || (cp < 0x80 && stops.find(static_cast<char>(cp)) != stops.npos))
      return t.substr(0, at);
  }
  return t;
}

}  // namespace

const Identity kIdentity{"rust-eval",
                         "Rust snippets — compile and run a pasted Rust module in dazu-rust-worker.service", "is_rust",
                         kRefusals};

// Both lists must hit. Prose with "use " but no operator fails, and so does "fn main() {}", while
// "use std::fmt;" passes.
bool is_rust(std::string_view text) { return holds_any(text, kWords) && holds_any(text, kOperators); }

Surface surface(std::string_view text) {
  Surface s;
  for (std::string_view line : qy::text::split_lines(text)) {
    // Only indentation is skipped, so a line starting with "pub fn" gives no item.
    std::string_view t = qy::text::trim_start(line);
    if (t.size() <= 2) continue;
    for (const Prefix& p : kPrefixes) {
      if (!t.starts_with(p.prefix)) continue;
      std::string_view name = name_of(t.substr(p.prefix.size()), p.stops);
      // A nameless match such as "fn (" is dropped. Past 12 items the loop goes on but adds
      // nothing.
      if (!name.empty() && s.decls.size() < 12) s.decls.emplace_back(p.kind, name);
      break;
    }
  }
  return s;
}

std::string render_card(std::string_view paste_id, const Surface& s) {
  const std::string id = lean::html_escape(paste_id);
  // Percent-encoding makes the id a single URL path segment, and escaping then fits it to the
  // attribute. The frame name uses the merely escaped id, which must be the same in the form and
  // the iframe.
  const std::string seg = lean::html_escape(qy::text::percent_encode(paste_id));
  const std::size_t n = s.decls.size();
  std::string out;
  out.reserve(2000 + 200 * n);
  out += "<div class=\"rust-tile\" style=\"background:#111a2e;border:1px solid #c586c0;border-radius:8px;"
         "padding:15px;margin:15px 0;font-family:monospace\">\n";
  out += "<h3 style=\"color:#c586c0;margin:0 0 10px 0\">🦀 Rust · " + std::to_string(n) + " item" +
         (n == 1 ? "" : "s") + "</h3>\n";
  out += "<table style=\"width:100%;border-collapse:collapse;font-size:12px\">";
  for (const auto& [kind, name] : s.decls) out += lean::decl_row(kind, name);
  out += "</table>\n";
  if (n == 12) out += "<p style=\"color:#888;margin:4px 0 0 0;font-size:11px\">first 12 shown</p>";
  out += "\n<div style=\"display:flex;gap:10px;flex-wrap:wrap;margin-top:10px\">\n";
  out += "<form method=\"post\" action=\"/api/rust-eval/eval/" + seg + "\" target=\"rust-output-" + id +
         "\" style=\"margin:0\"><button style=\"background:#c586c0;color:#032;border:none;padding:8px 16px;"
         "border-radius:4px;cursor:pointer\">▶️ Eval</button></form>\n";
  out += "</div>\n";
  out += "<iframe name=\"rust-output-" + id +
         "\" title=\"rust output\" style=\"width:100%;height:240px;border:0;background:#0d1220;border-radius:4px;"
         "margin-top:10px;display:block\"></iframe>\n";
  out += "<p style=\"color:#778;font-size:11px;margin:8px 0 0 0\">compiling and running in "
         "<code>dazu-rust-worker.service</code> (127.0.0.1:?" "?); the buttons report what it found</p>\n";
  out += "</div>";
  return out;
}

std::optional<std::string> RustEvalTile::render(const TileInput& input) const {
  if (!is_rust(input.text)) return std::nullopt;
  return render_card(input.paste_id, surface(input.text));
}

}  // namespace tessoran::tiles::rust_eval
