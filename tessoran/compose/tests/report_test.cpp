// The report's JSON bytes and its HTML fragment, written out by hand.
#include <gtest/gtest.h>

#include "tessoran/compose/fragment.hpp"
#include "tessoran/compose/report.hpp"

namespace {

using namespace tessoran::compose;

// The rows are filled by position, so reordering the fields of these structs changes the meaning
// of the values here without necessarily breaking the build.
Report small_report() {
  Report r;
  r.name = "demo";
  r.ok = false;
  // The 2 in fifth place is the diagnostics count. The other five are all 1, so a mix-up among
  // them would not show in the expected bytes.
  r.counts = {1, 1, 1, 1, 2, 1};
  r.tiles = {{"git", true, 10}};
  r.nix = {{"n", false, 3, 1}};
  r.rust = {{"demo-lib", "2021", 1, {"demo/Cargo.toml", "demo/demo-lib/src/lib.rs"}}};
  r.vendor = {{"m", "pelmor", "http://x"}};
  // The second step has an empty endpoint, which makes its "endpoint" key disappear from the JSON
  // instead of appearing as null or an empty string.
  r.plan = {{"build", "pipelight", "delegate", "d", "http://e"}, {"declare", "tessoran", "in-process", "d2", {}}};
  r.diagnostics = {{"error", "composition", "m1", 2, 5}, {"warning", "protocol", "m2", {}, {}}};
  r.artifacts = {{"demo/Cargo.toml", "x"}};
  r.fragment = "<p>";
  return r;
}

// Compares the dumped text, not parsed values, so key order and omitted keys count as well. Keys
// are alphabetical within each object, "protocol" is supplied by report_json although the report
// does not set it, and the fragment "<p>" goes in without HTML escaping.
TEST(ReportJson, Bytes) {
  const std::string expected =
      R"({"artifacts":[{"content":"x","path":"demo/Cargo.toml"}],)"
      R"("counts":{"diagnostics":2,"errors":1,"nix":1,"rust":1,"tiles":1,"vendor":1},)"
      R"("diagnostics":[{"at":"composition","column":5,"level":"error","line":2,"message":"m1"},)"
      R"({"at":"protocol","level":"warning","message":"m2"}],)"
      R"("fragment":"<p>","name":"demo",)"
      R"("nix":[{"ast_nodes":3,"errors":1,"name":"n","parsed":false}],"ok":false,)"
      R"("plan":[{"backend":"pipelight","detail":"d","endpoint":"http://e","kind":"delegate","step":"build"},)"
      R"({"backend":"tessoran","detail":"d2","kind":"in-process","step":"declare"}],)"
      R"("protocol":"composition/1",)"
      R"("rust":[{"artifacts":["demo/Cargo.toml","demo/demo-lib/src/lib.rs"],"deps":1,"edition":"2021","krate":"demo-lib"}],)"
      R"("tiles":[{"bytes":10,"name":"git","rendered":true}],)"
      R"("vendor":[{"delegate":"http://x","module":"m","source":"pelmor"}]})";
  EXPECT_EQ(report_json(small_report()).dump(), expected);
}

// An empty report still has every top-level key, with empty arrays, zero counts and "ok" false. A
// report whose text cannot be written as JSON is replaced as a whole by an object with just "ok"
// and "error".
TEST(ReportJson, EmptyReportAndFailedConversion) {
  Report r;
  r.name = "composition";
  EXPECT_EQ(report_json(r).dump(),
            R"({"artifacts":[],"counts":{"diagnostics":0,"errors":0,"nix":0,"rust":0,"tiles":0,"vendor":0},)"
            R"("diagnostics":[],"fragment":"","name":"composition","nix":[],"ok":false,"plan":[],)"
            R"("protocol":"composition/1","rust":[],"tiles":[],"vendor":[]})");
  // The byte 0xff cannot occur in UTF-8, and nlohmann's serialiser refuses such a string by
  // default.
  r.name = "bad\xff";
  auto j = report_json(r);
  ASSERT_TRUE(j.is_object());
  // The size is checked before the lookups below, because operator[] on a non-const object inserts
  // a null for a missing key and would change the count.
  EXPECT_EQ(j.size(), 2u);
  EXPECT_EQ(j["ok"], false);
  // Looks for a part of the message only, so the library's wording around it, such as the byte
  // position, is not pinned.
  EXPECT_NE(j["error"].get<std::string>().find("invalid UTF-8"), std::string::npos) << j.dump();
}

// Stops just before the border colour. Each test puts in its own colour and continues with
// kCardRest, so the status colour is visible in the expectation itself.
const std::string kCardOpen = "<div class=\"composition-tile\" style=\"background:#1a1a2e;border:1px solid ";
const std::string kCardRest = ";border-radius:8px;padding:15px;margin:15px 0;font-family:monospace\">\n";
const std::string kClosing =
    "<div style=\"color:#555;font-size:11px;margin-top:10px\">nothing here builds or writes: the plan names the "
    "services that do, and <code>GET /api/compiler</code> reports which answer now</div>\n\n</div>";

// With an error present, the border, the summary line and the level cell share the colour #f66.
// The position is joined to the place as "composition:2:5", the message is escaped, and the empty
// plan, tile and file lists leave no sections behind.
TEST(Fragment, UnreadableDocumentIsRed) {
  Report r;
  r.name = "composition";
  r.counts.diagnostics = 1;
  r.counts.errors = 1;
  r.diagnostics = {{"error", "composition", "not a composition: line 2, column 5: boom <here>", 2, 5}};
  const std::string expected =
      kCardOpen + "#f66" + kCardRest +
      "<h3 style=\"color:#0ff;margin:0 0 4px 0\">\u2699\uFE0F composition \u2014 composition</h3>\n"
      "<div style=\"color:#f66;font-size:12px;margin-bottom:10px\">1 diagnostic(s), 1 error(s) \u00b7 protocol "
      "composition/1 \u00b7 tiles 0 \u00b7 nix 0 \u00b7 rust 0 \u00b7 vendor 0</div>\n"
      "<table style=\"width:100%;border-collapse:collapse;font-size:12px;margin-bottom:10px\">\n"
      "<tr><td style=\"color:#f66;padding:2px 8px 2px 0;white-space:nowrap;vertical-align:top\">error</td>"
      "<td style=\"padding:2px 8px 2px 0;white-space:nowrap;vertical-align:top;color:#888\">composition:2:5</td>"
      "<td style=\"padding:2px 0;vertical-align:top\">not a composition: line 2, column 5: boom &lt;here&gt;</td></tr>\n"
      "</table>\n" +
      kClosing;
  EXPECT_EQ(render_fragment("composition", r, {}), expected);
}

// Without diagnostics the summary reads "compile plan ready" and the diagnostics table is absent.
// The tile, plan and file sections then follow in that order.
TEST(Fragment, GreenCardWithPlanTilesAndFiles) {
  Report r;
  r.name = "x";
  r.ok = true;
  // The summary takes its numbers from counts: it shows "rust 1" although the report's rust list
  // is empty here.
  r.counts.tiles = 1;
  r.counts.rust = 1;
  // Covers the three forms of the last column: an endpoint is printed, an in-process step without
  // one reads "this process", and a delegate without one gets a dash. The detail text "not shown"
  // does not reach the page.
  r.plan = {{"build", "pipelight", "delegate", "not shown", "http://127.0.0.1:9/api/pipelines"},
            {"declare", "tessoran", "in-process", "", {}},
            {"vendor", "doredorev", "delegate", "", {}}};
  // Only the paths are listed, escaped, so "a&b" becomes "a&amp;b"; the content "[workspace]" is
  // left out.
  r.artifacts = {{"x/Cargo.toml", "[workspace]"}, {"x/a&b/src/lib.rs", ""}};
  const std::string expected =
      kCardOpen + "#0f0" + kCardRest +
      "<h3 style=\"color:#0ff;margin:0 0 4px 0\">\u2699\uFE0F composition \u2014 &lt;b&gt;x&lt;/b&gt;</h3>\n"
      "<div style=\"color:#0f0;font-size:12px;margin-bottom:10px\">compile plan ready \u00b7 protocol composition/1 "
      "\u00b7 tiles 1 \u00b7 nix 0 \u00b7 rust 1 \u00b7 vendor 0</div>\n"
      "<div style=\"border-top:1px solid #333;padding-top:10px\">\n"
      "<section class=\"composition-part\" data-tile=\"git&quot;\">\n<b>card</b>\n</section>\n"
      "</div>\n"
      "<div style=\"border-top:1px solid #333;margin-top:12px;padding-top:8px\">\n"
      "<div style=\"color:#888;font-size:12px;margin-bottom:4px\">where each step runs</div>\n"
      "<table style=\"border-collapse:collapse;font-size:12px\">\n"
      "<tr><td style=\"padding:2px 10px 2px 0;color:#0ff\">build</td>"
      "<td style=\"padding:2px 10px 2px 0;color:#ccc\">pipelight</td>"
      "<td style=\"padding:2px 10px 2px 0;color:#888\">delegate</td>"
      "<td style=\"padding:2px 0;color:#666;word-break:break-all\">http://127.0.0.1:9/api/pipelines</td></tr>\n"
      "<tr><td style=\"padding:2px 10px 2px 0;color:#0ff\">declare</td>"
      "<td style=\"padding:2px 10px 2px 0;color:#ccc\">tessoran</td>"
      "<td style=\"padding:2px 10px 2px 0;color:#888\">in-process</td>"
      "<td style=\"padding:2px 0;color:#666;word-break:break-all\">this process</td></tr>\n"
      "<tr><td style=\"padding:2px 10px 2px 0;color:#0ff\">vendor</td>"
      "<td style=\"padding:2px 10px 2px 0;color:#ccc\">doredorev</td>"
      "<td style=\"padding:2px 10px 2px 0;color:#888\">delegate</td>"
      "<td style=\"padding:2px 0;color:#666;word-break:break-all\">\u2014</td></tr>\n"
      "</table>\n</div>\n"
      "<div style=\"border-top:1px solid #333;margin-top:12px;padding-top:8px\">\n"
      "<div style=\"color:#888;font-size:12px;margin-bottom:4px\">generated tree (nothing written by this service)</div>\n"
      "<details><summary style=\"color:#0f0;font-size:12px;cursor:pointer\">2 file(s)</summary>"
      "<pre style=\"white-space:pre-wrap;font-size:11px;color:#aaa;margin:6px 0\">x/Cargo.toml\nx/a&amp;b/src/lib.rs\n"
      "</pre></details>\n</div>\n" +
      kClosing;
  // The heading uses the first argument, escaped, and not r.name. In the tile pair the name is
  // escaped for its attribute, but the second string is inserted as markup, so callers must pass
  // finished HTML there.
  EXPECT_EQ(render_fragment("<b>x</b>", r, {{"git\"", "<b>card</b>"}}), expected);
}

// A warning alone keeps the border and summary green, and only its own level cell turns #fc6. Any
// diagnostic count replaces "compile plan ready", and a place without line and column is printed
// without colons.
TEST(Fragment, WarningsOnlyIsGreen) {
  Report r;
  r.name = "composition";
  r.ok = true;
  r.counts.diagnostics = 1;
  r.diagnostics = {{"warning", "protocol", "no protocol named; assuming composition/1", {}, {}}};
  const std::string expected =
      kCardOpen + "#0f0" + kCardRest +
      "<h3 style=\"color:#0ff;margin:0 0 4px 0\">\u2699\uFE0F composition \u2014 composition</h3>\n"
      "<div style=\"color:#0f0;font-size:12px;margin-bottom:10px\">1 diagnostic(s), 0 error(s) \u00b7 protocol "
      "composition/1 \u00b7 tiles 0 \u00b7 nix 0 \u00b7 rust 0 \u00b7 vendor 0</div>\n"
      "<table style=\"width:100%;border-collapse:collapse;font-size:12px;margin-bottom:10px\">\n"
      "<tr><td style=\"color:#fc6;padding:2px 8px 2px 0;white-space:nowrap;vertical-align:top\">warning</td>"
      "<td style=\"padding:2px 8px 2px 0;white-space:nowrap;vertical-align:top;color:#888\">protocol</td>"
      "<td style=\"padding:2px 0;vertical-align:top\">no protocol named; assuming composition/1</td></tr>\n"
      "</table>\n" +
      kClosing;
  EXPECT_EQ(render_fragment("composition", r, {}), expected);
}

// The second case shows that escaping is not idempotent: text that is already escaped gains
// another "amp;", so each value must pass through exactly once.
TEST(Fragment, Escaper) {
  EXPECT_EQ(html_escape("a&b<c>\"d'e"), "a&amp;b&lt;c&gt;&quot;d&#x27;e");
  EXPECT_EQ(html_escape("&amp;"), "&amp;amp;");
}

}  // namespace
