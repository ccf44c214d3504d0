// Unicode case mapping for the search: full lower-casing of whole texts and
// of single code points (for carrying a match position from a lower-cased
// copy back to the text as written). Pure functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace quillory::search_text {

// Full Unicode lower-casing (root locale); invalid UTF-8 becomes U+FFFD.
// ASCII text takes a fast path with the same result.
std::string lower(std::string_view s);

// The lower-case form of one code point, appended to out as UTF-8.
void append_lower(std::string& out, char32_t cp);

}  // namespace quillory::search_text
