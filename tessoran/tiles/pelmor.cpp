// Kind 10, pelmor: the crate registry; its actions are refused.
#include <string_view>

#include "tessoran/tiles/action_cards.hpp"

namespace tessoran::tiles::pelmor {
namespace {

constexpr std::string_view kNoShellOut = "pelmor registry actions disabled: no shell-out allowed";
// The names repeat those in kButtons: an action added to one table needs its row in the other, or
// a button has no refusal behind it.
constexpr Refusal kRefusals[] = {
    {"list", kNoShellOut}, {"search", kNoShellOut}, {"info", kNoShellOut}, {"versions", kNoShellOut},
};
constexpr CardButton kButtons[] = {
    {"list", "#0f0", "#000", "📋 List"},
    {"search", "#00aaff", "#fff", "🔍 Search"},
    {"info", "#ff6600", "#fff", "ℹ️ Info"},
    {"versions", "#9933ff", "#fff", "📊 Versions"},
};
constexpr CardRow kCard{"pelmor", "#0f0", "#0ff", "📦 Pelmor Registry", "pelmor registry output", "", kButtons,
                        html_escape};

}  // namespace

const Identity kIdentity{"pelmor", "Pelmor crate registry — browse, search, and pin crates", "is_pelmor", kRefusals};

// A plain case-sensitive search of the whole text: "pelmor" inside a longer word matches, "Pelmor"
// does not.
bool is_pelmor(std::string_view t) { return t.find("pelmor") != std::string_view::npos; }

// Takes no paste text, so two pastes under one base path get cards that can differ only through
// their ids.
std::string render_pelmor_tile_html(std::string_view paste_id, std::string_view base_path) {
  return render_action_card(kCard, paste_id, base_path);
}

}  // namespace tessoran::tiles::pelmor
