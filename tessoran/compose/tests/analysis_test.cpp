// The analysis over a stand-in catalogue: per document, every diagnostic,
// the counts, the plan and the artifact paths, written out by hand.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "tessoran/compose/analysis.hpp"
#include "tests/support/support.hpp"

namespace {

using namespace tessoran::compose;

// Feeds hand-written composition documents to analyse_with and compares the resulting report with
// expected values written out as plain strings. The table test flattens diagnostics, plan steps,
// artifact paths and Nix reports to "a|b|c" lines, so that a row can state a whole report. The
// other two tests look at what those lines leave out: step kinds and details, unit reports and
// generated file contents. Tiles come from an in-memory catalogue that also logs the calls made to
// it. The five variables named here decide the endpoints in the plan, so each test unsets them
// before it runs the analysis.
const std::vector<std::string> kFive = {"SNIX_EVAL_URL", "DOREDOREV_URL", "PELMOR_URL", "LUMBREL_URL", "KAGENTI_URL"};

// The eighteen kind names; a body holding "ok" renders "<p>NAME</p>", a
// body "big N" a fragment of N bytes, anything else nothing.
class StandIn final : public Catalogue {
 public:
  // The order matters: the "no tile named" diagnostic lists the names as given here, and kKnown
  // spells out that same order. A name added, moved or dropped must change in both places.
  std::vector<std::string> names() const override {
    return {"approval", "composition", "forgejo",   "git",      "git2pelmor",    "ipfs",
            "lean",     "zezezedav",   "nixstore",  "pelmor",   "pipelight",     "pipelite",
            "rust-eval", "screenshot", "task",      "harbourmaster", "ship",     "wiki"};
  }
  // The "big N" form is tested first and its number goes through std::stoul, which throws when no
  // digits follow. "big 5000000" thus gives a fragment of 5000000 bytes, "ok 1" for git gives
  // "<p>git</p>", and "no" gives nullopt, which the analysis reports as a body the tile did not
  // recognise.
  std::optional<std::string> render(std::string_view name, const TileCall& call) const override {
    // Logged before the body is looked at, so a refused body leaves an entry too: the tile "git"
    // with body "no" at index 3 still shows as "p1-git-3 /base".
    calls.push_back(call.paste_id + " " + call.base_path);
    if (call.text.starts_with("big ")) return std::string(std::stoul(call.text.substr(4)), 'x');
    if (call.text.find("ok") != std::string::npos) return "<p>" + std::string(name) + "</p>";
    return std::nullopt;
  }
  // Mutable because render is const, as the Catalogue interface has it, and still has to record
  // its calls.
  mutable std::vector<std::string> calls;
};

// The defaults describe an accepted document without units, so a row states only what differs from
// that. Rows are built with designated initializers, which C++ accepts only in declaration order;
// moving a field here means reordering the rows that set it.
struct Row {
  std::string doc;
  // Becomes the front of the id passed to each tile, as in "p1-git-0". The row with a blank id of
  // a space and a tab expects "compose-git-0" instead.
  std::string paste_id = "p1";
  std::vector<std::pair<std::string, std::string>> env = {};
  // The report's name, not the document's. It is "composition" when the document gives none or
  // gives only dots, and "Demo" comes back as "demo".
  std::string name = "composition";
  // Turns false with the first error; a warning alone leaves it true, as the empty document shows.
  bool ok = true;
  // "level|at|message" plus "|line:column" when positioned
  std::vector<std::string> diags = {};
  // tiles, nix, rust, vendor, diagnostics, errors
  std::array<std::uint64_t, 6> counts = {};
  // "step|backend|endpoint" ("-" without one)
  std::vector<std::string> plan = {};
  // Paths in report order, with duplicates kept: "my-unit" and "my unit" both list
  // composition/nix/my-unit.nix, and the second draws a warning.
  std::vector<std::string> artifacts = {};
  // "name|parsed|nodes|errors" of each Nix report
  std::vector<std::string> nix = {};
  // One "id base_path" entry per render call, in call order, where the id is the paste id, the
  // tile name and the tile's index in the document.
  std::vector<std::string> calls = {};
};

// Starts nearly every document so that the "no protocol named" warning stays out of its expected
// diagnostics.
const std::string kP = "protocol = \"composition/1\"\n";
const std::string kBuild = "build|pipelight|http://127.0.0.1:8091/api/ui?run=rust-services";
const std::string kDeclare = "declare|declaration|-";
const std::string kParse = "parse-nix|tessoran-nix 0.1.0|-";
// Planned together with kParse as soon as the document holds a nix unit, even one whose expression
// fails to parse or whose name is refused.
const std::string kEval = "eval-nix|snix-eval|http://127.0.0.1:8474/eval";
// Present whenever the document has a rust unit, also when each of them is refused and no file is
// generated.
const std::string kAugment = "augment-rust|tessoran|-";
// Contains an `fn`, so it does not set off the warning about a source that declares none.
const std::string kSource = "source = \"pub fn f() {}\"\n";
// Has to match StandIn::names() word for word and in order, since it is compared as part of a
// diagnostic.
const std::string kKnown =
    "approval, composition, forgejo, git, git2pelmor, ipfs, lean, zezezedav, nixstore, pelmor, pipelight, "
    "pipelite, rust-eval, screenshot, task, harbourmaster, ship, wiki";

// An unreadable document expects one diagnostic, an empty plan and no unit counts, while one that
// reads but has faulty units still expects a plan. The fragment cap is checked after rendering:
// the first 5000000 bytes fit, a second 5000000 would make 10000000, above 8388608, so "ship" is
// dropped, yet the 11 bytes of "<p>wiki</p>" still go in. That leaves two counted tiles but three
// render calls.
std::vector<Row> rows() {
  return {
      // empty text: a valid document with the protocol warning only
      {.doc = "", .diags = {"warning|protocol|no protocol named; assuming composition/1"},
       .counts = {0, 0, 0, 0, 1, 0}, .plan = {kBuild, kDeclare}},
      {.doc = "protocol = \"composition/2\"\n", .ok = false,
       .diags = {"error|protocol|this service compiles composition/1, not \"composition/2\""},
       .counts = {0, 0, 0, 0, 1, 1}, .plan = {kBuild, kDeclare}},
      // unreadable: one diagnostic with the reader's position
      {.doc = "[composition]\nx = 1", .ok = false,
       .diags = {"error|composition|not a composition: line 1, column 2: unknown field `composition`, expected one "
                 "of `protocol`, `name`, `tiles`, `nix`, `rust`, `vendor`, `build`\n[composition]\n ^|1:2"},
       .counts = {0, 0, 0, 0, 1, 1}},
      // a byte that is not UTF-8 in the quoted line still makes a JSON answer
      {.doc = "p\x8dx = 1\n", .ok = false,
       .diags = {"error|composition|not a composition: line 1, column 2: a character outside ASCII stands outside a "
                 "string or comment\np\xef\xbf\xbdx = 1\n ^|1:2"},
       .counts = {0, 0, 0, 0, 1, 1}},
      {.doc = kP + "[[tiles]]\nname = \"composition\"\nbody = \"ok\"\n[[tiles]]\nname = \"nope\"\nbody = \"ok\"\n"
                   "[[tiles]]\nname = \"git\"\nbody = \"  \"\n[[tiles]]\nname = \"git\"\nbody = \"no\"\n",
       .ok = false,
       .diags = {"error|tiles[0]|a composition cannot render itself; name the tiles it composes instead",
                 "error|tiles[1]|no tile named \"nope\" (known: " + kKnown + ")",
                 "error|tiles[2]|tile \"git\" needs a `body`: it decides whether a paste is its own before it renders",
                 "error|tiles[3]|tile \"git\" did not recognise its body, so it rendered nothing"},
       .counts = {1, 0, 0, 0, 4, 4}, .plan = {"render-tiles|tessoran|-", kBuild, kDeclare},
       .calls = {"p1-git-3 /base"}},
      // two tiles of one kind, a blank paste id
      {.doc = kP + "tiles = [[\"git\", \"ok 1\"], {name = \"git\", body = \"ok 2\"}]\n", .paste_id = " \t",
       .counts = {2, 0, 0, 0, 0, 0}, .plan = {"render-tiles|tessoran|-", kBuild, kDeclare},
       .calls = {"compose-git-0 /base", "compose-git-1 /base"}},
      // the fragment cap counts the total; a later small fragment still fits
      {.doc = kP + "tiles = [[\"git\", \"big 5000000\"], [\"ship\", \"big 5000000\"], [\"wiki\", \"ok\"]]\n",
       .ok = false,
       .diags = {"error|tiles[1]|tile \"ship\" skipped: the tile fragments passed 8388608 bytes"},
       .counts = {2, 0, 0, 0, 1, 1}, .plan = {"render-tiles|tessoran|-", kBuild, kDeclare},
       .calls = {"p1-git-0 /base", "p1-ship-1 /base", "p1-wiki-2 /base"}},
      {.doc = kP + "[[nix]]\nname = \"my unit\"\nexpr = \"1\"\n", .ok = false,
       .diags = {"error|nix[0].my unit|a nix unit needs a name of [A-Za-z0-9._-]"},
       .counts = {0, 1, 0, 0, 1, 1}, .plan = {kParse, kEval, kBuild, kDeclare},
       .artifacts = {"composition/nix/my-unit.nix"}, .nix = {"my unit|true|1|0"}},
      // line and column counted in the expression, not the document
      {.doc = kP + "\n[[nix]]\nname = \"bad\"\nexpr = \"\"\"\n{ a = 1;\n  b = ; }\"\"\"\n", .ok = false,
       .diags = {"error|nix[0].bad|nix syntax: expected an expression, found `;`|2:7"},
       .counts = {0, 1, 0, 0, 1, 1}, .plan = {kParse, kEval, kBuild, kDeclare},
       .artifacts = {"composition/nix/bad.nix"}, .nix = {"bad|false|4|1"}},
      // two units whose paths slug alike keep both files
      {.doc = kP + "nix = [[\"my-unit\", \"a\"], [\"my unit\", \"b\"]]\n", .ok = false,
       .diags = {"error|nix[1].my unit|a nix unit needs a name of [A-Za-z0-9._-]",
                 "warning|nix[1].my unit|the generated path \"composition/nix/my-unit.nix\" is already used by an "
                 "earlier unit"},
       .counts = {0, 2, 0, 0, 2, 1}, .plan = {kParse, kEval, kBuild, kDeclare},
       .artifacts = {"composition/nix/my-unit.nix", "composition/nix/my-unit.nix"},
       .nix = {"my-unit|true|1|0", "my unit|true|1|0"}},
      // a name of dots names no directory above the tree
      {.doc = kP + "name = \"..\"\nnix = [[\"..\", \"x\"]]\n", .counts = {0, 1, 0, 0, 0, 0},
       .plan = {kParse, kEval, kBuild, kDeclare}, .artifacts = {"composition/nix/composition.nix"},
       .nix = {"..|true|1|0"}},
      {.doc = kP + "[[rust]]\ncrate = \"Serde\"\n" + kSource + "[[rust]]\ncrate = \"fn\"\n" + kSource +
              "[[rust]]\ncrate = \"" + std::string(65, 'a') + "\"\n" + kSource + "[[rust]]\ncrate = \"alpha\"\n" +
              kSource + "[[rust]]\ncrate = \"alpha\"\n" + kSource,
       .ok = false,
       .diags = {"error|rust[0].Serde|a crate name is [a-z][a-z0-9_-]*, at most 64 characters, and not a Rust keyword",
                 "error|rust[1].fn|a crate name is [a-z][a-z0-9_-]*, at most 64 characters, and not a Rust keyword",
                 "error|rust[2]." + std::string(65, 'a') +
                     "|a crate name is [a-z][a-z0-9_-]*, at most 64 characters, and not a Rust keyword",
                 "error|rust[4].alpha|the same crate is declared twice"},
       .counts = {0, 0, 1, 0, 4, 4}, .plan = {kAugment, kBuild, kDeclare},
       .artifacts = {"composition/Cargo.toml", "composition/alpha/Cargo.toml", "composition/alpha/src/lib.rs"}},
      {.doc = kP + "[[rust]]\ncrate = \"beta\"\nedition = \"2023\"\n" + kSource, .ok = false,
       .diags = {"error|rust[0].beta|edition \"2023\" is not one of 2015, 2018, 2021, 2024"},
       .counts = {0, 0, 0, 0, 1, 1}, .plan = {kAugment, kBuild, kDeclare}},
      {.doc = kP + "[[rust]]\ncrate = \"w\"\nsource = \"let f: fn(u8) = g;\"\n[[rust]]\ncrate = \"e\"\nsource = \" \"\n",
       .ok = false,
       .diags = {"warning|rust[0].w|the source declares no `fn`; a tile augmentation usually exports one",
                 "error|rust[1].e|a rust unit has no source"},
       .counts = {0, 0, 1, 0, 2, 1}, .plan = {kAugment, kBuild, kDeclare},
       .artifacts = {"composition/Cargo.toml", "composition/w/Cargo.toml", "composition/w/src/lib.rs"}},
      // the three dependency texts, and a line that smuggles in a second table
      {.doc = kP + "[[rust]]\ncrate = \"d\"\n" + kSource +
              "deps = ['alpha = \"1\"', \"a = 1\\nb = 2\", 'alpha =', "
              "\"alpha = \\\"1\\\"\\n[build-dependencies]\\nx = \\\"*\\\"\"]\n",
       .ok = false,
       .diags = {"error|rust[0].d|dependency \"a = 1\\nb = 2\" is not one `name = \xe2\x80\xa6` entry",
                 "error|rust[0].d|dependency \"alpha =\" is not valid Cargo TOML: line 2, column 8: Error while "
                 "parsing key-value pair: encountered end-of-file\nalpha =\n       ^",
                 "error|rust[0].d|dependency \"alpha = \\\"1\\\"\\n[build-dependencies]\\nx = \\\"*\\\"\" is not one "
                 "`name = \xe2\x80\xa6` entry"},
       .counts = {0, 0, 0, 0, 3, 3}, .plan = {kAugment, kBuild, kDeclare}},
      // the artifact order
      {.doc = kP + "name = \"Demo\"\nnix = [[\"n\", \"1\"]]\n[[rust]]\ncrate = \"alpha\"\n" + kSource, .name = "demo",
       .counts = {0, 1, 1, 0, 0, 0}, .plan = {kParse, kEval, kAugment, kBuild, kDeclare},
       .artifacts = {"demo/Cargo.toml", "demo/nix/n.nix", "demo/alpha/Cargo.toml", "demo/alpha/src/lib.rs"},
       .nix = {"n|true|1|0"}},
      {.doc = kP + "vendor = [[\"m\", \"crates\"], [\"bad name\"]]\n", .ok = false,
       .diags = {"error|vendor[0]|source \"crates\" is not one of doredorev, pelmor",
                 "error|vendor[1]|a vendored module needs a name of [A-Za-z0-9._-]"},
       .counts = {0, 0, 0, 0, 2, 2}, .plan = {kBuild, kDeclare}},
      {.doc = kP + "vendor = [[\"a\"], [\"b\", \"pelmor\"]]\n", .counts = {0, 0, 0, 2, 0, 0},
       .plan = {"vendor|doredorev|http://127.0.0.1:8765", kBuild, kDeclare}},
      {.doc = kP, .env = {{"LUMBREL_URL", "http://127.0.0.1:9/api//"}},
       .plan = {"build|pipelight|http://127.0.0.1:9/api/ui?run=rust-services", kDeclare}},
      {.doc = kP + "[build]\nvia = \"make\"\npipeline = \"bad name\"\nagents = [\"ok\", \"b d\"]\n", .ok = false,
       .diags = {"error|build.via|\"make\" is not a supported builder; pipelight is the one that may start a run",
                 "error|build.pipeline|a pipeline name is [A-Za-z0-9._-]+",
                 "error|build.agents|agent name \"b d\" is not [A-Za-z0-9._-]+"},
       .counts = {0, 0, 0, 0, 3, 3},
       .plan = {"build|pipelight|http://127.0.0.1:8091/api/ui?run=bad name", kDeclare,
                "agents|kagenti|http://127.0.0.1:8480"}},
  };
}

// Keeps the report's order, so the tests also pin the order in which diagnostics are raised.
std::vector<std::string> diag_lines(const Report& r) {
  std::vector<std::string> out;
  for (const Diag& d : r.diagnostics) {
    std::string s = std::string(d.level) + "|" + d.at + "|" + d.message;
    // Only a diagnostic with a line gets the suffix, for example "|2:7" for the stray `;` in the
    // Nix expression. A line without a column would print column 0, which no row expects.
    if (d.line) s += "|" + std::to_string(*d.line) + ":" + std::to_string(d.column.value_or(0));
    out.push_back(s);
  }
  return out;
}

// Uses EXPECT throughout, so a row that differs in one part still reports its other parts and the
// remaining rows still run.
TEST(ComposeAnalysis, Table) {
  for (const Row& row : rows()) {
    // Names the failing row by its document. The cut at 120 bytes keeps the output readable for
    // the longer ones.
    SCOPED_TRACE(row.doc.substr(0, 120));
    qy::testing::ScopedEnv env;
    for (const auto& v : kFive) env.unset(v);  // CTest sets them for every test
    // Must come after the unset loop, which would otherwise wipe the row's own values. Because
    // that loop runs again for each row, a LUMBREL_URL set by one row does not reach the next.
    for (const auto& [k, v] : row.env) env.set(k, v);
    // A new catalogue per row, so its call log starts empty and holds only this row's calls.
    StandIn catalogue;
    const Report r = analyse_with(row.doc, row.paste_id, "/base", catalogue);
    // Holds for each row, including the document that asks for "composition/2" and those that
    // cannot be read: the report states the protocol that the service compiles, not the one
    // requested.
    EXPECT_EQ(r.protocol, "composition/1");
    EXPECT_EQ(r.name, row.name);
    EXPECT_EQ(r.ok, row.ok);
    EXPECT_EQ(diag_lines(r), row.diags);
    // Same order as Row::counts. The fifth number counts warnings and errors together and the
    // sixth errors alone, so {0, 2, 0, 0, 2, 1} means two nix units with one error and one
    // warning.
    const std::array<std::uint64_t, 6> counts = {r.counts.tiles, r.counts.nix, r.counts.rust,
                                                 r.counts.vendor, r.counts.diagnostics, r.counts.errors};
    EXPECT_EQ(counts, row.counts);
    std::vector<std::string> plan;
    // A step without an endpoint prints "-", as the declare step does.
    for (const Step& s : r.plan) plan.push_back(s.step + "|" + s.backend + "|" + s.endpoint.value_or("-"));
    EXPECT_EQ(plan, row.plan);
    std::vector<std::string> paths;
    for (const Artifact& a : r.artifacts) paths.push_back(a.path);
    EXPECT_EQ(paths, row.artifacts);
    std::vector<std::string> nix;
    for (const NixReport& n : r.nix) {
      // A failed parse still reports nodes: the expression "bad" gives "bad|false|4|1", that is,
      // not parsed, four nodes, one error.
      nix.push_back(n.name + "|" + (n.parsed ? "true" : "false") + "|" + std::to_string(n.ast_nodes) + "|" +
                    std::to_string(n.errors));
    }
    EXPECT_EQ(nix, row.nix);
    // Shows which tiles were rendered at all. "composition" itself, the unknown "nope" and the git
    // tile with a blank body are refused earlier and leave no entry, while the index in the id
    // still counts them.
    EXPECT_EQ(catalogue.calls, row.calls);
    // Even a document that cannot be read must produce some markup to show.
    EXPECT_FALSE(r.fragment.empty());
    // The JSON form must have no top-level "error" key, also for the row whose quoted line held an
    // invalid UTF-8 byte and now carries the replacement character.
    EXPECT_FALSE(report_json(r).contains("error"));
  }
}

// Every step with its kind and detail, and the unit reports.
TEST(ComposeAnalysis, FullPlanAndReports) {
  qy::testing::ScopedEnv env;
  for (const auto& v : kFive) env.unset(v);
  // The top-level keys have to come before the first [[rust]] header, because TOML gives each
  // later key to the table opened last. For the same reason kSource, placed right after deps,
  // becomes the source of "alpha".
  const std::string doc = kP +
                          "name = \"Full\"\ntiles = [[\"git\", \"ok\"]]\nnix = [[\"n\", \"{ a = 1; }\"]]\n"
                          "vendor = [[\"a\"], [\"b\", \"pelmor\"]]\n"
                          "[[rust]]\ncrate = \"alpha\"\ndeps = ['serde = \"1\"']\n" + kSource +
                          "[build]\npipeline = \"deploy\"\nagents = [\"x\", \"y\"]\n";
  StandIn catalogue;
  // The base path is empty here, in contrast to the "/base" of the table test.
  const Report r = analyse_with(doc, "p1", "", catalogue);
  // Stops the test if the document was refused and prints the first diagnostic, since the later
  // checks would only fail as a consequence.
  ASSERT_TRUE(r.ok) << (r.diagnostics.empty() ? "" : r.diagnostics[0].message);
  std::vector<std::string> plan;
  for (const Step& s : r.plan) plan.push_back(s.step + "|" + std::string(s.kind) + "|" + s.detail);
  // One step covers all units of its kind: the two vendored modules share a single step whose
  // detail names both, with "a" falling back to doredorev. The agents step comes last, after
  // declare.
  const std::vector<std::string> want = {
      "render-tiles|in-process|1 tile fragment(s)",
      "parse-nix|in-process|1 expression(s) parsed to an AST",
      "eval-nix|delegate|evaluation is not linked; POST the expression to the evaluator seam",
      "augment-rust|in-process|1 crate manifest(s) and source file(s) generated",
      "vendor|delegate|a from doredorev, b from pelmor",
      "build|delegate|pipeline \"deploy\"; the API re-checks the name against its allowlist",
      "declare|delegate|kestro emits the infrastructure-declaration stack; the declaration pipeline then applies it",
      "agents|delegate|2 agent runtime(s)",
  };
  EXPECT_EQ(plan, want);
  // An ASSERT, here and before the other unit lists, because the next line indexes the vector.
  ASSERT_EQ(r.tiles.size(), 1u);
  EXPECT_EQ(r.tiles[0].bytes, 10u);  // "<p>git</p>"
  ASSERT_EQ(r.nix.size(), 1u);
  // A count for the whole tree: `{ a = 1; }` has four nodes, while the bare "1" in the table test
  // has one.
  EXPECT_EQ(r.nix[0].ast_nodes, 4u);
  ASSERT_EQ(r.rust.size(), 1u);
  // The unit names no edition, so this is the default.
  EXPECT_EQ(r.rust[0].edition, "2021");
  EXPECT_EQ(r.rust[0].deps, 1u);
  // Lists only the crate's own two files. The workspace manifest full/Cargo.toml belongs to the
  // whole composition and is not part of a unit's report.
  EXPECT_EQ(r.rust[0].artifacts, (std::vector<std::string>{"full/alpha/Cargo.toml", "full/alpha/src/lib.rs"}));
  ASSERT_EQ(r.vendor.size(), 2u);
  // Each module carries the address of its own source, although the plan has only one vendor step.
  // These are the addresses used while the variables are unset.
  EXPECT_EQ(r.vendor[0].delegate, "http://127.0.0.1:8765");
  EXPECT_EQ(r.vendor[1].delegate, "http://127.0.0.1:4001");
  // Each rendered fragment is placed in a section that names its tile, with the catalogue's markup
  // inserted unescaped.
  EXPECT_NE(r.fragment.find("<section class=\"composition-part\" data-tile=\"git\">\n<p>git</p>\n</section>"),
            std::string::npos);
}

// Compares the generated text byte for byte, so a change of spacing, comment or key order in a
// manifest fails here.
TEST(ComposeAnalysis, GeneratedManifests) {
  qy::testing::ScopedEnv env;
  for (const auto& v : kFive) env.unset(v);
  // Two deps in different forms, a plain version string and an inline table, to show that each is
  // copied as written, in document order, under [dependencies].
  const std::string doc = kP + "name = \"Demo\"\n[[rust]]\ncrate = \"demo-lib\"\ndeps = ['serde = \"1\"', "
                               "'log = { version = \"0.4\" }']\nsource = \"pub fn hi() {}\\n\"\n";
  StandIn catalogue;
  const Report r = analyse_with(doc, "p1", "", catalogue);
  // One workspace manifest plus two files for the single crate; the checks below index all three.
  ASSERT_EQ(r.artifacts.size(), 3u);
  EXPECT_EQ(r.artifacts[0].path, "demo/Cargo.toml");
  // The workspace lists the crate by its directory name, which is relative to demo/.
  EXPECT_EQ(r.artifacts[0].content, "[workspace]\nresolver = \"2\"\nmembers = [\"demo-lib\"]\n");
  EXPECT_EQ(r.artifacts[1].path, "demo/demo-lib/Cargo.toml");
  EXPECT_EQ(r.artifacts[1].content,
            "# generated by tessoran composition composition/1\n"
            "[package]\n"
            "name = \"demo-lib\"\n"
            "version = \"0.1.0\"\n"
            "edition = \"2021\"\n"
            "\n"
            "[lib]\n"
            "# a tile augmentation is linked, not run: cdylib for the YEB mount,\n"
            "# rlib for the crate that composes it\n"
            "crate-type = [\"cdylib\", \"rlib\"]\n"
            "\n"
            "[dependencies]\n"
            "serde = \"1\"\n"
            "log = { version = \"0.4\" }\n");
  EXPECT_EQ(r.artifacts[2].path, "demo/demo-lib/src/lib.rs");
  // The source is written out unchanged, with no header line in front as the crate manifest has.
  EXPECT_EQ(r.artifacts[2].content, "pub fn hi() {}\n");
  // The function takes names that are already quoted and only joins them with ", ", so quoting is
  // up to the caller.
  EXPECT_EQ(workspace_manifest({"\"alpha\"", "\"beta\""}),
            "[workspace]\nresolver = \"2\"\nmembers = [\"alpha\", \"beta\"]\n");
}

}  // namespace
