// screenshot: a card of capture buttons. The server captures nothing and
// starts no browser; every capture action says so.
#include "server/cards_data/button_card.hpp"
#include "server/cards_data/cards.hpp"
#include "server/cards_data/kit.hpp"

namespace quillory::plugins::screenshot {

using namespace quillory::cards;

namespace {

const Declaration kDecl{"screenshot", "0.1.0", "Headless chromium PNG/PDF capture (disabled: no shell-out)",
                        "screenshot", {"detect", "png", "pdf", "capture"}};

constexpr std::string_view kDisabled = "screenshot capture disabled: no shell-out allowed";

const ButtonCard& card() {
  static const ButtonCard c{"screenshot", "screenshot-tile", "screenshot-btn", "screenshot-output-", "#e91e63",
                            "\U0001F4F8 Screenshot", "runScreenshot",
                            {{"\U0001F5BC PNG", "png", "#e91e63", "#fff"}, {"\U0001F4C4 PDF", "pdf", "#00aaff", "#fff"}}};
  return c;
}

bool detect(std::string_view text) { return contains_any(text, {"[[screenshot]]", "screenshot"}); }

class ScreenshotPlugin : public DeclaredPlugin {
 public:
  ScreenshotPlugin() : DeclaredPlugin(kDecl) {}
  PluginResult execute(const PluginInput& in) override {
    const std::string action = action_of(in);
    if (action == "detect") {
      bool hit = detect(decoded(in.content));
      PluginOutput out{{"is_screenshot", hit ? "true" : "false"}};
      if (hit) out["tile_html"] = render_screenshot_tile_html(in.id, base_path_of(in));
      return out;
    }
    if (action == "png" || action == "pdf" || action == "capture")
      return PluginOutput{{"status", "error"}, {"output", std::string(kDisabled)}};
    return unknown_action(action);
  }
};

}  // namespace

std::unique_ptr<plugin::Plugin> make_plugin() { return std::make_unique<ScreenshotPlugin>(); }

std::string html_escape(std::string_view s) { return card_escape(s); }

std::string render_screenshot_tile_html(std::string_view id, std::string_view base) {
  return render_button_card(card(), id, base);
}

}  // namespace quillory::plugins::screenshot
