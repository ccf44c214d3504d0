/*
 * Builds the HTML page of the ship kind from constant tables and a template with markers.
 * ShipTile::detect looks for a phrase in the paste, while ShipTile::render passes the text
 * straight to render_deck without asking detect. render_deck builds the chart and the ledger anew
 * on each call and puts them, the version and the shortened, escaped paste text in place of the
 * markers. Islands, routes and the flagship are tied together by name through pos_of.
 */
#include "tessoran/tiles/ship.hpp"

#include <span>

#include "lib/text/text.hpp"

namespace tessoran::tiles::assets {
// The template that render_deck walks. It comes back as a view, so the text behind it must outlive
// that call.
std::string_view ship_deck();
}

namespace tessoran::tiles::ship {
namespace {

// The centre is in units of the 840 by 460 viewBox opened by chart_svg, with y growing downwards.
// The name is both the printed label and the key for pos_of, so it must be unique.
struct Island {
  std::string_view name;
  int x, y;
};
// The entry "ship" must stay: chart_svg skips it among the ordinary islands and looks it up again
// to place the flagship.
constexpr Island kIslands[] = {
    {"ship", 420, 238},      {"git", 105, 118},       {"git2pelmor", 192, 168}, {"pelmor", 258, 112},
    {"forgejo", 128, 232},   {"lean", 332, 78},       {"rust-eval", 438, 66},   {"composition", 528, 92},
    {"pipelight", 348, 198}, {"pipelite", 492, 182},  {"approval", 298, 288},   {"task", 532, 262},
    {"ipfs", 648, 138},      {"nixstore", 716, 198},  {"screenshot", 664, 296}, {"zezezedav", 592, 338},
    {"wiki", 214, 352},      {"harbourmaster", 322, 390},
};

struct Region {
  std::string_view label;
  int x, y;
};
constexpr Region kRegions[] = {
    {"Western Isles", 150, 66},   {"Northern Reach", 420, 34},  {"Central Harbour", 415, 160},
    {"Eastern Shores", 665, 92},  {"Southern Atolls", 265, 432},
};

struct Route {
  std::string_view from, to;
};
// Each end must be spelled as in kIslands, since an unknown name would send the line to the top
// left corner. Only git2pelmor, rust-eval, approval and screenshot have no line of their own to
// the ship.
constexpr Route kRoutes[] = {
    {"git", "git2pelmor"},    {"git2pelmor", "pelmor"}, {"git", "forgejo"},       {"lean", "composition"},
    {"rust-eval", "composition"}, {"pipelight", "pipelite"}, {"pipelight", "approval"}, {"wiki", "harbourmaster"},
    {"ipfs", "zezezedav"},    {"nixstore", "screenshot"}, {"git", "ship"},        {"forgejo", "ship"},
    {"pelmor", "ship"},       {"lean", "ship"},         {"composition", "ship"},  {"pipelight", "ship"},
    {"pipelite", "ship"},     {"task", "ship"},         {"ipfs", "ship"},         {"nixstore", "ship"},
    {"zezezedav", "ship"},    {"wiki", "ship"},         {"harbourmaster", "ship"},
};

struct Member {
  std::string_view name, role;
};
// The span copies no members, it points at one of the arrays below, so those must live as long as
// kLedger does.
struct LedgerRegion {
  std::string_view title;
  std::span<const Member> members;
};
constexpr Member kWest[] = {{"git", "browse commits, branches, diffs"},
                            {"git2pelmor", "push source pastes to the Pelmor registry"},
                            {"pelmor", "browse, search and pin crates"},
                            {"forgejo", "issues, pull requests, repositories"}};
constexpr Member kNorth[] = {{"lean", "compile a paste to .olean, scan for trust"},
                             {"rust-eval", "compile and run pasted Rust in the sandbox"},
                             {"composition", "tiles + Nix + Rust, composed into a plan"}};
constexpr Member kCentral[] = {{"pipelight", "start pipeline runs via the pipeline API"},
                               {"pipelite", "CI/CD stages, jobs and status display"},
                               {"approval", "asks a human, records the answer"},
                               {"task", "assignments, status and progress"}};
constexpr Member kEast[] = {{"ipfs", "content addresses on the gateway"},
                            {"nixstore", "survey packages held at many versions"},
                            {"screenshot", "render-proof via lirrow + Zantor (delegated)"},
                            {"zezezedav", "hash-chained QR symbols, verifiable"}};
constexpr Member kSouth[] = {{"wiki", "wiki pages, code evaluated by delegates"},
                             {"harbourmaster", "does the berth answer? the DNS-SD check"}};
constexpr LedgerRegion kLedger[] = {
    {"The Western Isles — Source Craft", kWest},
    {"The Northern Reach — The Compilers", kNorth},
    {"The Central Harbour — Pipelines & Petitions", kCentral},
    {"The Eastern Shores — Stores & Signal", kEast},
    {"The Southern Atolls — The New Banks", kSouth},
};

// The single quotes let this list sit inside a double-quoted attribute; a double quote here would
// end the attribute early.
constexpr std::string_view kSerif = "Georgia,'Times New Roman',serif";
constexpr std::size_t kOrdersChars = 600;

std::string n(int v) { return std::to_string(v); }

}  // namespace

// The empty last member means no refused actions, so asking this kind for "sail" gives no answer.
// The catalogue tests compare the description byte for byte, so a change here has to be made there
// too.
const Identity kIdentity{
    "ship",
    "Ship of Halvetor control deck — fleet ledger, cycle orders, yeb commands, and the cartographer's chart of the "
    "knowledge archipelago (Ultima Online manner)",
    "is_ship", {}};

std::string html_escape(std::string_view s) { return qy::text::html_escape(s, qy::text::Apostrophe::dec); }

std::pair<int, int> pos_of(std::string_view name) {
  for (const Island& i : kIslands)
    if (i.name == name) return {i.x, i.y};
  return {0, 0};
}

// SVG paints later elements over earlier ones, so the order here is the layering: frame and grid,
// then region names and routes, then islands, then the flagship. Routes run from centre to centre,
// and the shapes drawn after them cover their ends.
std::string chart_svg() {
  const std::string serif(kSerif);
  std::string s;
  s.reserve(16384);
  s += "<svg viewBox=\"0 0 840 460\" xmlns=\"http://www.w3.org/2000/svg\" role=\"img\" aria-label=\"Chart of the "
       "knowledge archipelago\" style=\"width:100%;height:auto;display:block;background:#e3cf9a;border:2px solid "
       "#8a6d1f;border-radius:4px\">";
  s += "<rect x=\"4\" y=\"4\" width=\"832\" height=\"452\" fill=\"none\" stroke=\"#8a6d1f\" stroke-width=\"1\" "
       "stroke-dasharray=\"2 3\"/>";
  // Starts with the quote that closes the y2 value, so both loops must leave that attribute open.
  // They give six upright lines, at x 120 to 720, and four level ones, at y 90 to 360.
  const std::string grid = "\" stroke=\"#b59a58\" stroke-width=\"0.6\" opacity=\"0.55\"/>";
  for (int x = 120; x <= 720; x += 120)
    s += "<line x1=\"" + n(x) + "\" y1=\"10\" x2=\"" + n(x) + "\" y2=\"450" + grid;
  for (int y = 90; y <= 360; y += 90)
    s += "<line x1=\"10\" y1=\"" + n(y) + "\" x2=\"830\" y2=\"" + n(y) + grid;
  s += "<text x=\"420\" y=\"452\" text-anchor=\"middle\" font-family=\"" + serif +
       "\" font-style=\"italic\" font-size=\"17\" letter-spacing=\"6\" fill=\"#8a6d1f\" opacity=\"0.6\">THE SHMEM "
       "SEA</text>";
  for (const Region& r : kRegions) {
    s += "<text x=\"" + n(r.x) + "\" y=\"" + n(r.y) + "\" text-anchor=\"middle\" font-family=\"" + serif +
         "\" font-style=\"italic\" font-size=\"13\" fill=\"#6e4f16\" opacity=\"0.75\">";
    // Region names are appended without html_escape, unlike island names, so a new one must hold
    // no ampersand or angle bracket.
    s += r.label;
    s += "</text>";
  }
  for (const Route& r : kRoutes) {
    auto [x1, y1] = pos_of(r.from);
    auto [x2, y2] = pos_of(r.to);
    s += "<line x1=\"" + n(x1) + "\" y1=\"" + n(y1) + "\" x2=\"" + n(x2) + "\" y2=\"" + n(y2) +
         "\" stroke=\"#7a5a22\" stroke-width=\"1.4\" stroke-dasharray=\"5 4\" opacity=\"0.8\"/>";
  }
  for (const Island& i : kIslands) {
    if (i.name == "ship") continue;
    const std::string x = n(i.x), y = n(i.y);
    s += "<ellipse cx=\"" + x + "\" cy=\"" + y +
         "\" rx=\"17\" ry=\"10\" fill=\"#b59a58\" stroke=\"#6e4f16\" stroke-width=\"1.2\"/>";
    s += "<circle cx=\"" + x + "\" cy=\"" + y + "\" r=\"3.4\" fill=\"#6e1423\"/>";
    s += "<text x=\"" + x + "\" y=\"" + n(i.y + 26) + "\" text-anchor=\"middle\" font-family=\"" + serif +
         "\" font-size=\"11.5\" font-weight=\"bold\" fill=\"#3a2410\">" + html_escape(i.name) + "</text>";
  }
  // Looked up by name so that the flagship and the ends of its routes share one position. The
  // texts are offsets from it: with y 238 the anchor goes to 245, the name to 286 and the caption
  // to 301.
  auto [fx, fy] = pos_of("ship");
  const std::string x = n(fx), y = n(fy);
  s += "<circle cx=\"" + x + "\" cy=\"" + y +
       "\" r=\"26\" fill=\"#e9d8a6\" stroke=\"#9a7b24\" stroke-width=\"2.4\"/>";
  s += "<circle cx=\"" + x + "\" cy=\"" + y +
       "\" r=\"31\" fill=\"none\" stroke=\"#9a7b24\" stroke-width=\"1\" stroke-dasharray=\"3 3\"/>";
  s += "<text x=\"" + x + "\" y=\"" + n(fy + 7) + "\" text-anchor=\"middle\" font-size=\"21\">⚓</text>";
  s += "<text x=\"" + x + "\" y=\"" + n(fy + 48) + "\" text-anchor=\"middle\" font-family=\"" + serif +
       "\" font-size=\"13\" font-weight=\"bold\" letter-spacing=\"1\" fill=\"#6e1423\">SHIP OF HALVETOR</text>";
  s += "<text x=\"" + x + "\" y=\"" + n(fy + 63) + "\" text-anchor=\"middle\" font-family=\"" + serif +
       "\" font-style=\"italic\" font-size=\"11\" fill=\"#6e4f16\">flagship · control deck</text>";
  s += "<g transform=\"translate(776,62)\"><circle r=\"30\" fill=\"none\" stroke=\"#8a6d1f\" stroke-width=\"1.2\"/>"
       "<polygon points=\"0,-28 5,0 0,28 -5,0\" fill=\"#6e1423\"/><polygon points=\"-28,0 0,5 28,0 0,-5\" "
       "fill=\"#9a7b24\"/><text y=\"-34\" text-anchor=\"middle\" font-family=\"" +
       serif + "\" font-size=\"13\" font-weight=\"bold\" fill=\"#6e1423\">N</text></g>";
  s += "<text x=\"762\" y=\"428\" text-anchor=\"middle\" font-family=\"" + serif +
       "\" font-style=\"italic\" font-size=\"12\" fill=\"#6e4f16\" opacity=\"0.8\">here be dragons 🐉</text>";
  s += "</svg>";
  return s;
}

std::string ledger_html() {
  std::string s;
  s.reserve(8192);
  for (const LedgerRegion& r : kLedger) {
    s += "<h4 style=\"color:#6e1423;margin:14px 0 6px 0;font-size:14px;letter-spacing:1px;text-transform:uppercase;"
         "border-bottom:1px solid #9a7b24;padding-bottom:3px\">⚜ " +
         html_escape(r.title) + "</h4><table style=\"width:100%;border-collapse:collapse;font-size:13px\">";
    for (const Member& m : r.members) {
      s += "<tr><td style=\"padding:2px 6px 2px 0;white-space:nowrap;font-weight:bold;color:#3a2410\">" +
           html_escape(m.name) +
           "</td><td style=\"padding:2px 6px;border-bottom:1px dotted #9a7b24;color:#5a3d16;font-style:italic\">" +
           html_escape(m.role) +
           "</td><td style=\"padding:2px 0 2px 6px;white-space:nowrap;color:#6e1423;font-weight:bold\">v" +
           std::string(kVersion) + "</td></tr>";
    }
    s += "</table>";
  }
  return s;
}

std::string render_deck(std::string_view text) {
  // The paste is cut before it is escaped, so the cut cannot leave half an entity, and the escaped
  // orders may be longer than 600. The @ at both ends keeps one marker from being a prefix of
  // another, so at most one slot matches at a given place.
  struct Slot {
    std::string_view marker;
    std::string value;
  } slots[] = {
      {"@VERSION@", std::string(kVersion)},
      {"@CHART@", chart_svg()},
      {"@LEDGER@", ledger_html()},
      {"@ORDERS@", html_escape(qy::text::cut_chars(text, kOrdersChars))},
  };
  // One pass over the fixed template: text filled in is never scanned again.
  const std::string_view deck = assets::ship_deck();
  std::string out;
  // A size hint: 24576 is the sum of what chart_svg and ledger_html reserve, and longer output
  // just makes the string grow.
  out.reserve(deck.size() + 24576);
  std::size_t pos = 0;
  // With "v@VERSION@ @media" the first @ is at 1: "v" is copied, the version goes in and pos
  // becomes 10. The next @, at 11, starts no marker, so it is copied as it stands and the search
  // goes on at 12; "media" is left for the append after the loop.
  while (pos < deck.size()) {
    std::size_t at = deck.find('@', pos);
    if (at == std::string_view::npos) break;
    const Slot* hit = nullptr;
    for (const Slot& s : slots)
      if (deck.substr(at).starts_with(s.marker)) hit = &s;
    out += deck.substr(pos, at - pos);
    if (hit) {
      out += hit->value;
      pos = at + hit->marker.size();
    } else {
      out += '@';
      pos = at + 1;
    }
  }
  out += deck.substr(pos);
  return out;
}

bool ShipTile::detect(std::string_view text) const {
  // Both phrases match in any letter case and anywhere in the text. "halvetor" is enough alone,
  // but "vudozur" counts only after "ship of ".
  const std::string lower = qy::text::to_lower(text);
  return lower.find("halvetor") != std::string::npos || lower.find("ship of vudozur") != std::string::npos;
}

// Gives a card even for an empty paste, so its result does not tell whether detect would accept
// the text.
std::optional<std::string> ShipTile::render(const TileInput& input) const { return render_deck(input.text); }

}  // namespace tessoran::tiles::ship
