// "git": a card for pastes about git repositories. Its buttons' actions are
// refused: the web tier runs no program.
#include "server/cards_forge/button_card.hpp"
#include "server/cards_forge/cards.hpp"
#include "server/cards_forge/family.hpp"

namespace quillory::plugins::git {

namespace {

using namespace cards_forge;

constexpr Declaration kDeclaration{"git", "0.1.0", "Git repository — browse commits, branches, diffs"};
// "show" is listed here although the card below has no button for it.
constexpr std::string_view kActions[] = {"log", "diff", "show", "status", "branches"};
constexpr std::string_view kRefusal = "git actions disabled: no shell-out allowed";

PluginResult execute(const PluginInput& in) {
  // Hands the detector, the renderer, the action names and the refusal text to
  // refused_card_execute, which does the actual dispatch.
  static constexpr RefusedCard kCard{"is_git", is_git, render_git_tile_html, kActions, kRefusal};
  return refused_card_execute(kCard, in);
}

}  // namespace

std::unique_ptr<plugin::Plugin> make_plugin() { return make_card_plugin(kDeclaration, execute); }

// The markers count anywhere in the text, except "commit ", which must open it, as in git log
// output. Since ".git" is a bare substring, a mention of ".gitignore" matches as well.
bool is_git(std::string_view text) {
  return contains_any(text, {"git@", "github.com/", "gitlab.com/", ".git"}) || text.starts_with("commit ") ||
         contains_any(text, {"diff --git", "[[git]]"});
}

std::string render_git_tile_html(std::string_view id, std::string_view base) {
  // Built once, on the first call, and shared afterwards; only the id and the base path differ
  // between calls.
  static const ButtonCard card{
      .kind = "git",
      .route = "git",
      .colour = "#f05033",
      .title = "\U0001F500 Git Repository",
      .function = "runGit",
      .buttons = {{"log", "\U0001F4DC Log", "background:#f05033;color:#fff"},
                  {"branches", "\U0001F33F Branches", "background:#00aaff;color:#fff"},
                  {"diff", "\U0001F4DD Diff", "background:#ff6600;color:#fff"},
                  {"status", "\U0001F4CA Status", "background:#9933ff;color:#fff"}},
  };
  return render_button_card(card, id, base);
}

}  // namespace quillory::plugins::git
