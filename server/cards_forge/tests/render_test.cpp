// Card HTML: exact shapes where they are fixed, escaping by context, and the
// base path rules.
#include <gtest/gtest.h>

#include <functional>

#include "server/cards_forge/cards.hpp"
#include "server/cards_forge/crate.hpp"
#include "server/cards_forge/pelmor.hpp"

namespace {

namespace p = quillory::plugins;

// Plain byte-for-byte search, so spacing and attribute order in the expected parts count. An empty
// part would be found in every card.
bool has(const std::string& html, std::string_view part) { return html.find(part) != std::string::npos; }

// Pins the card's opening exactly, up to the point in its script where the base path stands as a
// literal. The rest of the script is covered only by its ending, the plugin path and the ban on
// innerHTML, so its body can change without touching the long string here.
TEST(CardRender, GitCardExact) {
  std::string html = p::git::render_git_tile_html("p1", "/b");
  std::string head =
      "<div class=\"git-tile\" style=\"background:#1a1a2e;border:1px solid #f05033;border-radius:8px;padding:15px;"
      "margin:15px 0;font-family:monospace\">\n"
      "<h3 style=\"color:#f05033;margin:0 0 10px 0\">🔀 Git Repository</h3>\n"
      "<div style=\"display:flex;gap:10px;flex-wrap:wrap\">\n"
      "<button class=\"git-btn\" onclick=\"runGit('p1','log')\" style=\"background:#f05033;color:#fff;border:none;"
      "padding:8px 16px;border-radius:4px;cursor:pointer\">📜 Log</button>\n"
      "<button class=\"git-btn\" onclick=\"runGit('p1','branches')\" style=\"background:#00aaff;color:#fff;border:none;"
      "padding:8px 16px;border-radius:4px;cursor:pointer\">🌿 Branches</button>\n"
      "<button class=\"git-btn\" onclick=\"runGit('p1','diff')\" style=\"background:#ff6600;color:#fff;border:none;"
      "padding:8px 16px;border-radius:4px;cursor:pointer\">📝 Diff</button>\n"
      "<button class=\"git-btn\" onclick=\"runGit('p1','status')\" style=\"background:#9933ff;color:#fff;border:none;"
      "padding:8px 16px;border-radius:4px;cursor:pointer\">📊 Status</button>\n"
      "</div>\n"
      "<pre id=\"git-output-p1\" style=\"background:#0d0d1a;padding:10px;border-radius:4px;margin-top:10px;"
      "max-height:300px;overflow:auto;font-size:12px;display:none;white-space:pre-wrap\"></pre>\n"
      "</div>\n<script>function runGit(id,action){var prefix=\"/b\";";
  // The prefix is cut to the length of head; a card shorter than that gives a shorter substr and
  // fails the comparison instead of throwing.
  EXPECT_EQ(html.substr(0, head.size()), head);
  EXPECT_TRUE(html.ends_with("</script>"));
  EXPECT_TRUE(has(html, "'/plugin/git/'"));
  // Output is written as text, never as markup.
  EXPECT_FALSE(has(html, "innerHTML"));
  // The forgejo card uses the same handler shape, with its own function name and the paste id as
  // first argument.
  EXPECT_TRUE(has(p::forgejo::render_forgejo_tile_html("p1", ""), "onclick=\"runForgejo('p1','issue')\""));
}

TEST(CardRender, FixedButtonLines) {
  EXPECT_TRUE(has(p::pipelite::render_zozodira_tile_html("p1", ""),
                  "<button class=\"zozodira-btn\" onclick=\"runZozodira('p1','list')\" style=\"background:#9944ff;"
                  "color:#fff;border:none;padding:8px 16px;border-radius:4px;cursor:pointer\">📋 List</button>"));
  EXPECT_TRUE(has(p::pipelite::render_zozodira_tile_html("p1", ""), "'/plugin/zozodira/'"));
  // The second name holds a less-than sign, so the joined line below proves two things at once:
  // the separator between names and the escaping of each name.
  std::string pipe = p::pipeline::render_pipeline_tile_html("p1", "/b", {"build", "a<b"});
  EXPECT_TRUE(has(pipe,
                  "<button class=\"pipeline-btn\" onclick=\"runPipeline('p1','list')\" style=\"background:#ff8800;"
                  "color:#000;border:none;padding:8px 16px;border-radius:4px;cursor:pointer\">📋 List</button>"));
  EXPECT_TRUE(has(pipe, "<div style=\"color:#ccc;font-size:12px;margin-bottom:8px\"><code>build</code> · "
                        "<code>a&lt;b</code></div>"));
  // With no names the card shows a hint in place of the list, so the author of a paste learns
  // which key to add.
  EXPECT_TRUE(has(p::pipeline::render_pipeline_tile_html("p1", "", {}),
                  ">no pipeline name declared — add `name = \"…\"` (TOML) or `- name: …` (YAML)</div>"));
  // The base comes with two trailing slashes and must reach the handlers as '/b', so stripping
  // just one slash would fail here. The list call leaves the third argument empty, where the run
  // call carries the pipeline name.
  std::string light = p::pipelight::render_tile_html("p1", "/b//", {"build"});
  EXPECT_TRUE(has(light, "onclick=\"plTile('p1','list','','/b')\">🔄 Pipelines</button>\n"));
  EXPECT_TRUE(has(light, "<code style=\"color:#0ff\">build</code>"));
  EXPECT_TRUE(has(light, "onclick=\"plTile('p1','run','build','/b')\">▶ Run</button>"));
  EXPECT_TRUE(has(p::pipelight::render_tile_html("p1", "", {}),
                  "<span style=\"color:#888;font-size:12px\">no pipeline is named in this paste; 🔄 Pipelines lists "
                  "what the API can run</span>\n"));
  // This card keeps its script inside the outer div, unlike the git card above, which ends with
  // the script itself.
  EXPECT_TRUE(light.ends_with("</script>\n</div>"));
}

// Four separate escapers are held to one input. They differ only in the apostrophe: pipelight
// writes the decimal entity, the others the hexadecimal one, so sharing one function between them
// would change card text.
TEST(CardRender, EscapersTable) {
  struct Case {
    std::string_view name;
    std::function<std::string(std::string_view)> esc;
    std::string want;
  } cases[] = {
      {"plan", p::plan::html_escape, "&amp;amp; &lt;b&gt; &quot;q&quot; &#x27;a&#x27; plain"},
      {"deck", p::deck::html_escape, "&amp;amp; &lt;b&gt; &quot;q&quot; &#x27;a&#x27; plain"},
      {"pipeline", p::pipeline::html_escape, "&amp;amp; &lt;b&gt; &quot;q&quot; &#x27;a&#x27; plain"},
      {"pipelight", p::pipelight::html_escape, "&amp;amp; &lt;b&gt; &quot;q&quot; &#39;a&#39; plain"},
  };
  for (const auto& c : cases) {
    // The input already holds an entity, whose ampersand must be escaped again. This also fixes
    // the order of replacements: if the ampersand were replaced after the less-than sign, the b
    // tag's opening would come out doubly escaped.
    EXPECT_EQ(c.esc("&amp; <b> \"q\" 'a' plain"), c.want) << c.name;
    EXPECT_EQ(c.esc("nothing special"), "nothing special") << c.name;
  }
}

// No card lets a hostile paste id or base path end a handler literal, an
// attribute or a script: each stands escaped for its context.
TEST(CardRender, HostileIdsAndBasesStayInert) {
  // The id and the base each begin with a marker, zq and wv, that sets them apart from the card's
  // own markup. After it come the characters that matter in a handler, an attribute or a script,
  // ending with a closing script tag.
  const std::string id = "zq'\"<>&\\</script>";
  const std::string base = "/wv'\"<>&\\</script>";
  p::approval::ApprovalRequest req{"ok", "pipe", "q"};
  p::restore::Request restore{"r", "q", "", {{"a.git", "/srv/a.git", {"t"}}}};
  struct Case {
    std::string_view card;
    std::string html;
  } cases[] = {
      {"git", p::git::render_git_tile_html(id, base)},
      {"forgejo", p::forgejo::render_forgejo_tile_html(id, base)},
      {"zozodira", p::pipelite::render_zozodira_tile_html(id, base)},
      {"sops", p::sops::render_sops_tile_html(id, base)},
      {"pipeline", p::pipeline::render_pipeline_tile_html(id, base, {"n"})},
      {"pipelight", p::pipelight::render_tile_html(id, base, {"n"})},
      {"deck", p::deck::render_deck_tile_html(id, base)},
      {"approval", p::approval::render_tile_html(id, base, req)},
      {"plan", p::plan::render_tile_html(id, base, "m")},
      {"restore", p::restore::render_tile_html(id, base, restore)},
      {"pr_queue", p::pr_queue::render_pr_queue_tile_html(base)},
      {"ghzone", p::ghzone::render_ghzone_tile_html(base)},
      {"selinux", p::selinux::render_selinux_tile_html(base)},
      {"vantre", p::vantre::render_vantre_tile_html(base)},
      {"git2pelmor", p::git2pelmor::render_git2pelmor_tile_html(id, base)},
  };
  // Moves on by one character after each hit, so overlapping hits would count too; script tags
  // cannot overlap, so here it is a plain count.
  auto count = [](const std::string& s, std::string_view part) {
    std::size_t n = 0;
    for (std::size_t at = s.find(part); at != std::string::npos; at = s.find(part, at + 1)) ++n;
    return n;
  };
  // Each part is a marker followed by a character that could end its context. A raw copy of the id
  // shows up as zq and an apostrophe; the forms with a quote or a less-than sign catch an escaper
  // that drops the characters before them. Cards that take no id are tested by the wv parts alone.
  for (const auto& c : cases) {
    // An apostrophe may follow the base only inside a double-quoted script
    // literal, never as the end of a handler argument.
    for (std::string_view raw : {"zq'", "zq\"", "zq<", "wv\"", "wv<", "wv',", "wv')"})
      EXPECT_FALSE(has(c.html, raw)) << c.card << " holds " << raw;
    // A closing script tag let through from the id or the base would push the closing count above
    // the opening one. Comparing the counts, rather than expecting one of each, also allows cards
    // with several scripts.
    EXPECT_EQ(count(c.html, "</script>"), count(c.html, "<script>")) << c.card;
  }
  // The registry card has no script: its values stand in double-quoted
  // attributes and text, where an apostrophe is inert.
  std::string pelmor = p::pelmor::render_pelmor_tile_html(id, base, "");
  // The script tag is searched without its closing bracket, so one with attributes would be found
  // as well.
  for (std::string_view raw : {"zq\"", "zq<", "wv\"", "wv<", "<script"}) EXPECT_FALSE(has(pelmor, raw)) << raw;
}

TEST(CardRender, BasePaths) {
  p::approval::ApprovalRequest req{"deploy7", "", "<b>Ship it's</b>"};
  std::string ap = p::approval::render_tile_html("p1", "/x//", req);
  EXPECT_TRUE(has(ap, "onclick=\"apTile('p1','deploy7','/x','approve')\""));
  // The same handler is called with an empty last argument by the control that does not approve.
  EXPECT_TRUE(has(ap, "onclick=\"apTile('p1','deploy7','/x','')\""));
  EXPECT_TRUE(has(ap, "&lt;b&gt;Ship it&#x27;s&lt;/b&gt;"));
  // The plan handler gets the base last, with both trailing slashes gone, just as the approval
  // handler gets it third.
  EXPECT_TRUE(has(p::plan::render_tile_html("p1", "/x//", "plan"), "onclick=\"pnTile('p1','state','plan','/x')\""));
  // The zone cards' scripts take the base as a script string literal.
  EXPECT_TRUE(has(p::ghzone::render_ghzone_tile_html(""), "var BP=\"\";"));
  // The quote inside the base must arrive with a backslash before it; otherwise the literal would
  // end after /a and the script would not parse.
  EXPECT_TRUE(has(p::selinux::render_selinux_tile_html("/a\"b"), "var BP=\"/a\\\"b\";"));
  // The list is pinned whole, order included, so adding a name to the card means changing this
  // line too.
  EXPECT_TRUE(has(p::selinux::render_selinux_tile_html(""),
                  "var HOUSE=[\"gh_zone\",\"github_actions_api_bench\",\"kagenti_agents\"];"));
  EXPECT_TRUE(has(p::vantre::render_vantre_tile_html(""), "http://127.64.4.1:8460"));
  // The card is built from a template with a placeholder for the zone address. The check above
  // shows that it was filled in, this one that no occurrence was left over.
  EXPECT_FALSE(has(p::vantre::render_vantre_tile_html(""), "__ZONE__"));
  EXPECT_TRUE(has(p::pr_queue::render_pr_queue_tile_html(""), "var BP=\"\",ZONE='http://127.64.4.1:8460'"));
}

TEST(CardRender, RestoreCard) {
  p::restore::Request r{"ops-1", "Which?", "/srv/live", {}};
  // The three git dirs all differ, so the count of two shared dirs expected below follows from the
  // "shared" tag on the first two items, not from comparing paths.
  r.items = {{"A.git", "/Srv/A.git", {"shared", "b", "B"}},
             {"c.git", "/srv/c.git", {"shared", "b"}},
             {"d.git", "/srv/d.git", {"a", "B"}}};
  std::string html = p::restore::render_tile_html("p<1", "/base/", r);
  EXPECT_TRUE(html.starts_with("<div class=\"ra-tile\" data-bp=\"/base\" data-paste=\"p&lt;1\" data-id=\"ops-1\""));
  EXPECT_TRUE(has(html, "approval <code>ops-1</code> · 3 items · <span style=\"color:#ffcc00\">2 point at a git dir "
                        "shared with another repo</span>"));
  EXPECT_TRUE(has(html, "links go into <code>/srv/live</code>"));
  // Chips by count, then by byte order (upper case first).
  std::size_t B = html.find("data-tag=\"B\""), b = html.find("data-tag=\"b\""), s = html.find("data-tag=\"shared\""),
              a = html.find("data-tag=\"a\"");
  // Only this position needs a guard: npos is the largest value, so a missing "a" chip would
  // satisfy the last comparison, while any of the other three missing makes one of the comparisons
  // fail.
  ASSERT_NE(a, std::string::npos);
  // B, b and shared each occur twice and a once. Among equals the bytes decide, B before b before
  // s, and a comes last although its byte is below b.
  EXPECT_LT(B, b);
  EXPECT_LT(b, s);
  EXPECT_LT(s, a);
  // The row keeps the name, dir and tag order as given; only data-s is lower-cased, joining name
  // and dir with a space.
  EXPECT_TRUE(has(html, "<tr data-name=\"A.git\" data-gitdir=\"/Srv/A.git\" data-tags=\"shared b B\" "
                        "data-s=\"a.git /srv/a.git\"><td><input type=\"checkbox\" aria-label=\"select A.git\"></td>"));
  EXPECT_TRUE(has(html, "✅ Approve &amp; record selection"));
  // An empty third field in the request leaves the links line out altogether.
  EXPECT_FALSE(has(p::restore::render_tile_html("p", "", {"", "q", "", {{"a.git", "/a.git", {}}}}), "links go into"));
}

}  // namespace
