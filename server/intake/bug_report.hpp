// Bug reports (POST "/api/report-bug"): the report becomes a Markdown text
// paste without an author, with a list of recent terminal capture logs of
// the host. Safe from any worker thread.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "lib/http/request.hpp"
#include "lib/http/response.hpp"
#include "server/model/bodies.hpp"

namespace quillory::handlers {

// The folders searched for capture logs: BUG_REPORT_CAPTURE_DIRS (":"
// separated) when set and not blank, else the default list, whose last
// entry is "/mnt/data1/tmp".
std::vector<std::filesystem::path> capture_log_dirs();

// "- NAME (\"PATH\")" lines for entries whose names hold "tmux", "rescue" or
// "capture", joined by "\n"; "(no recent tmux capture logs found)" when none.
std::string collect_recent_tmux_logs();
std::string collect_recent_tmux_logs(const std::vector<std::filesystem::path>& dirs);

// The Markdown text of a report (defaults already applied).
std::string report_text(const std::string& title, const std::string& description, const std::string& logs);

qy::http::Response report_bug(const model::ReportBug& body);

}  // namespace quillory::handlers
