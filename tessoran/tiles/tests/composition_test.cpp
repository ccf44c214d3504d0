// The composition kind and the analysis over the real catalogue.
#include <gtest/gtest.h>

#include <string>

#include "tessoran/tiles/analyse.hpp"
#include "tessoran/tiles/catalogue.hpp"
#include "tests/support/support.hpp"

namespace {

using namespace tessoran;

// The example test unsets each of these before it renders, so a value set on the developer's
// machine cannot change the text it compares.
const char* const kFive[] = {"SNIX_EVAL_URL", "DOREDOREV_URL", "PELMOR_URL", "LUMBREL_URL", "KAGENTI_URL"};

// The example document of docs/tessoran.md.
const std::string kExample = R"(protocol = "composition/1"
name = "Demo Stack"

[[tiles]]
name = "git"
body = """
commit 3f2a1c0
diff --git a/README b/README
"""

[[rust]]
crate = "demo-lib"
deps = ['serde = "1"']
source = """
pub fn hello() -> &'static str { "hi" }
"""

[build]
via = "pipelight"
pipeline = "deploy"
agents = ["claude", "codex"]
)";

// Ties the kind to the analysis: render must return the fragment of compose::analyse unchanged for
// the same text, id and base path, so extra markup added in only one of them breaks this test.
TEST(CompositionKind, ExampleRendersTheAnalysisFragment) {
  qy::testing::ScopedEnv env;
  for (const char* v : kFive) env.unset(v);
  const auto kind = tiles::get("composition");
  ASSERT_TRUE(kind);
  EXPECT_TRUE(kind->detect(kExample));
  const tiles::TileInput input{"p7", "/pastebin", kExample};
  const auto html = kind->render(input);
  ASSERT_TRUE(html.has_value());
  const compose::Report report = compose::analyse(kExample, "p7", "/pastebin");
  EXPECT_EQ(*html, report.fragment);
  EXPECT_TRUE(report.ok);
  EXPECT_EQ(report.name, "demo-stack");
  // Only the [[tiles]] entry counts here; the [[rust]] entry shows up as `rust 1` in the plan line
  // checked below.
  ASSERT_EQ(report.tiles.size(), 1u);
  EXPECT_TRUE(report.tiles[0].rendered);
  // the git kind's own card, rendered for the entry's paste id
  const auto git = tiles::get("git")->render({"p7-git-0", "/pastebin", "commit 3f2a1c0\ndiff --git a/README b/README\n"});
  ASSERT_TRUE(git.has_value());
  // bytes is the size of the card alone. The section element and the two newlines around the card,
  // matched next, are not counted in it.
  EXPECT_EQ(report.tiles[0].bytes, git->size());
  EXPECT_NE(html->find("<section class=\"composition-part\" data-tile=\"git\">\n" + *git + "\n</section>"),
            std::string::npos);
  EXPECT_NE(html->find("⚙️ composition — demo-stack</h3>"), std::string::npos);
  EXPECT_NE(html->find(">compile plan ready · protocol composition/1 · tiles 1 · nix 0 · rust 1 · vendor 0</div>"),
            std::string::npos);
  // The deploy link is the direct local address even though the base path is /pastebin, unlike the
  // pipelight kind's card, whose links go under the base path.
  EXPECT_NE(html->find("http://127.0.0.1:8091/api/ui?run=deploy"), std::string::npos);
  const auto answer = kind->detect_answer(input);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->dump(), tiles::Json({{"is_composition", "true"}, {"tile_html", *html}}).dump());
}

// A text that is detected but does not parse still gets a card, with the error in it, rather than
// no value. Column 2 is where `composition` starts, just after the opening bracket.
TEST(CompositionKind, HeadedCompositionGivesTheUnreadableCard) {
  const auto kind = tiles::get("composition");
  const std::string text = "[composition]\nname = \"x\"\n";
  EXPECT_TRUE(kind->detect(text));
  const auto html = kind->render({"p", "", text});
  ASSERT_TRUE(html.has_value());
  EXPECT_NE(html->find("border:1px solid #f66"), std::string::npos);
  EXPECT_NE(html->find(">1 diagnostic(s), 1 error(s) · protocol composition/1"), std::string::npos);
  EXPECT_NE(html->find(">composition:1:2</td>"), std::string::npos);
  EXPECT_NE(html->find("not a composition: line 1, column 2: unknown field `composition`"), std::string::npos);
}

// Detection depends on the order of the keys: the protocol line is there, but with name ahead of
// it the text is not detected.
TEST(CompositionKind, NameFirstIsNotDetectedAndNoActionAnswers) {
  const auto kind = tiles::get("composition");
  const std::string text = "name = \"x\"\nprotocol = \"composition/1\"\n";
  EXPECT_FALSE(kind->detect(text));
  EXPECT_FALSE(kind->render({"p", "", text}).has_value());
  EXPECT_EQ(kind->detect_answer({"p", "", text})->dump(), R"({"is_composition":"false"})");
  // Uses kExample, which is detected, so the missing answers come from the action names and not
  // from the text.
  for (const char* action : {"detect", "render", "compile", "build", ""}) {
    EXPECT_FALSE(kind->action_answer(action, {"p", "", kExample}).has_value()) << action;
  }
  EXPECT_TRUE(kind->refusals().empty());
  EXPECT_EQ(kind->version(), "0.8.0");
}

TEST(CompositionKind, RealCatalogueNamesAndSelfReference) {
  // The names are matched by exact case, so "Git" is unknown although "git" is in the catalogue.
  // Both entries are reported, so the first error does not stop the analysis. The list of known
  // kinds is compared whole and has to be edited here when a kind is added or renamed.
  const std::string text = "protocol = \"composition/1\"\ntiles = [[\"composition\", \"x\"], [\"Git\", \"x\"]]\n";
  const compose::Report r = compose::analyse(text, "p", "");
  ASSERT_EQ(r.diagnostics.size(), 2u);
  EXPECT_EQ(r.diagnostics[0].message, "a composition cannot render itself; name the tiles it composes instead");
  EXPECT_EQ(r.diagnostics[1].message,
            "no tile named \"Git\" (known: approval, composition, forgejo, git, git2pelmor, ipfs, lean, zezezedav, "
            "nixstore, pelmor, pipelight, pipelite, rust-eval, screenshot, task, harbourmaster, ship, wiki)");
}

// Many tiny entries naming a kind with a large card stay bounded.
TEST(CompositionKind, FragmentCapWithRealKinds) {
  std::string text = "protocol = \"composition/1\"\ntiles = [";
  // Each pass leaves a comma behind, and the one after the last entry is fine because TOML arrays
  // allow it.
  for (int i = 0; i < 2000; ++i) text += "[\"ship\", \"Ship of Vudozur\"],";
  text += "]\n";
  const compose::Report r = compose::analyse(text, "p", "");
  ASSERT_FALSE(r.tiles.empty());
  std::size_t total = 0;
  for (const auto& t : r.tiles) total += t.bytes;
  EXPECT_LE(total, compose::kTileFragmentCap);
  EXPECT_LT(r.tiles.size(), 2000u);
  EXPECT_EQ(r.diagnostics.back().message, "tile \"ship\" skipped: the tile fragments passed 8388608 bytes");
  // Indexes start at 0, so tiles[1999] is the last of the 2000 entries: the skipping is reported
  // down to the end, while r.tiles stays shorter than the input.
  EXPECT_EQ(r.diagnostics.back().at, "tiles[1999]");
  // The extra 1u << 20 is 1048576 bytes, about 524 for each of the 2000 entries.
  EXPECT_LE(r.fragment.size(), compose::kTileFragmentCap + (1u << 20));  // cards plus one row per entry
}

}  // namespace
