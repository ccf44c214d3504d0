// The zezezedav kind from its edge cases, and its fixed script and style
// lines written out.
#include <gtest/gtest.h>

#include "lib/text/text.hpp"
#include "tessoran/tiles/zezezedav.hpp"

namespace {

using namespace tessoran::tiles;

// Checks the zezezedav kind at two levels: the numbers parsed from a paste's marker lines, and the
// finished HTML line by line. A paste goes through marker_config(), surface() and verdict(), and
// the same figures are then looked up in the page that render() builds. The page is split into
// lines and addressed by index, so the position of each line is part of what is tested, and a line
// added to the page shifts the later checks. Searches with has() serve where only a part of the
// text matters.
bool has(const std::string& s, std::string_view part) { return s.find(part) != std::string::npos; }

// Keeps empty lines and the piece after the last line feed, so n line feeds give n + 1 entries. An
// empty part of the page thus still holds its index.
std::vector<std::string> lines_of(const std::string& s) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t nl; (nl = s.find('\n', start)) != std::string::npos; start = nl + 1)
    out.push_back(s.substr(start, nl - start));
  out.push_back(s.substr(start));
  return out;
}

// The parts column of the arithmetic table, "|"-joined.
std::string parts_column(const std::string& table) {
  std::string out;
  // The needle spans the end of the size cell and the start of the next one, so it hits once in
  // each data row and passes over the header row.
  for (std::size_t at = table.find(" B</td><td>"); at != std::string::npos; at = table.find(" B</td><td>", at + 1)) {
    // 11 is the length of the needle, which puts start on the first digit of the parts cell.
    std::size_t start = at + 11;
    if (!out.empty()) out += '|';
    out += table.substr(start, table.find('<', start) - start);
  }
  return out;
}

TEST(Zezezedav, MarkerArithmeticAndVerdict) {
  const std::string marker = "[[zezezedav]] chunk_size=600 ecc=q label=book\n";
  std::string big = marker;
  // Padding to 5000 bytes leaves 4954 for the body, as the marker line takes 46 with its line
  // feed. At 600 a part that is 8.26, rounded up to the 9 symbols expected.
  big.resize(5000, 'x');
  struct Case {
    std::string text;
    bool detected;
    // The body is the whole text less header_len, which counts one extra byte for each marker line
    // even if the last has no line feed: 35 + 1 in the case with two markers. It never passes the
    // text's length, so the lone 13-byte marker gives 13 and a body of 0. A carriage return is
    // left to the body: "\r\nbody" counts as 5.
    std::uint64_t header_len, body;
    // A body within the symbol's capacity fits one symbol; above it the parts are counted, rounded
    // up. An unknown level such as XL is shown as given but takes M's capacity of 2331.
    std::string verdict;
    // 400 stands in when the value is absent, not a number, negative or too large for the type.
    // "+64" is read as 64. Zero is accepted as it is and then divided as if it were 1, hence 3000
    // symbols for 3000 bytes.
    std::uint64_t chunk;
    std::string selected;  // the selected option, "" for none
    std::string rows;      // the parts column
  } cases[] = {
      {big, true, 46, 4954, "9 symbols at 600 B/part (one symbol holds 1663 B at EC Q)", 600, "Q", "25|13|7|5"},
      {std::string(2000, 'a'), false, 0, 2000, "fits one symbol at EC M (2000 B of 2331 B)", 400, "M", "10|5|3|2"},
      {"[[zezezedav]] chunk_size=abc\n" + std::string(3000, 'a'), true, 29, 3000,
       "8 symbols at 400 B/part (one symbol holds 2331 B at EC M)", 400, "M", "15|8|4|3"},
      {"[[zezezedav]] chunk_size=-5\n" + std::string(3000, 'a'), true, 28, 3000,
       "8 symbols at 400 B/part (one symbol holds 2331 B at EC M)", 400, "M", "15|8|4|3"},
      {"[[zezezedav]] chunk_size=+64\n" + std::string(3000, 'a'), true, 29, 3000,
       "47 symbols at 64 B/part (one symbol holds 2331 B at EC M)", 64, "M", "15|8|4|3"},
      {"[[zezezedav]] chunk_size=0 ecc=l\n" + std::string(3000, 'a'), true, 33, 3000,
       "3000 symbols at 0 B/part (one symbol holds 2953 B at EC L)", 0, "L", "15|8|4|3"},
      {"[[zezezedav]] chunk_size=99999999999999999999\n" + std::string(2400, 'a'), true, 46, 2400,
       "6 symbols at 400 B/part (one symbol holds 2331 B at EC M)", 400, "M", "12|6|3|2"},
      {"[[zezezedav]] ecc=XL\n" + std::string(2400, 'a'), true, 21, 2400,
       "6 symbols at 400 B/part (one symbol holds 2331 B at EC XL)", 400, "", "12|6|3|2"},
      {"[[zezezedav]] chunk_size=8 x =\n" + std::string(2400, 'a') + "\n  [[zezezedav]]\tchunk_size=16 ecc=h", true,
       31 + 36, 2400, "300 symbols at 8 B/part (one symbol holds 1273 B at EC H)", 8, "H", "12|6|3|2"},
      {"[[zezezedav]] ecc=<\"'>\r\nbody", true, 23, 5, "fits one symbol at EC &lt;&quot;'&gt; (5 B of 2331 B)", 400,
       "", "1|1|1|1"},
      {"[[zezezedav]]", true, 13, 0, "fits one symbol at EC M (0 B of 2331 B)", 400, "M", "0|0|0|0"},
  };
  for (const Case& c : cases) {
    // Shortened because some texts run to thousands of bytes.
    SCOPED_TRACE(c.text.substr(0, 60));
    const zezezedav::MarkerConfig m = zezezedav::marker_config(c.text);
    EXPECT_EQ(m.header_len, c.header_len);
    const zezezedav::Surface s = zezezedav::surface(c.text);
    EXPECT_EQ(s.body_bytes, c.body);
    EXPECT_EQ(zezezedav::verdict(s), c.verdict);
    EXPECT_EQ(zezezedav::chunk_size(s.pairs), c.chunk);
    zezezedav::ZezezedavTile kind;
    EXPECT_EQ(kind.detect(c.text), c.detected);
    const std::string html = *kind.render(TileInput{"p1", "/pastebin/", c.text});
    const auto l = lines_of(html);
    // The indexes below are not checked by the vector, so a page of another length has to end the
    // test here.
    ASSERT_EQ(l.size(), 53u);
    EXPECT_EQ(l[2], "<p class=\"lc-verdict\">" + c.verdict + "</p>");
    EXPECT_TRUE(has(l[9], "name=\"chunk_size\" value=\"" + std::to_string(c.chunk) + "\""));
    // Matching ignores case on the way in, so "ecc=q" selects Q. A level outside the four selects
    // no option.
    std::string want_select = "  <label>EC <select name=\"ecc\">";
    for (std::string o : {"M", "L", "Q", "H"})
      want_select += (o == c.selected ? "<option selected>" : "<option>") + o + "</option>";
    EXPECT_EQ(l[10], want_select + "</select></label>");
    // The rows divide the body, not the whole text: 3000 bytes at 200 give 15, where the 3029
    // bytes with the marker would give 16. The chunk size asked for has no effect on them.
    EXPECT_EQ(parts_column(l[6]), c.rows);
  }
}

TEST(Zezezedav, FourRowsOfTheMarkerCase) {
  std::string big = "[[zezezedav]] chunk_size=600 ecc=q label=book\n";
  big.resize(5000, 'x');
  const auto l = lines_of(*zezezedav::ZezezedavTile().render(TileInput{"p1", "", big}));
  EXPECT_EQ(l[6],
            "<table><tr><th>part size</th><th>parts</th><th>at that size</th></tr>"
            "<tr><td>200 B</td><td>25</td><td>printed grid</td></tr>"
            "<tr><td>400 B</td><td>13</td><td>scannable set</td></tr>"
            "<tr><td>800 B</td><td>7</td><td>scannable set</td></tr>"
            "<tr><td>1200 B</td><td>5</td><td>scannable set</td></tr></table>");
  // The marker's label fills the value, while the placeholder stays fixed.
  EXPECT_EQ(l[11], "  <label>label <input type=\"text\" name=\"label\" value=\"book\" size=\"14\" "
                   "placeholder=\"playbook\"></label>");
}

TEST(Zezezedav, DetectionNoteAndBlank) {
  zezezedav::ZezezedavTile kind;
  // Blank covers more than ASCII: the last text is one three-byte space character.
  for (std::string blank : {"", "  \n\t\r\n", "\xe3\x80\x80"}) {
    EXPECT_FALSE(kind.detect(blank));
    // Blank text is the one input here that gets no page at all; plain text without a marker is
    // drawn but not detected.
    EXPECT_FALSE(kind.render(TileInput{"p", "", blank}).has_value());
    EXPECT_EQ(*kind.detect_answer(TileInput{"p", "", blank}), (Json{{"is_zezezedav", "false"}}));
  }
  const std::string frames = "intro\n  LC1|1/2|aa|x|AAAA\n\tLC1|2/2|bb|x|BBBB\nLC2|x";
  // No marker line is present, so the LC1 lines alone are enough for detection.
  EXPECT_TRUE(kind.detect(frames));
  const auto l = lines_of(*kind.render(TileInput{"p", "", frames}));
  // Leading blanks and tabs are allowed before "LC1|", and "LC2|x" is not counted, which leaves 2.
  EXPECT_EQ(l[3], "<p class=\"note\">This paste carries 2 <code>LC1</code> symbol(s) — copy the whole set into the "
                  "verify box below, one line each.</p>");
  EXPECT_EQ(l[1], "<div class=\"lc-head\"><b>zezezedav</b> <span class=\"lc-dim\">50 B · 50 chars · 4 non-empty "
                  "lines</span></div>");
  const auto n = lines_of(*kind.render(TileInput{"p", "", "é\n\nx"}));
  // With no LC1 line the note is an empty line, not a missing one, so the indexes after it still
  // hold.
  EXPECT_EQ(n[3], "");
  // The two-byte letter makes 5 bytes of 4 characters, line feeds included in both.
  EXPECT_TRUE(has(n[1], ">5 B · 4 chars · 2 non-empty lines<"));
  auto answer = kind.detect_answer(TileInput{"p", "", frames});
  EXPECT_EQ((*answer)["tile_html"], *kind.render(TileInput{"p", "", frames}));
  EXPECT_FALSE(kind.action_answer("split", TileInput{}).has_value());
  // A marker line ending in CR LF counts its length without the CR, plus one.
  EXPECT_EQ(zezezedav::marker_config("[[zezezedav]] a=1\r\nbody").header_len, 18u);
  // Pairs from every marker line, in order; the first chunk_size wins.
  const zezezedav::Pairs want = {{"chunk_size", "64"}, {"", "v"}, {"k", ""}, {"chunk_size", "128"}};
  // A word without "=", here "w", is dropped, but an empty key or an empty value is kept, and so
  // are repeated keys. The second marker also shows that no blank is needed after the brackets.
  EXPECT_EQ(zezezedav::marker_config("[[zezezedav]] chunk_size=64 =v k= w\nx\n[[zezezedav]]chunk_size=128").pairs,
            want);
  EXPECT_EQ(zezezedav::chunk_size(want), 64u);
  // The apostrophe is left as it is, so escaped text may only go into attributes in double quotes,
  // as the page writes them.
  EXPECT_EQ(zezezedav::escape("<a href='x'>&\"</a>"), "&lt;a href='x'&gt;&amp;&quot;&lt;/a&gt;");
}

TEST(Zezezedav, IdsBaseAndFixedLines) {
  zezezedav::ZezezedavTile kind;
  // The id holds a quote, a blank, angle brackets, a backslash and a slash because it is written
  // in three ways: HTML-escaped in attributes, percent-encoded in the form's path and as a script
  // literal. The base ends in two slashes, both of which must go before "/api" is added.
  const auto l = lines_of(*kind.render(TileInput{"it's <a>\\/", "/pastebin//", "[[zezezedav]] label=\"x\"\n"}));
  ASSERT_EQ(l.size(), 53u);
  EXPECT_EQ(l[0], "<div class=\"lc\" id=\"lc-it's &lt;a&gt;\\/\">");
  // The slash becomes "%2F", which keeps the id a single path segment. The target has to equal the
  // iframe's name checked below, or the answer would not open in that frame.
  EXPECT_EQ(l[8], "<form class=\"lc-form\" method=\"post\" action=\"/pastebin/api/zezezedav/split/"
                  "it%27s%20%3Ca%3E%5C%2F?format=html\" target=\"lc-out-it's &lt;a&gt;\\/\">");
  // Quotes around a marker value are not taken off; they belong to the label.
  EXPECT_EQ(l[11], "  <label>label <input type=\"text\" name=\"label\" value=\"&quot;x&quot;\" size=\"14\" "
                   "placeholder=\"playbook\"></label>");
  EXPECT_EQ(l[14], "<form class=\"lc-form\" method=\"post\" action=\"/pastebin/api/zezezedav/verify\" "
                   "target=\"lc-out-it's &lt;a&gt;\\/\">");
  EXPECT_EQ(l[19], "<iframe name=\"lc-out-it's &lt;a&gt;\\/\" class=\"lc-out\" title=\"zezezedav output\"></iframe>");
  // The angle brackets are written as \x3c and \x3e, since an id containing "</script>" would
  // otherwise end the script element early.
  EXPECT_EQ(l[27], "  var root = document.getElementById('lc-it\\x27s \\x3ca\\x3e\\\\/');");
  const std::vector<std::string> fixed = {
      "<script>",
      "/* The split and verify forms post to tessoran itself. That is",
      "   127.0.0.1:8870 on this host, and /pastebin/tile-api on the pastebin's own",
      "   origin (nginx forwards it). A page that names 127.0.0.1 while being read",
      "   anywhere else posts to the reader's machine, so the address is chosen from",
      "   where the page came from — the forms themselves are unchanged. */",
      "(function () {",
  };
  EXPECT_EQ(std::vector<std::string>(l.begin() + 20, l.begin() + 27), fixed);
  // The script stands after the forms and inside the root element, so both exist when it runs. It
  // keeps an action from "/api/zezezedav/" onwards and puts the chosen base in front: under
  // /pastebin, "/pastebin/api/zezezedav/verify" becomes "/pastebin/tile-api/api/zezezedav/verify".
  const std::vector<std::string> tail = {
      "  if (!root) return;",
      "  var base = location.pathname.indexOf('/pastebin') === 0 ? '/pastebin/tile-api' : 'http://127.0.0.1:8870';",
      "  var forms = root.querySelectorAll('form');",
      "  for (var i = 0; i < forms.length; i++) {",
      "    var a = forms[i].getAttribute('action') || '';",
      "    var at = a.indexOf('/api/zezezedav/');",
      "    if (at >= 0) forms[i].action = base + a.slice(at);",
      "  }",
      "  var viz = root.querySelector('[data-lc-viz]');",
      "  if (viz) viz.src = base + '/api/zezezedav/viz.svg';",
      "})();",
      "</script>",
      "</div>",
      "<style>",
      ".lc{border:1px solid #2a2a44;border-radius:8px;padding:12px;margin:10px 0;background:#12121f;color:#dde;font:13px/1.45 system-ui,sans-serif}",
      ".lc-head b{color:#7cf}.lc-dim{color:#889}.lc-verdict{color:#fdb;margin:6px 0}",
      ".lc table{border-collapse:collapse;margin:6px 0;font-size:12px}.lc td,.lc th{padding:2px 10px;border-bottom:1px solid #26263c;text-align:left;font-weight:400}",
      ".lc-form{display:flex;gap:8px;flex-wrap:wrap;align-items:center;margin:8px 0}",
      ".lc-form input,.lc-form select,.lc-form textarea{background:#0b0b14;color:#dde;border:1px solid #334;border-radius:4px;padding:3px 6px;font:12px ui-monospace,monospace}",
      ".lc-wide{flex:1 1 100%}.lc-wide textarea{width:100%}",
      ".lc-form button{background:#4af;color:#021;border:none;border-radius:4px;padding:5px 12px;font-weight:600;cursor:pointer}",
      ".lc-out{width:100%;min-height:0;border:1px solid #26263c;border-radius:6px;background:#fff;margin-top:6px;height:120px}",
      ".lc-math summary{cursor:pointer;color:#7cf}",
      ".lc-viz{width:100%;max-width:640px;border:1px solid #26263c;border-radius:6px;display:block;margin:6px 0;background:#12121f}",
      "</style>",
  };
  // Running to the end also pins that "</style>" is the last line, with no line feed after it.
  EXPECT_EQ(std::vector<std::string>(l.begin() + 28, l.end()), tail);
  // The image has no src in the markup; the script finds it by data-lc-viz and sets the address
  // once the base is known.
  const std::vector<std::string> middle = {
      "<img class=\"lc-viz\" data-lc-viz alt=\"chunks per day\" loading=\"lazy\">",
      "<details class=\"lc-math\"><summary>arithmetic</summary>",
  };
  EXPECT_EQ(std::vector<std::string>(l.begin() + 4, l.begin() + 6), middle);
  // These are the same four capacities that the verdicts are measured against.
  EXPECT_EQ(l[7], "<p class=\"lc-dim\">one symbol holds: <td><b>L</b> 2953 B</td><td><b>M</b> 2331 B</td>"
                  "<td><b>Q</b> 1663 B</td><td><b>H</b> 1273 B</td></p></details>");
  EXPECT_EQ(l[15], "  <label class=\"lc-wide\">symbols, one <code>LC1</code> line each <textarea name=\"chunks\" "
                   "rows=\"4\" placeholder=\"LC1|1/2|000000000000|playbook|I2J0YXBw...\"></textarea></label>");
  // A line feed in the id stays inside the literal.
  const std::string nl = *kind.render(TileInput{"a\nb", "", "x"});
  // A raw line feed would break the quoted literal, so it is written as the two characters \n.
  EXPECT_TRUE(has(nl, "getElementById('lc-a\\nb');"));
  // An empty base leaves the path starting at "/api".
  EXPECT_TRUE(has(nl, "action=\"/api/zezezedav/split/a%0Ab?format=html\""));
}

}  // namespace
