// A task's status written into its folder: marker lines at the head of
// "TASK.md" and the whole of "summary.json". Both files are replaced through
// a temporary file and a rename with the final bytes, keeping the file's
// mode. A "TASK.md" that is a symbolic link is refused ("{path}: a symbolic
// link, not followed") and nothing is written; the task folder itself may
// be a link to a directory. A "TASK.md" that is not UTF-8 is left as it is:
// a claim fails ("{path}: not valid UTF-8"), a status update still writes
// "summary.json". No lock: the last writer wins.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <utility>

#include "drovemark/text_forms.hpp"

namespace drovemark {

inline constexpr std::string_view kClaimer = "drovemark-manager";

using Extra = std::pair<std::string, Json>;

// The new "TASK.md" text of a status update (status line rewritten or put
// first; owner line rewritten or put second when the extra is "owner"; the
// extra's key line put second unless one exists).
std::string status_markers(std::string_view text, const std::string& status, const std::optional<Extra>& extra);
// The same after a claim's own pass (every owner line becomes ours).
std::string claim_markers(std::string_view text);

// "summary.json": the multi-line object task, status, updated, extra.
std::string summary_text(const std::string& name, const std::string& status, const std::string& updated,
                         const std::optional<Extra>& extra);

// Replaces path with bytes (mode kept from the old file, 0644 for a new
// one). Tests pass a failing one.
using FileWriter = std::function<std::expected<void, std::string>(const std::filesystem::path&, std::string_view,
                                                                  mode_t)>;
std::expected<void, std::string> replace_file(const std::filesystem::path& path, std::string_view bytes, mode_t mode);

std::expected<void, std::string> update_task_status(const std::filesystem::path& tasks_dir, const std::string& name,
                                                    const std::string& status,
                                                    const std::optional<Extra>& extra = std::nullopt,
                                                    const FileWriter& write = replace_file);

std::expected<void, std::string> claim_task(const std::filesystem::path& tasks_dir, const std::string& name,
                                            const FileWriter& write = replace_file);

}  // namespace drovemark
