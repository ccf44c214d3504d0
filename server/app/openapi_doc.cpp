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

namespace {

using nlohmann::json;

// A GET served beside the table, answering `content` (media type ->
// schema) or, where the path names a file, 404.
core::ApiPath own_get(const std::string& path, std::string_view id, std::string_view summary, json content) {
  json op = {{"operationId", id},
             {"summary", summary},
             {"responses", {{"200", {{"description", "Answered"}, {"content", std::move(content)}}}}}};
  if (path.ends_with("{file}")) {
    op["parameters"] = json::array({{{"name", "file"},
                                     {"in", "path"},
                                     {"required", true},
                                     {"description", "The file's name in the folder; may hold \"/\""},
                                     {"schema", {{"type", "string"}}}}});
    op["responses"]["404"] = core::refusal_answer(404, "No such file");
  }
  return {path, {{"get", std::move(op)}}};
}

// The document, its UI and the static files: routes of the program, not
// of the table.
void add_own_paths(core::OpenApiDoc& doc, std::string base) {
  while (!base.empty() && base.back() == '/') base.pop_back();
  const json any_file = {{"*/*", {{"schema", json::object()}}}};
  const json page = {{"text/html", {{"schema", {{"$ref", "#/components/schemas/Page"}}}}}};
  doc.add_own_path(own_get(base + "/openapi.json", "get_openapi_json", "This document",
                           {{"application/json", {{"schema", {{"type", "object"}}}}}}),
                   "web_tiles");
  doc.add_own_path(own_get(base + "/swagger-ui/", "get_swagger_ui_index", "The document's browsable UI", page),
                   "web_tiles");
  doc.add_own_path(own_get(base + "/swagger-ui/{file}", "get_swagger_ui_file", "A file of the UI", any_file),
                   "web_tiles");
  doc.add_own_path(own_get(base + "/static/{file}", "get_static_file", "A static file of the pages", any_file),
                   "web_tiles");
}

}  // namespace

core::OpenApiDoc build_openapi() {
  core::OpenApiDoc doc("quillory", "0.2.0");
  handlers::add_paste_openapi(doc);
  for (const auto& p : ooda::openapi_paths()) doc.add_path(p, "ooda");
  for (const auto& p : mcp_server::openapi_paths()) doc.add_path(p, "federated");
  for (const auto& s : mcp_server::openapi_schemas()) doc.add_schema(s);
  for (const auto& s : body_schemas()) doc.add_schema(s);
  doc.add_routes(core::route_rows(), route_docs(), core::base_path(), cross_site_rule::kStateChangingGets,
                 path_fields(), answer_types());
  add_own_paths(doc, core::base_path());
  return doc;
}

}  // namespace quillory::app
