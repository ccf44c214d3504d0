// The routes of the deployment subsystem, bound to their rows:
//
//   row 202 GET /api/hydration   the hydration report of a fresh scan
//   rows 153, 155, 156           /health, /api/version, /api/diagnostics
//   rows 60, 104-107             the demonstration blackboard records
//   rows 38, 133, 154, 198, 199  the tool pages and the /approvals redirect
//
// and the answer of row 205 GET /api/web-tiles (bound by the tiles
// subsystem), installed here: {"probe", "protocol", "tiles"} with one
// record per web tile, probing loopback ports when "probe" is "1".
#pragma once

namespace quillory::core {
class RouteSink;
}

namespace quillory::web_tiles {

void register_routes(core::RouteSink& sink);

}  // namespace quillory::web_tiles
