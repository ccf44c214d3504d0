// Kind 12, pipelite: a CI/CD pipeline definition; its actions are refused.
#include <string_view>

#include "tessoran/tiles/action_cards.hpp"

namespace tessoran::tiles::pipelite {
namespace {

constexpr std::string_view kNoShellOut = "zozodira CLI actions disabled: no shell-out allowed";
// Each name here has a button of the same name in kButtons; change the two tables together.
constexpr Refusal kRefusals[] = {
    {"list", kNoShellOut}, {"status", kNoShellOut}, {"jobs", kNoShellOut}, {"stages", kNoShellOut},
};
constexpr CardButton kButtons[] = {
    {"list", "#9944ff", "#fff", "📋 List"},
    {"status", "#6c757d", "#fff", "📊 Status"},
    {"jobs", "#00aaff", "#fff", "📦 Jobs"},
    {"stages", "#6633ff", "#fff", "🏁 Stages"},
};
constexpr CardRow kCard{"pipelite", "#9944ff", "#9944ff", "📡 Zozodira Pipeline", "zozodira output", "", kButtons,
                        html_escape};

}  // namespace

const Identity kIdentity{"pipelite", "CI/CD pipeline — stages, jobs, and status display", "is_zozodira", kRefusals};

// One marker anywhere is enough, and case matters. "pipeline:" does not match "pipelines:",
// because the "s" comes before the colon. The bracketed markers also satisfy is_pipelight_config,
// so a text holding one is claimed by both kinds.
bool is_zozodira(std::string_view t) {
  for (std::string_view m : {"[[pipelines]]", "[pipelines]", "zozodira", "pipeline:"})
    if (t.find(m) != std::string_view::npos) return true;
  return false;
}

// The card is built from kCard, the paste id and the base path alone; the stages or jobs in the
// paste do not affect it.
std::string render_zozodira_tile_html(std::string_view paste_id, std::string_view base_path) {
  return render_action_card(kCard, paste_id, base_path);
}

}  // namespace tessoran::tiles::pipelite
