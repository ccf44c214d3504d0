// The six action-card kinds (forgejo, git, task, pipelite, pelmor,
// git2pelmor): a marker test on the paste, and a card of buttons whose
// forms post one action each to the shell's action route; every action is
// a refusal, shown in the card's frame. One table-driven writer serves the
// six; each kind's file holds its row.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "lib/text/escape.hpp"
#include "tessoran/ipfs_node/esc.hpp"
#include "tessoran/tiles/tile.hpp"

namespace tessoran::tiles {

struct CardButton {
  std::string_view action;
  std::string_view background;
  std::string_view colour;
  std::string_view label;
};

struct CardRow {
  std::string_view kind;          // as in the action route and the class names
  std::string_view border;
  std::string_view heading_colour;
  std::string_view heading;
  std::string_view iframe_title;
  std::string_view intro;         // a paragraph under the heading; empty for none
  std::span<const CardButton> buttons;
  std::string (*escape)(std::string_view);
};

// The card for one paste. The base path loses its trailing "/"s; the paste
// id is percent-encoded as one path segment in the form actions and kept
// (escaped) in the frame names.
std::string render_action_card(const CardRow& row, std::string_view paste_id, std::string_view base_path);

// A kind with a marker test and a card.
template <bool (*Detect)(std::string_view), std::string (*Render)(std::string_view, std::string_view)>
class CardKind : public Kind {
 public:
  using Kind::Kind;
  bool detect(std::string_view text) const override { return Detect(text); }
  std::optional<std::string> render(const TileInput& in) const override {
    if (!Detect(in.text)) return std::nullopt;
    return Render(in.paste_id, in.base_path);
  }
};

namespace forgejo {
extern const Identity kIdentity;
bool is_forgejo(std::string_view text);
std::string render_forgejo_tile_html(std::string_view paste_id, std::string_view base_path);
class ForgejoTile final : public CardKind<is_forgejo, render_forgejo_tile_html> {
 public:
  ForgejoTile() : CardKind(kIdentity) {}
};
}  // namespace forgejo

namespace git {
extern const Identity kIdentity;
inline std::string html_escape(std::string_view s) { return qy::text::html_escape(s, qy::text::Apostrophe::hex); }
bool is_git(std::string_view text);
std::string render_git_tile_html(std::string_view paste_id, std::string_view base_path);
class GitTile final : public CardKind<is_git, render_git_tile_html> {
 public:
  GitTile() : CardKind(kIdentity) {}
};
}  // namespace git

namespace task {
extern const Identity kIdentity;
inline std::string html_escape(std::string_view s) { return qy::text::html_escape(s, qy::text::Apostrophe::hex); }
bool is_task(std::string_view text);
std::string render_task_tile_html(std::string_view paste_id, std::string_view base_path);
class TaskTile final : public CardKind<is_task, render_task_tile_html> {
 public:
  TaskTile() : CardKind(kIdentity) {}
};
}  // namespace task

namespace pipelite {
extern const Identity kIdentity;
inline std::string html_escape(std::string_view s) { return qy::text::html_escape(s, qy::text::Apostrophe::hex); }
bool is_zozodira(std::string_view text);
std::string render_zozodira_tile_html(std::string_view paste_id, std::string_view base_path);
class ZozodiraTile final : public CardKind<is_zozodira, render_zozodira_tile_html> {
 public:
  ZozodiraTile() : CardKind(kIdentity) {}
};
}  // namespace pipelite

namespace pelmor {
extern const Identity kIdentity;
inline std::string html_escape(std::string_view s) { return qy::text::html_escape(s, qy::text::Apostrophe::hex); }
bool is_pelmor(std::string_view text);
std::string render_pelmor_tile_html(std::string_view paste_id, std::string_view base_path);
class PelmorTile final : public CardKind<is_pelmor, render_pelmor_tile_html> {
 public:
  PelmorTile() : CardKind(kIdentity) {}
};
}  // namespace pelmor

namespace git2pelmor {
extern const Identity kIdentity;
// At least two of seven Rust markers, each counted once.
bool is_rust_source(std::string_view text);
// "[package]" and a quoted "name" line and a quoted "version" line.
bool is_crate_cargo_toml(std::string_view text);
bool is_publishable(std::string_view text);
// "cargo_toml", "rust_source" or "unknown".
std::string_view detected_type(std::string_view text);
std::string render_git2pelmor_tile_html(std::string_view paste_id, std::string_view base_path);
class Git2PelmorTile final : public CardKind<is_publishable, render_git2pelmor_tile_html> {
 public:
  Git2PelmorTile() : CardKind(kIdentity) {}
  // The common shape plus "detected_type".
  std::optional<Json> detect_answer(const TileInput& input) const override;
};
}  // namespace git2pelmor

}  // namespace tessoran::tiles
