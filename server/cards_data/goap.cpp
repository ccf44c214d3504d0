// goap: the goal-oriented action planner card. Its buttons call the planner
// service from the browser; the server only renders the card and says where
// the service's API is.
#include "server/cards_data/cards.hpp"
#include "server/cards_data/kit.hpp"
#include "server/cards_data/service_card.hpp"

namespace quillory::plugins::goap {

using namespace quillory::cards;

namespace {

// The seven names after "detect" are repeated in the loop in execute; an action listed only here
// would be answered as unknown.
const Declaration kDecl{"goap", "0.1.0",
                        "GOAP planner tile — shows state, A* plan, tile tasks, agents, narrative via the GOAP API", "goap",
                        {"detect", "plan", "state", "agents", "narrative", "dashboard", "tile-tasks", "unregistered"}};

// Built on the first call and shared by reference afterwards; the language makes that first
// construction run once even with concurrent callers. Each button row holds a label, a path on the
// service and two colours. The dashboard path is the only one outside "/api/".
const ServiceCard& card() {
  static const ServiceCard c{"aimwright", "goap", "goapTile", "goapBases", "#ff8800", "#ffcc00",
                             "\U0001F3AF GOAP Planner",
                             "buttons call the GOAP API — no process starts in the web tier",
                             "http://127.0.0.1:8842", "GOAP", "8842", "aimwright",
                             {{"\U0001F4CA State", "/api/state", "#ff8800", "#000"},
                              {"\U0001F4CB Plan", "/api/plan", "#ff6600", "#fff"},
                              {"\U0001F9F1 Tile-Tasks", "/api/tile-tasks", "#cc4400", "#fff"},
                              {"\U0001F916 Agents", "/api/agents", "#aa2200", "#fff"},
                              {"\U0001F4D6 Narrative", "/api/narrative", "#880044", "#fff"},
                              {"\U0001F4DD Unregistered", "/api/unregistered", "#660066", "#fff"},
                              {"\U0001F310 Dashboard", "/dashboard", "#440088", "#fff"}}};
  return c;
}

// "detect" is the only action that looks at the paste. The rest return where the API is found and
// leave the request to the browser.
class GoapPlugin : public DeclaredPlugin {
 public:
  GoapPlugin() : DeclaredPlugin(kDecl) {}
  PluginResult execute(const PluginInput& in) override {
    const std::string action = action_of(in);
    if (action == "detect") {
      bool hit = is_goap(decoded(in.content));
      PluginOutput out{{"is_goap", hit ? "true" : "false"}};
      // The tile is rendered only on a hit, so a caller finds no "tile_html" key otherwise, while
      // "is_goap" is set both ways.
      if (hit) out["tile_html"] = render_tile_html(in.id, base_path_of(in));
      return out;
    }
    // The content is ignored here and all seven names get the same answer. Slashes are trimmed
    // from the base before "/goap" is appended, so the join does not double them.
    for (std::string_view a : {"plan", "state", "agents", "narrative", "dashboard", "tile-tasks", "unregistered"})
      if (action == a)
        return PluginOutput{{"status", "delegated"},
                            {"api", trim_slashes(base_path_of(in)) + "/goap"},
                            {"output",
                             "GOAP actions run in the aimwright service, not in the web tier: the tile's buttons call "
                             "it directly and stream the planner's own output."}};
    return unknown_action(action);
  }
};

}  // namespace

std::unique_ptr<plugin::Plugin> make_plugin() { return std::make_unique<GoapPlugin>(); }

// One marker is enough, and nothing around it is parsed, so a paste that merely mentions "GOAP
// Plan" also gets the card.
bool is_goap(std::string_view text) { return contains_any(text, {"[[goap]]", "GOAP Plan", "tarquel-planner"}); }

// The card definition is the same for each paste; only the id and base path differ between tiles.
std::string render_tile_html(std::string_view id, std::string_view base) { return render_service_card(card(), id, base); }

}  // namespace quillory::plugins::goap
