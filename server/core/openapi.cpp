#include "server/core/openapi.hpp"

#include <cctype>
#include <map>


namespace quillory::core {
namespace {

using nlohmann::json;

// OpenAPI 3.1 wants a license url (or identifier) beside the name.
constexpr std::string_view kLicenseUrl = "https://spdx.org/licenses/";

bool is_operation_key(std::string_view key) {
  for (std::string_view m : {"get", "put", "post", "delete", "options", "head", "patch", "trace"})
    if (key == m) return true;
  return false;
}

// The pattern's parameters in order: name, and whether it takes the rest of
// the path.
std::vector<std::pair<std::string, bool>> path_params(std::string_view pattern) {
  std::vector<std::pair<std::string, bool>> out;
  for (std::size_t open = pattern.find('{'); open != std::string_view::npos; open = pattern.find('{', open)) {
    std::size_t close = pattern.find('}', open);
    if (close == std::string_view::npos) break;
    std::string_view inner = pattern.substr(open + 1, close - open - 1);
    std::size_t colon = inner.find(':');
    out.emplace_back(std::string(inner.substr(0, colon)),
                     colon != std::string_view::npos && inner.substr(colon + 1) == ".*");
    open = close + 1;
  }
  return out;
}

// "post_api_rooms_room_link"; a trailing "/" is "_index", so "/pad" and
// "/pad/" stay apart.
std::string operation_id(std::string_view method, std::string_view pattern) {
  std::string id;
  for (char c : method) id += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  bool gap = true;
  for (char c : openapi_path(pattern)) {
    if (std::isalnum(static_cast<unsigned char>(c))) {
      if (gap) id += '_';
      id += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      gap = false;
    } else {
      gap = true;
    }
  }
  if (pattern.size() > 1 && pattern.back() == '/') id += "_index";
  return id;
}

json agent_security() {
  return json::array({json{{kBearerScheme, json::array()}}, json{{kTokenHeaderScheme, json::array()}},
                      json{{kCookieScheme, json::array()}}});
}

json schema_ref(std::string_view name) { return {{"$ref", "#/components/schemas/" + std::string(name)}}; }

json operation_for(const RouteRow& row, const RouteDoc* doc) {
  json params = json::array();
  for (const auto& [name, rest] : path_params(row.pattern)) {
    json p = {{"name", name}, {"in", "path"}, {"required", true}, {"schema", {{"type", "string"}}}};
    if (rest) p["description"] = "The rest of the path; may hold \"/\"";
    params.push_back(std::move(p));
  }
  if (doc) {
    std::string_view q = doc->query;
    while (!q.empty()) {
      std::size_t space = q.find(' ');
      std::string_view name = q.substr(0, space);
      if (!name.empty())
        params.push_back({{"name", name}, {"in", "query"}, {"required", false}, {"schema", {{"type", "string"}}}});
      if (space == std::string_view::npos) break;
      q.remove_prefix(space + 1);
    }
  }
  json ok = {{"description", "Answered"}};
  if (doc && !doc->answer.empty()) ok["content"] = {{"application/json", {{"schema", schema_ref(doc->answer)}}}};
  json op = {
      {"operationId", operation_id(row.method, row.pattern)},
      {"summary", doc && !doc->summary.empty() ? std::string(doc->summary)
                                               : std::string(row.method) + " " + std::string(row.pattern)},
      {"tags", json::array({row.owner})},
      {"responses", {{"200", std::move(ok)}}},
  };
  if (!params.empty()) op["parameters"] = std::move(params);
  if (doc && !doc->request.empty())
    op["requestBody"] = {{"required", true}, {"content", {{"application/json", {{"schema", schema_ref(doc->request)}}}}}};
  if (doc && doc->caller == Caller::agent) {
    op["security"] = agent_security();
    op["responses"]["401"] = {{"description", "No agent: log in or send an agent token"}};
  }
  return op;
}

}  // namespace

std::string openapi_path(std::string_view pattern) {
  std::string out;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    out += pattern[i];
    if (pattern[i] != '{') continue;
    std::size_t close = pattern.find('}', i);
    if (close == std::string_view::npos) break;
    std::string_view inner = pattern.substr(i + 1, close - i - 1);
    out += inner.substr(0, inner.find(':'));
    out += '}';
    i = close;
  }
  return out;
}

void OpenApiDoc::add_routes(std::span<const RouteRow> rows, std::span<const RouteDoc> docs, std::string_view base) {
  std::map<int, const RouteDoc*> by_number;
  for (const auto& d : docs) by_number[d.number] = &d;
  std::string prefix(base);
  while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
  for (const auto& row : rows) {
    auto found = by_number.find(row.number);
    const RouteDoc* doc = found == by_number.end() ? nullptr : found->second;
    std::string method;
    for (char c : row.method) method += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    nlohmann::json& item = doc_["paths"][prefix + openapi_path(row.pattern)];
    if (!item.is_object()) item = nlohmann::json::object();
    if (item.contains(method)) {
      // Written by hand: kept, only told who may call.
      if (doc && doc->caller == Caller::agent && !item[method].contains("security"))
        item[method]["security"] = agent_security();
      continue;
    }
    item[method] = operation_for(row, doc);
  }
  nlohmann::json& schemes = doc_["components"]["securitySchemes"];
  schemes[kBearerScheme] = {{"type", "http"}, {"scheme", "bearer"},
                            {"description", "The agent token of POST /api/account, as Authorization: Bearer"}};
  schemes[kTokenHeaderScheme] = {{"type", "apiKey"}, {"in", "header"}, {"name", "X-Agent-Token"},
                                 {"description", "The agent token in its own header field"}};
  schemes[kCookieScheme] = {{"type", "apiKey"}, {"in", "cookie"}, {"name", "jolv_session"},
                            {"description", "The session cookie of POST /login"}};
}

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
