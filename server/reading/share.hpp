// The share menu of a paste page, its browser script, and the self-check
// that every destination of the menu is wired in the script. Constant data
// and pure functions; safe from any thread.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace quillory::share {

struct Target {
  std::string_view action;
  std::string_view label;
  // The part of the script that opens or runs the destination.
  std::string_view fragment;
};

// The fifteen destinations in menu order, "native" first.
const Target* targets_begin();
const Target* targets_end();

// The share button and its menu ("share-wrap" block).
std::string render_share_menu();

// The fixed script that drives the menu; relies on the page globals
// `pasteUrl` and `title`.
std::string_view share_script();

// Success, or the first problem found as a text.
std::expected<void, std::string> run_share_menu_test();

}  // namespace quillory::share
