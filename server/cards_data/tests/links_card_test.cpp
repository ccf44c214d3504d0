// The links card: its states with hand-made records and items, the base
// path trim, the run line, the plug-in's five members on a stored paste,
// and the card's script in chromium against stand-in priority and archive
// routes.
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "lib/http/body.hpp"
#include "lib/http/router.hpp"
#include "lib/text/text.hpp"
#include "server/cards_data/links_card.hpp"
#include "tests/support/browser.hpp"
#include "tests/support/loopback.hpp"

namespace {

namespace lc = quillory::plugins::links;
using quillory::priority::GithubRef;
using quillory::priority::IpfsRef;
using quillory::priority::Links;
using quillory::priority::TileRef;

// The two identifiers stand for the two kinds the card treats differently: the first is listed as
// a block to archive, and the second as a directory that also gets an /ipfs/ link.
const std::string kBlock = "bafkreigh2akiscaildcqabsyg3dfr6chu3fgpregiymsck7e7aqa4s52zy";
const std::string kDir = "bafybeigdyrztrdwgsrdlo3ojt4v5rzozbkqjmchuqyeoe6xbd5qmgrvyay";

bool has(const std::string& html, const std::string& part) { return html.find(part) != std::string::npos; }

TEST(LinksCard, States) {
  // Each case lists what must appear and what must not, since a card showing the wrong section
  // would still contain the right strings. In the run line, " make " is shown trimmed and wins
  // over "src", " ci " is used only because the two strings after it are empty, and with all three
  // empty it says no recipe. A missing exit code becomes a dash. Milliseconds are cut to whole
  // seconds, so 1999 gives 1s and 5 gives 0s.
  struct Case {
    std::string label;
    Links links;
    std::optional<lc::Item> item;
    std::vector<std::string> present, absent;
  } cases[] = {
      {"blocks only",
       Links{{}, {IpfsRef{kBlock, "block"}}, {}},
       std::nullopt,
       {"class=\"pending\">nothing to build</span>", "nothing to build here: the only references are IPFS blocks",
        "<b>\U0001F4E6 IPFS archive</b>", "<code>" + kBlock + "</code>", "id=\"arch-note-p1-0\"",
        "ipfsArchive('','" + kBlock + "','p1-0')", "priority <b>1</b>"},
       {"Approve build", "<b>GitHub</b>", "approval is the trigger"}},
      {"github, not queued",
       Links{{GithubRef{"o/r", std::nullopt, "repo"}}, {}, {}},
       std::nullopt,
       {"class=\"pending\">not queued</span>", "linkTile('p1','','approve')", "linkTile('p1','','reject')",
        "linkTile('p1','','')", "approval is the trigger: the worker fetches the code",
        "\U0001F419 o/r</a>", "<code>https://github.com/o/r.git</code>", " \u00B7 repo \u00B7 clone "},
       {"<b>IPFS</b>", "IPFS archive"}},
      {"empty reference is labelled by the repo",
       Links{{GithubRef{"o/r", "", "tree"}, GithubRef{"a/b", "main", "tree"}}, {}, {}},
       std::nullopt,
       {"\U0001F419 o/r</a>", "\U0001F419 a/b (main)</a>"},
       {"o/r ()"}},
      {"tiles only",
       Links{{}, {}, {TileRef{"app", "http", "/x"}}},
       std::nullopt,
       {"not queued", "Approve build"},
       {"<b>GitHub</b>", "<b>IPFS</b>", "IPFS archive"}},
      {"queued with a run",
       Links{{GithubRef{"o/r", "abc", "commit"}}, {}, {}},
       lc::Item{"failed", lc::Run{"src", " make ", "", std::string("<log>"), std::string("<m>"), std::nullopt, 1999}},
       {"class=\"failed\">failed</span>", ">make \u00B7 exit \u2014 \u00B7 1s \u00B7 &lt;m&gt;</div>",
        ">&lt;log&gt;</pre>", "priority <b>40</b>"},
       {"<log>"}},
      {"run without recipe or command",
       Links{{GithubRef{"o/r", "abc", "commit"}}, {}, {}},
       lc::Item{"passed", lc::Run{" ci ", "", "", std::nullopt, std::nullopt, 0, 61000}},
       {">ci \u00B7 exit 0 \u00B7 61s</div>", "<pre id=\"links-log-p1\" "},
       {}},
      {"nothing anywhere", Links{{}, {IpfsRef{kDir, "dir"}}, {}},
       lc::Item{"pending", lc::Run{"", "", "", std::nullopt, std::nullopt, 3, 5}},
       {">no recipe \u00B7 exit 3 \u00B7 0s</div>", "<b>IPFS</b>", "href=\"/ipfs/" + kDir + "\""},
       {}},
  };
  // The base is empty in all cases, so the links and the script arguments begin without a prefix.
  for (const auto& c : cases) {
    std::string html = lc::render_tiles("p1", "", c.links, c.item);
    EXPECT_TRUE(html.starts_with("<div class=\"links-tile\"")) << c.label;
    for (const auto& p : c.present) EXPECT_TRUE(has(html, p)) << c.label << ": " << p;
    for (const auto& a : c.absent) EXPECT_FALSE(has(html, a)) << c.label << ": " << a;
  }
  // With no references and no item there is no card at all, not an empty frame.
  EXPECT_EQ(lc::render_tiles("p1", "", Links{}, std::nullopt), "");
  // Links past the cap are named by their count only.
  Links capped{{GithubRef{"o/r", std::nullopt, "repo"}}, {}, {}};
  capped.more = 44;
  EXPECT_TRUE(has(lc::render_tiles("p1", "", capped, std::nullopt), "\u2026 and 44 more links in the paste"));
  // A count of zero must leave the line out altogether, so this looks for the shorter wording that
  // any such line would contain.
  EXPECT_FALSE(has(lc::render_tiles("p1", "", Links{{GithubRef{"o/r", std::nullopt, "repo"}}, {}, {}}, std::nullopt),
                   "more link"));
}

TEST(LinksCard, BasePathTrimmedAndValuesEscaped) {
  Links l{{GithubRef{"o/r", std::nullopt, "repo"}}, {IpfsRef{kDir, "dir"}}, {}};
  // All trailing slashes go, not just one. Every address in the card is built by appending a path
  // that starts with a slash, so one left over would double it.
  std::string html = lc::render_tiles("p1", "/pastebin///", l, std::nullopt);
  EXPECT_TRUE(has(html, "href=\"/pastebin/ipfs/" + kDir + "\""));
  EXPECT_TRUE(has(html, "linkTile('p1','/pastebin','approve')"));
  EXPECT_TRUE(has(html, "ipfsArchive('/pastebin','" + kDir + "','p1-0')"));
  // An untrimmed base would show up as a slash right before the closing quote of a script
  // argument.
  EXPECT_FALSE(has(html, "/pastebin/'"));

  // The hostile id, base and state each land in more than one context. Script arguments need \x
  // escapes, while attributes and visible text need entities. The state is used both as a class
  // and as text, so it has to be escaped in both places.
  std::string hostile = lc::render_tiles("a'b\"<c>", "/x'<y>", l, lc::Item{"<s>\"", std::nullopt});
  EXPECT_TRUE(has(hostile, "linkTile('a\\x27b\\x22\\x3cc\\x3e','/x\\x27\\x3cy\\x3e','approve')"));
  EXPECT_TRUE(has(hostile, "id=\"links-state-a&#x27;b&quot;&lt;c&gt;\" class=\"&lt;s&gt;&quot;\">&lt;s&gt;&quot;</span>"));
  EXPECT_TRUE(has(hostile, "id=\"arch-note-a&#x27;b&quot;&lt;c&gt;-0\""));
  // Each of the three values carries its own tag name, so a failure here tells which one got
  // through unescaped.
  EXPECT_FALSE(has(hostile, "<c>"));
  EXPECT_FALSE(has(hostile, "<y>"));
  EXPECT_FALSE(has(hostile, "<s>"));
}

TEST(LinksCard, PluginAnswersTheWholeRecord) {
  const std::string sha = "0123456789abcdef0123456789abcdef01234567";
  // The sheaf section names the paste's own CID: no reference.
  const std::string stored = "--- p1 ---\nTitle: t\nCID: " + kDir + "\n\nsee https://github.com/o/r/commit/" + sha +
                             " and " + kBlock + "\n\n&lt;div typeof=\"vunst:SheafSection tarquel:TypeText\" about=\"#" +
                             kDir + "\"&gt;\n" + kDir + "\n&lt;/div&gt;\n";
  auto plugin = lc::make_plugin();
  // The content is the stored form with its header, and that header also names the directory's
  // CID. Neither the header nor the section at the end may add a reference.
  quillory::plugin::PluginInput in{"p1", stored, "text/plain", "", {{"base_path", "/pb"}}};
  auto out = plugin->execute(in);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->size(), 5u);
  EXPECT_EQ(out->at("is_links"), "true");
  // The lists are returned as JSON text inside a string and compared character by character, so
  // the order of the keys matters too.
  EXPECT_EQ(out->at("github"), R"([{"repo":"o/r","reference":")" + sha + R"(","kind":"commit"}])");
  EXPECT_EQ(out->at("ipfs"), R"([{"cid":")" + kBlock + R"(","kind":"block"}])");
  // The commit counts 40 and the block 1, the same figures the States cases show for each on its
  // own.
  EXPECT_EQ(out->at("priority"), "41");
  EXPECT_TRUE(has(out->at("tile_html"), "linkTile('p1','/pb','approve')"));

  // Blocks only: not buildable, yet a card; no references at all: empty.
  in.content = "--- p1 ---\nTitle: t\n\n" + kBlock + "\n";
  out = plugin->execute(in);
  // The flag tells whether there is something to build, not whether there is a card, so a caller
  // that wants the card has to look at tile_html.
  EXPECT_EQ(out->at("is_links"), "false");
  EXPECT_TRUE(has(out->at("tile_html"), "nothing to build"));
  in.content = "";
  out = plugin->execute(in);
  // All five members are present even for an empty paste: the lists as [] and the priority as 0,
  // so a reader needs no check for missing keys.
  EXPECT_EQ(*out, (quillory::plugin::PluginOutput{
                      {"is_links", "false"}, {"github", "[]"}, {"ipfs", "[]"}, {"priority", "0"}, {"tile_html", ""}}));
  EXPECT_EQ(plugin->name(), "links");
  EXPECT_EQ(plugin->version(), "0.1.0");
  EXPECT_EQ(plugin->description(), "GitHub/IPFS links tile \u2014 show the code links and the build approval state");
}

TEST(LinksCard, PageItemTakesTheQueueFields) {
  quillory::tile_mount::LaunchItem launch{"p1", "passed", quillory::tile_mount::LaunchRun{"r", "c", 0, 1500, "l", "m"}};
  auto item = lc::item_of(launch);
  ASSERT_TRUE(item && item->last_run);
  EXPECT_EQ(item->state, "passed");
  EXPECT_EQ(item->last_run->recipe, "r");
  EXPECT_EQ(item->last_run->duration_ms, 1500u);
  // A paste that is not in the queue stays empty, which render_tiles shows as not queued.
  EXPECT_FALSE(lc::item_of(std::nullopt));
}

// ---- the card's script -------------------------------------------------------

const std::string kUntil =
    "function until(f,ms){return new Promise(function(res,rej){var t0=Date.now();(function loop(){var v;try{v=f();}"
    "catch(e){}if(v)return res(v);if(Date.now()-t0>(ms||8000))return rej(new Error('timed out'));setTimeout(loop,20);})();});}\n";

// Each click waits for its answer before the next, because Approve and State write to the same
// element. The wait tries again every 20 ms for up to 8 seconds and treats an exception as not
// ready yet. After State it waits for the leading cross, since the text already reads failed from
// the step before. The collected texts are joined with | for a single comparison.
const std::string kFlow = kUntil + R"JS(
var seen=[];var st=d.getElementById('links-state-p1');var log=d.getElementById('links-log-p1');
var btn=function(t){return Array.prototype.find.call(d.querySelectorAll('.links-tile button'),function(b){return b.textContent.indexOf(t)>=0;});};
btn('Approve').click();
return until(function(){return st.textContent==='failed';}).then(function(){
seen.push(st.textContent+':'+st.style.color);seen.push(log.textContent);seen.push(log.style.display);
btn('State').click();return until(function(){return st.textContent.indexOf('\u274C')===0;});}).then(function(){
seen.push(st.textContent);btn('Contents').click();
var note=d.getElementById('arch-note-p1-0');
return until(function(){return note.textContent.indexOf('directory')===0&&note.textContent;});}).then(function(t){
seen.push(t);return seen.join('|');});)JS";

TEST(LinksCardBrowser, DecideStateAndContents) {
  auto chromium = qy::testing::find_chromium();
  if (!chromium) GTEST_SKIP() << "chromium is not installed";
  qy::testing::Browser browser(*chromium);
  qy::http::Router router;
  router.get("/card", [](qy::http::Request&) {
    Links l{{GithubRef{"o/r", std::nullopt, "repo"}}, {IpfsRef{kDir, "dir"}}, {}};
    // The card contains emoji and other characters beyond ASCII, so the page around it declares
    // UTF-8. The base is given with a trailing slash while the routes below have none doubled, so
    // the requests only arrive if it was trimmed.
    return qy::http::Response::html(200, "<!DOCTYPE html><html><head><meta charset=\"utf-8\"></head><body>" +
                                             lc::render_tiles("p1", "/pb/", l, std::nullopt) + "</body></html>");
  });
  router.post("/pb/api/priority/{id}/decide", [](qy::http::Request& req) {
    // A missing body becomes {}, whose decision is null, so it is answered with 400. The state
    // then never reads failed and the script's wait runs out, which fails the test.
    auto body = qy::http::raw_body(req);
    auto j = nlohmann::json::parse(body ? *body : std::string("{}"));
    if (j["decision"] != "approve" || j["reviewer"] != "paste" || j["note"] != "")
      return qy::http::Response::json(400, R"({"error":"bad decision body"})");
    return qy::http::Response::json(
        200, R"({"state":"failed","last_run":{"source":"s","recipe":"<r>","command":"make","log":"out <b>x</b>",)"
             R"("message":null,"exit_code":2,"state":"failed","duration_ms":1999}})");
  });
  router.get("/pb/api/priority/{id}", [](qy::http::Request&) {
    return qy::http::Response::json(404, R"({"error":"no <i>item</i> for p1"})");
  });
  // Names and messages from the routes contain tags on purpose. The script reads them back through
  // textContent, which would lose the tags if the card had inserted them as markup.
  router.get("/pb/api/ipfs/archive/{cid}", [](qy::http::Request&) {
    return qy::http::Response::json(
        200, R"({"kind":"directory","bytes":12,"entries":[{"name":"<a>.txt","bytes":5},{"name":"b","bytes":7}]})");
  });
  router.get("/check", [](qy::http::Request&) {
    return qy::http::Response::html(200, qy::testing::browser_harness(kFlow));
  });
  // The router is moved into the app here, so all routes have to be registered above this line.
  qy::testing::LoopbackServer server{qy::http::App(std::move(router))};
  ASSERT_TRUE(server.started());
  auto run = browser.run(server.base_url() + "/check", "/card");
  ASSERT_TRUE(run.ok) << run.result << run.log;
  // The script's own run line differs from the one rendered on the server: it adds the state, and
  // 1999 ms reads 2s here where the States case shows 1s. The null message is left out.
  EXPECT_EQ(run.result,
            "failed:rgb(255, 85, 85)|<r> \u00B7 make \u00B7 exit 2 \u00B7 failed \u00B7 2s\n\nout <b>x</b>|block|"
            "\u274C no <i>item</i> for p1|directory \u00B7 12 bytes \u00B7 2 entries\n  <a>.txt  5 B\n  b  7 B");
  EXPECT_TRUE(run.errors.empty()) << qy::text::join(run.errors, "\n");
}

}  // namespace
