// "sops": a secrets card for pastes that look like encrypted deployment
// configuration. The server keeps no keys and runs no program, so every
// action the buttons ask for is refused rather than reported as done.
#include "server/cards_forge/button_card.hpp"
#include "server/cards_forge/cards.hpp"
#include "server/cards_forge/family.hpp"

namespace quillory::plugins::sops {

namespace {

using namespace cards_forge;

constexpr Declaration kDeclaration{"sops", "0.1.0", "SOPS secrets — age/GPG encrypted secrets for deployment configs"};
constexpr std::string_view kActions[] = {"keys", "encrypt", "decrypt", "verify"};
constexpr std::string_view kRefusal = "sops actions disabled: no shell-out allowed";

PluginResult execute(const PluginInput& in) {
  static constexpr RefusedCard kCard{"is_sops", is_sops, render_sops_tile_html, kActions, kRefusal};
  return refused_card_execute(kCard, in);
}

}  // namespace

std::unique_ptr<plugin::Plugin> make_plugin() { return make_card_plugin(kDeclaration, execute); }

bool is_sops(std::string_view text) {
  return contains_any(text, {"[[sops]]", "sops", "age:", "ENC[", "secrets", ".sops.yaml"});
}

std::string render_sops_tile_html(std::string_view id, std::string_view base) {
  static const ButtonCard card{
      .kind = "sops",
      .route = "sops",
      .colour = "#dc3545",
      .title = "\U0001F510 SOPS Secrets",
      .function = "runSops",
      .buttons = {{"encrypt", "\U0001F512 Encrypt", "background:#dc3545;color:#fff"},
                  {"decrypt", "\U0001F513 Decrypt", "background:#28a745;color:#fff"},
                  {"keys", "\U0001F511 Keys", "background:#ffc107;color:#000"},
                  {"verify", "\u2705 Verify", "background:#00aaff;color:#fff"}},
  };
  return render_button_card(card, id, base);
}

}  // namespace quillory::plugins::sops
