/*
 * Checks the text of the report page by searching for exact fragments, newlines included, so blank
 * lines and table layout are pinned too. render_doc() fills in a ReportInput with no listings and
 * a fixed clock, and each test varies only the document or the classified references. commas() is
 * tested on its own.
 */
#include <gtest/gtest.h>

#include "queravel/activity/report.hpp"

namespace queravel::activity {
namespace {

using Json = nlohmann::json;

// The cases cover both sides of the first separator, zeros inside groups and the largest 64-bit
// value.
TEST(Report, Commas) {
  const std::pair<std::uint64_t, const char*> cases[] = {
      {0, "0"}, {7, "7"}, {999, "999"}, {1000, "1,000"}, {1234567, "1,234,567"},
      {1000000, "1,000,000"}, {18446744073709551615u, "18,446,744,073,709,551,615"}};
  for (const auto& [n, want] : cases) EXPECT_EQ(commas(n), want) << n;
}

std::string render_doc(const Json& doc, const Classified& c = {}, bool no_spool = false,
                       std::uint64_t files = 0) {
  // ReportInput holds references, so this list, doc and c must all outlive the render() call.
  const std::vector<Listing> none;
  return render(ReportInput{.doc = doc, .listings = none, .no_spool = no_spool, .classified = c,
                            .files = files, .now = 1795523696});
}

// Sixteen bytes are the shortest text that can be cut; with fifteen, only the clock's date is
// printed, without a time. In the case with a two-byte character, its second byte sits at index
// 10, where the cut would split it.
TEST(Report, MeasuredLine) {
  const std::pair<Json, const char*> cases[] = {
      {Json{{"at", "2026-11-24T12:34:56Z"}}, "Measured 2026-11-24 12:34 UTC"},
      {Json{{"at", "2026-11-24T12:34"}}, "Measured 2026-11-24 12:34 UTC"},
      {Json{{"at", "2026-11-24T12:3"}}, "Measured 2026-11-24 UTC"},
      {Json{{"at", 5}}, "Measured 2026-11-24 UTC"},
      {Json{{"at", "2026-11-2\xc3\xa9T12:34:56Z"}}, "Measured 2026-11-24 UTC"},
      {Json::object(), "Measured 2026-11-24 UTC"},
  };
  for (const auto& [doc, want] : cases) {
    const std::string md = render_doc(doc);
    EXPECT_NE(md.find(std::string("\n\n") + want + " from the cached org listing (0 repos)"),
              std::string::npos)
        << doc.dump() << "\n" << md;
  }
}

TEST(Report, LooseDocumentValues) {
  Json doc = Json::parse(R"({
    "activity": {"7d": 1234, "30d": -1, "90d": "x"},
    "languages_top": [["Rust", 3], ["Bad", -1], [7, 1], "x", ["C", 2, "extra"]],
    "recent": [{"repo": "o/a", "pushed_at": "2026-11-24T00:00:00Z", "language": null, "fork": 1},
               {"repo": "o/b", "pushed_at": "2026", "fork": true}]
  })");
  std::string md = render_doc(doc);
  EXPECT_NE(md.find("| within 7 days | 1,234 |\n| 8\u201330 days | 0 |\n| 31\u201390 days | 0 |"),
            std::string::npos) << md;
  // The entries with a negative count, a non-string name or no array form are skipped, and the
  // extra third element of the "C" entry is ignored.
  EXPECT_NE(md.find("Languages: Rust 3, C 2.\n"), std::string::npos) << md;
  // A fork value of 1 is not a boolean and leaves the cell empty, and a pushed_at shorter than ten
  // characters is printed whole.
  EXPECT_NE(md.find("| o/a | 2026-11-24 | \u2014 |  |\n| o/b | 2026 | \u2014 | yes |\n"), std::string::npos) << md;

  // Without usable top entries the languages object is ranked instead.
  doc = Json::parse(R"({"languages_top": [], "languages": {"B": 2, "A": 2, "C": 5, "D": "x"}})");
  md = render_doc(doc);
  EXPECT_NE(md.find("Languages: C 5, A 2, B 2, D 0.\n"), std::string::npos) << md;
}

TEST(Report, ReferenceSection) {
  Classified c;
  // In order: distinct, in the queue, in the org only, unknown. The lists stay empty, so the
  // summary shows these counts while the table gives way to the "None" sentence: the two are
  // independent.
  c.refs = {12345, 2, 1234, 5};
  const std::string md = render_doc(Json::object(), c, false, 1000);
  EXPECT_NE(md.find("12,345 distinct `github.com/owner/repo` references across 1,000 pastes: 2 already "
                    "in the queue, 1234 in the org but not in the queue, **5 not in the org listing at all**.\n"),
            std::string::npos) << md;
  EXPECT_NE(md.find("add these\n\nNone: every org repo the paste spool names is already in the queue.\n\n\n"
                    "### Referenced but not in the org listing\n\n| repo | mentions | local mirror dir |\n"
                    "|---|---|---|\n\n## 3. The mirror root\n"),
            std::string::npos) << md;
  // At most 30 rows a table.
  for (int i = 0; i < 40; ++i) {
    c.org_not_in_queue.push_back({"o/n" + std::to_string(i), 1});
    c.unknown.push_back({"u/n" + std::to_string(i), 1, false});
  }
  // Rows 0 to 29 of 40 are printed, so n29 must be followed directly by the next heading.
  const std::string full = render_doc(Json::object(), c, false, 1000);
  EXPECT_NE(full.find("| o/n29 | 1 | org, not in the queue |\n\n### Referenced but"), std::string::npos);
  EXPECT_NE(full.find("| u/n29 | 1 |  |\n\n## 3."), std::string::npos);
  EXPECT_EQ(full.find("o/n30"), std::string::npos);
}

}  // namespace
}  // namespace queravel::activity
