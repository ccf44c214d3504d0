// The thread export: the whole thread as one text, cut at line ends into
// numbered parts, and the zip archive that carries more than one part.
// Pure functions (build_thread_export reads the spool and the clock); safe
// from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server/model/records.hpp"

namespace quillory::handlers {

struct ThreadExport {
  std::vector<model::ThreadPost> posts;
  std::string text;
};

// Content the export carries in all: past it, posts keep their header
// lines alone.
inline constexpr std::size_t kExportContentBudget = 64u << 20;

// None when the thread has no posts, or when stop (asked before each post)
// ended the build. The text: "Thread:", "Generated:" (RFC 3339, UTC) and
// "Posts:" lines, a blank line, then one section per post with its header
// lines and its scrubbed content. Of each post at most FILE_VIEW_LIMIT
// bytes of content are read, and no more than the budget left; a post cut
// short ends in a line that says so and names its raw text. reserve, when
// given, is told the content bytes the export will read (its posts' sizes
// within those bounds) once the posts are known and before any content is
// read; false ends the build with none.
std::optional<ThreadExport> build_thread_export(const std::string& spool, const std::string& id,
                                                const std::function<bool()>& stop = {},
                                                const std::function<bool(std::uint64_t)>& reserve = {});

// ASCII letters, digits, "-" and "_" kept; every other character one "-";
// then "-" trimmed from both ends. May be empty.
std::string safe_thread_export_filename(std::string_view text);

// Cuts text after each line feed into parts of at most max(max_bytes, 1)
// bytes; a line is never cut, so a longer line is a part of its own. Parts
// are named "thread-{slug}-part-{nnn}.txt". An empty text gives no parts.
using ExportPart = std::pair<std::string, std::string>;  // file name, text
std::vector<ExportPart> split_export_text(std::string_view name, std::string_view text,
                                          std::uint64_t max_bytes);

// A zip archive in memory: one deflated member per entry, in order,
// modification time 1980-01-01 00:00:00, no permissions recorded. Fails
// when deflating fails or the archive would pass the 4 GiB format limits.
std::expected<std::string, std::string> write_zip(const std::vector<ExportPart>& members);

}  // namespace quillory::handlers
