// "zozodira": a card for CI pipeline pastes whose buttons' actions are
// refused (no CLI runs in the web tier). Its card tag and detect key are
// "zozodira"; the page's own pipelite card posts here too.
#include "server/cards_forge/button_card.hpp"
#include "server/cards_forge/cards.hpp"
#include "server/cards_forge/family.hpp"

namespace quillory::plugins::pipelite {

namespace {

using namespace cards_forge;

constexpr Declaration kDeclaration{"zozodira", "0.1.0", "CI/CD pipeline — stages, jobs, and status display"};
constexpr std::string_view kActions[] = {"list", "jobs", "status", "stages"};
constexpr std::string_view kRefusal = "zozodira CLI actions disabled: no shell-out allowed";

PluginResult execute(const PluginInput& in) {
  static constexpr RefusedCard kCard{"is_zozodira", is_zozodira, render_zozodira_tile_html, kActions, kRefusal};
  return refused_card_execute(kCard, in);
}

}  // namespace

std::unique_ptr<plugin::Plugin> make_plugin() { return make_card_plugin(kDeclaration, execute); }

bool is_zozodira(std::string_view text) {
  return contains_any(text, {"[[pipelite]]", "zozodira", "[[pipelines]]", "[pipelines]", "pipeline:"});
}

std::string render_zozodira_tile_html(std::string_view id, std::string_view base) {
  static const ButtonCard card{
      .kind = "zozodira",
      .route = "zozodira",
      .colour = "#9944ff",
      .title = "\U0001F4E1 Zozodira Pipeline",
      .function = "runZozodira",
      .buttons = {{"list", "\U0001F4CB List", "background:#9944ff;color:#fff"},
                  {"status", "\U0001F4CA Status", "background:#6c757d;color:#fff"},
                  {"jobs", "\U0001F4E6 Jobs", "background:#00aaff;color:#fff"},
                  {"stages", "\U0001F3C1 Stages", "background:#6633ff;color:#fff"}},
  };
  return render_button_card(card, id, base);
}

}  // namespace quillory::plugins::pipelite
