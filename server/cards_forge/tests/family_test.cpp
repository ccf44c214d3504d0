// The card family's plug-ins: their exact strings, the execute convention
// and each plug-in's own actions.
#include <gtest/gtest.h>

#include <functional>

#include "server/cards_forge/cards.hpp"
#include "server/tiles/plugin.hpp"

namespace {

namespace p = quillory::plugins;
using quillory::plugin::PluginInput;
using quillory::plugin::PluginOutput;

// One row per plug-in, holding what it must report about itself. The key is the part after "is_"
// in its detect answer. It is kept apart from the name because they can differ: "pr-queue" answers
// under "is_pr_queue".
struct Family {
  // A factory instead of an instance, so each test starts with a new plug-in.
  std::function<std::unique_ptr<quillory::plugin::Plugin>()> make;
  std::string name, version, description, key;
  std::string matching;  // a text its detector takes
};

// The table is built on the first call and then shared by reference. A new plug-in gets the common
// checks below simply by adding its row here.
const std::vector<Family>& family() {
  static const std::vector<Family> rows = {
      {p::pipelight::make_plugin, "pipelight", "0.2.0",
       "Interactive pipelight pipeline tile — starts pipelines via the pipeline API", "pipelight", "[[pipelines]]"},
      {p::git::make_plugin, "git", "0.1.0", "Git repository — browse commits, branches, diffs", "git", "diff --git a b"},
      {p::forgejo::make_plugin, "forgejo", "0.1.0", "Forgejo Git forge — issues, pull requests, repositories",
       "forgejo", "see /pull/3"},
      {p::pipelite::make_plugin, "zozodira", "0.1.0", "CI/CD pipeline — stages, jobs, and status display", "zozodira",
       "[[pipelite]]"},
      {p::sops::make_plugin, "sops", "0.1.0", "SOPS secrets — age/GPG encrypted secrets for deployment configs",
       "sops", "ENC[AES256]"},
      {p::ghzone::make_plugin, "ghzone", "0.1.0", "GitHub zone — live status preview of the chrooted action API",
       "ghzone", "at fd00:64:4::1"},
      {p::selinux::make_plugin, "selinux", "0.1.0",
       "SELinux policy store — loaded modules and enforcement, live from the zone API", "selinux", "neverallow x"},
      {p::restore::make_plugin, "restore", "0.1.0",
       "Restore approval — a paste that lists items to restore and records the approved subset", "restore",
       "[[restore-approval]]\na.git\t/srv/a.git\n"},
      {p::vantre::make_plugin, "vantre", "0.1.0",
       "vantre SELinux pipeline — recorded bench, generated policy, audit chain", "vantre", "audit_7.cbor"},
      {p::pr_queue::make_plugin, "pr-queue", "0.1.0",
       "PR queue — ranked open PRs, Actions verdict, security read, dispatch", "pr_queue", "pr-queue://x"},
      {p::pipeline::make_plugin, "pipeline", "0.1.0",
       "Pipeline — one named pipeline's status/run card (starts go through the pipeline API)", "pipeline",
       "[[pipeline]]"},
      {p::deck::make_plugin, "deck", "0.1.0",
       "Collectors' deck — the yeb export distribution (source+binary posts) as NFT-style cards: overt links, "
       "covert hashes",
       "deck", "[[deck]]"},
  };
  return rows;
}

// Executes one call and hands back its map. An unknown or refused action is still a value, so the
// check here fails only when execute returns an error; the caller then gets an empty map to
// compare.
PluginOutput run(quillory::plugin::Plugin& plugin, std::string content, std::map<std::string, std::string> params) {
  PluginInput in;
  in.id = "20250101_000000_t_abcdefghijkl";
  in.content = std::move(content);
  in.content_type = "text/plain";
  in.params = std::move(params);
  auto out = plugin.execute(in);
  EXPECT_TRUE(out.has_value()) << plugin.name();
  return out.value_or(PluginOutput{});
}

TEST(CardFamily, NamesVersionsAndDescriptions) {
  for (const auto& f : family()) {
    auto plugin = f.make();
    EXPECT_EQ(plugin->name(), f.name);
    EXPECT_EQ(plugin->version(), f.version) << f.name;
    EXPECT_EQ(plugin->description(), f.description) << f.name;
  }
}

// Each plug-in gets four texts: one that misses, one that matches, the match behind bytes that are
// not UTF-8, and the match inside a stored file's header.
TEST(CardFamily, DetectConvention) {
  for (const auto& f : family()) {
    auto plugin = f.make();
    std::string key = "is_" + f.key;
    // No action means detect; a miss answers only the verdict.
    EXPECT_EQ(run(*plugin, "nothing here", {}), (PluginOutput{{key, "false"}})) << f.name;
    auto hit = run(*plugin, f.matching, {{"action", "detect"}, {"base_path", "/b"}});
    // The size is checked before the lookups below, because operator[] inserts a missing key and
    // would hide an absent tile_html behind a count of 2. The two keys are the verdict and the
    // card.
    EXPECT_EQ(hit.size(), 2u) << f.name;
    EXPECT_EQ(hit[key], "true") << f.name;
    EXPECT_FALSE(hit["tile_html"].empty()) << f.name;
    // Content that is not UTF-8 is read with U+FFFD in place of the bad bytes.
    auto lossy = run(*plugin, "\xff\xfe " + f.matching, {});
    // The bad bytes and a space stand ahead of the matching text, so each row's text must also
    // match when it does not open the paste.
    EXPECT_EQ(lossy[key], "true") << f.name;
    EXPECT_NE(lossy["tile_html"].find("<"), std::string::npos) << f.name;
    // The stored file's header block is not the paste's text.
    auto stored = run(*plugin, "--- p ---\nTitle: " + f.matching + "\n\nplain words\n", {});
    EXPECT_EQ(stored, (PluginOutput{{key, "false"}})) << f.name;
  }
}

TEST(CardFamily, UnknownActionsAreAnswersNotFailures) {
  for (const auto& f : family()) {
    if (f.name == "restore") continue;  // answers every call as detect
    auto plugin = f.make();
    // An action that is present but empty is unknown, while a missing one means detect. Names are
    // case-sensitive, so "Detect" is unknown as well. The content matches the detector in each
    // case, which shows that the action alone decides the answer.
    for (std::string action : {"Detect", "", "state", "merge"})
      EXPECT_EQ(run(*plugin, f.matching, {{"action", action}}),
                (PluginOutput{{"error", "unknown action: " + action}, {"status", "error"}}))
          << f.name << " " << action;
  }
}

TEST(CardFamily, OwnActions) {
  // These texts are compared in full. The refusals belong to actions a plug-in knows but does not
  // carry out, and they arrive under "output"; an action it does not know arrives under "error".
  // Both have status "error".
  const std::string git = "git actions disabled: no shell-out allowed";
  const std::string forge = "forgejo actions disabled: no shell-out allowed";
  const std::string zozo = "zozodira CLI actions disabled: no shell-out allowed";
  const std::string sops = "sops actions disabled: no shell-out allowed";
  const std::string pipe =
      "pipeline actions run through the pipeline API (see the pipelight tile); no shell-out from the web tier";
  const std::string delegated =
      "pipelight actions run in the pipeline API, not in the web tier: the tile's buttons call it directly and "
      "stream the run's own logs.";
  // Near misses sit beside the accepted names: forgejo knows "pull" but not "pulls", and sops
  // knows "encrypt" but not "Encrypt".
  struct Case {
    std::function<std::unique_ptr<quillory::plugin::Plugin>()> make;
    std::string action;
    PluginOutput want;
  } cases[] = {
      {p::git::make_plugin, "log", {{"output", git}, {"status", "error"}}},
      {p::git::make_plugin, "show", {{"output", git}, {"status", "error"}}},
      {p::git::make_plugin, "branches", {{"output", git}, {"status", "error"}}},
      {p::forgejo::make_plugin, "pull", {{"output", forge}, {"status", "error"}}},
      {p::forgejo::make_plugin, "pulls", {{"error", "unknown action: pulls"}, {"status", "error"}}},
      {p::forgejo::make_plugin, "repos", {{"output", forge}, {"status", "error"}}},
      {p::pipelite::make_plugin, "stages", {{"output", zozo}, {"status", "error"}}},
      {p::pipelite::make_plugin, "jobs", {{"output", zozo}, {"status", "error"}}},
      // The SOPS card's actions are refused, not reported as done.
      {p::sops::make_plugin, "encrypt", {{"output", sops}, {"status", "error"}}},
      {p::sops::make_plugin, "decrypt", {{"output", sops}, {"status", "error"}}},
      {p::sops::make_plugin, "verify", {{"output", sops}, {"status", "error"}}},
      {p::sops::make_plugin, "keys", {{"output", sops}, {"status", "error"}}},
      {p::sops::make_plugin, "Encrypt", {{"error", "unknown action: Encrypt"}, {"status", "error"}}},
      {p::pipeline::make_plugin, "run", {{"output", pipe}, {"status", "error"}}},
      {p::pipeline::make_plugin, "logs", {{"error", "unknown action: logs"}, {"status", "error"}}},
      {p::pr_queue::make_plugin, "dispatch", {{"error", "unknown action: dispatch"}, {"status", "error"}}},
      {p::ghzone::make_plugin, "state", {{"error", "unknown action: state"}, {"status", "error"}}},
  };
  for (const auto& c : cases) {
    auto plugin = c.make();
    // The content "x" is no match for these cards, so the actions answer without any detection
    // first. The extra "file" parameter must not change the answer.
    EXPECT_EQ(run(*plugin, "x", {{"action", c.action}, {"file", "prod.yaml"}}), c.want)
        << plugin->name() << " " << c.action;
  }
  // Pipelight delegates to the pipeline API under the base path, trailing
  // slashes dropped.
  struct Api {
    // An empty base gives a path from the root, and "/x//" loses both slashes, so the joined
    // address never contains a double one.
    std::string base, api;
  } apis[] = {{"", "/pipeline-api/pipelines"}, {"/x//", "/x/pipeline-api/pipelines"}, {"/p", "/p/pipeline-api/pipelines"}};
  for (const auto& a : apis)
    for (std::string action : {"list", "logs", "run", "status"}) {
      auto plugin = p::pipelight::make_plugin();
      // The status is "delegated" instead of "ok" or "error": nothing was run here, and "api"
      // tells the caller where to go. The four actions share one answer.
      EXPECT_EQ(run(*plugin, "x", {{"action", action}, {"base_path", a.base}}),
                (PluginOutput{{"api", a.api}, {"output", delegated}, {"status", "delegated"}}))
          << action << " " << a.base;
    }
  // Restore answers as detect whatever the action; the marker without an
  // item gives the verdict and no card.
  auto restore = p::restore::make_plugin();
  // The verdict needs only the marker, while the card needs a block that parses, and the parser
  // wants at least one item. The line "not an item" has no tabs, so the answer is "true" without
  // tile_html.
  EXPECT_EQ(run(*restore, "[[restore-approval]]\nnot an item\n", {{"action", "encrypt"}}),
            (PluginOutput{{"is_restore", "true"}}));
  // With one valid item added, the same unrelated action name yields the card.
  EXPECT_EQ(run(*restore, "[[restore-approval]]\na.git\t/srv/a.git\n", {{"action", "encrypt"}}).count("tile_html"), 1u);
}

}  // namespace
