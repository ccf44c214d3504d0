/*
 * Turns a card's constant declaration and a plain execute function into a plug-in object, and
 * gives card code shared helpers for reading parameters, shaping answers and filling templates. A
 * call to the object's execute goes straight to the card's function, which for a card with refused
 * buttons hands over to the shared refusal routine. That routine picks the action, tests the paste
 * text and draws the tile on a match. No state is kept between calls.
 */
#include "server/cards_forge/family.hpp"

#include <fmt/core.h>

#include "lib/text/text.hpp"
#include "server/model/spool.hpp"

namespace quillory::cards_forge {

namespace {

// Copies only the string views of the declaration, so the texts behind them must outlive the
// object, as string literals do. The function pointer is called without a null test.
class CardPlugin final : public plugin::Plugin {
 public:
  CardPlugin(const Declaration& d, ExecuteFn run) : d_(d), run_(run) {}
  std::string_view name() const override { return d_.name; }
  std::string_view version() const override { return d_.version; }
  std::string_view description() const override { return d_.description; }
  PluginResult execute(const PluginInput& input) override { return run_(input); }

 private:
  Declaration d_;
  ExecuteFn run_;
};

// The fallback stands in only for a missing key: a parameter that is present but empty is returned
// empty.
std::string param_or(const PluginInput& in, const std::string& key, std::string_view fallback) {
  auto it = in.params.find(key);
  return it == in.params.end() ? std::string(fallback) : it->second;
}

}  // namespace

std::unique_ptr<plugin::Plugin> make_card_plugin(const Declaration& d, ExecuteFn run) {
  return std::make_unique<CardPlugin>(d, run);
}

// The plug-in route hands over the stored file: its header block and the
// sheaf section are not the paste's text, as on the page.
std::string text_of(const PluginInput& in) { return qy::text::utf8_lossy(handlers::card_text(in.content)); }
std::string action_of(const PluginInput& in) { return param_or(in, "action", "detect"); }
std::string base_path_of(const PluginInput& in) { return param_or(in, "base_path", ""); }

PluginOutput unknown_action(std::string_view action) {
  return {{"error", fmt::format("unknown action: {}", action)}, {"status", "error"}};
}

PluginOutput status_output(std::string_view status, std::string_view output) {
  return {{"output", std::string(output)}, {"status", std::string(status)}};
}

// "detect" is tested before the refused actions and answers "true" or "false" under the card's own
// key; the tile is rendered only on a match. A listed action yields the refusal as "output" with
// status "error", while other names get the "unknown action" answer.
PluginResult refused_card_execute(const RefusedCard& card, const PluginInput& in) {
  std::string action = action_of(in);
  if (action == "detect") {
    bool hit = card.detects(text_of(in));
    PluginOutput out{{std::string(card.detect_key), hit ? "true" : "false"}};
    if (hit) out["tile_html"] = card.render(in.id, base_path_of(in));
    return out;
  }
  for (auto a : card.actions)
    if (action == a) return status_output("error", card.refusal);
  return unknown_action(action);
}

// Plain case-sensitive substring search; an empty list of needles gives false.
bool contains_any(std::string_view text, std::initializer_list<std::string_view> needles) {
  for (auto n : needles)
    if (text.find(n) != std::string_view::npos) return true;
  return false;
}

// The result is a view into the caller's text, not a copy. "/app//" becomes "/app", and "/"
// becomes empty, so a path can be appended with its own leading slash.
std::string_view without_trailing_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

}  // namespace quillory::cards_forge

namespace quillory::cards_forge {

// Placeholders must start with "_", since slots are tried only there, and must not be empty, since
// a match advances by the key's length. With "_A_" = "x_B_" and "_B_" = "y", the template "_A__B_"
// gives "x_B_y": the inserted "_B_" is not scanned again.
std::string fill_template(std::string_view tpl,
                          std::initializer_list<std::pair<std::string_view, std::string_view>> slots) {
  std::string out;
  out.reserve(tpl.size());
  std::size_t i = 0;
  while (i < tpl.size()) {
    bool hit = false;
    if (tpl[i] == '_')
      for (const auto& [key, value] : slots)
        if (tpl.substr(i).starts_with(key)) {
          out += value;
          i += key.size();
          hit = true;
          break;
        }
    if (!hit) out += tpl[i++];
  }
  return out;
}

}  // namespace quillory::cards_forge
