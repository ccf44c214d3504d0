// The lean, rust-eval and screenshot kinds and the lean report page, from
// their edge cases, each card with one whole hand-written golden.
#include <gtest/gtest.h>

#include "tessoran/tiles/catalogue.hpp"
#include "tessoran/tiles/lean.hpp"
#include "tessoran/tiles/rust_eval.hpp"
#include "tessoran/tiles/screenshot.hpp"

namespace {

using namespace tessoran::tiles;

// The search is exact and byte by byte, so case, spacing and entity spelling in the part must
// match the rendered markup. An empty part is found at position 0 and counts as present.
bool has(const std::string& s, std::string_view part) { return s.find(part) != std::string::npos; }

// Flattens the kind and name pairs in their given order, so one string comparison covers order,
// count and spelling. Each pair adds its own semicolon: a name that ends in one shows up doubled,
// as {"struct", "P(String);"} becomes "struct P(String);;".
std::string decls(const std::vector<std::pair<std::string, std::string>>& d) {
  std::string out;
  for (const auto& [k, n] : d) out += k + " " + n + ";";
  return out;
}

// The cases show that neither half is enough alone: "def x" followed by "y" has a declaration and
// "x := 1" has an assignment, and both are refused. An assignment is not required, though, since
// the axiom and the theorem with "by" on its own line are detected without one. A tab after "def",
// a bare "def" and "private def" are not counted as declarations, while "noncomputable", "partial"
// and "unsafe" in front of "def" are accepted.
TEST(Lean, SurfaceAndDetection) {
  std::string twenty;
  // Each pass adds one declaration on one line, which gives 20 of both. The last newline must not
  // add a line.
  for (int i = 0; i < 20; ++i) twenty += "def f" + std::to_string(i) + " := " + std::to_string(i) + "\n";
  struct Case {
    std::string text;
    bool detected;
    // Expected listing in the form that decls() produces. It stops at twelve entries, so the text
    // of twenty definitions ends at f11. A declaration without a readable name is left out: "def
    // {x} := 1" is counted but not listed.
    std::string decls;
    // The declaration count is not capped like the listing and stays 20 for twenty definitions.
    // The line count skips lines that start as comments: of the five lines in the "-- c" case,
    // just the indented x and the def count, so even a lone "/" is passed over. Indented lines and
    // "#check 1" do count.
    std::uint64_t declarations, lines;
    // Module names in order of first appearance. From "import A.B,", "import A.B", "import C D"
    // and "import   ,," come A.B and C: the trailing comma is dropped, the repeat is merged, just
    // the first word of a line is taken, and a line of commas yields nothing.
    std::vector<std::string> imports;
  } cases[] = {
      {"theorem t : 1 = 1 := rfl", true, "theorem t;", 1, 1, {}},
      {"def f (x : Nat) := x\ndef g: Nat := 1\nnoncomputable def h := 0", true, "def f;def g;def h;", 3, 3, {}},
      {"def x\ny", false, "def x;", 1, 2, {}},
      {"x := 1", false, "", 0, 1, {}},
      {"import A.B,\nimport A.B\nimport C D\nimport   ,,\ntheorem t : True := by trivial", true, "theorem t;", 1, 5,
       {"A.B", "C"}},
      {twenty, true, "def f0;def f1;def f2;def f3;def f4;def f5;def f6;def f7;def f8;def f9;def f10;def f11;", 20, 20,
       {}},
      {"-- c\n/- block -/\n/\n  x\ndef a := 1", true, "def a;", 1, 2, {}},
      {"def\tf := 1\ndef\nprivate def f := 1\n#check 1", false, "", 0, 4, {}},
      {"\t def {x} := 1\r\npartial def p(n) := n\r\nunsafe def u:=1\r\n", true, "def p;def u;", 3, 3, {}},
      {"abbrev X := Nat\n#eval 1", true, "abbrev X;", 1, 2, {}},
      {"axiom ax : ∀ n, n = n", true, "axiom ax;", 1, 1, {}},
      {"theorem t : p\n  by\nexact h", true, "theorem t;", 1, 3, {}},
  };
  for (const Case& c : cases) {
    // The trace puts the input text into the message of a failing expectation below, which
    // otherwise could not tell one case from the next.
    SCOPED_TRACE(c.text);
    const lean::Surface s = lean::surface(c.text);
    EXPECT_EQ(decls(s.decls), c.decls);
    EXPECT_EQ(s.declarations, c.declarations);
    EXPECT_EQ(s.lines, c.lines);
    EXPECT_EQ(s.imports, c.imports);
    // Detection is checked on the raw text here and again through render on the next lines, so the
    // two cannot drift apart: a card must exist exactly when is_lean says yes.
    EXPECT_EQ(lean::is_lean(c.text), c.detected);
    lean::LeanTile kind;
    EXPECT_EQ(kind.render(TileInput{"p1", "/pastebin", c.text}).has_value(), c.detected);
    if (!c.detected) {
      // A refusal is still an answer, which is why the optional is dereferenced directly. It
      // carries the one key, with the text "false" and not a JSON boolean, and no card markup.
      EXPECT_EQ(*kind.detect_answer(TileInput{"p1", "", c.text}), (Json{{"is_lean", "false"}}));
    }
  }
}

// Covers the parts of the card that vary with the counts, then the two ways a paste id is encoded:
// percent-encoding in the form address and HTML escaping in the frame name.
TEST(Lean, HeadingNoteAndIds) {
  std::string twelve, twenty;
  // Twelve is the boundary: the note is already expected when the listing is exactly full,
  // although no declaration has been left out.
  for (int i = 0; i < 12; ++i) twelve += "def f" + std::to_string(i) + " := 1\n";
  for (int i = 0; i < 20; ++i) twenty += "def f" + std::to_string(i) + " := 1\n";
  lean::LeanTile kind;
  const std::string one = *kind.render(TileInput{"p1", "", "theorem t : 1 = 1 := rfl"});
  // Both nouns are singular at one. The leading ">" and the closing tag pin the whole heading, so
  // a stray plural or extra text would fail.
  EXPECT_TRUE(has(one, ">🎓 Lean · 1 declaration · 1 line</h3>"));
  EXPECT_FALSE(has(one, "first 12 shown"));
  EXPECT_TRUE(has(one, ">imports nothing</p>"));
  const std::string t12 = *kind.render(TileInput{"p1", "", twelve});
  EXPECT_TRUE(has(t12, "first 12 shown"));
  const std::string t20 = *kind.render(TileInput{"p1", "", twenty});
  EXPECT_TRUE(has(t20, ">🎓 Lean · 20 declarations · 20 lines</h3>"));
  EXPECT_TRUE(has(t20, "first 12 shown"));
  // Names count from f0, so f12 is the thirteenth and the first one past the cap. The code tags
  // keep the search to a whole table entry.
  EXPECT_FALSE(has(t20, "<code>f12</code>"));
  const std::string odd = *kind.render(TileInput{"a<b/../c?d#e'", "", "theorem t : 1 = 1 := rfl"});
  // The id must stay one path segment, so "/" becomes %2F, and "?" and "#" are encoded too, or
  // they would begin a query or a fragment. The dots stay as they are, because without a real
  // slash beside them ".." is no step up the path.
  EXPECT_TRUE(has(odd, "action=\"/api/lean/scan/a%3Cb%2F..%2Fc%3Fd%23e%27\""));
  EXPECT_TRUE(has(odd, "action=\"/api/lean/disassemble/a%3Cb%2F..%2Fc%3Fd%23e%27\""));
  // Form target and iframe name must decode to the same string, otherwise the browser would open
  // the response in a new window instead of the frame. They are therefore HTML-escaped alike and
  // not percent-encoded.
  EXPECT_TRUE(has(odd, "target=\"lean-output-a&lt;b/../c?d#e&#x27;\""));
  EXPECT_TRUE(has(odd, "<iframe name=\"lean-output-a&lt;b/../c?d#e&#x27;\""));
  // Catches an unescaped copy of the id anywhere in the card, including places the searches above
  // do not name.
  EXPECT_FALSE(has(odd, "a<b"));
  // Names taken from the paste text need escaping as much as the id does. Here angle brackets are
  // accepted as part of both an import and a declaration name.
  const std::string esc = *kind.render(TileInput{"p", "", "import <x>\ndef <b> := 1"});
  EXPECT_TRUE(has(esc, "<code>&lt;x&gt;</code>"));
  EXPECT_TRUE(has(esc, "<code>&lt;b&gt;</code>"));
}

// Compares the card byte for byte, so a change to spacing, attribute order or colours has to be
// made in this golden as well.
TEST(Lean, WholeCard) {
  lean::LeanTile kind;
  // The text has four lines, one of them blank, and the heading expects 3. With a single
  // declaration no "first 12 shown" note appears, so the imports paragraph follows the table
  // directly.
  const std::string got = *kind.render(TileInput{"lean-7", "/pastebin", "import Mathlib\nimport Std\n\ntheorem t : 1 = 1 := rfl\n"});
  const std::string want =
      "<div class=\"lean-tile\" style=\"background:#111a2e;border:1px solid #65c3ff;border-radius:8px;padding:15px;margin:15px 0;font-family:monospace\">\n"
      "<h3 style=\"color:#65c3ff;margin:0 0 10px 0\">🎓 Lean · 1 declaration · 3 lines</h3>\n"
      "<table style=\"width:100%;border-collapse:collapse;font-size:12px\"><tr><td style=\"padding:2px 8px;border-bottom:1px solid #233;color:#9ab\">theorem</td><td style=\"padding:2px 8px;border-bottom:1px solid #233\"><code>t</code></td></tr></table>\n"
      "<p style=\"color:#889;margin:6px 0 0 0;font-size:11px\">imports: <code>Mathlib</code> <code>Std</code></p>\n"
      "<div style=\"display:flex;gap:10px;flex-wrap:wrap;margin-top:10px\">\n"
      "<form method=\"post\" action=\"/api/lean/scan/lean-7\" target=\"lean-output-lean-7\" style=\"margin:0\"><button style=\"background:#65c3ff;color:#032;border:none;padding:8px 16px;border-radius:4px;cursor:pointer\">🔍 Security scan</button></form>"
      "<form method=\"post\" action=\"/api/lean/build/lean-7\" target=\"lean-output-lean-7\" style=\"margin:0\"><button style=\"background:#8ad;color:#032;border:none;padding:8px 16px;border-radius:4px;cursor:pointer\">🔨 Build olean</button></form>"
      "<form method=\"post\" action=\"/api/lean/disassemble/lean-7\" target=\"lean-output-lean-7\" style=\"margin:0\"><button style=\"background:#9c9;color:#032;border:none;padding:8px 16px;border-radius:4px;cursor:pointer\">🧩 Disassemble</button></form>\n"
      "</div>\n"
      "<iframe name=\"lean-output-lean-7\" title=\"lean output\" style=\"width:100%;height:320px;border:0;background:#0d1220;border-radius:4px;margin-top:10px;display:block\"></iframe>\n"
      "<p style=\"color:#778;font-size:11px;margin:8px 0 0 0\">compiling and reading oleans run in <code>dazu-provenor.service</code> (127.0.0.1:8873); the buttons report what it found</p>\n"
      "</div>";
  EXPECT_EQ(got, want);
}

// The page frame is cut at the places where the action goes in: this piece stops inside the title,
// the action follows, and kStyle closes the title and opens the paragraph that starts with the
// verdict. These are std::string objects so that a plain const char* action can be appended with
// +.
const std::string kHead =
    "<!DOCTYPE html><html><head><meta charset=\"UTF-8\"><title>lean ";
const std::string kStyle =
    "</title><style>body{background:#0d0d1a;color:#eee;font-family:ui-monospace,monospace;margin:0;padding:10px}"
    "table td,table th{font-size:11px}</style></head><body><div style=\"font-family:monospace;font-size:12px\">"
    "<p style=\"margin:0 0 8px 0\">";
// Expected when "ok" is the JSON boolean true. The text "true", a missing key and an answer that
// is not an object all lead to kFailed.
const std::string kOk = "<span style=\"color:#6c9;font-weight:bold\">ok</span>";
const std::string kFailed = "<span style=\"color:#f77;font-weight:bold\">failed</span>";
// Closes the div that kStyle opens. The paragraph opened there is closed by each body, since
// tables and further paragraphs come after it.
const std::string kTail = "</div></body></html>";

// The answers are deliberately uneven, to fix how a field of the wrong type is shown. In the
// second scan the counts -1, 2.5 and "3" become 0, while 4.0 lines becomes 4. A numeric text or
// severity becomes empty, and a missing line becomes 0. For times, an absent or negative "millis"
// reads "no time", but 0 reads "0 ms". The reuse note needs "cached" to be the boolean true, so
// "yes" does not bring it out.
TEST(LeanReport, Pages) {
  // The body runs from the verdict to just before kTail. Adjacent literals are joined before the +
  // applies, so one + after kOk or kFailed is enough for the whole literal.
  struct Case {
    // Goes into both the title and the expected message unescaped, so the actions listed here must
    // be free of markup characters. The separate test with angle brackets covers the others.
    const char* action;
    // For disassemble, a missing "extern_" and the value "-" both show a plain dash, while
    // "lean_g" is highlighted in red. Only the safety "safe" among these rows is green; "unsafe"
    // and a number are yellow, the number shown as "-". An empty answer still gets the table with
    // its header row.
    const char* answer;
    std::string body;  // after the verdict and the action span
  } cases[] = {
      {"scan",
       R"({"ok":true,"counts":{"high":1},"lines":12,"findings":[{"severity":"high","line":3,"rule":"sorry","detail":"d","text":"t"}]})",
       kOk + " · <span style=\"color:#9ab\">scan</span> · 1 high / 0 medium / 0 info · 12 non-empty lines</p>"
             "<table style=\"width:100%;border-collapse:collapse\"><tr><td style=\"padding:2px 6px;color:#9ab\">3</td>"
             "<td style=\"padding:2px 6px;color:#f77\">high</td><td style=\"padding:2px 6px\"><code title=\"d\">sorry"
             "</code></td><td style=\"padding:2px 6px;color:#ccd;overflow-wrap:anywhere\">t</td></tr></table>"},
      {"scan", R"({"counts":{"high":-1,"medium":2.5,"info":"3"},"lines":4.0,"findings":[{"severity":"medium","rule":"<r>","detail":"\"q'","text":7},{"severity":1}]})",
       kFailed + " · <span style=\"color:#9ab\">scan</span> · 0 high / 0 medium / 0 info · 4 non-empty lines</p>"
                 "<table style=\"width:100%;border-collapse:collapse\"><tr><td style=\"padding:2px 6px;color:#9ab\">0"
                 "</td><td style=\"padding:2px 6px;color:#fc6\">medium</td><td style=\"padding:2px 6px\"><code "
                 "title=\"&quot;q&#x27;\">&lt;r&gt;</code></td><td style=\"padding:2px 6px;color:#ccd;"
                 "overflow-wrap:anywhere\"></td></tr><tr><td style=\"padding:2px 6px;color:#9ab\">0</td><td "
                 "style=\"padding:2px 6px;color:#9ab\"></td><td style=\"padding:2px 6px\"><code title=\"\"></code>"
                 "</td><td style=\"padding:2px 6px;color:#ccd;overflow-wrap:anywhere\"></td></tr></table>"},
      {"scan", "[1,2]",
       kFailed + " · <span style=\"color:#9ab\">scan</span> · 0 high / 0 medium / 0 info · 0 non-empty lines</p>"
                 "<table style=\"width:100%;border-collapse:collapse\"></table>"},
      {"build", "{}", kFailed + " · <span style=\"color:#9ab\">build</span> · no time · <code>0</code> bytes</p>"},
      {"build", R"({"ok":"true","millis":-3})",
       kFailed + " · <span style=\"color:#9ab\">build</span> · no time · <code>0</code> bytes</p>"},
      {"build", R"({"ok":true,"millis":1500,"cached":true,"olean_bytes":2048})",
       kOk + " · <span style=\"color:#9ab\">build</span> · 1500 ms (reused a build with the same bytes) · "
             "<code>2048</code> bytes</p>"},
      {"disassemble",
       R"({"millis":0,"cached":"yes","module":"M<1>","declarations":[{"kind":"def","name":"f","safety":"safe","type":"Nat"},{"kind":"opaque","name":"g","safety":"unsafe","extern_":"lean_g"},{"safety":3,"extern_":"-"}]})",
       kFailed + " · <span style=\"color:#9ab\">disassemble</span> · 0 ms · <code>0</code> bytes</p>"
                 "<p style=\"margin:0 0 6px 0;color:#9ab\">module <code>M&lt;1&gt;</code> · 3 declaration(s) in the "
                 "olean</p><table style=\"width:100%;border-collapse:collapse\"><tr><th style=\"text-align:left;"
                 "color:#889;font-weight:normal\">kind</th><th style=\"text-align:left;color:#889;font-weight:normal\">"
                 "name</th><th style=\"text-align:left;color:#889;font-weight:normal\">safety</th><th style=\""
                 "text-align:left;color:#889;font-weight:normal\">extern</th><th style=\"text-align:left;color:#889;"
                 "font-weight:normal\">type</th></tr>"
                 "<tr><td style=\"padding:2px 6px;color:#9ab\">def</td><td style=\"padding:2px 6px\"><code>f</code>"
                 "</td><td style=\"padding:2px 6px;color:#6c9\">safe</td><td style=\"padding:2px 6px;color:#ccd\">-"
                 "</td><td style=\"padding:2px 6px;color:#99a;overflow-wrap:anywhere\">Nat</td></tr>"
                 "<tr><td style=\"padding:2px 6px;color:#9ab\">opaque</td><td style=\"padding:2px 6px\"><code>g"
                 "</code></td><td style=\"padding:2px 6px;color:#fc6\">unsafe</td><td style=\"padding:2px 6px;"
                 "color:#f77\">lean_g</td><td style=\"padding:2px 6px;color:#99a;overflow-wrap:anywhere\"></td></tr>"
                 "<tr><td style=\"padding:2px 6px;color:#9ab\"></td><td style=\"padding:2px 6px\"><code></code></td>"
                 "<td style=\"padding:2px 6px;color:#fc6\">-</td><td style=\"padding:2px 6px;color:#ccd\">-</td><td "
                 "style=\"padding:2px 6px;color:#99a;overflow-wrap:anywhere\"></td></tr></table>"},
      {"disassemble", "{}",
       kFailed + " · <span style=\"color:#9ab\">disassemble</span> · no time · <code>0</code> bytes</p>"
                 "<p style=\"margin:0 0 6px 0;color:#9ab\">module <code></code> · 0 declaration(s) in the olean</p>"
                 "<table style=\"width:100%;border-collapse:collapse\"><tr><th style=\"text-align:left;color:#889;"
                 "font-weight:normal\">kind</th><th style=\"text-align:left;color:#889;font-weight:normal\">name</th>"
                 "<th style=\"text-align:left;color:#889;font-weight:normal\">safety</th><th style=\"text-align:left;"
                 "color:#889;font-weight:normal\">extern</th><th style=\"text-align:left;color:#889;font-weight:"
                 "normal\">type</th></tr></table>"},
      {"verify",
       R"({"ok":true,"diagnostics":[{"line":0,"severity":"error","message":"a<b"},{"line":4,"severity":"warning","message":"m"},{"line":2,"column":7,"severity":"info"}]})",
       kOk + " · <span style=\"color:#9ab\">verify</span> · unknown action verify</p>"
             "<p style=\"margin:8px 0 2px 0;color:#889\">diagnostics</p><table style=\"width:100%;"
             "border-collapse:collapse\"><tr><td style=\"padding:2px 6px;color:#9ab\">-</td><td style=\"padding:2px "
             "6px;color:#f77\">error</td><td style=\"padding:2px 6px;color:#ccd;overflow-wrap:anywhere\">a&lt;b</td>"
             "</tr><tr><td style=\"padding:2px 6px;color:#9ab\">4:0</td><td style=\"padding:2px 6px;color:#fc6\">"
             "warning</td><td style=\"padding:2px 6px;color:#ccd;overflow-wrap:anywhere\">m</td></tr><tr><td "
             "style=\"padding:2px 6px;color:#9ab\">2:7</td><td style=\"padding:2px 6px;color:#9ab\">info</td><td "
             "style=\"padding:2px 6px;color:#ccd;overflow-wrap:anywhere\"></td></tr></table>"},
      {"build", R"({"diagnostics":[]})",
       kFailed + " · <span style=\"color:#9ab\">build</span> · no time · <code>0</code> bytes</p>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.action) + " " + c.answer);
    // The answer is parsed first, so each case must be valid JSON even where its shape is
    // unexpected, as with the array [1,2].
    EXPECT_EQ(lean::report_page(c.action, Json::parse(c.answer)), kHead + c.action + kStyle + c.body + kTail);
  }
}

// The action appears in three places, the title, the coloured span and the "unknown action" text,
// and must be escaped in each of them.
TEST(LeanReport, ActionWithAngleBrackets) {
  const std::string got = lean::report_page("<x>", Json::parse("{}"));
  EXPECT_EQ(got, kHead + "&lt;x&gt;" + kStyle + kFailed +
                     " · <span style=\"color:#9ab\">&lt;x&gt;</span> · unknown action &lt;x&gt;</p>" + kTail);
}

// A "use" line alone is enough for detection and adds no item, whereas "fn f() {}" has an item and
// is refused. In the last case "pub fn" and "impl<T>" lines are not listed, which leaves five
// items. Names end differently by kind: the function keeps "g<T>" and stops at the parenthesis,
// while the struct keeps "P(String);" whole.
TEST(RustEval, ItemsAndDetection) {
  // The "use" line makes both texts detectable without adding to the item count, so they hold
  // fifteen and twelve items.
  std::string fifteen = "use a::b;\n", twelve = "use a::b;\n";
  for (int i = 0; i < 15; ++i) fifteen += "fn f" + std::to_string(i) + "() {}\n";
  for (int i = 0; i < 12; ++i) twelve += "fn f" + std::to_string(i) + "() {}\n";
  struct Case {
    std::string text;
    bool detected;
    std::string decls;
    // Unlike the Lean heading, this one counts the listed items, so fifteen functions still read
    // "12 items".
    std::string heading;
    // True from exactly twelve items on, the same boundary as on the Lean card.
    bool note;
  } cases[] = {
      {"fn main() { let x = 1; if x == 1 {} }", true, "fn main;", "🦀 Rust · 1 item", false},
      {"use std::io;", true, "", "🦀 Rust · 0 items", false},
      {"fn f() {}", false, "fn f;", "", false},
      {fifteen, true, "fn f0;fn f1;fn f2;fn f3;fn f4;fn f5;fn f6;fn f7;fn f8;fn f9;fn f10;fn f11;", "🦀 Rust · 12 items",
       true},
      {twelve, true, "fn f0;fn f1;fn f2;fn f3;fn f4;fn f5;fn f6;fn f7;fn f8;fn f9;fn f10;fn f11;", "🦀 Rust · 12 items",
       true},
      {"use std::fmt;\n   struct S { a: bool }", true, "struct S;", "🦀 Rust · 1 item", false},
      {"pub fn f() {}\nimpl<T> X {}\nfn g<T>(x: T)\nstruct P(String);\nimpl Display for P {\nenum E{A}\ntrait T:: {}",
       true, "fn g<T>;struct P(String);;impl Display;enum E;trait T::;", "🦀 Rust · 5 items", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(decls(rust_eval::surface(c.text).decls), c.decls);
    EXPECT_EQ(rust_eval::is_rust(c.text), c.detected);
    rust_eval::RustEvalTile kind;
    auto html = kind.render(TileInput{"p1", "/pastebin", c.text});
    // ASSERT rather than EXPECT, because the checks below dereference the card. A mismatch ends
    // the test here instead of reading an empty optional.
    ASSERT_EQ(html.has_value(), c.detected);
    if (!c.detected) {
      EXPECT_EQ(*kind.detect_answer(TileInput{"p1", "", c.text}), (Json{{"is_rust", "false"}}));
      continue;
    }
    EXPECT_TRUE(has(*html, ">" + c.heading + "</h3>"));
    // Comparing with the flag checks both directions: the note must be present for full listings
    // and absent for short ones.
    EXPECT_EQ(has(*html, "first 12 shown"), c.note);
  }
  rust_eval::RustEvalTile kind;
  // Action names are matched with their case, so "Eval" gets no answer at all, while "eval" gets
  // one with an error status.
  EXPECT_FALSE(kind.action_answer("Eval", TileInput{}).has_value());
  // An empty input suffices, since the reply does not run the paste but names the route that does.
  // Comparing the dumped text also fixes the order of the keys.
  EXPECT_EQ(kind.action_answer("eval", TileInput{})->dump(),
            R"j({"output":"eval runs in dazu-rust-worker.service: POST /api/rust-eval/<paste_id> — compile and run","status":"error"})j");
  const std::string odd = *kind.render(TileInput{"a<b/c'", "", "use std::io;"});
  // The same split as on the Lean card: percent-encoded in the address, HTML-escaped in the target
  // and in the frame name it has to match.
  EXPECT_TRUE(has(odd, "action=\"/api/rust-eval/eval/a%3Cb%2Fc%27\" target=\"rust-output-a&lt;b/c&#x27;\""));
  EXPECT_TRUE(has(odd, "<iframe name=\"rust-output-a&lt;b/c&#x27;\""));
}

TEST(RustEval, WholeCard) {
  rust_eval::RustEvalTile kind;
  // Three lines give two items, as "use" is not listed. The name "<S>" checks escaping inside the
  // complete card.
  const std::string got = *kind.render(TileInput{"r-1", "/pastebin", "use std::io;\nstruct <S> {}\nfn main() {}\n"});
  const std::string want =
      "<div class=\"rust-tile\" style=\"background:#111a2e;border:1px solid #c586c0;border-radius:8px;padding:15px;margin:15px 0;font-family:monospace\">\n"
      "<h3 style=\"color:#c586c0;margin:0 0 10px 0\">🦀 Rust · 2 items</h3>\n"
      "<table style=\"width:100%;border-collapse:collapse;font-size:12px\">"
      "<tr><td style=\"padding:2px 8px;border-bottom:1px solid #233;color:#9ab\">struct</td><td style=\"padding:2px 8px;border-bottom:1px solid #233\"><code>&lt;S&gt;</code></td></tr>"
      "<tr><td style=\"padding:2px 8px;border-bottom:1px solid #233;color:#9ab\">fn</td><td style=\"padding:2px 8px;border-bottom:1px solid #233\"><code>main</code></td></tr></table>\n"
      "\n"
      "<div style=\"display:flex;gap:10px;flex-wrap:wrap;margin-top:10px\">\n"
      "<form method=\"post\" action=\"/api/rust-eval/eval/r-1\" target=\"rust-output-r-1\" style=\"margin:0\"><button style=\"background:#c586c0;color:#032;border:none;padding:8px 16px;border-radius:4px;cursor:pointer\">▶️ Eval</button></form>\n"
      "</div>\n"
      "<iframe name=\"rust-output-r-1\" title=\"rust output\" style=\"width:100%;height:240px;border:0;background:#0d1220;border-radius:4px;margin-top:10px;display:block\"></iframe>\n"
      "<p style=\"color:#778;font-size:11px;margin:8px 0 0 0\">compiling and running in <code>dazu-rust-worker.service</code> (127.0.0.1:?" "?); the buttons report what it found</p>\n"
      "</div>";
  EXPECT_EQ(got, want);
}

// The first "tile" line that has a value decides. A line with no value, or with just quotes, is
// passed over, so "tile= y" is reached in the last case. A value with further words or markup ends
// in "this paste", even when a good line follows, as "tile: lean tile" before "tile: lean" shows.
// Both ":" and "=" separate, with blanks allowed before them; "tile- x" and "tiles:" do not match.
// Mixed layers of quotes are stripped.
TEST(Screenshot, TargetsAndIds) {
  struct Case {
    const char* text;
    const char* target;
  } cases[] = {
      {"[[screenshot]]\ntile: lean", "lean"},
      {"- tile = 'rust-eval'", "rust-eval"},
      {"tile:\n  tile: pipelight", "pipelight"},
      {"tile: lean tile\ntile: lean", "this paste"},
      {"tile: <b>", "this paste"},
      {"tiles: lean", "this paste"},
      {"no target here", "this paste"},
      {"tile : \"\"'a.b_c-1'\"\"", "a.b_c-1"},
      {"tile\t= x\r\n", "x"},
      {"tile- x\ntile:\"\"\ntile= y", "y"},
  };
  for (const Case& c : cases) EXPECT_EQ(screenshot::target(c.text), c.target) << c.text;
  EXPECT_EQ(screenshot::safe_id("a/b c"), "a-b-c");
  // One dash for a letter that takes two bytes in UTF-8. As the next check gives three dashes for
  // three characters, runs are not merged, so the replacement goes by character and not by byte.
  EXPECT_EQ(screenshot::safe_id("é1"), "-1");
  EXPECT_EQ(screenshot::safe_id("Ab9'\"<"), "Ab9---");
  screenshot::ScreenshotTile kind;
  // The id ends up in element ids and inside quoted JavaScript strings. The same reduced form has
  // to be used in each place, or the script would not find its elements.
  const std::string card = *kind.render(TileInput{"a/b c", "", "tile: <b>"});
  EXPECT_TRUE(has(card, "id=\"shot-status-a-b-c\""));
  EXPECT_TRUE(has(card, "id=\"shot-out-a-b-c\""));
  EXPECT_TRUE(has(card, "shotProof('a-b-c','checks')"));
  EXPECT_TRUE(has(card, "getElementById('shot-status-a-b-c')"));
  EXPECT_TRUE(has(card, ">this paste</b>"));
  // This kind renders whatever the text is, even empty, unlike the Lean and Rust kinds, whose
  // render depends on detection.
  EXPECT_TRUE(kind.render(TileInput{"p", "", ""}).has_value());
  // Text that names a valid target is still not claimed by detection, so the card has to be asked
  // for by other means.
  EXPECT_EQ(*kind.detect_answer(TileInput{"p", "", "tile: lean"}), (Json{{"is_screenshot", "false"}}));
  // No answer comes from the kind for "proof", because the card's buttons call the proof service
  // from the browser.
  EXPECT_FALSE(kind.action_answer("proof", TileInput{}).has_value());
}

TEST(Screenshot, WholeCard) {
  screenshot::ScreenshotTile kind;
  const std::string got = *kind.render(TileInput{"s-1", "/pastebin", "[[screenshot]]\ntile: lean"});
  // The script defines shotProof just once per page, so several cards share it and pass their own
  // id. The health request runs as soon as the card loads, whereas a proof waits for a button, and
  // the printed report is cut at 4000 characters.
  const std::string want =
      "<div style=\"background:#241708;padding:10px;border-radius:6px;margin:15px 0\"><div style=\"background:#e9d8a6;border:3px double #8a6d1f;border-radius:4px;padding:16px 18px;font-family:Georgia,'Palatino Linotype','Times New Roman',serif;color:#3a2410;box-shadow:inset 0 0 40px #d9c48f\">\n"
      "<h3 style=\"color:#6e1423;margin:0 0 4px 0;font-size:17px;letter-spacing:1px\">📸 SCREENSHOT — RENDER PROOF, BY DELEGATION</h3>\n"
      "<div style=\"font-style:italic;color:#6e4f16;font-size:12px;margin-bottom:10px\">This tile spawns nothing and fetches nothing. The proof runs in marrowcap (127.0.0.1:8843) driving the Zantor headless renderer; your browser calls it directly, exactly as the pipelight tile calls its pipeline API. No chromium is spawned by this host.</div>\n"
      "<div style=\"background:#f4ead0;border:1px solid #9a7b24;border-radius:3px;padding:10px 14px;margin-bottom:10px;font-size:13px\">Proving tile: <b style=\"font-family:monospace;color:#6e1423\">lean</b><br>Zantor status: <span id=\"shot-status-s-1\" style=\"font-family:monospace\">…asking marrowcap…</span></div>\n"
      "<div>\n"
      "<button onclick=\"shotProof('s-1','proof')\" style=\"background:#6e1423;color:#f4ead0;border:1px solid #3a0a12;border-radius:3px;padding:6px 14px;font-family:Georgia,serif;font-size:13px;cursor:pointer;margin-right:8px\">▶ Run proof</button>\n"
      "<button onclick=\"shotProof('s-1','checks')\" style=\"background:#e9d8a6;color:#6e1423;border:1px solid #8a6d1f;border-radius:3px;padding:6px 14px;font-family:Georgia,serif;font-size:13px;cursor:pointer;margin-right:8px\">Checks</button>\n"
      "<a href=\"http://127.0.0.1:8843/dashboard\" target=\"_blank\" rel=\"noreferrer\" style=\"color:#6e1423;font-size:13px\">lirrow dashboard ↗</a>\n"
      "</div>\n"
      "<pre id=\"shot-out-s-1\" style=\"background:#241708;color:#e9d8a6;border-radius:3px;padding:10px 12px;font-family:monospace;font-size:11.5px;white-space:pre-wrap;word-break:break-word;max-height:320px;overflow:auto;margin:10px 0 0 0\">The proof report will land here. Nothing runs until you press the button.</pre>\n"
      "</div></div>\n"
      "<script>\n"
      "if(!window.shotProof){window.shotProof=function(sid,action){var out=document.getElementById('shot-out-'+sid);if(out){out.textContent='running '+action+' via marrowcap…'};fetch('http://127.0.0.1:8843/api/'+action).then(function(r){return r.json()}).then(function(j){if(out){out.textContent=JSON.stringify(j,null,1).slice(0,4000)}}).catch(function(e){if(out){out.textContent='marrowcap unreachable at 127.0.0.1:8843 ('+e+') — start the proof service, then retry'}})}}\n"
      "fetch('http://127.0.0.1:8843/api/health').then(function(r){return r.json()}).then(function(j){var el=document.getElementById('shot-status-s-1');if(el){el.textContent=j.zantor_ok?'up — Zantor headless renderer answering':'marrowcap up, Zantor backend DOWN (proofs will report unreachable)'}}).catch(function(e){var el=document.getElementById('shot-status-s-1');if(el){el.textContent='UNREACHABLE — start marrowcap on 127.0.0.1:8843'}});\n"
      "</script>";
  EXPECT_EQ(got, want);
}

}  // namespace
