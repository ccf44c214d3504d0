// What every card plug-in of this folder shares: the execute convention
// ("action" defaults to "detect", "base_path" to the empty text, an action
// the card does not know is a normal answer {"status": "error",
// "error": "unknown action: X"}), the plug-in object built from a card's
// declaration, and small text helpers of the renderers.
//
// Escaping by context: markup through html_escape, literals inside inline
// handlers through qy::text::js_attr, script literals through
// qy::text::js_string. All functions are pure and safe from any thread.
#pragma once

#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "server/tiles/plugin.hpp"

namespace quillory::cards_forge {

using plugin::PluginInput;
using plugin::PluginOutput;
using plugin::PluginResult;

// A card's declaration: the constant texts its plug-in object returns.
struct Declaration {
  std::string_view name;
  std::string_view version;
  std::string_view description;
};

using ExecuteFn = PluginResult (*)(const PluginInput&);

// A stateless plug-in object that answers by its execute function.
std::unique_ptr<plugin::Plugin> make_card_plugin(const Declaration& d, ExecuteFn run);

// The paste text as the cards read it: without a stored header block and
// sheaf section, as UTF-8 with every invalid sequence replaced by U+FFFD.
std::string text_of(const PluginInput& in);
// params["action"], or "detect".
std::string action_of(const PluginInput& in);
// params["base_path"], or the empty text.
std::string base_path_of(const PluginInput& in);

// {"status": "error", "error": "unknown action: {action}"}.
PluginOutput unknown_action(std::string_view action);
// {"status": status, "output": output}.
PluginOutput status_output(std::string_view status, std::string_view output);

bool contains_any(std::string_view text, std::initializer_list<std::string_view> needles);

// A card whose detect draws its tile and whose buttons' actions are all
// refused, since the web tier runs no program for them.
struct RefusedCard {
  std::string_view detect_key;  // "is_git"
  bool (*detects)(std::string_view text);
  std::string (*render)(std::string_view id, std::string_view base);
  std::span<const std::string_view> actions;
  std::string_view refusal;
};
PluginResult refused_card_execute(const RefusedCard& card, const PluginInput& in);

// The text without every trailing "/".
std::string_view without_trailing_slashes(std::string_view s);

}  // namespace quillory::cards_forge

namespace quillory::cards_forge {

// Replaces each placeholder of the template by its value in one pass over
// the template, so a value that happens to hold a placeholder stays as it is.
std::string fill_template(std::string_view tpl,
                          std::initializer_list<std::pair<std::string_view, std::string_view>> slots);

}  // namespace quillory::cards_forge
