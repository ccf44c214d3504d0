// The server's OpenAPI document: a head (title, version, empty description,
// licence with an empty name), path items and component schemas. Every
// object map is kept in ascending key order, so the same entries always give
// the same bytes whatever order they were added in.
//
// How a subsystem documents routes: offer pure builder functions that return
// an ApiPath (path string and path item holding its operations, e.g.
// {"get": {"operationId": ..., "summary": ..., "responses": ...}}) or an
// ApiSchema, and add one line calling them to server/app/openapi.cpp with
// the tag its operations default to. Paths are written literally (the
// deployment prefix included); nothing validates requests against them.
//
// Every row of the route table is in the document (add_routes): its method,
// path parameters, tag (the owning subsystem), and from its RouteDoc the
// query fields its handler reads, the component schemas of its bodies and
// whether an agent must call. Hand-written entries stay as written; a row
// that needs an agent gets its security there too.
//
// Build the document once at start-up, then share it read-only: reading
// from several threads is safe, adding is not.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "server/core/routes.hpp"

namespace quillory::core {

enum class Caller { anyone, agent };

// What the document says of one row beyond its method and pattern.
struct RouteDoc {
  int number;
  std::string_view summary = {};
  std::string_view query = {};    // the query fields the handler reads, space-separated
  Caller caller = Caller::anyone;
  std::string_view request = {};  // component schema of the JSON body
  std::string_view answer = {};   // component schema of the JSON answer
};

// The security schemes of an agent: the token as bearer or in X-Agent-Token,
// or the login cookie.
inline constexpr std::string_view kBearerScheme = "agentBearer";
inline constexpr std::string_view kTokenHeaderScheme = "agentToken";
inline constexpr std::string_view kCookieScheme = "loginCookie";

// "/tile/{mount}/{tail:.*}" as an OpenAPI path: "/tile/{mount}/{tail}".
std::string openapi_path(std::string_view pattern);

struct ApiPath {
  std::string path;
  nlohmann::json item;  // object: method -> operation
};

struct ApiSchema {
  std::string name;
  nlohmann::json schema;
};

class OpenApiDoc {
 public:
  OpenApiDoc(std::string_view title, std::string_view version);

  // Adds the operations of a path item. An operation without "tags" gets
  // [default_tag]. A path given twice keeps the operations of both; an
  // operation given twice for one method keeps the later one.
  void add_path(const ApiPath& path, std::string_view default_tag);
  void add_schema(const ApiSchema& schema);
  // Every row under the base path ("" or "/prefix"), described by the
  // docs given for it (at most one per number).
  void add_routes(std::span<const RouteRow> rows, std::span<const RouteDoc> docs, std::string_view base);

  const nlohmann::json& json() const { return doc_; }
  // Compact JSON text.
  std::string text() const;

 private:
  nlohmann::json doc_;
};

}  // namespace quillory::core
