// Kind 4, git: a repository, commit or diff paste; its actions are refused.
#include <string_view>

#include "tessoran/tiles/action_cards.hpp"

namespace tessoran::tiles::git {
namespace {

constexpr std::string_view kNoShellOut = "git actions disabled: no shell-out allowed";
constexpr Refusal kRefusals[] = {
    {"log", kNoShellOut}, {"branches", kNoShellOut}, {"diff", kNoShellOut}, {"status", kNoShellOut}, {"show", kNoShellOut},
};
constexpr CardButton kButtons[] = {
    {"log", "#f05033", "#fff", "📜 Log"},
    {"branches", "#00aaff", "#fff", "🌿 Branches"},
    {"diff", "#ff6600", "#fff", "📝 Diff"},
    {"status", "#9933ff", "#fff", "📊 Status"},
};
constexpr CardRow kCard{"git", "#f05033", "#f05033", "🔀 Git Repository", "git output", "", kButtons, html_escape};

}  // namespace

const Identity kIdentity{"git", "Git repository — browse commits, branches, diffs", "is_git", kRefusals};

bool is_git(std::string_view t) {
  for (std::string_view m : {"git@", "github.com/", "gitlab.com/", ".git", "diff --git"})
    if (t.find(m) != std::string_view::npos) return true;
  return t.starts_with("commit ");
}

std::string render_git_tile_html(std::string_view paste_id, std::string_view base_path) {
  return render_action_card(kCard, paste_id, base_path);
}

}  // namespace tessoran::tiles::git
