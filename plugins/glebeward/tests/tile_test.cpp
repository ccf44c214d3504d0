// The declarer's state page as a tile: the whole page over the fixture
// emission, the subcommand a POST asks for, the 403 refusal and its copied
// command, and escaping of what the page shows.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>

#include <nlohmann/json.hpp>

#include "lib/proc/proc.hpp"
#include "plugins/glebeward/glebeward.hpp"
#include "tests/support/fake_program.hpp"
#include "tests/support/support.hpp"

namespace {

namespace fs = std::filesystem;
using qy::testing::FakeBin;
using qy::testing::FakeProgram;
using qy::testing::FakeReply;
using qy::testing::TempDir;

// A temporary repo together with a fake kestro that records its calls. config() names the fake by
// the path that bin.add returned, and calls() shows afterwards what the page asked it to do.
struct Tile {
  TempDir dir;
  FakeBin bin;
  std::string repo = (dir.path() / "repo").string();
  std::string kestro;
  // Without fixtures the declaration directory is created but stays empty, which is how a test
  // gets the page for absent files.
  explicit Tile(const FakeProgram& program, bool fixtures = false) {
    fs::create_directories(dir.path() / "repo/declaration");
    kestro = bin.add("kestro", program);
    if (fixtures)
      for (const char* f : {"declaration.json", "stack.tf.json"})
        fs::copy_file(fs::path(GLEBEWARD_FIXTURES) / "declaration" / f, dir.path() / "repo/declaration" / f);
  }
  std::string config() const { return R"({"repo":")" + repo + R"(","binary":")" + kestro + R"("})"; }
  // Keeps only the argument list of each recorded run, so a test can compare {{"plan"}} directly.
  // The log belongs to the Tile and grows over all requests made through it.
  std::vector<std::vector<std::string>> calls() const {
    std::vector<std::vector<std::string>> out;
    for (const auto& c : bin.calls("kestro")) out.push_back(c.args());
    return out;
  }
};

struct Answer {
  int status = 0;
  std::string content_type, body;
};
// Decodes a tile answer and checks its form on the way. ordered_json keeps members in the order
// they were written, so the key comparison pins the order as well as the names; the default json
// type would sort them.
Answer parse(const std::string& text) {
  auto j = nlohmann::ordered_json::parse(text);
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  // EXPECT and not ASSERT, because a fatal gtest assertion can only stand in a function that
  // returns void.
  EXPECT_EQ(keys, (std::vector<std::string>{"status", "content_type", "body"}));
  return {j["status"].get<int>(), j["content_type"].get<std::string>(), j["body"].get<std::string>()};
}

// The output section of a page, "" when it has none.
std::string output_of(const std::string& page) {
  const std::string open = R"(<h2>output</h2><pre class="out">)";
  auto at = page.find(open);
  if (at == std::string::npos) return "";
  auto start = at + open.size();
  // The first closing tag after the start ends the section. That holds because the page escapes
  // the output, so a "</pre>" inside it is written as &lt;/pre&gt;. The returned text is still
  // escaped, and the expectations are written that way.
  return page.substr(start, page.find("</pre>", start) - start);
}

// Replaces every mark and resumes the search after the inserted value, so a value that contains
// the mark is not expanded again. The mark must not be empty, since an empty one is found at every
// position and the loop would not end.
std::string with(std::string text, const std::string& mark, const std::string& value) {
  for (auto at = text.find(mark); at != std::string::npos; at = text.find(mark, at + value.size()))
    text.replace(at, mark.size(), value);
  return text;
}

// The full expected page, with @REPO@ and @BIN@ where the temporary paths go. It has no final
// newline because page() drops the one at the end of the template. Any change to the template, the
// styles or the row helpers has to be repeated here.
const char* const kPage = R"P(<!doctype html><html lang="en"><head><meta charset="utf-8">
<title>dolmark — the declarer in the dazu project</title>
<style>
:root{color-scheme:light dark}
body{font:15px/1.5 ui-monospace,SFMono-Regular,Menlo,monospace;margin:2rem;max-width:74rem}
h1{font-size:1.3rem;margin:0 0 .2rem}
h2{font-size:1rem;margin:1.6rem 0 .4rem}
p.lede{margin:.2rem 0 1rem;opacity:.75}
table{border-collapse:collapse;margin:.3rem 0 .6rem}
td,th{padding:.15rem .8rem .15rem 0;text-align:left;border-bottom:1px solid #8883;vertical-align:top;word-break:break-word}
th{font-weight:600;white-space:nowrap}
td.n{text-align:right;font-variant-numeric:tabular-nums}
pre{background:#8881;padding:.7rem;overflow:auto;white-space:pre-wrap}
.bad{color:#c33}
button{font:inherit;padding:.25rem .9rem;margin-right:.4rem}
</style></head><body>
<h1>dolmark — the declarer</h1>
<p class="lede">Every number on this page was read from the files on disk when it rendered.
dolmark authors and serializes the stack; the diff and the read-back are the binary's own,
and there is no <code>terraform</code> in this system.</p>

<h2>the binary</h2>
<table>
<tr><th>path</th><td><code>@BIN@</code></td></tr>
<tr><th>state</th><td class="bad">not built</td></tr>
<tr><th>modified</th><td></td></tr>
<tr><th>bytes</th><td class="n">0</td></tr>
</table>

<h2>what the last emission claims</h2>
<table><tr><th>declaration</th><td>@REPO@/declaration/declaration.json</td></tr><tr><th>generatedAt</th><td>2026-12-30T10:11:12Z</td></tr><tr><th>complete</th><td>true</td></tr><tr><th>machines</th><td>[&quot;hearth&quot;,null]</td></tr><tr><th>units</th><td>3</td></tr><tr><th>berths</th><td>0</td></tr><tr><th>allocations</th><td>2</td></tr><tr><th>cloudflare live (as read)</th><td>{&quot;workers&quot;:4,&quot;zones&quot;:[&quot;example.test&quot;]}</td></tr><tr><th>stack</th><td>@REPO@/declaration/stack.tf.json</td></tr><tr><th>stack bytes</th><td>230</td></tr><tr><th>resources</th><td>6</td></tr><tr><th>sources</th><td>{&quot;spec&quot;:&quot;declare/spec.json&quot;,&quot;live&quot;:&quot;cloudflare-api&quot;}</td></tr></table>
<table><tr><th>resource type</th><th class="n">count</th></tr><tr><td><code>cloudflare_worker_script</code></td><td class="n">2</td></tr><tr><td><code>cloudflare_worker_route</code></td><td class="n">3</td></tr><tr><td><code>cloudflare_record</code></td><td class="n">1</td></tr></table>

<h2>cloudflareDeclared — the roster dolmark emits</h2>
<table><tr><th>worker</th><th>family</th><th class="n">account</th></tr><tr><td><code>pastebin-edge</code></td><td>edge</td><td class="n">0</td></tr><tr><td><code>demo-stage-1</code></td><td>demo-stage</td><td class="n">1</td></tr><tr><td><code>&lt;orphan &amp; &quot;it's&quot;&gt;</code></td><td></td><td class="n">null</td></tr></table>

<h2>the declarer's own subcommands</h2>
<p>plan and verify only read, so the page may run them. Nothing here writes.</p>
<form method="post">
<button name="subcommand" value="plan">plan</button>
<button name="subcommand" value="verify">verify</button>
</form>
<p class="lede">emit / apply / publish / adopt / surface / sync-graph write the declaration:
<code>yeb invoke dolmark dolmark_run '{"subcommand":"emit","write":true}'</code><br>
adopt a live-but-undeclared worker and re-emit:
<code>yeb invoke dolmark dolmark_adopt '{"family":"demo-stage","write":true}'</code></p>

</body></html>)P";

// A GET whose body names a subcommand still yields the page without an output section, so this
// also shows that the body counts only for a POST.
TEST(GlebewardTile, TheWholePageOfTheFixtureEmission) {
  Tile t(FakeProgram{}, true);
  // No file of this name exists, which gives the "not built" state with an empty modified cell and
  // 0 bytes. Its markup characters check that the path is escaped in the page.
  const std::string missing = t.repo + "/<no>&\"kestro\"";
  // The binary path holds quotes, so it needs kit::q here; Tile::config pastes its paths in
  // unquoted form and would produce broken JSON.
  const std::string config = R"({"repo":)" + glebeward::kit::q(t.repo) + R"(,"binary":)" + glebeward::kit::q(missing) + "}";
  Answer a = parse(glebeward::dolmark_tile(R"({"method":"GET","body":"verify"})", config));
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.content_type, "text/html; charset=utf-8");
  // The binary's name is given already escaped, while the repo path is inserted raw and so must
  // hold no markup characters.
  EXPECT_EQ(a.body, with(with(kPage, "@REPO@", t.repo), "@BIN@", t.repo + "/&lt;no&gt;&amp;&quot;kestro&quot;"));
}

// With no declaration files the tables show their fallback rows, yet the declaration path is still
// there because an absent file is reported with its path. The fake program stands in as a built
// binary.
TEST(GlebewardTile, FallbackRowsAndABuiltBinary) {
  Tile t(FakeProgram{});
  const std::string page = glebeward::page(t.config(), std::nullopt);
  for (std::string line :
       {R"(<tr><th>state</th><td class="">built</td></tr>)",
        R"(<tr><th>declaration</th><td>@REPO@/declaration/declaration.json</td></tr><tr><th>generatedAt</th><td>null</td></tr>)",
        R"(<tr><th>resource type</th><th class="n">count</th></tr><tr><td colspan="2">no resource types — the stack file is absent or unreadable</td></tr></table>)",
        R"(<tr><td colspan="3">no cloudflareDeclared roster in the last declaration</td></tr></table>)"})
    EXPECT_NE(page.find(with(line, "@REPO@", t.repo)), std::string::npos) << line << "\n" << page;
  // The time depends on when the fake was written, so only its form is checked: UTC to the second,
  // ending in Z.
  EXPECT_TRUE(std::regex_search(page, std::regex(R"(<tr><th>modified</th><td>20[0-9]{2}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z</td></tr>)")))
      << page;
  EXPECT_NE(page.find(R"(<tr><th>bytes</th><td class="n">)" + std::to_string(fs::file_size(t.kestro)) + "</td></tr>"),
            std::string::npos);

  // A summary that is the error value: every member reads as null.
  qy::testing::put(t.repo + "/declaration/declaration.json", "[]");
  // An array as the declaration makes the script raise, which loses the stack half as well. The
  // path cells turn empty and not "null" because path_of falls back to an empty string, while the
  // other cells print the null value.
  const std::string failed = glebeward::page(t.config(), std::nullopt);
  EXPECT_NE(failed.find("<table><tr><th>declaration</th><td></td></tr><tr><th>generatedAt</th><td>null</td></tr>"),
            std::string::npos)
      << failed;
  EXPECT_NE(failed.find("<tr><th>stack</th><td></td></tr><tr><th>stack bytes</th><td>null</td></tr>"), std::string::npos);
}

// Each row gives a request, the status it gets and the one subcommand it may start. The rows share
// one Tile, so a run that should not have happened shows up in the count.
TEST(GlebewardTile, WhatAPostRuns) {
  FakeProgram p;
  // The blank line after the output and the spaces after the warning are there to be trimmed; the
  // expected text below has neither.
  p.otherwise(FakeReply().prints("read-only output\n\n").prints_err("warned  \n"));
  struct Case {
    std::string request;
    int status;
    std::string ran;  // the subcommand run, "" for none
  };
  // The method is matched whole and without regard to case, so "Post" counts and "postx" does not.
  // A body that names nothing falls back to plan, but an explicit empty subcommand in JSON is a
  // name of its own and is refused. Names are case-sensitive, hence 403 for "Plan". No-break and
  // em spaces are trimmed like ordinary ones, and the first of two form fields wins.
  const Case cases[] = {
      {R"({"method":"GET"})", 200, ""},
      {R"({"body":"plan"})", 200, ""},
      {R"({"method":"postx","body":"plan"})", 200, ""},
      {R"({"method":"Post","body":"verify"})", 200, "verify"},
      {R"({"method":"POST","body":"  plan-windows\n"})", 200, "plan-windows"},
      {R"({"method":"POST","body":"\u00a0merge-graph\u2003"})", 200, "merge-graph"},
      {R"({"method":"POST","body":""})", 200, "plan"},
      {R"({"method":"POST"})", 200, "plan"},
      {R"({"method":"POST","body":5})", 200, "plan"},
      {R"({"method":"POST","body":"  \n"})", 200, "plan"},
      {R"({"method":"POST","body":"{}"})", 200, "plan"},
      {R"({"method":"POST","body":"{\"other\":1}"})", 200, "plan"},
      {R"({"method":"POST","body":"{\"subcommand\":5}"})", 200, "plan"},
      {R"({"method":"POST","body":"{\"subcommand\":\"encode\"}"})", 200, "encode"},
      // The page's own buttons post a form.
      {R"({"method":"post","body":"subcommand=plan"})", 200, "plan"},
      {R"({"method":"POST","body":"x=1&subcommand=verify&subcommand=emit"})", 200, "verify"},
      {R"({"method":"POST","body":"subcommand=emit"})", 403, ""},
      {R"({"method":"POST","body":"emit"})", 403, ""},
      {R"({"method":"POST","body":"{\"subcommand\":\"emit\"}"})", 403, ""},
      {R"({"method":"POST","body":"{\"subcommand\":\"\"}"})", 403, ""},
      {R"({"method":"POST","body":"deploy"})", 403, ""},
      {R"({"method":"POST","body":"Plan"})", 403, ""},
  };
  Tile t(p);
  // Runs expected so far over all rows, since the call log is not cleared between them.
  std::size_t runs = 0;
  for (const auto& c : cases) {
    Answer a = parse(glebeward::dolmark_tile(c.request, t.config()));
    EXPECT_EQ(a.status, c.status) << c.request;
    auto calls = t.calls();
    const std::string out = output_of(a.body);
    if (!c.ran.empty()) {
      // This has to be fatal: with an empty log the call to back() on the next line would be
      // undefined.
      ASSERT_EQ(calls.size(), ++runs) << c.request;
      EXPECT_EQ(calls.back(), std::vector<std::string>{c.ran}) << c.request;
      // regex_match covers the whole section, so leftover whitespace at the end fails it; only the
      // milliseconds are left open. The name goes into the pattern as it is, which works because
      // the names hold only letters and hyphens.
      EXPECT_TRUE(std::regex_match(
          out, std::regex("kestro " + c.ran + " — exit 0, [0-9]+ ms\n\nread-only output\nwarned")))
          << c.request << "\n" << out;
    } else {
      // Covers both the plain pages and the refusals: neither may start the program.
      EXPECT_EQ(calls.size(), runs) << c.request;
      // A refusal also fills the output section, so an empty one is expected only with status 200.
      if (c.status == 200) {
        EXPECT_EQ(out, "") << c.request;
        EXPECT_NE(a.body.find("<code>yeb invoke dolmark dolmark_adopt '{\"family\":\"demo-stage\",\"write\":true}'</code></p>\n\n</body></html>"),
                  std::string::npos);
      }
    }
  }
}

TEST(GlebewardTile, TheRefusalAndItsCopiedCommand) {
  Tile t(FakeProgram{});
  Answer emit = parse(glebeward::dolmark_tile(R"({"method":"POST","body":"{\"subcommand\":\"emit\"}"})", t.config()));
  EXPECT_EQ(emit.status, 403);
  // Only the double quotes are escaped here; html() keeps apostrophes, so the shell quoting stays
  // readable in the page.
  EXPECT_EQ(output_of(emit.body),
            "'emit' writes the declaration, so the page will not run it.\n\n"
            "  yeb invoke dolmark dolmark_run '{&quot;subcommand&quot;:&quot;emit&quot;,&quot;write&quot;:true}'");
  // An empty name is still written as a complete command, with "" as the value of subcommand.
  Answer empty = parse(glebeward::dolmark_tile(R"({"method":"POST","body":"{\"subcommand\":\"\"}"})", t.config()));
  EXPECT_EQ(output_of(empty.body),
            "'' writes the declaration, so the page will not run it.\n\n"
            "  yeb invoke dolmark dolmark_run '{&quot;subcommand&quot;:&quot;&quot;,&quot;write&quot;:true}'");

  // Whatever the name, sh reads the copied command's last word as exactly
  // the JSON argument.
  struct Case {
    std::string name, argument;
  };
  // The names cover an apostrophe that would end the shell word, a command substitution after such
  // an apostrophe, characters that JSON must escape, and a newline with backticks. The newline
  // becomes a backslash and an n in the JSON, so the argument stays on one line.
  const Case cases[] = {
      {"emit", R"({"subcommand":"emit","write":true})"},
      {"a'b", R"({"subcommand":"a'b","write":true})"},
      {"x' $(touch pwned) '", R"({"subcommand":"x' $(touch pwned) '","write":true})"},
      {"q\"uote\\", R"({"subcommand":"q\"uote\\","write":true})"},
      {"two\nlines`id`", R"({"subcommand":"two\nlines`id`","write":true})"},
  };
  for (const auto& c : cases) {
    const std::string text = glebeward::refusal_text(c.name);
    const std::string lead = "  yeb invoke dolmark dolmark_run ";
    auto at = text.find("\n\n" + lead);
    ASSERT_NE(at, std::string::npos) << text;
    EXPECT_EQ(text.substr(0, at), "'" + c.name + "' writes the declaration, so the page will not run it.");
    // The copied argument replaces the one the yeb command would get. The 2 skips the two newlines
    // before the lead. printf repeats its format for each argument, so an argument split into two
    // words would print a second bar and fail the comparison.
    qy::proc::Command sh("sh", {"-c", "printf '%s|' " + text.substr(at + 2 + lead.size())});
    sh.search_path = true;
    // The shell works in the temporary directory, so if "touch pwned" ever ran, the file would
    // appear where the check below looks for it.
    sh.cwd = t.dir.path();
    qy::proc::RunOptions o;
    o.timeout = std::chrono::seconds(10);
    auto out = qy::proc::run(sh, o);
    ASSERT_TRUE(out && out->success()) << c.name;
    EXPECT_EQ(out->out.bytes, c.argument + "|") << c.name;
    EXPECT_FALSE(fs::exists(t.dir.path() / "pwned"));
  }
  // Through the tile the name reaches the page escaped once.
  Answer quote = parse(glebeward::dolmark_tile(R"({"method":"POST","body":"{\"subcommand\":\"a'b\"}"})", t.config()));
  EXPECT_EQ(quote.status, 403);
  // The shell quoting closes the word, adds an escaped apostrophe and opens it again, which turns
  // a'b into a'\''b. HTML escaping then changes only the double quotes; a second pass would show
  // as &amp;quot;.
  EXPECT_EQ(output_of(quote.body),
            "'a'b' writes the declaration, so the page will not run it.\n\n"
            "  yeb invoke dolmark dolmark_run '{&quot;subcommand&quot;:&quot;a'\\''b&quot;,&quot;write&quot;:true}'");
}

TEST(GlebewardTile, EscapingOfWhatThePageShows) {
  struct Case {
    std::string in, out;
  };
  // An ampersand is escaped even where it already starts an entity, so "&amp;" is shown to the
  // reader as those five characters. Newlines, tabs and non-ASCII text pass through unchanged.
  const Case cases[] = {
      {R"(<b>&"x"</b> it's)", "&lt;b&gt;&amp;&quot;x&quot;&lt;/b&gt; it's"},
      {"&amp;", "&amp;amp;"},
      {"plain — ünïcode\n\ttab", "plain — ünïcode\n\ttab"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(glebeward::html(c.in), c.out) << c.in;

  // A declarer's output, nested-tile markup included, is shown as text.
  FakeProgram p;
  p.otherwise(FakeReply().prints("<jolv-tile name=\"x\"></jolv-tile> & \"q\" it's\n"));
  Tile t(p);
  Answer a = parse(glebeward::dolmark_tile(R"({"method":"POST","body":"verify"})", t.config()));
  EXPECT_EQ(a.status, 200);
  // Searches the whole page and not just the output section, so the raw tag may not turn up
  // anywhere else either.
  EXPECT_EQ(a.body.find("<jolv-tile"), std::string::npos);
  EXPECT_NE(output_of(a.body).find("\n\n&lt;jolv-tile name=&quot;x&quot;&gt;&lt;/jolv-tile&gt; &amp; &quot;q&quot; it's\n"),
            std::string::npos)
      << output_of(a.body);

  // answer() adds JSON quoting only. The page it gets is already HTML, so the tag stays as it is
  // while the quote and the newline are escaped for JSON.
  EXPECT_EQ(glebeward::answer(403, "a\"b\n</pre>"),
            R"({"status":403,"content_type":"text/html; charset=utf-8","body":"a\"b\n</pre>"})");
}

TEST(GlebewardTile, DeeplyNestedBodiesAreReadWithinTheDepthLimit) {
  FakeProgram p;
  p.otherwise(FakeReply().prints("ok\n"));
  Tile t(p);
  // Neither text is ever closed, so both are invalid JSON. What matters is that the parser gives
  // up at its depth limit, as recursion to this depth could exhaust the stack.
  std::string arrays(200000, '[');
  std::string objects;
  for (int i = 0; i < 100000; ++i) objects += R"({"a":)";
  auto request = [](const std::string& body) {
    return R"({"method":"POST","body":)" + glebeward::kit::q(body) + "}";
  };
  Answer a = parse(glebeward::dolmark_tile(request(arrays), t.config()));
  // The brackets are not an object, not a form with a subcommand and hold no opening brace, so the
  // text itself is taken as the name and refused.
  EXPECT_EQ(a.status, 403);
  Answer o = parse(glebeward::dolmark_tile(request(objects), t.config()));
  // This text does hold an opening brace, so it counts as JSON that names no subcommand and falls
  // back to plan.
  EXPECT_EQ(o.status, 200);
  // One run in total: the refused request started nothing.
  EXPECT_EQ(t.calls(), (std::vector<std::vector<std::string>>{{"plan"}}));
}

// The status tells whether the page agreed to run the subcommand, not whether it worked. plan is
// allowed, so the failure to start it is reported in the output section under status 200.
TEST(GlebewardTile, ADeclarerThatCannotRunIsShownWithStatus200) {
  TempDir dir;
  const std::string missing = (dir.path() / "kestro").string();
  const std::string config = R"({"repo":")" + dir.path().string() + R"(","binary":")" + missing + R"("})";
  Answer a = parse(glebeward::dolmark_tile(R"({"method":"POST","body":"plan"})", config));
  EXPECT_EQ(a.status, 200);
  // The error stands alone, without the "exit" headline, because no run took place.
  EXPECT_EQ(output_of(a.body),
            missing + " is not built — build there with deploy/bin/dolmark (or the declare flake), then reload the plugin");
}

}  // namespace
