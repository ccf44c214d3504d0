// Task folders read back: one folder's task record, the sorted task list,
// and the state snapshot of the two outside monitors. Nothing here writes.
// Task names that come from requests pass the entry-name rule before any
// path is built; a refused name reads nothing.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "drovemark/entry.hpp"
#include "drovemark/monitors.hpp"
#include "drovemark/text_forms.hpp"

namespace drovemark {

// The documents in the order of the "docs" array.
inline constexpr const char* kDocuments[] = {"SYSTEM.md", "TASK.md", "ENRICHMENT.md",
                                            "AGENTS.md", "SKILL.md", "GEMINI.md"};
// Bytes read of a document for its preview (4000 characters fit in them).
inline constexpr std::size_t kPreviewBytes = 16000;
inline constexpr std::size_t kPreviewChars = 4000;
// "meta.json" and "summary.json" above this count as unreadable.
inline constexpr std::size_t kSmallJsonCap = 1u << 20;

struct Preview {
  std::optional<std::string> text;  // none when the file is not UTF-8 or unreadable
  std::uint64_t size = 0;           // from stat; 0 when that fails
};
// The first 4000 characters of a regular file, reading at most 16,000
// bytes for them while the rest is only checked as UTF-8.
Preview read_preview(const std::filesystem::path& file);

std::optional<std::filesystem::file_time_type> newest_mtime(const std::filesystem::path& dir);
std::vector<std::string> dir_names(const std::filesystem::path& dir);
// "2025-01-02T03:04:05Z".
std::string utc_seconds_text(std::filesystem::file_time_type t);

// The list's form (listing) only stats the documents for their sizes and
// reads no previews and no logs folder, which the list does not show.
Json read_task_meta(const std::filesystem::path& tasks_dir, const std::string& name, bool listing = false);

// The rows sorted by status rank then name bytes, or
// "[Errno N] text: '{tasks_dir}'" when tasks_dir cannot be listed.
std::expected<Json, std::string> tasks_list(const App& app);

// 0 running … 6 failed, 9 for any other text.
int status_rank(const std::string& status);

// The six answers (fetched at once) and their counters.
Json state_snapshot(const App& app, const FetchLimits& limits = {});

// The alarms of a fresh snapshot.
Json alarm_list(const App& app);

}  // namespace drovemark
