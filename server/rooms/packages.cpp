// The package API rows over the package routes store: list (5), tag (6)
// and route (7). Errors answer through err_reply. The two POSTs need an
// identified agent: they rewrite the state file, and tagging makes the
// server ask the registry.
#include "lib/http/body.hpp"
#include "lib/http/refusals.hpp"
#include "lib/json/value.hpp"
#include "lib/json/writer.hpp"
#include "server/cards_forge/package_routes.hpp"
#include "server/intake/identity.hpp"
#include "server/intake/sessions.hpp"
#include "server/rooms/rooms.hpp"

namespace quillory::rooms {

using qy::http::Request;
using qy::http::Response;

namespace {

using Store = std::shared_ptr<package_routes::PackageRoutes>;

Response answer(const std::expected<nlohmann::json, core::Failure>& r) {
  return r ? Response::json(200, qy::json::dump(*r)) : err_reply(r.error());
}

// The body as compact JSON text; a body that does not read is refused with
// the framework's texts before the store sees it.
std::expected<std::string, Response> body_text(Request& req) {
  auto text = qy::http::json_text(req);
  if (!text) return std::unexpected(std::move(text.error()));
  auto v = qy::json::parse(*text);
  if (!v) return std::unexpected(qy::http::refusal::json_deserialize(v.error()));
  return qy::json::dump(*v);
}

}  // namespace

Response api_list_packages(const package_routes::PackageRoutes& store, const Request& req) {
  auto q = read_filter_query(req);
  if (!q) return qy::http::refusal::query_deserialize(q.error());
  return answer(store.list_packages(q->tag, q->workflow));
}

Response api_route_package(const package_routes::PackageRoutes& store, Request& req) {
  auto text = body_text(req);
  if (!text) return std::move(text.error());
  return answer(store.route_tag(*text));
}

Response api_tag_package(const package_routes::PackageRoutes& store, Request& req) {
  auto text = body_text(req);
  if (!text) return std::move(text.error());
  return answer(store.tag_package(*text));
}

void register_package_routes(core::RouteSink& sink) {
  Store store = sink.state().package_routes;
  if (!store) return;  // a state without the store: rows stay unbound
  auto sessions = sink.state().sessions;
  auto identified = [sessions](const Request& req) {
    return sessions && handlers::current_agent(req, *sessions).has_value();
  };
  sink.add(5, "GET", "/api/packages", [store](Request& req) { return api_list_packages(*store, req); });
  sink.add(
      6, "POST", "/api/packages/tag",
      [store, identified](Request& req) {
        if (!identified(req)) return handlers::login_required();
        return api_tag_package(*store, req);
      },
      {.outbound = true, .unidentified = handlers::login_required});
  sink.add(7, "POST", "/api/packages/route", [store, identified](Request& req) {
    if (!identified(req)) return handlers::login_required();
    return api_route_package(*store, req);
  }, {.unidentified = handlers::login_required});
}

}  // namespace quillory::rooms
