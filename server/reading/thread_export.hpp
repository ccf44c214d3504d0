// The thread export: the whole thread as one text, cut at line ends into
// numbered parts, and the zip archive that carries more than one part.
// Pure functions (build_thread_export reads the spool and the clock); safe
// from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server/archives/export_parts.hpp"
#include "server/model/records.hpp"

namespace quillory::handlers {

struct ThreadExport {
  std::vector<model::ThreadPost> posts;
  std::string text;
};

// None when the thread has no posts. The text: "Thread:", "Generated:"
// (RFC 3339, UTC) and "Posts:" lines, a blank line, then one section per
// post with its header lines and its scrubbed content.
std::optional<ThreadExport> build_thread_export(const std::string& spool, const std::string& id);

// safe_thread_export_filename, split_export_text and ExportPart come from
// server/archives/export_parts.hpp (the split exports share them).

// A zip archive in memory: one deflated member per entry, in order,
// modification time 1980-01-01 00:00:00, no permissions recorded. Fails
// when deflating fails or the archive would pass the 4 GiB format limits.
std::expected<std::string, std::string> write_zip(const std::vector<ExportPart>& members);

}  // namespace quillory::handlers
