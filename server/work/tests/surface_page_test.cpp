// The "Task chain" page: the cells' cases and a whole-page golden.
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "server/work/surface_page.hpp"
#include "server/work/tests/fixture.hpp"
#include "tests/support/support.hpp"

namespace quillory::surface {
namespace {

using testing::mkdir;
using testing::put;
namespace fs = std::filesystem;

// Checks the HTML of the task page, first cell by cell and then as a whole. The cell functions
// turn one task into a fragment that can be compared in full; render_page is compared with a
// stored golden page and then searched for single parts. Texts are HTML-escaped and link
// parameters percent-encoded, which the odd characters in the inputs are there to show.
TEST(SurfacePage, Badges) {
  // Case matters: Done is grey but done is green, and APPROVED differs in colour from approved. An
  // unknown word, such as the one with angle brackets below, gets the grey.
  struct Case {
    std::string text, colour;
  } cases[] = {{"Done", "#8b949e"}, {"done", "#0f0"}, {"APPROVED", "#0f0"}, {"approved", "#3cf"},
               {"rejected", "#f66"}, {"IN PROGRESS", "#ffcc00"}, {"pending", "#ffcc00"}};
  for (const auto& c : cases)
    EXPECT_EQ(badge(c.text), "<span class=\"badge\" style=\"border-color:" + c.colour + ";color:" + c.colour + "\">" +
                                 c.text + "</span>");
  EXPECT_EQ(badge("<x'>"), "<span class=\"badge\" style=\"border-color:#8b949e;color:#8b949e\">&lt;x&#x27;&gt;</span>");
  EXPECT_EQ(url_encode("a b/~c_d.e-f+"), "a%20b%2F~c_d.e-f%2B");
  EXPECT_EQ(file_link("/b", "/t/x y.md", "task <doc>"), "<a href=\"/b/surface/file?path=%2Ft%2Fx%20y.md\">task &lt;doc&gt;</a>");
}

TEST(SurfacePage, ApprovalGroups) {
  Task t;
  // p1 to p4 share a repository: one is pending and three are decided. p2 and p3 get a link of
  // their own, while p4 is just counted. The full URL of q1 is shortened to zed/lib and makes a
  // second group, which has no decided count.
  t.approvals = {{"p1", "pending", "acme/tool", false},
                 {"p2", "approved", "acme/tool", false},
                 {"p3", "failed", "acme/tool", false},
                 {"p4", "passed", "acme/tool", false},
                 {"q1", "pending", "https://github.com/zed/lib.git", false}};
  EXPECT_EQ(render_approvals("/b", t),
            "<div>4 paste(s) link <a href=\"/b/priority?repo=acme%2Ftool\">acme/tool</a></div>"
            "<div class=\"dim\">1 pending \xc2\xb7 3 decided</div>"
            "<div><span class=\"badge\" style=\"border-color:#3cf;color:#3cf\">approved</span>-<a href=\"/b/paste/p2\">approved</a></div>"
            "<div><span class=\"badge\" style=\"border-color:#f66;color:#f66\">failed</span>-<a href=\"/b/paste/p3\">failed</a></div>"
            "<div class=\"sep\"></div>"
            "<div>1 paste(s) link <a href=\"/b/priority?repo=zed%2Flib\">zed/lib</a></div><div class=\"dim\">1 pending</div>");
  EXPECT_EQ(render_approvals("", Task{}), "<span class=\"dim\">no paste links this repo</span>");
}

TEST(SurfacePage, GitPrsAndLogsCells) {
  qy::testing::TempDir tmp;
  const std::string T = tmp.path().string();
  // render_logs looks on disk for capture.txt, so real directories are needed, one with the file
  // and one without it.
  mkdir(tmp.path() / "with");
  put(tmp.path() / "with/capture.txt", "x");
  mkdir(tmp.path() / "without");
  Task t;
  EXPECT_EQ(render_git(t), "<span class=\"dim\">no path named</span>");
  EXPECT_EQ(render_prs(t), "<span class=\"dim\">\xe2\x80\x94</span>");
  EXPECT_EQ(render_logs("", t), "<span class=\"dim\">\xe2\x80\x94</span>");
  // An empty branch reads as not a checkout, and a false exists flag adds the missing mark.
  t.git = {{"/w/a", true, "main", "/r"}, {"/w/<b>", false, "", ""}};
  EXPECT_EQ(render_git(t),
            "<code>main</code> <span class=\"dim\">worktree of /r</span><div class=\"path\">/w/a</div>"
            "<div class=\"sep\"></div>"
            "<span class=\"dim\">not a checkout</span><div class=\"path\">/w/&lt;b&gt; <span class=\"warn\">missing</span></div>");
  t.prs = {{7, "fix", "Fix it"}};
  t.pr_numbers_only = {9};
  EXPECT_EQ(render_prs(t),
            "<div class=\"pr\">#7 <code>fix</code></div><div class=\"dim\">Fix it</div>"
            "<div class=\"pr\">#9 <span class=\"dim\">cited in the task, no branch in any capture</span></div>");
  // Three entries are rendered at most: the third, whose directory does not exist, adds nothing
  // after its separator, and four and five add not even a separator. Session s:1 has no branch or
  // agent and shows as tmux with its target; s:2 shows its agent and branch.
  t.logs = {{"cap-with", T + "/with", "2024-03-01", {{"s:1", "", ""}, {"s:2", "dev", "claude"}}, {"/c/x.cast"}},
            {"cap-without", T + "/without", "", {}, {}},
            {"cap-gone", T + "/gone", "", {}, {}},
            {"four", "", "", {}, {}},
            {"five", "", "", {}, {}}};
  EXPECT_EQ(render_logs("/b", t),
            "<div><a href=\"/b/surface/file?path=" + url_encode(T + "/with/capture.txt") +
                "\">cap-with \xe2\x86\x92 capture.txt</a></div>"
                "<div class=\"dim\">2024-03-01</div>"
                "<div><a href=\"/b/surface/file?path=%2Fc%2Fx.cast\">run recording (.cast)</a></div>"
                "<div class=\"dim\">tmux <code>s:1</code> \xc2\xb7 claude <code>dev</code></div>"
                "<div class=\"sep\"></div>"
                "<div><a href=\"/b/surface/file?path=" +
                url_encode(T + "/without/capture.txt") +
                "\">cap-without</a></div>"
                "<div class=\"sep\"></div>");
}

View sample_view() {
  View v;
  v.scanned_at = "2024-01-01 00:00:00";
  v.tasks_dir = "/t/tasks";
  v.capture_dir = "/t/caps";
  v.q = "a b";
  v.limit = 80;
  // Set by hand and not derived from the lists: 120 tasks of which 80 matched, though two tasks
  // follow. The gap between 120 and 80 makes the page offer show more.
  v.counts = {120, 80, 1, 0, 1, 1, 3};
  Task a;
  a.slug = "fix";
  a.title = "Fix <login>";
  a.priority = "P1";
  a.status = "OPEN";
  a.file = "/t/tasks/fix/TASK.md";
  a.git = {{"/w/app", true, "fix-login", ""}};
  a.prs = {{12, "fix-login", "Fix the login"}};
  a.approvals = {{"p1", "approved", "acme/app", false}};
  Task b;
  b.slug = "same";
  b.title = "same";
  b.file = "/t/tasks/same.md";
  v.tasks = {a, b};
  v.unclaimed = {{"/w/x", "stray", {"capture-b", "capture-a"}}, {"/w/y", "", {"capture-c"}}};
  return v;
}

TEST(SurfacePage, WholePageGolden) {
  // Read as binary so that line ends are compared as stored. If the golden cannot be opened, want
  // stays empty and the comparison fails. A change to sample_view that alters the page needs a new
  // golden as well.
  std::ifstream f(std::string(QL_SOURCE_DIR) + "/server/work/tests/golden/task_page.html", std::ios::binary);
  std::stringstream want;
  want << f.rdbuf();
  EXPECT_EQ(render_page("/pb//", sample_view()), want.str());
}

TEST(SurfacePage, PageParts) {
  View v = sample_view();
  EXPECT_EQ(render_page("/pb", v), render_page("/pb///", v));
  const std::string page = render_page("", v);
  EXPECT_NE(page.find("<a href=\"/browse\">"), std::string::npos);
  // The link doubles the limit, 80 to 160, and keeps the filter.
  EXPECT_NE(page.find(" \xe2\x80\x94 <a href=\"?q=a%20b&limit=160\">show more</a>"), std::string::npos);
  EXPECT_NE(page.find("<td class=\"dim\">capture-b \xe2\x80\xa6 capture-a 2 bundle(s)</td>"), std::string::npos);
  EXPECT_NE(page.find("Fix &lt;login&gt;<div class=\"slug\">fix</div>"), std::string::npos);
  EXPECT_NE(page.find("<tr><td>same<div class=\"path\"><a href=\"/surface/file?path=%2Ft%2Ftasks%2Fsame.md\">"), std::string::npos);
  // The second task's slug equals its title, so it is not shown again.
  EXPECT_EQ(page.find("<div class=\"slug\">same</div>"), std::string::npos);
  v.counts.matched = v.counts.tasks;
  v.unclaimed.clear();
  v.tasks.clear();
  // Equal counts remove the show more link, and with both lists empty the page ends after the task
  // table's heading row.
  const std::string empty = render_page("", v);
  EXPECT_EQ(empty.find("show more"), std::string::npos);
  EXPECT_TRUE(empty.ends_with("style=\"width:14%\">approval</th></tr>\n\n</table>\n\n</body></html>"));
  // Forty unclaimed rows at most; the counter keeps the real number.
  for (int i = 0; i < 45; ++i) v.unclaimed.push_back({"/u/" + std::to_string(i), "", {"c"}});
  const std::string many = render_page("", v);
  std::size_t rows = 0;
  for (std::size_t p = 0; (p = many.find("<td class=\"path\">/u/", p)) != std::string::npos; ++p) ++rows;
  EXPECT_EQ(rows, 40u);
}

}  // namespace
}  // namespace quillory::surface
