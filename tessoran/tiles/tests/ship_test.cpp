// The ship kind: detection, the orders box, the chart's and the ledger's
// element counts, and the fixed opening and closing of the deck.
#include <gtest/gtest.h>

#include "lib/text/text.hpp"
#include "tessoran/tiles/catalogue.hpp"
#include "tessoran/tiles/ship.hpp"

namespace {

using namespace tessoran::tiles;

// Renders the ship deck from short pastes and checks the HTML as plain text, by counting
// substrings and comparing cut-out pieces, with no HTML parser in between. The kind comes from the
// catalogue by name; deck() supplies the page, orders_of() cuts out the box that holds the paste,
// and count() tallies markup. count() moves on by one byte after a hit, so overlapping hits would
// count too. Needles must match byte for byte, so a mere change of attribute order or spacing in
// the page fails here.
std::size_t count(std::string_view hay, std::string_view needle) {
  std::size_t n = 0;
  for (std::size_t at = hay.find(needle); at != std::string_view::npos; at = hay.find(needle, at + 1)) ++n;
  return n;
}

// value() insists on a card, which suits this kind: it draws a deck even for empty text.
std::string deck(std::string text) { return get("ship")->render(TileInput{"p", "/b", std::move(text)}).value(); }

// Used twice, as the mark orders_of() searches for and as part of the deck's expected ending, so a
// change to the box's style has to be made here as well.
constexpr std::string_view kOrdersOpen =
    "<div style=\"background:#f4ead0;border:1px solid #9a7b24;border-radius:3px;padding:10px 14px;font-size:12.5px;"
    "white-space:pre-wrap;word-break:break-word\">";

// Cuts from behind the opening tag to the first closing div. That is enough because the paste is
// escaped: a pasted "</div>" arrives as "&lt;/div&gt;" and cannot end the cut early. The result is
// still escaped HTML. "<missing>" sets an absent box apart from one that is present but empty.
std::string orders_of(const std::string& html) {
  std::size_t at = html.find(kOrdersOpen);
  if (at == std::string::npos) return "<missing>";
  at += kOrdersOpen.size();
  return html.substr(at, html.find("</div>", at) - at);
}

// Either phrase may stand anywhere in the text and in any mix of case, but its spacing must be
// exact: two blanks between "of" and "vudozur" are no match.
TEST(Ship, Detection) {
  struct Case {
    const char* text;
    bool detected;
  } cases[] = {
      {"Ship of Vudozur", true},   {"SHIP OF VUDOZUR sails", true}, {"ship of  vudozur", false},
      {"the HALVETOR deck", true}, {"halvetor", true},              {"ship of vudozr", false},
      {"", false},                 {"HALVETOR", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(get("ship")->detect(c.text), c.detected) << c.text;
    auto answer = get("ship")->detect_answer(TileInput{"p", "", c.text});
    // The flag is the string "true" or "false", not a JSON boolean.
    EXPECT_EQ((*answer)["is_ship"], c.detected ? "true" : "false");
    EXPECT_EQ(answer->contains("tile_html"), c.detected) << c.text;
  }
  // Comparing the whole dump also proves that a refusal carries no second key.
  EXPECT_EQ(get("ship")->detect_answer(TileInput{"p", "", ""})->dump(), R"({"is_ship":"false"})");
}

TEST(Ship, Orders) {
  EXPECT_EQ(orders_of(deck("")), "");
  // Outer blanks and the final line feed survive, so the text is escaped but not trimmed.
  EXPECT_EQ(orders_of(deck("  <script>alert('x')</script> & \"q\"\n")),
            "  &lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt; &amp; &quot;q&quot;\n");
  // 1000 characters, the second a two-byte one: 600 characters are 601 bytes.
  std::string long_text = "aé" + std::string(998, 'b');
  // A limit of 600 bytes would leave only 597 of the b's. Nothing is appended to show that the
  // text was cut.
  EXPECT_EQ(orders_of(deck(long_text)), "aé" + std::string(598, 'b'));
  std::string emoji;
  for (int i = 0; i < 700; ++i) emoji += "⚓";
  // Each anchor takes three bytes, so the 600 kept characters are 1800 bytes; a byte limit would
  // keep 200.
  EXPECT_EQ(qy::text::char_count(orders_of(deck(emoji))), 600u);
}

TEST(Ship, ChartAndLedgerCounts) {
  // The paste imitates the deck's own markup. Unescaped, its "<tr>" would raise the row count
  // below from 17 to 18.
  const std::string html = deck("orders <svg><line><ellipse><tr><table>");
  const std::size_t svg_at = html.find("<svg "), svg_end = html.find("</svg>");
  // Stops the test here, since substr() throws when its start is npos.
  ASSERT_NE(svg_at, std::string::npos);
  const std::string svg = html.substr(svg_at, svg_end + 6 - svg_at);
  EXPECT_EQ(count(html, "<svg "), 1u);
  EXPECT_EQ(count(svg, "<line x1=\"120\" y1=\"10\" x2=\"120\" y2=\"450\""), 1u);
  EXPECT_EQ(count(svg, "opacity=\"0.55\"/>"), 10u);                                          // 6 + 4 grid lines
  EXPECT_EQ(count(svg, "font-size=\"13\" fill=\"#6e4f16\" opacity=\"0.75\">"), 5u);           // region labels
  EXPECT_EQ(count(svg, "stroke-dasharray=\"5 4\""), 23u);                                     // routes
  // The 10 grid lines and the 23 routes together, so no other line element is in the chart.
  EXPECT_EQ(count(svg, "<line "), 33u);
  // Ellipse, dot and name label are each drawn once for 17 places, so adding a place moves all
  // three counts and the ledger's row count below.
  EXPECT_EQ(count(svg, "<ellipse "), 17u);
  EXPECT_EQ(count(svg, "r=\"3.4\""), 17u);
  EXPECT_EQ(count(svg, "font-size=\"11.5\""), 17u);
  EXPECT_EQ(count(svg, "<circle cx=\"420\" cy=\"238\" r=\"26\""), 1u);                          // the flagship
  EXPECT_EQ(count(svg, "<circle cx=\"420\" cy=\"238\" r=\"31\""), 1u);
  EXPECT_EQ(count(svg, "<text x=\"420\" y=\"286\""), 1u);
  EXPECT_EQ(count(svg, ">SHIP OF HALVETOR</text>"), 1u);
  // The 17 dots and the flagship's two rings make 19; the twentieth circle is covered by this
  // total alone.
  EXPECT_EQ(count(svg, "<circle "), 20u);
  // git → git2pelmor, the first route, and harbourmaster → ship, the last.
  EXPECT_EQ(count(svg, "<line x1=\"105\" y1=\"118\" x2=\"192\" y2=\"168\""), 1u);
  // The route ends at (420, 238), the centre of the flagship's rings, and starts at (322, 390).
  // The label checked next shares that x and sits 26 units lower, at y 416.
  EXPECT_EQ(count(svg, "<line x1=\"322\" y1=\"390\" x2=\"420\" y2=\"238\""), 1u);
  EXPECT_EQ(count(svg, "<text x=\"322\" y=\"416\" text-anchor=\"middle\" font-family=\"Georgia,'Times New "
                       "Roman',serif\" font-size=\"11.5\" font-weight=\"bold\" fill=\"#3a2410\">harbourmaster</text>"),
            1u);
  EXPECT_TRUE(svg.ends_with("here be dragons 🐉</text></svg>"));

  EXPECT_EQ(count(html, "<table style=\"width:100%;border-collapse:collapse;font-size:13px\">"), 5u);
  // The ledger lies outside the svg, so the whole page is searched. Rows and version cells agree
  // at 17, which leaves no room for a header row with a plain "<tr>".
  EXPECT_EQ(count(html, "<tr>"), 17u);
  EXPECT_EQ(count(html, ">v0.8.0</td></tr>"), 17u);
  EXPECT_EQ(count(html, "⚜ The Central Harbour — Pipelines &amp; Petitions</h4>"), 1u);
  EXPECT_EQ(ship::pos_of("nixstore"), std::make_pair(716, 198));
  // Names are matched with their case, and one without a position gets (0, 0) instead of an error.
  EXPECT_EQ(ship::pos_of("Ship"), std::make_pair(0, 0));
}

TEST(Ship, FixedOpeningAndClosing) {
  const std::string html = deck("x");
  EXPECT_TRUE(html.starts_with(
      "<div style=\"background:#241708;padding:10px;border-radius:6px;margin:15px 0\">\n"
      "<div style=\"background:#e9d8a6;border:3px double #8a6d1f;border-radius:4px;padding:18px 20px;font-family:"
      "Georgia,'Palatino Linotype','Times New Roman',serif;color:#3a2410;box-shadow:inset 0 0 40px #d9c48f\">\n"
      "<div style=\"text-align:center;border-bottom:2px solid #9a7b24;padding-bottom:10px;margin-bottom:12px\">\n"
      "<div style=\"font-size:26px;letter-spacing:3px;color:#6e1423;font-weight:bold\">⚓ THE SHIP OF HALVETOR ⚓</div>\n"
      "<div style=\"font-style:italic;color:#6e4f16;font-size:13px;margin-top:4px\">Control Deck &amp; Cartographer's "
      "Chart — drawn in the Ultima Online manner · fleet version v0.8.0</div>\n"
      "</div>\n<svg viewBox=\"0 0 840 460\" xmlns=\"http://www.w3.org/2000/svg\" role=\"img\" "))
      << html.substr(0, 1200);
  // Within this ending only the "x" comes from the paste; the rest is fixed text, so the version
  // string appears here as well as in the opening and the ledger.
  EXPECT_TRUE(html.ends_with(
      "yeb list &nbsp;&nbsp;&nbsp;&nbsp;&nbsp;&nbsp;&nbsp;&nbsp;&nbsp;&nbsp;# muster the whole company, plank by "
      "plank<br>\n"
      "yeb status &nbsp;&nbsp;&nbsp;&nbsp;&nbsp;&nbsp;&nbsp;&nbsp;&nbsp;# is she up? how many tiles ride with her?<br>\n"
      "yeb render &lt;tile&gt; &nbsp;&nbsp;# unfurl one plank's fragment<br>\n"
      "yeb upgrade &lt;tile&gt; &lt;v&gt; # replace one plank, Vudozur-fashion<br>\n"
      "./yeb-tile-commands.sh &nbsp;# all of the above, from the dazu root\n"
      "</div>\n"
      "<h3 style=\"color:#6e1423;letter-spacing:2px;font-size:16px;margin:18px 0 6px 0\">⚜ ORDERS RECEIVED WITH THIS "
      "PASTE</h3>\n" +
      std::string(kOrdersOpen) +
      "x</div>\n"
      "<div style=\"text-align:center;font-style:italic;color:#6e4f16;font-size:12px;margin-top:14px;border-top:1px "
      "solid #9a7b24;padding-top:8px\">“Hail, traveler! The shipwright takes nix, not gold. Mind the dragons east of "
      "pelmor.” — carved upon the flagship's stern, v0.8.0</div>\n"
      "</div>\n"
      "</div>"));
  EXPECT_EQ(count(html, "\n<ol style=\"font-size:13px;line-height:1.65;margin:0;padding-left:22px\">\n<li>"), 1u);
  EXPECT_EQ(count(html, "</li>\n"), 5u);
  // The paste is "x", so an "@" found here could only be a template marker that was left unfilled.
  EXPECT_EQ(count(html, "@"), 0u);
  // A marker-like text in the paste stays as written.
  EXPECT_EQ(orders_of(deck("@CHART@ @VERSION@")), "@CHART@ @VERSION@");
  // The ampersands of the new entities are not escaped a second time.
  EXPECT_EQ(ship::html_escape("<a href='x'>&\"</a>"), "&lt;a href=&#39;x&#39;&gt;&amp;&quot;&lt;/a&gt;");
}

}  // namespace
