// The one answer of every road that could not store a paste: HTTP 500 with
// {"error":"failed to persist paste"}, or with ": {cause}" after it when the
// cause is the operator's to fix (a spool folder that takes no file).
// Logs nothing (callers log first).
#pragma once

#include <string_view>

#include "lib/http/response.hpp"

namespace quillory::handlers {

qy::http::Response persist_failed();
qy::http::Response persist_failed(std::string_view cause);

}  // namespace quillory::handlers
