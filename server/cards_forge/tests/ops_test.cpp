// The operations board: its markup and CID on the card route and through
// the plug-in, and its probes in headless chromium against same-origin
// stand-ins of the upload, file, archive, spool scan, health and version
// routes.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include <nlohmann/json.hpp>

#include "lib/crypto/crypto.hpp"
#include "lib/http/router.hpp"
#include "server/cards_forge/cards.hpp"
#include "server/cards_forge/ops.hpp"
#include "server/tiles/plugin_fragment.hpp"
#include "tests/support/browser.hpp"
#include "tests/support/loopback.hpp"

namespace {

namespace ops = quillory::plugins::ops;
using qy::http::Request;
using qy::http::Response;

// A real raw-block CID, and a base32 word the link extractor takes for one
// though it is no CID.
constexpr std::string_view kCid = "bafkreigh2akiscaildcqabsyg3dfr6chu3fgpregiymsck7e7aqa4s52zy";
constexpr std::string_view kLookalike = "baaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";

std::size_t count(const std::string& hay, std::string_view needle) {
  std::size_t n = 0;
  for (auto at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) ++n;
  return n;
}

// The base path is used in two contexts that need different escaping: entities inside the links,
// and a backslash before the double quote inside the script literal. Its trailing slashes go, so
// that adding /tiles does not give a double slash.
TEST(OpsBoard, MarkupEscapesAndTrimsTheBase) {
  std::string html = ops::render_ops_tile_html("p<1>", "/bp'\"//", "Qm<x>");
  EXPECT_EQ(html.find("<div class=\"ops-board\" data-paste=\"p&lt;1&gt;\""), 0u);
  EXPECT_NE(html.find("id=\"ops-cid\" value=\"Qm&lt;x&gt;\" placeholder=\"bafy… / Qm…\" spellcheck=\"false\""),
            std::string::npos);
  EXPECT_NE(html.find("same service: <a href=\"/bp&#x27;&quot;/tiles\">/tiles</a> · <a href=\"/bp&#x27;&quot;/priority\">"
                      "/priority</a> · <a href=\"/bp&#x27;&quot;/ipfs\">/ipfs</a> · <a href=\"/bp&#x27;&quot;/api/"
                      "diagnostics\">/api/diagnostics</a> · <a href=\"/bp&#x27;&quot;/health\">/health</a>"),
            std::string::npos);
  EXPECT_NE(html.find("var base=\"/bp'\\\"\";"), std::string::npos);  // a script literal, not markup
  // A leftover marker would mean that one place in the template missed its substitution.
  EXPECT_EQ(html.find("__BP"), std::string::npos);
  for (const char* call : {"opsProbe()", "opsSpool()", "opsArchiveInfo()", "opsArchive()", "opsHealth()", "opsAll()"})
    EXPECT_EQ(count(html, std::string("onclick=\"") + call + "\""), 1u) << call;
  // One for each result line: probe, spool, CID and health.
  EXPECT_EQ(count(html, ">not run</div>"), 4u);
  // Sixteen characters are the 9 of the script end tag, a newline and the 6 of the closing div.
  EXPECT_EQ(html.substr(html.size() - 16), "</script>\n</div>");
  std::string plain = ops::render_ops_tile_html("p", "", "");
  EXPECT_NE(plain.find("value=\"\""), std::string::npos);
  EXPECT_NE(plain.find("<a href=\"/tiles\">/tiles</a>"), std::string::npos);
}

// The two ways to the board choose the CID differently. The text puts the lookalike first: the
// card skips it for the real CID, while the plug-in takes it as the first reference.
TEST(OpsBoard, CidOnBothRoads) {
  std::string text = "[[ops-board]]\nfirst " + std::string(kLookalike) + " then /ipfs/" + std::string(kCid) + "\n";
  // Card route and page: the first CID token of the text.
  quillory::cards_forge::install_cards();
  auto card = quillory::plugin_fragment::card("ops", "p1", "/b/", text);
  ASSERT_TRUE(card);
  EXPECT_NE(card->find("value=\"" + std::string(kCid) + "\""), std::string::npos);
  // A CID without the board marker yields no card, and a marker without a CID yields a board with
  // an empty box.
  EXPECT_FALSE(quillory::plugin_fragment::card("ops", "p1", "", std::string(kCid)));
  EXPECT_NE(ops::board_of_text("p", "", "[[ops-board]]")->find("value=\"\""), std::string::npos);

  // The plug-in: the first IPFS reference of the body, whatever the action.
  auto plugin = ops::make_plugin();
  EXPECT_EQ(plugin->name(), "ops");
  quillory::plugin::PluginInput in;
  in.id = "p1";
  // The header block is cut first: its CID is not the board's.
  in.content = "--- paste ---\nIPFS: " + std::string(kCid) + "\n\n" + text;
  for (const char* action : {"detect", "list", "anything"}) {
    in.params = {{"action", action}, {"base_path", "/x//"}};
    auto out = plugin->execute(in);
    ASSERT_TRUE(out);
    EXPECT_EQ((*out)["is_ops"], "true") << action;
    EXPECT_NE((*out)["tile_html"].find("value=\"" + std::string(kLookalike) + "\""), std::string::npos);
    EXPECT_NE((*out)["tile_html"].find("<a href=\"/x/tiles\">"), std::string::npos);
  }
  in.content = "no board here " + std::string(kCid);
  EXPECT_EQ(*plugin->execute(in), (quillory::plugin::PluginOutput{{"is_ops", "false"}}));
}

// The file part of a multipart body (the stand-in's crude reader).
std::string file_part(const std::string& body) {
  auto name = body.find("name=\"file\"");
  auto start = body.find("\r\n\r\n", name);
  if (name == std::string::npos || start == std::string::npos) return "";
  start += 4;
  auto end = body.find("\r\n--", start);
  return body.substr(start, end - start);
}

// Each test loads a page with the board from a local server whose routes stand in for the real
// ones. The test thread sets the script and the switches, the handlers answer accordingly, and the
// result lines come back as JSON.
class OpsBrowser : public ::testing::Test {
 protected:
  void SetUp() override {
    auto chromium = qy::testing::find_chromium();
    // Skipping returns from SetUp at once, and the test body is then not run, so nothing below
    // needs to cope with a missing browser.
    if (!chromium) GTEST_SKIP() << "chromium is not installed";
    browser.emplace(*chromium);
    qy::http::Router router;
    router.post("/upload", [this](Request& req) {
      std::string bytes = file_part(req.read_all(1 << 20).value_or(""));
      // Handlers run apart from the test thread, so the script and the stored bytes are reached
      // under this mutex.
      std::lock_guard lock(mu);
      stored = bytes;
      uploads++;
      nlohmann::json j{{"id", "20260101_ops"}, {"filename", "20260101_ops.tar.gz"}};
      // Three cases can be staged: "real" answers the true hash of the received bytes, an empty
      // string leaves the member out, and any other text is sent as it is.
      if (witness == "real")
        j["witness"] = qy::crypto::sha256_hex(bytes);
      else if (!witness.empty())
        j["witness"] = witness;
      return Response::json(200, j.dump());
    });
    router.get("/file/{name}", [this](Request& req) {
      std::lock_guard lock(mu);
      if (req.param("name").value_or("") != "20260101_ops.tar.gz") return Response::text(404, "no file");
      std::string out = stored;
      // One bit of byte 10 is flipped in the copy sent back, not in the stored bytes. The first
      // four bytes stay intact, so the page can notice only by comparing the whole file.
      if (mutate && out.size() > 10) out[10] = static_cast<char>(out[10] ^ 1);
      return Response::bytes(200, out, "application/gzip");
    });
    // One route serves both archive buttons. With a manifest query it lists 22 entries, two more
    // than the board prints; without it the body is 1024 filler bytes, and the file count can come
    // only from the headers.
    router.get("/api/ipfs/archive/{cid}", [](Request& req) {
      std::string cid(req.param("cid").value_or(""));
      if (cid != kCid) return Response::json(404, R"({"error":"block not found: )" + cid + "\"}");
      if (req.query_value("manifest")) {
        nlohmann::json j{{"cid", cid}, {"kind", "dir"}, {"bytes", 3000}, {"entries", nlohmann::json::array()}};
        for (int i = 0; i < 22; ++i) j["entries"].push_back({{"name", "f" + std::to_string(i)}, {"bytes", i}});
        return Response::json(200, j.dump());
      }
      Response r = Response::bytes(200, std::string(1024, 't'), "application/x-tar");
      r.header("X-Archive-Files", "2");
      r.header("X-Archive-Bytes", "1024");
      return r;
    });
    // The elapsed 7 ms exceed the budget of 5 and truncated is set, so the board has to call the
    // scan partial.
    router.get("/api/spool-integrity", [](Request&) {
      return Response::json(200, R"({"scanned":12,"damaged":[{"name":"a.gz","bytes":500,"replacement_chars":3}],)"
                                 R"("skipped":4,"truncated":true,"elapsed_ms":7,"budget_ms":5})");
    });
    router.get("/health", [](Request&) {
      return Response::json(200, R"({"binary":"/usr/bin/quillory","service":"quillory","status":"ok"})");
    });
    // The compiler is empty here, and neither this answer nor the health one has a commit or build
    // time. The board must print "unknown" for each of them.
    router.get("/api/version", [](Request&) {
      return Response::json(200, R"({"binary":"/usr/bin/quillory","compiler":"","name":"quillory","nix_build":false,"version":"0.2.0"})");
    });
    router.get("/check", [this](Request&) {
      std::lock_guard lock(mu);
      return Response::html(200, qy::testing::browser_harness(script));
    });
    router.get("/board", [](Request&) {
      return Response::html(200, "<!DOCTYPE html><html><head><meta charset=\"UTF-8\"></head><body>" +
                                     *ops::board_of_text("p1", "", "[[ops-board]] " + std::string(kCid)) +
                                     "</body></html>");
    });
    router.get("/board-empty", [](Request&) {
      return Response::html(200, "<!DOCTYPE html><html><head><meta charset=\"UTF-8\"></head><body>" +
                                     ops::render_ops_tile_html("p1", "", "") + "</body></html>");
    });
    server = std::make_unique<qy::testing::LoopbackServer>(qy::http::App(std::move(router)));
    ASSERT_TRUE(server->started());
  }

  // Clicks the buttons, then answers the four result lines as JSON.
  nlohmann::json run(const std::string& page, const std::string& clicks) {
    {
      std::lock_guard lock(mu);
      script = clicks +
               "return new Promise(function(done){setTimeout(function(){var t=function(i){var o=d.getElementById(i);"
               "return o.textContent+'|'+o.style.color;};done(JSON.stringify({probe:t('ops-probe-out'),spool:t('ops-"
               "spool-out'),cid:t('ops-cid-out'),health:t('ops-health-out'),link:(d.querySelector('#ops-probe-out a')"
               "||{}).href||'',saved:w.__saved||''}));},1500);});";
    }
    auto r = browser->run(server->base_url() + "/check", page);
    EXPECT_TRUE(r.ok) << r.log;
    EXPECT_TRUE(r.errors.empty()) << (r.errors.empty() ? "" : r.errors.front());
    // Parsing without exceptions turns a broken result into a failed check that prints the raw
    // text.
    auto j = nlohmann::json::parse(r.result, nullptr, false);
    EXPECT_TRUE(j.is_object()) << r.result;
    return j;
  }

  // This calls the page's function directly, not through the button; the markup test covers the
  // onclick attributes.
  std::string click(const char* fn) { return "w." + std::string(fn) + "();"; }

  std::optional<qy::testing::Browser> browser;
  std::unique_ptr<qy::testing::LoopbackServer> server;
  std::mutex mu;
  std::string script, stored, witness = "real";
  bool mutate = false;
  // Atomic, because a handler increments it and the test reads it without taking the mutex.
  std::atomic<int> uploads{0};
};

const std::string kSummary =
    "uploaded 4096 B · stored 4096 B · bytes identical · first bytes 1f8b0800";

TEST_F(OpsBrowser, UploadRoundTripPassesWithTheWitness) {
  auto j = run("/board", click("opsProbe"));
  // sha256 of the 4096 probe bytes, from another tool.
  EXPECT_EQ(j["probe"], "✅ PASS · " + kSummary + " · sha256 " + qy::crypto::sha256_hex(stored).substr(0, 16) +
                            "… = stored witness · test paste|rgb(0, 255, 0)");
  EXPECT_NE(std::string(j["link"]).find("/paste/20260101_ops"), std::string::npos);
  std::lock_guard lock(mu);
  ASSERT_EQ(stored.size(), 4096u);
  // Four fixed bytes come first, then the formula: for 4 it is 148 + 128 = 276, less 256 is 20, or
  // 14 in hex; for 5 it is 313 - 256 = 57, or 39 in hex.
  EXPECT_EQ(stored.substr(0, 6), std::string("\x1f\x8b\x08\x00\x14\x39", 6));  // (i*37+0x80) mod 256 from 4 on
  // The cast to unsigned matters because a plain char may be negative for values above 127. For
  // the last byte the formula gives 91.
  EXPECT_EQ(static_cast<unsigned char>(stored[4095]), (4095 * 37 + 0x80) % 256);
}

TEST_F(OpsBrowser, ChangedBytesOrAnotherWitnessFail) {
  // Both switches belong to the fixture and outlast a run, so mutate is turned off again before
  // the witness cases, which need identical bytes.
  mutate = true;
  auto changed = run("/board", click("opsProbe"));
  EXPECT_EQ(changed["probe"],
            "❌ FAIL · uploaded 4096 B · stored 4096 B · bytes DIFFERENT · first bytes 1f8b0800 — the multipart path is "
            "rewriting bytes again|rgb(255, 85, 85)");
  mutate = false;
  witness = "00112233445566778899aabbccddeeff";
  auto other = run("/board", click("opsProbe"));
  std::string text = other["probe"];
  // Searching backwards from position 0 can match only at the start, so this is a prefix check.
  // The bytes are identical here, yet the wrong witness alone must turn the result into a failure.
  EXPECT_EQ(text.rfind("❌ FAIL · " + kSummary + " · sha256 ", 0), 0u) << text;
  EXPECT_NE(text.find("… ≠ stored witness 0011223344556677…|rgb(255, 85, 85)"), std::string::npos) << text;
  // Without a witness there is nothing to contradict the upload: identical bytes still count as a
  // pass, and the line says that none was returned.
  witness = "";
  auto none = run("/board", click("opsProbe"));
  EXPECT_NE(std::string(none["probe"]).find("… (no witness returned) · test paste|rgb(0, 255, 0)"), std::string::npos);
}

TEST_F(OpsBrowser, ArchiveProbes) {
  auto info = run("/board", click("opsArchiveInfo"));
  std::string want = "dir · 3000 B · 22 entries · " + std::string(kCid);
  // The first 20 of the 22 entries are listed and the rest are summed up as "2 more".
  for (int i = 0; i < 20; ++i) want += "\n  f" + std::to_string(i) + "  " + std::to_string(i) + " B";
  EXPECT_EQ(info["cid"], want + "\n  … 2 more|rgb(0, 255, 0)");
  // The download itself is not chromium's to save here: the link's click is
  // recorded instead.
  auto tar = run("/board", "w.HTMLAnchorElement.prototype.click=function(){w.__saved=this.download;};" +
                               click("opsArchive"));
  EXPECT_EQ(tar["saved"], std::string(kCid) + ".tar");
  EXPECT_EQ(tar["cid"], "✓ 2 files · 1024 B — saved as " + std::string(kCid) + ".tar|rgb(0, 255, 0)");
  auto missing = run("/board", "d.getElementById('ops-cid').value='  Qmnothere ';" + click("opsArchiveInfo"));
  EXPECT_EQ(missing["cid"], "❌ block not found: Qmnothere|rgb(255, 85, 85)");
  // An empty box is caught in the page and shown in yellow, as a hint and not as a failed probe.
  auto empty = run("/board-empty", click("opsArchive"));
  EXPECT_EQ(empty["cid"], "put a CID in the box first|rgb(255, 204, 0)");
}

// Running all starts the upload, spool and health probes together but leaves the archive alone, so
// the CID line keeps its first text and grey colour. The upload count of 1 shows that the round
// trip ran once.
TEST_F(OpsBrowser, RunAllLeavesTheArchiveProbe) {
  auto j = run("/board", click("opsAll"));
  EXPECT_EQ(std::string(j["probe"]).rfind("✅ PASS · ", 0), 0u);
  // Damage or a partial scan gives yellow, not the red of a failure. Each damaged file gets a line
  // of its own with its size, the number of replacement characters and its name.
  EXPECT_EQ(j["spool"],
            "scanned 12 binary files · 4 text/meta/small skipped · 1 damaged · 7 ms (budget 5 ms reached — partial)\n"
            "  500 B · 3 ×U+FFFD · a.gz|rgb(255, 204, 0)");
  EXPECT_EQ(j["health"],
            "status ok · quillory\ngit_commit unknown · build_time unknown\nversion 0.2.0 · c++ unknown · nix_build "
            "false\nbinary /usr/bin/quillory|rgb(0, 255, 0)");
  EXPECT_EQ(j["cid"], "not run|rgb(136, 170, 170)");
  EXPECT_EQ(uploads.load(), 1);
}

}  // namespace
