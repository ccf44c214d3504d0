// Where the paste page takes the sections that later subsystems provide:
// view modes and page markers, CID references, the priority item and the
// card renderers of the card plug-ins. Each subsystem installs its functions at
// start-up, before requests are served; an empty function draws nothing
// (and a missing marker filter keeps the body as it is).
//
// Thread-safety: install_* only at start-up; the getters may be called from
// any thread afterwards (the installed functions must be thread-safe).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/http/request.hpp"
#include "server/model/records.hpp"
#include "server/tiles/mount_pages.hpp"

namespace quillory::handlers {

// What a card renderer sees of the page.
struct CardContext {
  std::string_view name;  // the paste name
  std::string_view base;  // BASE_PATH, possibly empty
  std::string_view body;  // the text after the header block
  // The paste's priority-queue item; none when the paste is not queued or no
  // queue is installed.
  const std::optional<tile_mount::LaunchItem>* priority_item = nullptr;
};

// A card renderer: HTML, or nothing when the paste does not ask for it.
using PageCardFn = std::function<std::optional<std::string>(const CardContext&)>;
// A detector of a card the page draws itself.
using PageDetectFn = std::function<bool(std::string_view body)>;

// Installs the renderer of a page card kind (the kinds of the card table:
// "pipelight", "composition", "links", ...). A kind without a renderer
// falls back to the card dispatcher of the plug-in framework where its rule
// is the same, and draws nothing otherwise.
void install_page_card(std::string_view kind, PageCardFn fn);
// Installs the detector of a card the page draws itself ("git", "forgejo",
// "sops"); without one the card is not drawn.
void install_page_detector(std::string_view kind, PageDetectFn fn);

// Index entries are handed over as the cached view's records, in file
// order, valid for the call.
using StripPageMarkersFn = std::function<std::string(std::string_view body)>;
using ActionItemsFn = std::function<std::vector<std::string>(std::string_view body)>;
using ResolveModeFn = std::function<std::optional<std::string>(
    std::optional<std::string_view> mode, const std::vector<std::string>& keywords, std::string_view text)>;
using SwitchBarFn =
    std::function<std::string(std::string_view name, std::string_view base, const std::optional<std::string>& mode)>;
using ModeViewFn = std::function<std::string(const std::string& mode, std::string_view name, std::string_view title,
                                             std::string_view text,
                                             const std::vector<const model::PasteIndex*>& entries,
                                             const std::optional<std::string>& agent)>;
using CidRefsFn = std::function<std::string(const std::string& spool,
                                            const std::vector<const model::PasteIndex*>& entries,
                                            std::string_view name, std::string_view base)>;
using PriorityItemFn =
    std::function<std::optional<tile_mount::LaunchItem>(const std::string& spool, std::string_view name)>;

struct PastePageHooks {
  // View modes.
  StripPageMarkersFn strip_page_markers;
  ActionItemsFn action_items;
  ResolveModeFn resolve_mode;
  SwitchBarFn switch_bar;
  ModeViewFn mode_view;
  // CID references box (empty when the paste references no CID).
  CidRefsFn cid_refs;
  // The priority-queue item of a paste in the start-up spool.
  PriorityItemFn priority_item;
};

// The installed functions of a kind (empty when none).
PageCardFn page_card_of(std::string_view kind);
PageDetectFn page_detector_of(std::string_view kind);

// One installer per hook, so subsystems that provide different sections
// install side by side; a later install of the same hook replaces it.
void install_strip_page_markers(StripPageMarkersFn fn);
void install_action_items(ActionItemsFn fn);
void install_resolve_mode(ResolveModeFn fn);
void install_switch_bar(SwitchBarFn fn);
void install_mode_view(ModeViewFn fn);
void install_cid_refs(CidRefsFn fn);
void install_priority_item(PriorityItemFn fn);

// Installs every hook that is set in hooks and keeps the others as they are.
void install_paste_page_hooks(PastePageHooks hooks);
// Removes every installed hook (for tests).
void clear_paste_page_hooks();
const PastePageHooks& paste_page_hooks();

}  // namespace quillory::handlers
