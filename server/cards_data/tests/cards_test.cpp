// The card plug-ins without outside calls: the execute convention, each
// card's actions and detectors, and the escaping of every renderer.
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/cards_data/cards.hpp"

namespace {

using quillory::plugin::PluginInput;
using quillory::plugin::PluginOutput;
namespace p = quillory::plugins;

// Runs one execute call with a fixed text/plain content type. A failed execute is recorded by
// EXPECT_TRUE without ending the test, and the caller then gets an empty map, so its comparisons
// fail instead of dereferencing an absent result.
PluginOutput run(quillory::plugin::Plugin& plugin, std::string content, std::map<std::string, std::string> params,
                 std::string id = "20260101_x") {
  PluginInput in;
  in.id = std::move(id);
  in.content = std::move(content);
  in.content_type = "text/plain";
  in.params = std::move(params);
  auto r = plugin.execute(in);
  EXPECT_TRUE(r.has_value());
  return r ? *r : PluginOutput{};
}

struct Made {
  std::string name;
  // A plain function pointer, so a row can build a fresh plug-in on demand and the table itself
  // owns none.
  std::unique_ptr<quillory::plugin::Plugin> (*make)();
  std::string hit;  // a text that fires the detector
};

// The table is built on the first call and shared by const reference afterwards. The convention
// test walks all of it, while the fixed-answer test looks plug-ins up by name, so a plug-in used
// there needs a row here.
const std::vector<Made>& conventional() {
  static const std::vector<Made> v = {
      {"screenshot", &p::screenshot::make_plugin, "[[screenshot]]"},
      {"goap", &p::goap::make_plugin, "GOAP Plan"},
      {"lirrow", &p::lirrow::make_plugin, "zantor-launch"},
      {"task", &p::task::make_plugin, "TODO"},
      {"task-enricher", &p::task_enricher::make_plugin,
       R"({"tile":"task-enricher","plugin":{"name":"task-enricher","version":"1"},"ops":[{"name":"document"}]})"},
      {"provenor", &p::provenor::make_plugin, "provenor"},
      {"planner", &p::planner::make_plugin, "oracle"},
      {"textdex", &p::textdex::make_plugin, "[[textdex]]"},
      {"github", &quillory::github_refs::make_plugin, "see https://github.com/o/r/pull/7"},
      {"repo-onboard", &p::repo_onboard::make_plugin, R"({"tile":"repo-onboard"})"},
      {"doredorev", &p::doredorev::make_plugin, "cargo-doredorevs"},
  };
  return v;
}

// Builds the name of the detect member from the plug-in name. Hyphens become underscores, so
// "task-enricher" gives "is_task_enricher".
std::string key_of(const std::string& name) {
  std::string k = "is_" + name;
  for (char& c : k)
    if (c == '-') c = '_';
  return k;
}

TEST(CardConvention, DetectIsTheDefaultAndUnknownActionsAreNormalAnswers) {
  for (const auto& m : conventional()) {
    auto plugin = m.make();
    EXPECT_EQ(plugin->name(), m.name);
    // No action: detect. A miss answers only the detect member.
    auto miss = run(*plugin, "nothing here", {});
    // The whole map is compared, so an additional member on a miss, such as tile_html, fails the
    // test.
    PluginOutput want_miss{{key_of(m.name), "false"}};
    // github reports its count of references even on a miss, as the string "0".
    if (m.name == "github") want_miss["refs"] = "0";
    EXPECT_EQ(miss, want_miss) << m.name;
    auto hit = run(*plugin, m.hit, {{"action", "detect"}});
    EXPECT_EQ(hit[key_of(m.name)], "true") << m.name;
    // operator[] adds an empty string for an absent key, so a missing tile_html fails here just as
    // an empty one does.
    EXPECT_FALSE(hit["tile_html"].empty()) << m.name;
    // The capital letter matters: lirrow and doredorev both know "health", so this also shows that
    // action names are compared case-sensitively. An unknown action answers in "error", whereas a
    // known but refused one answers in "output".
    auto unknown = run(*plugin, m.hit, {{"action", "Health"}});
    EXPECT_EQ(unknown, (PluginOutput{{"status", "error"}, {"error", "unknown action: Health"}})) << m.name;
    // An empty (unreadable) paste asks for no card.
    EXPECT_EQ(run(*plugin, "", {})[key_of(m.name)], "false") << m.name;
  }
}

TEST(CardConvention, InvalidUtf8IsReplacedBeforeMarkersAreTested) {
  auto plugin = p::textdex::make_plugin();
  // Dropping the bad byte would join the halves into "textdex" and fire the detector; a
  // replacement character keeps them apart. The literal is split because "de" are hex digits and
  // would otherwise extend the \xff escape.
  EXPECT_EQ(run(*plugin, "text\xff" "dex", {})["is_textdex"], "false");
  // The marker is intact after the bad byte, so it still fires. No split is needed, since "t" is
  // not a hex digit.
  EXPECT_EQ(run(*plugin, "\xfftextdex", {})["is_textdex"], "true");
}

// What each action answers, by plug-in.
TEST(CardActions, FixedAnswersAndHonestRefusals) {
  struct Case {
    std::string plugin, action;
    std::map<std::string, std::string> params;
    PluginOutput want;
  };
  const std::string lirrow_out =
      "Lirrow actions run in the marrowcap service, not in the web tier: the tile's buttons call it directly and "
      "stream the proof runner's own output.";
  const std::string goap_out =
      "GOAP actions run in the aimwright service, not in the web tier: the tile's buttons call it directly and stream "
      "the planner's own output.";
  const std::string dore =
      "doredorev data lives in IPLD shmem (doredorev/ prefix) and its tile server; no shell-out from the web tier — "
      "see the shmem tile";
  // Trailing slashes of base_path are dropped before the service path is added: "/pb//" gives
  // "/pb/goap", and without a base_path the answer is "/goap". Spelling is exact too: goap knows
  // "tile-tasks" but answers "tile_tasks" as unknown.
  const std::vector<Case> cases = {
      {"screenshot", "capture", {}, {{"status", "error"}, {"output", "screenshot capture disabled: no shell-out allowed"}}},
      {"screenshot", "png", {}, {{"status", "error"}, {"output", "screenshot capture disabled: no shell-out allowed"}}},
      {"lirrow", "health", {{"base_path", "/pastebin/"}}, {{"status", "delegated"}, {"api", "/pastebin/lirrow"}, {"output", lirrow_out}}},
      {"lirrow", "proof", {}, {{"status", "delegated"}, {"api", "/lirrow"}, {"output", lirrow_out}}},
      {"goap", "tile-tasks", {{"base_path", "/pb//"}}, {{"status", "delegated"}, {"api", "/pb/goap"}, {"output", goap_out}}},
      {"goap", "tile_tasks", {}, {{"status", "error"}, {"error", "unknown action: tile_tasks"}}},
      {"doredorev", "health", {}, {{"status", "error"}, {"output", dore}}},
      {"task", "assign", {}, {{"status", "error"}, {"output", "task actions disabled: no shell-out allowed"}}},
      {"github", "pull", {}, {{"status", "delegated"}, {"api", "/gh-api"},
                              {"output", "github actions run in the gh-actions API, not in the web tier: the tile's buttons call it directly."}}},
      {"github", "frobnicate", {}, {{"status", "error"}, {"error", "unknown action: frobnicate"}}},
      {"repo-onboard", "run", {}, {{"status", "error"}, {"error", "unknown action: run"}}},
  };
  for (const auto& c : cases) {
    std::unique_ptr<quillory::plugin::Plugin> plugin;
    for (const auto& m : conventional())
      if (m.name == c.plugin) plugin = m.make();
    // A row naming a plug-in that conventional() lacks leaves the pointer null, so the test has to
    // stop here before it is dereferenced.
    ASSERT_TRUE(plugin) << c.plugin;
    // The row is const, so the action is added to a copy of its parameters.
    auto params = c.params;
    params["action"] = c.action;
    EXPECT_EQ(run(*plugin, "x", params), c.want) << c.plugin << " " << c.action;
  }
  // The size is in bytes: the text has 127 characters, and its em dash takes three bytes in UTF-8,
  // which makes 129. at() throws if the output member is absent.
  EXPECT_EQ(std::string(p::doredorev::make_plugin()->execute({"i", "", "", "", {{"action", "shmem"}}})->at("output")).size(), 129u);
}

// Actions whose work happens nowhere in this server answer "error" and say
// so: nothing reads as done.
TEST(CardActions, ActionsWithoutAServiceNeverReportSuccess) {
  struct Case {
    std::unique_ptr<quillory::plugin::Plugin> (*make)();
    std::string action;
    // Only a part of the output, so the wording around it may change without breaking the test.
    std::string says;
  };
  // Several texts show the defaults used when a parameter is absent: target "all", task "unknown"
  // and goal "complete task". The loop passes nothing but the action, so these defaults must
  // appear.
  const std::vector<Case> cases = {
      {&p::provenor::make_plugin, "run_planner", "planner run not started (target: all)"},
      {&p::provenor::make_plugin, "task_status", "no status for task unknown"},
      {&p::provenor::make_plugin, "list_tasks", "list_tasks not available"},
      {&p::provenor::make_plugin, "oracle_status", "oracle_status not available"},
      {&p::planner::make_plugin, "plan", "no plan for goal: complete task"},
      {&p::planner::make_plugin, "sync_graph", "sync_graph not available"},
      {&p::planner::make_plugin, "task_list", "task_list not available"},
      {&p::planner::make_plugin, "oracle_status", "oracle_status not available"},
      {&p::task_enricher::make_plugin, "document", "task-enricher document does not run in the web tier"},
      {&p::task_enricher::make_plugin, "enrich", "task-enricher enrich does not run in the web tier"},
  };
  for (const auto& c : cases) {
    auto plugin = c.make();
    auto out = run(*plugin, "task plan", {{"action", c.action}});
    EXPECT_EQ(out["status"], "error") << c.action;
    EXPECT_NE(out["output"].find(c.says), std::string::npos) << out["output"];
    // The check mark opens a successful answer, as in the textdex search output, so it must not
    // appear beside an error status.
    EXPECT_EQ(out["output"].find("\u2705"), std::string::npos) << out["output"];
  }
}

TEST(CardDetectors, MarkersAreCaseSensitiveSubstrings) {
  struct Case {
    // std::function lets one table hold detectors from different namespaces. They are called
    // directly here, without the clean-up that execute may do first.
    std::function<bool(std::string_view)> detect;
    std::string text;
    bool want;
  };
  // A bare name is not always a marker: "lirrow" misses while "[[lirrow]]" hits. The task detector
  // is much broader, as a heading or an @ in ordinary prose is enough.
  const std::vector<Case> cases = {
      {p::lirrow::is_lirrow_config, "lirrow", false},
      {p::lirrow::is_lirrow_config, "[[lirrow]]", true},
      {p::goap::is_goap, "goap", false},
      {p::goap::is_goap, "uses tarquel-planner", true},
      {p::textdex::is_textdex, "Textdex", false},
      {p::task::is_task, "# heading", true},
      {p::task::is_task, "mail me @ home", true},
      {p::task::is_task, "plain words", false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.detect(c.text), c.want) << c.text;
}

// A stored paste comes with a header in front and an escaped section behind, neither written as
// part of the body. The detect action must judge the body alone, here "plain words".
TEST(TaskCard, StoredHeaderAndSheafSectionDoNotMakeATask) {
  auto plugin = p::task::make_plugin();
  const std::string stored =
      "--- 20260101_x ---\nTitle: notes\nWitness: ab\n\nplain words\n\n"
      "&lt;div typeof=\"vunst:SheafSection tarquel:Type3\" about=\"#bafy\"&gt;\n&lt;/div&gt;\n";
  EXPECT_EQ(run(*plugin, stored, {})["is_task"], "false");
  // The section is left out even when no stored header precedes it.
  EXPECT_EQ(run(*plugin, "plain words\n\n&lt;div typeof=\"vunst:SheafSection\" about=\"#c\"&gt;\n", {})["is_task"], "false");
  // Leaving out the header must not hide a real marker in the body.
  EXPECT_EQ(run(*plugin, "--- 20260101_x ---\nTitle: t\n\n- [ ] todo\n", {})["is_task"], "true");
}

TEST(Textdex, SearchNeedsAQueryAndTheIndex) {
  auto plugin = p::textdex::make_plugin();
  // The query is checked before the index: without one the answer is about the query, though no
  // index is open either.
  EXPECT_EQ(run(*plugin, "", {{"action", "search"}}),
            (PluginOutput{{"status", "error"}, {"output", "\u274C No query specified\n"}}));
  // A limit of zero succeeds without an index, since no hits are wanted. The answer still has the
  // normal success form, with a count of 0.
  EXPECT_EQ(run(*plugin, "", {{"action", "search"}, {"query", "x"}, {"limit", "0"}}),
            (PluginOutput{{"status", "ok"}, {"output", "\u2705 Textdex search for 'x' (0)\n"}}));
  // Without an open index the answer says so instead of inventing hits.
  for (std::string action : {"index", "stats", "search"}) {
    // The query is there for search, which would otherwise stop at its missing-query answer and
    // never get as far as the index.
    auto out = run(*plugin, "", {{"action", action}, {"query", "x"}});
    EXPECT_EQ(out["status"], "error") << action;
    EXPECT_TRUE(out["output"].starts_with("full-text index not available")) << out["output"];
  }
  // The limit is capped.
  auto capped = run(*plugin, "", {{"action", "search"}, {"query", "x"}, {"limit", "1000000000"}});
  // The huge limit ends as an ordinary error answer, because no index is open; execute itself
  // still succeeds, which run checks.
  EXPECT_EQ(capped["status"], "error");
}

}  // namespace
