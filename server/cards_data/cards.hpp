// The card plug-ins of this folder: one factory per plug-in for the
// built-in table, the detectors and renderers other code calls, and
// install_cards(), which puts every renderer into the card dispatcher and
// the paste page at start-up.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "server/tiles/plugin.hpp"

namespace quillory::cards {
// Installs the card functions of every card here (dispatcher and page).
void install_cards();
}  // namespace quillory::cards

namespace quillory::plugins::screenshot {
std::unique_ptr<plugin::Plugin> make_plugin();
std::string html_escape(std::string_view s);
std::string render_screenshot_tile_html(std::string_view id, std::string_view base);
}  // namespace quillory::plugins::screenshot

namespace quillory::plugins::provenor {
std::unique_ptr<plugin::Plugin> make_plugin();
}

namespace quillory::plugins::textdex {
std::unique_ptr<plugin::Plugin> make_plugin();
bool is_textdex(std::string_view text);
std::string render_textdex_tile_html(std::string_view id, std::string_view base);
inline constexpr std::uint64_t kSearchCap = 100;
}  // namespace quillory::plugins::textdex

namespace quillory::plugins::planner {
std::unique_ptr<plugin::Plugin> make_plugin();
}

namespace quillory::plugins::doredorev {
std::unique_ptr<plugin::Plugin> make_plugin();
std::string html_escape(std::string_view s);
std::string render_doredorev_tile_html(std::string_view id, std::string_view base);
}  // namespace quillory::plugins::doredorev

namespace quillory::plugins::task {
std::unique_ptr<plugin::Plugin> make_plugin();
bool is_task(std::string_view text);
}  // namespace quillory::plugins::task

namespace quillory::plugins::lirrow {
std::unique_ptr<plugin::Plugin> make_plugin();
bool is_lirrow_config(std::string_view text);
std::string html_escape(std::string_view s);
std::string render_tile_html(std::string_view id, std::string_view base);
}  // namespace quillory::plugins::lirrow

namespace quillory::plugins::goap {
std::unique_ptr<plugin::Plugin> make_plugin();
bool is_goap(std::string_view text);
std::string render_tile_html(std::string_view id, std::string_view base);
}  // namespace quillory::plugins::goap

namespace quillory::plugins::p2p {
struct P2pFrame {
  std::uint8_t tag = 1;
  std::string witness;  // 32 bytes
  std::uint32_t index = 0;
  std::uint32_t total = 0;
  std::string payload;
};
std::unique_ptr<plugin::Plugin> make_plugin();
std::expected<P2pFrame, std::string> parse_p2p_frame(std::string_view text);
std::expected<P2pFrame, std::string> decode_p2p_frame(std::string_view bytes);
std::vector<P2pFrame> parse_multiple_frames(std::string_view text);
std::string encode_p2p_frame(const P2pFrame& f);
bool is_p2p(std::string_view text);
std::string html_escape(std::string_view s);
std::string render_p2p_tile_html(std::string_view id, std::string_view base);
}  // namespace quillory::plugins::p2p

namespace quillory::plugins::task_enricher {
std::unique_ptr<plugin::Plugin> make_plugin();
std::optional<nlohmann::json> detect_tile_json(std::string_view text);
std::string value_to_string(const nlohmann::json& value, std::string_view path);
bool is_task_enricher(std::string_view text);
std::string html_escape(std::string_view s);
std::string render_tile_html(std::string_view text, std::string_view base);
}  // namespace quillory::plugins::task_enricher

namespace quillory::plugins::repo_onboard {
std::unique_ptr<plugin::Plugin> make_plugin();
std::optional<nlohmann::json> status_doc(std::string_view text);
std::string esc(std::string_view s);
std::string render_tile_html(std::string_view text, std::string_view base);
}  // namespace quillory::plugins::repo_onboard

namespace quillory::plugins::qr {
std::unique_ptr<plugin::Plugin> make_plugin();
std::string escape(std::string_view s);
std::string render_forge_html(std::string_view base);
std::string render_telemetry_html(std::string_view base);
// The forge and/or the panel by the markers of the text; empty when none.
std::string render_cards(std::string_view text, std::string_view base);
}  // namespace quillory::plugins::qr

namespace quillory::github_refs {
enum class GitHubRefKind { issue, pull, repo };
struct GitHubRef {
  std::string owner;
  std::string repo;
  std::optional<std::uint32_t> number;
  GitHubRefKind kind = GitHubRefKind::repo;
};
std::string_view kind_name(GitHubRefKind k);
std::string key_of(const GitHubRef& r);
bool is_safe_component(std::string_view name);
std::vector<GitHubRef> parse_refs(std::string_view text);
std::string html_escape(std::string_view s);
std::string render_tile_html(std::string_view id, std::string_view base, const std::vector<GitHubRef>& refs);
std::unique_ptr<plugin::Plugin> make_plugin();
}  // namespace quillory::github_refs

namespace quillory::plugins::ipfs {
// The full interface is in server/cards_data/ipfs_card.hpp.
std::unique_ptr<plugin::Plugin> make_plugin();
}  // namespace quillory::plugins::ipfs

namespace quillory::plugins::links {
// The full interface is in server/cards_data/links_card.hpp.
std::unique_ptr<plugin::Plugin> make_plugin();
}  // namespace quillory::plugins::links
