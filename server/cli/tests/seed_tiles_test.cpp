/*
 * Runs seed-web-tiles over a small nginx tree and checks the documents it derives, the pastes and
 * index rows it stores, and what it leaves alone. The SeedTree fixture writes one proxy location
 * per file, so each .conf file yields one document whose name and port can be predicted. Tests
 * pass the tree with --dirs and take the spool from --spool or UUCP_SPOOL, then compare the
 * printed report with the files in the spool. The dry runs and the refused runs must leave no
 * paste behind.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "server/cli/runners.hpp"
#include "server/cli/tests/run_words.hpp"
#include "server/model/index.hpp"
#include "tests/support/support.hpp"

namespace fs = std::filesystem;

namespace {

quillory::RunOutcome seed(const std::vector<std::string>& args, quillory::Output& out) {
  return quillory::testing::run_words({"seed-web-tiles"}, args, out);
}

using qy::testing::slurp;

// Three proxy locations, one file each: three tiles and three documents.
struct SeedTree : ::testing::Test {
  qy::testing::TestHome home;
  std::string spool;
  fs::path services;
  // The environment is applied first so that UUCP_SPOOL points at this test's own spool when the
  // option is left out. Each stream is a temporary that closes at the end of its statement, so the
  // files are complete before a test reads them.
  void SetUp() override {
    home.apply_env();
    spool = home.spool().string();
    services = home.root() / "nginx" / "services.d";
    fs::create_directories(services);
    for (auto [name, port] : {std::pair{"app", 9000}, {"blog", 9001}, {"docs", 9002}})
      std::ofstream(services / (std::string(name) + ".conf"))
          << "location / { proxy_pass http://127.0.0.1:" << port << "/; }\n";
  }
  std::string conf(const char* name) const { return (services / (std::string(name) + ".conf")).string(); }
  // Counts the spool's entries except the index lock file, which is a by-product of locking and
  // not a stored document.
  std::size_t spool_files() const {
    std::size_t n = 0;
    for (const auto& e : fs::directory_iterator(home.spool())) n += e.path().filename() != ".index.lock";
    return n;
  }
};

}  // namespace

// "tile" comes first even when the tags hold it later, and repeats are dropped in order of first
// appearance: web, tile, nginx, web, nginx becomes tile, web, nginx.
TEST(SeedKeywords, TileFirstAndEachOnce) {
  using V = std::vector<std::string>;
  EXPECT_EQ(quillory::seed_keywords({}), V{"tile"});
  EXPECT_EQ(quillory::seed_keywords({"web", "tile", "nginx", "web", "nginx"}), (V{"tile", "web", "nginx"}));
}

TEST_F(SeedTree, DryRunListsTheDocumentsAndStoresNothing) {
  quillory::Output out;
  // --dirs takes several trees separated by colons. A tree that doesn't exist becomes a note at
  // the end of the report and does not fail the run.
  ASSERT_TRUE(seed({"--spool", spool, "--dirs", services.string() + ":" + (home.root() / "absent").string(),
                    "--dry-run"},
                   out));
  // "(dry run)" stands in the column where a real run prints the paste id, since no id exists yet.
  EXPECT_EQ(out.out(),
            "(dry run)  app  tile: app\n"
            "(dry run)  blog  tile: blog\n"
            "(dry run)  docs  tile: docs\n" +
                spool + ": 3 document(s) from 3 surface(s) (dry run)\n"
                "note: nginx tree not found: " + (home.root() / "absent").string() + "\n");
  EXPECT_EQ(spool_files(), 0u);
}

// Only app.conf is kept, so the report has a single row. The expected size is computed from the
// full text because the text holds the temporary path, whose length varies. The size is in UTF-8
// bytes, so the arrow counts as three and the globe as four. Any change to indentation, member
// order or a trailing line feed in the stored form changes this number.
TEST_F(SeedTree, DryRunJsonCountsTheBytesOfTheDocument) {
  fs::remove(conf("blog"));
  fs::remove(conf("docs"));
  const std::string f = conf("app");
  // The document as it would be stored: pretty, its own member order.
  const std::string doc = "{\n"
                          "  \"protocol\": \"jolv-tile/1\",\n"
                          "  \"name\": \"app\",\n"
                          "  \"title\": \"🌐 /\",\n"
                          "  \"version\": \"0.1.0\",\n"
                          "  \"description\": \"nginx services · / http · " + f + ":1\",\n"
                          "  \"provider\": {\n"
                          "    \"kind\": \"http\",\n"
                          "    \"base\": \"http://127.0.0.1:9000\",\n"
                          "    \"timeout_ms\": 30000\n"
                          "  },\n"
                          "  \"a11y\": [],\n"
                          "  \"tags\": [\n"
                          "    \"web\",\n"
                          "    \"nginx\",\n"
                          "    \"services\",\n"
                          "    \"generated\"\n"
                          "  ],\n"
                          "  \"source\": \"" + f + "\",\n"
                          "  \"hydration\": [\n"
                          "    {\n"
                          "      \"id\": \"nginx\",\n"
                          "      \"status\": \"declared\",\n"
                          "      \"evidence\": [\n"
                          "        \"" + f + ":1 location / → http://127.0.0.1:9000\"\n"
                          "      ],\n"
                          "      \"note\": \"\"\n"
                          "    }\n"
                          "  ]\n"
                          "}";
  quillory::Output out;
  ASSERT_TRUE(seed({"--dirs", services.string(), "--dry-run", "--json"}, out));  // spool from UUCP_SPOOL
  // The proxy target's closing slash is gone from the base address in the document. The row has a
  // null id and a byte count; a stored row has a real id and no byte count.
  EXPECT_EQ(out.out(), "{\"dry_run\":true,\"notes\":[],\"spool\":\"" + spool + "\",\"stored\":[{\"bytes\":" +
                           std::to_string(doc.size()) +
                           ",\"id\":null,\"name\":\"app\",\"provider\":\"http\",\"title\":\"tile: app\"}],"
                           "\"surfaces\":1}\n");
}

TEST_F(SeedTree, StoresEachDocumentAsAPasteAndFindsThemAgain) {
  quillory::Output out;
  ASSERT_TRUE(seed({"--dirs", services.string(), "--json"}, out));
  // ordered_json keeps the members as they were printed, so the key check below covers their order
  // as well as their names.
  auto j = nlohmann::ordered_json::parse(out.out());
  ASSERT_EQ(j["stored"].size(), 3u);
  std::vector<std::string> ids;
  for (const auto& row : j["stored"]) {
    std::vector<std::string> keys;
    for (const auto& [k, v] : row.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "provider", "title"}));
    ids.push_back(row["id"].get<std::string>());
  }
  EXPECT_EQ(j["stored"][1]["name"], "blog");
  EXPECT_EQ(j["surfaces"], 3);
  EXPECT_EQ(j["dry_run"], false);

  auto rows = quillory::handlers::read_index_entries(spool);
  // Index rows stand in the order of the report, which lets ids[0] be matched with rows[0].
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].id, ids[0]);
  EXPECT_EQ(rows[0].title, "tile: app");
  EXPECT_EQ(rows[0].author, "");
  // The paste's keywords are "tile" followed by the document's own tags.
  EXPECT_EQ(rows[0].keywords, (std::vector<std::string>{"tile", "web", "nginx", "services", "generated"}));
  const std::string file = slurp(home.spool() / rows[0].filename);
  // The blank line ends the paste header, and the document must start right after it.
  EXPECT_NE(file.find("\n\n{\n  \"protocol\": \"jolv-tile/1\",\n  \"name\": \"app\",\n"), std::string::npos) << file;

  // A second run stores nothing new and names the same pastes.
  quillory::Output again;
  ASSERT_TRUE(seed({"--dirs", services.string()}, again));
  EXPECT_EQ(again.out(), ids[0] + "  app  tile: app\n" + ids[1] + "  blog  tile: blog\n" + ids[2] +
                             "  docs  tile: docs\n" + spool + ": 3 document(s) from 3 surface(s)\n");
  // Still three rows: the repeated run found the existing pastes and printed their ids without
  // appending to the index.
  EXPECT_EQ(quillory::handlers::read_index_entries(spool).size(), 3u);
}

TEST_F(SeedTree, ABlankSpoolIsRefusedAndNothingIsWritten) {
  const fs::path cwd = fs::current_path();
  // A blank spool used as a path would be relative to the working directory. Moving into the
  // test's home makes such a stray index.jsonl appear where the last check looks for it. The
  // working directory belongs to the whole process, so it is put back for the tests that follow.
  fs::current_path(home.root());
  for (const char* value : {"", "  "}) {
    qy::testing::ScopedEnv env;
    env.set("UUCP_SPOOL", value);
    quillory::Output out;
    auto r = seed({"--dirs", services.string()}, out);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "no destination spool: pass --spool or set UUCP_SPOOL");
    EXPECT_EQ(out.out(), "");
    // A blank --spool is refused like a blank variable.
    auto blank = seed({"--dirs", services.string(), "--spool", ""}, out);
    EXPECT_FALSE(blank);
  }
  fs::current_path(cwd);
  EXPECT_EQ(spool_files(), 0u);
  EXPECT_FALSE(fs::exists(home.root() / "index.jsonl"));
}
