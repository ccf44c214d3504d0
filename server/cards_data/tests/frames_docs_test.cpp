// P2P frames, the status-document cards, GitHub references and the QR cards.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/cards_data/cards.hpp"

namespace {

using quillory::plugin::PluginInput;
using quillory::plugin::PluginOutput;
namespace p = quillory::plugins;

// Runs one action with a fixed paste id, which the ping answer returns as its node. A failed call
// is recorded with EXPECT, because ASSERT cannot be used in a function that returns a value. The
// caller then gets an empty output and carries on.
PluginOutput run(quillory::plugin::Plugin& plugin, std::string content, std::map<std::string, std::string> params) {
  PluginInput in{"20260101_x", std::move(content), "text/plain", "", std::move(params)};
  auto r = plugin.execute(in);
  EXPECT_TRUE(r.has_value());
  return r ? *r : PluginOutput{};
}

// A witness of the right length: 64 hex digits for 32 bytes.
const std::string kA64(64, 'a');

// The first text has too few parts and also a witness that is too short, yet only the part count
// is reported, so the count is checked before the fields.
TEST(P2pFrames, ParseMessagesInCheckOrder) {
  struct Case {
    std::string text, error;
  };
  // The numbers sit just past their ranges: 256 does not fit one byte, and 4294967296 is 2^32, one
  // more than 32 bits can hold. A witness is checked for length before its digits are read.
  const std::vector<Case> cases = {
      {"1:aa", "not enough parts in frame: 1:aa (need 5)"},
      {"x:" + kA64 + ":1:1:", "invalid tag: invalid digit found in string"},
      {":" + kA64 + ":1:1:", "invalid tag: cannot parse integer from empty string"},
      {"256:" + kA64 + ":1:1:", "invalid tag: number too large to fit in target type"},
      {"1:" + std::string(62, 'a') + ":1:1:", "witness must be 64 hex chars, got 62: " + std::string(62, 'a')},
      {"1:g" + std::string(63, 'a') + ":1:1:", "invalid witness hex: Invalid character 'g' at position 0"},
      {"1:" + kA64 + ":-1:1:", "invalid index: invalid digit found in string"},
      {"1:" + kA64 + ":1:4294967296:", "invalid total: number too large to fit in target type"},
      {"1:" + kA64 + ":1:1:abc", "invalid payload hex: Odd number of digits"},
      {"1:" + kA64 + ":1:1:zz", "invalid payload hex: Invalid character 'z' at position 0"},
  };
  for (const auto& c : cases) {
    auto f = p::p2p::parse_p2p_frame(c.text);
    // ASSERT is needed here because error() may be read only when there is no value.
    ASSERT_FALSE(f.has_value()) << c.text;
    EXPECT_EQ(f.error(), c.error) << c.text;
  }
  // Blanks and the line end around a frame are ignored. The payload is hex text, and 68656c6c6f
  // decodes to "hello".
  auto ok = p::p2p::parse_p2p_frame("  2:" + kA64 + ":7:9:68656c6c6f\n");
  ASSERT_TRUE(ok.has_value()) << ok.error();
  EXPECT_EQ(ok->tag, 2);
  EXPECT_EQ(ok->index, 7u);
  EXPECT_EQ(ok->total, 9u);
  EXPECT_EQ(ok->payload, "hello");
  // A tag of 5 fits in a byte but comes back as 1, while 2 and 3 come back unchanged. An empty
  // last field is a valid empty payload.
  EXPECT_EQ(p::p2p::parse_p2p_frame("5:" + kA64 + ":7:9:")->tag, 1);
  // A leading plus sign is accepted in the numbers, and upper-case digits in the witness.
  EXPECT_EQ(p::p2p::parse_p2p_frame("+3:" + std::string(64, 'A') + ":+7:9:")->tag, 3);
  // Only the first four colons separate fields. The rest, "a:b", is taken whole as the payload,
  // and its three characters are an odd number of digits.
  EXPECT_EQ(p::p2p::parse_p2p_frame("1:" + kA64 + ":1:1:a:b").error(), "invalid payload hex: Odd number of digits");
}

TEST(P2pFrames, ActionsEncodeDecodeAndList) {
  auto plugin = p::p2p::make_plugin();
  // With no parameters the frame gets tag 1, a zero witness, index 0, total 1 and no payload. That
  // is 1 + 32 + 4 + 4 = 41 bytes, the smallest complete frame.
  auto enc = run(*plugin, "", {{"action", "encode"}});
  EXPECT_EQ(enc["encoded_hex"], "01" + std::string(64, '0') + "00000000" + "00000001");
  EXPECT_EQ(enc["payload_len"], "0");
  // A short witness is filled with zeros on the right up to 32 bytes. Index 258 is written as
  // 00000102, high byte first. A total that is not a number falls back to 1 instead of failing the
  // call.
  auto enc2 = run(*plugin, "", {{"action", "encode"}, {"tag", "3"}, {"witness_hex", "ff"}, {"index", "258"},
                                {"total", "x"}, {"payload", "6869"}});
  EXPECT_EQ(enc2["encoded_hex"], "03ff" + std::string(62, '0') + "00000102" + "00000001" + "6869");
  // Decoding must give back the same field texts that encode reported, so the two actions have to
  // change together.
  auto dec = run(*plugin, "", {{"action", "decode"}, {"encoded_hex", enc2["encoded_hex"]}});
  for (std::string k : {"tag", "witness_hex", "index", "total", "payload_len"}) EXPECT_EQ(dec[k], enc2[k]) << k;
  EXPECT_EQ(dec["result"], "ok");
  // 80 digits are 40 bytes, one short of the 41 that the fixed fields need.
  EXPECT_EQ(run(*plugin, "", {{"action", "decode"}, {"encoded_hex", std::string(80, '0')}}),
            (PluginOutput{{"action", "decode"}, {"error", "frame too short for witness+index+total"}, {"result", "error"}}));
  // Four bytes fail an earlier check that has its own message.
  EXPECT_EQ(run(*plugin, "", {{"action", "decode"}, {"encoded_hex", "00000000"}})["error"],
            "frame too short: need at least 5 bytes");
  // 82 digits are exactly 41 bytes, so this frame is complete with an empty payload. A tag of 0 is
  // accepted here.
  EXPECT_EQ(run(*plugin, "", {{"action", "decode"}, {"encoded_hex", std::string(82, '0')}})["payload_len"], "0");
  // Hex that cannot be read gives an answer without a result field, unlike the frame errors above,
  // so callers cannot rely on that field being present.
  EXPECT_EQ(run(*plugin, "", {{"action", "decode"}, {"encoded_hex", "abc"}}),
            (PluginOutput{{"action", "decode"}, {"error", "Odd number of digits"}}));
  const std::string f = "1:" + kA64 + ":0:3:";
  // Prose and blank lines are skipped rather than reported, and both line endings work. The three
  // frames have no payload, 00 and ff.
  EXPECT_EQ(run(*plugin, f + "\nprose here\r\n" + f + "00\n\n" + f + "ff\n", {{"action", "frames"}})["count"], "3");
  // Frames may also share a line, separated by a comma.
  EXPECT_EQ(run(*plugin, f + "00, " + f + "01", {{"action", "frames"}})["count"], "2");
  EXPECT_EQ(run(*plugin, "", {{"action", "ping"}}),
            (PluginOutput{{"action", "ping"}, {"node", "20260101_x"}, {"status", "pong"}}));
}

TEST(P2pFrames, StoredPasteIsReadWithoutItsHeader) {
  auto plugin = p::p2p::make_plugin();
  // The header lines contain colons themselves, so parsing must start after the blank line that
  // ends the header. Without any action the paste is decoded, and the five bytes of "hello" show
  // in payload_len.
  const std::string stored = "--- 20260101_x ---\nTitle: frame\nCID: bafy\n\n2:" + kA64 + ":7:9:68656c6c6f\n";
  auto out = run(*plugin, stored, {});
  EXPECT_EQ(out["result"], "ok") << out["error"];
  EXPECT_EQ(out["payload_len"], "5");
  // Naming libp2p in prose is enough for the detector; no frame is needed.
  EXPECT_EQ(run(*plugin, "about libp2p", {{"action", "detect"}})["is_p2p"], "true");
  auto card = run(*plugin, "[[p2p]]", {{"action", "detect"}})["tile_html"];
  EXPECT_NE(card.find("fetch(\"\"+'/plugin/p2p/'"), std::string::npos);
}

// Sample document with two traps: args is a string that itself holds JSON with an apostrophe in
// it, and the last op is a number where an object is expected.
const std::string kEnricher =
    R"({"tile":"task-enricher","plugin":{"name":"task-enricher","version":"0.4"},)"
    R"("ops":[{"name":"document","does":"writes docs","args":"{\"path\":\"a'b\"}"},{"name":"enrich","does":"x"},7]})";

TEST(TaskEnricher, DetectorRulesAndCard) {
  struct Case {
    std::string text;
    bool want;
  };
  // Text after the object does no harm, but an earlier "{" that does not start valid JSON makes
  // the whole paste fail. In the last two objects the version is a number, or the ops have no
  // "document" entry.
  const std::vector<Case> cases = {
      {kEnricher, true},
      {kEnricher + "\ntrailing words", true},
      {"header {not json\n" + kEnricher, false},
      {R"({"tile":"task-enricher","plugin":{"name":"task-enricher","version":2},"ops":[{"name":"document"}]})", false},
      {R"({"tile":"task-enricher","plugin":{"name":"task-enricher","version":"1"},"ops":[{"name":"enrich"}]})", false},
      {"no object", false},
  };
  for (const auto& c : cases) EXPECT_EQ(p::task_enricher::is_task_enricher(c.text), c.want) << c.text;
  auto doc = p::task_enricher::detect_tile_json(kEnricher);
  ASSERT_TRUE(doc);
  // The path is dotted, one key for each level. Stepping into a string, as plugin.name.x does,
  // gives an empty text, and a number such as 2.5 is written out as text.
  EXPECT_EQ(p::task_enricher::value_to_string(*doc, "plugin.version"), "0.4");
  EXPECT_EQ(p::task_enricher::value_to_string(*doc, "plugin.name.x"), "");
  EXPECT_EQ(p::task_enricher::value_to_string(nlohmann::json::parse(R"({"a":{"b":2.5,"c":true}})"), "a.b"), "2.5");
  // The card renders even when the detector's further rules fail.
  EXPECT_FALSE(p::task_enricher::render_tile_html(
                   R"({"tile":"task-enricher","plugin":{"name":"n","version":2},"ops":[]})", "").empty());
  // The argument contains a'b. Inside a single-quoted shell word the apostrophe becomes '\'', and
  // HTML escaping then turns each apostrophe into &#39; and each double quote into &quot;. The
  // shell step has to come first, since the browser undoes the HTML step before the command is
  // copied.
  const std::string html = p::task_enricher::render_tile_html(kEnricher, "/pb");
  // Each copied argument is one shell word.
  EXPECT_NE(html.find("data-cmd=\"yeb-plugin &#39;document&#39; &#39;{&quot;path&quot;:&quot;a&#39;\\&#39;&#39;b&quot;}&#39;\""),
            std::string::npos)
      << html;
  EXPECT_NE(html.find("var TE_BASE=\"/pb\";"), std::string::npos);
  EXPECT_NE(html.find("class=\"te-op\" data-op=\"\""), std::string::npos);  // the element that is not an object
}

TEST(RepoOnboard, CardSectionsAndQuoting) {
  EXPECT_FALSE(p::repo_onboard::status_doc(R"({"tile":"other"})"));
  // With every optional part absent the card still renders: the version is blank and no checks
  // section appears.
  const std::string bare = p::repo_onboard::render_tile_html(R"({"tile":"repo-onboard"})", "");
  EXPECT_NE(bare.find("v \u00B7 not loaded"), std::string::npos);
  EXPECT_EQ(bare.find("ro-check"), std::string::npos);
  // The values are slightly off on purpose: loaded is the string "true", one status is in
  // capitals, and the input is only blanks.
  const std::string doc =
      R"({"tile":"repo-onboard","plugin":{"name":"ro","version":"1","binary":"/b","loaded":"true"},)"
      R"("checks":[{"status":"pass","what":"w1"},{"status":"PASS","what":"w2"}],"live":[{"op":"o","result":"r"}],)"
      R"("ops":[{"name":"scan","does":"d","input":"  "}],"next":[{"title":"t","why":"y","cmd":"rm -rf '/tmp/x' <b>"}]})";
  const std::string html = p::repo_onboard::render_tile_html(doc, "/pb");
  // Only a real boolean counts as loaded; the string "true" does not.
  EXPECT_NE(html.find("not loaded"), std::string::npos);
  // The status must be exactly "pass" to get the tick. "PASS" gets the cross.
  EXPECT_NE(html.find("\u2713</span> <b>w1</b>"), std::string::npos);
  EXPECT_NE(html.find("\u2717</span> <b>w2</b>"), std::string::npos);
  // A blank input is replaced by an empty JSON object, both in the field and in the command to
  // copy.
  EXPECT_NE(html.find("value=\"{}\""), std::string::npos);
  EXPECT_NE(html.find("data-cmd=\"yeb invoke repo-onboard 'scan' '{}'\""), std::string::npos) << html;
  // A command from the document is copied as written and escaped only for HTML. Its own quotes
  // must not be quoted again, or the shell would see a different command.
  EXPECT_NE(html.find("data-cmd=\"rm -rf '/tmp/x' &lt;b&gt;\""), std::string::npos);
  EXPECT_NE(html.find("from the paste"), std::string::npos);
  // This esc leaves the apostrophe alone, so its result belongs in text or in a double-quoted
  // attribute, not in a single-quoted one.
  EXPECT_EQ(p::repo_onboard::esc("a'<\"&"), "a'&lt;&quot;&amp;");
}

TEST(GitHubRefs, ParseRules) {
  using quillory::github_refs::parse_refs;
  struct Case {
    std::string text;
    std::vector<std::string> keys;
  };
  // Repeats collapse into one reference, and the order of first appearance is kept. A number of 0
  // or one beyond 32 bits drops the reference, while a missing number falls back to the
  // repository. The www host is accepted; api and gist are not.
  const std::vector<Case> cases = {
      {"https://github.com/o/r/pull/7", {"o/r#pull-7"}},
      {"github.com/o/r/issues/7 and github.com/o/r/issues/7", {"o/r#issue-7"}},
      {"https://www.github.com/o/r https://github.com/o/r/issues/3", {"o/r#repo", "o/r#issue-3"}},
      {"github.com/o/r.git", {"o/r#repo"}},
      {"github.com/o/.git", {}},
      {"github.com/o/r/issues/0", {}},
      {"github.com/o/r/issues/", {"o/r#repo"}},
      {"github.com/o/r/issues/4294967296", {}},
      {"api.github.com/o/r gist.github.com/o/r", {}},
      {"github.com/a..b/r github.com/.a/r github.com/-a/r github.com/a./r github.com/a+b/r", {}},
      {"github.com/a_b/r.x", {"a_b/r.x#repo"}},
      {"github.com/o/" + std::string(101, 'r'), {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    for (const auto& r : parse_refs(c.text)) got.push_back(quillory::github_refs::key_of(r));
    EXPECT_EQ(got, c.keys) << c.text;
  }
  std::string many;
  // Thirteen different issues, so the 12 comes from the cap and not from removing repeats.
  for (int i = 1; i <= 13; ++i) many += "github.com/o/r/issues/" + std::to_string(i) + " ";
  EXPECT_EQ(parse_refs(many).size(), 12u);
  auto pull = quillory::github_refs::render_tile_html("i", "", parse_refs("github.com/o/r/pull/7"));
  EXPECT_NE(pull.find("Pull branch"), std::string::npos);
  // The references are embedded as JSON with the keys in alphabetical order, which this exact text
  // depends on.
  EXPECT_NE(pull.find(R"([{"kind":"pull","number":7,"owner":"o","repo":"r"}])"), std::string::npos);
  EXPECT_EQ(quillory::github_refs::render_tile_html("i", "", parse_refs("github.com/o/r/issues/7")).find("Pull branch"),
            std::string::npos);
}

TEST(QrCards, MarkersChooseTheCards) {
  auto plugin = p::qr::make_plugin();
  // Without a marker the output is completely empty; there is no is_qr field saying "false".
  EXPECT_EQ(run(*plugin, "no marker", {{"action", "detect"}}), PluginOutput{});
  // The action name plays no part here, since an unknown one still renders. The forge card comes
  // first even though its marker is second in the text.
  auto both = run(*plugin, "[[qr-telemetry]] then [[qr-forge]]", {{"action", "whatever"}});
  EXPECT_EQ(both["is_qr"], "true");
  auto forge = both["tile_html"].find("class=\"qr-forge\""), panel = both["tile_html"].find("class=\"qr-telemetry\"");
  // Both must be found before the positions are compared, because npos is the largest value and
  // would distort the comparison.
  ASSERT_NE(forge, std::string::npos);
  ASSERT_NE(panel, std::string::npos);
  EXPECT_LT(forge, panel);
  // All trailing slashes are removed, not just one.
  EXPECT_NE(p::qr::render_forge_html("/pb//").find("var bp=\"/pb\";"), std::string::npos);
  EXPECT_NE(p::qr::render_forge_html("/a\"&<'").find("var bp=\"/a\\\"\\u0026\\u003c'\";"), std::string::npos);
  EXPECT_EQ(p::qr::escape("&<>\"'"), "&amp;&lt;&gt;&quot;&#39;");
}

}  // namespace
