#include "server/federated/routes.hpp"

#include "lib/http/body.hpp"
#include "server/federated/mcp_server.hpp"
#include "server/federated/pipeline_proxy.hpp"

namespace quillory::federated {

using qy::http::Request;
using qy::http::Response;

namespace {

struct Row {
  int number;
  const char* method;
  const char* pattern;
  Response (*handler)(Request&);
  qy::http::RouteOptions opts = {};
  // Refusals of the head alone, before the body is read.
  std::optional<Response> (*early)(const Request&) = nullptr;
};

// The tool server waits on the server's own routes, the proxy on the
// pipeline front: neither may hold a request-pool thread meanwhile.
constexpr qy::http::RouteOptions kOutside{.outbound = true};

constexpr Row kRows[] = {
    {152, "POST", "/mcp", mcp_server::mcp_handler},
    {209, "GET", "/pipeline-api/{tail:.*}", pipeline_proxy::proxy, kOutside, pipeline_proxy::refuse_proxy_early},
    {210, "POST", "/pipeline-api/{tail:.*}", pipeline_proxy::proxy, kOutside, pipeline_proxy::refuse_proxy_early},
    {211, "GET", "/run", pipeline_proxy::run, kOutside, pipeline_proxy::refuse_early},
    {212, "POST", "/run", pipeline_proxy::run, kOutside, pipeline_proxy::refuse_early},
    {221, "GET", "/mcp", mcp_server::mcp_get_handler},
    {222, "DELETE", "/mcp", mcp_server::mcp_delete_handler},
};

}  // namespace

void register_routes(core::RouteSink& sink) {
  for (const auto& r : kRows) {
    auto handler = r.handler;
    // Path parameters are percent-decoded bytes: only text goes on.
    sink.add(r.number, r.method, r.pattern, [handler](Request& req) {
      if (auto refused = qy::http::refuse_non_utf8_params(req)) return std::move(*refused);
      return handler(req);
    }, r.opts, r.early ? qy::http::HeadCheck([early = r.early](const Request& req) -> std::optional<Response> {
      // A path that is not text is the handler's 400, as before.
      if (qy::http::refuse_non_utf8_params(req)) return std::nullopt;
      return early(req);
    }) : qy::http::HeadCheck());
  }
}

}  // namespace quillory::federated
