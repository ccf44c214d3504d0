// lirrow: the launch-dialog proof card. Its buttons call the proof service
// from the browser; the server only renders the card and says where the
// service's API is.
#include "server/cards_data/cards.hpp"
#include "server/cards_data/kit.hpp"
#include "server/cards_data/service_card.hpp"

namespace quillory::plugins::lirrow {

using namespace quillory::cards;

namespace {

// Recognises pastes that mention the proof service and answers them with a card of buttons.
// LirrowPlugin::execute picks by action: detect decodes the paste, tests it with is_lirrow_config
// and, on a hit, renders the one ServiceCard through render_tile_html. The other four declared
// actions share a fixed answer that names the API path. The action names here repeat the ones
// execute compares, so change both together.
const Declaration kDecl{"lirrow", "0.1.0", "Lirrow tile — runs the Zantor launch-dialog security proof via the Lirrow API",
                        "lirrow", {"detect", "proof", "dashboard", "health", "checks"}};

// Built on the first call and then shared by reference. The port number stands both inside the
// service URL and as a field of its own, so a new port has to be set in both.
const ServiceCard& card() {
  static const ServiceCard c{"marrowcap", "lirrow", "lirrowTile", "lirrowBases", "#00cc88", "#00ffaa",
                             "\U0001F510 Lirrow — Zantor Launch Dialog Proof",
                             "buttons call the Lirrow API — no process starts in the web tier",
                             "http://127.0.0.1:8843", "Lirrow", "8843", "marrowcap",
                             {{"\U0001F3E5 Health", "/api/health", "#00cc88", "#000"},
                              {"\U0001F9EA Run Proof", "/api/proof", "#0099cc", "#fff"},
                              {"\U0001F4CB Checks", "/api/checks", "#006699", "#fff"},
                              {"\U0001F310 Dashboard", "/dashboard", "#004466", "#fff"}}};
  return c;
}

class LirrowPlugin : public DeclaredPlugin {
 public:
  LirrowPlugin() : DeclaredPlugin(kDecl) {}
  PluginResult execute(const PluginInput& in) override {
    const std::string action = action_of(in);
    if (action == "detect") {
      bool hit = is_lirrow_config(decoded(in.content));
      // is_lirrow is set either way, while tile_html exists only on a hit.
      PluginOutput out{{"is_lirrow", hit ? "true" : "false"}};
      if (hit) out["tile_html"] = render_tile_html(in.id, base_path_of(in));
      return out;
    }
    if (action == "proof" || action == "dashboard" || action == "health" || action == "checks")
      return PluginOutput{{"status", "delegated"},
                          {"api", trim_slashes(base_path_of(in)) + "/lirrow"},
                          {"output",
                           "Lirrow actions run in the marrowcap service, not in the web tier: the tile's buttons call "
                           "it directly and stream the proof runner's own output."}};
    return unknown_action(action);
  }
};

}  // namespace

std::unique_ptr<plugin::Plugin> make_plugin() { return std::make_unique<LirrowPlugin>(); }

// One of the three strings is enough, so a paste that merely names the service in prose gets the
// card too.
bool is_lirrow_config(std::string_view text) { return contains_any(text, {"[[lirrow]]", "Lirrow", "zantor-launch"}); }

std::string html_escape(std::string_view s) { return card_escape(s); }

std::string render_tile_html(std::string_view id, std::string_view base) { return render_service_card(card(), id, base); }

}  // namespace quillory::plugins::lirrow
