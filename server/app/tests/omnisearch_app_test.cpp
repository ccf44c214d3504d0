// The federated search in the real program: installed at start-up (row 134
// answers), a builtin mount crawled through the server itself, the plan
// route reading the file the search wrote, and the page under BASE_PATH.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "lib/http/client.hpp"
#include "tests/support/support.hpp"

namespace {

// Runs one query through a started server whose only mount points back at its own /omnisearch
// page, so answering it makes the server fetch from itself. The plan id and commitment in that
// answer lead to the plan route, which must return the same plan. The page and the refusal of a
// blank query come last and need nothing from the search.
TEST(OmnisearchApp, SearchPlanAndPageThroughTheProgram) {
  qy::testing::TestHome home;
  auto mounts = home.root() / "mounts";
  std::filesystem::create_directories(mounts);
  // A builtin mount whose index page is the search page itself.
  std::ofstream(mounts / "self.json")
      << R"({"name":"self","title":"Self","provider":{"kind":"builtin","route":"/omnisearch"}})";
  // Nothing listens on this port, so the SPARQL part of the search fails while the answer as a
  // whole must still be 200 with the mount's result.
  qy::testing::ClosedPort sparql;
  // The port is picked before the start because JOLV_OMNISEARCH_SELF must already hold the
  // server's own address.
  auto port = qy::testing::free_port();
  std::string base = "http://127.0.0.1:" + std::to_string(port);
  qy::testing::SpawnOptions opts;
  opts.env = home.env();
  for (std::string e : {"BIND_ADDR=127.0.0.1:" + std::to_string(port), "JOLV_TILE_MOUNTS=" + mounts.string(),
                        "JOLV_OMNISEARCH_SELF=" + base, "JOLV_OMNISEARCH_PLAN_DIR=" + (home.root() / "plans").string(),
                        "JOLV_SPARQL_URL=http://127.0.0.1:" + std::to_string(sparql.port()) + "/api/sparql",
                        std::string("BASE_PATH=/b/"), std::string("TILES_DIR=")})
    opts.env.push_back(e);
  opts.output_file = home.root() / "server.log";
  opts.working_dir = home.root();
  auto server = qy::testing::Child::start(QL_QUILLORY_BIN, {}, port, opts);
  ASSERT_TRUE(server) << server.error();
  qy::http::Client client;

  auto r = client.get(base + "/api/omnisearch?q=planner+sparql");
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_EQ(r->status, 200) << r->body;
  auto a = nlohmann::json::parse(r->body);
  EXPECT_EQ(a["sources_total"], 1);
  EXPECT_EQ(a["sources_html_fallback"], 1);
  ASSERT_EQ(a["results"].size(), 1u) << r->body;
  EXPECT_EQ(a["results"][0]["title"], "OmniSearch — tiles, websites, SPARQL");
  EXPECT_EQ(a["results"][0]["cost_plan"]["step_id"], "html:self");
  // rfind with position 0 returns 0 only when the text starts with the prefix; the port after it
  // changes from run to run.
  EXPECT_EQ(a["sparql"]["error"].get<std::string>().rfind("sparql http://127.0.0.1:", 0), 0u);
  EXPECT_EQ(a["plan"]["steps"][2]["status"], "failed");

  auto plan = client.get(base + "/api/omnisearch/plan/" + a["plan"]["plan_id"].get<std::string>());
  ASSERT_TRUE(plan) << plan.error().message;
  EXPECT_EQ(plan->status, 200);
  auto stored = nlohmann::json::parse(plan->body);
  EXPECT_EQ(stored["executed"], false);
  // The answer carries the bare digest and the stored plan the same digest behind "sha256:".
  EXPECT_EQ(stored["commitment"], "sha256:" + a["commitment"].get<std::string>());

  for (const char* path : {"/omnisearch", "/tile/omnisearch"}) {
    auto page = client.get(base + path);
    ASSERT_TRUE(page) << page.error().message;
    EXPECT_EQ(page->status, 200) << path;
    // BASE_PATH was given as /b/, and the page must hold it without the trailing slash.
    EXPECT_NE(page->body.find("const bp = \"/b\";"), std::string::npos) << path;
  }
  // A plus sign in a query string stands for a space, so q is present but blank.
  auto refused = client.get(base + "/api/omnisearch?q=+");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 400);
}

}  // namespace
