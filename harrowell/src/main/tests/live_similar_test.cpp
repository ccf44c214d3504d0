// The built program over loopback answering /similar and /related over a
// ledger of real git checkouts and a mirror, with its cache directory in
// a temporary tree.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <nlohmann/json.hpp>

#include "harrowell/tests/support/ledger_tree.hpp"
#include "lib/http/client.hpp"
#include "tests/support/git_fixture.hpp"
#include "tests/support/needs.hpp"
#include "tests/support/support.hpp"

namespace harrowell {
namespace {

using namespace std::chrono_literals;
using qy::testing::GitRepo;

// Starts the real program over two checkouts with nearly the same README, a bare mirror and two
// rows whose directory does not exist. It waits out the first scan, then asks for similar names,
// name groups and README twins, and ends with the cache file that the service wrote.
TEST(LiveSimilar, AnswersOverGitCheckouts) {
  QY_NEEDS_PROGRAM("git");
  testing::LedgerTree tree;
  std::string readme = "# r\n\n";
  // Eighty different terms put the README above the 50-word minimum that /related reports below.
  // The same 80 is expected later as the word count, so the heading adds nothing to it.
  for (int i = 0; i < 80; ++i) readme += "term" + std::to_string(i) + " ";
  auto r = GitRepo::init(tree.root() / "co/r");
  r.commit("first", {{"README.md", readme}});
  auto rs = GitRepo::init(tree.root() / "co/r-rs");
  rs.commit("first", {{"README.md", readme + "more words here\n"}});
  // Cloned after the commit, so that the mirror has content.
  auto mirror = r.clone_bare(tree.root() / "mirrors/r.git");
  tree.row({"checkout", "o", "r", r.dir().string()});
  tree.row({"mirror", "o", "r", mirror.dir().string()});
  tree.row({"checkout", "o", "r-rs", rs.dir().string()});
  // Both rows at "none" can be compared by name alone, having no files to read.
  tree.row({"checkout", "p", "r", tree.at("none")});
  tree.row({"checkout", "q", "other", tree.at("none")});
  const auto master = tree.write();
  std::filesystem::create_directories(tree.root() / "tools");
  // The path is only named here. The test leaves it to the program to create it.
  const auto cache = tree.root() / "cache";

  const std::uint16_t port = qy::testing::free_port();
  qy::testing::SpawnOptions o;
  o.env = {"GITHUB_TOKEN=", "GH_TOKEN=", "PATH=/usr/bin:/bin"};
  auto child = qy::testing::Child::start(
      HARROWELL_PROGRAM,
      {"serve", "--bind", "127.0.0.1", "--port", std::to_string(port), "--home", tree.root().string(), "--master-list",
       master.string(), "--tools", (tree.root() / "tools").string(), "--cache-dir", cache.string(),
       "--time-root-prefix", tree.prefix(), "--path", "/usr/bin:/bin"},
      port, o);
  ASSERT_TRUE(child) << child.error();
  qy::http::Client client;
  const std::string base = child->base_url();

  // The first answers may still be "warming".
  std::optional<qy::http::ClientResponse> named;
  // At most 1000 tries with 10 ms between them, so about ten seconds plus the time of the
  // requests. Only the 503 is retried; any other status ends the loop and is judged below.
  for (int i = 0; i < 1000; ++i) {
    auto got = client.get(base + "/similar?name=o/r&format=json");
    ASSERT_TRUE(got) << got.error().message;
    if (got->status != 503) {
      named = std::move(*got);
      break;
    }
    EXPECT_EQ(got->body, R"({"error":"warming: the first index scan is still running","status":"error"})");
    std::this_thread::sleep_for(10ms);
  }
  // Fails here if each try was answered with the warming text.
  ASSERT_TRUE(named);
  ASSERT_EQ(named->status, 200) << named->body;
  auto j = nlohmann::json::parse(named->body);
  EXPECT_EQ(j["repo"], "o/r");
  EXPECT_EQ(j["meta"]["dir"], r.dir().string());
  // The two are p/r and o/r-rs. The mirror row of o/r itself and the unrelated q/other must not be
  // offered.
  ASSERT_EQ(j["candidates"].size(), 2u);
  // A name alone scores the name; the checkout also measured below it.
  EXPECT_EQ(j["candidates"][0]["repo"], "p/r");
  EXPECT_EQ(j["candidates"][1]["repo"], "o/r-rs");
  EXPECT_EQ(j["candidates"][1]["readme"], "README.md");

  auto groups = client.get(base + "/similar?format=json");
  ASSERT_TRUE(groups);
  auto g = nlohmann::json::parse(groups->body);
  ASSERT_EQ(g["groups"].size(), 1u);
  EXPECT_EQ(g["groups"][0]["name"], "r");
  // The rows named "r" are the checkout and the mirror of o/r, and p/r. "r-rs" is a different
  // name, and "other" occurs once and so forms no group.
  EXPECT_EQ(g["groups"][0]["count"], 3);

  auto page = client.get(base + "/similar");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_NE(page->body.find("<title>🔁 Duplicate names in the ledger</title>"), std::string::npos);

  auto related = client.get(base + "/related?format=json");
  ASSERT_TRUE(related);
  EXPECT_EQ(related->status, 200);
  auto rel = nlohmann::json::parse(related->body);
  EXPECT_EQ(rel["close"], 12);
  EXPECT_EQ(rel["min_words"], 50);
  // Only the key is checked, not how far the work has come.
  EXPECT_TRUE(rel["fingerprints"].contains("state"));
  auto twins = client.get(base + "/related?name=o/r&format=json");
  ASSERT_TRUE(twins);
  EXPECT_EQ(twins->status, 200) << twins->body;
  EXPECT_EQ(nlohmann::json::parse(twins->body)["words"], 80);

  // ensure stored what it read.
  auto stored = nlohmann::json::parse(qy::testing::slurp(cache / "meta.json"));
  EXPECT_EQ(stored["repos"]["o/r"]["dir"], r.dir().string());
  EXPECT_EQ(child->stop(), 0);
}

}  // namespace
}  // namespace harrowell
