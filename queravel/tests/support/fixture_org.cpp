/*
 * Builds the git mirrors and the canned GitHub answers for a whole queue run from one OrgSpec.
 * Both halves take their names from fixture_name, so mirror directories and listed repositories
 * match by index. The git work is done first, then one loop fills the listing pages and registers
 * the answers for each selected repository.
 */
#include "queravel/tests/support/fixture_org.hpp"

#include <stdexcept>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "queravel/base/gitcmd.hpp"

namespace queravel::testing {

namespace fs = std::filesystem;

namespace {

// The identity is passed with -c on each call, so commits work on a machine without any git
// configuration. A non-zero exit becomes an exception, which stops the setup at the first failing
// command.
void git(const std::vector<std::string>& args) {
  std::vector<std::string> full = {"-c", "user.name=Queue Test", "-c", "user.email=q@example.invalid"};
  full.insert(full.end(), args.begin(), args.end());
  auto o = gitcmd::run(full, std::nullopt, std::chrono::seconds(60));
  if (o.code != 0) throw std::runtime_error("git " + args.front() + ": " + o.stderr);
}

}  // namespace

std::string fixture_name(int i, const OrgSpec& spec) {
  // This test comes first, so with 120 selected, index 120 is "go120" although it is divisible by
  // ten.
  if (i >= spec.selected) return fmt::format("go{:03}", i);
  return i % 10 == 0 ? fmt::format("mcp-{:03}", i) : fmt::format("r{:03}", i);
}

void make_fixture_org(const fs::path& work, const fs::path& mirror_dir, GithubStandin& hub,
                      const OrgSpec& spec) {
  const fs::path up = work / "upstream";
  const fs::path base = work / "base.git";
  git({"init", "-q", "-b", "main", up.string()});
  git({"-C", up.string(), "commit", "-q", "--allow-empty", "-m", "first"});
  // Cloning once and copying the result spares a clone per mirror. The copies keep the remote URL
  // of the clone, so all of them fetch from the same upstream.
  git({"clone", "-q", "--mirror", up.string(), base.string()});
  fs::create_directories(mirror_dir);
  for (int i = 0; i < spec.mirrored && i < spec.selected; ++i)
    fs::copy(base, mirror_dir / fixture_name(i, spec), fs::copy_options::recursive);
  // This commit must come after the copies, otherwise they would already contain it and a fetch
  // would bring nothing.
  git({"-C", up.string(), "commit", "-q", "--allow-empty", "-m", "second"});

  nlohmann::json page = nlohmann::json::array();
  int page_no = 1;
  // Page numbers start at 1 and rise with each flush. The page is reset to an empty array, not
  // null, so that a page without entries is sent as "[]".
  auto flush = [&] {
    hub.answer(fmt::format("/orgs/orvanel/repos?per_page=100&page={}&sort=pushed", page_no++),
               Answer{200, page.dump(), {}, "4321"});
    page = nlohmann::json::array();
  };
  for (int i = 0; i < spec.listed; ++i) {
    const std::string name = fixture_name(i, spec);
    const std::string full = "orvanel/" + name;
    const bool selected = i < spec.selected;
    // With 120 selected these are 5, 25, 45, 65, 85 and 105, none of which has an "mcp-" name.
    const bool fork = selected && i % 20 == 5;
    page.push_back({{"name", name},
                    {"full_name", full},
                    {"language", !selected ? "Go" : i % 10 == 0 ? "Shell" : "Rust"},
                    {"fork", fork},
                    {"pushed_at", fmt::format("2026-11-{:02}T00:00:00Z", 1 + i % 28)},
                    {"default_branch", "main"}});
    if (page.size() == 100) flush();
    // Unselected repositories are only listed; no answers are registered for their pull requests
    // or forks.
    if (!selected) continue;
    const int prs = i == 1 ? 3 : i == 2 ? 1 : 0;
    nlohmann::json list = nlohmann::json::array();
    for (int p = 0; p < prs; ++p)
      list.push_back({{"number", 10 + p}, {"title", fmt::format("Change {}", p)}, {"updated_at", "2026-11-20T00:00:00Z"}});
    hub.answer(fmt::format("/repos/{}/pulls?state=open&per_page=100", full), Answer{200, list.dump()});
    if (fork) {
      hub.answer("/repos/" + full, Answer{200, R"({"parent":{"full_name":"upstream/)" + name +
                                                   R"(","default_branch":"main"}})"});
      hub.answer(fmt::format("/repos/upstream/{}/compare/main...orvanel:main", name),
                 Answer{200, R"({"behind_by":1,"ahead_by":0,"status":"behind"})"});
    } else {
      hub.answer(fmt::format("/repos/{}/forks?sort=newest&per_page=5", full), Answer{200, "[]"});
    }
  }
  // With 130 listed this sends the remaining 30 as page 2. With exactly 200 it sends an empty page
  // 3.
  flush();  // the last page holds fewer than 100, which ends the paging
}

}  // namespace queravel::testing
