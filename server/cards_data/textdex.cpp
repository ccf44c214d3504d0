// textdex: the full-text index card. "index" starts a rebuild of the real
// index, "search" asks it and "stats" reads it; when the index is not open
// each answers an error that says so.
#include <thread>

#include <fmt/format.h>

#include "lib/log/log.hpp"
#include "lib/text/number.hpp"
#include "server/cards_data/button_card.hpp"
#include "server/cards_data/cards.hpp"
#include "server/cards_data/kit.hpp"
#include "server/model/spool.hpp"
#include "server/search/textdex.hpp"

namespace quillory::plugins::textdex {

using namespace quillory::cards;

namespace {

const Declaration kDecl{"textdex", "0.1.0", "Textdex search index — full-text search over paste archive", "textdex",
                        {"detect", "index", "search", "stats"}};

constexpr std::string_view kSchema = "id, title, description, keywords, content, timestamp, size";

const ButtonCard& card() {
  static const ButtonCard c{"textdex", "textdex-tile", "textdex-btn", "textdex-output-", "#9933ff",
                            "\U0001F50D Textdex Search", "runTextdex",
                            {{"\U0001F4C7 Index", "index", "#9933ff", "#fff"},
                             {"\U0001F50D Search", "search", "#ff6600", "#fff"},
                             {"\U0001F4CA Stats", "stats", "#00aaff", "#fff"}}};
  return c;
}

PluginOutput not_available(std::string_view why) {
  return {{"status", "error"}, {"output", "full-text index not available: " + std::string(why)}};
}

std::string closed_reason() {
  return fmt::format("{} is not open", textdex_search::index_dir());
}

PluginOutput index_action() {
  auto st = textdex_search::index_status();
  if (!st.open) return not_available(closed_reason());
  if (st.rebuilding)
    return {{"status", "ok"}, {"output", fmt::format("Textdex index rebuild already running\nIndex path: {}", st.dir)}};
  std::thread([spool = handlers::spool_dir()] {
    static const qy::log::Logger log{"quillory::plugins::textdex"};
    if (auto r = textdex_search::reindex_spool(spool); !r) log.warn("🔎 textdex reindex failed: {}", r.error());
  }).detach();
  return {{"status", "ok"},
          {"output", fmt::format("\u2705 Textdex index rebuild started\nIndex path: {}\nMax entries: {}", st.dir,
                                 textdex_search::kRebuildCap)}};
}

PluginOutput stats_action() {
  auto st = textdex_search::index_status();
  if (!st.open) return not_available(closed_reason());
  return {{"status", "ok"},
          {"output", fmt::format("Textdex Stats:\n- Index path: {}\n- Documents: {}\n- Max entries: {}\n- Rebuild: {}\n"
                                 "- Schema: {}",
                                 st.dir, st.documents, textdex_search::kRebuildCap,
                                 st.rebuilding ? "running" : "idle", kSchema)}};
}

PluginOutput search_action(const PluginInput& in) {
  const std::string query = param_or(in, "query", "");
  if (query.empty()) return {{"status", "error"}, {"output", "\u274C No query specified\n"}};
  std::uint64_t limit = 10;
  if (auto l = param(in, "limit"))
    if (auto v = qy::text::parse_unsigned<std::uint64_t>(*l)) limit = *v;
  // One request must not build an unbounded answer.
  limit = std::min(limit, kSearchCap);
  std::string out = fmt::format("\u2705 Textdex search for '{}' ({})\n", query, limit);
  if (limit == 0) return {{"status", "ok"}, {"output", out}};
  auto hits = textdex_search::search_entries(query, limit);
  if (!hits) return not_available(hits.error());
  if (hits->empty()) out += "  no matching paste\n";
  std::size_t i = 0;
  for (const auto& h : *hits) out += fmt::format("  {}. {} - {}\n", ++i, h.id, h.title);
  return {{"status", "ok"}, {"output", out}};
}

class TextdexPlugin : public DeclaredPlugin {
 public:
  TextdexPlugin() : DeclaredPlugin(kDecl) {}
  PluginResult execute(const PluginInput& in) override {
    const std::string action = action_of(in);
    if (action == "detect") {
      bool hit = is_textdex(decoded(in.content));
      PluginOutput out{{"is_textdex", hit ? "true" : "false"}};
      if (hit) out["tile_html"] = render_textdex_tile_html(in.id, base_path_of(in));
      return out;
    }
    if (action == "index") return index_action();
    if (action == "stats") return stats_action();
    if (action == "search") return search_action(in);
    return unknown_action(action);
  }
};

}  // namespace

std::unique_ptr<plugin::Plugin> make_plugin() { return std::make_unique<TextdexPlugin>(); }

bool is_textdex(std::string_view text) { return contains_any(text, {"[[textdex]]", "textdex"}); }

std::string render_textdex_tile_html(std::string_view id, std::string_view base) {
  return render_button_card(card(), id, base);
}

}  // namespace quillory::plugins::textdex
