// The OpenAPI document of the paste server. A subsystem that documents its
// routes adds one line here with its builders and the tag its operations
// default to (see server/core/openapi.hpp).
#include "server/app/app.hpp"

namespace quillory::app {

core::OpenApiDoc build_openapi() {
  core::OpenApiDoc doc("quillory", "0.2.0");
  return doc;
}

}  // namespace quillory::app
