// The small card of buttons that post an action back to their own plug-in
// and show the answer as text: the screenshot, provenor, textdex, planner,
// doredorev and task cards share it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quillory::cards {

struct CardButton {
  std::string_view label, action, background, colour;
};

struct ButtonCard {
  std::string_view plugin;        // plug-in route name
  std::string_view css_class;     // "screenshot-tile"
  std::string_view button_class;  // "screenshot-btn"
  std::string_view output_id;     // element id prefix: "screenshot-output-"
  std::string_view accent;
  std::string_view title;
  std::string_view function;      // page-wide script function
  std::vector<CardButton> buttons;
  // Shown after "✅ OK" when an ok answer's "output" is empty or missing.
  std::string_view ok_when_empty = " done";
};

// The card for one paste; id and base go into markup escaped and into
// script literals as literals, so neither can leave its context.
std::string render_button_card(const ButtonCard& card, std::string_view id, std::string_view base);

}  // namespace quillory::cards
