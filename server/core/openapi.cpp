#include "server/core/openapi.hpp"

namespace quillory::core {
namespace {

// OpenAPI 3.1 wants a license url (or identifier) beside the name.
constexpr std::string_view kLicenseUrl = "https://spdx.org/licenses/";

bool is_operation_key(std::string_view key) {
  for (std::string_view m : {"get", "put", "post", "delete", "options", "head", "patch", "trace"})
    if (key == m) return true;
  return false;
}

}  // namespace

OpenApiDoc::OpenApiDoc(std::string_view title, std::string_view version) {
  doc_ = {
      {"openapi", "3.1.0"},
      {"info",
       {{"title", title}, {"description", ""}, {"license", {{"name", ""}, {"url", kLicenseUrl}}}, {"version", version}}},
      {"paths", nlohmann::json::object()},
      {"components", {{"schemas", nlohmann::json::object()}}},
  };
}

void OpenApiDoc::add_path(const ApiPath& path, std::string_view default_tag) {
  nlohmann::json& item = doc_["paths"][path.path];
  if (!item.is_object()) item = nlohmann::json::object();
  for (const auto& [method, op] : path.item.items()) {
    nlohmann::json operation = op;
    if (is_operation_key(method) && operation.is_object() && !operation.contains("tags"))
      operation["tags"] = nlohmann::json::array({default_tag});
    item[method] = std::move(operation);
  }
}

void OpenApiDoc::add_schema(const ApiSchema& schema) {
  doc_["components"]["schemas"][schema.name] = schema.schema;
}

std::string OpenApiDoc::text() const { return doc_.dump(); }

}  // namespace quillory::core
