// The splitter page template, compiled into the program (read-only data).
// Slots: {{0}} base path for markup, {{1}} base path as a script string
// literal, {{2}} the text area's prefill (escaped).
#pragma once

#include <string_view>

namespace quillory::archives::assets {

std::string_view splitter_page();

}  // namespace quillory::archives::assets
