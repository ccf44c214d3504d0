/*
 * Feeds small inputs to the mode views and compares the HTML or values they return, mostly by full
 * string equality, so a changed space or attribute order fails a case. It starts with how a mode
 * is chosen from query, keywords and content, goes on to the shared pieces (switch bar, page
 * markers, title lookup, inline markup, tables), and ends with the Markdown, wiki, Org, notebook
 * and chat bodies and the frame around them. Title maps and indexes are built from addresses of
 * local records. The last group also changes the environment, the spool and the global bounds, so
 * order matters there.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

#include "server/core/bounds.hpp"
#include "server/modes/views/modes.hpp"
#include "tests/support/support.hpp"

namespace m = quillory::modes;

namespace {

// Sets just the id and title and leaves the other fields at their defaults. Tests pass the address
// of the result on, so they must first keep it in a named variable that outlives the index or map.
quillory::model::PasteIndex entry(std::string id, std::string title) {
  quillory::model::PasteIndex r;
  r.id = std::move(id);
  r.title = std::move(title);
  return r;
}

}  // namespace

// The rows fix the precedence: a query decides first, then keywords, then content. "plain" and
// "markdown" return nullopt even though their contents hold an Org title or a cell marker, while
// an empty or blank query falls through, so "" with "#+TITLE: x" still gives org.
TEST(ModeResolve, Table) {
  struct Case {
    std::optional<std::string> query;
    std::vector<std::string> keywords;
    std::string content;
    std::optional<std::string> mode;
  };
  std::string eight = "a\nb\nc\nd\ne\nf\ng\n#+mode: chat";
  std::string nine = "a\nb\nc\nd\ne\nf\ng\nh\n#+mode: chat";
  std::vector<Case> cases = {
      {"plain", {}, "#+TITLE: x\n# %%", std::nullopt},
      {"markdown", {}, "# %%\nprint(1)", std::nullopt},
      {"", {}, "#+TITLE: x", "org"},
      {"  ", {}, "[[a]]", "wiki"},
      {"ORG", {}, "", "org"},
      {" Wiki ", {}, "", "wiki"},
      {std::nullopt, {"mode: Wiki"}, "", "wiki"},
      {std::nullopt, {"mode:table", "mode=chat"}, "", "chat"},
      {std::nullopt, {}, eight, "chat"},
      {std::nullopt, {}, nine, std::nullopt},
      {std::nullopt, {}, "mode=notebook", "notebook"},
      {std::nullopt, {}, "text\n  # %% [markdown]\nmore", "notebook"},
      {std::nullopt, {}, "#%%\n%%python", std::nullopt},
      {std::nullopt, {}, "\n  #+begin_src", "org"},
      {std::nullopt, {}, "* one\nSCHEDULED: x", std::nullopt},
      {std::nullopt, {}, "* one\n* two\nSCHEDULED: x", "org"},
      {std::nullopt, {}, "see [[x", std::nullopt},
      {std::nullopt, {}, "see [[x]]", "wiki"},
      {std::nullopt, {}, "plain text", std::nullopt},
  };
  for (const auto& c : cases) {
    // An absent query must stay distinct from an empty one, so the view is assigned only when the
    // case has a string. The view points into the case, which outlives the call.
    std::optional<std::string_view> q;
    if (c.query) q = *c.query;
    EXPECT_EQ(m::resolve(q, c.keywords, c.content), c.mode) << c.query.value_or("-") << " | " << c.content;
  }
}

TEST(ModeResolve, KeywordCaseIsFolded) {
  // "Mode: Wiki" lower-cases to "mode: wiki", whose rest trims to "wiki".
  EXPECT_EQ(m::resolve(std::nullopt, {"Mode: Wiki"}, ""), "wiki");
}

// With no mode given the plain link is the marked one. The first comparison also pins the order of
// the five links and the base path in front of each.
TEST(ModeBar, ExactlyOneLinkIsOn) {
  EXPECT_EQ(m::switch_bar("p1", "/pb", std::nullopt),
            "<div class=\"mode-bar\">view: <a href=\"/pb/paste/p1?mode=plain\" class=\"on\">plain</a>"
            " \u00B7 <a href=\"/pb/paste/p1?mode=org\">org</a> \u00B7 <a href=\"/pb/paste/p1?mode=wiki\">wiki</a>"
            " \u00B7 <a href=\"/pb/paste/p1?mode=notebook\">notebook</a> \u00B7 <a href=\"/pb/paste/p1?mode=chat\">chat</a></div>");
  std::string bar = m::switch_bar("p1", "", std::string("chat"));
  EXPECT_NE(bar.find("<a href=\"/paste/p1?mode=chat\" class=\"on\">chat</a>"), std::string::npos);
  // Equal first and last positions mean a single occurrence. Two missing matches would also
  // compare equal, so this relies on the check above having found one.
  EXPECT_EQ(bar.find("class=\"on\""), bar.rfind("class=\"on\""));
  // A quote in the base stays inside its attribute.
  EXPECT_NE(m::switch_bar("a\"b", "/x\"y", std::nullopt).find("href=\"/x&quot;y/paste/a&quot;b?mode=plain\""), std::string::npos);
}

TEST(PageMarkers, StripAndActions) {
  // The list items directly under @actions go with it, while "- x" before it stays. A [[qr-forge]]
  // line is dropped when only spaces surround it and kept when other text follows, and the
  // carriage return is removed from the line that stays.
  EXPECT_EQ(m::strip_page_markers("- x\n@actions\n- a\n- b\nkeep\n@gallery anything\n[[qr-forge]]\n [[qr-forge]] \n[[qr-forge]] extra\r\nend"),
            "- x\nkeep\n[[qr-forge]] extra\nend");
  // The empty item ends the run, so b is not collected.
  EXPECT_EQ(m::action_items("@actions\n- a\n- \n- b"), std::vector<std::string>{"a"});
  // Ordinary text closes a run too, but a later @actions opens a new one whose items are appended
  // in order. Inner padding is trimmed, giving "one" from "-  one ".
  EXPECT_EQ(m::action_items("@actions\n-  one \ntext\n@actions\n- two"), (std::vector<std::string>{"one", "two"}));
}

TEST(TitleLookup, FirstLineWinsForTheLookupLastForTheMap) {
  qy::testing::TempDir dir;
  {
    // The stream lives in an inner block so that its destructor flushes and closes the file before
    // the lookups read it.
    std::ofstream f(dir.path() / "index.jsonl");
    // Two lines share title T, so the order of the file decides which id is returned. The line
    // titled N carries a number as its id, which does not count as an id, so that title finds
    // nothing.
    f << R"({"id":"a","title":"T"})" << "\nnot json\n" << R"({"id":7,"title":"N"})" << "\n" << R"({"id":"b","title":"T"})" << "\n";
  }
  EXPECT_EQ(m::find_id_by_title(dir.path().string(), "T"), "a");
  EXPECT_EQ(m::find_id_by_title(dir.path().string(), "N"), std::nullopt);
  // The lookup compares case exactly, unlike the map below. A directory without an index gives
  // nullopt as well.
  EXPECT_EQ(m::find_id_by_title(dir.path().string(), "t"), std::nullopt);
  EXPECT_EQ(m::find_id_by_title((dir.path() / "none").string(), "T"), std::nullopt);
  // Trimming and lower-casing turn " Home " and "home" into the same key, and the blank title gets
  // no entry, which leaves one key. The later record b has replaced a.
  auto a = entry("a", " Home "), b = entry("b", "home"), c = entry("c", "  ");
  auto map = m::title_map({&a, &b, &c});
  EXPECT_EQ(map.size(), 1u);
  EXPECT_EQ(map["home"], "b");
}

TEST(Inline, Table) {
  // The stored title is padded and in lower case, so the links to Home below resolve only if both
  // sides are normalised.
  auto home = entry("p-home", " home ");
  m::TitleMap titles = m::title_map({&home});
  struct Case {
    std::string in, out;
  };
  // Code spans win over links and emphasis: the brackets and stars inside backticks come out
  // unchanged. Link targets lose a file: prefix or an .org or .md ending for the lookup, but the
  // label keeps what was written. The last input is split into two literals because a \x escape
  // takes in every hex digit that follows, so the 0 would otherwise become part of it.
  std::vector<Case> cases = {
      {"a < b & `x<y`", "a &lt; b &amp; <code>x&lt;y</code>"},
      {"`[[Home]]`", "<code>[[Home]]</code>"},
      {"[[Home]]", "<a class=\"wikilink\" href=\"/pb/paste/p-home?mode=wiki\">Home</a>"},
      {"[[file:Home.org]]", "<a class=\"wikilink\" href=\"/pb/paste/p-home?mode=wiki\">file:Home.org</a>"},
      {"[[Home.md]]", "<a class=\"wikilink\" href=\"/pb/paste/p-home?mode=wiki\">Home.md</a>"},
      {"[[Home][the start]]", "<a class=\"wikilink\" href=\"/pb/paste/p-home?mode=wiki\">the start</a>"},
      {"[[https://x.org/a][site]]", "<a href=\"https://x.org/a\">site</a>"},
      {"`*x*`", "<code>*x*</code>"},
      {"[[Nowhere]]", "<span class=\"m-missing\" title=\"no paste titled Nowhere\">Nowhere</span>"},
      {"[[A&B]]", "<span class=\"m-missing\" title=\"no paste titled A&amp;amp;B\">A&amp;B</span>"},
      {"**bold** and *it*", "<strong>bold</strong> and <em>it</em>"},
      {"****", "****"},
      {"a * b", "a * b"},
      {"[[*x*]]", "<span class=\"m-missing\" title=\"no paste titled *x*\"><em>x</em></span>"},
      {"`a` `b` [[x", "<code>a</code> <code>b</code> [[x"},
      {"[[a[[Home]]", "<span class=\"m-missing\" title=\"no paste titled a[[Home\">a[[Home</span>"},
      {"\x01" "0\x01 `c`", "<code>c</code> <code>c</code>"},
  };
  for (const auto& c : cases) EXPECT_EQ(m::inline_markup(c.in, titles, "/pb"), c.out) << c.in;
}

TEST(Inline, NestedBracketsDoNotMultiplyTheLine) {
  // Each level's markup holds the level inside twice (title and label).
  // Read again at most while within four times the line and 4 KiB: the
  // last markup, not read again, at most doubles that.
  const std::string in = std::string(16, '[') + "x" + std::string(16, ']');
  const std::string out = m::inline_markup(in, {}, "/pb");
  // The input is 16 + 1 + 16 = 33 bytes, so the limit is 3 * (132 + 4096) = 12684 bytes.
  EXPECT_LT(out.size(), 3 * (4 * in.size() + 4096)) << out.size();
  // Without this check, returning nothing at all would satisfy the size limit.
  EXPECT_NE(out.find("m-missing"), std::string::npos);
}

TEST(Inline, LongLinesStayLinear) {
  std::string line;
  // Eight bytes repeated 200,000 times make a line of 1.6 million bytes with 400,000 spans.
  // Scanning the whole line again for each span would visit some 640 billion bytes, which the five
  // seconds are there to catch.
  for (int i = 0; i < 200000; ++i) line += "[[x]]`c`";
  // A steady clock cannot jump when the system time is adjusted, so the measured span stays
  // meaningful.
  auto start = std::chrono::steady_clock::now();
  std::string out = m::inline_markup(line, {}, "");
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, std::chrono::seconds(5));
  EXPECT_NE(out.find("<code>c</code>"), std::string::npos);
}

TEST(Blocks, TablesAndNumberedItems) {
  // The separator row produces no output, with or without alignment colons, and the first row that
  // is not a separator becomes the header. The next case has its separator on top, and x is still
  // the header.
  EXPECT_EQ(m::table_html({"| a | b |", "|---|:-:|", "| 1 | 2 |"}, {}, ""),
            "<table class=\"tbl\"><tr><th>a</th><th>b</th></tr><tr><td>1</td><td>2</td></tr></table>");
  EXPECT_EQ(m::table_html({"|---|---|", "| x |"}, {}, ""), "<table class=\"tbl\"><tr><th>x</th></tr></table>");
  // A plus sign between the dashes makes this an ordinary row here, so its text turns into a
  // header cell.
  EXPECT_EQ(m::table_html({"|---+---|"}, {}, ""), "<table class=\"tbl\"><tr><th>---+---</th></tr></table>");
  struct Case {
    std::string in;
    std::optional<std::string> out;
  };
  // An item needs digits, then a dot or bracket, then a space. "1. " is an item with empty text,
  // whereas "1." is no item at all, which is why the result is an optional and not a bare string.
  for (const auto& c : std::vector<Case>{{"1. a", "a"}, {"12)   b", "b"}, {"1. ", ""}, {"1.", std::nullopt},
                                         {"1.x", std::nullopt}, {"a. x", std::nullopt}})
    EXPECT_EQ(m::ordered_item(c.in), c.out) << c.in;
}

TEST(Markdown, Table) {
  struct Case {
    std::string in, out;
  };
  // The rows mark the edges of each block rule: six hashes still make a heading and seven make a
  // paragraph, three dashes make a rule and four do not, and "[x]" becomes a ticked box only when
  // text follows. An unclosed fence runs to the end of the input, and each of its lines gets a
  // newline, including the empty one after the final line break.
  std::vector<Case> cases = {
      {"", "<div class=\"md\"></div>"},
      {"# Title", "<div class=\"md\"><h1>Title</h1></div>"},
      {"###### x\n####### y", "<div class=\"md\"><h6>x</h6><p>####### y</p></div>"},
      {"#Title", "<div class=\"md\"><h1>Title</h1></div>"},
      {"```rust\nfn <a>\n", "<div class=\"md\"><pre class=\"code\"><code class=\"lang-rust\">fn &lt;a&gt;\n\n</code></pre></div>"},
      {"- [x] done\n- [x]\n- [ ] open", "<div class=\"md\"><ul><li>\u2611 done</li><li>[x]</li><li>\u2610 open</li></ul></div>"},
      {"> a\n> b", "<div class=\"md\"><blockquote>a</blockquote><blockquote>b</blockquote></div>"},
      {"-\n*", "<div class=\"md\"><p>-<br>*</p></div>"},
      {"---\n----", "<div class=\"md\"><hr><p>----</p></div>"},
      {"1. a\n- b\n\ntext\nmore", "<div class=\"md\"><ol><li>a</li></ol><ul><li>b</li></ul><p>text<br>more</p></div>"},
      {"| a |\n```\nx\n```", "<div class=\"md\"><pre class=\"code\"><code>x\n</code></pre><table class=\"tbl\"><tr><th>a</th></tr></table></div>"},
  };
  for (const auto& c : cases) EXPECT_EQ(m::markdown(c.in, {}, ""), c.out) << c.in;
}

TEST(Wiki, StatisticsLine) {
  auto home = entry("h", "Home");
  auto titles = m::title_map({&home});
  // Home is in the map and counts as linked, while A and B are not and count as missing, giving 1
  // and 2.
  std::string body = m::wiki_body("[[Home]] [[A]] [[B]]", titles, "/pb");
  EXPECT_NE(body.find("<div class=\"wiki-stat\">1 linked page(s) \u00B7 2 missing. Incoming links are not computed; "
                      "<a href=\"/pb/browse?q=\">browse</a> searches every paste for a mention.</div>"),
            std::string::npos);
  // Empty text still yields the statistics line with zeros. Only the start is compared because the
  // browse notice follows it.
  EXPECT_TRUE(m::wiki_body("", {}, "").starts_with("<div class=\"md\"></div><div class=\"wiki-stat\">0 linked page(s) \u00B7 0 missing."));
}

TEST(Org, Table) {
  struct Case {
    std::string in, out;
  };
  std::vector<Case> cases = {
      {"* TODO [#A] Ship it",
       "<div class=\"org\"><h2><span class=\"org-todo\">TODO</span> <span class=\"org-prio\">#A</span> Ship it</h2></div>"},
      {"#+TITLE: x\n#+AUTHOR: y\n#+OPTIONS: z\ntext", "<div class=\"org\"><p>text</p></div>"},
      {"a\n:PROPERTIES:\n:ID: 1\n:END:\nb", "<div class=\"org\"><p>a<br>b</p></div>"},
      {":PROPERTIES:\nhidden\nalso", "<div class=\"org\"></div>"},
      {"#+begin_src python\n  x = 1\n#+end_src", "<div class=\"org\"><pre class=\"code\"><code class=\"lang-python\">  x = 1\n</code></pre></div>"},
      {"#+begin_src\nopen", "<div class=\"org\"><pre class=\"code\"><code>open\n</code></pre></div>"},
      {"- [X] done\n- [ ] open\n- [/] half\n- [x] lower",
       "<div class=\"org\"><ul><li>\u2611 done</li><li>\u2610 open</li><li>\u25D0 half</li><li>[x] lower</li></ul></div>"},
      {"1. a\n- b", "<div class=\"org\"><ol><li>a</li></ol><ul><li>b</li></ul></div>"},
      {"one\ntwo", "<div class=\"org\"><p>one<br>two</p></div>"},
      {"#+begin_quote\nquoted\n#+end_quote", "<div class=\"org\"><blockquote><p>quoted</p></blockquote></div>"},
      {"| a |\n#+begin_src\nx\n#+end_src",
       "<div class=\"org\"><pre class=\"code\"><code>x\n</code></pre><table class=\"tbl\"><tr><th>a</th></tr></table></div>"},
      {"*bold*", "<div class=\"org\"><h2>bold*</h2></div>"},
      {"****** deep", "<div class=\"org\"><h6>deep</h6></div>"},
      {"TODOS list\nDONE x\nTODO", "<div class=\"org\"><p>TODOS list<br><span class=\"org-done\">DONE</span> x<br>TODO</p></div>"},
      {"-----", "<div class=\"org\"><hr></div>"},
  };
  for (const auto& c : cases) EXPECT_EQ(m::org_body(c.in, {}, ""), c.out) << c.in;
}

TEST(Notebook, CellSplitting) {
  using C = m::Cell;
  struct Case {
    std::string text;
    std::vector<C> cells;
  };
  // Text before the first marker becomes a markdown cell, and a marker without a language means
  // python. An empty cell is kept when another marker follows, as in the third row, but the bare
  // marker that ends the fourth adds none. "%%python" and "#%%" are not markers and stay in the
  // cell's text.
  std::vector<Case> cases = {
      {"just prose", {{"markdown", "just prose"}}},
      {"  \n", {}},
      {"# %%\n# %%\nprint(1)", {{"python", ""}, {"python", "print(1)"}}},
      {"intro\n# %% [markdown]\n*hi*\n%% SQL\nselect 1\n// %% [js] %% x\nx()\n-- %%\n", {{"markdown", "intro"}, {"markdown", "*hi*"}, {"sql", "select 1"}, {"js", "x()"}}},
      {"%%\na\n%%python\n#%%", {{"python", "a\n%%python\n#%%"}}},
      {"# %% [[R]]\nx <- 1", {{"r", "x <- 1"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(m::cells(c.text), c.cells) << c.text;
}

TEST(Notebook, BodyNumbersCellsAndLabelsCodeCells) {
  std::string body = m::notebook_body("nb1", "prose\n# %%\nprint(1)", {}, "", true);
  EXPECT_NE(body.find("<div class=\"nb-cell prose\"><div class=\"md\"><p>prose</p></div></div>"), std::string::npos);
  // Prose is counted too: it takes index 0, so the first code cell carries data-cell 1. The script
  // needs matching numbers on the button and the output element to pair them.
  EXPECT_NE(body.find("<div class=\"nb-cell\"><div class=\"nb-head\">In [0] \u00B7 python <button class=\"nb-run\" data-id=\"nb1\" "
                      "data-cell=\"1\">\u25B6 Run</button></div><pre class=\"code\"><code>print(1)</code></pre><div class=\"nb-out\" "
                      "data-out=\"1\"></div></div>"),
            std::string::npos);
  EXPECT_EQ(body.find("needs a session"), std::string::npos);
  // The final argument is false here, which brings the log-in notice and, in the case below, a
  // disabled button. Having no code cells adds a separate hint, so both texts appear together.
  std::string anon = m::notebook_body("nb1", "text only", {}, "", false);
  EXPECT_NE(anon.find("Running a cell needs a session; the button is disabled until you log in."), std::string::npos);
  EXPECT_NE(anon.find("This notebook has no code cells; add a line saying <code># %% [python]</code>."), std::string::npos);
  std::string off = m::notebook_body("nb1", "# %%\nx", {}, "", false);
  EXPECT_NE(off.find(" <button class=\"nb-run\" disabled title=\"log in to run\">\u25B6 Run</button>"), std::string::npos);
}

TEST(ViewFrame, WrapsTheBodyAndSetsTheScriptBase) {
  qy::testing::ScopedEnv env;
  // The value mixes both kinds of quote with a closing script tag, each of which could end the
  // string or the element that the base path is written into.
  env.set("BASE_PATH", "/pb'\"</script>");
  std::string v = m::view("org", "p", "t", "* a", {}, false, std::nullopt);
  EXPECT_NE(v.find("<div class=\"mode-view mode-org\"><div class=\"org\"><h2>a</h2></div></div><style>\n.mode-bar{"), std::string::npos);
  EXPECT_TRUE(v.ends_with(".chat-note{color:#888;font-size:13px}\n</style>"));
  // An Org view carries no script base; the notebook view below does.
  EXPECT_EQ(v.find("__pastebinBase"), std::string::npos);
  std::string nb = m::view("notebook", "p", "t", "# %%\nx", {}, true, std::string("ann"));
  EXPECT_NE(nb.find("<script>window.__pastebinBase=\"/pb'\\\""), std::string::npos);
  // HTML parsing ends a script at the first closing tag even inside a JavaScript string, so
  // escaping the quotes alone is not enough and the tag must not appear literally.
  EXPECT_EQ(nb.find("</script>\";"), std::string::npos);
  // An unknown mode is not an error: it keeps its name in the class and has an empty body.
  EXPECT_NE(m::view("other", "p", "t", "x", {}, false, std::nullopt).find("<div class=\"mode-view mode-other\"></div>"), std::string::npos);
}

TEST(ViewFrame, TheSheafSectionIsNotPartOfAnyView) {
  std::string content = "# %%\nprint(1)\n\n&lt;div typeof=\"vunst:SheafSection\" …&gt;\n  &lt;meta property=\"x\"/&gt;\n&lt;/div&gt;";
  // The blank line before the section goes with it. The section is already entity-escaped in the
  // stored text, so it has to be removed before cells are split, or it would end up in the last
  // cell.
  EXPECT_EQ(m::without_sheaf(content), "# %%\nprint(1)");
  std::string nb = m::view("notebook", "p", "t", content, {}, true, std::string("a"));
  EXPECT_EQ(nb.find("SheafSection"), std::string::npos);
  EXPECT_NE(nb.find("<code>print(1)</code>"), std::string::npos);
  // A text quoting the opening mid-line keeps it.
  EXPECT_EQ(m::without_sheaf("say &lt;div typeof=\"vunst:SheafSection"), "say &lt;div typeof=\"vunst:SheafSection");
}

// The chat view reads its messages up to FILE_VIEW_LIMIT bytes in all; one
// that does not fit in what is left is named with a link, and a later one
// that fits is still shown.
TEST(Chat, MessagesAreReadWithinTheViewBound) {
  qy::testing::TestHome home;
  home.apply_env();
  quillory::core::Bounds b;
  // The first message takes 700 of the 1024 bytes and leaves at most 324. The second needs 700 and
  // is refused, while the short third one still fits.
  b.file_view = 1024;
  quillory::core::set_bounds(b);
  auto reply = [&](const std::string& id, const std::string& text) {
    // The temporary stream is destroyed at the end of this statement, so the file is complete on
    // disk before chat_body reads it. The blank line separates the header from the text.
    std::ofstream(home.spool() / (id + ".txt")) << "Title: " << id << "\n\n" << text;
    auto r = entry(id, id);
    r.reply_to = "room";
    r.author = "ann";
    return r;
  };
  const auto r1 = reply("r1", std::string(700, 'a')), r2 = reply("r2", std::string(700, 'b')),
             r3 = reply("r3", "short <one>");
  // The index holds pointers, so the three records must stay alive until the body has been built.
  const m::Index index{&r1, &r2, &r3};
  const std::string body = m::chat_body("room", "Room", "", index, "/b", false, std::nullopt);
  // The bounds are global, so the defaults go back immediately after the call and before any
  // expectation, and later tests do not run with 1024 bytes.
  quillory::core::set_bounds(quillory::core::Bounds{});
  EXPECT_NE(body.find("3 message(s)"), std::string::npos);
  EXPECT_NE(body.find("<pre class=\"chat-body\">" + std::string(700, 'a') + "</pre>"), std::string::npos);
  EXPECT_EQ(body.find(std::string(700, 'b')), std::string::npos);
  EXPECT_NE(body.find("<div class=\"chat-msg\"><div class=\"chat-meta\">ann \u00B7 <a href=\"/b/paste/r2\">r2</a></div>"
                      "<p class=\"chat-meta\">[message not shown: the messages above fill what this view reads; its text "
                      "is at <a href=\"/b/raw/r2\">/raw/r2</a>]</p></div>"),
            std::string::npos)
      << body;
  EXPECT_NE(body.find("<pre class=\"chat-body\">short &lt;one&gt;</pre>"), std::string::npos);
}
