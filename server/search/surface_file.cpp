#include "server/search/surface_file.hpp"

#include <exception>

#include "lib/log/log.hpp"
#include "lib/text/text.hpp"
#include "server/core/query_param.hpp"
#include "server/work/file_gate.hpp"

namespace quillory::handlers {

using qy::http::Request;
using qy::http::Response;

namespace {

constexpr std::string_view kNotShown = "not a file under the task or capture directories\n";

Response plain(int status, std::string body) {
  Response r = Response::text(status, std::move(body));
  // The files are the operator's own text; a browser must not guess markup.
  r.set_header("X-Content-Type-Options", "nosniff");
  return r;
}

}  // namespace

Response surface_file(Request& req) {
  const std::string path = priority_param(req, "path");
  if (qy::text::trim(path).empty()) return plain(400, "?path= is required\n");
  // A NUL would cut the name short at the system call.
  if (path.find('\0') != std::string::npos) return plain(404, "path contains a NUL byte\n");
  try {
    auto r = surface::read_allowed(path, surface::kFileLimit);
    if (!r) {
      // The gate's reason names host paths (the roots, the canonical
      // form): the operator reads it in the log, the caller gets one text.
      static const qy::log::Logger log{"quillory::handlers"};
      log.info("surface file refused: {}", r.error());
      return plain(404, std::string(kNotShown));
    }
    return plain(200, std::move(r->text));
  } catch (const std::exception& e) {
    static const qy::log::Logger log{"quillory::handlers"};
    log.error("surface file read failed: {}", e.what());
    return plain(500, "read failed\n");
  }
}

}  // namespace quillory::handlers
