// The card plug-ins of this folder: one factory per plug-in for the
// built-in table, the detectors, parsers and renderers the card dispatcher
// and the paste page call, and install_cards(), which puts them into both
// at start-up. Every function is pure (the deck reads its ledger afresh on
// each call) and safe from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/tiles/plugin.hpp"

namespace quillory::cards_forge {
// Installs every card of this folder into the card dispatcher, and the
// detectors of the page's own git, forgejo and sops cards.
void install_cards();
}  // namespace quillory::cards_forge

namespace quillory::plugins::pipelight {
std::unique_ptr<plugin::Plugin> make_plugin();
std::string html_escape(std::string_view s);  // apostrophe &#39;
bool is_pipelight_config(std::string_view text);
std::vector<std::string> pipeline_names(std::string_view text);
std::string render_tile_html(std::string_view id, std::string_view base, const std::vector<std::string>& names);
}  // namespace quillory::plugins::pipelight

namespace quillory::plugins::pipeline {
std::unique_ptr<plugin::Plugin> make_plugin();
std::string html_escape(std::string_view s);  // apostrophe &#x27;
bool is_pipeline(std::string_view text);
std::string render_pipeline_tile_html(std::string_view id, std::string_view base,
                                      const std::vector<std::string>& names);
}  // namespace quillory::plugins::pipeline

namespace quillory::plugins::pipelite {
std::unique_ptr<plugin::Plugin> make_plugin();
bool is_zozodira(std::string_view text);
std::string render_zozodira_tile_html(std::string_view id, std::string_view base);
}  // namespace quillory::plugins::pipelite

namespace quillory::plugins::git {
std::unique_ptr<plugin::Plugin> make_plugin();
bool is_git(std::string_view text);
std::string render_git_tile_html(std::string_view id, std::string_view base);
}  // namespace quillory::plugins::git

namespace quillory::plugins::forgejo {
std::unique_ptr<plugin::Plugin> make_plugin();
bool is_forgejo(std::string_view text);
std::string render_forgejo_tile_html(std::string_view id, std::string_view base);
}  // namespace quillory::plugins::forgejo

namespace quillory::plugins::pr_queue {
std::unique_ptr<plugin::Plugin> make_plugin();
bool is_pr_queue(std::string_view text);
std::string render_pr_queue_tile_html(std::string_view base);
}  // namespace quillory::plugins::pr_queue

namespace quillory::plugins::sops {
std::unique_ptr<plugin::Plugin> make_plugin();
bool is_sops(std::string_view text);
std::string render_sops_tile_html(std::string_view id, std::string_view base);
}  // namespace quillory::plugins::sops

namespace quillory::plugins::ghzone {
std::unique_ptr<plugin::Plugin> make_plugin();
bool is_ghzone(std::string_view text);
std::string render_ghzone_tile_html(std::string_view base);
}  // namespace quillory::plugins::ghzone

namespace quillory::plugins::selinux {
std::unique_ptr<plugin::Plugin> make_plugin();
bool is_selinux(std::string_view text);
std::string render_selinux_tile_html(std::string_view base);
}  // namespace quillory::plugins::selinux

namespace quillory::plugins::vantre {
std::unique_ptr<plugin::Plugin> make_plugin();
bool is_vantre(std::string_view text);
std::string render_vantre_tile_html(std::string_view base);
}  // namespace quillory::plugins::vantre

namespace quillory::plugins::deck {
struct Card {
  std::string name, version, kind, manifest_url, manifest_cid, source_url, source_cid, binary_url,
      binary_ipfs_cid, binary_sha256;
  std::int64_t at_unix = 0;
  std::uint64_t bytes = 0;
};
std::unique_ptr<plugin::Plugin> make_plugin();
std::string html_escape(std::string_view s);  // apostrophe &#x27;
std::string ledger_path();
// The ledger's distributions, newest first; empty when it cannot be read.
std::vector<Card> read_cards();
// The same from ledger text (one JSON object per line).
std::vector<Card> cards_from(std::string_view ledger);
bool is_deck(std::string_view text);
std::string cards_html(std::string_view base, std::string_view url, std::string_view label);
std::string render_deck_tile_html(std::string_view id, std::string_view base);
}  // namespace quillory::plugins::deck

namespace quillory::plugins::approval {
struct ApprovalRequest {
  std::string id, pipeline, question;
};
std::optional<std::string> field(std::string_view text, std::string_view key);
std::optional<ApprovalRequest> parse(std::string_view text);
std::string render_tile_html(std::string_view id, std::string_view base, const ApprovalRequest& request);
}  // namespace quillory::plugins::approval

namespace quillory::plugins::plan {
std::string html_escape(std::string_view s);  // apostrophe &#x27;
// Identifier characters: ASCII letters and digits, "-", "." and "_".
std::string identifier_only(std::string_view s);
std::optional<std::string> parse(std::string_view text);
std::string render_tile_html(std::string_view id, std::string_view base, std::string_view mount);
}  // namespace quillory::plugins::plan

namespace quillory::plugins::restore {
struct Row {
  std::string name, gitdir;
  std::vector<std::string> tags;
};
struct Request {
  std::string id, question, target;
  std::vector<Row> items;
};
std::unique_ptr<plugin::Plugin> make_plugin();
std::optional<std::string> field(std::string_view text, std::string_view key);
std::optional<Request> parse(std::string_view text);
std::string render_tile_html(std::string_view id, std::string_view base, const Request& request);
}  // namespace quillory::plugins::restore
