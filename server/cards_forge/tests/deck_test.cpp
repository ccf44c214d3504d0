// The collectors' deck: ledger reading, the ledger path rules, the card and
// the "list" action, over fixture ledgers.
#include <gtest/gtest.h>

#include <fstream>

#include "server/cards_forge/cards.hpp"
#include "tests/support/support.hpp"

namespace {

namespace deck = quillory::plugins::deck;

// Builds one ledger record with its newline. The values are pasted in without JSON escaping, so
// names must not contain quotes or backslashes. Any extra text must begin with a comma to continue
// the object.
std::string line(std::string name, std::string version, std::string kind, long long at, std::string extra = "") {
  return "{\"name\":\"" + name + "\",\"version\":\"" + version + "\",\"kind\":\"" + kind +
         "\",\"at_unix\":" + std::to_string(at) + extra + "}\n";
}

TEST(DeckLedger, NewestPerDistributionThenOrder) {
  // Records count as the same distribution when name, version and kind all agree, so "a" version 1
  // survives twice, as plugin and as binary. Lines that are not objects, or have no name or an
  // empty one, are skipped without losing their neighbours. The last record has no newline and
  // must still be read.
  std::string ledger = line("b", "1", "plugin", 10, ",\"manifest\":{\"cid\":\"first\"}") +
                       line("b", "1", "plugin", 10, ",\"manifest\":{\"cid\":\"second\"}") +  // equal: first stays
                       line("a", "1", "plugin", 5) + line("a", "1", "plugin", 20) +            // later wins
                       line("a", "2", "plugin", 20) + line("a", "1", "binary", 1) +
                       "not json\n\n[1,2]\n{\"name\":\"\"}\n{\"version\":\"1\"}\n" +
                       "{\"name\":\"bad\xff\",\"at_unix\":99}\n" +  // not UTF-8: only this line is lost
                       line("c", "1", "x", 20, ",\"binary\":{\"bytes\":-5,\"sha256\":7}") + "\r\n" +
                       "{\"name\":\"f\",\"at_unix\":1.5,\"binary\":{\"bytes\":1.5}}\r\n" +
                       "{\"name\":\"g\",\"at_unix\":99999999999999999999}\n" +
                       "{\"name\":\"h\",\"at_unix\":-7,\"binary\":{\"bytes\":42}}";
  auto cards = deck::cards_from(ledger);
  std::vector<std::string> order;
  for (const auto& c : cards) order.push_back(c.name + "/" + c.version + "/" + c.kind + "@" + std::to_string(c.at_unix));
  // Newest comes first, and the three records at 20 come out as a/1, a/2, c/1. A time of 1.5 or
  // one too large for the integer reads as 0 and the record stays, whereas -7 is a valid time and
  // sorts last.
  EXPECT_EQ(order, (std::vector<std::string>{"a/1/plugin@20", "a/2/plugin@20", "c/1/x@20", "b/1/plugin@10",
                                             "a/1/binary@1", "f//@0", "g//@0", "h//@-7"}));
  EXPECT_EQ(cards[3].manifest_cid, "first");
  // This is "c": the negative byte count reads as 0, and the sha256 given as a number reads as
  // empty text.
  EXPECT_EQ(cards[2].bytes, 0u);
  EXPECT_EQ(cards[2].binary_sha256, "");
  EXPECT_EQ(cards[5].bytes, 0u);
  EXPECT_EQ(cards[7].bytes, 42u);
}

TEST(DeckLedger, PathRules) {
  qy::testing::TempDir dir;
  qy::testing::ScopedEnv env;
  // The ledger variable names the file itself and wins over the directory variable, to which
  // exports.jsonl is added.
  env.set("YEB_EXPORTS_LEDGER", "/l/e.jsonl");
  env.set("YEB_EXPORT_DIR", "/d");
  EXPECT_EQ(deck::ledger_path(), "/l/e.jsonl");
  // Set but empty counts as not set, so the directory variable takes over.
  env.set("YEB_EXPORTS_LEDGER", "");
  EXPECT_EQ(deck::ledger_path(), "/d/exports.jsonl");
  env.unset("YEB_EXPORT_DIR");
  env.set("HOME", dir.path().string());
  std::string under_home = dir.path().string() + "/yeb-server/exports/exports.jsonl";
  EXPECT_EQ(deck::ledger_path(), under_home);  // the candidate even when missing
}

// Points the ledger variable at a file in a fresh directory. SetUp does not create that file, so a
// test that never calls write sees a missing ledger.
class DeckCard : public ::testing::Test {
 protected:
  void SetUp() override {
    path = dir.path().string() + "/exports.jsonl";
    env.set("YEB_EXPORTS_LEDGER", path);
  }
  // The temporary stream closes before the call returns, so the card can read the full text
  // straight away.
  void write(const std::string& text) { std::ofstream(path, std::ios::binary) << text; }
  qy::testing::TempDir dir;
  qy::testing::ScopedEnv env;
  std::string path;
};

TEST_F(DeckCard, MissingLedger) {
  std::string html = deck::render_deck_tile_html("p1", "/b");
  EXPECT_NE(html.find("no export ledger readable at " + path + " yet — run <code>yeb export plugin &lt;name&gt;</code>"),
            std::string::npos);
  EXPECT_NE(html.find("· 0 distinct distributions in the export ledger ·"), std::string::npos);
  auto plugin = deck::make_plugin();
  // A missing ledger is an ordinary state, not a failure: list answers "ok" with a count of zero.
  // The content stays empty, since the action works from the ledger alone.
  auto out = plugin->execute({.id = "p1", .params = {{"action", "list"}}});
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, (quillory::plugin::PluginOutput{{"output", "0 distinct distributions in " + path + "\n"},
                                                  {"status", "ok"}}));
}

TEST_F(DeckCard, CardsLinksAndList) {
  std::string ledger =
      line("<b>x</b>", "1", "plugin", 100,
           ",\"manifest\":{\"url\":\"/paste/m\",\"cid\":\"bafym\"},\"source\":{\"url\":\"\",\"cid\":\"bafys\"},"
           "\"binary\":{\"url\":\"/raw/b?x=1&y=2\",\"ipfs_cid\":\"bafyb\",\"sha256\":\"ab\",\"bytes\":12}");
  // These 44 records carry times 0 to 43, so the one stamped 100 stays the newest and is card #1.
  // Together they make the 45 in the expected counts.
  for (int i = 0; i < 44; ++i) ledger += line("n" + std::to_string(100 + i), "1", "k", i);
  write(ledger);
  std::string html = deck::render_deck_tile_html("p1", "/b");
  EXPECT_NE(html.find("· 45 distinct distributions in the export ledger · control pages: <a href=\"/b/tile/deck-nft\" "
                      "style=\"color:#ffd700\">deck-nft</a> <a href=\"/b/tile/deck-build\""),
            std::string::npos);
  // Name and links are escaped for HTML, so the "&" in the raw link becomes "&amp;", and the base
  // path goes in front of each link. The source has an empty url and therefore gets no link,
  // though its cid is still listed among the covert values.
  EXPECT_NE(html.find("<div style=\"color:#ffd700;font-size:13px\">🂡 #1 &lt;b&gt;x&lt;/b&gt; <span "
                      "style=\"color:#888\">v1 · plugin</span></div>\n<div style=\"font-size:12px\"> <a "
                      "href=\"/b/paste/m\" style=\"color:#0ff\">record</a> <a href=\"/b/raw/b?x=1&amp;y=2\" "
                      "style=\"color:#0ff\">binary</a></div>"),
            std::string::npos);
  EXPECT_NE(html.find("<summary>covert values</summary>sha256 ab · record bafym · source bafys · binary-ipfs bafyb · "
                      "12 B · exported 100</details>"),
            std::string::npos);
  // The card draws only the 12 newest of the 45, while the count in its heading covers them all.
  EXPECT_NE(html.find("🂡 #12 "), std::string::npos);
  EXPECT_EQ(html.find("🂡 #13 "), std::string::npos);
  EXPECT_NE(html.find("onclick=\"runDeck('p1','list')\""), std::string::npos);
  EXPECT_NE(html.find("<pre id=\"deck-output-p1\""), std::string::npos);
  EXPECT_NE(html.find("<a href=\"/b/paste/20261210_155231_untitled_hy45jidxlnmp\""), std::string::npos);

  auto plugin = deck::make_plugin();
  auto out = plugin->execute({.id = "p1", .params = {{"action", "list"}}});
  ASSERT_TRUE(out);
  const std::string& text = out->at("output");
  // The list is plain text, so the name appears here without the escaping used on the card.
  EXPECT_TRUE(text.starts_with("45 distinct distributions in " + path + "\n<b>x</b> v1 (plugin) record bafym\n"));
  // One heading line plus 40 records gives 41 newlines, so the list is capped at 40 of the 45.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 41);
}

}  // namespace
