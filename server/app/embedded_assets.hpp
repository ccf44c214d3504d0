// Web assets compiled into the program from server/assets (read-only data,
// safe from any thread).
#pragma once

#include <string_view>

namespace quillory::app::assets {

// The OpenAPI UI initializer, pointing the UI at this server's document.
std::string_view swagger_initializer();

}  // namespace quillory::app::assets
