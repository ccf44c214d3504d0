// The one answer of every road that could not store a paste: HTTP 500 with
// {"error":"failed to persist paste"}. Logs nothing (callers log first).
#pragma once

#include "lib/http/response.hpp"

namespace quillory::handlers {

qy::http::Response persist_failed();

}  // namespace quillory::handlers
