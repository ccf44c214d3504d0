// The built kinds, each from its own edge cases: (text, base path, paste id)
// → detection and fragment, with whole hand-written cards for approval,
// ipfs, git and pipelight.
#include <gtest/gtest.h>

#include "tessoran/tiles/action_cards.hpp"
#include "tessoran/tiles/approval.hpp"
#include "tessoran/tiles/catalogue.hpp"
#include "tessoran/tiles/ipfs.hpp"
#include "tessoran/tiles/pipelight.hpp"

namespace {

using namespace tessoran::tiles;

bool has(const std::string& hay, std::string_view needle) { return hay.find(needle) != std::string::npos; }

std::string render_of(std::string_view kind, std::string text, std::string base = "", std::string id = "p1") {
  auto html = get(kind)->render(TileInput{std::move(id), std::move(base), std::move(text)});
  return html.value_or("<none>");
}

// ---- action cards --------------------------------------------------------

TEST(ActionCards, Detection) {
  struct Case {
    const char* kind;
    const char* text;
    bool detected;
  } cases[] = {
      {"forgejo", "Forgejo", false},          {"forgejo", "see /pulls/12", true},
      {"forgejo", "a gitea host", true},      {"forgejo", "x/pull/3", true},
      {"git", "  commit abc", false},         {"git", "commit abc", true},
      {"git", "git@host:x", true},            {"git", "https://github.com/a/b", true},
      {"git", "gitlab.com/a", true},          {"git", "diff --git a/x b/x", true},
      {"git", "github.com", false},           {"git", "plain", false},
      {"task", "# heading", true},            {"task", "a@b", true},
      {"task", "Task", false},                {"task", "my todo", true},
      {"pipelite", "[[approval]]\nid: x\npipeline: build", true},
      {"pipelite", "[pipelines]", true},      {"pipelite", "Zozodira", false},
      {"pelmor", "registry = \"pelmor\"", true}, {"pelmor", "Pelmor", false},
      {"git2pelmor", "pub fn a() {}\npub fn b() {}", false},
      {"git2pelmor", "pub fn a() {}\nimpl X {}", true},
      {"git2pelmor", "[package]\nname = \"x\"\nversion = \"1\"", true},
      {"git2pelmor", "[package]\nname = \"x\"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.kind) + ": " + c.text);
    EXPECT_EQ(get(c.kind)->detect(c.text), c.detected);
    auto answer = get(c.kind)->detect_answer(TileInput{"p1", "", c.text});
    // An answer comes back for undetected texts too, so it can be dereferenced here. The flag is
    // the string "true" or "false", not a JSON boolean, and its key comes from the kind, because
    // git2pelmor uses is_publishable instead of a name built from the kind.
    EXPECT_EQ((*answer)[std::string(get(c.kind)->detect_key())], c.detected ? "true" : "false");
    EXPECT_EQ(answer->contains("tile_html"), c.detected);
  }
}

TEST(ActionCards, Git2PelmorDetectedType) {
  // A manifest needs [package], a name and a version, in whatever order and indentation. The third
  // case has no version, so it is no manifest, but its `fn main` and `mod` lines still make it
  // rust_source. With neither set complete the type is unknown and the text is not publishable.
  struct Case {
    const char* text;
    const char* answer;  // without tile_html
  } cases[] = {
      {"[package]\nname = \"x\"\nversion = \"1\"", R"({"detected_type":"cargo_toml","is_publishable":"true"})"},
      {"  version = \"2\"\n[package]\n name=\"y\"", R"({"detected_type":"cargo_toml","is_publishable":"true"})"},
      {"[package]\nname = \"x\"\nfn main() {}\nmod a;", R"({"detected_type":"rust_source","is_publishable":"true"})"},
      {"[package]\nname = \"x\"", R"({"detected_type":"unknown","is_publishable":"false"})"},
      {"pub fn a()\npub fn b()", R"({"detected_type":"unknown","is_publishable":"false"})"},
  };
  for (const Case& c : cases) {
    auto answer = *get("git2pelmor")->detect_answer(TileInput{"p1", "", c.text});
    // The expected string holds a quoted "true" only in the publishable cases, so it also tells
    // whether a card should be present.
    EXPECT_EQ(answer.contains("tile_html"), std::string_view(c.answer).find("\"true\"") != std::string_view::npos);
    // The card is taken out before the dump is compared, which keeps the expected strings short.
    // Erasing by key does nothing when the card is absent.
    answer.erase("tile_html");
    EXPECT_EQ(answer.dump(), c.answer) << c.text;
  }
}

// Compares the card byte for byte, so a changed colour, space or button order shows up here. The
// two texts used below, a diff and a commit, must give the same card: nothing from the paste text
// goes into it, only the paste id.
TEST(ActionCards, GitCardGolden) {
  const std::string expected =
      R"html(<div class="git-tile" style="background:#1a1a2e;border:1px solid #f05033;border-radius:8px;padding:15px;margin:15px 0;font-family:monospace">
<h3 style="color:#f05033;margin:0 0 10px 0">🔀 Git Repository</h3>
<div style="display:flex;gap:10px;flex-wrap:wrap">
<form method="post" action="/plugin/git/p1?format=html" target="git-output-p1" style="margin:0"><input type="hidden" name="action" value="log"><button class="git-btn" style="background:#f05033;color:#fff;border:none;padding:8px 16px;border-radius:4px;cursor:pointer">📜 Log</button></form>
<form method="post" action="/plugin/git/p1?format=html" target="git-output-p1" style="margin:0"><input type="hidden" name="action" value="branches"><button class="git-btn" style="background:#00aaff;color:#fff;border:none;padding:8px 16px;border-radius:4px;cursor:pointer">🌿 Branches</button></form>
<form method="post" action="/plugin/git/p1?format=html" target="git-output-p1" style="margin:0"><input type="hidden" name="action" value="diff"><button class="git-btn" style="background:#ff6600;color:#fff;border:none;padding:8px 16px;border-radius:4px;cursor:pointer">📝 Diff</button></form>
<form method="post" action="/plugin/git/p1?format=html" target="git-output-p1" style="margin:0"><input type="hidden" name="action" value="status"><button class="git-btn" style="background:#9933ff;color:#fff;border:none;padding:8px 16px;border-radius:4px;cursor:pointer">📊 Status</button></form>
</div>
<iframe name="git-output-p1" title="git output" style="width:100%;height:120px;border:0;background:#0d0d1a;border-radius:4px;margin-top:10px;display:block"></iframe>
</div>)html";
  EXPECT_EQ(render_of("git", "diff --git a/x b/x"), expected);
  auto answer = *get("git")->detect_answer(TileInput{"p1", "", "commit 1"});
  EXPECT_EQ(answer, (Json{{"is_git", "true"}, {"tile_html", expected}}));
}

// Covers the two places a paste id goes. In the action path it is percent-encoded, so "a/../b?x"
// becomes a%2F..%2Fb%3Fx and stays one path segment; in target and in the iframe name it is
// HTML-escaped instead. Those two must agree, or the browser would not load the reply into the
// card's own iframe. Trailing slashes are cut from the base path, so "/pastebin//" gives
// /pastebin/plugin and "/" behaves like an empty base.
TEST(ActionCards, BasePathsAndIds) {
  struct Case {
    const char* kind;
    const char* text;
    const char* base;
    const char* id;
    std::vector<std::string> parts;
  } cases[] = {
      {"git", "commit x", "/pastebin//", "p1", {R"(action="/pastebin/plugin/git/p1?format=html")"}},
      {"git", "commit x", "", "p1", {R"(action="/plugin/git/p1?format=html")"}},
      {"git", "commit x", "/", "p1", {R"(action="/plugin/git/p1?format=html")"}},
      {"git", "commit x", "/a\"b", "p1", {R"(action="/a&quot;b/plugin/git/p1?format=html")"}},
      {"git", "commit x", "", "a/../b?x",
       {R"(action="/plugin/git/a%2F..%2Fb%3Fx?format=html" target="git-output-a/../b?x")",
        R"(<iframe name="git-output-a/../b?x")"}},
      {"git", "commit x", "", "it's", {R"(action="/plugin/git/it%27s?format=html" target="git-output-it&#x27;s")"}},
      {"forgejo", "gitea", "/pb", "q'1",
       {R"(<div class="forgejo-tile" style="background:#1a1a2e;border:1px solid #e84b3d;)",
        R"(<h3 style="color:#e84b3d;margin:0 0 10px 0">🔧 Forgejo</h3>)",
        R"(action="/pb/plugin/forgejo/q%271?format=html" target="forgejo-output-q&#x27;1")",
        R"(value="issue"><button class="forgejo-btn" style="background:#9933ff;color:#fff;)",
        R"(title="forgejo output")"}},
      {"task", "todo", "", "t1",
       {R"(value="assign"><button class="task-btn" style="background:#ffc107;color:#000;border:none;padding:8px 16px;border-radius:4px;cursor:pointer">✏️ Assign</button>)",
        R"(<h3 style="color:#4cc9f0;margin:0 0 10px 0">📋 Task</h3>)", R"(title="task output")"}},
      {"pipelite", "pipeline: x", "", "z",
       {R"(<div class="pipelite-tile")", R"(action="/plugin/pipelite/z?format=html" target="pipelite-output-z")",
        R"(📡 Zozodira Pipeline)", R"(🏁 Stages)", R"(title="zozodira output")"}},
      {"pelmor", "pelmor", "", "z",
       {R"(border:1px solid #0f0;)", R"(<h3 style="color:#0ff;margin:0 0 10px 0">📦 Pelmor Registry</h3>)",
        R"(style="background:#0f0;color:#000;)", R"(ℹ️ Info)", R"(title="pelmor registry output")"}},
      {"git2pelmor", "pub fn a()\nimpl A", "", "z",
       {"</h3>\n<p style=\"color:#ccc;font-size:13px;margin:0 0 10px 0\">Publish this crate to the local Pelmor "
        "artifact registry</p>\n<div style=\"display:flex;gap:10px;flex-wrap:wrap\">\n",
        R"(value="publish"><button class="git2pelmor-btn" style="background:#ff6600;color:#fff;)",
        R"(🚀 Publish to Pelmor)"}},
  };
  for (const Case& c : cases) {
    std::string html = render_of(c.kind, c.text, c.base, c.id);
    for (const std::string& part : c.parts) EXPECT_TRUE(has(html, part)) << c.kind << " " << part << "\n" << html;
  }
  // Four buttons, and no button for the refused "show".
  std::string git = render_of("git", "commit x");
  // Ten lines make nine newlines: three opening lines, four buttons, the closing div, the iframe
  // and the last div. A fifth button on its own line would make it ten.
  EXPECT_EQ(std::count(git.begin(), git.end(), '\n'), 9);
  EXPECT_FALSE(has(git, "value=\"show\""));
  EXPECT_EQ(render_of("git", "Commit x"), "<none>");
}

// ---- approval --------------------------------------------------------------

TEST(Approval, Fields) {
  // The key must be followed by a colon or an equals sign, with spaces allowed between, so "idea:
  // x" and "id x" give nothing. A list dash counts only with a space after it. Trailing commas are
  // cut once and spaces after that: "x ,,," ends as "x", but "x,, ," loses only its last comma and
  // the space, leaving "x,,". Quotes go only as a matching pair, so `"q'` and a lone quote stay.
  // An empty value does not end the search; the next line with the key is tried.
  struct Case {
    const char* text;
    std::optional<std::string> id;
  } cases[] = {
      {"id: x", "x"},          {"id = x", "x"},           {"id : x", "x"},       {"- id: x", "x"},
      {"  id:x  \r", "x"},     {"idea: x", std::nullopt}, {"id x", std::nullopt}, {"id: x,, ,", "x,,"}, {"id: x ,,,", "x"},
      {"id: 'a b'", "a b"},    {"id: \"q'", "\"q'"},      {"id: '", "'"},        {"id: ''\nid: y", "y"},
      {"id:\nid = z", "z"},    {"x\nid: last", "last"},   {"ID: x", std::nullopt}, {"-id: x", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(approval::field(c.text, "id"), c.id) << c.text;
}

TEST(Approval, Parse) {
  struct Case {
    const char* text;
    bool found;
    const char* id;
    const char* pipeline;
    const char* question;
  } cases[] = {
      {"[[approval]]\nid: deploy-42\nquestion: ship it?", true, "deploy-42", "", "ship it?"},
      {"[[approval]]\nid: 'a b/c'", true, "abc", "", "approve this request?"},
      {"[[approval]]\nid: ''\nid: x", true, "x", "", "approve this request?"},
      {"[[approval]]\nid: ???", false, "", "", ""},
      {"[[approval]]\nid: é.1_-", true, ".1_-", "", "approve this request?"},
      {"[[approval]]\nid: q\n- pipeline = \"build\",", true, "q", "build", "approve this request?"},
      {"[[Approval]]\nid: x", false, "", "", ""},
      {"id: x", false, "", "", ""},
      {"[[approval]]", false, "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = approval::parse(c.text);
    ASSERT_EQ(r.has_value(), c.found);
    // With no request there is nothing to compare, and going on would dereference an empty
    // optional. The kind's answer must then hold the flag alone, without an id or a card.
    if (!r) {
      EXPECT_EQ(get("approval")->detect_answer(TileInput{"p", "", c.text})->dump(), R"({"is_approval":"false"})");
      continue;
    }
    EXPECT_EQ(r->id, c.id);
    EXPECT_EQ(r->pipeline, c.pipeline);
    EXPECT_EQ(r->question, c.question);
  }
}

// Two ids are at work in this card. The approval id, deploy-42, goes into the decide and approval
// parameters of the pipeline API, while the paste id, p1, only names the iframe that shows the
// reply. With an empty base path the links use the direct local address.
TEST(Approval, CardGolden) {
  const std::string expected =
      R"html(<div class="approval-tile" style="background:#1a1a2e;border:1px solid #ffcc00;border-radius:8px;padding:15px;margin:15px 0;font-family:monospace">
<h3 style="color:#ffcc00;margin:0 0 6px 0">🛂 Approval requested</h3>
<div style="margin-bottom:10px;color:#ddd;font-size:14px">ship it?</div>
<div style="margin-bottom:10px;color:#888;font-size:12px">approval <code>deploy-42</code> · the buttons call the pipeline API, which is what a run consults</div>
<form method="post" action="http://127.0.0.1:8091/api/ui?decide=deploy-42" target="approval-out-p1" style="display:flex;gap:10px;flex-wrap:wrap;align-items:center;margin:0">
<input name="note" placeholder="note (optional)" style="background:#0d0d1a;color:#ddd;border:1px solid #333;border-radius:4px;padding:6px 10px;font:inherit;font-size:12px">
<button class="approval-btn" name="decision" value="approve" style="background:#0f0;color:#000;padding:6px 14px">✅ Approve</button>
<button class="approval-btn" name="decision" value="deny" style="background:#c33;color:#fff;padding:6px 14px">❌ Deny</button>
</form>
<a class="approval-btn" style="background:#2b3138;color:#ddd;padding:6px 14px;border-radius:4px;text-decoration:none;display:inline-block;margin-top:10px" href="http://127.0.0.1:8091/api/ui?approval=deploy-42" target="approval-out-p1">↻ State</a>
<iframe name="approval-out-p1" title="approval state" style="width:100%;height:140px;border:0;background:#0d0d1a;border-radius:4px;margin-top:10px;display:block"></iframe>
</div>)html";
  const std::string text = "[[approval]]\nid: deploy-42\nquestion: ship it?";
  EXPECT_EQ(render_of("approval", text), expected);
  Json want = {{"approval_id", "deploy-42"}, {"is_approval", "true"}, {"tile_html", expected}};
  const TileInput in{"p1", "", text};
  EXPECT_EQ(*get("approval")->detect_answer(in), want);
  // The kind gives the same answer for each of these action names, "approve" included, so posting
  // an action to it decides nothing. A decision goes through the card's form to the pipeline API.
  for (const char* action : {"detect", "", "approve", "anything"})
    EXPECT_EQ(*get("approval")->action_answer(action, in), want) << action;
}

// Holds the parts that vary with the input. With a base path the API is reached under it, at
// /pipeline-api/ui. The question, the pipeline name, the paste id and the base path come from
// outside the card and must appear HTML-escaped. When a pipeline is named it is printed ahead of
// the approval id.
TEST(Approval, CardParts) {
  struct Case {
    const char* text;
    const char* base;
    const char* id;
    std::vector<std::string> parts;
  } cases[] = {
      {"[[approval]]\nid: deploy-42", "/pastebin/", "p1",
       {R"(action="/pastebin/pipeline-api/ui?decide=deploy-42")", R"(href="/pastebin/pipeline-api/ui?approval=deploy-42")"}},
      {"[[approval]]\nid: d\nquestion: <b>go</b> & 'x'", "", "p1",
       {R"(font-size:14px">&lt;b&gt;go&lt;/b&gt; &amp; &#x27;x&#x27;</div>)"}},
      {"[[approval]]\nid: d\npipeline: \"<build>\"", "", "a\"b",
       {R"(font-size:12px"><code style="color:#0ff">&lt;build&gt;</code> · approval <code>d</code> · )",
        R"(target="approval-out-a&quot;b")", R"(<iframe name="approval-out-a&quot;b")"}},
      {"[[approval]]\nid: d", "/x'y", "p", {R"(action="/x&#x27;y/pipeline-api/ui?decide=d")"}},
  };
  for (const Case& c : cases) {
    std::string html = render_of("approval", c.text, c.base, c.id);
    for (const std::string& part : c.parts) EXPECT_TRUE(has(html, part)) << part << "\n" << html;
  }
}

// ---- pipelight ---------------------------------------------------------------

TEST(Pipelight, Detection) {
  // A YAML-style `pipelines:` counts only as the first text after blank space; after "x: 1" it is
  // missed. The bracketed forms are found in mid-line as well. The bare word pipelight is not
  // enough, but together with `pipeline` or `export default` it is.
  struct Case {
    const char* text;
    bool detected;
  } cases[] = {
      {"[[pipelines]]\nname = 'build'", true},
      {"x [pipelines]", true},
      {"\n\n  pipelines:\n  - name: a", true},
      {"x: 1\npipelines:\n", false},
      {"pipelines", false},
      {"const p = pipelines {", true},
      {"import pipelight\nexport default {}", true},
      {"pipelight", false},
      {"pipelight pipeline", true},
      {"", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(pipelight::is_pipelight_config(c.text), c.detected) << c.text;
    // Rendering has to follow the same decision as is_pipelight_config, so a text it turns down
    // gives no card.
    EXPECT_EQ(get("pipelight")->render(TileInput{"p", "", c.text}).has_value(), c.detected) << c.text;
  }
}

TEST(Pipelight, Names) {
  // Names are kept in the order they first appear, and repeats are dropped: the second case has
  // "build" twice and returns it once. "deploy now" and "a/b" are left out whole instead of being
  // cleaned as an approval id is, since a shortened name would point at a different pipeline.
  // Empty values and the key `names` give nothing.
  struct Case {
    const char* text;
    std::vector<std::string> names;
  } cases[] = {
      {"[[pipelines]]\nname = 'build'\nname = 'test',", {"build", "test"}},
      {"- name: deploy now\nname: a/b\nname: build\n  name: build\nname=\"x.y_z-1\"", {"build", "x.y_z-1"}},
      {"names: a\nname a\nname:\nname: ''\n- name: ok", {"ok"}},
      {"a\nb\nc\nd\ne\nf\ng\nh\ni\nj\nk\nl\nm", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(pipelight::pipeline_names(c.text), c.names) << c.text;
  // Thirteen distinct names show the limit: the first twelve are kept, n1 to n12, and n13 is
  // dropped without an error.
  std::string thirteen;
  for (int i = 1; i <= 13; ++i) thirteen += "name: n" + std::to_string(i) + "\n";
  auto names = pipelight::pipeline_names(thirteen);
  ASSERT_EQ(names.size(), 12u);
  EXPECT_EQ(names.back(), "n12");
}

// Trailing slashes are cut first, so "///" ends up empty and falls back to the direct address just
// like "". The quote in "/a'b" comes back as it is: the function returns a plain path, and code
// that puts it into an attribute has to escape it.
TEST(Pipelight, UiBase) {
  struct Case {
    const char* base;
    const char* ui;
  } cases[] = {
      {"", "http://127.0.0.1:8091/api/ui"}, {"///", "http://127.0.0.1:8091/api/ui"},
      {"/pastebin/", "/pastebin/pipeline-api/ui"}, {"/pastebin//", "/pastebin/pipeline-api/ui"},
      {"/a'b", "/a'b/pipeline-api/ui"},
  };
  for (const Case& c : cases) EXPECT_EQ(pipelight::ui_base(c.base), c.ui) << c.base;
}

// Compares the whole card, including the empty line before the last closing div. Each pipeline
// name gets its own group with a form that posts `run` and a link that opens `pipeline`, and all
// of them target the same iframe.
TEST(Pipelight, CardGolden) {
  const std::string expected =
      R"html(<div class="pipelight-tile" style="background:#1a1a2e;border:1px solid #0f0;border-radius:8px;padding:15px;margin:15px 0;font-family:monospace">
<h3 style="color:#0ff;margin:0 0 6px 0">🔷 Pipelight Pipeline</h3>
<div style="margin-bottom:10px;color:#888;font-size:12px">buttons call the pipeline API — no process starts in the web tier</div>
<div style="display:flex;gap:10px;flex-wrap:wrap;align-items:center">
<a class="pipelight-btn" style="background:#0f0;color:#000;padding:6px 12px;border-radius:4px;text-decoration:none;font-weight:bold" href="/pastebin/pipeline-api/ui" target="pipelight-out-p1">🔄 Pipelines</a>
<span style="display:inline-flex;gap:6px;align-items:center;background:#0d0d1a;border:1px solid #333;border-radius:4px;padding:4px 8px"><code style="color:#0ff">build</code><form method="post" action="/pastebin/pipeline-api/ui?run=build" target="pipelight-out-p1" style="margin:0"><button class="pipelight-btn" style="background:#ff6600;color:#fff;padding:4px 10px">▶ Run</button></form><a class="pipelight-btn" style="background:#9933ff;color:#fff;padding:4px 10px;border-radius:4px;text-decoration:none" href="/pastebin/pipeline-api/ui?pipeline=build" target="pipelight-out-p1">📜</a></span>
<span style="display:inline-flex;gap:6px;align-items:center;background:#0d0d1a;border:1px solid #333;border-radius:4px;padding:4px 8px"><code style="color:#0ff">test</code><form method="post" action="/pastebin/pipeline-api/ui?run=test" target="pipelight-out-p1" style="margin:0"><button class="pipelight-btn" style="background:#ff6600;color:#fff;padding:4px 10px">▶ Run</button></form><a class="pipelight-btn" style="background:#9933ff;color:#fff;padding:4px 10px;border-radius:4px;text-decoration:none" href="/pastebin/pipeline-api/ui?pipeline=test" target="pipelight-out-p1">📜</a></span>
</div>
<iframe name="pipelight-out-p1" title="pipeline output" style="width:100%;height:180px;border:0;background:#0d0d1a;border-radius:4px;margin-top:10px;display:block"></iframe>

</div>)html";
  // The comma after 'test' must not reach the card; it is cut before the quotes are removed.
  const std::string text = "[[pipelines]]\nname = 'build'\nname = 'test',\n";
  EXPECT_EQ(render_of("pipelight", text, "/pastebin/"), expected);

  std::string direct = render_of("pipelight", text, "");
  EXPECT_TRUE(has(direct, R"(href="http://127.0.0.1:8091/api/ui" target="pipelight-out-p1">🔄 Pipelines</a>)"));
  EXPECT_TRUE(has(direct, R"(action="http://127.0.0.1:8091/api/ui?run=build")"));

  // [pipelines] is enough to be detected but names nothing, so a note stands where the named
  // groups would be. The quote in the id is written &#39; here, while the approval and git cards
  // write &#x27;, so the two escapes are not interchangeable in expected strings.
  std::string none = render_of("pipelight", "[pipelines]", "", "it's");
  EXPECT_TRUE(has(none, "target=\"pipelight-out-it&#39;s\">🔄 Pipelines</a>\n<span style=\"color:#888;font-size:12px\">"
                        "no pipeline is named in this paste; 🔄 Pipelines lists what the API can run</span>\n</div>\n"));
}

// The paste text is empty in these calls, so action answers do not depend on detection. The names
// are case-sensitive: "run" is answered, "Run" is not. With an empty base path the api field is
// /pipeline-api/pipelines, a path on the same host, and not the direct address that ui_base gives.
TEST(Pipelight, Actions) {
  struct Case {
    const char* action;
    const char* base;
    const char* answer;  // nullptr: no answer
  } cases[] = {
      {"run", "/pastebin/",
       R"({"api":"/pastebin/pipeline-api/pipelines","output":"pipelight actions run in the pipeline API, not in the web tier: the tile's buttons open that API's own page, which starts the run and shows its logs.","status":"delegated"})"},
      {"logs", "",
       R"({"api":"/pipeline-api/pipelines","output":"pipelight actions run in the pipeline API, not in the web tier: the tile's buttons open that API's own page, which starts the run and shows its logs.","status":"delegated"})"},
      {"status", "/p", nullptr},
      {"start", "/pastebin/", nullptr},
      {"Run", "", nullptr},
  };
  for (const Case& c : cases) {
    auto a = get("pipelight")->action_answer(c.action, TileInput{"p1", c.base, ""});
    // The nullptr in the table does not mean "no answer" for this case. Only its api field is
    // checked, and the continue keeps it from the comparison below, which would expect no value.
    if (std::string_view(c.action) == "status") {
      ASSERT_TRUE(a.has_value());
      EXPECT_EQ((*a)["api"], "/p/pipeline-api/pipelines");
      continue;
    }
    ASSERT_EQ(a.has_value(), c.answer != nullptr) << c.action;
    if (a) EXPECT_EQ(a->dump(), c.answer);
  }
  // "list" is answered even for a default-made input with no id, base path or text.
  EXPECT_TRUE(get("pipelight")->action_answer("list", TileInput{}).has_value());
}

// ---- ipfs ------------------------------------------------------------------

constexpr std::string_view kQm = "QmYwAPJzv5CZsnA625s3Xf2nemtYgPpHdWEz79ojWnPbdG";
constexpr std::string_view kBafy = "bafybeigdyrzt5sfp7udm7hu76uh7y26nf3efuylqabf3oclgtqy55fbzdi";

// Fixes what counts as an address. A Qm address has exactly 46 characters in base58, which has no
// 0, I, O or l, so each of those as the last character spoils it, and so does one character too
// many. The other form needs at least 40 characters, hence the cut at 39 and 40, and starts with
// bafy, bafk or bafz but not bafx. Brackets, quotes, commas, a non-breaking space, `?` and `#` end
// an address, and a repeated one is listed once.
TEST(Ipfs, FindCids) {
  const std::string qm(kQm), bafy(kBafy);
  struct Case {
    std::string text;
    std::vector<std::string> cids;
  } cases[] = {
      {"see ipfs:// later", {}},
      {"(" + qm + "), and again " + qm, {qm}},
      {"QmYwAPJzv5CZsnA625s3Xf2nemtYgPpHdWEz79ojWnPbd0", {}},
      {"QmYwAPJzv5CZsnA625s3Xf2nemtYgPpHdWEz79ojWnPbdI", {}},
      {"QmYwAPJzv5CZsnA625s3Xf2nemtYgPpHdWEz79ojWnPbdO", {}},
      {"QmYwAPJzv5CZsnA625s3Xf2nemtYgPpHdWEz79ojWnPbdl", {}},
      {qm + "x", {}},
      {bafy.substr(0, 39), {}},
      {bafy.substr(0, 40), {bafy.substr(0, 40)}},
      {"bafybeigdyrzt5sfp7udm7hu76uh7y26nf3efuylqabf3oclgtqy55fbzdI", {}},
      {"bafybeigdyrzt5sfp7udm7hu76uh7y26nf3efuylqabf3oclgtqy55fbzd8", {}},
      {"https://gw.example/ipfs/" + bafy + "?filename=a.txt", {bafy}},
      {"ipfs://" + bafy + "#frag", {bafy}},
      {"[" + qm + "];\u00a0'" + bafy + "'", {qm, bafy}},
      {"`" + qm + "`<" + bafy + ">", {qm, bafy}},
      {"bafk" + bafy.substr(4) + " bafz" + bafy.substr(4) + " bafx" + bafy.substr(4),
       {"bafk" + bafy.substr(4), "bafz" + bafy.substr(4)}},
  };
  for (const Case& c : cases) EXPECT_EQ(ipfs::find_cids(c.text), c.cids) << c.text;

  std::string ten;
  std::vector<std::string> first8;
  // Makes ten different addresses of 54 characters, from a to j, and expects the first eight in
  // text order. The rest are dropped without an error.
  for (char c = 'a'; c < 'a' + 10; ++c) {
    std::string cid = "bafy" + std::string(50, c);
    ten += cid + "\n";
    if (first8.size() < 8) first8.push_back(cid);
  }
  EXPECT_EQ(ipfs::find_cids(ten), first8);
}

// The visible label is the first ten characters, an ellipsis and the last six, so the full address
// has to stay in the title and the links. One address takes the singular heading, "1 content
// address".
TEST(Ipfs, CardGolden) {
  const std::string expected =
      R"html(<div class="ipfs-tile" style="background:#111a2e;border:1px solid #65c3ff;border-radius:8px;padding:15px;margin:15px 0;font-family:monospace">
<h3 style="color:#65c3ff;margin:0 0 10px 0">🌐 IPFS · 1 content address</h3>
<table style="width:100%;border-collapse:collapse;font-size:12px">
<tr>
<td style="padding:4px 8px;border-bottom:1px solid #233"><code title="QmYwAPJzv5CZsnA625s3Xf2nemtYgPpHdWEz79ojWnPbdG">QmYwAPJzv5…WnPbdG</code></td>
<td style="padding:4px 8px;border-bottom:1px solid #233"><a href="/ipfs-gw/ipfs/QmYwAPJzv5CZsnA625s3Xf2nemtYgPpHdWEz79ojWnPbdG" target="_blank" rel="noopener" style="color:#6cf">gateway</a></td>
<td style="padding:4px 8px;border-bottom:1px solid #233"><a href="/ipfs/QmYwAPJzv5CZsnA625s3Xf2nemtYgPpHdWEz79ojWnPbdG" target="_blank" rel="noopener" style="color:#9c9">this host</a></td>
<td style="padding:4px 8px;border-bottom:1px solid #233"><a href="ipfs://QmYwAPJzv5CZsnA625s3Xf2nemtYgPpHdWEz79ojWnPbdG" style="color:#cc9">ipfs://</a></td>
</tr>
</table>
<div style="display:flex;gap:10px;flex-wrap:wrap;margin-top:10px">
<form method="post" action="/plugin/ipfs/p1?format=html" target="ipfs-output-p1" style="margin:0"><input type="hidden" name="action" value="add"><button class="ipfs-btn" style="background:#65c3ff;color:#032;border:none;padding:8px 16px;border-radius:4px;cursor:pointer">➕ Add</button></form>
<form method="post" action="/plugin/ipfs/p1?format=html" target="ipfs-output-p1" style="margin:0"><input type="hidden" name="action" value="pin"><button class="ipfs-btn" style="background:#00aaff;color:#fff;border:none;padding:8px 16px;border-radius:4px;cursor:pointer">📌 Pin</button></form>
<form method="post" action="/plugin/ipfs/p1?format=html" target="ipfs-output-p1" style="margin:0"><input type="hidden" name="action" value="peers"><button class="ipfs-btn" style="background:#9933ff;color:#fff;border:none;padding:8px 16px;border-radius:4px;cursor:pointer">🛰 Peers</button></form>
</div>
<iframe name="ipfs-output-p1" title="ipfs output" style="width:100%;height:120px;border:0;background:#0d1220;border-radius:4px;margin-top:10px;display:block"></iframe>
<p style="color:#778;font-size:11px;margin:8px 0 0 0">gateway and API are <code>dazu-ipfs.service</code> on this host; the buttons answer where those calls run</p>
</div>)html";
  // The base path is not used by this kind.
  EXPECT_EQ(render_of("ipfs", "pin " + std::string(kQm), "/pastebin/"), expected);
}

TEST(Ipfs, CardParts) {
  std::string ten;
  for (char c = 'a'; c < 'a' + 10; ++c) ten += "bafy" + std::string(50, c) + " ";
  struct Case {
    std::string text;
    const char* id;
    std::vector<std::string> parts;
    std::vector<std::string> absent;
  } cases[] = {
      {"see ipfs:// later", "p1",
       {"0 content addresses</h3>\n<table style=\"width:100%;border-collapse:collapse;font-size:12px\">\n</table>\n"
        "<p style=\"color:#888;margin:0\">this paste names IPFS but carries no content address</p>\n"},
       {"<tr>"}},
      {ten, "p1", {"8 content addresses", "</table>\n<p style=\"color:#888;margin:6px 0 0 0\">first 8 addresses shown</p>\n"},
       {"bafyiiii", "carries no content"}},
      {std::string(kBafy), "p1",
       {"<code title=\"" + std::string(kBafy) + "\">bafybeigdy…5fbzdi</code>", "ipfs://" + std::string(kBafy) + "\""},
       {"first 8"}},
      {"ipfs://x", "a/../b?x",
       {R"(action="/plugin/ipfs/a%2F..%2Fb%3Fx?format=html" target="ipfs-output-a/../b?x")",
        R"(<iframe name="ipfs-output-a/../b?x")"},
       {}},
      {"ipfs://x", "<p>", {R"(target="ipfs-output-&lt;p&gt;")", R"(action="/plugin/ipfs/%3Cp%3E?format=html")"}, {"<p>"}},
  };
  for (const Case& c : cases) {
    std::string html = render_of("ipfs", c.text, "", c.id);
    for (const std::string& p : c.parts) EXPECT_TRUE(has(html, p)) << p << "\n" << html;
    // The "<p>" case works because the card's own paragraphs carry a style attribute, so a bare
    // "<p>" could only come from an id that was not escaped.
    for (const std::string& p : c.absent) EXPECT_FALSE(has(html, p)) << p;
  }
  EXPECT_EQ(render_of("ipfs", "nothing here"), "<none>");
  // One slash is not enough: "ipfs:/" is not detected, and the answer then has the flag and no
  // card.
  EXPECT_EQ(get("ipfs")->detect_answer(TileInput{"p", "", "ipfs:/"})->dump(), R"({"is_ipfs":"false"})");
}

}  // namespace
