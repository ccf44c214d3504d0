// Puts the renderers of the cards of this folder into the card dispatcher
// and the paste page. Header-sensitive cards test card_text of what they
// are handed, so the stored file and the page body give the same answer.
#include "lib/http/server.hpp"
#include "server/cards_data/cards.hpp"
#include "server/cards_data/composition.hpp"
#include "server/cards_data/dazu.hpp"
#include "server/cards_data/fs_dedup.hpp"
#include "server/cards_data/lean_ctx.hpp"
#include "server/cards_data/shmem.hpp"
#include "server/cards_data/ipfs_card.hpp"
#include "server/cards_data/links_card.hpp"
#include "server/cards_data/kit.hpp"
#include "server/reading/page_hooks.hpp"
#include "server/tiles/plugin_fragment.hpp"

namespace quillory::cards {

namespace {

using Html = std::optional<std::string>;

Html when(bool fires, std::string html) { return fires ? Html(std::move(html)) : std::nullopt; }

}  // namespace

void install_cards() {
  using plugin_fragment::install_card;
  namespace p = quillory::plugins;
  // Marker kinds: the dispatcher tests the markers before these run.
  install_card("goap", [](std::string_view id, std::string_view base, std::string_view text) {
    return when(p::goap::is_goap(text), p::goap::render_tile_html(id, base));
  });
  install_card("screenshot", [](std::string_view id, std::string_view base, std::string_view) {
    return Html(p::screenshot::render_screenshot_tile_html(id, base));
  });
  install_card("doredorev", [](std::string_view id, std::string_view base, std::string_view) {
    return Html(p::doredorev::render_doredorev_tile_html(id, base));
  });
  install_card("qr", [](std::string_view, std::string_view base, std::string_view text) {
    std::string html = p::qr::render_cards(card_text_of(text), base);
    if (html.empty()) return Html();
    return Html(std::move(html));
  });
  install_card("lirrow", [](std::string_view id, std::string_view base, std::string_view text) {
    return when(p::lirrow::is_lirrow_config(text), p::lirrow::render_tile_html(id, base));
  });
  install_card("textdex", [](std::string_view id, std::string_view base, std::string_view text) {
    return when(p::textdex::is_textdex(text), p::textdex::render_textdex_tile_html(id, base));
  });
  install_card("p2p", [](std::string_view id, std::string_view base, std::string_view text) {
    return when(p::p2p::is_p2p(card_text_of(text)), p::p2p::render_p2p_tile_html(id, base));
  });
  install_card("task_enricher", [](std::string_view, std::string_view base, std::string_view text) {
    std::string body = card_text_of(text);
    if (!p::task_enricher::is_task_enricher(body)) return Html();
    return Html(p::task_enricher::render_tile_html(body, base));
  });
  install_card("repo_onboard", [](std::string_view, std::string_view base, std::string_view text) {
    std::string body = card_text_of(text);
    if (!p::repo_onboard::status_doc(body)) return Html();
    return Html(p::repo_onboard::render_tile_html(body, base));
  });
  install_card("ipfs", [](std::string_view id, std::string_view base, std::string_view text) {
    std::string body = card_text_of(text);
    return when(p::ipfs::is_ipfs(body), p::ipfs::render_ipfs_tile_html(id, base, body));
  });
  install_card("links", [](std::string_view id, std::string_view base, std::string_view text) {
    // A card fragment is drawn for one reader: it stops when they leave.
    auto refs = p::links::links_for(text, [] { return qy::http::client_gone_here(); });
    if (refs.empty()) return Html();
    return Html(p::links::render_tiles(id, base, refs, std::nullopt));
  });
  install_card("github", [](std::string_view id, std::string_view base, std::string_view text) {
    auto refs = github_refs::parse_refs(text);
    if (refs.empty()) return Html();
    return Html(github_refs::render_tile_html(id, base, refs));
  });
  // The view asks the tile service, so it is drawn only for compositions.
  install_card("composition", [](std::string_view id, std::string_view base, std::string_view text) {
    std::string body = card_text_of(text);
    if (!p::composition::is_composition(body)) return Html();
    return Html(p::composition::render_inline(id, base, body));
  });
  install_card("dazu", [](std::string_view id, std::string_view base, std::string_view text) {
    return when(p::dazu::is_dazu(card_text_of(text)), p::dazu::render_dazu_tile_html(id, base));
  });
  install_card("fs_dedup", [](std::string_view id, std::string_view base, std::string_view text) {
    std::string body = card_text_of(text);
    return when(p::fs_dedup::is_fs_dedup(body), p::fs_dedup::render_tile_html(body, base, id));
  });
  install_card("shmem", [](std::string_view id, std::string_view base, std::string_view text) {
    return when(p::shmem::is_shmem(card_text_of(text)), p::shmem::render_shmem_tile_html(id, base));
  });
  install_card("lean_ctx", [](std::string_view id, std::string_view base, std::string_view text) {
    return when(p::lean_ctx::is_lean_ctx(card_text_of(text)), p::lean_ctx::render_lean_ctx_tile_html(id, base));
  });
  // On the page the links card shows the paste's queue item when it has one.
  handlers::install_page_card("links", [](const handlers::CardContext& ctx) {
    auto refs = p::links::links_for(ctx.body);
    if (refs.empty()) return Html();
    auto item = ctx.priority_item ? p::links::item_of(*ctx.priority_item) : std::nullopt;
    return Html(p::links::render_tiles(ctx.name, ctx.base, refs, item));
  });
  // The page draws textdex in a slot of its own; the plug-in's card fills it.
  handlers::install_page_card("textdex", [](const handlers::CardContext& ctx) {
    return when(p::textdex::is_textdex(ctx.body), p::textdex::render_textdex_tile_html(ctx.name, ctx.base));
  });
}

}  // namespace quillory::cards
