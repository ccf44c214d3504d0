// The card kit: what every card plug-in of this folder shares. A card is one
// file led by its Declaration (name, version, description, card tag,
// actions); its plug-in class answers execute() by the shared convention:
// "action" defaults to "detect", "base_path" to the empty text, and an
// action the card does not know is a normal answer
// {"status": "error", "error": "unknown action: X"}.
//
// Escaping by context: markup through card_escape (apostrophe "&#x27;"),
// literals inside inline handlers through js_attr, script literals through
// js_string. All functions are pure and safe from any thread.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "server/tiles/plugin.hpp"

namespace quillory::cards {

using plugin::PluginInput;
using plugin::PluginOutput;
using plugin::PluginResult;

struct Declaration {
  std::string_view name;
  std::string_view version;
  std::string_view description;
  std::string_view tag;  // card dispatcher tag; empty for cards reached only by "detect"
  std::initializer_list<std::string_view> actions;
};

// A plug-in whose identity comes from its declaration.
class DeclaredPlugin : public plugin::Plugin {
 public:
  explicit DeclaredPlugin(const Declaration& d) : decl_(d) {}
  std::string_view name() const override { return decl_.name; }
  std::string_view version() const override { return decl_.version; }
  std::string_view description() const override { return decl_.description; }

 protected:
  const Declaration& decl_;
};

// The content as UTF-8 with invalid sequences replaced.
std::string decoded(std::string_view content);
// The text a header-sensitive card tests: the decoded content without the
// stored header block and the trailing sheaf section.
std::string card_text_of(std::string_view content);

// A parameter, or nothing when absent.
std::optional<std::string> param(const PluginInput& in, std::string_view key);
// A parameter, or the fallback when absent (present but empty stays empty).
std::string param_or(const PluginInput& in, std::string_view key, std::string_view fallback);
inline std::string action_of(const PluginInput& in, std::string_view fallback = "detect") {
  return param_or(in, "action", fallback);
}
inline std::string base_path_of(const PluginInput& in) { return param_or(in, "base_path", ""); }

PluginOutput unknown_action(std::string_view action);

// The base path with every trailing "/" removed.
std::string trim_slashes(std::string_view base);

bool contains_any(std::string_view text, std::initializer_list<std::string_view> markers);

// "&" "<" ">" "\"" "'" as "&amp;" "&lt;" "&gt;" "&quot;" "&#x27;".
std::string card_escape(std::string_view s);
// The inside of a literal in an inline handler: onclick="f('{}')".
std::string attr_js(std::string_view s);
// A quoted script literal for a <script> element.
std::string script_js(std::string_view s);

}  // namespace quillory::cards
