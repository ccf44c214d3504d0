// POST "/api/priority/scan": runs the priority scan on the spool and answers
// its summary ({"candidates","scanned","scanned_at","spool"}, in that order)
// or {"error": text}. The mutation guard admits the request; the handler
// checks nothing itself. The scan itself belongs to the priority queue,
// which binds the row with its scan function.
// Thread-safety: the handler holds no state; concurrent scans are the
// scan's business.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string>

#include "lib/http/request.hpp"
#include "lib/http/response.hpp"
#include "server/core/routes.hpp"

namespace quillory::priority {

struct ScanSummary {
  std::string scanned_at;  // RFC 3339, UTC
  std::string spool;
  std::uint64_t scanned = 0;
  std::uint64_t candidates = 0;
};

using ScanFn = std::function<std::expected<ScanSummary, std::string>(const std::string& spool)>;

}  // namespace quillory::priority

namespace quillory::handlers {

// Scans the spool of spool_dir() with scan. A scan that throws answers 500
// with the fixed text, and its own text is logged.
qy::http::Response api_priority_scan(const priority::ScanFn& scan);

// Binds row 70 to api_priority_scan with the given scan.
void register_priority_scan_route(core::RouteSink& sink, priority::ScanFn scan);

}  // namespace quillory::handlers
