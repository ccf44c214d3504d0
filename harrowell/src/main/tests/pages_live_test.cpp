// The built program over loopback with real checkouts and a planted GitHub
// cache: the home page from warming to the page, "/index.json?limit=2",
// "/repo?...&format=json" and "/dead?format=json", each checked by its
// members.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <nlohmann/json.hpp>

#include "harrowell/src/main/pages.hpp"
#include "harrowell/tests/support/ledger_tree.hpp"
#include "harrowell/tests/support/store_fixture.hpp"
#include "lib/http/client.hpp"
#include "tests/support/line_watch.hpp"
#include "tests/support/needs.hpp"
#include "tests/support/support.hpp"

namespace harrowell {
namespace {

using namespace std::chrono_literals;

// Joins the member names with a space after each, so one string comparison catches a missing,
// extra or renamed member. nlohmann::json keeps object members sorted by key, so the expected
// strings are alphabetical and end in a space.
std::string keys_of(const nlohmann::json& j) {
  std::string out;
  for (const auto& [k, v] : j.items()) out += k + " ";
  return out;
}

TEST(PagesLive, HomeIndexRepoAndDead) {
  QY_NEEDS_PROGRAM("git");
  testing::LedgerTree tree;
  // The one real checkout. Its path comes back later as the "dir" of the metadata, and its README
  // text is looked for in the rendered HTML.
  const std::string r = testing::git_checkout(tree, "time-2025/01-jan/01/r", {{"README.md", "# R\n\nthe r tool\n"}});
  tree.time_root("time-2025", {"01-jan/01/r"});
  tree.row({"checkout", "o", "r", r});
  // Enough rows that the first scan is likely still running when the
  // first request comes in (either answer is checked).
  for (int i = 0; i < 60000; ++i) tree.row({"checkout", "o", "m" + std::to_string(i), tree.at("none")});
  // The rows have to be added before this call, and the path it returns is what the program gets
  // as its master list.
  const auto master = tree.write();
  // Read once, so the star record and both dead-name times below are measured from the same
  // second.
  const std::uint64_t now = static_cast<std::uint64_t>(unix_now());
  // The ages give the day counts expected from "/dead": 2 * 86400 + 100 = 172900 seconds is two
  // whole days with 100 seconds over, hence 2, while 100 seconds is less than a day, hence 0. o/m7
  // has a ledger row whose path does not exist, and z/lost has no row, which gives the two
  // different statuses.
  testing::plant_github(tree, {{"o/r", R"({"stars":42,"fetched":)" + std::to_string(now) + "}"}},
                        {{"o/m7", now - 2 * 86400 - 100}, {"z/lost", now - 100}});
  std::filesystem::create_directories(tree.root() / "bin");
  std::filesystem::create_directories(tree.root() / "tools");
  qy::testing::put(tree.root() / "tools/onboard-a.sh", "# a \xE2\x80\x94 does a\n");

  const std::uint16_t port = qy::testing::free_port();
  qy::testing::SpawnOptions o;
  o.env = {"GITHUB_TOKEN=", "GH_TOKEN=", "PATH=" + (tree.root() / "bin").string() + ":/usr/bin:/bin"};
  o.watch_stdout = true;
  auto child = qy::testing::Child::start(
      HARROWELL_PROGRAM,
      {"serve", "--bind", "127.0.0.1", "--port", std::to_string(port), "--home", tree.root().string(), "--master-list",
       master.string(), "--tools", (tree.root() / "tools").string(), "--cache-dir", (tree.root() / "cache").string(),
       "--time-root-prefix", tree.prefix(), "--path", (tree.root() / "bin").string() + ":/usr/bin:/bin"},
      port, o);
  // Has to stop the test on failure, since the next lines dereference child.
  ASSERT_TRUE(child) << child.error();
  qy::http::Client client;
  const std::string base = child->base_url();

  std::string page;
  int warm = 0;
  // The loop ends in one of two ways: a page that is not the warming page is kept and breaks out,
  // or 30 seconds pass and page stays empty, which the starts_with assertion after the loop then
  // reports.
  for (auto until = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < until;) {
    auto a = client.get(base + "/");
    ASSERT_TRUE(a) << a.error().message;
    ASSERT_EQ(a->status, 200);
    ASSERT_EQ(a->header("content-type").value_or(""), "text/html; charset=utf-8");
    // The warming page has the same status and content type as the home page, so only its text
    // tells them apart.
    if (a->body.find("the first index scan is running") != std::string::npos) {
      EXPECT_NE(a->body.find("<meta http-equiv=\"refresh\" content=\"15\">"), std::string::npos);
      EXPECT_NE(a->body.find("<a href=\"/health\""), std::string::npos);
      ++warm;
      std::this_thread::sleep_for(5ms);
      continue;
    }
    page = a->body;
    break;
  }
  // Printed and not asserted, because a count of zero is valid when the scan finishes before the
  // first request.
  std::cerr << "warming pages before the home page: " << warm << "\n";
  ASSERT_TRUE(page.starts_with("<div class=\"harrowell\"")) << page.substr(0, 300);
  // 60000 generated rows plus the real o/r make 60001, and since every row names a different
  // repository, both figures agree.
  EXPECT_NE(page.find("60001 repos in the ledger (60001 rows)"), std::string::npos);
  EXPECT_NE(page.find("value=\"tool:onboard-a.sh\""), std::string::npos);
  EXPECT_NE(page.find("100 of 60001 rows shown"), std::string::npos);

  // The limit cuts only the list: shown and repos drop to 2, while total, onboarded and problems
  // still count the whole ledger, 1 + 60000 = 60001.
  auto idx = client.get(base + "/index.json?limit=2");
  ASSERT_TRUE(idx);
  ASSERT_EQ(idx->status, 200);
  auto doc = nlohmann::json::parse(idx->body);
  EXPECT_EQ(keys_of(doc),
            "generated github index_age_s ledger ledger_error ledger_rows meta onboarded problems repos shown tools total ");
  EXPECT_EQ(doc["shown"], 2);
  EXPECT_EQ(doc["repos"].size(), 2u);
  EXPECT_EQ(keys_of(doc["repos"][0]), "github meta mirror name owner path repo status url ");
  EXPECT_EQ(doc["total"], 60001);
  EXPECT_EQ(doc["onboarded"], 1);
  EXPECT_EQ(doc["problems"], 60000);
  EXPECT_EQ(doc["ledger"], master.string());
  EXPECT_EQ(doc["tools"][0]["name"], "onboard-a.sh");

  auto repo = client.get(base + "/repo?name=o/r&format=json");
  ASSERT_TRUE(repo);
  ASSERT_EQ(repo->status, 200) << repo->body;
  doc = nlohmann::json::parse(repo->body);
  EXPECT_EQ(keys_of(doc), "github github_readme ledger meta readme_html repo ");
  EXPECT_EQ(doc["repo"]["status"], "ONBOARDED");
  EXPECT_EQ(doc["meta"]["dir"], r);
  EXPECT_EQ(doc["meta"]["branch"], "main");
  EXPECT_EQ(doc["meta"]["commit"]["subject"], "first commit");
  EXPECT_EQ(doc["github"]["stars"], 42);
  EXPECT_TRUE(doc["github_readme"].is_null());
  // Only the rows of the requested repository are listed, one here out of 60001.
  EXPECT_EQ(doc["ledger"].size(), 1u);
  EXPECT_EQ(doc["ledger"][0]["present"], true);
  ASSERT_TRUE(doc["readme_html"].is_string());
  EXPECT_NE(doc["readme_html"].get<std::string>().find("the r tool"), std::string::npos);

  auto dead = client.get(base + "/dead?format=json");
  ASSERT_TRUE(dead);
  ASSERT_EQ(dead->status, 200);
  // Compared as raw text and not parsed, so the order of the names, the order of the members and
  // the compact spacing are all part of the check.
  EXPECT_EQ(dead->body,
            R"({"count":2,"names":[{"days_ago":2,"github":"https://github.com/o/m7","repo":"o/m7","status":"MISSING"},)"
            R"({"days_ago":0,"github":"https://github.com/z/lost","repo":"z/lost","status":"NOT_IN_LEDGER"}],"shown":2})");

  EXPECT_EQ(child->stop(), 0);
}

}  // namespace
}  // namespace harrowell
