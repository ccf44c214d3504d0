/*
 * Binds paths to small handlers that build a body and wrap it in a response, and installs the
 * function that answers the web-tile listing. The handlers added here ignore their request; only
 * the listing looks at its query. Reports and status bodies are built anew for each request, so
 * nothing here is cached between calls.
 */
#include "server/web_tiles/routes.hpp"

#include "lib/http/response.hpp"
#include "server/core/routes.hpp"
#include "server/core/settings.hpp"
#include "server/tiles/tile_routes.hpp"
#include "server/web_tiles/hydration.hpp"
#include "server/web_tiles/status.hpp"
#include "server/web_tiles/tool_pages.hpp"
#include "server/web_tiles/web_tiles.hpp"

namespace quillory::web_tiles {

namespace {

// Writes JSON without indentation. The replace handler puts U+FFFD in place of invalid UTF-8,
// where the default handler would throw in the middle of a request.
std::string compact(const nlohmann::json& j) {
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

qy::http::Response web_tiles_answer(const std::map<std::string, std::string>& query,
                                    const tile_mount::MountTable& table) {
  auto p = query.find("probe");
  // Only the exact value "1" turns probing on; "true", an empty value or no parameter leaves it
  // off.
  bool probing = p != query.end() && p->second == "1";
  std::vector<WebTile> tiles;
  for (const auto& e : table.web_tiles)
    if (auto t = from_entry(e)) tiles.push_back(std::move(*t));
  return qy::http::Response::json(200, compact(listing(tiles, probing)));
}

}  // namespace

// The first argument of add is the row number listed in the header, not a status code. It has to
// stay in step with the method and path beside it.
void register_routes(core::RouteSink& sink) {
  tile_mount::install_web_tiles_answer(web_tiles_answer);
  sink.add(202, "GET", "/api/hydration", [](qy::http::Request&) {
    // The scan finishes before the clock is read, so "generated" is the time at which the report
    // was complete.
    auto r = hydration::report();
    return qy::http::Response::json(200, compact(hydration::report_value(r, std::chrono::system_clock::now())));
  });

  // Status of the process. None of these reads the request.
  using qy::http::Request;
  using qy::http::Response;
  sink.add(153, "GET", "/health", [](Request&) { return Response::json(200, health_body(running_binary())); });
  // Browsers ask every page's icon; the pages name none, so nothing, not a 404.
  sink.add(223, "GET", "/favicon.ico", [](Request&) { return Response(204); });
  sink.add(155, "GET", "/api/version", [](Request&) { return Response::json(200, version_body(running_binary())); });
  sink.add(156, "GET", "/api/diagnostics",
           [](Request&) { return Response::json(200, diagnostics_body(running_binary())); });
  // The blackboard tile in demonstration mode: fixed records, nothing runs.
  auto board = [](std::string_view which) {
    // The handler outlives this call and captures only a view, so which must refer to text of
    // static lifetime, as the literals below do.
    return [which](Request&) { return Response::json(200, blackboard_body(which)); };
  };
  sink.add(60, "GET", "/api/blackboards/health", board("health"));
  sink.add(104, "GET", "/blackboard/status", board("status"));
  sink.add(105, "GET", "/blackboard/health", board("health"));
  auto not_run = [](std::string_view which) {
    // Uses the same body builder as board but answers 501, so a client that checks only the status
    // code also sees that nothing ran.
    return [which](Request&) { return Response::json(501, blackboard_body(which)); };
  };
  sink.add(106, "POST", "/blackboard/start", not_run("start"));
  sink.add(107, "POST", "/blackboard/stop", not_run("stop"));

  // Tool pages.
  sink.add(38, "GET", "/runner", [](Request&) { return Response::html(200, runner_page(core::base_path())); });
  // The base path is asked for on each request, not fixed at registration.
  sink.add(133, "GET", "/search", [](Request&) { return Response::html(200, search_page(core::base_path())); });
  // Approvals are decided on the pipeline front's page, reached through the proxy.
  sink.add(154, "GET", "/approvals", [](Request&) { return Response::redirect(core::base_path() + "/run", 302); });
  sink.add(198, "GET", "/tile/sparql-query", [](Request&) { return Response::html(200, sparql_query_page()); });
  sink.add(199, "GET", "/tile/ipld-query", [](Request&) { return Response::html(200, ipld_query_page()); });
}

}  // namespace quillory::web_tiles
