// QID enrichment against a loopback stand-in of the entity and picture
// services: the folder, the block-store line, the enriched paste and its
// author, the failure table, and the record and page rules.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "lib/fs/fs.hpp"
#include "lib/log/log.hpp"
#include "server/cards_forge/qid.hpp"
#include "server/intake/create_paste.hpp"
#include "server/model/records.hpp"
#include "server/model/spool.hpp"
#include "tests/support/dead_service.hpp"
#include "tests/support/loopback.hpp"
#include "tests/support/support.hpp"

namespace hd = quillory::handlers;
namespace fs = std::filesystem;

namespace {

// Turns QIDs into folders and pastes through the real handlers and reads the results back from
// disk. SetUp starts a loopback HTTP server and hands its address to the handlers through
// environment variables, so the server has to be up before the first enrichment. The server picks
// its answer by id, which makes the id a test passes the choice of scenario. Each entity request
// is also recorded in a vector the test can inspect. The QidRecord tests need no server: they call
// the record, number, page and folder functions directly.
const std::string kJpeg = std::string("\xFF\xD8\xFF\xE0", 4) + "jpeg body";
const std::string kPng = std::string("\x89PNG\r\n\x1A\n", 8) + "png body";

// The German label stands before the English one, so a reader that took the first label would give
// "DA de" and fail the test that expects Douglas Adams.
const char* kQ42 = R"({"labels":{"de":{"value":"DA de"},"en":{"language":"en","value":"Douglas Adams"}},
 "descriptions":{"en":{"value":"English writer"}},
 "claims":{"P625":[{"mainsnak":{"datavalue":{"value":{"latitude":51.5,"longitude":-0.1276}}}}],
  "P569":[{"mainsnak":{"datavalue":{"value":{"time":"+1952-03-11T00:00:00Z"}}}}],
  "P570":[{"mainsnak":{"datavalue":{"value":{"time":"+2001-05-11T00:00:00Z"}}}}],
  "P373":[{"mainsnak":{"datavalue":{"value":"Douglas Adams"}}}],
  "P18":[{"mainsnak":{"datavalue":{"value":"Douglas adams portrait.jpg"}}}]}})";

// The body is spliced in as JSON text without any check, and qid becomes the key under "entities".
// The key may differ from the id asked for, which is how the Q2 case is built.
std::string entity_of(const std::string& qid, const std::string& body) {
  return R"({"entities":{")" + qid + R"(":)" + body + "}}";
}

// The first handler keeps a reference to queries, so the vector must outlive the returned App and
// the server running it. Requests to the picture routes are not recorded.
qy::http::App standin(std::vector<std::string>& queries) {
  qy::http::Router r;
  r.get("/w/api.php", [&queries](qy::http::Request& req) {
    queries.push_back(req.query);
    const std::string id = req.query_value("ids").value_or("");
    if (id == "Q42") return qy::http::Response::json(200, entity_of("Q42", kQ42));
    if (id == "Q1") return qy::http::Response::json(200, entity_of("Q1", R"({"id":"Q1","missing":""})"));
    // The answer is well formed but keyed by Q999, so looking up the requested Q2 finds nothing.
    if (id == "Q2") return qy::http::Response::json(200, entity_of("Q999", "{}"));
    if (id == "Q3") return qy::http::Response::html(200, "<html>maintenance</html>");
    if (id == "Q4") return qy::http::Response::json(500, "{}");
    // 16u << 20 is 16,777,216 bytes, and the extra 10 push the body just over the limit. Blanks
    // alone are not valid JSON either, so the expected size error also shows that the limit is
    // applied before parsing.
    if (id == "Q5") return qy::http::Response::json(200, std::string((16u << 20) + 10, ' '));
    if (id == "Q6")
      return qy::http::Response::json(
          200, entity_of("Q6", R"({"labels":{},"claims":{"P18":[{"mainsnak":{"datavalue":{"value":"Error page.jpg"}}}]}})"));
    if (id == "Q7")
      return qy::http::Response::json(
          200, entity_of("Q7", R"({"labels":{"en":{"value":"Pic"}},"claims":{"P18":[{"mainsnak":{"datavalue":{"value":"a/b c.png"}}}]}})"));
    // Inside the raw string \n is a JSON escape, so parsing yields real line breaks. The second
    // line of the description imitates the metadata line that carries the page's CID.
    if (id == "Q8")
      return qy::http::Response::json(
          200, entity_of("Q8", R"({"labels":{"en":{"value":"Line one\nLine two"}},"descriptions":{"en":{"value":"x\nipfs_html_cid=bafyforged"}}})"));
    return qy::http::Response::json(404, "{}");
  });
  r.get("/wiki/Special:FilePath/{name}", [](qy::http::Request& req) {
    const std::string name(req.param("name").value_or(""));
    auto res = qy::http::Response::empty(302);
    // The name has to match exactly after decoding: a slash or space mangled on the way falls
    // through to the JPEG, and the Q7 test, which expects the PNG bytes, then fails. The bytes sit
    // behind a 302, so the client has to follow a relative Location to get them.
    res.set_header("Location", name == "a/b c.png" ? "/files/png" : name == "Error page.jpg" ? "/files/html" : "/files/jpeg");
    return res;
  });
  r.get("/files/jpeg", [](qy::http::Request&) { return qy::http::Response::bytes(200, kJpeg, "image/jpeg"); });
  r.get("/files/png", [](qy::http::Request&) { return qy::http::Response::bytes(200, kPng, "image/png"); });
  // The status is 200 on purpose: the status code alone cannot tell this page from a picture.
  r.get("/files/html", [](qy::http::Request&) { return qy::http::Response::html(200, "<html>no such file</html>"); });
  return qy::http::App(std::move(r));
}

class QidEnrich : public ::testing::Test {
 protected:
  void SetUp() override {
    home.apply_env();
    env.set("PASTE_BLOCK_POOL", "off");
    env.set("NFT_DIR", nft().string());
    server = std::make_unique<qy::testing::LoopbackServer>(standin(queries));
    // A fatal failure in SetUp makes gtest skip the test body, so no test runs against a server
    // that did not start.
    ASSERT_TRUE(server->started());
    env.set("QUILLORY_WIKIDATA_API", server->base_url() + "/w/api.php");
    // This address is both fetched from and printed: the picture request goes to it, and the
    // paste's Commons link starts with it. The Wikidata site below appears in the expected links,
    // while entity requests go to the API address.
    env.set("QUILLORY_COMMONS_SITE", server->base_url());
    env.set("QUILLORY_WIKIDATA_SITE", "https://wd.example");
  }
  fs::path nft() const { return home.root() / "nft"; }
  std::string spool() const { return home.spool().string(); }
  // An unreadable file gives a marker text, so an equality check fails with a readable message. A
  // check that something is absent would pass on the marker too, so pair it with one that needs
  // real content, as the Q6 case does.
  std::string file(const std::string& qid, const std::string& name) const {
    return qy::fs::read_file(nft() / qid / name).value_or("<missing>");
  }

  qy::testing::TestHome home;
  qy::testing::ScopedEnv env;
  // Declared before server on purpose: members are destroyed in reverse order, so the server goes
  // away before the vector its handler writes to.
  std::vector<std::string> queries;
  std::unique_ptr<qy::testing::LoopbackServer> server;
};

TEST_F(QidEnrich, PostedQidGivesFolderBlockLineAndAuthoredPaste) {
  // create_paste_as reaches the enrichment through this process-wide hook. It is cleared right
  // after the call and before the first ASSERT, because a failed ASSERT returns at once and would
  // leave the hook set for later tests.
  hd::set_qid_enrichment(hd::enrich_qid);
  qy::log::Capture logs;
  // The blanks and line breaks around Q42 check that the content is trimmed before it is taken for
  // a QID.
  auto r = hd::create_paste_as(quillory::model::Paste{.content = " \n Q42\n "}, spool(), "ivy");
  hd::set_qid_enrichment(nullptr);
  ASSERT_EQ(r.status, 200) << r.body;
  ASSERT_EQ(queries.size(), 1u);
  // The query is compared as sent, still encoded: %7C is the "|" between the list items.
  EXPECT_EQ(queries[0], "action=wbgetentities&ids=Q42&props=labels%7Cdescriptions%7Cclaims&languages=en%7Cmul&format=json");

  EXPECT_EQ(file("Q42", "source.jpg"), kJpeg);
  const std::string witness = "0459a3765ef762259f1e3b0124cffaf421278de79d2b3b7bc712c75a1787e7ec";
  const std::string lines =
      "name=Douglas Adams\ndescription=English writer\nwikidata=Q42\nborn=1952-03-11\ndied=2001-05-11\n"
      "lat=51.5\nlon=-0.1276\ncommons_category=Douglas Adams\nimage=Douglas adams portrait.jpg\nwitness=" + witness + "\n";
  const std::string meta = file("Q42", "metadata.rdfa");
  // The CID is matched by its first four characters only. The rest is cut out below and used to
  // build the expected link.
  ASSERT_TRUE(meta.starts_with(lines + "ipfs_html_cid=bafk")) << meta;
  ASSERT_TRUE(meta.ends_with("\n"));
  // "ipfs_html_cid=" is 14 characters long, so the CID starts 14 past the fixed lines. The length
  // drops one more, 15 in all, for the closing line break.
  const std::string cid = meta.substr(lines.size() + 14, meta.size() - lines.size() - 15);

  const std::string page = file("Q42", "index.html");
  // The base64 text is kJpeg itself: its 13 bytes encode to 20 characters, the last two of them
  // padding.
  EXPECT_NE(page.find("<img class=\"hero\" src=\"data:image/jpeg;base64,/9j/4GpwZWcgYm9keQ==\" alt=\"Douglas Adams\"/>\n"),
            std::string::npos);
  // The box reaches 0.005 degrees from the point on each side, longitude first: -0.1276 - 0.005 =
  // -0.1326 and 51.5 - 0.005 = 51.495. The long -0.12259999999999999 is the double sum -0.1276 +
  // 0.005 printed in full. The marker has latitude first.
  EXPECT_NE(page.find("src=\"https://www.openstreetmap.org/export/embed.html?bbox=-0.1326,51.495,-0.12259999999999999,51.505"
                      "&amp;layer=mapnik&amp;marker=51.5%2C-0.1276\"></iframe>\n<table>"),
            std::string::npos);
  EXPECT_NE(page.find("<code>" + witness + "</code>"), std::string::npos);

  auto answer = nlohmann::json::parse(r.body);
  const std::string stored = qy::fs::read_file(spool() + "/" + answer["id"].get<std::string>() + ".txt").value_or("");
  auto header = hd::read_paste_header_fields(stored);
  EXPECT_EQ(header["Author"], "ivy");
  // The paste repeats the whole metadata file under Data. That file ends in a line break, so the
  // one before "## Links" makes a blank line.
  const std::string content = "# Douglas Adams (Q42)\n\nEnglish writer\n\n## Data\n" + meta +
                              "\n## Links\n- Wikidata: https://wd.example/wiki/Q42\n- Commons: " + server->base_url() +
                              "/wiki/Category:Douglas Adams\n- HTML (IPFS): https://ipfs.io/ipfs/" + cid + "\n";
  EXPECT_NE(stored.find(content), std::string::npos) << stored;
  // The log line carries the first 16 of the witness's 64 characters.
  EXPECT_TRUE(logs.contains("enriched Q42: witness 0459a3765ef76225 dir " + (nft() / "Q42").string()));
}

TEST_F(QidEnrich, FailuresAnswerTheirErrorAndWriteNothing) {
  struct Case {
    std::string qid;
    int status;
    std::string error;
  };
  // The errors are prefixes: the JSON case, for one, goes on with the parser's own words.
  const Case cases[] = {
      {"Q1", 502, "wikidata: Q1 does not exist"},
      {"Q2", 502, "wikidata: no entity for Q2"},
      {"Q3", 502, "wikidata json: "},
      {"Q4", 502, "wikidata: HTTP 500 Internal Server Error"},
      {"Q5", 502, "wikidata: answer over 16 MiB"},
  };
  for (const auto& c : cases) {
    // A new capture per case keeps a message logged for an earlier QID from satisfying this check.
    qy::log::Capture logs;
    auto r = hd::enrich_qid(c.qid, spool(), "ivy");
    EXPECT_EQ(r.status, c.status) << c.qid;
    auto e = nlohmann::json::parse(r.body)["error"].get<std::string>();
    EXPECT_TRUE(e.starts_with(c.error)) << c.qid << ": " << e;
    EXPECT_TRUE(logs.contains("enrich " + c.qid + ": " + c.error)) << c.qid;
    // The folder itself must be absent, not just empty, so it may not be created until the entity
    // has been accepted.
    EXPECT_FALSE(fs::exists(nft() / c.qid)) << c.qid;
  }
  env.set("QUILLORY_WIKIDATA_API", qy::testing::dead_url() + "/w/api.php");
  auto down = hd::enrich_qid("Q42", spool(), "ivy");
  EXPECT_EQ(down.status, 502);
  EXPECT_TRUE(nlohmann::json::parse(down.body)["error"].get<std::string>().starts_with("wikidata: "));
  EXPECT_FALSE(fs::exists(nft() / "Q42"));
}

TEST_F(QidEnrich, PictureRulesAndOneLineValues) {
  // An HTML page answered 200 is no picture; a PNG keeps the name source.jpg.
  ASSERT_EQ(hd::enrich_qid("Q6", spool(), "ivy").status, 200);
  EXPECT_FALSE(fs::exists(nft() / "Q6" / "source.jpg"));
  EXPECT_EQ(file("Q6", "index.html").find("<img"), std::string::npos);
  // An entity without labels still succeeds and gets an empty heading. This also proves that the
  // page was written, which the check for a missing <img does not.
  EXPECT_NE(file("Q6", "index.html").find("<h1 property=\"schema:name\"></h1>"), std::string::npos);

  ASSERT_EQ(hd::enrich_qid("Q7", spool(), "ivy").status, 200);
  EXPECT_EQ(file("Q7", "source.jpg"), kPng);
  // The data URI has to name the real type even though the file in the folder ends in .jpg.
  EXPECT_NE(file("Q7", "index.html").find("src=\"data:image/png;base64,"), std::string::npos);

  // Line breaks in outside values cannot add metadata lines.
  ASSERT_EQ(hd::enrich_qid("Q8", spool(), "ivy").status, 200);
  const std::string meta = file("Q8", "metadata.rdfa");
  // Each line break became one space, so the imitated CID line stays inside the description.
  // Fields without a claim keep their key with an empty value, which keeps the set and order of
  // lines fixed.
  EXPECT_TRUE(meta.starts_with("name=Line one Line two\ndescription=x ipfs_html_cid=bafyforged\nwikidata=Q8\n"
                               "born=\ndied=\nlat=\nlon=\ncommons_category=\nimage=\n"
                               "witness=d7a2571b2c99265d3cfae35d472542fcbfd611b1204e3136a16e16367aa0bf04\n"))
      << meta;
}

TEST(QidRecord, ValuesPickedFromTheEntity) {
  struct Case {
    const char* entity;
    std::string label, born, image, category;
    bool coords;
  };
  // nlohmann::json sorts object keys, so "de" comes before "fr" whatever the text order, while
  // "mul" wins although "aa" sorts first. A label that is not a string is passed over. Dates lose
  // their leading plus signs and everything from the T on, but keep a minus. Values of the wrong
  // type and empty claim lists give empty text, and a latitude without a longitude gives neither.
  const Case cases[] = {
      {R"({"labels":{"fr":{"value":"F"},"de":{"value":"D"}}})", "D", "", "", "", false},
      {R"({"labels":{"mul":{"value":"M"},"aa":{"value":"A"}}})", "M", "", "", "", false},
      {R"({"labels":{"aa":{"value":1},"bb":{"value":"B"}}})", "B", "", "", "", false},
      {R"({"claims":{"P569":[{"mainsnak":{"datavalue":{"value":{"time":"+1952-03-11T00:00:00Z"}}}}]}})", "", "1952-03-11", "", "", false},
      {R"({"claims":{"P569":[{"mainsnak":{"datavalue":{"value":{"time":"++0500"}}}}]}})", "", "0500", "", "", false},
      {R"({"claims":{"P569":[{"mainsnak":{"datavalue":{"value":{"time":"-0044-03-15T00:00:00Z"}}}}]}})", "", "-0044-03-15", "", "", false},
      {R"({"claims":{"P18":[{"mainsnak":{"datavalue":{"value":7}}}],"P373":[]}})", "", "", "", "", false},
      {R"({"claims":{"P625":[{"mainsnak":{"datavalue":{"value":{"latitude":51.5}}}}]}})", "", "", "", "", false},
      {R"({"claims":{"P625":[{"mainsnak":{"datavalue":{"value":{"latitude":40,"longitude":-3}}}}]}})", "", "", "", "", true},
  };
  for (const auto& c : cases) {
    auto r = hd::qid_record_from_entity(nlohmann::json::parse(c.entity), "Q1");
    EXPECT_EQ(r.label, c.label) << c.entity;
    EXPECT_EQ(r.born, c.born) << c.entity;
    EXPECT_EQ(r.image, c.image) << c.entity;
    EXPECT_EQ(r.commons_category, c.category) << c.entity;
    EXPECT_EQ(r.lat.has_value(), c.coords) << c.entity;
    EXPECT_EQ(r.lon.has_value(), c.coords) << c.entity;
  }
  // Numbers come out in plain decimals: 40.0 loses its fraction, and 1e-7 is written out rather
  // than with an exponent.
  for (auto [v, text] : {std::pair{51.5, "51.5"}, {-0.1276, "-0.1276"}, {40.0, "40"}, {1e-7, "0.0000001"}})
    EXPECT_EQ(hd::number_text(v), text);
}

TEST(QidRecord, PageWithoutPictureOrCoordinates) {
  qy::testing::ScopedEnv env;
  env.set("QUILLORY_WIKIDATA_SITE", "https://wd.example/");
  hd::QidRecord r;
  r.qid = "Q9";
  r.label = "A<&";
  const std::string page = hd::qid_page(r, "w", std::nullopt);
  EXPECT_TRUE(page.starts_with("<!DOCTYPE html>\n<html lang=\"en\" prefix=\"schema: http://schema.org/\">\n<head>"
                               "<meta charset=\"UTF-8\"><meta name=\"viewport\" content=\"width=device-width,"
                               "initial-scale=1\"><title>A&lt;&amp;</title><style>*{margin:0;"));
  // The expected ending covers the whole body, so it also proves that no picture or map slipped
  // in. Without coordinates the cell still holds the comma between two empty values.
  EXPECT_TRUE(page.ends_with(
      "a{color:#0ff}</style></head>\n<body typeof=\"schema:CreativeWork\">\n<h1 property=\"schema:name\">A&lt;&amp;</h1>\n"
      "<p property=\"schema:description\"></p>\n<table><tr><td>Wikidata</td><td><a href=\"https://wd.example/wiki/Q9\">Q9"
      "</a></td></tr><tr><td>Born</td><td></td></tr><tr><td>Died</td><td></td></tr><tr><td>Coordinates</td><td>, "
      "</td></tr><tr><td>Witness</td><td><code>w</code></td></tr></table>\n<div class=\"footer\">NFT Data Layer &bull; "
      "zkTLS Witnessed</div>\n</body></html>\n"))
      << page;
}

// An empty value counts as unset here, unlike PELMOR_URL in the registry client, where an empty
// value is kept.
TEST(QidRecord, EmptyOrUnsetNftDirTakesTheBuiltInRoot) {
  qy::testing::ScopedEnv env;
  const std::string root = "/mnt/data1/time-2026/03-march/13/nft_enriched";
  env.set("NFT_DIR", "");
  EXPECT_EQ(hd::nft_dir(), root);
  env.unset("NFT_DIR");
  EXPECT_EQ(hd::nft_dir(), root);
  env.set("NFT_DIR", "/x/nft");
  EXPECT_EQ(hd::nft_dir(), "/x/nft");
}

}  // namespace
