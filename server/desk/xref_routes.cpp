#include "server/desk/xref_routes.hpp"

#include <exception>

#include "lib/json/writer.hpp"
#include "lib/log/log.hpp"
#include "lib/http/whole_number.hpp"
#include "server/core/query_param.hpp"
#include "server/core/settings.hpp"
#include "server/desk/desk.hpp"
#include "server/desk/xref_build.hpp"
#include "server/desk/xref_cache.hpp"
#include "server/desk/xref_page.hpp"
#include "server/desk/xref_plan.hpp"
#include "server/work/task_scan.hpp"

namespace quillory::xref {

std::uint64_t limit_param(std::optional<std::uint64_t> n) {
  if (!n || *n == 0 || *n > 500) return 120;
  return *n;
}

}  // namespace quillory::xref

namespace quillory::handlers {

namespace {

using qy::http::Request;
using qy::http::Response;

struct Params {
  std::string spool, q, project;
  std::uint64_t limit = 0;
};

std::expected<Params, Response> params(const Request& req) {
  auto limit = qy::http::query_whole(req, "limit");
  if (!limit) return std::unexpected(std::move(limit.error()));
  return Params{surface::spool_dir().string(), priority_param(req, "q"), priority_param(req, "project"),
                xref::limit_param(*limit)};
}

}  // namespace

Response xref_page(const Request& req, const xref::Builder& build) {
  static const qy::log::Logger log{"quillory::handlers"};
  const auto read = params(req);
  if (!read) return read.error();
  const Params& p = *read;
  try {
    xref::Graph g = build(p.spool, p.q, p.project, p.limit);
    // Only the unfiltered view stores its plan: one file, rebuilt from the
    // stored tasks alone. Any page can send a visitor here with a query or a
    // project of its choosing, and neither may add a file or rewrite the
    // plan (the filtered plans are /xref/plan's answer). The stored plan
    // covers up to 500 rows even when the page shows fewer.
    if (p.q.empty() && p.project.empty()) {
      if (g.counts.tasks > g.tasks.size()) xref::write_plan(build(p.spool, p.q, p.project, 500), p.spool);
      else xref::write_plan(g, p.spool);
    }
    return Response::html(200, xref::render_page(core::base_path(), g));
  } catch (...) {
    const std::string e = ostrevo::failure_text(std::current_exception());
    log.warn("xref view failed: {}", e);
    return Response::text(500, "xref view failed: " + e + "\n");
  }
}

Response api_xref(const Request& req, const xref::Builder& build) {
  const auto read = params(req);
  if (!read) return read.error();
  const Params& p = *read;
  try {
    return Response::json(200, qy::json::dump(xref::graph_json(build(p.spool, p.q, p.project, p.limit))));
  } catch (...) {
    return Response::json(500, qy::json::dump(nlohmann::json{{"error", ostrevo::failure_text(std::current_exception())}}));
  }
}

Response xref_plan(const Request& req, const xref::Builder& build) {
  const auto read = params(req);
  if (!read) return read.error();
  const Params& p = *read;
  try {
    return Response::bytes(200, xref::plan(build(p.spool, "", p.project, 500)), "text/markdown; charset=utf-8");
  } catch (...) {
    return Response::text(500, "plan failed: " + ostrevo::failure_text(std::current_exception()));
  }
}

}  // namespace quillory::handlers

namespace quillory::desk {

void register_routes(core::RouteSink& sink, xref::Builder build) {
  sink.add(78, "GET", "/xref", [build](qy::http::Request& req) { return handlers::xref_page(req, build); });
  sink.add(79, "GET", "/api/xref", [build](qy::http::Request& req) { return handlers::api_xref(req, build); });
  sink.add(80, "GET", "/xref/plan", [build](qy::http::Request& req) { return handlers::xref_plan(req, build); });
}

void register_routes(core::RouteSink& sink) { register_routes(sink, xref::shared_builder()); }

}  // namespace quillory::desk
