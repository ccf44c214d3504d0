// task: the task card, reached only through "detect" on a paste that asks
// for every plug-in card. Its task actions are disabled.
#include "server/cards_data/button_card.hpp"
#include "server/cards_data/cards.hpp"
#include "server/cards_data/kit.hpp"

namespace quillory::plugins::task {

using namespace quillory::cards;

namespace {

const Declaration kDecl{"task", "0.1.0", "Task management — track assignments, status, and progress", "",
                        {"detect", "list", "status", "assign", "progress"}};

const ButtonCard& card() {
  static const ButtonCard c{"task", "task-tile", "task-btn", "task-output-", "#17a2b8", "\U0001F4CB Task", "runTask",
                            {{"\U0001F4CB List", "list", "#17a2b8", "#fff"},
                             {"\U0001F4CA Status", "status", "#28a745", "#fff"},
                             {"\u270F\uFE0F Assign", "assign", "#ffc107", "#000"},
                             {"\U0001F4C8 Progress", "progress", "#6c757d", "#fff"}}};
  return c;
}

class TaskPlugin : public DeclaredPlugin {
 public:
  TaskPlugin() : DeclaredPlugin(kDecl) {}
  PluginResult execute(const PluginInput& in) override {
    const std::string action = action_of(in);
    if (action == "detect") {
      // The stored header and the sheaf section (which holds "#") are not
      // the paste's own words.
      bool hit = is_task(card_text_of(in.content));
      PluginOutput out{{"is_task", hit ? "true" : "false"}};
      if (hit) out["tile_html"] = render_button_card(card(), in.id, base_path_of(in));
      return out;
    }
    if (action == "list" || action == "status" || action == "assign" || action == "progress")
      return PluginOutput{{"status", "error"}, {"output", "task actions disabled: no shell-out allowed"}};
    return unknown_action(action);
  }
};

}  // namespace

std::unique_ptr<plugin::Plugin> make_plugin() { return std::make_unique<TaskPlugin>(); }

bool is_task(std::string_view text) { return contains_any(text, {"task", "todo", "TODO", "@", "#"}); }

}  // namespace quillory::plugins::task
