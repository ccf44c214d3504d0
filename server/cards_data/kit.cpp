#include "server/cards_data/kit.hpp"

#include "lib/text/escape.hpp"
#include "lib/text/text.hpp"
#include "server/model/spool.hpp"

namespace quillory::cards {

std::string decoded(std::string_view content) { return qy::text::utf8_lossy(content); }

std::string card_text_of(std::string_view content) {
  // Valid text (the paste page's always is) is cut without a decoded copy.
  if (qy::text::is_valid_utf8(content)) return handlers::card_text(content);
  return handlers::card_text(decoded(content));
}

std::optional<std::string> param(const PluginInput& in, std::string_view key) {
  auto it = in.params.find(std::string(key));
  if (it == in.params.end()) return std::nullopt;
  return it->second;
}

std::string param_or(const PluginInput& in, std::string_view key, std::string_view fallback) {
  auto p = param(in, key);
  return p ? *p : std::string(fallback);
}

PluginOutput unknown_action(std::string_view action) {
  return {{"status", "error"}, {"error", "unknown action: " + std::string(action)}};
}

std::string trim_slashes(std::string_view base) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return std::string(base);
}

bool contains_any(std::string_view text, std::initializer_list<std::string_view> markers) {
  for (auto m : markers)
    if (text.find(m) != std::string_view::npos) return true;
  return false;
}

std::string card_escape(std::string_view s) { return qy::text::html_escape(s, qy::text::Apostrophe::hex); }
std::string attr_js(std::string_view s) { return qy::text::js_attr(s); }
std::string script_js(std::string_view s) { return qy::text::js_string(s); }

}  // namespace quillory::cards
