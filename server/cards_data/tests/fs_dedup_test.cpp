// The fs-dedup card: display rules, the renderers, and the actions against
// the block tool's stand-in.
#include "server/cards_data/fs_dedup.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "lib/multiformats/cbor.hpp"
#include "server/cards_data/quarvis.hpp"
#include "tests/support/quarvis_standin.hpp"
#include "tests/support/support.hpp"
#include "server/cards_data/tests/plugin_call.hpp"

namespace {

namespace fsd = quillory::plugins::fs_dedup;
namespace quarvis = quillory::plugins::quarvis;
using nlohmann::json;

// Two different digests, so that a test can tell which one was picked from a text holding both.
const std::string kDigest = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
const std::string kWitness = "ffffeeeeddddccccbbbbaaaa9999888877776666555544443333222211110000";

TEST(FsDedupText, FirstSha256) {
  // One digit short of a digest, to test the lower length limit.
  const std::string h63 = kDigest.substr(0, 63);
  struct Case {
    std::string text;
    std::optional<std::string> want;
  } cases[] = {
      {"", std::nullopt},
      {"x " + h63 + " y", std::nullopt},
      {kDigest, kDigest},
      {"fsmeta/" + kDigest + "7", kDigest},  // a 65-digit run gives its first 64
      {"id " + h63 + "g" + kWitness, kWitness},
      {"ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789!",
       "abcdef0123456789abcdef0123456789abcdef0123456789abcdef0123456789"},
      {"é" + kDigest, kDigest},
  };
  // A run of 63 digits is passed over and the search goes on after it: in the fifth case the "g"
  // ends the short run and the next 64 digits are taken. The result is in lower case whatever the
  // text used.
  for (const auto& c : cases) EXPECT_EQ(fsd::first_sha256(c.text), c.want) << c.text;
}

// Two roads lead to a hit: text that starts with "{" after any blanks and has a known key, or
// fsmeta/ followed by a full digest anywhere. A reclaimable_bytes key alone is not enough,
// although parse_tile accepts such a document.
TEST(FsDedupText, Detector) {
  struct Case {
    std::string text;
    bool want;
  } cases[] = {
      {"{}", false},
      {"  {\"fs-dedup-version\": 1}", true},
      {"{\"run_block\": \"runs/a\"}", true},
      {"see \"run_block\" and \"fs-dedup-x\"", false},  // neither "{" nor fsmeta/
      {"plain fsmeta/" + std::string("ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789"), true},
      {"plain fsmeta/ without a digest", false},
      {"{\"reclaimable_bytes\": 1}", false},
      {"{\"a\": \"fsmeta/" + kDigest + "\"}", true},
  };
  for (const auto& c : cases) EXPECT_EQ(fsd::is_fs_dedup(c.text), c.want) << c.text;
}

TEST(FsDedupText, DisplayRules) {
  EXPECT_EQ(fsd::bytes_text(0), "0.0 MiB");
  // 1572864 / 1048576 = 1.5. Sizes below 1 GiB are shown in MiB with one decimal, larger ones in
  // GiB with two.
  EXPECT_EQ(fsd::bytes_text(1572864), "1.5 MiB");
  // One byte below 1 GiB. The unit is chosen from the exact byte count and rounding comes
  // afterwards, so this prints 1024.0 MiB and not 1.00 GiB.
  EXPECT_EQ(fsd::bytes_text(1073741823), "1024.0 MiB");
  EXPECT_EQ(fsd::bytes_text(1073741824), "1.00 GiB");
  EXPECT_EQ(fsd::bytes_text(5368709120), "5.00 GiB");
  // 72 characters is the longest text left whole. One of 100 keeps its last 71 behind an ellipsis,
  // which makes 72 again; the end is kept because it tells long paths apart.
  EXPECT_EQ(fsd::short_text(std::string(72, 'a')), std::string(72, 'a'));
  EXPECT_EQ(fsd::short_text(std::string(29, 'a') + std::string(71, 'b')), "\u2026" + std::string(71, 'b'));
  std::string e73, e71;
  // Each é is two bytes. The limit counts characters, so 73 of them are shortened by two and none
  // is split.
  for (int i = 0; i < 73; ++i) e73 += "é";
  for (int i = 0; i < 71; ++i) e71 += "é";
  EXPECT_EQ(fsd::short_text(e73), "\u2026" + e71);
  EXPECT_EQ(fsd::esc("<a href=\"x\">&'"), "&lt;a href=&quot;x&quot;&gt;&amp;'");
  json v = json::parse(R"({"t":"x","n":null,"o":{"a":[1]}})");
  EXPECT_EQ(fsd::s_from(v, "t"), "x");
  // A null and a missing key both show as a dash. Other values that are not strings are written as
  // compact JSON.
  EXPECT_EQ(fsd::s_from(v, "n"), "\u2014");
  EXPECT_EQ(fsd::s_from(v, "missing"), "\u2014");
  EXPECT_EQ(fsd::s_from(v, "o"), "{\"a\":[1]}");
}

TEST(FsDedupText, InventoryDocumentAndCounts) {
  // The detector accepts this text, but it holds no inventory. Being detected and being readable
  // as an inventory are separate questions.
  EXPECT_FALSE(fsd::parse_tile("{\"fs-dedup-x\": 1}"));
  EXPECT_FALSE(fsd::parse_tile("[1]"));
  EXPECT_FALSE(fsd::parse_tile(std::string(300, '[') + std::string(300, ']')));
  // The presence of the key decides, not its value, so null is accepted.
  EXPECT_TRUE(fsd::parse_tile(" {\"reclaimable_bytes\": null}\n"));

  // The top-level objects count of 99 differs from the 12 inside metadata, so the table shows
  // which one was read. The number among the roots is there to be skipped.
  auto doc = fsd::parse_tile(
      R"({"metadata":{"objects":12,"files":40,"bytes_scanned":1073741824,"reclaimable_bytes":1048576,)"
      R"("duplicate_groups":3,"binaries":7,"binaries_with_build_id":5,"nix_paths":2,"roots":["/a",5,"/b<"]},"objects":99})");
  ASSERT_TRUE(doc);
  // 1073741824 bytes come out as 1.00 GiB and 1048576 as 1.0 MiB, by the same rules as bytes_text.
  EXPECT_EQ(fsd::render_counts(*doc),
            "<table class=\"fsd\">\n"
            "<tr><th>roots</th><td>/a, /b&lt;</td></tr>\n"
            "<tr><th>names / objects</th><td>40 names · 12 unique inodes</td></tr>\n"
            "<tr><th>content</th><td>1.00 GiB scanned · 3 duplicate groups · <b>1.0 MiB reclaimable</b></td></tr>\n"
            "<tr><th>binaries</th><td>7 ELF objects, 5 with build-id · 2 Nix store paths</td></tr>\n"
            "</table>");
  // No fall-back from "metadata" to the top level; odd counts read as 0.
  doc = fsd::parse_tile(
      R"({"metadata":{"reclaimable_bytes":-4,"files":2.5,"duplicate_groups":"7","roots":"<x>"},"objects":9})");
  ASSERT_TRUE(doc);
  // Roots given as a single string are shown as one root, escaped like the others.
  EXPECT_EQ(fsd::render_counts(*doc),
            "<table class=\"fsd\">\n"
            "<tr><th>roots</th><td>&lt;x&gt;</td></tr>\n"
            "<tr><th>names / objects</th><td>0 names · 0 unique inodes</td></tr>\n"
            "<tr><th>content</th><td>0.0 MiB scanned · 0 duplicate groups · <b>0.0 MiB reclaimable</b></td></tr>\n"
            "<tr><th>binaries</th><td>0 ELF objects, 0 with build-id · 0 Nix store paths</td></tr>\n"
            "</table>");
  EXPECT_NE(fsd::render_counts(json::parse(R"({"roots":[]})")).find("<td>\u2014</td>"), std::string::npos);
}

TEST(FsDedupText, Groups) {
  // The first group has five string paths and a number between them; the second lacks its counts
  // and has a string where the path list belongs.
  auto doc = fsd::parse_tile(
      R"({"reclaimable_bytes":0,"top_groups":[)"
      R"({"sha256":"ABCDEF0123456789","size":2097152,"names":4,"inodes":2,"reclaimable":1048576,)"
      R"("paths":["/p1",7,"/p2","/p<3>","/p4","/p5"]},{"sha256":"abc","paths":"x"}]})");
  ASSERT_TRUE(doc);
  // The digest is cut to 8 characters and gets an ellipsis even when it was shorter, as with
  // "abc". The first three string paths are shown, and the 7 does not use up a place. A paths
  // value that is not a list leaves the cell empty.
  EXPECT_EQ(fsd::render_groups(*doc),
            "<table class=\"fsd\"><tr><th>sha256</th><th>size</th><th>names</th><th>reclaimable</th><th>paths</th></tr>"
            "<tr><td><code>ABCDEF01…</code></td><td>2.0 MiB</td><td>4 names / 2 inodes</td><td>1.0 MiB</td>"
            "<td><code>/p1</code><br><code>/p2</code><br><code>/p&lt;3&gt;</code></td></tr>"
            "<tr><td><code>abc…</code></td><td>0.0 MiB</td><td>0 names / 0 inodes</td><td>0.0 MiB</td><td></td></tr>"
            "</table>");
  // An empty list and a value that is no list get different sentences, so the two cases must stay
  // apart.
  EXPECT_EQ(fsd::render_groups(json::parse(R"({"reclaimable_bytes":0,"top_groups":{}})")),
            "<p>No duplicate groups: every object in this tree was unique.</p>");
  EXPECT_EQ(fsd::render_groups(json::parse(R"({"reclaimable_bytes":0,"top_groups":[]})")),
            "<p>No duplicate groups.</p>");
}

TEST(FsDedupText, Binaries) {
  // The examples value is not a list, so the rows are taken from binaries_list instead.
  json doc = json::parse(R"({"reclaimable_bytes":0,"examples":"no","binaries_list":[
    {"path":"/bin/ls","elf":{"machine":"x86-64","etype":"DYN","build_id":"ab12","stripped":true,
      "needed":["libc.so.6","libcap.so.2"]},"nix":{"name":"coreutils","version":"9.4","drv":true}},
    {"path":"/x"},
    {"path":"/y<","nix":null}]})");
  // The NEEDED column shows the number of libraries, two here, not their names. Missing ELF fields
  // become dashes, and a nix value of null reads the same as none at all.
  EXPECT_EQ(fsd::render_binaries(doc),
            "<table class=\"fsd\"><tr><th>path</th><th>arch</th><th>build-id</th><th>NEEDED</th><th>nix</th></tr>"
            "<tr><td><code>/bin/ls</code></td><td>x86-64 DYN (stripped)</td><td><code>ab12</code></td><td>2</td>"
            "<td>coreutils-9.4 (.drv)</td></tr>"
            "<tr><td><code>/x</code></td><td>— —</td><td><code>—</code></td><td>0</td><td></td></tr>"
            "<tr><td><code>/y&lt;</code></td><td>— —</td><td><code>—</code></td><td>0</td><td></td></tr>"
            "</table>");
  json many = json::parse(R"({"examples":[]})");
  EXPECT_EQ(fsd::render_binaries(many), "<p>No ELF objects in this tree.</p>");
  // Sixty rows, ten more than the table shows.
  for (int i = 0; i < 60; ++i) many["examples"].push_back({{"path", "/b" + std::to_string(i)}});
  std::string html = fsd::render_binaries(many);
  std::size_t rows = 0;
  for (auto at = html.find("<tr>"); at != std::string::npos; at = html.find("<tr>", at + 1)) ++rows;
  // 50 rows plus the header row. The last one shown is b49, since the names count from 0.
  EXPECT_EQ(rows, 51u);
  EXPECT_NE(html.find("<code>/b49</code>"), std::string::npos);
  EXPECT_EQ(html.find("<code>/b50</code>"), std::string::npos);
  // With no usable list at all the message speaks of missing metadata; an empty list means there
  // were no ELF objects.
  EXPECT_EQ(fsd::render_binaries(json::parse(R"({"examples":{}})")), "<p>No binary metadata in this record.</p>");
}

// One inode record with gaps: kind and machine are null, the interpreter is absent, and the NEEDED
// list holds a number.
const json kObject = json::parse(R"({"sha256":"SHA","size":4096,"mode":33188,"uid":1000,"gid":100,
  "mtime":1700000000,"nlink":2,"kind":null,"first_path":"/a&b",
  "elf":{"machine":null,"etype":"EXEC","class":"ELF64","stripped":true,"build_id":"cafe","needed":["libc.so.6",3,"libm.so.6"]},
  "nix":{"store_hash":"h1","name":"hello","version":"2.12","drv":false}})");

// The expected table for kObject. Mode 33188 is 100644 in octal, and 4096 bytes round to 0.0 MiB.
// A null kind prints as "null", while a missing one prints a dash in the next test. The lookup
// test compares against this text too, after a trip through CBOR.
const std::string kObjectHtml =
    "<table class=\"fsd\"><tr><th>sha256</th><td><code>SHA</code></td></tr><tr><th>size</th><td>0.0 MiB</td></tr>"
    "<tr><th>mode</th><td><code>0o100644</code> · uid 1000 · gid 100</td></tr><tr><th>mtime</th><td>1700000000</td></tr>"
    "<tr><th>nlink</th><td>2</td></tr><tr><th>kind</th><td>null</td></tr>"
    "<tr><th>first path</th><td><code>/a&amp;b</code></td></tr><tr><th>ELF</th><td>— · EXEC · ELF64 · stripped</td></tr>"
    "<tr><th>build-id</th><td><code>cafe</code></td></tr><tr><th>interpreter</th><td><code>—</code></td></tr>"
    "<tr><th>NEEDED</th><td><code>libc.so.6</code> <code>libm.so.6</code></td></tr>"
    "<tr><th>nix store hash</th><td><code>h1</code></td></tr><tr><th>nix name</th><td>hello-2.12</td></tr></table>";

TEST(FsDedupText, ObjectTable) {
  EXPECT_EQ(fsd::render_object(kObject), kObjectHtml);
  // A null elf or nix leaves out its rows entirely, while missing plain fields keep their row with
  // a dash or 0.
  EXPECT_EQ(fsd::render_object(json::parse(R"({"elf":null,"nix":null})")),
            "<table class=\"fsd\"><tr><th>sha256</th><td><code>—</code></td></tr><tr><th>size</th><td>0.0 MiB</td></tr>"
            "<tr><th>mode</th><td><code>0o0</code> · uid 0 · gid 0</td></tr><tr><th>mtime</th><td>0</td></tr>"
            "<tr><th>nlink</th><td>0</td></tr><tr><th>kind</th><td>—</td></tr>"
            "<tr><th>first path</th><td><code>—</code></td></tr></table>");
}

// The key is scanned out of the text, not parsed as JSON, so an unclosed string runs to the end. A
// first run_block that is not a string ends the search, even if a second one would fit. A leading
// dash or a control character, including U+0085, gives no key; a dash inside is fine.
TEST(FsDedupText, RunBlockKey) {
  struct Case {
    std::string text;
    std::optional<std::string> want;
  } cases[] = {
      {R"({"run_block": "runs/2026-12-31", "x": "y"})", "runs/2026-12-31"},
      {R"({"run_block": "open to the end)", "open to the end"},
      {R"({"run_block": ""})", std::nullopt},
      {R"({"run_block": 5, "run_block": "b"})", std::nullopt},
      {R"({"no": "key"})", std::nullopt},
      {R"({"run_block": "-x"})", std::nullopt},
      {R"({"run_block": "--pool"})", std::nullopt},
      {"{\"run_block\": \"a\tb\"}", std::nullopt},
      {"{\"run_block\": \"a\x7f\"}", std::nullopt},
      {"{\"run_block\": \"a\u0085b\"}", std::nullopt},
      {R"({"run_block": "a-b é"})", "a-b é"},
  };
  for (const auto& c : cases) EXPECT_EQ(fsd::run_block_key(c.text), c.want) << c.text;
}

TEST(FsDedupText, CardAndItsScript) {
  // The base holds a closing script tag and the paste id a double quote, the two things that would
  // end the script or its string.
  std::string card = fsd::render_tile_html(R"({"fs-dedup-v":1})", "/b</script>", "p\"1");
  // This document has no inventory, so a sentence stands in for the table, but the buttons are
  // still offered.
  EXPECT_TRUE(card.starts_with("<div class=\"tile\" data-tile=\"fs-dedup\"><h3>🗄️ fs-dedup inventory</h3>"
                               "<p>This paste has no run summary attached.</p>"
                               "<button onclick=\"fsDedupAction(this,'groups')\">📚 Duplicate groups</button>"
                               "<button onclick=\"fsDedupAction(this,'binaries')\">🧬 Binary metadata</button>"
                               "<button onclick=\"fsDedupAction(this,'lookup')\">🔎 Look up sha256</button>"
                               "<div class=\"tile-output\"></div></div>\n<script>"))
      << card;
  // First and last position are the same, so the tag occurs exactly once: the card's own.
  EXPECT_EQ(card.find("</script>"), card.rfind("</script>"));
  EXPECT_NE(card.find("fetch(\"/b\\u003c/script\\u003e/plugin/fs-dedup/p\\\"1\""), std::string::npos) << card;
  EXPECT_NE(fsd::render_tile_html(R"({"reclaimable_bytes":1})", "", "p").find("<table class=\"fsd\">"),
            std::string::npos);
}

// The actions, with blocks served by the stand-in from a fixture directory.
class FsDedupActions : public ::testing::Test {
 protected:
  void SetUp() override {
    env.set("LETTA_BIN", qy::testing::quarvis_standin());
    env.set("QUARVIS_STANDIN_DIR", blocks.path().string());
    env.set("QUARVIS_STANDIN_LOG", log.path().string());
    env.unset("QUARVIS_STANDIN_MODE");
    std::filesystem::create_directories(blocks.path() / "fsmeta");
    std::filesystem::create_directories(blocks.path() / "runs");
    // The object goes in as CBOR, the form the card has to decode. In the hand-written block after
    // it, a1 opens a map with one entry and 64 a text of four bytes. Its "file" is a separate
    // literal, because the f would otherwise be read as part of the hex escape.
    put("fsmeta/" + kDigest, qy::mf::cbor::encode(kObject).value());
    // {"kind": "file"}, written out by hand.
    put("fsmeta/ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789", "\xa1\x64kind\x64" "file");
    put("runs/2026-12-31", qy::mf::cbor::encode(json{{"files", 3}, {"objects", 2}, {"reclaimable_bytes", 0}}).value());
    // A lone ff byte is no complete CBOR item, so reading this block works but decoding it fails.
    put("runs/broken", "\xff");
  }
  // The run deadline is shared by the whole process, so a test that shortens it would otherwise
  // affect the ones after it.
  void TearDown() override { quarvis::reset_run_deadline(); }
  void put(const std::string& key, const std::string& bytes) {
    qy::testing::put(blocks.path() / key, bytes);
  }
  json run(const std::string& content, std::map<std::string, std::string> params) {
    return quillory::testing::call_plugin(*plugin, std::move(params), content);
  }
  bool tool_ran() const { return std::filesystem::exists(log.path() / "argv"); }
  std::string argv() const { return qy::testing::slurp(log.path() / "argv"); }

  qy::testing::TempDir blocks, log;
  qy::testing::ScopedEnv env;
  // Created together with the fixture, before SetUp has set the environment. The tests therefore
  // depend on the tool path being read at each call and not when the plugin is made.
  std::unique_ptr<quillory::plugin::Plugin> plugin = fsd::make_plugin();
};

TEST_F(FsDedupActions, DetectAndTheConvention) {
  EXPECT_EQ(plugin->name(), "fs-dedup");
  EXPECT_EQ(plugin->version(), "0.1.0");
  // With no action given, the card detects. A miss returns just this one field.
  EXPECT_EQ(run("{}", {}), (json{{"is_fs_dedup", "false"}}));
  auto hit = run(R"({"fs-dedup-version": 1, "reclaimable_bytes": 5})", {{"action", "detect"}, {"base_path", "/q"}});
  EXPECT_EQ(hit["is_fs_dedup"], "true");
  EXPECT_NE(hit["tile_html"].get<std::string>().find("fetch(\"/q/plugin/fs-dedup/p1\""), std::string::npos);
  // A detect answer carries no status field, unlike the button actions below.
  EXPECT_FALSE(hit.contains("status"));
  EXPECT_EQ(run("{}", {{"action", "foo"}}), (json{{"error", "unknown action: foo"}, {"status", "error"}}));
  // Detected text without an inventory is still a successful call: the problem is told in the html
  // and the status stays ok.
  EXPECT_EQ(run("{\"fs-dedup-x\":1}", {{"action", "groups"}}),
            (json{{"html", "<p class=\"err\">Paste is not an fs-dedup tile or run summary.</p>"}, {"status", "ok"}}));
  EXPECT_EQ(run(R"({"reclaimable_bytes":0,"top_groups":[]})", {{"action", "groups"}})["html"],
            "<p>No duplicate groups.</p>");
  EXPECT_EQ(run(R"({"reclaimable_bytes":0,"examples":[]})", {{"action", "binaries"}})["html"],
            "<p>No ELF objects in this tree.</p>");
}

TEST_F(FsDedupActions, LookupReadsTheObjectBlock) {
  auto r = run("", {{"action", "lookup"}, {"target", kDigest}});
  EXPECT_EQ(r, (json{{"html", kObjectHtml}, {"status", "ok"}}));
  // The tool gets two arguments, the command and the block key, logged one to a line.
  EXPECT_EQ(argv(), "get\nfsmeta/" + kDigest + "\n");
  // An upper-case target is used as it is.
  r = run("", {{"action", "lookup"}, {"target", "ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789"}});
  // The fixture stores this block only under its upper-case name, so a key turned to lower case
  // would not find it.
  EXPECT_EQ(r["status"], "ok");
  EXPECT_NE(r["html"].get<std::string>().find("<tr><th>kind</th><td>file</td></tr>"), std::string::npos);
}

TEST_F(FsDedupActions, LookupOfAStoredFileSkipsTheWitnessHeader) {
  // The header's Witness digest comes first in the text. Taking the first digest of the whole
  // paste would look up the wrong block, so the header has to be skipped before the search.
  std::string stored = "--- p1 ---\nTitle: inventory\nWitness: " + kWitness + "\n\nobject fsmeta/" + kDigest +
                       " in the tree\n\n&lt;div typeof=\"vunst:SheafSection\" about=\"#p1\"&gt;&lt;/div&gt;\n";
  auto r = run(stored, {{"action", "lookup"}});
  EXPECT_EQ(r["status"], "ok") << r.dump();
  EXPECT_EQ(argv(), "get\nfsmeta/" + kDigest + "\n");
  EXPECT_EQ(run(stored, {})["is_fs_dedup"], "true");
}

// A target must be exactly one digest. The 65-digit one is refused here, whereas first_sha256
// would cut it to 64. The error quotes the target with its line break and quotes escaped.
TEST_F(FsDedupActions, LookupRefusesWhatIsNotADigest) {
  struct Case {
    std::optional<std::string> target;
    std::string error;
  } cases[] = {
      {kDigest.substr(0, 63), "not a sha256: \"" + kDigest.substr(0, 63) + "\""},
      {kDigest + "a", "not a sha256: \"" + kDigest + "a\""},
      {std::nullopt, "not a sha256: \"\""},
      {"--pool\n\"x\"", "not a sha256: \"--pool\\n\\\"x\\\"\""},
  };
  for (const auto& c : cases) {
    std::map<std::string, std::string> params{{"action", "lookup"}};
    // Leaving the target out makes the card search the paste text, which holds no digest here.
    if (c.target) params["target"] = *c.target;
    EXPECT_EQ(run("no digest here", params), (json{{"error", c.error}, {"status", "error"}}));
  }
  EXPECT_FALSE(tool_ran());
}

TEST_F(FsDedupActions, ToolFailuresAreAnswers) {
  auto lookup = [&] { return run("", {{"action", "lookup"}, {"target", kDigest}}); };
  auto error_of = [&](const json& r) {
    EXPECT_EQ(r["status"], "error");
    return r.value("error", "");
  };
  {
    qy::testing::ScopedEnv e;
    e.set("LETTA_BIN", (log.path() / "missing-tool").string());
    EXPECT_EQ(error_of(lookup()), "quarvis not runnable: No such file or directory (os error 2)");
  }
  env.set("QUARVIS_STANDIN_MODE", "fail");
  // The tool's error text is trimmed before it goes into the message.
  env.set("QUARVIS_STANDIN_STDERR", "  pool is read-only ");
  EXPECT_EQ(error_of(lookup()), "no block at fsmeta/" + kDigest + ": pool is read-only");
  // A killed tool leaves nothing after the colon, but the message still names the block.
  env.set("QUARVIS_STANDIN_MODE", "kill");
  EXPECT_EQ(error_of(lookup()), "no block at fsmeta/" + kDigest + ": ");
  // Output beyond 16 MiB ends in an error of its own, not in a shortened block.
  env.set("QUARVIS_STANDIN_MODE", "flood");
  EXPECT_EQ(error_of(lookup()), "reply larger than 16777216 bytes");
  env.set("QUARVIS_STANDIN_MODE", "sleep");
  // This short limit stays in force for the remaining calls of the test, until TearDown resets it.
  quarvis::set_run_deadline(std::chrono::milliseconds(200));
  EXPECT_EQ(error_of(lookup()), "quarvis timed out after 200 ms");
  env.unset("QUARVIS_STANDIN_MODE");
  // 82 announces a list of two items, but only one follows, so the block is cut off in the middle.
  put("fsmeta/" + kDigest, "\x82\x01");
  EXPECT_TRUE(error_of(lookup()).starts_with("not DAG-CBOR: ")) << lookup().dump();
  std::filesystem::remove(blocks.path() / "fsmeta" / kDigest);
  EXPECT_EQ(error_of(lookup()), "no block at fsmeta/" + kDigest + ": block fsmeta/" + kDigest + " not found");
}

TEST_F(FsDedupActions, Summary) {
  auto summary = [&](const std::string& text) { return run(text, {{"action", "summary"}}); };
  // The paste carries its own inventory, so the table is made from it. The check covers only the
  // opening tag; the contents are tested with render_counts.
  EXPECT_EQ(summary(R"({"metadata":{"reclaimable_bytes":1048576}})")["html"].get<std::string>().substr(0, 20),
            "<table class=\"fsd\">\n");
  // The paste only names a run, so the counts come from the fetched block: 3 files show as names
  // and 2 objects as inodes. The heading tells which run they belong to.
  EXPECT_EQ(summary(R"({"run_block": "runs/2026-12-31"})"),
            (json{{"html",
                   "<h4>Run runs/2026-12-31</h4><table class=\"fsd\">\n"
                   "<tr><th>roots</th><td>—</td></tr>\n"
                   "<tr><th>names / objects</th><td>3 names · 2 unique inodes</td></tr>\n"
                   "<tr><th>content</th><td>0.0 MiB scanned · 0 duplicate groups · <b>0.0 MiB reclaimable</b></td></tr>\n"
                   "<tr><th>binaries</th><td>0 ELF objects, 0 with build-id · 0 Nix store paths</td></tr>\n"
                   "</table>"},
                  {"status", "ok"}}));
  EXPECT_EQ(argv(), "get\nruns/2026-12-31\n");
  // A block that cannot be read is reported in the html with status ok. The lookup action reports
  // the same failure as a status of error.
  EXPECT_TRUE(summary(R"({"run_block": "runs/broken"})")["html"].get<std::string>().starts_with(
      "<p class=\"err\">not DAG-CBOR: "));
  env.set("QUARVIS_STANDIN_MODE", "fail");
  // The tool's message ends up inside html, so its angle brackets must be escaped.
  env.set("QUARVIS_STANDIN_STDERR", "<no pool>");
  EXPECT_EQ(summary(R"({"run_block": "runs/x"})"),
            (json{{"html", "<p class=\"err\">no block at runs/x: &lt;no pool&gt;</p>"}, {"status", "ok"}}));
}

// A leading dash gets its own explanation, while a line break, an empty key and a missing key all
// read as no run summary. Each case must be settled before the tool is started, which the last
// check confirms.
TEST_F(FsDedupActions, AKeyThatWouldBeAnOptionNeverReachesTheTool) {
  const std::string option =
      "<p class=\"err\">Run block key refused: it begins with a dash, which the block tool would take as an "
      "option.</p>";
  const std::string none = "<p class=\"err\">No run summary in this paste.</p>";
  struct Case {
    std::string text, html;
  } cases[] = {
      {R"({"run_block": "--pool"})", option}, {R"({"run_block": "-h"})", option},
      {"{\"run_block\": \"a\nb\"}", none},  {R"({"run_block": ""})", none},
      {R"({"x": 1})", none},
  };
  for (const auto& c : cases)
    EXPECT_EQ(run(c.text, {{"action", "summary"}}), (json{{"html", c.html}, {"status", "ok"}})) << c.text;
  EXPECT_FALSE(tool_ran());
}

TEST_F(FsDedupActions, TheToolRunsWithinItsTimeLimitSetting) {
  env.set("QUARVIS_STANDIN_MODE", "sleep");
  env.set("QUARVIS_STANDIN_SLEEP", "30");
  env.set("LETTA_TIMEOUT_SECS", "1");
  EXPECT_EQ(run(R"({"run_block": "runs/2026-12-31"})", {{"action", "summary"}}),
            (json{{"html", "<p class=\"err\">quarvis timed out after 1 s</p>"}, {"status", "ok"}}));
}

}  // namespace
