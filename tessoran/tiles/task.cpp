// Kind 15, task: tasks and to-dos; its actions are refused.
#include <string_view>

#include "tessoran/tiles/action_cards.hpp"

namespace tessoran::tiles::task {
namespace {

constexpr std::string_view kNoShellOut = "task actions disabled: no shell-out allowed";
// Each button below has its refusal here, so a press is answered with the message and not left
// without an answer.
constexpr Refusal kRefusals[] = {
    {"list", kNoShellOut}, {"status", kNoShellOut}, {"assign", kNoShellOut}, {"progress", kNoShellOut},
};
constexpr CardButton kButtons[] = {
    {"list", "#4cc9f0", "#000", "📋 List"},
    {"status", "#28a745", "#fff", "📊 Status"},
    {"assign", "#ffc107", "#000", "✏️ Assign"},
    {"progress", "#6c757d", "#fff", "📈 Progress"},
};
constexpr CardRow kCard{"task", "#4cc9f0", "#4cc9f0", "📋 Task", "task output", "", kButtons, html_escape};

}  // namespace

const Identity kIdentity{"task", "Task management — track assignments, status, and progress", "is_task", kRefusals};

bool is_task(std::string_view t) {
  for (std::string_view m : {"task", "todo", "TODO", "@", "#"})
    if (t.find(m) != std::string_view::npos) return true;
  return false;
}

std::string render_task_tile_html(std::string_view paste_id, std::string_view base_path) {
  return render_action_card(kCard, paste_id, base_path);
}

}  // namespace tessoran::tiles::task
