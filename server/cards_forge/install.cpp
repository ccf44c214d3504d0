// Start-up wiring of this folder's cards: the card dispatcher's functions
// (detector or parser, then renderer) and the detectors of the page's own
// git, forgejo and sops cards.
#include "server/cards_forge/cards.hpp"
#include "server/cards_forge/crate.hpp"
#include "server/cards_forge/package_pages.hpp"
#include "server/cards_forge/pelmor.hpp"
#include "server/cards_forge/gallery.hpp"
#include "server/cards_forge/hidvell.hpp"
#include "server/cards_forge/ops.hpp"
#include "server/cards_forge/repocache.hpp"
#include "server/cards_forge/mint.hpp"
#include "lib/http/body.hpp"
#include "server/intake/identity.hpp"
#include "server/intake/sessions.hpp"
#include "server/cards_forge/routes.hpp"
#include "server/reading/page_hooks.hpp"
#include "server/tiles/plugin_fragment.hpp"

namespace quillory::cards_forge {

namespace {

using Html = std::optional<std::string>;

// Adapts a detector and a renderer to the card signature at compile time. Both are template
// arguments, so each instantiation is a plain function with nothing captured. The renderer gets
// the id and base but not the text; a card whose markup depends on the text needs a lambda or a
// function of its own.
template <bool (*Detect)(std::string_view), std::string (*Render)(std::string_view, std::string_view)>
Html id_base_card(std::string_view id, std::string_view base, std::string_view text) {
  // An empty result means the text does not belong to this card, which is different from a card
  // with empty markup.
  if (!Detect(text)) return std::nullopt;
  return Render(id, base);
}

// Same adapter for renderers that take just the base path. The paste id stays unnamed because the
// card signature requires it but nothing here uses it.
template <bool (*Detect)(std::string_view), std::string (*Render)(std::string_view)>
Html base_card(std::string_view, std::string_view base, std::string_view text) {
  if (!Detect(text)) return std::nullopt;
  return Render(base);
}

}  // namespace

// Ties each card name to a function that tests the text and renders only on a match. The entries
// take one of three shapes: a template adapter, a lambda that passes something read from the text
// to its renderer, or a function that already has the right signature.
void install_cards() {
  using plugin_fragment::install_card;
  namespace p = quillory::plugins;
  install_card("pipelight", [](std::string_view id, std::string_view base, std::string_view text) -> Html {
    if (!p::pipelight::is_pipelight_config(text)) return std::nullopt;
    return p::pipelight::render_tile_html(id, base, p::pipelight::pipeline_names(text));
  });
  install_card("pipeline", [](std::string_view id, std::string_view base, std::string_view text) -> Html {
    if (!p::pipeline::is_pipeline(text)) return std::nullopt;
    // The names come from the pipelight reader here as well; the two cards differ in their
    // detector and renderer.
    return p::pipeline::render_pipeline_tile_html(id, base, p::pipelight::pipeline_names(text));
  });
  install_card("zozodira", id_base_card<p::pipelite::is_zozodira, p::pipelite::render_zozodira_tile_html>);
  install_card("git", id_base_card<p::git::is_git, p::git::render_git_tile_html>);
  install_card("forgejo", id_base_card<p::forgejo::is_forgejo, p::forgejo::render_forgejo_tile_html>);
  install_card("sops", id_base_card<p::sops::is_sops, p::sops::render_sops_tile_html>);
  install_card("deck", id_base_card<p::deck::is_deck, p::deck::render_deck_tile_html>);
  install_card("pr_queue", base_card<p::pr_queue::is_pr_queue, p::pr_queue::render_pr_queue_tile_html>);
  install_card("ghzone", base_card<p::ghzone::is_ghzone, p::ghzone::render_ghzone_tile_html>);
  install_card("selinux", base_card<p::selinux::is_selinux, p::selinux::render_selinux_tile_html>);
  install_card("vantre", base_card<p::vantre::is_vantre, p::vantre::render_vantre_tile_html>);
  install_card("approval", [](std::string_view id, std::string_view base, std::string_view text) -> Html {
    // Parsing doubles as detection: a failed parse is the non-match, and the parsed value goes
    // straight to the renderer, so the text is read once. The plan and restore cards work the same
    // way.
    auto r = p::approval::parse(text);
    if (!r) return std::nullopt;
    return p::approval::render_tile_html(id, base, *r);
  });
  install_card("plan", [](std::string_view id, std::string_view base, std::string_view text) -> Html {
    auto mount = p::plan::parse(text);
    if (!mount) return std::nullopt;
    return p::plan::render_tile_html(id, base, *mount);
  });
  install_card("restore", [](std::string_view id, std::string_view base, std::string_view text) -> Html {
    auto r = p::restore::parse(text);
    if (!r) return std::nullopt;
    return p::restore::render_tile_html(id, base, *r);
  });
  install_card("git2pelmor",
               id_base_card<p::git2pelmor::is_publishable_crate, p::git2pelmor::render_git2pelmor_tile_html>);
  install_card("pelmor", [](std::string_view id, std::string_view base, std::string_view text) -> Html {
    if (!p::pelmor::mentions_registry(text)) return std::nullopt;
    // A text can mention the registry without yielding a crate name. The card is still drawn then,
    // with an empty name.
    return p::pelmor::render_pelmor_tile_html(id, base, p::pelmor::paste_crate_name(text).value_or(""));
  });
  install_card("hidvell", [](std::string_view, std::string_view base, std::string_view text) -> Html {
    // The order decides when both detectors accept a text: the murlet collection wins, and the
    // hidvell test is not reached.
    if (p::hidvell::is_murlet_collection(text)) return p::hidvell::render_murlet_collection_html();
    if (p::hidvell::is_hidvell_collection(text)) return p::hidvell::render_hidvell_collection_html(base);
    return std::nullopt;
  });
  install_card("repocache", [](std::string_view id, std::string_view base, std::string_view text) -> Html {
    if (!p::repocache::is_repocache(text)) return std::nullopt;
    return p::repocache::render_repocache_tile_html(id, base);
  });
  install_card("gallery", [](std::string_view id, std::string_view base, std::string_view text) -> Html {
    if (!gallery_cards::is_gallery(text)) return std::nullopt;
    return gallery_cards::render_tile(id, base, text).html;
  });
  // Needs no wrapper, because board_of_text has the card signature and returns an empty optional
  // itself when its marker is missing.
  install_card("ops", p::ops::board_of_text);
  // These are the same detector functions the git, forgejo and sops cards use above, so the page
  // and the dispatcher agree on which texts qualify.
  handlers::install_page_detector("git", p::git::is_git);
  handlers::install_page_detector("forgejo", p::forgejo::is_forgejo);
  handlers::install_page_detector("sops", p::sops::is_sops);
}

void register_routes(core::RouteSink& sink) {
  register_package_pages(sink);
  sink.add(108, "GET", "/gallery", gallery_cards::page_route);
  sink.add(109, "GET", "/gallery/img/{qid}", gallery_cards::image_route);
  // The handler below captures this shared pointer by value, so the sessions object stays alive
  // for as long as the route does, well after this function has returned.
  std::shared_ptr<accounts::Sessions> sessions = sink.state().sessions;
  sink.add(110, "POST", "/gallery/mint", [sessions](qy::http::Request& req) {
    // The login check runs before the body is read, so a caller without an agent cannot make the
    // server take in a large upload. Missing sessions count as not logged in. gallery_mint does
    // not repeat this check.
    if (!sessions || !handlers::current_agent(req, *sessions)) return handlers::login_required();
    // Room for the form's text fields beside the largest picture.
    auto body = qy::http::raw_body(req, handlers::kMintImageLimit + (1u << 20));
    if (!body) {
      // Gives an oversized body the same JSON answer gallery_mint gives for an oversized picture.
      // Other read errors are returned as they came.
      if (body.error().status == 413)
        return qy::http::Response::json(413, R"({"error":"image too large"})");
      return std::move(body.error());
    }
    return handlers::gallery_mint(req, *body);
  }, {.unidentified = handlers::login_required});
}

}  // namespace quillory::cards_forge
