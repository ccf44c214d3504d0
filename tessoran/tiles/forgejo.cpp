// Kind 3, forgejo: a Forgejo or Gitea forge paste; its actions are refused.
#include <string_view>

#include "tessoran/tiles/action_cards.hpp"

namespace tessoran::tiles::forgejo {
namespace {

constexpr std::string_view kNoShellOut = "forgejo actions disabled: no shell-out allowed";
constexpr Refusal kRefusals[] = {
    {"issues", kNoShellOut}, {"prs", kNoShellOut}, {"repos", kNoShellOut}, {"issue", kNoShellOut}, {"pull", kNoShellOut},
};
constexpr CardButton kButtons[] = {
    {"issues", "#e84b3d", "#fff", "🐛 Issues"},
    {"prs", "#00aaff", "#fff", "🔀 PRs"},
    {"repos", "#ff6600", "#fff", "📂 Repos"},
    {"issue", "#9933ff", "#fff", "📋 Issue"},
};
constexpr CardRow kCard{"forgejo", "#e84b3d", "#e84b3d", "🔧 Forgejo", "forgejo output", "", kButtons, ipfs_node::esc};

}  // namespace

const Identity kIdentity{"forgejo", "Forgejo Git forge — issues, pull requests, repositories", "is_forgejo", kRefusals};

bool is_forgejo(std::string_view t) {
  for (std::string_view m : {"forgejo", "gitea", "/issues/", "/pulls/", "/pull/"})
    if (t.find(m) != std::string_view::npos) return true;
  return false;
}

std::string render_forgejo_tile_html(std::string_view paste_id, std::string_view base_path) {
  return render_action_card(kCard, paste_id, base_path);
}

}  // namespace tessoran::tiles::forgejo
