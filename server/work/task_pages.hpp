// GET "/tasks" (the task surface page) and GET "/api/tasks" (its view as
// JSON). Both read "q" with priority_param and "limit" with the whole-number
// reader (400 for anything but digits); the limit falls back to 80 outside
// 1..500. A build that throws answers 500 ("task view failed:
// …" as plain text on the page, {"error":…} on the API). Open routes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>

#include "lib/http/request.hpp"
#include "lib/http/response.hpp"
#include "server/core/routes.hpp"
#include "server/work/surface.hpp"

namespace quillory::handlers {

using SurfaceBuilder =
    std::function<surface::View(const std::filesystem::path& spool, std::string_view q, std::uint64_t limit)>;

qy::http::Response tasks_page(const qy::http::Request& req, const SurfaceBuilder& build);
qy::http::Response api_tasks(const qy::http::Request& req, const SurfaceBuilder& build);

// Rows 76 and 77 over surface::build (tests give their own builder).
void register_task_pages(core::RouteSink& sink);
void register_task_pages(core::RouteSink& sink, SurfaceBuilder build);

}  // namespace quillory::handlers
