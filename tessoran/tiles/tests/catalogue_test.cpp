// The catalogue: the eighteen kinds in order, the lookup, the manifest
// bytes, every refusal answer, the detection answers on an empty paste and
// the named escapers.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "tessoran/ipfs_node/esc.hpp"
#include "tessoran/tiles/action_cards.hpp"
#include "tessoran/tiles/approval.hpp"
#include "tessoran/tiles/catalogue.hpp"
#include "tessoran/tiles/lean.hpp"
#include "tessoran/tiles/pipelight.hpp"

namespace {

using namespace tessoran::tiles;

// What a kind must report about itself, written out here apart from the kinds so that a change on
// either side shows up as a difference.
struct Row {
  const char* name;
  const char* detect_key;
  const char* description;
};

// Position matters: row i is compared with all()[i], so a new kind goes in at the same place in
// both. The detect key cannot be derived from the name: git2pelmor answers under is_publishable,
// pipelite under is_zozodira and rust-eval under is_rust.
const Row kCatalogue[] = {
    {"approval", "is_approval", "Approval tile — a paste that asks a human and records the answer via the pipeline API"},
    {"composition", "is_composition",
     "A tile composition: tiles to render, Nix to parse, Rust to augment, and the services that build it"},
    {"forgejo", "is_forgejo", "Forgejo Git forge — issues, pull requests, repositories"},
    {"git", "is_git", "Git repository — browse commits, branches, diffs"},
    {"git2pelmor", "is_publishable",
     "Push source code pastes to the Pelmor artifact registry — cargo publish from the pastebin"},
    {"ipfs", "is_ipfs", "IPFS content addresses — open a CID on the gateway, or through this host's block store"},
    {"lean", "is_lean",
     "Lean modules — compile a paste to an .olean, scan it for trusted constructs, and disassemble the olean"},
    {"zezezedav", "is_zezezedav",
     "text too long for one QR symbol: a hash-chained set of symbols, verifiable in any order"},
    {"nixstore", "is_nix_store_survey", "Nix store survey — packages held at more than one version, and the dedup plan"},
    {"pelmor", "is_pelmor", "Pelmor crate registry — browse, search, and pin crates"},
    {"pipelight", "is_pipelight", "Interactive pipelight pipeline tile — starts pipelines via the pipeline API"},
    {"pipelite", "is_zozodira", "CI/CD pipeline — stages, jobs, and status display"},
    {"rust-eval", "is_rust", "Rust snippets — compile and run a pasted Rust module in dazu-rust-worker.service"},
    {"screenshot", "is_screenshot", "Render-proof via lirrow + Zantor (delegated, no shell-out)"},
    {"task", "is_task", "Task management — track assignments, status, and progress"},
    {"harbourmaster", "is_harbourmaster",
     "Harbourmaster tile — checks if DNS-SD records (harbourmaster questions) are answered"},
    {"ship", "is_ship",
     "Ship of Halvetor control deck — fleet ledger, cycle orders, yeb commands, and the cartographer's chart of the "
     "knowledge archipelago (Ultima Online manner)"},
    {"wiki", "is_wiki",
     "Wiki tile — posts code to wiki pages and evaluates it safely via delegates (pipelight pipeline, provenor, "
     "snix-eval, doredorev, pelmor). No shell-out."},
};

// Walks the catalogue and the table side by side. Besides the texts it fixes that no kind reports
// a plugin error and that approval alone says its actions read the paste.
TEST(Catalogue, EighteenKindsInOrder) {
  auto kinds = all();
  // A size mismatch must end the test, as the loop indexes kCatalogue by the length of kinds and
  // could run past its end.
  ASSERT_EQ(kinds.size(), std::size(kCatalogue));
  for (std::size_t i = 0; i < kinds.size(); ++i) {
    SCOPED_TRACE(kCatalogue[i].name);
    EXPECT_EQ(kinds[i]->name(), kCatalogue[i].name);
    EXPECT_EQ(kinds[i]->version(), "0.8.0");
    EXPECT_EQ(kinds[i]->description(), kCatalogue[i].description);
    EXPECT_EQ(kinds[i]->detect_key(), kCatalogue[i].detect_key);
    EXPECT_FALSE(kinds[i]->plugin_error().has_value());
    // The string_view makes this a comparison of text; two const char pointers would be compared
    // by address.
    EXPECT_EQ(kinds[i]->actions_read_paste(), std::string_view(kCatalogue[i].name) == "approval");
  }
}

// A lookup does not fold case, trim blanks or take "_" for "-", and an unknown or empty name gives
// a null pointer. The name reported by the found kind is checked too, so the lookup cannot return
// a different kind unnoticed.
TEST(Catalogue, GetMatchesNamesExactly) {
  struct Case {
    const char* name;
    const char* found;  // nullptr: nothing
  } cases[] = {
      {"approval", "approval"}, {"Approval", nullptr},    {" approval", nullptr},
      {"rust_eval", nullptr},   {"rust-eval", "rust-eval"}, {"", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto kind = get(c.name);
    if (!c.found) {
      EXPECT_EQ(kind, nullptr);
    } else {
      // Ends the test on null, because the next line dereferences the pointer.
      ASSERT_NE(kind, nullptr);
      EXPECT_EQ(kind->name(), c.found);
    }
  }
}

// Compares the serialised text and not the parsed value, so key order, spacing and the order of
// the tiles all count. The keys come out in alphabetical order, as nlohmann's default object sorts
// them: count before tiles, and description, name, version in each tile.
TEST(Catalogue, ManifestBytes) {
  // The j in the raw string delimiter is needed: descriptions such as the ship's end in a
  // parenthesis followed by a quote, which would close a plain raw string. Adding a kind changes
  // both the count and the list.
  const std::string expected =
      R"j({"count":18,"tiles":[)j"
      R"j({"description":"Approval tile — a paste that asks a human and records the answer via the pipeline API","name":"approval","version":"0.8.0"},)j"
      R"j({"description":"A tile composition: tiles to render, Nix to parse, Rust to augment, and the services that build it","name":"composition","version":"0.8.0"},)j"
      R"j({"description":"Forgejo Git forge — issues, pull requests, repositories","name":"forgejo","version":"0.8.0"},)j"
      R"j({"description":"Git repository — browse commits, branches, diffs","name":"git","version":"0.8.0"},)j"
      R"j({"description":"Push source code pastes to the Pelmor artifact registry — cargo publish from the pastebin","name":"git2pelmor","version":"0.8.0"},)j"
      R"j({"description":"IPFS content addresses — open a CID on the gateway, or through this host's block store","name":"ipfs","version":"0.8.0"},)j"
      R"j({"description":"Lean modules — compile a paste to an .olean, scan it for trusted constructs, and disassemble the olean","name":"lean","version":"0.8.0"},)j"
      R"j({"description":"text too long for one QR symbol: a hash-chained set of symbols, verifiable in any order","name":"zezezedav","version":"0.8.0"},)j"
      R"j({"description":"Nix store survey — packages held at more than one version, and the dedup plan","name":"nixstore","version":"0.8.0"},)j"
      R"j({"description":"Pelmor crate registry — browse, search, and pin crates","name":"pelmor","version":"0.8.0"},)j"
      R"j({"description":"Interactive pipelight pipeline tile — starts pipelines via the pipeline API","name":"pipelight","version":"0.8.0"},)j"
      R"j({"description":"CI/CD pipeline — stages, jobs, and status display","name":"pipelite","version":"0.8.0"},)j"
      R"j({"description":"Rust snippets — compile and run a pasted Rust module in dazu-rust-worker.service","name":"rust-eval","version":"0.8.0"},)j"
      R"j({"description":"Render-proof via lirrow + Zantor (delegated, no shell-out)","name":"screenshot","version":"0.8.0"},)j"
      R"j({"description":"Task management — track assignments, status, and progress","name":"task","version":"0.8.0"},)j"
      R"j({"description":"Harbourmaster tile — checks if DNS-SD records (harbourmaster questions) are answered","name":"harbourmaster","version":"0.8.0"},)j"
      R"j({"description":"Ship of Halvetor control deck — fleet ledger, cycle orders, yeb commands, and the cartographer's chart of the knowledge archipelago (Ultima Online manner)","name":"ship","version":"0.8.0"},)j"
      R"j({"description":"Wiki tile — posts code to wiki pages and evaluates it safely via delegates (pipelight pipeline, provenor, snix-eval, doredorev, pelmor). No shell-out.","name":"wiki","version":"0.8.0"})j"
      R"j(]})j";
  // dump() without arguments writes no line breaks or indentation and leaves characters such as
  // the long dash as UTF-8.
  EXPECT_EQ(manifest().dump(), expected);
}

// Checks the exact answer for each refused action in the table. Three sorts of request get no
// answer: a listed action in another letter case ("Log"), an empty action, and one the kind does
// not list at all, such as "sail" for the ship.
TEST(Catalogue, RefusalAnswers) {
  struct Case {
    const char* kind;
    const char* action;
    const char* answer;  // nullptr: no answer
  } cases[] = {
      {"forgejo", "issues", R"j({"output":"forgejo actions disabled: no shell-out allowed","status":"error"})j"},
      {"forgejo", "prs", R"j({"output":"forgejo actions disabled: no shell-out allowed","status":"error"})j"},
      {"forgejo", "repos", R"j({"output":"forgejo actions disabled: no shell-out allowed","status":"error"})j"},
      {"forgejo", "issue", R"j({"output":"forgejo actions disabled: no shell-out allowed","status":"error"})j"},
      {"forgejo", "pull", R"j({"output":"forgejo actions disabled: no shell-out allowed","status":"error"})j"},
      {"git", "log", R"j({"output":"git actions disabled: no shell-out allowed","status":"error"})j"},
      {"git", "branches", R"j({"output":"git actions disabled: no shell-out allowed","status":"error"})j"},
      {"git", "diff", R"j({"output":"git actions disabled: no shell-out allowed","status":"error"})j"},
      {"git", "status", R"j({"output":"git actions disabled: no shell-out allowed","status":"error"})j"},
      {"git", "show", R"j({"output":"git actions disabled: no shell-out allowed","status":"error"})j"},
      {"git", "Log", nullptr},
      {"git", "", nullptr},
      {"git2pelmor", "inspect", R"j({"output":"git2pelmor CLI actions disabled: no shell-out allowed","status":"error"})j"},
      {"git2pelmor", "publish", R"j({"output":"git2pelmor CLI actions disabled: no shell-out allowed","status":"error"})j"},
      {"ipfs", "add",
       R"j({"output":"ipfs add runs in dazu-ipfs.service: POST /ipfs-rpc/api/v0/add — a tile does not write to the store","status":"error"})j"},
      {"ipfs", "pin",
       R"j({"output":"ipfs pin runs in dazu-ipfs.service: POST /ipfs-rpc/api/v0/pin/add?arg=<cid>","status":"error"})j"},
      {"ipfs", "peers",
       R"j({"output":"ipfs swarm peers runs in dazu-ipfs.service: POST /ipfs-rpc/api/v0/swarm/peers","status":"error"})j"},
      {"lean", "scan",
       R"j({"output":"the security scan runs in dazu-provenor.service: POST /api/lean/scan/<paste_id>","status":"error"})j"},
      {"lean", "build",
       R"j({"output":"compiling runs in dazu-provenor.service: POST /api/lean/build/<paste_id>","status":"error"})j"},
      {"lean", "disassemble",
       R"j({"output":"reading an olean runs in dazu-provenor.service: POST /api/lean/disassemble/<paste_id>","status":"error"})j"},
      {"nixstore", "dedup",
       R"j({"output":"nixstore dedup runs where the store lives: nix-store --delete for the older paths, nix store optimise for hardlinks — a paste spawns nothing","status":"error"})j"},
      {"pelmor", "list", R"j({"output":"pelmor registry actions disabled: no shell-out allowed","status":"error"})j"},
      {"pelmor", "search", R"j({"output":"pelmor registry actions disabled: no shell-out allowed","status":"error"})j"},
      {"pelmor", "info", R"j({"output":"pelmor registry actions disabled: no shell-out allowed","status":"error"})j"},
      {"pelmor", "versions", R"j({"output":"pelmor registry actions disabled: no shell-out allowed","status":"error"})j"},
      {"pipelite", "list", R"j({"output":"zozodira CLI actions disabled: no shell-out allowed","status":"error"})j"},
      {"pipelite", "status", R"j({"output":"zozodira CLI actions disabled: no shell-out allowed","status":"error"})j"},
      {"pipelite", "jobs", R"j({"output":"zozodira CLI actions disabled: no shell-out allowed","status":"error"})j"},
      {"pipelite", "stages", R"j({"output":"zozodira CLI actions disabled: no shell-out allowed","status":"error"})j"},
      {"rust-eval", "eval",
       R"j({"output":"eval runs in dazu-rust-worker.service: POST /api/rust-eval/<paste_id> — compile and run","status":"error"})j"},
      {"task", "list", R"j({"output":"task actions disabled: no shell-out allowed","status":"error"})j"},
      {"task", "status", R"j({"output":"task actions disabled: no shell-out allowed","status":"error"})j"},
      {"task", "assign", R"j({"output":"task actions disabled: no shell-out allowed","status":"error"})j"},
      {"task", "progress", R"j({"output":"task actions disabled: no shell-out allowed","status":"error"})j"},
      {"composition", "detect", nullptr},
      {"zezezedav", "split", nullptr},
      {"screenshot", "shot", nullptr},
      {"harbourmaster", "check", nullptr},
      {"ship", "sail", nullptr},
      {"wiki", "post", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.kind) + " " + c.action);
    auto kind = get(c.kind);
    ASSERT_NE(kind, nullptr);
    // The paste text and base path are empty, so the refusals may not depend on either.
    auto answer = kind->action_answer(c.action, TileInput{"p1", "", ""});
    // An unlisted action must give an empty optional, which a caller can tell from a refusal,
    // itself an answer with status "error".
    if (!c.answer) {
      EXPECT_FALSE(answer.has_value());
    } else {
      // The dump() below reads the optional, so an empty one has to end the test first.
      ASSERT_TRUE(answer.has_value());
      EXPECT_EQ(answer->dump(), c.answer);
    }
  }
}

// Fixes the full list of each kind named here, so an action added to, dropped from or moved within
// a list fails even if its answer text is right. approval, pipelight and wiki must have none.
TEST(Catalogue, RefusalListsInOrder) {
  struct Case {
    const char* kind;
    std::vector<std::string> actions;
  } cases[] = {
      {"forgejo", {"issues", "prs", "repos", "issue", "pull"}},
      {"git", {"log", "branches", "diff", "status", "show"}},
      {"git2pelmor", {"inspect", "publish"}},
      {"ipfs", {"add", "pin", "peers"}},
      {"lean", {"scan", "build", "disassemble"}},
      {"nixstore", {"dedup"}},
      {"pelmor", {"list", "search", "info", "versions"}},
      {"pipelite", {"list", "status", "jobs", "stages"}},
      {"rust-eval", {"eval"}},
      {"task", {"list", "status", "assign", "progress"}},
      {"approval", {}},
      {"pipelight", {}},
      {"wiki", {}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> got;
    // Copied into strings so that both sides of the comparison are vectors of strings.
    for (const Refusal& r : get(c.kind)->refusals()) got.emplace_back(r.action);
    EXPECT_EQ(got, c.actions) << c.kind;
  }
}

// An undetected paste gives the detect key with the string "false", not a JSON boolean. There is
// no tile_html, even for the kinds that would render a card from empty text.
TEST(Catalogue, DetectAnswerOnEmptyTextIsOneKey) {
  for (const TilePtr& kind : all()) {
    SCOPED_TRACE(std::string(kind->name()));
    auto answer = kind->detect_answer(TileInput{"p1", "/pastebin", ""});
    ASSERT_TRUE(answer.has_value());
    // The doubled braces make nlohmann build an object with one key, because a list of pairs that
    // each start with a string is taken as an object.
    Json expected = {{std::string(kind->detect_key()), "false"}};
    // This kind's answer always names what it found.
    if (kind->name() == "git2pelmor") expected["detected_type"] = "unknown";
    EXPECT_EQ(*answer, expected);
    // These draw their card whatever the text.
    const bool always = kind->name() == "harbourmaster" || kind->name() == "ship" || kind->name() == "screenshot";
    // Detection and rendering are separate: for an empty paste ship says "false" in its answer,
    // yet render gives a card. The kinds not named above must give an empty optional.
    EXPECT_EQ(kind->render(TileInput{"p1", "", ""}).has_value(), always);
  }
}

// The counterpart of the empty-paste test: a sample that each kind must recognise, answered with
// "true" and the card.
TEST(Catalogue, EveryBuiltKindDetectsAndRendersItsOwnPaste) {
  const std::string h = "/nix/store/0123456789abcdfghijklmnpqrsvwxyz-";
  const std::map<std::string, std::string> pastes = {
      {"approval", "[[approval]]\nid: deploy-42"},
      {"forgejo", "see /pulls/12"},
      {"git", "commit 1234"},
      {"git2pelmor", "pub fn a() {}\nimpl X {}"},
      {"ipfs", "ipfs://QmYwAPJzv5CZsnA625s3Xf2nemtYgPpHdWEz79ojWnPbdG"},
      {"nixstore", h + "foo-1 1\n" + h + "foo-2 2"},
      {"pelmor", "registry = \"pelmor\""},
      {"pipelight", "import pipelight\nexport default {}"},
      {"pipelite", "[pipelines]"},
      {"task", "my todo"},
      {"harbourmaster", "mdns_check: _ipp._tcp"},
      {"ship", "Ship of Vudozur"},
      {"wiki", "# A\n```\nx\n```"},
      {"lean", "theorem t : 1 = 1 := rfl"},
      {"rust-eval", "fn main() { let x = 1; if x == 1 {} }"},
      {"screenshot", "[[screenshot]]\ntile: lean"},
      {"zezezedav", "[[zezezedav]] ecc=H"},
      {"composition", "protocol = \"composition/1\"\n"},
  };
  for (const TilePtr& kind : all()) {
    const std::string name(kind->name());
    SCOPED_TRACE(name);
    ASSERT_TRUE(pastes.contains(name));
    auto answer = kind->detect_answer(TileInput{"p1", "/pastebin", pastes.at(name)});
    EXPECT_EQ((*answer)[std::string(kind->detect_key())], "true");
    ASSERT_TRUE(answer->contains("tile_html"));
    // The card in the answer must be the one render gives for the same id, base path and text, so
    // the two ways to get a card cannot drift apart.
    EXPECT_EQ((*answer)["tile_html"], kind->render(TileInput{"p1", "/pastebin", pastes.at(name)}).value());
  }
}

// On this input the escapers differ just in the apostrophe: pipelight writes it in decimal, the
// others listed here in hexadecimal.
TEST(Catalogue, Escapers) {
  const std::string_view in = "<a href='x'>&</a>";
  const std::string hex = "&lt;a href=&#x27;x&#x27;&gt;&amp;&lt;/a&gt;";
  const std::string dec = "&lt;a href=&#39;x&#39;&gt;&amp;&lt;/a&gt;";
  struct Case {
    const char* name;
    // A plain function pointer, so each escaper listed must take one string_view and return a
    // string.
    std::string (*escape)(std::string_view);
    // Refers to hex or dec above, which outlive the table.
    const std::string& expected;
  } cases[] = {
      {"ipfs_node::esc", tessoran::ipfs_node::esc, hex}, {"approval", approval::html_escape, hex},
      {"git", git::html_escape, hex},                    {"task", task::html_escape, hex},
      {"pipelite", pipelite::html_escape, hex},          {"pelmor", pelmor::html_escape, hex},
      {"pipelight", pipelight::html_escape, dec},        {"lean", lean::html_escape, hex},
  };
  for (const Case& c : cases) EXPECT_EQ(c.escape(in), c.expected) << c.name;
  // Text that is already escaped is escaped again: the ampersand of an entity is itself replaced,
  // so esc must be applied just once. The double quote is replaced as well, and a letter outside
  // ASCII passes through.
  EXPECT_EQ(tessoran::ipfs_node::esc("\"q\" &amp; é"), "&quot;q&quot; &amp;amp; é");
}

}  // namespace
