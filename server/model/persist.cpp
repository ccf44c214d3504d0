#include "server/model/persist.hpp"

#include <nlohmann/json.hpp>

#include "lib/json/writer.hpp"

namespace quillory::handlers {

// Fixed text, so the body needs no JSON writer.
qy::http::Response persist_failed() {
  return qy::http::Response::json(500, R"({"error":"failed to persist paste"})");
}

qy::http::Response persist_failed(std::string_view cause) {
  // Building a JSON value keeps quotes or backslashes in the cause from breaking the body.
  return qy::http::Response::json(
      500, qy::json::dump(nlohmann::json{{"error", "failed to persist paste: " + std::string(cause)}}));
}

}  // namespace quillory::handlers
