// The hand-filed list (replacement rules, file form, unreadable files, the
// cap, concurrent adds), the tile page and status JSON, and the three
// routes over the fixture spool and task roots.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "lib/fs/fs.hpp"
#include "lib/json/writer.hpp"
#include "server/core/routes.hpp"
#include "server/core/state.hpp"
#include "server/intake/sessions.hpp"
#include "server/work/attachments_tile.hpp"
#include "server/work/chip.hpp"
#include "server/work/tests/attachments_fixture.hpp"
#include "tests/support/loopback.hpp"
#include "tests/support/support.hpp"

namespace quillory::task_attachments {
namespace {

namespace fs = std::filesystem;
using testing::AttachmentTree;

// Tests the hand-filed attachment list from storage to web page. The list tests add entries and
// compare both memory and the JSON file. The rendering tests pass hand-built scans and posts to
// the card, page and JSON functions and compare exact text. The route tests then serve a spool and
// task tree over a loopback server. Entries built by this helper share one fixed timestamp, which
// keeps the expected text stable.
TaskAttachment entry(std::string task, std::optional<std::string> paste, std::string title) {
  return TaskAttachment{std::move(task), std::move(paste), std::nullopt, std::nullopt, std::move(title),
                        std::nullopt,    {},               "2025-01-02T03:04:05+00:00"};
}

// Flattens each entry to task/paste/title so that order and content compare in one step. A missing
// paste id becomes a dash, as in b/-/second.
std::vector<std::string> keys(const std::vector<TaskAttachment>& l) {
  std::vector<std::string> out;
  for (const auto& e : l) out.push_back(e.task_id + "/" + e.paste_id.value_or("-") + "/" + e.title);
  return out;
}

TEST(ManualList, ReplacesByTaskAndPaste) {
  qy::testing::TempDir dir;
  // The prio directory does not exist yet, so the first add has to create it.
  ManualList list(dir.path() / "prio" / "task-attachments.json");
  // The second a/p1 removes the first and goes to the end, which leaves a/p2 in front. A missing
  // paste id is a key of its own: the second b without a paste replaces the first, and b/p1 stays.
  // Empty task ids and titles are accepted.
  for (auto e : {entry("a", "p1", "one"), entry("a", "p2", "two"), entry("a", "p1", "one again"),
                 entry("b", std::nullopt, "first"), entry("b", std::nullopt, "second"), entry("b", "p1", "kept"),
                 entry("", std::nullopt, "")})
    ASSERT_TRUE(list.add(e));
  EXPECT_EQ(keys(list.all()), (std::vector<std::string>{"a/p2/two", "a/p1/one again", "b/-/second", "b/p1/kept", "/-/"}));

  // Pins the exact file form: two-space indent, a fixed field order, null for absent values, an
  // empty array on one line, an unescaped < and no final newline.
  ManualList small(dir.path() / "small.json");
  auto e = entry("t", "p", "T<");
  e.tags = {"x"};
  e.cid = "bafy";
  ASSERT_TRUE(small.add(e));
  ASSERT_TRUE(small.add(entry("u", std::nullopt, "U")));
  EXPECT_EQ(*qy::fs::read_file(dir.path() / "small.json"),
            "[\n"
            "  {\n"
            "    \"task_id\": \"t\",\n"
            "    \"paste_id\": \"p\",\n"
            "    \"cid\": \"bafy\",\n"
            "    \"ipfs_cid\": null,\n"
            "    \"title\": \"T<\",\n"
            "    \"description\": null,\n"
            "    \"tags\": [\n"
            "      \"x\"\n"
            "    ],\n"
            "    \"created_at\": \"2025-01-02T03:04:05+00:00\"\n"
            "  },\n"
            "  {\n"
            "    \"task_id\": \"u\",\n"
            "    \"paste_id\": null,\n"
            "    \"cid\": null,\n"
            "    \"ipfs_cid\": null,\n"
            "    \"title\": \"U\",\n"
            "    \"description\": null,\n"
            "    \"tags\": [],\n"
            "    \"created_at\": \"2025-01-02T03:04:05+00:00\"\n"
            "  }\n"
            "]");
  // A new process reads it once; entries without tags or a time take defaults.
  ManualList again(dir.path() / "small.json");
  EXPECT_EQ(keys(again.all()), (std::vector<std::string>{"t/p/T<", "u/-/U"}));
  // The unknown key is ignored and a null paste id is accepted.
  auto defaults = read_manual(R"([{"task_id":"t","title":"x","paste_id":null,"extra":1}])");
  ASSERT_TRUE(defaults);
  EXPECT_TRUE((*defaults)[0].tags.empty());
  EXPECT_EQ((*defaults)[0].created_at, "");
}

TEST(ManualList, AnUnreadableFileIsKeptAside) {
  qy::testing::TempDir dir;
  const fs::path file = dir.path() / "task-attachments.json";
  const std::string hand_edit = R"([{"task_id":"t","tags":[]}])";  // no title: the whole file fails
  ASSERT_TRUE(qy::fs::write_atomic(file, hand_edit));
  ManualList list(file);
  // A file that fails to parse reads as an empty list, not as an error.
  EXPECT_TRUE(list.all().empty());
  EXPECT_EQ(*qy::fs::read_file(file), hand_edit);  // reading changes nothing
  // The first add moves the unreadable text aside before the new list takes its place, so the hand
  // edit survives.
  ASSERT_TRUE(list.add(entry("n", std::nullopt, "new")));
  std::vector<fs::path> aside;
  // Only the fixed part of the name is matched, because the suffix after bad- is not known in
  // advance.
  for (const auto& e : fs::directory_iterator(dir.path()))
    if (e.path().filename().string().starts_with("task-attachments.json.bad-")) aside.push_back(e.path());
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(*qy::fs::read_file(aside[0]), hand_edit);
  EXPECT_EQ(keys(*read_manual(*qy::fs::read_file(file))), std::vector<std::string>{"n/-/new"});
  // Later adds write in place; nothing more is set aside.
  ASSERT_TRUE(list.add(entry("m", std::nullopt, "more")));
  // Two directory entries remain, the live file and the one set aside, so the second add left no
  // temporary file behind either.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator{}), 2);
}

TEST(ManualList, FullAtTenThousand) {
  qy::testing::TempDir dir;
  const fs::path file = dir.path() / "task-attachments.json";
  std::vector<TaskAttachment> many;
  for (int i = 0; i < 10000; ++i) many.push_back(entry("t", "p" + std::to_string(i), "x"));
  // Writing the file directly fills the list to exactly its limit before the ManualList reads it.
  ASSERT_TRUE(qy::fs::write_atomic(file, write_manual(many)));
  ManualList list(file);
  // The key t/new is not in the list, so accepting it would make 10001 entries.
  auto full = list.add(entry("t", "new", "x"));
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error(), "task attachment list is full (10000 entries)");
  EXPECT_TRUE(list.add(entry("t", "p5", "replaced")));  // a replacement still fits
  // The old p5 goes out as the new one comes in, so the count stays at 10000, and the replacement
  // sits at the end.
  EXPECT_EQ(list.all().size(), 10000u);
  EXPECT_EQ(list.all().back().title, "replaced");
}

TEST(ManualList, ConcurrentAddsKeepEveryEntry) {
  qy::testing::TempDir dir;
  const fs::path file = dir.path() / "task-attachments.json";
  ManualList list(file);
  std::vector<std::thread> threads;
  // Thread t files ids t, t+8, t+16 and so on, 25 each, so the eight threads cover 200 distinct
  // ids. No id repeats, and any lost update therefore shows as a smaller count. The lambda copies
  // t because the loop goes on changing it.
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = t; i < 200; i += 8) EXPECT_TRUE(list.add(entry("task", "p" + std::to_string(i), "x")));
    });
  // Both counts are read only after every thread has finished.
  for (auto& th : threads) th.join();
  EXPECT_EQ(list.all().size(), 200u);
  // Memory and disk are checked separately, since an older list written last would leave the file
  // short while memory is complete.
  EXPECT_EQ(read_manual(*qy::fs::read_file(file))->size(), 200u);
}

TEST(Chip, EmptyOrEscaped) {
  // The label and the value are joined by one space inside the span.
  EXPECT_EQ(xref::chip("P", "high"), R"(<span class="chip">P high</span>)");
  EXPECT_EQ(xref::chip("·", "it's <b>"), R"(<span class="chip">· it&#x27;s &lt;b&gt;</span>)");
  EXPECT_EQ(xref::chip("P", ""), "");
  // A value made only of whitespace gives no markup at all, and the ideographic space U+3000
  // counts as whitespace.
  EXPECT_EQ(xref::chip("P", " \t\u3000"), "");
}

TEST(TilePieces, RowsAndCards) {
  // The é takes two bytes but counts as one character. The expected text keeps 18 characters,
  // bafybeigdyrzt plus é plus four a, which is 19 bytes, so a cut made by bytes would fail here.
  const std::string cid59 = "bafybeigdyrztéaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
  struct Case {
    const char* name;
    std::string got, want;
  };
  // Posts get the ids i0, i1 and so on with empty titles, so their links fall back to the id.
  auto posts = [](int n) {
    std::vector<Post> out;
    for (int i = 0; i < n; ++i) out.push_back({"i" + std::to_string(i), "", std::nullopt, "r"});
    return out;
  };
  // Counts every list item, including the closing "more" row.
  auto rows = [](const std::string& card) {
    std::size_t n = 0;
    for (std::size_t p = card.find("<li"); p != std::string::npos; p = card.find("<li", p + 1)) ++n;
    return n;
  };
  // Ten posts show eight rows and one row for the other 10 - 8 = 2, hence nine items.
  const std::string ten = task_card("", {"s", "T", "", "", posts(10)});
  // Eight posts fit exactly, so no "more" row is added.
  const std::string eight = task_card("", {"s", "T", "", "", posts(8)});
  EXPECT_EQ(rows(ten), 9u);
  EXPECT_NE(ten.find(R"(<li class="more">+2 more</li></ul>)"), std::string::npos);
  EXPECT_EQ(rows(eight), 8u);
  EXPECT_EQ(eight.find("more"), std::string::npos);

  // A blank title falls back to the paste id or the slug. The prefix is put in front unchanged, so
  // /pre/ yields a double slash. Ids are percent-encoded in links (a space becomes %20, a slash
  // %2F), while visible text is HTML-escaped. A filed entry without a paste gets plain text
  // instead of a link.
  const std::vector<Case> cases = {
      {"blank title, long cid", post_row("", {"p1", " \t", cid59, "names tasks/<slug>"}),
       R"(<li><a href="/paste/p1">p1</a> <span class="reason">names tasks/&lt;slug&gt;</span> <span class="cid">bafybeigdyrztéaaaa</span></li>)"},
      {"no cid, prefix with a slash", post_row("/pre/", {"a b", "<T>", std::nullopt, "r"}),
       R"(<li><a href="/pre//paste/a%20b">&lt;T&gt;</a> <span class="reason">r</span></li>)"},
      {"task without chips, blank title", task_card("", {"my-slug", " ", "", "", posts(1)}),
       R"(<div class="card"><h3><a href="/tasks">my-slug</a></h3><div class="slug">my-slug</div><div class="chips"></div>)"
       R"(<ul class="posts"><li><a href="/paste/i0">i0</a> <span class="reason">r</span></li></ul></div>)"},
      {"task with both chips", task_card("/b", {"s", "Title", "open", "high", {}}),
       R"(<div class="card"><h3><a href="/b/tasks">Title</a></h3><div class="slug">s</div><div class="chips">)"
       R"(<span class="chip">P high</span><span class="chip">· open</span></div><ul class="posts"></ul></div>)"},
      {"filed without paste", manual_card("/b", entry("t'1", std::nullopt, "x")),
       R"(<div class="card"><h3>t&#x27;1</h3><div class="slug"></div><ul class="posts"><li>x <span class="reason">filed by hand</span></li></ul></div>)"},
      {"filed with paste and cid",
       manual_card("", TaskAttachment{"t", "p/1", "bafy", std::nullopt, "x", std::nullopt, {}, ""}),
       R"(<div class="card"><h3>t</h3><div class="slug">bafy</div><ul class="posts"><li><a href="/paste/p%2F1">x</a> <span class="reason">filed by hand</span></li></ul></div>)"},
  };
  // The case name is printed on failure, because the compared strings are long and alike.
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

TEST(TilePage, WholePageAndStatusObject) {
  // The three numbers are records 4, tasks 5 and posts 1. The page counts the listed tasks as
  // those with posts, even "other", whose post list is empty, so it reports 2 of 5 and 5 - 2 = 3
  // with none.
  Scan s{"2025-01-02T03:04:05+00:00", "/sp", "/t1, /t2", 4, 5, 1,
         {{"fix-login", "Fix <it>", "open", "", {{"p1", "P", std::nullopt, "names tasks/<slug>"}}},
          {"other", "", "", "", {}}}};
  const std::string page = render_tile_of("", s, {entry("t", std::nullopt, "filed")});
  // The whole page is compared as text, so any change to the markup or the style sheet must be
  // repeated here.
  EXPECT_EQ(page,
            "<!DOCTYPE html>\n"
            "<html lang=\"en\">\n"
            "<head>\n"
            "<meta charset=\"UTF-8\">\n"
            "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1.0\">\n"
            "<title>Task Attachments</title>\n"
            "<style>\n"
            "  body { font-family: ui-monospace, SFMono-Regular, Menlo, monospace; margin: 0; padding: 20px; background: #0a0a0a; color: #0f0; }\n"
            "  h1, h2 { color: #0ff; border-bottom: 1px solid #0ff; padding-bottom: 8px; }\n"
            "  h2 { margin-top: 32px; }\n"
            "  .nav a, a { color: #0ff; }\n"
            "  .grid { display: grid; grid-template-columns: repeat(auto-fill, minmax(360px, 1fr)); gap: 14px; }\n"
            "  .card { background: #111; border: 1px solid #063; border-radius: 6px; padding: 12px; }\n"
            "  .card h3 { margin: 0 0 4px 0; font-size: 1em; }\n"
            "  .slug { color: #5a5; font-size: .85em; word-break: break-all; }\n"
            "  .chips { margin: 6px 0; }\n"
            "  .chip { display: inline-block; padding: 1px 7px; margin-right: 4px; background: #032; border: 1px solid #0a5; border-radius: 10px; font-size: .75em; }\n"
            "  ul.posts { list-style: none; margin: 8px 0 0 0; padding: 0; }\n"
            "  ul.posts li { padding: 3px 0; border-top: 1px dotted #123; font-size: .9em; }\n"
            "  .reason { color: #6a6; font-size: .8em; }\n"
            "  .cid { color: #4a4; font-size: .75em; }\n"
            "  .more { color: #5a5; }\n"
            "  .empty { text-align: center; color: #6a6; padding: 40px; }\n"
            "  .head { color: #5a5; font-size: .85em; margin: 6px 0 18px 0; }\n"
            "</style>\n"
            "</head>\n"
            "<body>\n"
            "  <h1>📋 Task Attachments</h1>\n"
            "  <div class=\"head\">\n"
            "    2 of 5 tasks have posts · 1 attachments · 3 tasks with none<br>\n"
            "    walked 2025-01-02T03:04:05+00:00 · 4 records in <a href=\"/browse\">the spool</a> ·\n"
            "    tasks from /t1, /t2\n"
            "  </div>\n"
            "  <div class=\"grid\"><div class=\"card\"><h3><a href=\"/tasks\">Fix &lt;it&gt;</a></h3><div class=\"slug\">fix-login</div>"
            "<div class=\"chips\"><span class=\"chip\">· open</span></div><ul class=\"posts\"><li><a href=\"/paste/p1\">P</a> "
            "<span class=\"reason\">names tasks/&lt;slug&gt;</span></li></ul></div><div class=\"card\"><h3><a href=\"/tasks\">other</a>"
            "</h3><div class=\"slug\">other</div><div class=\"chips\"></div><ul class=\"posts\"></ul></div></div>\n"
            "  <h2>Filed by hand (1)</h2><div class=\"grid\"><div class=\"card\"><h3>t</h3><div class=\"slug\"></div><ul class=\"posts\">"
            "<li>filed <span class=\"reason\">filed by hand</span></li></ul></div></div>\n"
            "</body>\n"
            "</html>");

  // No matched task, no filed entry; more matched tasks than tasks gives 0.
  Scan none{"t", "/sp", "/t<1>", 7, 3, 0, {}};
  const std::string empty = render_tile_of("", none, {});
  // The grid gives way to one message with the task and record counts. The line for filed entries
  // stays as two spaces when there are none, and the root path is escaped.
  EXPECT_NE(empty.find("  <div class=\"empty\">No post names a task yet. 3 task docs in <code>/t&lt;1&gt;</code>, 7 posts in the spool.</div>\n  \n</body>"),
            std::string::npos);
  EXPECT_EQ(empty.find("Filed by hand"), std::string::npos);
  Scan edited = s;
  // Two listed tasks against a total of one would give -1, and the page must show 0 instead.
  edited.tasks = 1;
  EXPECT_NE(render_tile_of("", edited, {}).find("2 of 1 tasks have posts · 1 attachments · 0 tasks with none<br>"),
            std::string::npos);

  // Keys come out in alphabetical order, absent values as null and empty strings as they are.
  // Unlike the page, the JSON leaves < and > unescaped.
  EXPECT_EQ(qy::json::dump(attachments_json_of(s, {entry("t", std::nullopt, "<filed>")})),
            R"({"counts":{"manual":1,"posts":1,"records":4,"tasks":5,"with_posts":2},)"
            R"("manual":[{"cid":null,"created_at":"2025-01-02T03:04:05+00:00","description":null,"ipfs_cid":null,)"
            R"("paste_id":null,"tags":[],"task_id":"t","title":"<filed>"}],"scanned_at":"2025-01-02T03:04:05+00:00",)"
            R"("spool":"/sp","tasks":[{"posts":[{"cid":null,"id":"p1","reason":"names tasks/<slug>","title":"P"}],)"
            R"("priority":"","slug":"fix-login","status":"open","title":"Fix <it>"},{"posts":[],"priority":"",)"
            R"("slug":"other","status":"","title":""}],"tasks_dir":"/t1, /t2","tile":"task-attachments"})");
}

// Serves the routes over a real loopback connection. The order of the members matters: tree comes
// first so that the environment is set before list, which is given no path, is constructed. The
// server comes last and is destroyed first, while the cache and list its routes were registered
// with still exist.
struct TileRoutes : ::testing::Test {
  AttachmentTree tree;
  Cache cache;
  ManualList list;
  std::shared_ptr<accounts::Sessions> sessions = std::make_shared<accounts::Sessions>();
  std::unique_ptr<qy::testing::LoopbackServer> server;

  void SetUp() override {
    auto state = std::make_shared<core::State>();
    // The state shares the fixture's session store, so a session issued by the test is known to
    // the server.
    state->sessions = sessions;
    core::RouteSink sink(state);
    handlers::register_task_attachment_routes(sink, cache, list);
    qy::http::Router router;
    // The routes are registered on the sink first, then mounted on the router, which is finally
    // moved into the app. A failed mount ends the setup before a server is started.
    ASSERT_TRUE(sink.mount(router));
    server = std::make_unique<qy::testing::LoopbackServer>(qy::http::App(std::move(router)));
  }
  // Only a signed-in call carries the session cookie; the rest of the request is the same, so both
  // kinds of call differ in nothing else.
  qy::http::ClientResponse add(const std::string& body, bool signed_in) {
    qy::http::HeaderPairs h{{"Content-Type", "application/json"}};
    if (signed_in) h.emplace_back("Cookie", "jolv_session=" + sessions->issue("alice"));
    return server->send("POST", "/tile/task-attachments/add", body, h);
  }
};

TEST_F(TileRoutes, PageStatusAndAddOverTheFixture) {
  auto page = server->get("/tile/task-attachments");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(qy::testing::header_of(page, "content-type"), "text/html; charset=utf-8");
  // Six tasks less four with posts leaves two. The status counts below must give the same figures.
  EXPECT_NE(page.body.find("    4 of 6 tasks have posts · 11 attachments · 2 tasks with none<br>"), std::string::npos);
  EXPECT_NE(page.body.find(R"(<h3><a href="/tasks">Fix login</a></h3><div class="slug">2025-01-15-fix-login</div><div class="chips"><span class="chip">P high</span><span class="chip">· open</span></div>)"),
            std::string::npos);
  EXPECT_NE(page.body.find(R"(<li><a href="/paste/p01">About tasks/fix-login</a> <span class="reason">names tasks/&lt;slug&gt;</span> <span class="cid">bafyone</span></li>)"),
            std::string::npos);

  auto status = server->get("/tile/task-attachments/status");
  EXPECT_EQ(qy::testing::header_of(status, "content-type"), "application/json");
  auto v = nlohmann::json::parse(status.body);
  EXPECT_EQ(v["counts"], nlohmann::json::parse(R"({"manual":0,"posts":11,"records":9,"tasks":6,"with_posts":4})"));
  EXPECT_EQ(v["tasks"][0]["slug"], "fix-login");
  // Both roots are reported as one text, in the order the environment lists them.
  EXPECT_EQ(v["tasks_dir"], tree.roots_text());

  // This body includes the tags field, so the refusal comes from the missing cookie and not from
  // that field.
  EXPECT_EQ(add(R"({"task_id":"t","title":"x","tags":[]})", false).status, 401);
  auto missing = add(R"({"task_id":"t","title":"x"})", true);
  EXPECT_EQ(missing.status, 400);
  // Column 27 is the closing brace of the 27-character body, where the parser finds that tags
  // never came. The stored file may omit tags, but a request may not.
  EXPECT_EQ(missing.body, "Json deserialize error: missing field `tags` at line 1 column 27");
  // With a null paste id the title is shown without a link, and the cid appears in the slug line
  // of the card.
  auto ok = add(R"({"task_id":"t","paste_id":null,"title":"<b>","tags":[],"cid":"bafy"})", true);
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, R"({"added":true})");
  // The entry shows on the very next page request, with its title escaped.
  EXPECT_NE(server->get("/tile/task-attachments").body.find(
                R"(<h2>Filed by hand (1)</h2><div class="grid"><div class="card"><h3>t</h3><div class="slug">bafy</div><ul class="posts"><li>&lt;b&gt; <span class="reason">filed by hand</span></li></ul></div></div>)"),
            std::string::npos);
  auto after = nlohmann::json::parse(server->get("/tile/task-attachments/status").body);
  EXPECT_EQ(after["manual"][0]["title"], "<b>");
  EXPECT_EQ(after["counts"]["manual"], 1);
  // The default-constructed list writes below PRIORITY_DIR, a directory the fixture names but does
  // not create.
  EXPECT_TRUE(fs::exists(tree.root() / "prio" / "task-attachments.json"));
}

}  // namespace
}  // namespace quillory::task_attachments
