// Text cut into numbered export parts at line ends (the thread export's
// parts), and the file-name-safe stem they are named by. Pure; safe from
// any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillory::handlers {

// ASCII letters, digits, "-" and "_" kept; every other character one "-";
// then "-" trimmed from both ends. May be empty.
std::string safe_thread_export_filename(std::string_view text);

// Cuts text after each line feed into parts of at most max(max_bytes, 1)
// bytes; a line is never cut, so a longer line is a part of its own. Parts
// are named "thread-{slug}-part-{nnn}.txt". An empty text gives no parts.
using ExportPart = std::pair<std::string, std::string>;  // file name, text
std::vector<ExportPart> split_export_text(std::string_view name, std::string_view text,
                                          std::uint64_t max_bytes);

}  // namespace quillory::handlers
