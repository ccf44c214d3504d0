// The desk's helpers, ask detection, ownership, brief fields, scoring,
// coverage and digest, over small hand-made inputs.
#include <gtest/gtest.h>

#include <set>

#include "lib/fs/fs.hpp"
#include "server/desk/desk.hpp"
#include "tests/support/support.hpp"

namespace quillory::ostrevo {
namespace {

// Test files need no flush to disk.
bool put(const std::filesystem::path& p, std::string_view text) {
  return qy::fs::write_atomic(p, text, qy::fs::AtomicOptions{.mode = 0644, .durable = false}).has_value();
}

// Copies into an ordered set, so failure messages list the words in a stable order.
std::set<std::string> sorted(const std::unordered_set<std::string>& s) { return {s.begin(), s.end()}; }

TEST(DeskHelpers, QueryClipEscAndTokens) {
  qy::testing::ScopedEnv env;
  // Blanks around the word are cut and letters beyond ASCII are lowered too: the bytes C3 9C
  // become C3 BC.
  env.set("OSTREVO_QUERY", "  DeSk\xC3\x9C  ");
  EXPECT_EQ(query(), "desk\xC3\xBC");
  // A value of blanks only counts as unset, so the default word applies.
  env.set("OSTREVO_QUERY", " \t ");
  EXPECT_EQ(query(), "ostrevo");
  env.unset("OSTREVO_QUERY");
  EXPECT_EQ(query(), "ostrevo");

  // Runs of blanks and line breaks shrink to one space before the length is measured, so this text
  // fits.
  EXPECT_EQ(clip("a\n\n  b", 10), "a b");
  // The ellipsis comes on top of the limit: eleven characters cut to ten give ten and the mark,
  // while exactly eleven at limit 11 stay whole.
  EXPECT_EQ(clip("abcdefghijk", 10), "abcdefghij\u2026");
  EXPECT_EQ(clip("abcdefghijk", 11), "abcdefghijk");
  // The limit counts characters and not bytes. Each of these letters takes two bytes, and a cut by
  // bytes would keep only one.
  EXPECT_EQ(clip("  \u00e9\u00e9\u00e9 ", 2), "\u00e9\u00e9\u2026");

  // Tabs and line feeds become spaces, and the single quote is escaped as well, because the page
  // also uses single-quoted attributes.
  EXPECT_EQ(esc("a\tb\nc'\"<&>"), "a b c&#39;&quot;&lt;&amp;&gt;");

  EXPECT_EQ(sorted(tokens("Release-Notes for pipeline_runner")), (std::set<std::string>{"notes", "pipeline", "release", "runner"}));
  // The accented letter splits the word, and the two-letter pieces left are too short to count.
  EXPECT_TRUE(tokens("na\u00efve").empty());
  // Common words such as "there" and "would" are dropped, letter case is ignored, and digits count
  // as a word.
  EXPECT_EQ(sorted(tokens("THERE WOULD BUILD build 2024")), (std::set<std::string>{"2024", "build"}));
}

// Of six lines only those holding an object with a string id are kept, in file order. A carriage
// return at the end does no harm, and the last row needs no line feed.
TEST(DeskHelpers, LoadIndexKeepsRowsWithStringIds) {
  qy::testing::TempDir dir;
  ASSERT_TRUE(put(dir.path() / "index.jsonl",
                                   "{\"id\":\"a\"}\r\n{\"id\":7}\n[1]\nnot json\n\n{\"id\":\"b\",\"x\":1}"));
  auto rows = load_index(dir.path().string());
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["id"], "a");
  EXPECT_EQ(rows[1]["id"], "b");
}

TEST(DeskHelpers, BodyStaysInsideTheSpool) {
  qy::testing::TempDir dir;
  const std::string spool = dir.path().string();
  ASSERT_TRUE(put(dir.path() / "p1.txt", "--- p1 ---\nTitle: t\n\nhello there\n"));
  // Everything up to the first blank line is header and is cut off, as is the line feed at the
  // end.
  EXPECT_EQ(body(spool, {{"id", "p1"}}), "hello there");
  // No file carries this id, so the path in the row is used instead, which is allowed because it
  // lies inside the spool.
  EXPECT_EQ(body(spool, {{"id", "zz"}, {"uucp_path", spool + "/p1.txt"}}), "hello there");
  // A catalogue line naming a file outside the spool reads as no text.
  EXPECT_EQ(body(spool, {{"id", "../etc/x"}, {"uucp_path", "/etc/hostname"}}), "");
}

TEST(DeskHelpers, WriteJsonMakesTheDirectoryAndLeavesNoTemporary) {
  qy::testing::TempDir dir;
  auto target = dir.path() / ".ostrevo" / "relate.json";
  // The parent directory does not exist yet, so the write has to create it.
  ASSERT_TRUE(write_json(target, nlohmann::json{{"b", 1}, {"a", {1, 2}}}));
  EXPECT_EQ(*qy::fs::read_file(target), "{\n  \"a\": [\n    1,\n    2\n  ],\n  \"b\": 1\n}");
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(target.parent_path())) ++n;
  // The target is the only entry; a temporary left behind would make it two.
  EXPECT_EQ(n, 1u);
}

// Runs lines through the ask detector. The length limit is tight: 23 bytes is too short and 24 is
// enough. A leading run of bullet marks is removed once, so marks that follow a space stay in the
// text. Blanks are collapsed, and a line that repeats an earlier one in other letter case is
// dropped.
TEST(DeskAsks, Table) {
  struct Case {
    const char* text;
    std::vector<std::string> want;
  } cases[] = {
      {"- Could you look at the release notes, reviewer?", {"Could you look at the release notes, reviewer?"}},
      {"please review this now!", {}},   // 23 bytes
      {"please review this now!!", {"please review this now!!"}},
      {"*-\u2022 I request a review of the last change", {"I request a review of the last change"}},
      {"* - \u2022 I request a review of the last change", {"- \u2022 I request a review of the last change"}},
      {"Please  review the build output soon\r\nPLEASE REVIEW THE BUILD OUTPUT SOON", {"Please review the build output soon"}},
      {"nothing here asks for anything at all", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(asks(c.text), c.want) << c.text;

  std::string nine, over(401, 'x');
  for (int i = 1; i <= 9; ++i) nine += "please handle item number " + std::to_string(i) + "\n";
  // Writes over the first six x, so the line keeps its 401 bytes while opening with a word that
  // marks an ask.
  over.replace(0, 6, "please");
  auto got = asks(over + "\n" + nine);
  // Six of the nine are kept, the earliest ones. The 401-byte line is left out and does not use up
  // a place.
  ASSERT_EQ(got.size(), 6u);
  EXPECT_EQ(got.front(), "please handle item number 1");
  EXPECT_EQ(got.back(), "please handle item number 6");
}

// Decides which rows are the desk word's own. Author, title, file name or id may match, in any
// letter case. The pastes the desk itself records are ruled out first, by title start or by the
// keyword "desk", or its reports would be counted as posts. The title word must end there:
// "desktop" is not "desk".
TEST(DeskOwnership, IsHisTable) {
  struct Case {
    nlohmann::json row;
    bool his;
  } cases[] = {
      {{{"id", "a"}, {"title", "ostrevo desk 20260101"}}, false},
      {{{"id", "a"}, {"title", "Ostrevo enrich x 20260101"}}, false},
      {{{"id", "a"}, {"title", "ostrevo desktop notes"}}, true},
      {{{"id", "a"}, {"keywords", {"DESK"}}, {"author", "ostrevo"}}, false},
      {{{"id", "a"}, {"author", "OSTREVO"}}, true},
      {{{"id", "a"}, {"filename", "x-Ostrevo.txt"}}, true},
      {{{"id", "ostrevo-1"}}, true},
      {{{"id", "a"}, {"title", "other"}, {"author", "bob"}}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_his(c.row, "ostrevo"), c.his) << c.row.dump();
}

// Reads one field out of a brief. Bullet, heading and bold marks are dropped, but the name must
// match in letter case. It is compared as a plain prefix, so "Statuses: x" gives "es: x". An empty
// value does not end the search: the next line with the name supplies "done".
TEST(DeskTasks, FieldTable) {
  struct Case {
    const char* text;
    const char* name;
    const char* want;
  } cases[] = {
      {"- **Requester:** **Ostrevo Team**", "Requester", "Ostrevo Team"},
      {"## Status: open", "Status", "open"},
      {"status: open", "Status", ""},
      {"Statuses: x", "Status", "es: x"},
      {"Status:\r\nStatus: done", "Status", "done"},
      {"nothing", "Status", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(field(c.text, c.name), c.want) << c.text;
}

TEST(DeskTasks, ScanRootsOwnershipAndEnrichment) {
  qy::testing::TempDir a, b;
  qy::testing::ScopedEnv env;
  env.set("TZ", "UTC");
  env.unset("OSTREVO_QUERY");
  auto brief = [](const std::filesystem::path& dir, const std::string& text) {
    std::filesystem::create_directories(dir);
    ASSERT_TRUE(put(dir / "SYSTEM.md", text));
  };
  // Both leading marks go, so the title is "Fix the build"; the blank tag between the commas is
  // dropped. Naming p-77 in the text is what ties that post to the task.
  brief(a.path() / "fix-build", "# # Fix the build\n- **Requester:** OSTREVO\nStatus: open\nTags: ci, , build \nsee p-77\n");
  // The slug alone makes this one his, as the requester is someone else. A second-level heading is
  // not taken as the title, so the slug stands in.
  brief(a.path() / "ostrevo-notes", "Requester: someone else\n## not a title\n");
  brief(a.path() / "not-his", "Requester: bob\n");
  std::filesystem::create_directories(a.path() / "ostrevo-empty");  // no SYSTEM.md
  brief(b.path() / "fix-build", "Requester: ostrevo\n");
  ASSERT_TRUE(put(a.path() / "fix-build" / "ENRICHMENT.md", std::string(1536, 'e')));
  // Roots are separated by colons; blanks around a path and the empty part between two colons are
  // ignored.
  env.set("JOLV_TASKS_DIR", " " + a.path().string() + " :: " + b.path().string() + " ");

  Post p;
  p.id = "p-77";
  auto tasks = scan_tasks({p});
  // Three of the five folders: the one of another requester and the one without a brief are left
  // out.
  ASSERT_EQ(tasks.size(), 3u);
  EXPECT_EQ(tasks[0].slug, "fix-build");
  EXPECT_EQ(tasks[0].path, (a.path() / "fix-build").string());
  EXPECT_EQ(tasks[0].title, "Fix the build");
  EXPECT_EQ(tasks[0].status, "open");
  EXPECT_EQ(tasks[0].tags, (std::vector<std::string>{"ci", "build"}));
  EXPECT_TRUE(tasks[0].enrichment);
  EXPECT_EQ(tasks[0].enrichment_bytes, 1536u);
  // Sixteen characters is a date and time down to the minute, as in "2026-12-10 15:52". The value
  // itself depends on when the test runs.
  EXPECT_EQ(tasks[0].enrichment_at.size(), 16u);
  EXPECT_EQ(tasks[0].files, (std::vector<std::string>{"SYSTEM.md", "ENRICHMENT.md"}));
  EXPECT_EQ(tasks[0].posts, (std::vector<std::string>{"p-77"}));
  EXPECT_EQ(tasks[1].path, (b.path() / "fix-build").string());  // equal slugs keep root order
  EXPECT_EQ(tasks[1].title, "fix-build");
  EXPECT_FALSE(tasks[1].enrichment);
  EXPECT_EQ(tasks[1].enrichment_at, "");
  EXPECT_EQ(tasks[2].slug, "ostrevo-notes");
  EXPECT_EQ(tasks[2].title, "ostrevo-notes");

  env.set("JOLV_TASKS_DIR", " : :");
  EXPECT_TRUE(task_roots().empty());
}

// The path leads nowhere, so no file on disk can add words to the task and the weights stay
// predictable.
Task named(const std::string& slug, const std::string& title) {
  Task t;
  t.slug = slug;
  t.title = title;
  t.path = "/nonexistent/quillory-desk-test/" + slug;
  return t;
}

std::vector<double> scores(const Post& p) {
  std::vector<double> out;
  for (const auto& m : p.tasks) out.push_back(m.score);
  return out;
}

// Checks word weights against worked numbers, which fit 1 + ln((N + 1) / (df + 1)) for N tasks, df
// of them holding the word. With N = 4 and df = 1 that is 1 + ln(5/2) = 1.9163. In the third case
// t1 shares bravo and alpha: 1.9163 + 1.5108 = 3.4271, stored as 3.4. In the first case the only
// task has the word and it still counts, with weight 1.
TEST(DeskMatching, WeightsAndOrder) {
  struct Case {
    std::vector<Task> tasks;
    std::string post;
    std::vector<std::string> slugs;
    std::vector<double> want;
  } cases[] = {
      {{named("t1", "alpha")}, "alpha", {"t1"}, {1.0}},
      // Two tasks: a word of both counts nothing; a word of one weighs 1.4055.
      {{named("t1", "alpha bravo"), named("t2", "alpha")}, "alpha bravo", {"t1"}, {1.4}},
      // Four tasks: df 1 weighs 1.9163, df 2 1.5108, df 3 nothing.
      {{named("t1", "alpha bravo golf"), named("t2", "alpha charlie golf"), named("t3", "delta golf"), named("t4", "echo")},
       "alpha bravo golf",
       {"t1", "t2"},
       {3.4, 1.5}},
      // Equal scores keep task (slug) order; only two are kept.
      {{named("a", "kilo"), named("b", "lima"), named("c", "kilo lima"), named("d", "mike"), named("e", "oscar")},
       "kilo lima",
       {"c", "a"},
       {3.4, 1.7}},
      {{named("t1", "alpha")}, "the and for tiny", {}, {}},
  };
  for (const auto& c : cases) {
    std::vector<Post> posts(1);
    posts[0].title = c.post;
    // The second argument holds one text for each post, in the same order; here it is empty, so
    // only the title supplies words.
    match_posts(posts, {""}, c.tasks);
    std::vector<std::string> slugs;
    for (const auto& m : posts[0].tasks) slugs.push_back(m.slug);
    EXPECT_EQ(slugs, c.slugs) << c.post;
    EXPECT_EQ(scores(posts[0]), c.want) << c.post;
  }
  // N = 10: df 1 weighs 2.7047.
  std::vector<Task> ten;
  // Each word is in one task only, so df is 1: 1 + ln(11/2) = 2.7047, stored as 2.7.
  for (int i = 0; i < 10; ++i) ten.push_back(named("t" + std::to_string(i), "word" + std::to_string(i) + "x"));
  std::vector<Post> posts(1);
  posts[0].title = "word3x";
  match_posts(posts, {""}, ten);
  EXPECT_EQ(scores(posts[0]), std::vector<double>{2.7});
}

// A post is covered when its best score reaches 40 and stands clear of the next one: 50 against 50
// is a tie and fails, 56 against 40 passes.
TEST(DeskMatching, CoverageRule) {
  auto post = [](std::vector<double> s) {
    Post p;
    for (double x : s) p.tasks.push_back(Match{"t", x, "", false});
    return p;
  };
  EXPECT_FALSE(covered(post({})));
  EXPECT_FALSE(covered(post({39.0})));
  EXPECT_TRUE(covered(post({40.0})));
  EXPECT_FALSE(covered(post({50.0, 50.0})));
  EXPECT_TRUE(covered(post({56.0, 40.0})));

  // One task sharing 39 and 40 rare words; 39.96 is stored as 40.0.
  std::string words;
  // Gives 40 different words: the first 26 end in "a", the other 14 in "b". Each takes seven
  // characters with its space, so cutting seven from the end drops exactly one. With a single task
  // each word weighs 1.0, and the score equals the number of shared words.
  for (int i = 0; i < 40; ++i) words += "word" + std::string(1, char('a' + i % 26)) + std::string(1, char('a' + i / 26)) + " ";
  std::vector<Task> one{named("t", words)};
  std::vector<Post> posts(2);
  posts[0].title = words.substr(0, words.size() - 7);  // 39 words
  posts[1].title = words;
  match_posts(posts, {"", ""}, one);
  EXPECT_EQ(scores(posts[0]), std::vector<double>{39.0});
  EXPECT_FALSE(covered(posts[0]));
  EXPECT_EQ(scores(posts[1]), std::vector<double>{40.0});
  EXPECT_TRUE(covered(posts[1]));
}

TEST(DeskBuild, PostsNewestFirstWithTitlesSizesAndTags) {
  qy::testing::TempDir dir;
  qy::testing::ScopedEnv env;
  env.set("UUCP_SPOOL", dir.path().string());
  // No roots means no tasks, so all three posts end up open.
  env.set("JOLV_TASKS_DIR", "");
  env.unset("OSTREVO_QUERY");
  env.unset("OSTREVO_ENRICHER");
  // Row d has the newest timestamp but another author, and must not appear. Rows a and b have an
  // "untitled" and a blank title, and both fall back to the id.
  ASSERT_TRUE(put(dir.path() / "index.jsonl",
                                   "{\"id\":\"a\",\"author\":\"ostrevo\",\"timestamp\":\"20260101_000000\",\"title\":\"untitled\",\"size\":-3}\n"
                                   "{\"id\":\"b\",\"author\":\"Ostrevo\",\"keywords\":[\"OSTREVO\",5],\"title\":\"  \",\"size\":12}\n"
                                   "{\"id\":\"c\",\"author\":\"ostrevo\",\"timestamp\":\"20260102_000000\",\"title\":\"Later\",\"size\":1.5}\n"
                                   "{\"id\":\"d\",\"author\":\"bob\",\"timestamp\":\"20270101_000000\"}\n"));
  Desk d = build_desk();
  ASSERT_EQ(d.posts.size(), 3u);
  EXPECT_EQ(d.posts[0].id, "c");
  // A size that is not a whole number reads as 0.
  EXPECT_EQ(d.posts[0].size, 0u);
  EXPECT_EQ(d.posts[1].id, "a");
  EXPECT_EQ(d.posts[1].title, "a");
  EXPECT_EQ(d.posts[2].id, "b");  // no timestamp sorts last
  EXPECT_EQ(d.posts[2].title, "b");
  EXPECT_EQ(d.posts[2].size, 12u);
  // Tagged by its keyword, whatever the letter case; the number beside it is dropped from the
  // list.
  EXPECT_TRUE(d.posts[2].tagged);
  EXPECT_EQ(d.posts[2].keywords, std::vector<std::string>{"OSTREVO"});
  EXPECT_EQ(d.counts.tagged, 1u);
  EXPECT_EQ(d.counts.open, 3u);
  EXPECT_EQ(d.enricher, "http://127.0.0.1:8764");
  // No relate stage has run in this spool, so there is no stored result to show.
  EXPECT_TRUE(d.related.is_null());
  EXPECT_EQ(d.posts[0].url, "/paste/c");
}

// All slashes at the end are cut. A value that is nothing but a slash leaves an empty text, and
// the default address is used.
TEST(DeskBuild, EnricherBase) {
  qy::testing::ScopedEnv env;
  env.set("OSTREVO_ENRICHER", "http://127.0.0.1:9000//");
  EXPECT_EQ(enricher_base(), "http://127.0.0.1:9000");
  env.set("OSTREVO_ENRICHER", "/");
  EXPECT_EQ(enricher_base(), "http://127.0.0.1:8764");
}

// A desk built by hand, with one post covered and one open, for the digest, page and JSON tests.
// The counts are typed in and not worked out, so a change to the posts or tasks here needs the
// same change there.
Desk small_desk() {
  Desk d;
  d.generated = "2026-12-10 15:52:31";
  d.spool = "/s";
  d.enricher = "http://e";
  // The sharp s turns into SS in capitals, which shows that headings are upper-cased by Unicode
  // rules and not byte by byte.
  d.query = "stra\u00dfe";
  Post p;
  p.id = "p1";
  p.title = "Fix | the build";
  p.requests = {"please x"};
  // This score prints as 41.2 in the digest and on the page, while the JSON keeps 41.25.
  p.tasks = {Match{"fix", 41.25, "open", true}};
  Post q;
  q.id = "p2";
  q.title = "Other";
  d.posts = {p, q};
  Task t;
  t.slug = "fix";
  // The line feed would break a table row if it were printed as it stands; the digest shows "open
  // now".
  t.status = "open\nnow";
  t.enrichment = true;
  t.enrichment_bytes = 1536;
  t.enrichment_at = "2026-12-10 15:52";
  t.posts = {"p1"};
  Task u;
  u.slug = "idle";
  // One character over the 60 that the digest's table shows.
  u.status = std::string(61, 's');
  d.tasks = {t, u};
  d.coverage.covered = {"p1"};
  d.coverage.open = {OpenPost{"p2", "Other", "", 0}};
  d.counts = Counts{2, 0, 1, 2, 1, 1, 1};
  return d;
}

// Compares the whole digest text, so a change in wording, spacing or order fails here. The bar in
// the first post's title stays as it is, because posts are listed as bullets and not in a table.
TEST(DeskDigest, Golden) {
  EXPECT_EQ(digest(small_desk()),
            "# STRASSE desk — coverage\n\nGenerated 2026-12-10 15:52:31 · query `stra\u00dfe` · spool `/s`\n\n"
            "| measure | count |\n|---|---|\n| posts | 2 |\n| tagged | 0 |\n| asks found | 1 |\n| tasks | 2 |\n"
            "| tasks enriched | 1 |\n| posts covered by a task | 1 |\n| posts still open | 1 |\n\n"
            "## Open posts\n\n- `p2` Other — best candidate `none` (0.0)\n"
            "\n## Tasks\n\n| task | status | enriched | posts named |\n|---|---|---|---|\n"
            "| fix | open now | 1.5 KB (2026-12-10 15:52) | 1 |\n"
            "| idle | " + std::string(60, 's') + "\u2026 | — | 0 |\n"
            "\n## Posts\n\n- `p1` Fix | the build — asks 1 · task fix (41.2)\n- `p2` Other — asks 0 · task none (0.0)\n");
  // An empty desk still gets all its headings and table heads, with no rows under them.
  Desk empty;
  empty.query = "q";
  EXPECT_EQ(digest(empty),
            "# Q desk — coverage\n\nGenerated  · query `q` · spool ``\n\n| measure | count |\n|---|---|\n| posts | 0 |\n| tagged | 0 |\n"
            "| asks found | 0 |\n| tasks | 0 |\n| tasks enriched | 0 |\n| posts covered by a task | 0 |\n| posts still open | 0 |\n\n"
            "## Open posts\n\n\n## Tasks\n\n| task | status | enriched | posts named |\n|---|---|---|---|\n\n## Posts\n\n");
}

// Whole bytes below 1024, one decimal from there on: 1536 / 1024 gives 1.5 KB.
TEST(DeskDigest, SizeTexts) {
  EXPECT_EQ(size_text(1023), "1023 B");
  EXPECT_EQ(size_text(1024), "1.0 KB");
  EXPECT_EQ(size_text(1536), "1.5 KB");
  EXPECT_EQ(size_text(1048576), "1.0 MB");
}

TEST(DeskPage, EscapesCellsAndStates) {
  Desk d = small_desk();
  d.posts[0].title = "<b>\"x'</b>";
  d.posts[0].timestamp = "20261210_155231";
  d.posts[1].timestamp = "2026\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9";  // cut points inside characters
  // The first keyword is the query in other letter case and must be marked "on"; "ops" must not.
  d.posts[0].keywords = {"STRA\u00dfE", "ops"};
  d.tasks[0].slug = "a'b";
  // The quote in the base path has to be escaped in two ways: as an entity in the links and with a
  // backslash in the script.
  const std::string html = render(d, "/pb\"x");
  EXPECT_NE(html.find("<title>STRASSE desk — posts, tasks, coverage</title>"), std::string::npos);
  EXPECT_NE(html.find("<td>2026-12-10 15:52</td>"), std::string::npos);
  // A timestamp of the wrong form is shown as it is; cutting it at the usual places would split
  // the two-byte letters.
  EXPECT_NE(html.find("<td>2026\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9</td>"), std::string::npos);
  EXPECT_NE(html.find("&lt;b&gt;&quot;x&#39;&lt;/b&gt;"), std::string::npos);
  EXPECT_EQ(html.find("<b>\"x'"), std::string::npos);
  EXPECT_NE(html.find("<span class=\"tag on\">#STRA\u00dfE</span> <span class=\"tag\">#ops</span>"), std::string::npos);
  EXPECT_NE(html.find("<span class=\"score hi\">41.2</span>"), std::string::npos);
  EXPECT_NE(html.find("data-body='{&quot;dir&quot;:&quot;a&#39;b&quot;,&quot;dry_run&quot;:false}'"), std::string::npos);
  EXPECT_NE(html.find("href=\"/pb&quot;x/paste/p2\""), std::string::npos);
  EXPECT_NE(html.find("const base = \"/pb\\\"x\";"), std::string::npos);
  // The warning mark goes on open when posts are open. In the empty desk below it goes on covered
  // instead, as nothing is covered there.
  EXPECT_NE(html.find("<span class=\"chip\">covered <b>1</b></span><span class=\"chip warn\">open <b>1</b></span>"), std::string::npos);
  EXPECT_NE(html.find("Not computed yet — press Relate."), std::string::npos);

  Desk none;
  none.query = "ostrevo";
  // Only part of a relate result: the counts it lacks must be shown as 0 and not stop the page.
  none.related = {{"posts", 4}, {"xref", {{"orphans", 2}}}};
  const std::string e = render(none, "");
  EXPECT_NE(e.find("<div class=\"v bad\">0/0 tagged</div>"), std::string::npos);
  EXPECT_NE(e.find("<span class=\"chip warn\">covered <b>0</b></span><span class=\"chip\">open <b>0</b></span>"), std::string::npos);
  EXPECT_NE(e.find("Every post has a confident task."), std::string::npos);
  EXPECT_NE(e.find("No ask-shaped lines found in his posts."), std::string::npos);
  EXPECT_NE(e.find("similar computed for <b>4</b> posts · graph: <b>0</b> tasks, <b>0</b> PRs, <b>0</b> commits, <b>0</b> CIDs, "
                   "<b>0</b> chats, <b>2</b> unclaimed corpus-wide · <a href=\"/xref?q=ostrevo\">open the graph</a>"),
            std::string::npos);
}

TEST(DeskJson, CountsBeforePosts) {
  Desk d = small_desk();
  d.related = nullptr;
  const std::string j = desk_json(d).dump();
  // Position 1 is right after the opening brace, so these members come first and in this order,
  // which is not alphabetical.
  EXPECT_EQ(j.substr(0, 140).find("\"generated\":\"2026-12-10 15:52:31\",\"spool\":\"/s\",\"enricher\":\"http://e\""), 1u);
  EXPECT_LT(j.find("\"counts\":{\"posts\":2,\"tagged\":0,\"requests\":1,\"tasks\":2,\"enriched\":1,\"covered\":1,\"open\":1}"), j.find("\"posts\":["));
  EXPECT_NE(j.find("{\"slug\":\"fix\",\"score\":41.25,\"status\":\"open\",\"enrichment\":true}"), std::string::npos);
  // The member is written even when there is no relate result, so a reader finds null and not a
  // missing name.
  EXPECT_TRUE(j.ends_with("\"related\":null}"));
}

}  // namespace
}  // namespace quillory::ostrevo
