// "forgejo": a card for pastes about a git forge. Its buttons' actions are
// refused: the server reaches no forge.
#include "server/cards_forge/button_card.hpp"
#include "server/cards_forge/cards.hpp"
#include "server/cards_forge/family.hpp"

namespace quillory::plugins::forgejo {

namespace {

using namespace cards_forge;

constexpr Declaration kDeclaration{"forgejo", "0.1.0", "Forgejo Git forge — issues, pull requests, repositories"};
constexpr std::string_view kActions[] = {"issues", "issue", "prs", "pull", "repos"};
constexpr std::string_view kRefusal = "forgejo actions disabled: no shell-out allowed";

PluginResult execute(const PluginInput& in) {
  static constexpr RefusedCard kCard{"is_forgejo", is_forgejo, render_forgejo_tile_html, kActions, kRefusal};
  return refused_card_execute(kCard, in);
}

}  // namespace

std::unique_ptr<plugin::Plugin> make_plugin() { return make_card_plugin(kDeclaration, execute); }

bool is_forgejo(std::string_view text) {
  // The forge's own web domain contains "forgejo", so the first test covers it.
  return contains_any(text, {"forgejo", "gitea", "/issues/", "/pulls/", "/pull/", "[[forgejo]]"});
}

std::string render_forgejo_tile_html(std::string_view id, std::string_view base) {
  static const ButtonCard card{
      .kind = "forgejo",
      .route = "forgejo",
      .colour = "#e84b3d",
      .title = "\U0001F527 Forgejo",
      .function = "runForgejo",
      .buttons = {{"issues", "\U0001F41B Issues", "background:#e84b3d;color:#fff"},
                  {"prs", "\U0001F500 PRs", "background:#00aaff;color:#fff"},
                  {"repos", "\U0001F4C2 Repos", "background:#ff6600;color:#fff"},
                  {"issue", "\U0001F4CB Issue", "background:#9933ff;color:#fff"}},
  };
  return render_button_card(card, id, base);
}

}  // namespace quillory::plugins::forgejo
