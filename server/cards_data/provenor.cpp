// provenor: the proof-build worker's card. The web tier neither contacts
// the worker nor runs a planner cycle, so every action says that nothing
// ran instead of reporting a run.
#include "server/cards_data/button_card.hpp"
#include "server/cards_data/cards.hpp"
#include "server/cards_data/kit.hpp"

namespace quillory::plugins::provenor {

using namespace quillory::cards;

namespace {

// Offers a card of worker buttons for pastes that mention projects or tasks, and answers its other
// actions with a reason why nothing happened. ProvenorPlugin::execute renders the card only for
// detect; the remaining four actions return status error with kNotHere at the end. run_planner and
// task_status also repeat the parameter they were given, so the reader sees which request was
// turned down.
const Declaration kDecl{"provenor", "0.1.0", "Provenor for Aristotle Project Compilation — task-runner planner cycle",
                        "", {"detect", "list_tasks", "run_planner", "task_status", "oracle_status"}};

constexpr std::string_view kNotHere =
    "the proof worker is not called from the web tier: it builds Lean sources that the tile service posts to it, and "
    "it keeps no task list, planner cycle or oracle";

// The class and output prefixes differ from the planner card's, which keeps the two apart on a
// page that shows both.
const ButtonCard& card() {
  static const ButtonCard c{"provenor", "provenor-tile", "provenor-btn", "provenor-output-", "#fd7e14",
                            "\U0001F477 Provenor", "runProvenor",
                            {{"\u25B6 Run", "run_planner", "#fd7e14", "#fff"},
                             {"\U0001F52E Oracle", "oracle_status", "#28a745", "#fff"},
                             {"\U0001F4CB Task", "task_status", "#ffc107", "#000"},
                             {"\U0001F4CB List", "list_tasks", "#6c757d", "#fff"}}};
  return c;
}

class ProvenorPlugin : public DeclaredPlugin {
 public:
  ProvenorPlugin() : DeclaredPlugin(kDecl) {}
  PluginResult execute(const PluginInput& in) override {
    const std::string action = action_of(in);
    if (action == "detect") {
      // The word task is also in the planner card's list, so one paste can satisfy both tests.
      bool hit = contains_any(decoded(in.content), {"provenor", "pipelight", "planner", "task", "project"});
      PluginOutput out{{"is_provenor", hit ? "true" : "false"}};
      if (hit) out["tile_html"] = render_button_card(card(), in.id, base_path_of(in));
      return out;
    }
    // The target falls back to all, giving "planner run not started (target: all): " before the
    // reason.
    if (action == "run_planner")
      return PluginOutput{{"status", "error"},
                          {"output", "planner run not started (target: " + param_or(in, "target", "all") + "): " +
                                         std::string(kNotHere)}};
    // A missing task_id is shown as unknown in the text; no lookup takes place.
    if (action == "task_status")
      return PluginOutput{{"status", "error"},
                          {"output", "no status for task " + param_or(in, "task_id", "unknown") + ": " +
                                         std::string(kNotHere)}};
    if (action == "list_tasks" || action == "oracle_status")
      return PluginOutput{{"status", "error"}, {"output", action + " not available: " + std::string(kNotHere)}};
    return unknown_action(action);
  }
};

}  // namespace

std::unique_ptr<plugin::Plugin> make_plugin() { return std::make_unique<ProvenorPlugin>(); }

}  // namespace quillory::plugins::provenor
