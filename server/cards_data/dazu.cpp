// dazu: one HTTP/1.0 GET to the tile service per button, on the raw-socket
// core with the card clients' deadline and reply cap.
#include "server/cards_data/dazu.hpp"

#include <fmt/format.h>

#include <atomic>

#include "lib/http/outbound.hpp"
#include "lib/http_raw/raw_client.hpp"
#include "lib/text/unicode.hpp"
#include "server/cards_data/button_card.hpp"
#include "server/cards_data/composition.hpp"
#include "server/cards_data/kit.hpp"

namespace quillory::plugins::dazu {

using namespace quillory::cards;
namespace raw = qy::http::raw;

namespace {

// Maps each button to a fixed path on the local tile service and hands the answer back as text.
// The execute method picks the path, ask sends the GET and turns both transport failures and
// non-2xx statuses into an error string, and execute wraps either result with a status. Detection
// makes no request: it looks for marker words and renders the button card. The port is kept in an
// atomic, while deadline and reply cap come from the composition client.
const Declaration kDecl{"dazu", "0.1.0", "Dazu tessoran (~/projects/dazu, :8870) — health, tile manifest, live status", "dazu",
                        {"detect", "health", "manifest", "status"}};

// Limits the text handed back, not what is read: ask cuts only after the reply has arrived under
// kReplyCap.
constexpr std::size_t kOutputChars = 4000;
std::atomic<std::uint16_t> g_port{kTileServicePort};

// Built on first use and kept for the life of the program, so the returned reference stays valid.
// The second text of each button matches an action name handled in execute; rename them together.
const ButtonCard& card() {
  static const ButtonCard c{"dazu", "dazu-tile", "dazu-btn", "dazu-output-", "#f0ad4e",
                            "\u26A1 Dazu Tile Service", "runDazu",
                            {{"\U0001F493 Health", "health", "#dc3545", "#fff"},
                             {"\U0001F5C2 Manifest", "manifest", "#17a2b8", "#fff"},
                             {"\U0001F4CA Status", "status", "#28a745", "#fff"}},
                            ""};
  return c;
}

std::expected<std::string, std::string> ask(std::string_view path) {
  auto head = raw::request_head("GET", path, 0,
                                {{"Host", "127.0.0.1"},
                                 {"User-Agent", "quillory-dazu-tile"},
                                 {"Accept", "*/*"},
                                 {"Connection", "close"}});
  if (!head) return std::unexpected(head.error());
  qy::http::OutboundWait outside(qy::http::OnFull::wait_here);
  // The port is read anew for each request, so set_service_port affects the next one. Shortening
  // the composition deadline shortens these calls too.
  auto r = raw::call(raw::tile_service_profile(), raw::Target{"127.0.0.1", service_port(), std::string(path)}, *head,
                     "", {.deadline = composition::call_deadline(), .reply_cap = composition::kReplyCap});
  if (!r) return std::unexpected(std::move(r.error()));
  // Unlike composition::http_call, a status outside 200 to 299 is an error here and the reply body
  // is dropped.
  if (r->status < 200 || r->status > 299) return std::unexpected(fmt::format("HTTP {} from tessoran{}", r->status, path));
  return std::string(qy::text::cut_chars(r->body, kOutputChars));
}

class DazuPlugin : public DeclaredPlugin {
 public:
  DazuPlugin() : DeclaredPlugin(kDecl) {}
  PluginResult execute(const PluginInput& in) override {
    const std::string action = action_of(in);
    if (action == "detect") {
      // The stored header and sheaf section are not the paste's text.
      bool hit = is_dazu(card_text_of(in.content));
      PluginOutput out{{"is_dazu", hit ? "true" : "false"}};
      if (hit) out["tile_html"] = render_dazu_tile_html(in.id, base_path_of(in));
      return out;
    }
    // An empty path marks an action outside the three, and the check below turns it into the
    // unknown-action answer before a request is made.
    std::string_view path = action == "health"     ? "/health"
                            : action == "manifest" ? "/api/tiles"
                            : action == "status"   ? "/status.json"
                                                   : "";
    if (path.empty()) return unknown_action(action);
    auto r = ask(path);
    if (!r)
      return PluginOutput{{"status", "error"},
                          {"output", fmt::format("❌ dazu tessoran unreachable at 127.0.0.1:{}{}: {}", kTileServicePort,
                                                 path, r.error())}};
    return PluginOutput{{"status", "ok"}, {"output", std::move(*r)}};
  }
};

}  // namespace

std::uint16_t service_port() { return g_port.load(); }
void set_service_port(std::uint16_t port) { g_port = port; }

// One marker anywhere in the text is enough, so a paste that merely mentions "tessoran" gets the
// card.
bool is_dazu(std::string_view text) {
  return contains_any(text, {"[[dazu]]", "dazu-tessoran", "tessoran", "dazu-tile"});
}

std::string html_escape(std::string_view text) { return card_escape(text); }

std::string render_dazu_tile_html(std::string_view id, std::string_view base_path) {
  return render_button_card(card(), id, base_path);
}

std::unique_ptr<plugin::Plugin> make_plugin() { return std::make_unique<DazuPlugin>(); }

}  // namespace quillory::plugins::dazu
