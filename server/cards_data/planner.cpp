// planner: the task-planner card. No planner runs in the web tier (plans
// come from the GOAP planner service, which the goap card calls from the
// browser), so every action says that nothing ran.
#include "server/cards_data/button_card.hpp"
#include "server/cards_data/cards.hpp"
#include "server/cards_data/kit.hpp"

namespace quillory::plugins::planner {

using namespace quillory::cards;

namespace {

// Offers a card of planner buttons for pastes that speak of tasks or goals, and explains itself
// when one of its actions is called. PlannerPlugin::execute renders the card for detect; the other
// four actions answer with status error and the shared kNotHere text. That refusal is an ordinary
// output, while an undeclared name goes to unknown_action.
const Declaration kDecl{"planner", "0.1.0", "Task planner — GOAP A* plan, tile tasks, narrative, oracle status", "",
                        {"detect", "plan", "task_list", "sync_graph", "oracle_status"}};

constexpr std::string_view kNotHere =
    "no planner runs in the web tier: plans, tile tasks and the narrative come from the GOAP planner service, which "
    "the goap card calls from the browser; nothing ran";

// The second entry of each row is an action name that execute compares, so rename both together.
const ButtonCard& card() {
  static const ButtonCard c{"planner", "planner-tile", "planner-btn", "planner-output-", "#28a745",
                            "\U0001F4CB Task Planner", "runPlanner",
                            {{"\U0001F3AF Plan", "plan", "#28a745", "#fff"},
                             {"\U0001F52E Oracle", "oracle_status", "#ffc107", "#000"},
                             {"\U0001F4CB Tasks", "task_list", "#4cc9f0", "#000"},
                             {"\U0001F504 Sync", "sync_graph", "#6c757d", "#fff"}}};
  return c;
}

class PlannerPlugin : public DeclaredPlugin {
 public:
  PlannerPlugin() : DeclaredPlugin(kDecl) {}
  PluginResult execute(const PluginInput& in) override {
    const std::string action = action_of(in);
    if (action == "detect") {
      // One of the five words is enough, and all are common, so many ordinary pastes get the card.
      bool hit = contains_any(decoded(in.content), {"task", "plan", "todo", "goal", "oracle"});
      PluginOutput out{{"is_planner", hit ? "true" : "false"}};
      if (hit) out["tile_html"] = render_button_card(card(), in.id, base_path_of(in));
      return out;
    }
    // Without a goal parameter the text begins "no plan for goal: complete task: " and then gives
    // the reason. kNotHere is turned into a std::string because it is a string_view being joined
    // with +.
    if (action == "plan")
      return PluginOutput{{"status", "error"},
                          {"output", "no plan for goal: " + param_or(in, "goal", "complete task") + ": " +
                                         std::string(kNotHere)}};
    if (action == "task_list" || action == "sync_graph" || action == "oracle_status")
      return PluginOutput{{"status", "error"}, {"output", action + " not available: " + std::string(kNotHere)}};
    return unknown_action(action);
  }
};

}  // namespace

std::unique_ptr<plugin::Plugin> make_plugin() { return std::make_unique<PlannerPlugin>(); }

}  // namespace quillory::plugins::planner
