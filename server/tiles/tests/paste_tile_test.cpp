/*
 * Checks the card drawn for a paste that holds a tile document: its escaping, links, launch state,
 * run line and log. One document with markup characters goes through render_paste_tile with
 * different queue items, and each result is searched for pieces that must or must not be there.
 */
#include <gtest/gtest.h>

#include "server/tiles/mount_pages.hpp"

namespace mt = quillory::tile_mount;

namespace {

const std::string kDoc =
    R"({"name":"demo","title":"Demo <tile>","description":"does & shows","source":"repo/x",)"
    R"("provider":{"kind":"exec","command":["/bin/run"]},)"
    R"("hydration":[{"id":"web","status":"deployed"},{"id":"db","status":"missing"}]})";

bool has(const std::string& html, const std::string& part) { return html.find(part) != std::string::npos; }

}  // namespace

TEST(PasteTile, NotADocumentGivesNoCard) {
  EXPECT_EQ(mt::render_paste_tile("just some text", "", std::nullopt, false), "");
}

TEST(PasteTile, CardParts) {
  // A run without an exit code shows a dash, and 59999 ms is cut to 59s, not rounded to 60.
  mt::LaunchItem queued{"p-1", "pending", mt::LaunchRun{"build", "make <all>", std::nullopt, 59999, "log & more", "ok"}};
  mt::LaunchItem plain_run{"p-2", "passed", mt::LaunchRun{"r", "c", 3, 1000, std::nullopt, std::nullopt}};
  struct Case {
    std::string what;
    std::optional<mt::LaunchItem> item;
    // A live mount outranks the queue item: with the same pending item, the button, the log and
    // the run line are gone.
    bool live;
    std::vector<std::string> present, absent;
  } cases[] = {
      {"not queued",
       std::nullopt,
       false,
       {"<span id=\"tile-launch-state-\" style=\"color:#ffcc00\">not queued</span>",
        "<pre id=\"tile-launch-log-\" style=\"display:none\"></pre>",
        "this paste is not in the priority queue yet; <a style=\"color:#0ff\" href=\"/base/priority\">the queue</a>"},
       {"<button", "<code>"}},
      {"queued with a run",
       queued,
       false,
       {"style=\"color:#ffcc00\">pending</span>", "build · <code>make &lt;all&gt;</code> · exit — · 59s · ok",
        "tileLaunch(&quot;p-1&quot;,&quot;/base&quot;,&quot;approve&quot;)", "id=\"tile-copy-p-1\"",
        "<pre id=\"tile-launch-log-p-1\" style=\"display:none;background:#0d0d1a", "log &amp; more",
        "approval is the trigger"},
       {"not queued"}},
      {"run without log or message",
       plain_run,
       false,
       {"r · <code>c</code> · exit 3 · 1s</div>", "<pre id=\"tile-launch-log-p-2\" style=\"display:none\"></pre>"},
       {"#0d0d1a"}},
      {"live",
       queued,
       true,
       {"style=\"color:#0f0\">live · mounted</span>", "live: the mount answers above"},
       {"<button", "<pre id=\"tile-launch-log-", "59s"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The trailing slash of the base is dropped before paths are added, so the link reads
    // /base/tile/demo/ without a double slash.
    std::string html = mt::render_paste_tile(kDoc, "/base/", c.item, c.live);
    for (const auto& p : c.present) EXPECT_TRUE(has(html, p)) << p << "\n" << html;
    for (const auto& p : c.absent) EXPECT_FALSE(has(html, p)) << p;
    // From here on the checks hold for each case, since they concern the document and not its
    // launch state.
    EXPECT_TRUE(has(html, "<div class=\"tile-paste\""));
    EXPECT_TRUE(has(html, "🧩 Tile paste · demo"));
    EXPECT_TRUE(has(html, "<div>Demo &lt;tile&gt;</div>"));
    EXPECT_TRUE(has(html, "provider <b style=\"color:#0ff\">exec</b> · "));
    EXPECT_TRUE(has(html, "<a style=\"color:#0ff\" href=\"/base/tile/demo/\">open /base/tile/demo/</a>"));
    EXPECT_TRUE(has(html, "does &amp; shows"));
    EXPECT_TRUE(has(html, "from repo/x"));
    EXPECT_TRUE(has(html, "color:#0f0;") && has(html, "web: deployed") && has(html, "db: missing"));
    EXPECT_TRUE(has(html, "typeof window.tileLaunch === 'undefined'"));
  }
}

// The card is still drawn for a name that can't be mounted, with a notice and without the link to
// open it.
TEST(PasteTile, InvalidNameIsNotLinked) {
  std::string html = mt::render_paste_tile(R"({"name":"Bad Name","provider":{"kind":"builtin","route":"/x"}})", "",
                                           std::nullopt, false);
  EXPECT_TRUE(has(html, "name is not one URL segment, so it is not mounted"));
  EXPECT_FALSE(has(html, "open /tile/"));
  EXPECT_TRUE(has(html, "<div>Bad Name</div>"));  // the title falls back to the name
}
