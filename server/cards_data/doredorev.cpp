// doredorev: the submodule vendoring card. Its data lives in the
// shared-memory store and that card; every action points there.
#include "server/cards_data/button_card.hpp"
#include "server/cards_data/cards.hpp"
#include "server/cards_data/kit.hpp"

namespace quillory::plugins::doredorev {

using namespace quillory::cards;

namespace {

// Offers a button card whose data actions are answered with a fixed notice instead of data.
// Detection searches the decoded paste for the card's name and renders the tile on a hit. The
// other declared actions make no call and start no process; they return the same pointer text.
const Declaration kDecl{"doredorev", "0.1.0",
                        "cargo-doredorev — submodule vendoring catalog, module tree, shmem index (data in IPLD shmem)",
                        "doredorev", {"detect", "modules", "catalog", "shmem", "health"}};

constexpr std::string_view kPointer =
    "doredorev data lives in IPLD shmem (doredorev/ prefix) and its tile server; no shell-out from the web tier — see "
    "the shmem tile";

// One instance serves all renders and lives until the program ends. The action names in the second
// column must agree with the list tested in execute.
const ButtonCard& card() {
  static const ButtonCard c{"doredorev", "doredorev-tile", "doredorev-btn", "doredorev-output-", "#b07cff",
                            "\U0001F4E6 Doredorev", "runDoredorev",
                            {{"\U0001F332 Modules", "modules", "#b07cff", "#000"},
                             {"\U0001F5C2 Catalog", "catalog", "#7c4dff", "#fff"},
                             {"\U0001F517 Shmem index", "shmem", "#5e35b1", "#fff"},
                             {"\U0001F493 Health", "health", "#4527a0", "#fff"}}};
  return c;
}

class DoredorevPlugin : public DeclaredPlugin {
 public:
  DoredorevPlugin() : DeclaredPlugin(kDecl) {}
  PluginResult execute(const PluginInput& in) override {
    const std::string action = action_of(in);
    if (action == "detect") {
      // The bare name already suffices, so the bracketed tag is not required.
      bool hit = contains_any(decoded(in.content), {"[[doredorev]]", "doredorev", "cargo-doredorev"});
      PluginOutput out{{"is_doredorev", hit ? "true" : "false"}};
      if (hit) out["tile_html"] = render_doredorev_tile_html(in.id, base_path_of(in));
      return out;
    }
    // Known actions report status "error" because no data comes back, yet they stay apart from
    // unknown_action, which is kept for names outside the declaration.
    if (action == "modules" || action == "catalog" || action == "shmem" || action == "health")
      return PluginOutput{{"status", "error"}, {"output", std::string(kPointer)}};
    return unknown_action(action);
  }
};

}  // namespace

std::unique_ptr<plugin::Plugin> make_plugin() { return std::make_unique<DoredorevPlugin>(); }

std::string html_escape(std::string_view s) { return card_escape(s); }

std::string render_doredorev_tile_html(std::string_view id, std::string_view base) {
  return render_button_card(card(), id, base);
}

}  // namespace quillory::plugins::doredorev
