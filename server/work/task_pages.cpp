// Rows 76 and 77: the task surface as the operator's page and as JSON.
#include "server/work/task_pages.hpp"

#include <exception>

#include "lib/http/whole_number.hpp"
#include "lib/log/log.hpp"
#include "server/core/query_param.hpp"
#include "server/core/settings.hpp"
#include "server/work/surface_build.hpp"
#include "server/work/surface_page.hpp"
#include "server/work/task_scan.hpp"

namespace quillory::handlers {

namespace {

using qy::http::Request;
using qy::http::Response;

// The text answered when the build throws; the exception's own text goes to
// the log only.
constexpr std::string_view kBuildFailed = "Blocking thread pool is shut down unexpectedly";

// Shared by both handlers, so the page and the API take the spool, "q" and the limit the same way.
// Whatever the builder throws is logged here and comes back as nullopt, which each caller turns
// into its own form of the 500 answer.
std::optional<surface::View> build_view(const Request& req, const SurfaceBuilder& build, std::uint64_t limit) {
  static const qy::log::Logger log{"quillory::handlers"};
  const std::string q = priority_param(req, "q");
  try {
    return build(surface::spool_dir(), q, limit);
  } catch (const std::exception& e) {
    log.error("task surface build failed: {}", e.what());
  } catch (...) {
    log.error("task surface build failed: unknown exception");
  }
  return std::nullopt;
}

}  // namespace

Response tasks_page(const Request& req, const SurfaceBuilder& build) {
  static const qy::log::Logger log{"quillory::handlers"};
  auto limit = qy::http::query_whole(req, "limit");
  if (!limit) return limit.error();
  // A limit that is not a whole number has already returned its 400 above, so a bad query never
  // starts a scan.
  auto view = build_view(req, build, surface::limit_param(*limit));
  if (!view) {
    log.warn("task view failed: {}", kBuildFailed);
    return Response::text(500, "task view failed: " + std::string(kBuildFailed) + "\n");
  }
  return Response::html(200, surface::render_page(core::base_path(), *view));
}

Response api_tasks(const Request& req, const SurfaceBuilder& build) {
  auto limit = qy::http::query_whole(req, "limit");
  if (!limit) return limit.error();
  auto view = build_view(req, build, surface::limit_param(*limit));
  // The body spells out the text of kBuildFailed by hand, so a change to the constant has to be
  // made here too.
  if (!view) return Response::json(500, R"({"error":"Blocking thread pool is shut down unexpectedly"})");
  return Response::json(200, surface::view_json(*view));
}

// Each closure holds its own copy of the builder, so the routes do not depend on the caller's
// object outliving this call.
void register_task_pages(core::RouteSink& sink, SurfaceBuilder build) {
  sink.add(76, "GET", "/tasks", [build](Request& req) { return tasks_page(req, build); });
  sink.add(77, "GET", "/api/tasks", [build](Request& req) { return api_tasks(req, build); });
}

void register_task_pages(core::RouteSink& sink) {
  // The lambda gives surface::build the SurfaceBuilder signature and passes its arguments through
  // unchanged.
  register_task_pages(sink, [](const std::filesystem::path& spool, std::string_view q, std::uint64_t limit) {
    return surface::build(spool, q, limit);
  });
}

}  // namespace quillory::handlers
