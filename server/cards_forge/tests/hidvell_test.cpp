// The collection plug-in: detection, the codec actions, "status", and the
// two brochures rendered from fixture collections in temporary directories.
#include <gtest/gtest.h>

#include <fstream>

#include "server/cards_forge/hidvell.hpp"
#include "server/cards_forge/hidvell_codec.hpp"
#include "server/cards_forge/tests/png_fixture.hpp"
#include "tests/support/support.hpp"

namespace {

namespace h = quillory::plugins::hidvell;
using quillory::plugin::PluginInput;
using quillory::plugin::PluginOutput;
using quillory::testing::hidden_png;

// The parent folders are created first, so a fixture can name a file in a collection folder that
// does not exist yet. The stream is a temporary, flushed and closed at the end of its statement,
// so the renderer reads a complete file. Binary mode keeps PNG bytes and CRLF line ends as given.
void write(const std::filesystem::path& p, const std::string& bytes) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

// The search resumes one character after each hit, so overlapping matches count too: "aa" is found
// twice in "aaa".
std::size_t count(const std::string& hay, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) ++n;
  return n;
}

// tmp must stay declared before paths, because the initialiser of paths reads tmp.path() and
// members are initialised in declaration order. Neither collection folder is created here; until a
// test calls write, the plug-in sees a missing collection.
struct Collections {
  qy::testing::TempDir tmp;
  h::Paths paths{(tmp.path() / "murlets").string(), (tmp.path() / "hidvell-nfts").string()};
  // With no params there is no action, and the plug-in then answers with detection. The paths are
  // passed explicitly, so the run stays inside the temporary folder.
  PluginOutput run(std::string content, std::map<std::string, std::string> params = {}) {
    PluginInput in;
    in.id = "p1";
    in.content = std::move(content);
    in.params = std::move(params);
    return h::run(in, paths);
  }
};

// Each row gives one text and the answer expected from both detectors. The tile form counts only
// with the quoted name: jolv-tile/1 with an unquoted hidvell fails, and so does the quoted word
// without the tile prefix. Matching is case-sensitive, as the [[Murlet]] row shows.
TEST(HidvellPlugin, Detectors) {
  struct Case {
    const char* text;
    bool murlet, hidvell;
  } cases[] = {{"[[murlet]]", true, false},
               {"the ternwick-repos list", true, false},
               {"[[hidvell-collection]]", false, true},
               {"repocache-bootstrap-hidvell run", false, true},
               {"jolv-tile/1 name = \"hidvell\"", false, true},
               {"jolv-tile/1 name = hidvell", false, false},
               {"\"hidvell\" alone", false, false},
               {"[[Murlet]]", false, false}};
  for (const auto& c : cases) {
    EXPECT_EQ(h::is_murlet_collection(c.text), c.murlet) << c.text;
    EXPECT_EQ(h::is_hidvell_collection(c.text), c.hidvell) << c.text;
  }
}

TEST(HidvellPlugin, DetectAnswers) {
  Collections c;
  auto none = c.run("plain text");
  // The whole map is compared, so a negative answer may carry no tile_html or any other key.
  EXPECT_EQ(none, (PluginOutput{{"is_hidvell_collection", "false"}}));
  auto both = c.run("[[murlet]] [[hidvell-collection]]");
  EXPECT_EQ(both["is_hidvell_collection"], "true");
  EXPECT_NE(both["tile_html"].find("🎨 Ternwick Repo NFTs"), std::string::npos);  // murlet wins
  // Subscripting a map adds a missing key, so this check relies on no earlier line having read
  // both["status"]. A detection answer has no status at all, unlike the codec actions.
  EXPECT_EQ(both.count("status"), 0u);
  auto gen = c.run("[[hidvell-collection]]", {{"base_path", "/bp"}});
  EXPECT_NE(gen["tile_html"].find("🖼 Hidvell Collection"), std::string::npos);
}

// The expected capacities fit two bytes for every seven 8 x 8 blocks, rounded down: 512 x 512 has
// 4096 blocks, and 8192 / 7 gives 1170. The payload figure is 7 lower and stops at 0, so 16 x 16
// has capacity 1 but room for no payload. A width of 100, no multiple of 8, gives 0, and an
// unreadable width falls back to 512.
TEST(HidvellPlugin, Capacity) {
  Collections c;
  struct Case {
    std::map<std::string, std::string> params;
    const char *w, *hgt, *cap, *payload;
  } cases[] = {{{}, "512", "512", "1170", "1163"},
               {{{"width", "100"}}, "100", "512", "0", "0"},
               {{{"width", "16"}, {"height", "16"}}, "16", "16", "1", "0"},
               {{{"width", "abc"}}, "512", "512", "1170", "1163"}};
  // The reference is not const because the loop adds the action to each row's own params before
  // the call.
  for (auto& k : cases) {
    k.params["action"] = "dct-qim-capacity";
    auto a = c.run("ignored", k.params);
    EXPECT_EQ(a, (PluginOutput{{"status", "ok"},
                               {"method", "dct-qim"},
                               {"width", k.w},
                               {"height", k.hgt},
                               {"capacity", k.cap},
                               {"payload_capacity", k.payload}}));
  }
}

TEST(HidvellPlugin, EncodeDecodeThroughTheActions) {
  Collections c;
  auto enc = c.run("secret ünï", {{"action", "dct_qim_encode"}});
  ASSERT_EQ(enc["status"], "ok") << enc["output"];
  // The payload is counted in UTF-8 bytes, not characters: seven for "secret" and the space, two
  // for ü, one for n and two for ï make 12.
  EXPECT_EQ(enc["payload_bytes"], "12");
  // The carrier holds three bytes a pixel: 512 x 512 x 3 = 786432. Its hex form is twice that,
  // 1572864 digits, which the size check below confirms.
  EXPECT_EQ(enc["carrier_len"], "786432");
  EXPECT_EQ(enc["capacity"], "1170");
  ASSERT_EQ(enc["carrier_hex"].size(), 1572864u);
  // As hex with line breaks, and as raw bytes.
  std::string hex = enc["carrier_hex"];
  // The first break goes in after 64 digits. The step is 65 because each inserted newline shifts
  // the rest by one: the next break belongs at 129, which is 64 digits after position 65. The size
  // is read again on each pass since the string grows.
  for (std::size_t at = 64; at < hex.size(); at += 65) hex.insert(at, "\n");
  // The action gets no hint whether the content is hex or raw bytes and must tell from the content
  // itself, with the space in front, the inner breaks and the CRLF at the end all ignored.
  auto dec = c.run(" " + hex + "\r\n", {{"action", "dct-qim-decode"}});
  EXPECT_EQ(dec["status"], "ok");
  EXPECT_EQ(dec["len"], "12");
  EXPECT_EQ(dec["data"], "secret ünï");
  EXPECT_EQ(dec["data_hex"], "73656372657420c3bc6ec3af");
  // The codec is called directly here, so this also proves that its defaults agree with those the
  // decode action uses when no size or key is given.
  auto raw = *h::dq_encode_default("secret ünï");
  // The string is built from an iterator range because the raw carrier is binary, and a zero byte
  // must not cut it short.
  auto dec_raw = c.run(std::string(raw.begin(), raw.end()), {{"action", "dct_qim_decode"}});
  EXPECT_EQ(dec_raw["data"], "secret ünï");

  auto bad = c.run("not a carrier", {{"action", "dct_qim_decode"}});
  EXPECT_EQ(bad, (PluginOutput{{"status", "error"},
                               {"output", "dct-qim decode failed: invalid carrier, dimensions, key or quality"}}));
  // Another key, given size and a carrier of our own.
  auto small = c.run("hi", {{"action", "dct_qim_encode"}, {"width", "64"}, {"height", "64"}, {"key", "9"}});
  ASSERT_EQ(small["status"], "ok");
  EXPECT_EQ(small["carrier_len"], "12288");
  auto back = c.run(small["carrier_hex"], {{"action", "dct_qim_decode"}, {"width", "64"}, {"height", "64"}, {"key", "9"}});
  EXPECT_EQ(back["data"], "hi");
  // Size and carrier are right and only the key is left out, so the default key is tried. Decoding
  // must report an error instead of returning garbage as data.
  auto wrong_key = c.run(small["carrier_hex"], {{"action", "dct_qim_decode"}, {"width", "64"}, {"height", "64"}});
  EXPECT_EQ(wrong_key["status"], "error");
  // A carrier that is itself an earlier result may be used as the cover. Whitespace around and
  // inside the supplied hex is skipped, as it is for decoding, and the result keeps the cover's
  // length of 64 x 64 x 3 bytes.
  auto given = c.run("hi", {{"action", "dct_qim_encode"}, {"width", "64"}, {"height", "64"},
                            {"carrier_hex", "  " + small["carrier_hex"].substr(0, 100) + "\n" +
                                                small["carrier_hex"].substr(100) + " "}});
  EXPECT_EQ(given["status"], "ok");
  EXPECT_EQ(given["carrier_len"], "12288");
}

// Every encode refusal here has the same wording, giving payload size, sides and capacity but not
// which check failed. The number in brackets is the full capacity, not the smaller payload limit,
// so a payload below it can still be refused.
TEST(HidvellPlugin, EncodeFailures) {
  Collections c;
  auto msg = [](const char* text) { return PluginOutput{{"status", "error"}, {"output", text}}; };
  // The payload limit at the default size is 1163 bytes, so 1164 is the smallest payload that must
  // fail.
  EXPECT_EQ(c.run(std::string(1164, 'x'), {{"action", "dct_qim_encode"}}),
            msg("dct-qim encode failed: payload 1164 B, width 512 height 512 (capacity 1170 B)"));
  // Three digits cannot form whole bytes. The next case has an even count but characters that are
  // not hex. Both must end in the ordinary refusal.
  EXPECT_EQ(c.run("x", {{"action", "dct_qim_encode"}, {"carrier_hex", "abc"}}),
            msg("dct-qim encode failed: payload 1 B, width 512 height 512 (capacity 1170 B)"));
  EXPECT_EQ(c.run("x", {{"action", "dct_qim_encode"}, {"carrier_hex", "zz"}}),
            msg("dct-qim encode failed: payload 1 B, width 512 height 512 (capacity 1170 B)"));
  EXPECT_EQ(c.run("x", {{"action", "dct_qim_encode"}, {"width", "16"}, {"height", "16"}, {"carrier_hex", "00"}}),
            msg("dct-qim encode failed: payload 1 B, width 16 height 16 (capacity 1 B)"));
  // Above 16,777,216 pixels: refused before a carrier is generated.
  EXPECT_EQ(c.run("x", {{"action", "dct_qim_encode"}, {"width", "65536"}, {"height", "65536"}}),
            msg("dct-qim encode failed: payload 1 B, width 65536 height 65536 (capacity 19173961 B)"));
  // These are the largest 32-bit sides divisible by 8. Their product is just below 2 to the power
  // 64, so multiplying it by three bytes a pixel would overflow; the capacity reported must still
  // be exact.
  EXPECT_EQ(c.run("x", {{"action", "dct_qim_encode"}, {"width", "4294967288"}, {"height", "4294967288"}}),
            msg("dct-qim encode failed: payload 1 B, width 4294967288 height 4294967288 (capacity "
                "82351535736562834 B)"));
}

// The answer carries the carrier as hex (six bytes a pixel): a carrier
// whose answer would pass the cap is refused before any work starts.
TEST(HidvellPlugin, EncodeAnswersStayUnderTheirCap) {
  Collections c;
  auto msg = [](std::string text) { return PluginOutput{{"status", "error"}, {"output", std::move(text)}}; };
  // The input is built by hand because Collections::run has no way to pass Limits.
  PluginInput in;
  in.id = "p1";
  in.content = "x";
  // The limit is inclusive: 64 x 64 needs 64 x 64 x 6 = 24576 digits and passes a cap of 24576,
  // while 64 x 72 needs 27648 and is refused. 2368 x 2368 needs 33,644,544 digits, so
  // kMaxAnswerBytes must stay below that and still admit the 1,572,864 digits of the default size.
  // The last row is refused with a supplied carrier two digits over the cap.
  struct Case {
    std::map<std::string, std::string> params;
    std::size_t cap;
    std::string refusal;  // empty: encoded
  } cases[] = {
      // 4096 x 4096 would answer 96 MiB.
      {{{"width", "4096"}, {"height", "4096"}}, h::kMaxAnswerBytes,
       "dct-qim encode failed: payload 1 B, width 4096 height 4096 (capacity 74898 B)"},
      {{{"width", "2368"}, {"height", "2368"}}, h::kMaxAnswerBytes,
       "dct-qim encode failed: payload 1 B, width 2368 height 2368 (capacity 25033 B)"},
      {{}, h::kMaxAnswerBytes, ""},
      {{{"width", "64"}, {"height", "64"}}, 24576, ""},
      {{{"width", "64"}, {"height", "72"}}, 24576,
       "dct-qim encode failed: payload 1 B, width 64 height 72 (capacity 20 B)"},
      {{{"width", "64"}, {"height", "64"}, {"carrier_hex", std::string(24578, '0')}}, 24576,
       "dct-qim encode failed: payload 1 B, width 64 height 64 (capacity 18 B)"},
  };
  for (const auto& k : cases) {
    // The params are replaced as a whole, so no size or carrier is left over from the row before;
    // the action has to be set after that.
    in.params = k.params;
    in.params["action"] = "dct_qim_encode";
    auto out = h::run(in, c.paths, h::Limits{k.cap});
    if (k.refusal.empty()) {
      ASSERT_EQ(out["status"], "ok") << out["output"];
      EXPECT_LE(out["carrier_hex"].size(), k.cap);
    } else {
      EXPECT_EQ(out, msg(k.refusal));
    }
  }
}

TEST(HidvellPlugin, VerifyStatusAndUnknownActions) {
  Collections c;
  PluginOutput ok{{"status", "ok"}, {"method", "dct-qim"}, {"ok", "true"}, {"roundtrip", "true"}, {"capacity", "1170"}};
  EXPECT_EQ(c.run("", {{"action", "dct_qim_verify"}}), ok);
  // A width of 8 changes nothing: the answer still reports capacity 1170, that of the default 512
  // x 512 carrier.
  EXPECT_EQ(c.run("round", {{"action", "dct-qim-verify"}, {"width", "8"}}), ok);
  // 2000 bytes exceed the 1163 that fit. The failure is told by the ok and roundtrip fields, and
  // the capacity is still filled in.
  auto too_big = c.run(std::string(2000, 'y'), {{"action", "dct_qim_verify"}});
  EXPECT_EQ(too_big["ok"], "false");
  EXPECT_EQ(too_big["roundtrip"], "false");
  EXPECT_EQ(too_big["capacity"], "1170");

  auto missing = c.run("", {{"action", "status"}});
  EXPECT_EQ(missing["status"], "error");
  EXPECT_NE(missing["output"].find("No such file"), std::string::npos) << missing["output"];
  // A manifest that exists but does not parse counts as an empty one, whereas a missing file is an
  // error. The output then ends in a space, because chain_head is empty.
  write(std::filesystem::path(c.paths.hidvell_dir) / "manifest.json", "not json");
  EXPECT_EQ(c.run("", {{"action", "status"}}),
            (PluginOutput{{"status", "ok"}, {"output", "0 tokens, entries 0, starred 0, chain_head "}}));
  // A negative number and a number written as a string both read as 0, so one bad field does not
  // spoil the others.
  write(std::filesystem::path(c.paths.hidvell_dir) / "manifest.json",
        R"({"count":3,"entries":-4,"starred":"2","chain_head":"abc"})");
  EXPECT_EQ(c.run("", {{"action", "status"}})["output"], "3 tokens, entries 0, starred 0, chain_head abc");

  // Action names work with underscores throughout or hyphens throughout, but not mixed, and only
  // in lower case. The refusal repeats the name as it was given.
  for (const char* a : {"dct_qim-encode", "encode", "DETECT"})
    EXPECT_EQ(c.run("", {{"action", a}}),
              (PluginOutput{{"status", "error"}, {"output", std::string("unknown action: ") + a}}));
}

// A murlet line for token n of repository repo.
std::string murlet_line(int n, const std::string& repo, bool starred = false) {
  return "{\"repo\":\"" + repo + "\",\"token_id\":" + std::to_string(n) +
         ",\"repo_sha256\":\"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\",\"image_sha256\":\"short\",\"starred\":" +
         (starred ? "true" : "1") + "}";
}

TEST(HidvellBrochure, MurletMissingAndBrokenManifest) {
  Collections c;
  // Default paths point at a fixed folder, so this check needs a machine where that manifest does
  // not exist.
  EXPECT_EQ(h::render_murlet_collection_html(h::Paths{}),
            R"(<div style="font-family:monospace;background:#0b0f14;border:1px solid #67e8f9;border-radius:8px;padding:14px;color:#ddd"><h3 style="color:#a5f3fc;margin:0 0 6px 0">🎨 Ternwick Repo NFTs</h3><div style="color:#fca5a5">no generation yet (/mnt/data3/repocache/murlets/manifest.json missing)</div></div>)");
  write(std::filesystem::path(c.paths.murlet_dir) / "manifest.json", "{\"count\":");
  std::string html = h::render_murlet_collection_html(c.paths);
  EXPECT_EQ(html.find("<div style=\"font-family:monospace;background:#0b0f14;border:1px solid #67e8f9;"), 0u);
  EXPECT_NE(html.find("<div style=\"color:#fca5a5\">manifest parse: "), std::string::npos);
  EXPECT_EQ(html.substr(html.size() - 12), "</div></div>");
}

TEST(HidvellBrochure, MurletCardsAndAudit) {
  Collections c;
  std::filesystem::path dir = c.paths.murlet_dir;
  write(dir / "manifest.json",
        R"({"count":20,"entries":21,"starred_count":2,"list_sha256":"0123456789abcdef","collection_sha256":"c0ffee"})");
  std::string lines;
  for (int i = 1; i <= 20; ++i) lines += (i == 3 ? std::string("not json") : murlet_line(i, "o/r" + std::to_string(i))) + "\r\n";
  write(dir / "manifest.jsonl", lines);
  // The x in front of the object shows that the audit accepts hidden text with stray characters
  // before the JSON.
  write(dir / "1.png", hidden_png("x{\"n\":1,\"repo\":\"o/r1\"}", 32, 8));   // passes
  write(dir / "2.png", hidden_png("{\"n\":2,\"repo\":\"o/other\"}", 32, 8));  // repo differs
  write(dir / "4.png", hidden_png("{\"n\":5,\"repo\":\"o/r4\"}", 32, 8));     // n differs
  std::string html = h::render_murlet_collection_html(c.paths);
  // Only the first 12 lines are considered, and the broken third one uses up a place, which leaves
  // 11 cards. The later check that o/r13 is absent pins the same limit.
  EXPECT_EQ(count(html, "width:224px;background:#111827;border:1px solid #155e75"), 11u);
  EXPECT_EQ(count(html, "<img src=\"data:image/png;base64,"), 3u);
  EXPECT_EQ(count(html, "audit: ✓ decoded repo=o/r1</div>"), 1u);
  // Ten failures are tokens 2 and 4, whose hidden values disagree with their lines, plus the eight
  // tokens 5 to 12 without a picture. Tokens 2 and 4 still show their images, hence three image
  // tags.
  EXPECT_EQ(count(html, "audit: ✗ decode mismatch"), 10u);
  EXPECT_NE(html.find("20 tokens · 21 list entries · 2 starred rows · list <span title=\"0123456789abcdef\">0123456789ab...</span> · collection <span title=\"c0ffee\">c0ffee</span></div>"),
            std::string::npos);
  EXPECT_NE(html.find("token #1 — · repo <span title=\"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\">aaaaaaaaaaaa...</span><br>image <span title=\"short\">short</span>"),
            std::string::npos);  // "starred": 1 is not true
  EXPECT_EQ(html.find("o/r13"), std::string::npos);
  EXPECT_NE(html.find("(20 lines) · repo_sha256 = sha256 of the repo TSV line · artwork reproducible: murlet_gen.py @ " +
                      dir.string() + " · payload spec: SPEC.md in hidvell-nfts</div></div>"),
            std::string::npos);
  EXPECT_EQ(html.substr(html.size() - 12), "</div></div>");
}

TEST(HidvellBrochure, MurletValuesAreEscaped) {
  Collections c;
  std::filesystem::path dir = c.paths.murlet_dir;
  write(dir / "manifest.json", R"({"count":1,"list_sha256":"<b>"})");
  write(dir / "manifest.jsonl", murlet_line(7, "a<&b", true));
  // The hidden name is the raw one, so the audit passes only if it compares before escaping;
  // escaping belongs to the output alone.
  write(dir / "7.png", hidden_png(R"({"n":7,"repo":"a<&b"})", 32, 8));
  std::string html = h::render_murlet_collection_html(c.paths);
  EXPECT_NE(html.find("alt=\"a&lt;&amp;b\""), std::string::npos);
  EXPECT_NE(html.find("<b style=\"color:#cffafe\">a&lt;&amp;b</b>"), std::string::npos);
  EXPECT_NE(html.find("audit: ✓ decoded repo=a&lt;&amp;b</div>"), std::string::npos);
  EXPECT_NE(html.find("token #7 ★ · repo"), std::string::npos);
  EXPECT_NE(html.find("list <span title=\"&lt;b&gt;\">&lt;b&gt;</span>"), std::string::npos);
  EXPECT_EQ(html.find("a<&b"), std::string::npos);
}

TEST(HidvellBrochure, HidvellTokensRunsAndFooter) {
  Collections c;
  std::filesystem::path dir = c.paths.hidvell_dir;
  write(dir / "manifest.json",
        R"({"chain_head":"ffffffffffffffffff","count":2,"entries":9,"starred":1,"last_run":"2026-12-10","inventory_paste":"inv<1>",)"
        R"("tokens":[{"name":"gen 1","image":"t1.png","image_sha256":"s1","prev":"genesis","token_id":1},)"
        R"({"name":"gen 2","image":"t2.png","image_sha256":"s2","prev":"s1","token_id":2}]})");
  write(dir / "t1.png", hidden_png(R"({"n":1,"prev":"genesis"})", 32, 8));
  // The record is tied to its token by the number in the file name. Its 5 entries and 3 starred
  // differ from the manifest's 9 and 1, so a mix-up of the two sources would show in the text.
  write(dir / "repocache-bootstrap-1.json",
        R"({"build_sha256":"b123456789abcdef","build_count":40,"entries":5,"starred":3,"last_run":"r1"})");
  std::string html = h::render_hidvell_collection_html("/base", c.paths);
  EXPECT_NE(html.find("2 tokens · 9 entries · 1 starred · last run 2026-12-10 · chain head <span title=\"ffffffffffffffffff\">ffffffffffff...</span></div>"),
            std::string::npos);
  EXPECT_NE(html.find("token #1 · sha <span title=\"s1\">s1</span><br>prev <span title=\"genesis\">genesis</span><br>entries 5 · starred 3<br>run r1<br>audit: ✓ decoded n=1 prev=genesis<br>build: <span title=\"b123456789abcdef\">b123456789ab...</span> (40 binaries)</div></div>"),
            std::string::npos);
  // No image and no run record.
  EXPECT_NE(html.find("<br>entries 0 · starred 0<br>run <br>audit: ✗ decode mismatch<br>build: —</div></div>"),
            std::string::npos);
  // Token 2 names t2.png, which was not written, so its card has no image tag at all.
  EXPECT_EQ(count(html, "<img "), 1u);
  EXPECT_NE(html.find("chain: genesis → #1 → #2 · attestation"), std::string::npos);
  EXPECT_NE(html.find("<a href=\"/base/paste/20261210_175812_repocache_self_bootstrap_stego_nft_series_3_etwtfzuq24r7\" style=\"color:#c4b5fd\">generation manifest paste</a> · <a href=\"/base/paste/inv&lt;1&gt;\" style=\"color:#c4b5fd\">build inventory (all binaries)</a></div></div>"),
            std::string::npos);
}

TEST(HidvellBrochure, HidvellWithoutTokensOrInventory) {
  Collections c;
  // A tokens value that is not an array counts as no tokens: the grid stays empty and the chain
  // ends after its first arrow. Without inventory_paste the second link is left out entirely.
  write(std::filesystem::path(c.paths.hidvell_dir) / "manifest.json", R"({"tokens":{"not":"an array"}})");
  std::string html = h::render_hidvell_collection_html("\"><x", c.paths);
  EXPECT_NE(html.find("flex-wrap:wrap;margin-top:12px\"></div>"), std::string::npos);
  EXPECT_NE(html.find("chain: genesis →  · attestation"), std::string::npos);
  EXPECT_EQ(html.find("build inventory"), std::string::npos);
  EXPECT_NE(html.find("<a href=\"&quot;&gt;&lt;x/paste/"), std::string::npos);
  EXPECT_NE(h::render_hidvell_collection_html("", h::Paths{}).find(
                "no generation yet (/mnt/data3/repocache/hidvell-nfts/manifest.json missing)</div></div>"),
            std::string::npos);
}

}  // namespace

#include "server/cards_forge/cards.hpp"
#include "server/tiles/plugin_fragment.hpp"

namespace {

// The card is reached here by its registered name, so install_cards must run first. Only the
// headings are checked, since these calls pass no fixture paths. A text with neither marker yields
// no card.
TEST(HidvellCard, DispatcherDrawsTheBrochureOfTheMarker) {
  quillory::cards_forge::install_cards();
  namespace f = quillory::plugin_fragment;
  EXPECT_NE(f::card("hidvell", "p", "", "[[murlet]]")->find("🎨 Ternwick Repo NFTs"), std::string::npos);
  EXPECT_NE(f::card("hidvell", "p", "/b", "[[hidvell-collection]]")->find("🖼 Hidvell Collection"), std::string::npos);
  EXPECT_FALSE(f::card("hidvell", "p", "", "nothing here"));
}

}  // namespace
