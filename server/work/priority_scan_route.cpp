/*
 * Answers a scan request by running the given scan on the spool and turning its result, its error
 * or its exception into a JSON answer of status 200 or 500.
 */
#include "server/work/priority_scan_route.hpp"

#include <nlohmann/json.hpp>

#include "lib/log/log.hpp"
#include "server/model/spool.hpp"

namespace quillory::handlers {

qy::http::Response api_priority_scan(const priority::ScanFn& scan) {
  static const qy::log::Logger log{"quillory::handlers"};
  const std::string spool = spool_dir();
  std::expected<priority::ScanSummary, std::string> r;
  try {
    r = scan(spool);
  } catch (const std::exception& e) {
    log.error("priority scan of {} failed: {}", spool, e.what());
    r = std::unexpected(std::string("Blocking thread pool is shut down unexpectedly"));
  } catch (...) {
    log.error("priority scan of {} failed: unknown exception", spool);
    r = std::unexpected(std::string("Blocking thread pool is shut down unexpectedly"));
  }
  constexpr auto kReplace = nlohmann::json::error_handler_t::replace;
  // A path or error text may hold bytes that are not UTF-8; dump would throw on them by default,
  // and replace writes U+FFFD instead.
  if (!r) return qy::http::Response::json(500, nlohmann::json{{"error", r.error()}}.dump(-1, ' ', false, kReplace));
  // A generic object: members in name order, as the answer is documented.
  nlohmann::json out{{"candidates", r->candidates},
                     {"scanned", r->scanned},
                     {"scanned_at", r->scanned_at},
                     {"spool", r->spool}};
  return qy::http::Response::json(200, out.dump(-1, ' ', false, kReplace));
}

void register_priority_scan_route(core::RouteSink& sink, priority::ScanFn scan) {
  // The route owns the scan function, as the parameter ends with this call.
  sink.add(70, "POST", "/api/priority/scan",
           [scan = std::move(scan)](qy::http::Request&) { return api_priority_scan(scan); });
}

}  // namespace quillory::handlers
