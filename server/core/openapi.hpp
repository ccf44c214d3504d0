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
// Build the document once at start-up, then share it read-only: reading
// from several threads is safe, adding is not.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace quillory::core {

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

  const nlohmann::json& json() const { return doc_; }
  // Compact JSON text.
  std::string text() const;

 private:
  nlohmann::json doc_;
};

}  // namespace quillory::core
