#include "server/model/persist.hpp"

namespace quillory::handlers {

qy::http::Response persist_failed() {
  return qy::http::Response::json(500, R"({"error":"failed to persist paste"})");
}

}  // namespace quillory::handlers
