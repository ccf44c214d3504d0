// The one shape of the cards whose buttons post an action to the plug-in
// route (git, forgejo, zozodira, sops, pipeline, deck): a titled box, a row
// of buttons calling a page-global function, a hidden output block and the
// script that defines the function. The answer is written as text.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quillory::cards_forge {

struct CardButton {
  std::string_view action;
  std::string_view label;
  std::string_view style;  // "background:...;color:..."
};

struct ButtonCard {
  std::string_view kind;      // class prefix and output id prefix
  std::string_view route;     // plug-in name in the route
  std::string_view colour;    // border and title
  std::string_view title;
  std::string_view function;  // the page-global function
  std::string_view h3_margin = "0 0 10px 0";
  std::string_view extra = {};  // markup between the title and the buttons (already escaped)
  std::vector<CardButton> buttons = {};
  bool done_when_empty = false;  // "✅ OK" then " done" when the output is empty
};

// The card's HTML; id and base are raw, escaped here by context.
std::string render_button_card(const ButtonCard& card, std::string_view id, std::string_view base);

}  // namespace quillory::cards_forge
