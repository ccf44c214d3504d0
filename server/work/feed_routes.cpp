/*
 * Passes one route sink to three registration functions in turn, so a caller binds these pages
 * with one call.
 */
#include "server/work/feed_routes.hpp"

#include "server/work/blackboard.hpp"
#include "server/work/ooda.hpp"
#include "server/work/ops_pages.hpp"

namespace quillory::work {

void register_feed_routes(core::RouteSink& sink) {
  ooda::register_frame_routes(sink);
  blackboards::register_blackboard_route(sink);
  ops::register_operations_pages(sink);
}

}  // namespace quillory::work
