/*
 * Keeps the functions that draw parts of the paste page in two process-wide places: maps from kind
 * to renderer or detector behind one mutex, and a single set of hooks without a lock. Installers
 * write to them, and the page later looks up a kind or reads the hook set by reference. Writes to
 * the hook set must be finished before other threads read it.
 */
#include "server/reading/page_hooks.hpp"

#include <map>
#include <mutex>

#include "server/reading/assets.hpp"

namespace quillory::handlers {

namespace {

struct Installed {
  std::mutex mu;
  // std::less<> lets find() compare a string_view directly, without building a std::string for
  // each lookup.
  std::map<std::string, PageCardFn, std::less<>> cards;
  std::map<std::string, PageDetectFn, std::less<>> detectors;
};
// Built on first use, so an installer that runs during static initialization still finds it ready.
Installed& installed() {
  static Installed i;
  return i;
}
PastePageHooks& hooks_slot() {
  static PastePageHooks h;
  return h;
}

}  // namespace

void install_page_card(std::string_view kind, PageCardFn fn) {
  std::lock_guard lock(installed().mu);
  installed().cards[std::string(kind)] = std::move(fn);
}

void install_page_detector(std::string_view kind, PageDetectFn fn) {
  std::lock_guard lock(installed().mu);
  installed().detectors[std::string(kind)] = std::move(fn);
}

// Returns a copy made under the lock, so the caller runs the renderer with the mutex released and
// the renderer may use these getters itself.
PageCardFn page_card_of(std::string_view kind) {
  std::lock_guard lock(installed().mu);
  auto it = installed().cards.find(kind);
  return it == installed().cards.end() ? PageCardFn{} : it->second;
}

PageDetectFn page_detector_of(std::string_view kind) {
  std::lock_guard lock(installed().mu);
  auto it = installed().detectors.find(kind);
  return it == installed().detectors.end() ? PageDetectFn{} : it->second;
}

void install_strip_page_markers(StripPageMarkersFn fn) { hooks_slot().strip_page_markers = std::move(fn); }
void install_action_items(ActionItemsFn fn) { hooks_slot().action_items = std::move(fn); }
void install_resolve_mode(ResolveModeFn fn) { hooks_slot().resolve_mode = std::move(fn); }
void install_switch_bar(SwitchBarFn fn) { hooks_slot().switch_bar = std::move(fn); }
void install_mode_view(ModeViewFn fn) { hooks_slot().mode_view = std::move(fn); }
void install_cid_refs(CidRefsFn fn) { hooks_slot().cid_refs = std::move(fn); }
void install_priority_item(PriorityItemFn fn) { hooks_slot().priority_item = std::move(fn); }

// An empty member means "leave alone", so this call cannot remove a hook; clear_paste_page_hooks
// does that.
void install_paste_page_hooks(PastePageHooks hooks) {
  PastePageHooks& h = hooks_slot();
  if (hooks.strip_page_markers) h.strip_page_markers = std::move(hooks.strip_page_markers);
  if (hooks.action_items) h.action_items = std::move(hooks.action_items);
  if (hooks.resolve_mode) h.resolve_mode = std::move(hooks.resolve_mode);
  if (hooks.switch_bar) h.switch_bar = std::move(hooks.switch_bar);
  if (hooks.mode_view) h.mode_view = std::move(hooks.mode_view);
  if (hooks.cid_refs) h.cid_refs = std::move(hooks.cid_refs);
  if (hooks.priority_item) h.priority_item = std::move(hooks.priority_item);
}

// Assigns into the same object, so references from paste_page_hooks stay valid and see the emptied
// hooks.
void clear_paste_page_hooks() { hooks_slot() = PastePageHooks{}; }

const PastePageHooks& paste_page_hooks() { return hooks_slot(); }

}  // namespace quillory::handlers


