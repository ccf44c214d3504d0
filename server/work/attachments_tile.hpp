// The "Task Attachments" tile: a page of task cards (the posts the scan
// attached to each task) and of hand-filed attachments, its status JSON,
// and the route that files one. Texts from tasks, posts and entries are
// escaped for markup ("'" as "&#x27;"); ids in links are percent-encoded
// first. BASE_PATH is read at each request.
//
// Rows 182 GET "/tile/task-attachments", 183 GET ".../status" (open), and
// 184 POST ".../add", which needs an identified agent.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "server/core/routes.hpp"
#include "server/work/attachment_scan.hpp"
#include "server/work/manual_attachments.hpp"

namespace quillory::task_attachments {

std::string post_row(std::string_view base, const Post& post);
std::string task_card(std::string_view base, const TaskPosts& task);
std::string manual_card(std::string_view base, const TaskAttachment& entry);

// The page and the status object of one scan and one list.
std::string render_tile_of(std::string_view base, const Scan& scan, const std::vector<TaskAttachment>& list);
nlohmann::json attachments_json_of(const Scan& scan, const std::vector<TaskAttachment>& list);

// Over view() and manual().
std::string render_tile();
nlohmann::json attachments_json();

}  // namespace quillory::task_attachments

namespace quillory::accounts {
class Sessions;
}

namespace quillory::handlers {

// Rows 182-184 over a cache and a list (tests give their own).
void register_task_attachment_routes(core::RouteSink& sink, task_attachments::Cache& cache,
                                     task_attachments::ManualList& list);
void register_task_attachment_routes(core::RouteSink& sink);

}  // namespace quillory::handlers
