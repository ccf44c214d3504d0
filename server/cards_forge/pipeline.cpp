// "pipeline": one named pipeline's card. Its buttons call the plug-in's own
// actions, which only answer that pipelines run through the pipeline API.
#include <fmt/core.h>

#include "lib/text/escape.hpp"
#include "lib/text/text.hpp"
#include "server/cards_forge/button_card.hpp"
#include "server/cards_forge/cards.hpp"
#include "server/cards_forge/family.hpp"

namespace quillory::plugins::pipeline {

namespace {

using namespace cards_forge;

// The three fields are handed to make_card_plugin unchanged; the first is also the kind and route
// that render_pipeline_tile_html puts on the card.
constexpr Declaration kDeclaration{
    "pipeline", "0.1.0",
    "Pipeline — one named pipeline's status/run card (starts go through the pipeline API)"};
// These ids match the buttons built in render_pipeline_tile_html. A button added there without an
// entry here would be answered by unknown_action instead of the refusal.
constexpr std::string_view kActions[] = {"list", "status", "run"};
constexpr std::string_view kRefusal =
    "pipeline actions run through the pipeline API (see the pipelight tile); no shell-out from the web tier";

// Answers "detect" with a flag and, on a hit, the tile; the three button actions get kRefusal with
// status "error", and other names go to unknown_action.
PluginResult execute(const PluginInput& in) {
  std::string text = text_of(in);
  std::string action = action_of(in);
  if (action == "detect") {
    bool hit = is_pipeline(text);
    PluginOutput out{{"is_pipeline", hit ? "true" : "false"}};
    // A paste can match through the bare tag and still declare no names, in which case the tile
    // shows a hint in their place.
    if (hit) out["tile_html"] = render_pipeline_tile_html(in.id, base_path_of(in), pipelight::pipeline_names(text));
    return out;
  }
  for (auto a : kActions)
    if (action == a) return status_output("error", kRefusal);
  return unknown_action(action);
}

}  // namespace

std::unique_ptr<plugin::Plugin> make_plugin() { return make_card_plugin(kDeclaration, execute); }

std::string html_escape(std::string_view s) { return qy::text::html_escape(s, qy::text::Apostrophe::hex); }

// Looks for the tag anywhere first, then for a line that starts with the key after leading blanks:
// "  pipeline: build" matches, "my pipeline: build" does not.
bool is_pipeline(std::string_view text) {
  if (text.find("[[pipeline]]") != std::string_view::npos) return true;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    std::size_t lf = text.find('\n', pos);
    std::string_view line = text.substr(pos, lf == std::string_view::npos ? std::string_view::npos : lf - pos);
    // Stepping to size() + 1 after an unterminated last line ends the loop, since the condition
    // still admits pos == size().
    pos = lf == std::string_view::npos ? text.size() + 1 : lf + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (qy::text::trim_start(line).starts_with("pipeline:")) return true;
  }
  return false;
}

std::string render_pipeline_tile_html(std::string_view id, std::string_view base,
                                      const std::vector<std::string>& names) {
  std::string area;
  // At most twelve names are shown; a thirteenth is dropped without a mark. Each name is escaped
  // here because area goes into the card as markup.
  for (std::size_t i = 0; i < names.size() && i < 12; ++i) {
    if (i) area += " \u00B7 ";
    area += fmt::format("<code>{}</code>", html_escape(names[i]));
  }
  if (names.empty()) area = "no pipeline name declared \u2014 add `name = \"\u2026\"` (TOML) or `- name: \u2026` (YAML)";
  std::string extra = fmt::format("<div style=\"color:#ccc;font-size:12px;margin-bottom:8px\">{}</div>\n", area);
  ButtonCard card{
      .kind = "pipeline",
      .route = "pipeline",
      .colour = "#ff8800",
      .title = "\U0001F501 Pipeline",
      .function = "runPipeline",
      .h3_margin = "0 0 6px 0",
      .extra = extra,
      .buttons = {{"list", "\U0001F4CB List", "background:#ff8800;color:#000"},
                  {"status", "\U0001F4CA Status", "background:#6c757d;color:#fff"},
                  {"run", "\u25B6 Run", "background:#00aaff;color:#fff"}},
      .done_when_empty = true,
  };
  return render_button_card(card, id, base);
}

}  // namespace quillory::plugins::pipeline
