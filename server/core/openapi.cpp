#include "server/core/openapi.hpp"

#include <cctype>
#include <map>
#include <optional>
#include <set>
#include <vector>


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

json requirement(std::initializer_list<std::string_view> schemes) {
  json r = json::object();
  for (auto s : schemes) r[std::string(s)] = json::array();
  return r;
}

// The refusals that go with who may call, with their reasons.
std::vector<std::pair<int, std::string_view>> caller_refusals(Caller caller) {
  constexpr std::string_view no_agent = "No agent: log in or send an agent token";
  constexpr std::string_view no_identity = "No tile identity: log in, send an agent token or the deployment token";
  constexpr std::string_view no_ipfs_token = "No IPFS write token (x-ipfs-token, or as bearer)";
  switch (caller) {
    case Caller::anyone: return {};
    case Caller::agent: return {{401, no_agent}};
    case Caller::tile: return {{401, no_identity}};
    case Caller::deployment:
      return {{401, no_identity}, {403, "Only the deployment token, or a tile session made with it, may"}};
    case Caller::publisher:
      return {{401, "x-tile-token is not the deployment token"},
              {403, "Only a caller on this machine, not through a proxy, may publish"}};
    case Caller::ipfs_writer:
    case Caller::ipfs_writer_or_agent: return {{403, no_ipfs_token}};
    case Caller::agent_and_ipfs_writer: return {{401, no_agent}, {403, no_ipfs_token}};
  }
  return {};
}

std::string_view refusal_reason(int status) {
  switch (status) {
    case 400: return "Refused: the body, the query or a name in the path does not read";
    case 401: return "No identity";
    case 403: return "Not allowed";
    case 404: return "Nothing under that name";
    case 405: return "Method not offered here";
    case 409: return "Conflicts with what is there";
    case 413: return "Too large";
    case 415: return "Not a content type this route reads";
    default: return "Refused";
  }
}

json schema_ref(std::string_view name) { return {{"$ref", "#/components/schemas/" + std::string(name)}}; }

// The space-separated words of a RouteDoc field.
std::vector<std::string_view> words(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    std::size_t space = text.find(' ');
    std::string_view w = text.substr(0, space);
    if (!w.empty()) out.push_back(w);
    if (space == std::string_view::npos) break;
    text.remove_prefix(space + 1);
  }
  return out;
}

// "limit!:integer": a required integer field named limit.
json query_param(std::string_view field) {
  std::string_view type = "string";
  if (std::size_t colon = field.find(':'); colon != std::string_view::npos) {
    type = field.substr(colon + 1);
    field = field.substr(0, colon);
  }
  const bool required = field.ends_with('!');
  if (required) field.remove_suffix(1);
  json schema = {{"type", type}};
  if (type == "integer") schema["minimum"] = 0;
  return {{"name", field}, {"in", "query"}, {"required", required}, {"schema", std::move(schema)}};
}

// Adds who may call and the refusals an operation does not list yet.
void add_callers_and_refusals(json& op, const RouteDoc* doc) {
  const Caller caller = doc ? doc->caller : Caller::anyone;
  if (!op.contains("security")) op["security"] = security_of(caller);
  json& responses = op["responses"];
  if (!responses.is_object()) responses = json::object();
  for (const auto& [status, reason] : caller_refusals(caller)) {
    const std::string key = std::to_string(status);
    if (!responses.contains(key)) responses[key] = {{"description", reason}};
  }
  if (!doc) return;
  for (std::string_view word : words(doc->refusals)) {
    int status = 0;
    for (char c : word) status = status * 10 + (c - '0');
    if (!responses.contains(std::string(word))) responses[std::string(word)] = refusal_answer(status);
  }
}

json operation_for(const RouteRow& row, const RouteDoc* doc) {
  json params = json::array();
  for (const auto& [name, rest] : path_params(row.pattern)) {
    json p = {{"name", name}, {"in", "path"}, {"required", true}, {"schema", {{"type", "string"}}}};
    if (rest) p["description"] = "The rest of the path; may hold \"/\"";
    params.push_back(std::move(p));
  }
  if (doc)
    for (std::string_view field : words(doc->query)) params.push_back(query_param(field));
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
  if (doc && !doc->request.empty()) {
    const std::string type = doc->request_type.empty() ? "application/json" : std::string(doc->request_type);
    op["requestBody"] = {{"required", true}, {"content", {{type, {{"schema", schema_ref(doc->request)}}}}}};
  }
  add_callers_and_refusals(op, doc);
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

json security_of(Caller caller) {
  const json agent = json::array({requirement({kBearerScheme}), requirement({kTokenHeaderScheme}),
                                  requirement({kCookieScheme})});
  switch (caller) {
    case Caller::anyone: return json::array();
    case Caller::agent: return agent;
    case Caller::tile:
      return json::array({requirement({kBearerScheme}), requirement({kCookieScheme}),
                          requirement({kTileSessionScheme}), requirement({kDeploymentScheme})});
    case Caller::deployment:
      return json::array({requirement({kDeploymentScheme}), requirement({kTileSessionScheme})});
    case Caller::publisher: return json::array({requirement({kDeploymentScheme})});
    case Caller::ipfs_writer: return json::array({requirement({kIpfsWriteScheme})});
    case Caller::ipfs_writer_or_agent: {
      json any = json::array({requirement({kIpfsWriteScheme})});
      for (const auto& r : agent) any.push_back(r);
      return any;
    }
    case Caller::agent_and_ipfs_writer:
      return json::array({requirement({kBearerScheme, kIpfsWriteScheme}),
                          requirement({kTokenHeaderScheme, kIpfsWriteScheme}),
                          requirement({kCookieScheme, kIpfsWriteScheme})});
  }
  return json::array();
}

json refusal_answer(int status) { return {{"description", refusal_reason(status)}}; }

void OpenApiDoc::add_routes(std::span<const RouteRow> rows, std::span<const RouteDoc> docs, std::string_view base) {
  std::map<int, const RouteDoc*> by_number;
  for (const auto& d : docs) by_number[d.number] = &d;
  std::string prefix(base);
  while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
  auto lower = [](std::string_view m) {
    std::string out;
    for (char c : m) out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
  };
  // "/pad/" beside "/pad": one entry, since a path with a trailing "/"
  // reads as a mistake to the tools that read the document.
  std::set<std::pair<std::string, std::string>> spelled;
  for (const auto& row : rows) spelled.emplace(lower(row.method), openapi_path(row.pattern));
  auto twin_of = [&](const RouteRow& row) -> std::optional<std::string> {
    std::string path = openapi_path(row.pattern);
    if (path.size() < 2 || path.back() != '/') return std::nullopt;
    path.pop_back();
    if (!spelled.contains({lower(row.method), path})) return std::nullopt;
    return path;
  };
  std::vector<std::pair<std::string, std::string>> folded;  // method, path
  for (const auto& row : rows) {
    auto found = by_number.find(row.number);
    const RouteDoc* doc = found == by_number.end() ? nullptr : found->second;
    const std::string method = lower(row.method);
    if (twin_of(row)) {
      folded.emplace_back(method, openapi_path(row.pattern));
      continue;
    }
    nlohmann::json& item = doc_["paths"][prefix + openapi_path(row.pattern)];
    if (!item.is_object()) item = nlohmann::json::object();
    if (item.contains(method)) {
      // Written by hand: kept, only told who may call and what it refuses.
      add_callers_and_refusals(item[method], doc);
      continue;
    }
    item[method] = operation_for(row, doc);
  }
  for (const auto& [method, path] : folded) {
    nlohmann::json& op = doc_["paths"][prefix + path.substr(0, path.size() - 1)][method];
    std::string note = "Also answered at " + prefix + path + ".";
    op["description"] = op.contains("description") ? op["description"].get<std::string>() + "\n\n" + note : note;
  }
  nlohmann::json& schemes = doc_["components"]["securitySchemes"];
  schemes[kBearerScheme] = {{"type", "http"}, {"scheme", "bearer"},
                            {"description", "The agent token of POST /api/account, as Authorization: Bearer"}};
  schemes[kTokenHeaderScheme] = {{"type", "apiKey"}, {"in", "header"}, {"name", "X-Agent-Token"},
                                 {"description", "The agent token in its own header field"}};
  schemes[kCookieScheme] = {{"type", "apiKey"}, {"in", "cookie"}, {"name", "jolv_session"},
                            {"description", "The session cookie of POST /login"}};
  schemes[kTileSessionScheme] = {{"type", "apiKey"}, {"in", "cookie"}, {"name", "jolv_tile_session"},
                                 {"description", "The tile session cookie of POST /api/tiles/login"}};
  schemes[kDeploymentScheme] = {{"type", "apiKey"}, {"in", "header"}, {"name", "x-tile-token"},
                                {"description", "The deployment token (JOLV_TILE_PUBLISH_TOKEN)"}};
  schemes[kIpfsWriteScheme] = {{"type", "apiKey"}, {"in", "header"}, {"name", "x-ipfs-token"},
                               {"description", "The IPFS write token (IPFS_WRITE_TOKEN); also taken as Authorization: Bearer"}};
}

OpenApiDoc::OpenApiDoc(std::string_view title, std::string_view version) {
  doc_ = {
      {"openapi", "3.1.0"},
      {"info",
       {{"title", title}, {"description", ""}, {"license", {{"name", ""}, {"url", kLicenseUrl}}}, {"version", version}}},
      // The paths carry the base path already: the server is the host that
      // served the document.
      {"servers", nlohmann::json::array({{{"url", "/"}, {"description", "This server"}}})},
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
