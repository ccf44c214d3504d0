// The OpenAPI document of the paste server. A subsystem that documents its
// routes adds one line here with its builders and the tag its operations
// default to (see server/core/openapi.hpp); every other row of the route
// table comes from the table itself.
#include "server/app/app.hpp"
#include "server/core/settings.hpp"
#include "server/federated/mcp_server.hpp"
#include "server/intake/cross_site_rule.hpp"
#include "server/intake/paste_routes.hpp"
#include "server/work/ooda.hpp"

namespace quillory::app {

core::OpenApiDoc build_openapi() {
  core::OpenApiDoc doc("quillory", "0.2.0");
  handlers::add_paste_openapi(doc);
  for (const auto& p : ooda::openapi_paths()) doc.add_path(p, "ooda");
  for (const auto& p : mcp_server::openapi_paths()) doc.add_path(p, "federated");
  for (const auto& s : mcp_server::openapi_schemas()) doc.add_schema(s);
  doc.add_routes(core::route_rows(), route_docs(), core::base_path(), cross_site_rule::kStateChangingGets);
  return doc;
}

}  // namespace quillory::app
