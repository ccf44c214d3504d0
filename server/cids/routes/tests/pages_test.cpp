/*
 * Compares generated HTML as text, for the scan page and for the references box, using data built
 * in memory. One test holds a whole page against a golden file, one looks for fragments that must
 * or must not occur, and the last spells out the complete box. The sample ids and titles contain
 * markup characters and blanks, so escaping and trimming show up in the expected text.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "server/cids/pages.hpp"
#include "server/cids/routes/scan_page.hpp"

namespace cc = quillory::cid_collection;
using F = cc::ScanFilter;

namespace {

// In the data below kA resolves to a paste and has its block here, while kB has neither.
const std::string kA = "bafkreia7utbblkyvyamt4ibyij6blfrpek5ibzlty3e76yegbdxur4os54";
const std::string kB = "bafkreihz3tz4xjsflrlpu2upwh24zq2sxvm3banrmfca7v3ifrrzucjh6u";

std::string golden(const std::string& name) {
  // Binary mode keeps the line ends as stored. A file that cannot be opened yields an empty
  // string, so the comparison with the page fails.
  std::ifstream in(std::string(QL_SOURCE_DIR) + "/server/cids/routes/tests/golden/" + name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

cc::ScanSnapshot snapshot() {
  cc::ScanSnapshot s;
  s.generated = "2025-03-01T09:05:00Z";
  s.spool = "/s";
  s.rows_path = "/s/cid-scan.jsonl";
  // Filled by position: 2 pastes, 2 with references, 3 references, 2 unique CIDs, 1 linked, 1
  // available, the unlinked list, 2 unreadable rows. All but the last agree with the rows below,
  // where p1 refers to kA and kB, and p2 to kB again. A change to the rows needs the same change
  // here.
  s.report = {2, 2, 3, 2, 1, 1, {kB}, 2};
  s.rows = {{"p1", {{kA, "q&1", " T<1 ", true}, {kB, std::nullopt, std::nullopt, false}}},
            {"p2", {{kB, std::nullopt, std::nullopt, false}}}};
  return s;
}

std::size_t count(const std::string& hay, const std::string& needle) {
  std::size_t n = 0;
  // Moves on by one character after a hit, so overlapping hits would be counted too.
  for (auto at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) ++n;
  return n;
}

}  // namespace

TEST(ScanPage, UnlinkedFilterWithAQueryMatchesItsGolden) {
  const auto s = snapshot();
  // The base needs escaping, and the query needs trimming and lowering before it matches p2. With
  // a snapshot present the page names the snapshot's spool /s and not the /configured passed in.
  EXPECT_EQ(cc::render_scan_page("/configured", &s, "/b<", " P2 ", F::Unlinked), golden("cids_unlinked_p2.html"));
}

TEST(ScanPage, Variations) {
  const auto s = snapshot();
  // Each case names fragments the page has to contain and others it must not. A query of three
  // blanks filters nothing and adds no q to the links, yet comes back unchanged in the search
  // field.
  struct Case {
    const cc::ScanSnapshot* snap;
    std::string query;
    F filter;
    std::vector<std::string> has, lacks;
  } cases[] = {
      // All refs, the escaped title as link text, the box links without q.
      {&s, "   ", F::All,
       {"(3 shown · 2 distinct CIDs · 1 linked · 1 local)</span></h2>", "<a href=\"/paste/q&amp;1\">T&lt;1</a>",
        "<a class=\"active\" href=\"/cids\"><b>3</b>", "<input type=\"search\" name=\"q\" value=\"   \"",
        "<ul class=\"cids\"><li><a href=\"/ipfs/" + kB + "\">" + kB + "</a></li></ul>"},
       {"q=", "class=\"chip\""}},
      // Linked: no unlinked section.
      {&s, "", F::Linked, {"(1 shown · 1 distinct CIDs", "linked only</span>"}, {"Unlinked CIDs"}},
      {&s, "a b&c", F::Local, {"href=\"/cids?f=local&q=a%20b%26c\"", "No reference matched that filter."}, {}},
      {&s, "ABC", F::All, {"No reference matched that filter."}, {}},
      {nullptr, "", F::All,
       {"No scan has run for this spool yet.",
        "No scan has run for <code>/configured</code> yet. Run <code>quillory cids scan --spool /configured</code> to "
        "write <code>/configured/cid-scan.jsonl</code>, then reload this page.",
        "Rows: <code>/configured/cid-scan.jsonl</code>"},
       {"class=\"stats\"", "Unlinked CIDs"}},
  };
  for (const auto& c : cases) {
    const std::string page = cc::render_scan_page("/configured", c.snap, "", c.query, c.filter);
    for (const auto& h : c.has) EXPECT_NE(page.find(h), std::string::npos) << c.query << " lacks " << h;
    for (const auto& l : c.lacks) EXPECT_EQ(page.find(l), std::string::npos) << c.query << " has " << l;
  }
  // Seven boxes without unreadable rows, eight with.
  auto none = s;
  none.report.unreadable = 0;
  // A bare span tag occurs once in each stat box, and the page's other spans carry a class, so
  // counting it counts the boxes.
  EXPECT_EQ(count(cc::render_scan_page("/c", &none, "", "", F::All), "<span>"), 7u);
  EXPECT_EQ(count(cc::render_scan_page("/c", &s, "", "", F::All), "<span>"), 8u);
}

TEST(RefsBox, Rendering) {
  // Without references the result is an empty string, not an empty frame.
  EXPECT_EQ(cc::render_refs(cc::Resolution{"p", std::nullopt, {}, 0, 0}, "/b"), "");
  // A blank title becomes "(untitled)" here, whereas the scan page falls back to the paste id. The
  // quote in the CID and the < in the paste id have to come out escaped inside attributes as well.
  // The link text keeps at most 16 characters of the CID and gets an ellipsis even when nothing
  // was cut.
  cc::Resolution r{"p", std::nullopt, {{"short\"cid", "x<y", "   ", true}, {kB, std::nullopt, std::nullopt, false}}, 1, 1};
  EXPECT_EQ(cc::render_refs(r, "/b"),
            "<style>\n"
            ".cid-refs{margin:15px 0;border:1px solid #0f0;background:#101010}\n"
            ".cid-refs table{width:100%;border-collapse:collapse;font-size:12px}\n"
            ".cid-refs td{padding:4px 8px;border-bottom:1px solid #123}\n"
            ".cid-refs .cid a{color:#0ff}\n"
            ".cid-refs .ok{color:#0f0}\n"
            ".cid-refs .miss{color:#f55}\n"
            "</style>\n"
            "<div class=\"cid-refs\">\n"
            "<h3>🔗 Referenced pastes (2 CIDs, 1 linked, 1 local)</h3>\n"
            "<table><tr><td class=\"cid\"><a href=\"/ipfs/short&quot;cid\" title=\"short&quot;cid\">short&quot;cid…</a></td>"
            "<td><a href=\"/b/paste/x&lt;y\">(untitled)</a></td><td><span class=\"ok\">✓ local</span></td></tr>"
            "<tr><td class=\"cid\"><a href=\"/ipfs/" + kB + "\" title=\"" + kB + "\">bafkreihz3tz4xjs…</a></td>"
            "<td><span class=\"missing\">no paste yet</span> <a href=\"/ipfs/" + kB + "\">block</a></td>"
            "<td><span class=\"miss\">✗ missing</span></td></tr></table>\n"
            "</div>");
}
