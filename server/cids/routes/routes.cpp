#include "server/cids/routes/routes.hpp"

#include <exception>

#include "server/model/spool.hpp"

namespace quillory::handlers {

qy::http::Response api_spool_integrity_with(
    const std::function<spool_integrity::Report(const std::string&)>& run) {
  try {
    return qy::http::Response::json(200, spool_integrity::report_json(spool_integrity::shared_scan(spool_dir(), run)));
  } catch (const std::exception& e) {
    return qy::http::Response::text(500, std::string("scan failed: ") + e.what());
  } catch (...) {
    return qy::http::Response::text(500, "scan failed: unknown error");
  }
}

qy::http::Response api_spool_integrity(qy::http::Request&) {
  return api_spool_integrity_with([](const std::string& spool) { return spool_integrity::scan(spool); });
}

void register_cid_routes(core::RouteSink& sink) {
  // A scan may take its whole 20 s budget: it waits on the outbound pool, not
  // on a request worker.
  sink.add(163, "GET", "/api/spool-integrity", api_spool_integrity, {.outbound = true});
}

}  // namespace quillory::handlers
