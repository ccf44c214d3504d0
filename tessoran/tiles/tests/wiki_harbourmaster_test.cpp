// The wiki and harbourmaster kinds from their edge cases, each with one
// whole hand-written card.
#include <gtest/gtest.h>

#include "tessoran/tiles/catalogue.hpp"
#include "tessoran/tiles/harbourmaster.hpp"
#include "tessoran/tiles/wiki.hpp"

namespace {

using namespace tessoran::tiles;

// Feeds the wiki and harbourmaster kinds tables of small texts, then compares whole cards against
// HTML written out by hand. Each table row runs through the parsing function, detect(), render()
// and detect_answer(), so the four are held to agree on the same text. The kinds differ in one
// main point: a wiki page needs at least one section to be drawn, while harbourmaster draws a card
// for empty text too. For comparison, section_rows() flattens each section to "heading|body", both
// parts already escaped.
std::vector<std::string> section_rows(std::string_view text) {
  std::vector<std::string> rows;
  for (const wiki::Section& s : wiki::sections(text)) rows.push_back(s.heading + "|" + s.body);
  return rows;
}

// Detection looks only for three backticks in a row, anywhere in the text, while sections come
// only from headings. The two are independent, so the table holds texts with either one, both or
// neither.
TEST(Wiki, SectionsAndDetection) {
  struct Case {
    const char* text;
    bool detected;
    // A heading is one to three "#", a blank and some text, and may be indented; "####", "#x" and
    // a bare "#" are not headings. Text before the first heading goes to the first section. Fenced
    // text goes to the heading after the fence: in the case with "in code", A stays empty and C
    // receives both code lines ahead of its own "c". Such joined pieces are set apart by two empty
    // lines, and runs of blanks in a heading shrink to one.
    std::vector<std::string> sections;
  } cases[] = {
      {"# A\nno fence", false, {"A|no fence"}},
      {"use ```x``` here\n# H\nb", true, {"H|use ```x``` here\n\n\nb"}},
      {"```\ncode\n```", true, {}},
      {"# A\ntext\n## B\nmore", false, {"A|text", "B|more"}},
      {"intro\n# A\nx", false, {"A|intro\n\n\nx"}},
      {"#### deep\n# H\n#x\n  ## Sub", false, {"H|#### deep\n\n\n#x", "Sub|"}},
      {"# <b>bold</b>\nit's", false, {"&lt;b&gt;bold&lt;/b&gt;|it&#x27;s"}},
      {"##   Build  steps\r\nx\r\n", false, {"Build steps|x"}},
      {"# A\n```\n  in code\n# not a heading\n```\n### C\nc", true,
       {"A|", "C|in code\n\n\n# not a heading\n\n\nc"}},
      {"#\n# \nplain", false, {}},
      {"", false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Backticks inside a line are enough here, yet they open no block: the "# H" after "use
    // ```x``` here" is still read as a heading.
    EXPECT_EQ(get("wiki")->detect(c.text), c.detected);
    EXPECT_EQ(section_rows(c.text), c.sections);
    // Rendering ignores detection, so "# A" without a fence still gives a page.
    EXPECT_EQ(get("wiki")->render(TileInput{"p", "", c.text}).has_value(), !c.sections.empty());
    auto answer = get("wiki")->detect_answer(TileInput{"p", "", c.text});
    EXPECT_EQ((*answer)["is_wiki"], c.detected ? "true" : "false");
    // The tile needs both conditions. The text made of one fenced block is detected but has no
    // heading, so its answer says "true" and carries no tile.
    EXPECT_EQ(answer->contains("tile_html"), c.detected && !c.sections.empty());
  }
}

TEST(Wiki, WholePage) {
  const std::string page = get("wiki")->render(TileInput{"p", "/x", "intro\n# Set 'up'\n```\ncode <x>\n```\n## B\nmore\n"}).value();
  // Sections are numbered from 1 in the order of their headings. "intro" lands in section 1 and
  // the fenced line in section 2, ahead of "more". The apostrophe becomes "&#x27;" in this kind,
  // where harbourmaster writes "&#39;". Neither the id nor the base shows up in the page.
  EXPECT_EQ(page,
            "<div class=\"wiki-tile\" style=\"background:#fff;border:1px solid #ccc;border-radius:6px;padding:15px;"
            "margin:15px 0;font-family:monospace\"><h3 style=\"color:#ffd700;margin:0 0 10px 0\">📖 Wiki Page</h3>\n"
            "<div class=\"section\" style=\"margin-bottom:15px;padding-bottom:10px;border-bottom:1px solid #eee\">"
            "<h4 style=\"color:#333;margin:0 0 6px 0\">1. Set &#x27;up&#x27;</h4>\n"
            "<div style=\"background:#f8f8f8;padding:8px;border-radius:4px;white-space:pre-wrap;overflow:auto\">"
            "intro\n</div>\n</div>\n"
            "<div class=\"section\" style=\"margin-bottom:15px;padding-bottom:10px;border-bottom:1px solid #eee\">"
            "<h4 style=\"color:#333;margin:0 0 6px 0\">2. B</h4>\n"
            "<div style=\"background:#f8f8f8;padding:8px;border-radius:4px;white-space:pre-wrap;overflow:auto\">"
            "code &lt;x&gt;\n\n\nmore\n</div>\n</div>\n"
            "</div>");
}

// Detection is case-sensitive and needs "mdns_check" or "harbourmaster" in lower case; a berth
// name alone, as in "[_ipp._tcp]", is not enough.
TEST(Harbourmaster, NamesLinesAndDetection) {
  struct Case {
    const char* text;
    bool detected;
    // A name starts with an underscore or contains a dot, and surrounding brackets, commas,
    // colons, semicolons and quotes are not part of it. A quote also splits words, so x.y"z.w"
    // gives two names, and so does a no-break space. "0x1f.2" is passed over while "1.2" is kept.
    // Names keep the order of first mention and repeats are dropped by exact spelling, so "a.b"
    // and "A.B" both stay.
    std::vector<std::string> names;
    const char* question;  // the question box's heading
  } cases[] = {
      {"", false, {}, "(0 lines, mdns_check: not named)"},
      {"mdns_check: _ipp._tcp, _demo._udp", true, {"_ipp._tcp", "_demo._udp"}, "(1 line, mdns_check: yes)"},
      {"[_ipp._tcp]", false, {"_ipp._tcp"}, "(1 line, mdns_check: not named)"},
      {"0x1f.2 hello 1.2", false, {"1.2"}, "(1 line, mdns_check: not named)"},
      {"a.b\n\n  \r\nA.B a.b", false, {"a.b", "A.B"}, "(2 lines, mdns_check: not named)"},
      {"harbourmaster (host.local): ;x.y\"z.w\"", true, {"host.local", "x.y", "z.w"},
       "(1 line, mdns_check: not named)"},
      {"Harbourmaster MDNS_CHECK _a", false, {"_a"}, "(1 line, mdns_check: not named)"},
      {"it's _x\u00a0_y", false, {"_x", "_y"}, "(1 line, mdns_check: not named)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(get("harbourmaster")->detect(c.text), c.detected);
    EXPECT_EQ(harbourmaster::berth_names(c.text), c.names);
    // There is a card for each text, detected or not, which is why value() can be called without
    // asking first.
    const std::string card = get("harbourmaster")->render(TileInput{"p", "", c.text}).value();
    // Only lines with something other than blanks are counted: the four lines of the "a.b" case
    // give 2. One line is written "1 line", while zero takes the plural.
    EXPECT_NE(card.find(c.question), std::string::npos);
    // The number is that of distinct names, so a repeated berth does not raise it.
    EXPECT_NE(card.find("berths named: <b>" + std::to_string(c.names.size()) + "</b>"), std::string::npos);
    auto answer = get("harbourmaster")->detect_answer(TileInput{"p", "", c.text});
    EXPECT_EQ((*answer)["is_harbourmaster"], c.detected ? "true" : "false");
    EXPECT_EQ(answer->contains("tile_html"), c.detected);
  }
}

// Ends right after the opening bracket, because the line count and the mdns_check state that
// follow depend on the text.
constexpr std::string_view kCardHead =
    "<div style=\"background:#241708;padding:10px;border-radius:6px;margin:15px 0\"><div style=\"background:#e9d8a6;"
    "border:3px double #8a6d1f;border-radius:4px;padding:16px 18px;font-family:Georgia,'Palatino Linotype','Times "
    "New Roman',serif;color:#3a2410;box-shadow:inset 0 0 40px #d9c48f\">\n"
    "<h3 style=\"color:#6e1423;margin:0 0 4px 0;font-size:17px;letter-spacing:1px\">🌊 HARBOURMASTER — BERTH "
    "CHECK</h3>\n"
    "<div style=\"font-style:italic;color:#6e4f16;font-size:12px;margin-bottom:10px\">“Does the berth answer?” — the "
    "DNS-SD question, charted honestly: what was asked is shown; what answered is measured on the network, never "
    "asserted here.</div>\n"
    "<div style=\"background:#f4ead0;border:1px solid #9a7b24;border-radius:3px;padding:10px 14px;margin-bottom:"
    "10px\"><div style=\"font-size:11px;letter-spacing:1px;color:#6e4f16\">THE QUESTION AS RECEIVED (";
// Shared by the full and the empty card, as this part does not depend on the paste.
constexpr std::string_view kCardFoot =
    "<div style=\"font-style:italic;color:#6e4f16;font-size:12px;margin-top:6px\">A pure tile spawns nothing and "
    "measures nothing on the wire — the probe that walks the harbour is the shipwright's, run outside this "
    "fragment.</div>\n"
    "</div></div>";

TEST(Harbourmaster, WholeCards) {
  // The berth is named twice over three lines, so the card must show one table row, "berths named:
  // 1" and "lines asked: 3".
  const std::string card =
      get("harbourmaster")->render(TileInput{"p", "", "mdns_check: _ipp._tcp\nprinter's <berth>\n_ipp._tcp"}).value();
  // The question is echoed whole, line feeds included, and only escaped; "printer's" and "<berth>"
  // have neither dot nor leading underscore and so add no row.
  EXPECT_EQ(card,
            std::string(kCardHead) +
                "3 lines, mdns_check: yes)</div><div style=\"font-family:monospace;font-size:12.5px;white-space:"
                "pre-wrap;word-break:break-word;margin-top:4px\">mdns_check: _ipp._tcp\nprinter&#39;s &lt;berth&gt;\n"
                "_ipp._tcp</div></div>\n"
                "<table style=\"width:100%;border-collapse:collapse;font-size:13px;background:#f4ead0;border:1px "
                "solid #9a7b24;border-radius:3px\"><tr><td style=\"padding:3px 8px;font-family:monospace;color:"
                "#6e1423\">_ipp._tcp</td><td style=\"padding:3px 8px;color:#5a3d16\">berth named in the question — "
                "an answer, if any, is measured on the wire</td></tr></table>\n"
                "<div style=\"margin-top:10px;font-size:13px;color:#3a2410\">⚜ Status: <b>question received &amp; "
                "charted</b> · berths named: <b>1</b> · lines asked: <b>3</b></div>\n" +
                std::string(kCardFoot));
  const std::string empty = get("harbourmaster")->render(TileInput{"p", "", ""}).value();
  // Without a name the table still has one row, a single cell with a prompt, so the layout stays
  // the same. The question box is kept as well, with nothing in it.
  EXPECT_EQ(empty,
            std::string(kCardHead) +
                "0 lines, mdns_check: not named)</div><div style=\"font-family:monospace;font-size:12.5px;"
                "white-space:pre-wrap;word-break:break-word;margin-top:4px\"></div></div>\n"
                "<table style=\"width:100%;border-collapse:collapse;font-size:13px;background:#f4ead0;border:1px "
                "solid #9a7b24;border-radius:3px\"><tr><td style=\"padding:3px 8px;color:#6e4f16;font-style:"
                "italic\">no berth named — the harbourmaster asks again: which service, which berth?</td></tr>"
                "</table>\n"
                "<div style=\"margin-top:10px;font-size:13px;color:#3a2410\">⚜ Status: <b>question received &amp; "
                "charted</b> · berths named: <b>0</b> · lines asked: <b>0</b></div>\n" +
                std::string(kCardFoot));
  // Escapes all five special characters, each once.
  EXPECT_EQ(harbourmaster::html_escape("<a href='x'>&\"</a>"), "&lt;a href=&#39;x&#39;&gt;&amp;&quot;&lt;/a&gt;");
}

}  // namespace
