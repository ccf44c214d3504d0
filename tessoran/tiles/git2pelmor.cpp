// Kind 5, git2pelmor: a crate manifest or Rust source that could be
// published to the registry; its actions are refused.
#include <string_view>

#include "lib/text/text.hpp"
#include "tessoran/tiles/action_cards.hpp"

namespace tessoran::tiles::git2pelmor {
namespace {

constexpr std::string_view kNoShellOut = "git2pelmor CLI actions disabled: no shell-out allowed";
constexpr Refusal kRefusals[] = {{"inspect", kNoShellOut}, {"publish", kNoShellOut}};
constexpr CardButton kButtons[] = {
    {"inspect", "#f90", "#000", "🔍 Inspect"},
    {"publish", "#ff6600", "#fff", "🚀 Publish to Pelmor"},
};
constexpr CardRow kCard{"git2pelmor", "#f90", "#f90", "📦 Push to Pelmor", "git2pelmor output",
                        "Publish this crate to the local Pelmor artifact registry", kButtons, pelmor::html_escape};

bool some_line_quoted(std::string_view text, std::string_view key) {
  for (std::string_view line : qy::text::split_lines(text)) {
    std::string_view t = qy::text::trim(line);
    if (t.starts_with(key) && t.find('"') != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace

const Identity kIdentity{
    "git2pelmor", "Push source code pastes to the Pelmor artifact registry — cargo publish from the pastebin",
    "is_publishable", kRefusals};

bool is_rust_source(std::string_view t) {
  int count = 0;
  for (std::string_view m : {"fn main(", "use crate::", "mod ", "pub struct", "pub enum", "pub fn", "impl "})
    if (t.find(m) != std::string_view::npos) ++count;
  return count >= 2;
}

bool is_crate_cargo_toml(std::string_view t) {
  return qy::text::trim(t).find("[package]") != std::string_view::npos && some_line_quoted(t, "name") &&
         some_line_quoted(t, "version");
}

bool is_publishable(std::string_view t) { return is_crate_cargo_toml(t) || is_rust_source(t); }

std::string_view detected_type(std::string_view t) {
  if (is_crate_cargo_toml(t)) return "cargo_toml";
  if (is_rust_source(t)) return "rust_source";
  return "unknown";
}

std::string render_git2pelmor_tile_html(std::string_view paste_id, std::string_view base_path) {
  return render_action_card(kCard, paste_id, base_path);
}

std::optional<Json> Git2PelmorTile::detect_answer(const TileInput& input) const {
  Json answer = detect_shape(*this, is_publishable(input.text), input);
  answer["detected_type"] = detected_type(input.text);
  return answer;
}

}  // namespace tessoran::tiles::git2pelmor
