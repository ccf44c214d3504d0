// GET "/surface/file?path=": one task or capture file as plain text, read
// through the task surface's file gate (canonical path under the task or
// capture roots, regular file, at most 2 MiB). Refusals name no host path:
// 400 "?path= is required", 404 "path contains a NUL byte", and 404 "not a
// file under the task or capture directories" for everything the gate
// refuses (its reason goes to the log).
#pragma once

#include "lib/http/request.hpp"
#include "lib/http/response.hpp"

namespace quillory::handlers {

qy::http::Response surface_file(qy::http::Request& req);

}  // namespace quillory::handlers
